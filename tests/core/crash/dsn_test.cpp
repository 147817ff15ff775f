#include "core/crash/dsn.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellomire::crash {
namespace {

TEST(CrashReportDsn, EmptyMeansReportingIsOffWithoutAnError) {
  auto dsn = parse_crash_report_dsn("");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_FALSE(dsn->has_value());
}

struct ValidCase {
  const char* name;
  std::string_view text;
  Dsn expected;
};

void PrintTo(const ValidCase& c, std::ostream* os) {
  *os << c.text;
}

class ValidDsn : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidDsn, IsTakenApart) {
  auto dsn = parse_crash_report_dsn(GetParam().text);
  ASSERT_TRUE(dsn.has_value()) << dsn.error();
  ASSERT_TRUE(dsn->has_value());
  EXPECT_EQ(**dsn, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ValidDsn,
    testing::Values(
        ValidCase{
            "Plain", "https://0123abcd@reports.example.com/42",
            Dsn{"https", "0123abcd", std::nullopt, "reports.example.com", std::nullopt, "/", "42"}},
        ValidCase{"Http", "http://key@localhost/1",
                  Dsn{"http", "key", std::nullopt, "localhost", std::nullopt, "/", "1"}},
        ValidCase{"SchemeInCapitals", "HTTPS://key@host/1",
                  Dsn{"https", "key", std::nullopt, "host", std::nullopt, "/", "1"}},
        ValidCase{"Port", "https://key@host:9000/7",
                  Dsn{"https", "key", std::nullopt, "host", 9000, "/", "7"}},
        ValidCase{"HighestPort", "https://key@host:65535/7",
                  Dsn{"https", "key", std::nullopt, "host", 65535, "/", "7"}},
        ValidCase{"Secret", "https://public:secret@host/7",
                  Dsn{"https", "public", "secret", "host", std::nullopt, "/", "7"}},
        ValidCase{"EmptySecret", "https://public:@host/7",
                  Dsn{"https", "public", std::nullopt, "host", std::nullopt, "/", "7"}},
        ValidCase{"PathBeforeProject", "https://key@host:8443/crash/reports/99",
                  Dsn{"https", "key", std::nullopt, "host", 8443, "/crash/reports/", "99"}},
        ValidCase{"Ipv4", "http://key@127.0.0.1:9000/3",
                  Dsn{"http", "key", std::nullopt, "127.0.0.1", 9000, "/", "3"}},
        ValidCase{"Ipv6", "http://key@[::1]:9000/3",
                  Dsn{"http", "key", std::nullopt, "[::1]", 9000, "/", "3"}},
        ValidCase{"Ipv6WithoutPort", "http://key@[fe80::1]/3",
                  Dsn{"http", "key", std::nullopt, "[fe80::1]", std::nullopt, "/", "3"}},
        ValidCase{
            "Everything", "https://a-b_c.d~e:s3cr3t@sub.host-name.example:1/p/q/proj-1",
            Dsn{"https", "a-b_c.d~e", "s3cr3t", "sub.host-name.example", 1, "/p/q/", "proj-1"}}),
    [](const auto& p) { return std::string(p.param.name); });

class InvalidDsn : public testing::TestWithParam<std::string_view> {};

TEST_P(InvalidDsn, FailsWithTheFixedMessage) {
  auto dsn = parse_crash_report_dsn(GetParam());
  ASSERT_FALSE(dsn.has_value()) << "accepted: " << GetParam();
  EXPECT_EQ(dsn.error(), "invalid value for DSN");
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Malformed, InvalidDsn,
    testing::Values(" "sv, "not a url"sv, "https://"sv, "reports.example.com/42"sv,
                    "ftp://key@host/1"sv,        // not a web scheme
                    "https:/key@host/1"sv,       // one slash
                    "https://host/1"sv,          // no key
                    "https://@host/1"sv,         // empty key
                    "https://:secret@host/1"sv,  // only a secret
                    "https://key@host"sv,        // no project id
                    "https://key@host/"sv,       // empty project id
                    "https://key@host/1/"sv,     // trailing slash
                    "https://key@/1"sv,          // no host
                    "https://key@:9000/1"sv,     // port without host
                    "https://key@host:/1"sv,     // empty port
                    "https://key@host:0/1"sv,    // port zero
                    "https://key@host:65536/1"sv, "https://key@host:99999999/1"sv,
                    "https://key@host:90a/1"sv, "https://key@host:-1/1"sv,
                    "https://key@host//1"sv,        // empty path segment
                    "https://key@host/a//1"sv,      // empty path segment inside
                    "https://key@host/1?x=y"sv,     // query
                    "https://key@host/1#frag"sv,    // fragment
                    "https://k@y@host/1"sv,         // two at signs
                    "https://key@host/1 "sv,        // trailing space
                    " https://key@host/1"sv,        // leading space
                    "https://ke y@host/1"sv,        // space in the key
                    "https://key@ho st/1"sv,        // space in the host
                    "https://key\n@host/1"sv,       // control character
                    "https://key@[::1/1"sv,         // unclosed bracket
                    "https://key@[]/1"sv,           // empty address
                    "https://key@[zz::1]/1"sv,      // not hexadecimal
                    "https://key@[::1]x/1"sv,       // junk after the address
                    "https://key@host/pr%6Fj"sv,    // percent escapes are refused
                    "https://key@host/../1"sv,      // a dot segment is no project path
                    "https://key@host/."sv,         // nor a project id
                    "https://key@host:9000:1/1"sv)  // two ports
);

}  // namespace
}  // namespace vellomire::crash
