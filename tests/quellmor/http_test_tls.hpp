#pragma once

// An HTTPS server in a child process: a Python script given as text that
// defines the request handler class `Handler` (importing http.server, ssl and
// sys); the server then serves it over TLS on a loopback port, printed on its
// first line, with the server certificate and key as its first arguments and
// the test's own after them. The certificate names `subjectAltName`
// (for example "IP:127.0.0.1") and is signed by a throwaway CA that the
// openssl tool makes; a second, unrelated CA is made for untrusted cases.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_directory.hpp"

extern char** environ;

namespace quellmor::testing {

class HttpsServer {
public:
  template <class... Arguments>
  HttpsServer(const char* script, const std::string& subjectAltName,
              const Arguments&... arguments) {
    if (!makeCertificates(subjectAltName)) return;
    start(script, {std::string(arguments)...});
  }

  ~HttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string otherCaFile() const { return dir_ + "/other.pem"; }

private:
  bool run(const std::string& command) {
    return std::system(("cd " + dir_ + " && timeout 30 " + command + " >/dev/null 2>&1").c_str()) ==
           0;
  }

  bool makeCertificates(const std::string& subjectAltName) {
    const std::string newKey =
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    return run(newKey +
               "-x509 -keyout ca.key -out ca.pem -subj /CN=test-ca "
               "-addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign") &&
           run(newKey + "-x509 -keyout other.key -out other.pem -subj /CN=other-ca") &&
           run(newKey + "-keyout server.key -out server.csr -subj /CN=test-server") &&
           run("sh -c 'echo subjectAltName=" + subjectAltName + " > ext.cnf'") &&
           run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-days 2 -extfile ext.cnf -out server.pem");
  }

  // Every test server's end: quiet, over TLS, one thread per connection.
  static std::string servedOverTls(const char* handler) {
    return std::string(handler) + R"(    def log_message(self, *args):
        pass
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
  }

  void start(const char* handler, const std::vector<std::string>& arguments) {
    const std::string script = servedOverTls(handler);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const std::string cert = dir_ + "/server.pem";
    const std::string key = dir_ + "/server.key";
    std::vector<const char*> argv = {"python3", "-c", script.c_str(), cert.c_str(), key.c_str()};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr,
                                       const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    output_ = pipeFds[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    port_ = readPort();
  }

  int readPort() {
    std::string line;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
      pollfd entry{output_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) return 0;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    return line.find('\n') == std::string::npos ? 0 : std::atoi(line.c_str());
  }

  ScratchDirectory scratch_{"https"};
  std::string dir_ = scratch_.path().string();
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
};

// Points the HTTP client at a trust store for the test's duration.
class TrustStore {
public:
  explicit TrustStore(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustStore() { ::unsetenv("SSL_CERT_FILE"); }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
};

}  // namespace quellmor::testing
