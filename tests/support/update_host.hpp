// Test pieces for the updater: a local update host (the Python server of
// tests/fixtures/update_server) and minisign key pairs made by the minisign tool
// in a temporary folder, so no secret key ever lives in the repository.
#pragma once

#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace zorva::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs a program to its end; throws with its output when it fails.
inline std::string run_tool(const std::vector<std::string>& argv) {
  platform::Command cmd(argv[0]);
  cmd.args({argv.begin() + 1, argv.end()})
      .set_stdin(platform::Stdio::Null)
      .set_stdout(platform::Stdio::Piped)
      .set_stderr(platform::Stdio::Piped);
  auto child = cmd.spawn();
  if (!child) {
    throw std::runtime_error(argv[0] + " is needed by this test and cannot be started (" +
                             child.error() + "); run dev/setup.sh");
  }
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
  for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
  auto status = child->wait();
  if (!status || !status->success()) throw std::runtime_error(argv[0] + " failed: " + text);
  return text;
}

struct SigningKey {
  std::filesystem::path pub, sec;

  SigningKey(const std::filesystem::path& folder, const std::string& name)
      : pub(folder / (name + ".pub")), sec(folder / (name + ".key")) {
    run_tool({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()});
  }
  // The key as the configuration carries it: Base64 of the public key file.
  std::string config_text() const { return base64(read_file(pub)); }

  // The signature file's text for `file`.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted = "timestamp:1 file:package") const {
    std::filesystem::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign",    "-S", "-s",         sec.string(), "-m",
                                     file.string(), "-x", sig.string(), "-t",         trusted};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run_tool(argv);
    return read_file(sig);
  }
};

enum class Transport { Http, Https };

// The update host, on a free port of 127.0.0.1 for the life of the object. Over
// HTTPS it serves a certificate for 127.0.0.1 that openssl makes for the test;
// ca_file() names it, for the client to trust.
class UpdateHost {
 public:
  explicit UpdateHost(const std::filesystem::path& folder, Transport transport = Transport::Http,
                      const std::string& name = "")
      : routes_(folder / (name + "routes.json")),
        log_(folder / (name + "requests.jsonl")),
        https_(transport == Transport::Https) {
    set_routes(nlohmann::json::object());
    write_file(log_, "");
    platform::Command cmd("python3");
    cmd.arg(std::string(ZORVA_TEST_FIXTURES) + "/update_server/server.py")
        .arg(routes_.string())
        .arg(log_.string());
    if (https_) {
      ca_file_ = (folder / (name + "host-cert.pem")).string();
      std::string key = (folder / (name + "host-key.pem")).string();
      run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", ca_file_, "-days",
                "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
      cmd.arg(ca_file_).arg(key);
    }
    cmd.set_stdin(platform::Stdio::Null).set_stdout(platform::Stdio::Piped);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error("python3 is needed by this test: " + child.error());
    pid_ = child->pid();
    auto out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.empty()) throw std::runtime_error("the update host did not start");
    port_ = std::stoi(line);
  }
  ~UpdateHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  std::string url(const std::string& path) const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& ca_file() const { return ca_file_; }
  int port() const { return port_; }
  void set_routes(const nlohmann::json& routes) { write_file(routes_, routes.dump()); }
  std::vector<nlohmann::json> requests() const { return log_lines(false); }
  // The body bytes an endless answer of `path` wrote before its client went; none
  // while it still writes.
  std::optional<std::uint64_t> sent(const std::string& path) const {
    for (const auto& e : log_lines(true)) {
      if (e["path"] == path) return e["sent"].get<std::uint64_t>();
    }
    return std::nullopt;
  }

 private:
  // The requests, or the ends of endless answers.
  std::vector<nlohmann::json> log_lines(bool ended) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto e = nlohmann::json::parse(line);
      if (e.value("ended", false) == ended) out.push_back(std::move(e));
    }
    return out;
  }

  std::filesystem::path routes_, log_;
  bool https_ = false;
  std::string ca_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zorva::testing
