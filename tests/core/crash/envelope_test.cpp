#include "core/crash/envelope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vellomire::crash {
namespace {

using nlohmann::json;

Dsn dsn_of(std::string_view text) {
  return **parse_crash_report_dsn(text);
}

struct UrlCase {
  const char* name;
  std::string_view dsn;
  std::string url;
  std::string auth;
};

class EnvelopeAddress : public testing::TestWithParam<UrlCase> {};

TEST_P(EnvelopeAddress, ComesFromTheConnectionString) {
  const auto dsn = dsn_of(GetParam().dsn);
  EXPECT_EQ(envelope_url(dsn), GetParam().url);
  EXPECT_EQ(auth_header(dsn), GetParam().auth);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EnvelopeAddress,
    testing::Values(
        UrlCase{
            "Hosted", "https://abc123@o1.ingest.example.com/4505",
            "https://o1.ingest.example.com/api/4505/envelope/",
            "Sentry sentry_version=7, sentry_client=vellomire-desktop@0.1.0, sentry_key=abc123"},
        UrlCase{"LocalWithPort", "http://key@127.0.0.1:9000/42",
                "http://127.0.0.1:9000/api/42/envelope/",
                "Sentry sentry_version=7, sentry_client=vellomire-desktop@0.1.0, sentry_key=key"},
        UrlCase{"PathAndSecret", "https://pub:sec@host:8443/reports/7",
                "https://host:8443/reports/api/7/envelope/",
                "Sentry sentry_version=7, sentry_client=vellomire-desktop@0.1.0, sentry_key=pub, "
                "sentry_secret=sec"},
        UrlCase{"Ipv6", "http://key@[::1]:9000/3", "http://[::1]:9000/api/3/envelope/",
                "Sentry sentry_version=7, sentry_client=vellomire-desktop@0.1.0, sentry_key=key"}),
    [](const auto& p) { return std::string(p.param.name); });

CrashReport sample_report() {
  CrashReport r;
  r.message = "Failed to setup app: Failed to spawn sidecar: gone";
  r.type = "fatal error";
  r.mechanism = "fatal_error";
  r.timestamp = 1767225600;
  r.frames = {{0x1000, "inner()", "/src/a.cpp", 12, "/bundle/app", true},
              {0x2000, "", "", 0, "/lib/libc.so.6"},
              {0x3000, "main", "", 0, ""}};
  r.system = {"Debian GNU/Linux", "12", "6.1.0-18-amd64", "x86_64"};
  r.release = "vellomire-desktop@0.1.0";
  r.environment = "desktop";
  return r;
}

// The three lines of an envelope, each parsed.
struct Parsed {
  json header, item, event;
  std::size_t payload_size = 0;
};

Parsed parse_envelope(const std::string& body) {
  Parsed p;
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  EXPECT_NE(second, std::string::npos);
  EXPECT_EQ(body.back(), '\n');
  p.header = json::parse(body.substr(0, first));
  p.item = json::parse(body.substr(first + 1, second - first - 1));
  std::string payload = body.substr(second + 1, body.size() - second - 2);
  p.payload_size = payload.size();
  EXPECT_EQ(payload.find('\n'), std::string::npos);
  p.event = json::parse(payload);
  return p;
}

TEST(Envelope, CarriesOneEventItemWithItsExactLength) {
  const auto dsn = dsn_of("http://key@127.0.0.1:9000/42");
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto p = parse_envelope(make_envelope(sample_report(), id, dsn));
  EXPECT_EQ(p.header["event_id"], id);
  EXPECT_EQ(p.header["dsn"], "http://key@127.0.0.1:9000/42");
  EXPECT_EQ(p.item["type"], "event");
  EXPECT_EQ(p.item["length"], p.payload_size);
}

TEST(Envelope, EventCarriesMessageReleaseEnvironmentSystemAndFramesCallerFirst) {
  auto p =
      parse_envelope(make_envelope(sample_report(), new_event_id(), dsn_of("https://k@host/1")));
  const json& e = p.event;
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["platform"], "native");
  EXPECT_EQ(e["release"], "vellomire-desktop@0.1.0");
  EXPECT_EQ(e["environment"], "desktop");
  EXPECT_EQ(e["timestamp"], 1767225600);
  EXPECT_EQ(e["message"]["formatted"], "Failed to setup app: Failed to spawn sidecar: gone");
  EXPECT_EQ(e["contexts"]["os"]["name"], "Debian GNU/Linux");
  EXPECT_EQ(e["contexts"]["os"]["version"], "12");
  EXPECT_EQ(e["contexts"]["os"]["kernel_version"], "6.1.0-18-amd64");
  EXPECT_EQ(e["contexts"]["device"]["arch"], "x86_64");
  const json& exception = e["exception"]["values"].at(0);
  EXPECT_EQ(exception["type"], "fatal error");
  EXPECT_EQ(exception["value"], "Failed to setup app: Failed to spawn sidecar: gone");
  EXPECT_EQ(exception["mechanism"]["type"], "fatal_error");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_FALSE(exception["mechanism"].contains("meta"));
  const json& frames = exception["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0],
            json({{"instruction_addr", "0x3000"}, {"function", "main"}, {"in_app", false}}));
  EXPECT_EQ(
      frames[1],
      json({{"instruction_addr", "0x2000"}, {"package", "/lib/libc.so.6"}, {"in_app", false}}));
  EXPECT_EQ(frames[2], json({{"instruction_addr", "0x1000"},
                             {"function", "inner()"},
                             {"filename", "/src/a.cpp"},
                             {"lineno", 12},
                             {"package", "/bundle/app"},
                             {"in_app", true}}));
  // Nothing more than the report holds.
  EXPECT_FALSE(e.contains("debug_meta"));
  EXPECT_FALSE(e.contains("tags"));
}

