#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {

// A certificate authority made with openssl for one test, and the server certificates it signs.
// Clients trust it through ca_file(); nothing outside the test folder is touched.
class TestCa {
 public:
  TestCa();
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }

  struct ServerCert {
    std::filesystem::path cert;
    std::filesystem::path key;
  };
  // A server certificate for `names`: host names, or IP addresses written as such.
  ServerCert issue(const std::vector<std::string>& names);

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path ca_key_;
  int issued_ = 0;
};

// One scripted answer.
struct HttpsResponse {
  int status = 200;
  std::string body{};  // UTF-8 text
  // Streams this file as the body instead (binary or large content).
  std::optional<std::filesystem::path> body_file{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sends the body chunked, without a Content-Length.
  bool chunked = false;
  // The status line's reason phrase; the standard one (or none for unknown codes) when unset.
  std::optional<std::string> reason{};
  // Sends `body` one byte at a time with this pause before each byte, after the head; none
  // when zero.
  std::chrono::milliseconds byte_pause{0};
};

// A request as the server saw it.
struct SeenRequest {
  std::string path;
  bool tls = false;
  std::map<std::string, std::string> headers;  // names in lower case
};

// A real HTTPS server on 127.0.0.1 (a python3 child) with a certificate from a test CA, plus a
// plain-HTTP port on the same answers. A GET is answered from the scripted routes (exact path,
// then the path without its query), else from the served folder, else with 404. Routes may be
// changed at any time; requests are recorded.
//
//   HttpsServer server;                                  // certificate for localhost, 127.0.0.1
//   server.respond("/channels/stable.json", {.body = manifest});
//   server.redirect("/old", server.url("/new"));
//   server.serve_folder(dir);                            // GET /a.tar.gz -> dir/a.tar.gz
//   client trusts server.ca_file(), asks server.url("/channels/stable.json")
class HttpsServer {
 public:
  struct Options {
    // Names the certificate is made for; a client asking for localhost refuses other names.
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    std::filesystem::path folder{};  // served folder; none when empty
  };

  HttpsServer();
  explicit HttpsServer(Options options);
  // With a certificate from `ca`, for tests that trust several servers through one CA.
  HttpsServer(TestCa& ca, Options options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::uint16_t plain_port() const { return plain_port_; }
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  // "https://localhost:<port>" + path
  [[nodiscard]] std::string url(std::string_view path) const;
  // "http://127.0.0.1:<plain port>" + path
  [[nodiscard]] std::string plain_url(std::string_view path) const;

  void respond(const std::string& path, HttpsResponse response);
  void redirect(const std::string& path, const std::string& location, int status = 302);
  void serve_folder(const std::filesystem::path& folder);

  [[nodiscard]] std::vector<SeenRequest> requests() const;

 private:
  void start(const TestCa::ServerCert& cert);
  void write_routes();

  std::unique_ptr<TestCa> own_ca_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path folder_;
  std::map<std::string, HttpsResponse> routes_;
  std::unique_ptr<Subprocess> process_;
  std::uint16_t port_ = 0;
  std::uint16_t plain_port_ = 0;
};

// The full path of a program found on PATH; throws when there is none.
std::string find_program(std::string_view name);

}  // namespace vellomire::test
