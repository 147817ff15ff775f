/*
 * Creates a throwaway certificate authority and server certificates by running openssl, and drives
 * a python3 HTTPS server through files in a temporary folder. The server writes routes.json before
 * starting the child and rewrites it on each respond, redirect or serve_folder. The child reports
 * its two ports on its first line of standard output. Requests go to requests.jsonl, which
 * requests() parses on each call. Any failing step throws std::runtime_error.
 */
#include "support/https_server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace vellomire::test {
namespace {

using namespace std::chrono_literals;

void run_or_throw(const std::vector<std::string>& argv) {
  // A command that outlives the 60 seconds gets status -1 from run_to_end and so also throws, with
  // whatever it wrote to standard error.
  auto done = run_to_end(argv, {}, 60s);
  if (done.status != 0)
    throw std::runtime_error(argv.at(0) + " failed (" + std::to_string(done.status) +
                             "): " + done.err);
}

bool is_ip_address(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos ||
         name.find(':') != std::string::npos;
}

}  // namespace

// PATH entries are tried in order and the first executable match wins; with PATH unset, /usr/bin
// and /bin are searched.
std::string find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error("program not found on PATH: " + std::string(name));
}

// dir_ is declared before ca_file_ and ca_key_, so the temporary folder exists before their paths
// are built.
TestCa::TestCa() : ca_file_(dir_ / "ca.pem"), ca_key_(dir_ / "ca.key") {
  // A self-signed P-256 CA valid for two days, with an unencrypted key and the CA constraint and
  // certificate-signing usage marked critical.
  run_or_throw({find_program("openssl"),
                "req",
                "-x509",
                "-new",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                ca_key_.string(),
                "-out",
                ca_file_.string(),
                "-days",
                "2",
                "-subj",
                "/CN=Vellomire Test CA",
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCa::ServerCert TestCa::issue(const std::vector<std::string>& names) {
  // The counter gives each call its own files: the first call writes server1.pem, .key, .ext and
  // .csr.
  auto base = dir_ / ("server" + std::to_string(++issued_));
  ServerCert cert{base.string() + ".pem", base.string() + ".key"};
  std::string alt_names;
  for (const auto& name : names)
    alt_names +=
        (alt_names.empty() ? "" : ",") + std::string(is_ip_address(name) ? "IP:" : "DNS:") + name;
  auto extensions = base.string() + ".ext";
  write_file(extensions, "subjectAltName=" + alt_names +
                             "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  auto request = base.string() + ".csr";
  run_or_throw({find_program("openssl"), "req", "-new", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", cert.key.string(), "-out",
                request, "-subj", "/CN=" + names.at(0)});
  // The CA signs for one day, taking the alternative names, non-CA constraint and server-auth
  // usage from the .ext file.
  run_or_throw({find_program("openssl"), "x509", "-req", "-in", request, "-CA", ca_file_.string(),
                "-CAkey", ca_key_.string(), "-CAcreateserial", "-out", cert.cert.string(), "-days",
                "1", "-extfile", extensions});
  return cert;
}

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

// own_ca_ keeps this server's own CA alive for as long as the server lives.
HttpsServer::HttpsServer(Options options) : own_ca_(std::make_unique<TestCa>()) {
  folder_ = options.folder;
  ca_file_ = own_ca_->ca_file();
  start(own_ca_->issue(options.names));
}

// `ca` is only used here, to read its file path and issue the certificate; the caller keeps owning
// it.
HttpsServer::HttpsServer(TestCa& ca, Options options) {
  folder_ = options.folder;
  ca_file_ = ca.ca_file();
  start(ca.issue(options.names));
}

HttpsServer::~HttpsServer() = default;

void HttpsServer::start(const TestCa::ServerCert& cert) {
  // routes.json must exist before the child starts, since its path is on the child's command line.
  write_routes();
  process_ = std::make_unique<Subprocess>(
      std::vector<std::string>{
          find_program("python3"), VELLOMIRE_TEST_SUPPORT_DIR "/https_server.py", "--cert",
          cert.cert.string(), "--key", cert.key.string(), "--routes",
          (dir_ / "routes.json").string(), "--requests", (dir_ / "requests.jsonl").string()},
      EnvChanges{});
  // The first newline on the child's standard output means it has started; it gets up to 30
  // seconds.
  if (!process_->wait_for_stdout("\n", 30s))
    throw std::runtime_error("the test HTTPS server did not start: " + process_->err());
  std::istringstream ready(process_->out());
  std::string word;
  // Expects "ready <https port> <plain port>"; a line that does not parse leaves port_ at zero,
  // which is rejected.
  ready >> word >> port_ >> plain_port_;
  if (word != "ready" || port_ == 0)
    throw std::runtime_error("the test HTTPS server said: " + process_->out() + process_->err());
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

std::string HttpsServer::plain_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + std::string(path);
}

// Replaces any earlier answer for the same path, then republishes every route.
void HttpsServer::respond(const std::string& path, HttpsResponse response) {
  routes_[path] = std::move(response);
  write_routes();
}

void HttpsServer::redirect(const std::string& path, const std::string& location, int status) {
  // For example, redirect("/old", server.url("/new")) scripts a 302 with that Location and the
  // body "moved\n".
  respond(path,
          HttpsResponse{.status = status, .body = "moved\n", .headers = {{"Location", location}}});
}

void HttpsServer::serve_folder(const std::filesystem::path& folder) {
  folder_ = folder;
  write_routes();
}

void HttpsServer::write_routes() {
  nlohmann::json routes = nlohmann::json::object();
  for (const auto& [path, r] : routes_) {
    // status, body and chunked are always written; body_file, reason and byte_pause_ms only when
    // set.
    nlohmann::json route{{"status", r.status}, {"body", r.body}, {"chunked", r.chunked}};
    if (r.body_file) route["body_file"] = r.body_file->string();
    if (r.reason) route["reason"] = *r.reason;
    if (r.byte_pause.count() > 0) route["byte_pause_ms"] = r.byte_pause.count();
    route["headers"] = nlohmann::json::array();
    // Each header goes out as a two-element array, in order, so repeated names are kept.
    for (const auto& [name, value] : r.headers) route["headers"].push_back({name, value});
    routes[path] = std::move(route);
  }
  nlohmann::json script{{"routes", routes}};
  if (!folder_.empty()) script["folder"] = folder_.string();
  // Replaced in one step: the server reads it at any moment.
  auto staged = dir_ / "routes.json.new";
  write_file(staged, script.dump());
  // rename swaps the new file in as a whole, so the child sees either the old routes or the new
  // ones.
  std::filesystem::rename(staged, dir_ / "routes.json");
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::vector<SeenRequest> seen;
  std::ifstream in(dir_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    // Lines that are not valid JSON, such as a line still being written, are skipped.
    if (entry.is_discarded()) continue;
    SeenRequest r;
    // A missing path or tls field falls back to an empty path and false.
    r.path = entry.value("path", "");
    r.tls = entry.value("tls", false);
    for (const auto& [name, value] : entry["headers"].items()) r.headers[name] = value;
    seen.push_back(std::move(r));
  }
  return seen;
}

}  // namespace vellomire::test
