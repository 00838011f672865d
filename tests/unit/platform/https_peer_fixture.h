// A node HTTPS peer (https_peer.mjs) with a CA of its own, made once for a test suite, for the
// tests of the HTTP client and of the components that speak through it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/http_client.h"

namespace platform {
namespace {

// Shared by every test of a suite. SetUpTestSuite makes the certificates, starts the peer with its
// standard input and output on pipes, and reads the ports it prints. The static helpers build
// addresses and client options from that state, and TearDownTestSuite stops the peer and removes
// the folder.
class HttpPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_global_init();
    // The peer is local: a proxy of the machine running the tests must not take these calls.
    for (const char* v :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      unsetenv(v);
    }
    // mkdtemp writes the new folder's name over the XXXXXX in the string's own buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "obx-http-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::string d = dir_.string();
    std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=obx-test-ca >/dev/null 2>&1"
        " && openssl req -newkey rsa:2048 -nodes -keyout peer.key -out peer.csr "
        "-subj /CN=localhost >/dev/null 2>&1"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out peer.pem -days 2 -extfile ext.cnf >/dev/null 2>&1"
        // A second CA that signed nothing of the peer's.
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem "
        "-days 2 -subj /CN=other-ca >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    // In the child: the pipe ends become standard input and output. If execl fails, _exit(127)
    // ends the child without running the copied process's exit handlers.
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(OBX_NODE, OBX_NODE, OBX_HTTPS_PEER, (d + "/peer.pem").c_str(),
            (d + "/peer.key").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The child's write end must be closed here, or fscanf could never see the end of the output
    // if the peer died before printing its ports.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    ASSERT_TRUE(f);
    // The peer's first output must be two numbers, the TLS port and then the plain port, or the
    // whole suite fails.
    ASSERT_EQ(std::fscanf(f, "%d %d", &port_, &plain_port_), 2);
    std::fclose(f);
  }

  static void TearDownTestSuite() {
    if (stdin_ >= 0) close(stdin_);
    // pid_ stays -1 when setup failed before the fork, so nothing is signalled. waitpid reaps the
    // peer so no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  static std::string url(const std::string& path, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  static std::string plain_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(plain_port_) + path;
  }

  static HttpOptions options() {
    HttpOptions o;
    o.user_agent = "obx-test/1";
    // Only the suite's own CA is trusted, so the peer's certificate verifies and nothing signed by
    // another CA does.
    o.ca_bundle = (dir_ / "ca.pem").string();
    return o;
  }

  static Result<HttpResponse> get(HttpClient& c, const std::string& u,
                                  std::vector<HttpHeader> headers = {}) {
    HttpRequest r;
    r.url = u;
    r.headers = std::move(headers);
    return http_request(c, std::move(r));
  }

  static std::string read_file(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The -1 values let teardown skip what a failed setup never made.
  static inline std::filesystem::path dir_;
  static inline pid_t pid_ = -1;
  static inline int stdin_ = -1;
  static inline int port_ = 0;
  static inline int plain_port_ = 0;
};

}  // namespace
}  // namespace platform
