#pragma once
// Starts and stops the Go yamux peer (tools/yamux-peer) for interop tests.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/test_paths.hpp"

extern char** environ;

namespace orvantis::mux::test {

inline bool go_available() { return std::system("command -v go >/dev/null 2>&1") == 0; }

class GoPeer {
 public:
  // `mode` is "server" (it listens on `addr` and reports its port) or "client";
  // `tls` puts TLS 1.3 under its Yamux.
  GoPeer(const std::string& mode, const std::string& addr, bool tls = false) {
    std::string exe = testing::paths::yamux_peer();
    if (!std::filesystem::exists(exe)) throw std::runtime_error("Go peer not built: " + exe);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string m = mode, a = addr, t = "tls";
    char* argv[] = {exe.data(), m.data(), a.data(), tls ? t.data() : nullptr, nullptr};
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start the Go peer");
    out_ = fdopen(fds[0], "r");
  }
  ~GoPeer() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (out_) fclose(out_);
  }
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;

  // The port from the server's "listening 127.0.0.1:PORT" line.
  unsigned short listening_port() {
    char line[256] = {};
    if (!fgets(line, sizeof line, out_)) throw std::runtime_error("Go peer printed nothing");
    std::string text(line);
    auto colon = text.rfind(':');
    if (text.rfind("listening ", 0) != 0 || colon == std::string::npos) throw std::runtime_error("bad line: " + text);
    return static_cast<unsigned short>(std::stoi(text.substr(colon + 1)));
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace orvantis::mux::test
