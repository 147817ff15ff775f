/*
 * Writes and removes a per-user launch agent that starts the app at login. launch_agent_plist
 * checks that the label and the executable's path are valid UTF-8 and free of control characters
 * other than tab, newline and carriage return. It escapes them for XML and fills them into a fixed
 * property list. LaunchAgent works out its file path once, in the constructor, and every method
 * fails with the same message when there was none. enable writes the list, disable removes the
 * file, and is_enabled checks only that the file exists.
 */
#include "platform/login_items_macos.hpp"

#include "core/text/text.hpp"
#include "platform/atomic_file.hpp"

namespace vellomire::platform::macos {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kAgentMode = 0644;

Result<std::string> xml_text(std::string_view text, std::string_view what) {
  if (!text::is_valid_utf8(text)) return fail(std::string(what) + " is not valid UTF-8");
  // The text is escaped whole before it returns, so a bad character fails the call without
  // producing a partial result.
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        // XML has no way to carry these, not even as references.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          return fail(std::string(what) +
                      " holds a control character, which a property list cannot carry");
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

Result<std::string> launch_agent_plist(const std::string& label, const fs::path& executable) {
  auto label_xml = xml_text(label, "the launch agent's label");
  if (!label_xml) return fail(label_xml.error());
  auto program_xml = xml_text(executable.string(), "the executable's path");
  if (!program_xml) return fail(program_xml.error());
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         *label_xml +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         *program_xml +
         "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

LaunchAgent::LaunchAgent(const UserEnvironment& env, std::string identifier, fs::path executable)
    : identifier_(std::move(identifier)), executable_(std::move(executable)) {
  // An empty home counts as none and leaves `path_` unset.
  if (env.home && !env.home->empty())
    path_ = fs::path(*env.home) / "Library" / "LaunchAgents" / (identifier_ + ".plist");
}

Result<bool> LaunchAgent::is_enabled() {
  if (!path_) return fail("no home folder to keep the launch agent in");
  return file_exists(*path_);
}

Result<> LaunchAgent::enable() {
  if (!path_) return fail("no home folder to keep the launch agent in");
  // The identifier is both the agent's Label and its file name.
  auto plist = launch_agent_plist(identifier_, executable_);
  if (!plist) return fail(plist.error());
  return write_file_atomically(*path_, *plist, kAgentMode);
}

Result<> LaunchAgent::disable() {
  if (!path_) return fail("no home folder to keep the launch agent in");
  return remove_file(*path_);
}

}  // namespace vellomire::platform::macos
