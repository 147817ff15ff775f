/*
 * Builds what sending a crash report to a Sentry-protocol service needs: the endpoint URL, the
 * auth header, a random event id and the envelope body. make_envelope turns a CrashReport into
 * event JSON through event_json. event_json uses frame_json for stack frames and image_json for
 * debug images. The result is dumped to one line, behind an envelope header and an item header
 * whose length is the payload's byte count.
 */
#include "core/crash/envelope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "core/crash/modules.hpp"
#include "core/settings/release_name.hpp"

namespace vellomire::crash {
namespace {

using nlohmann::json;

// Lines must stay lines: whatever a report carries is dumped with invalid UTF-8 replaced, and
// JSON escapes every line feed.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json frame_json(const StackFrame& frame) {
  // The hex has no padding, so an address of 4096 becomes "0x1000".
  json out = {{"instruction_addr", fmt::format("0x{:x}", frame.address)}};
  if (!frame.function.empty()) out["function"] = frame.function;
  if (!frame.file.empty()) out["filename"] = frame.file;
  // A line of 0 means unknown and is left out, just as empty strings are.
  if (frame.line != 0) out["lineno"] = frame.line;
  if (!frame.module.empty()) out["package"] = frame.module;
  out["in_app"] = frame.in_app;
  return out;
}

// An ELF object as the service's debug images describe it, so that it can find the object's
// debug files by the build id and symbolicate what was not named here.
json image_json(const DebugImage& image) {
  return json{{"type", "elf"},
              {"code_id", image.build_id},
              {"debug_id", debug_id_from_build_id(image.build_id)},
              {"code_file", image.code_file},
              {"image_addr", fmt::format("0x{:x}", image.image_addr)},
              {"image_size", image.image_size}};
}

json event_json(const CrashReport& report, const std::string& event_id) {
  // The service reads frames caller first, the failing frame last.
  json frames = json::array();
  for (auto it = report.frames.rbegin(); it != report.frames.rend(); ++it)
    frames.push_back(frame_json(*it));

  json mechanism = {{"type", report.mechanism}, {"handled", report.handled}};
  if (report.signal)
    mechanism["meta"] = {{"signal", {{"number", *report.signal}, {"name", report.type}}}};
  json exception = {{"type", report.type},
                    {"value", report.value.empty() ? report.message : report.value},
                    {"mechanism", mechanism}};
  if (!frames.empty()) exception["stacktrace"] = {{"frames", frames}};

  json contexts = {{"os",
                    {{"name", report.system.os_name},
                     {"version", report.system.os_version},
                     {"kernel_version", report.system.kernel_version}}},
                   {"device", {{"arch", report.system.arch}}}};
  json event{
      {"event_id", event_id},
      {"timestamp", report.timestamp},
      {"platform", "native"},
      {"level", report.level},
      {"release", report.release},
      {"environment", report.environment},
      {"message", {{"formatted", report.message}}},
      {"exception", {{"values", json::array({exception})}}},
      {"sdk", {{"name", "vellomire-desktop.crash"}, {"version", "0.1.0"}}},
  };
  // The release is the package's; the version that failed tells reports apart.
  if (!report.app_version.empty()) {
    contexts["app"] = {{"app_version", report.app_version}};
    // Tags start with app_version, and a report tag of the same name set below overwrites it.
    event["tags"] = {{"app_version", report.app_version}};
  }
  if (!report.tags.empty()) {
    json& tags = event["tags"];
    // Without app_version, operator[] has just created the key as null, so it is made an object
    // first.
    if (tags.is_null()) tags = json::object();
    for (const auto& [name, value] : report.tags) tags[name] = value;
  }
  event["contexts"] = std::move(contexts);
  if (!report.images.empty()) {
    json images = json::array();
    for (const auto& image : report.images) images.push_back(image_json(image));
    event["debug_meta"] = {{"images", std::move(images)}};
  }
  return event;
}

}  // namespace

std::string envelope_url(const Dsn& dsn) {
  std::string url = dsn.scheme + "://" + dsn.host;
  // The path is pasted unchanged and must carry its own slashes: path "/" and project "42" give
  // "…/api/42/envelope/".
  if (dsn.port) url += ":" + std::to_string(*dsn.port);
  return url + dsn.path + "api/" + dsn.project_id + "/envelope/";
}

std::string auth_header(const Dsn& dsn) {
  std::string value = "Sentry sentry_version=7, sentry_client=" + settings::release_name() +
                      ", sentry_key=" + dsn.public_key;
  if (dsn.secret_key) value += ", sentry_secret=" + *dsn.secret_key;
  return value;
}

std::string new_event_id() {
  std::random_device source;
  std::string id;
  // Each of four 32-bit draws becomes eight zero-padded digits, so 0x1a gives "0000001a", for 32
  // digits in all.
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
  return id;
}

std::string make_envelope(const CrashReport& report, const std::string& event_id, const Dsn& dsn) {
  // The DSN is rebuilt with its public key only, so the secret never appears in the body.
  std::string dsn_text = dsn.scheme + "://" + dsn.public_key + "@" + dsn.host +
                         (dsn.port ? ":" + std::to_string(*dsn.port) : std::string()) + dsn.path +
                         dsn.project_id;
  // The payload is dumped first because the item header must state its size in bytes.
  const std::string payload = dump(event_json(report, event_id));
  std::string out = dump(json{{"event_id", event_id}, {"dsn", dsn_text}});
  out += '\n';
  out += dump(json{{"type", "event"}, {"length", payload.size()}});
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

}  // namespace vellomire::crash