TEST(Envelope, CarriesTheKindOfFailureTheVersionAndTheDebugImages) {
  CrashReport r = sample_report();
  r.type = "std::runtime_error";
  r.value = "boom";
  r.app_version = "2026.45.0";
  r.images = {{"/bundle/app", 0x55d0c0fd0000, 0x30000, "68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434"}};
  auto p = parse_envelope(make_envelope(r, new_event_id(), dsn_of("https://k@host/1")));
  const json& e = p.event;
  EXPECT_EQ(e["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "boom");
  EXPECT_EQ(e["message"]["formatted"], r.message);
  // The release stays the package's; the version goes beside it.
  EXPECT_EQ(e["release"], "vellomire-desktop@0.1.0");
  EXPECT_EQ(e["tags"], json({{"app_version", "2026.45.0"}}));
  EXPECT_EQ(e["contexts"]["app"], json({{"app_version", "2026.45.0"}}));
  EXPECT_EQ(e["contexts"]["os"]["name"], "Debian GNU/Linux");
  EXPECT_EQ(e["debug_meta"]["images"], json::array({json{
                                           {"type", "elf"},
                                           {"code_id", "68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434"},
                                           {"debug_id", "e20a2268-5dc6-c165-b6aa-a12fa6765a6e"},
                                           {"code_file", "/bundle/app"},
                                           {"image_addr", "0x55d0c0fd0000"},
                                           {"image_size", 0x30000},
                                       }}));
}

TEST(Envelope, SignalReportNamesTheSignal) {
  CrashReport r = sample_report();
  r.message = r.type = "SIGSEGV";
  r.mechanism = "signalhandler";
  r.signal = 11;
  auto p = parse_envelope(make_envelope(r, new_event_id(), dsn_of("https://k@host/1")));
  const json& exception = p.event["exception"]["values"].at(0);
  EXPECT_EQ(p.event["message"]["formatted"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], 11);
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["name"], "SIGSEGV");
}

TEST(Envelope, LineFeedsAndInvalidUtf8InAMessageStayInsideTheirLine) {
  CrashReport r = sample_report();
  r.message = "first\nsecond \xff\xfe end";
  const std::string body = make_envelope(r, new_event_id(), dsn_of("https://k@host/1"));
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 3);
  auto p = parse_envelope(body);
  EXPECT_EQ(p.event["message"]["formatted"].get<std::string>().substr(0, 12), "first\nsecond");
}

TEST(Envelope, EventIdsAre32HexDigitsAndDiffer) {
  const auto a = new_event_id();
  const auto b = new_event_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vellomire::crash
