/*
 * Renders the server's Status two ways: an HTML status page built from label and value rows inside
 * a fixed template, and a compact JSON answer for /health. The page escapes each label, each value
 * and the product name itself, while the JSON form leaves quoting to the JSON library.
 */
#include "status_page.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vellomire::server {

// Replaces the five HTML-special characters with entities and copies every other byte unchanged,
// so multibyte UTF-8 passes through; `a<b & "c"` becomes `a&lt;b &amp; &quot;c&quot;`.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// Joins names with ", ", so {"a","b"} gives "a, b"; an empty list reads "none".
std::string features_text(const std::vector<std::string>& features) {
  if (features.empty()) return "none";
  std::string joined;
  for (const auto& f : features) joined += (joined.empty() ? "" : ", ") + f;
  return joined;
}

std::string row(std::string_view label, std::string_view value) {
  return fmt::format("      <tr><th>{}</th><td>{}</td></tr>\n", html_escape(label),
                     html_escape(value));
}

}  // namespace

std::string render_page(const Status& s) {
  const std::string owner = s.owner_pid ? std::to_string(*s.owner_pid) : "none";
  std::string rows = row("Version", s.version) + row("Process id", std::to_string(s.pid)) +
                     row("Owner process id", owner) + row("Port", std::to_string(s.port)) +
                     row("Experimental features", features_text(s.features)) +
                     row("Uptime", std::to_string(s.uptime.count()) + "s");
  const std::string product = html_escape(s.product);
  // {0} is the escaped product, used for both the title and the heading, and {1} is the rows;
  // doubled braces in the CSS are literal braces to fmt.
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="utf-8">
    <title>{0}</title>
    <style>
      body {{ font-family: system-ui, sans-serif; margin: 3rem auto; max-width: 36rem; color: #222; }}
      th {{ text-align: left; padding-right: 1.5rem; font-weight: 600; }}
      td, th {{ padding-bottom: 0.4rem; }}
    </style>
  </head>
  <body>
    <h1>{0}</h1>
    <table>
{1}    </table>
  </body>
</html>
)",
                     product, rows);
}

std::string render_health(const Status& s) {
  // owner_pid starts as JSON null and is overwritten only when set, so the key is present in every
  // answer.
  nlohmann::json j{{"status", "ok"},
                   {"product", s.product},
                   {"version", s.version},
                   {"pid", s.pid},
                   {"owner_pid", nullptr},
                   {"port", s.port},
                   {"experimental_features", s.features},
                   {"uptime_seconds", s.uptime.count()}};
  if (s.owner_pid) j["owner_pid"] = *s.owner_pid;
  return j.dump();
}

}  // namespace vellomire::server
