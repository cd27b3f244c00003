/*
 * Runs a program with empty input and its two output streams sent to files in /tmp, which are
 * reread in full whenever text is looked for, so no pipe can fill up and block the child. The
 * waiting methods poll the files and the child's state until a condition holds or the deadline
 * passes. The exit status is kept once the child is reaped, and both the polling and the
 * destructor rely on it to leave a reaped pid alone. Two free functions look at processes by pid
 * or by executable.
 */
#pragma once
// A child process with its standard output and error captured in files, for
// end-to-end tests of the real binaries. Lines are awaited with a deadline.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"

extern char** environ;

namespace orvantis::testing {

class Process {
 public:
  // `env` entries ("NAME=value") replace or add to the inherited environment.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::random_device rd;
    const std::string base = "/tmp/orvantis-proc-" + std::to_string(rd()) + std::to_string(rd());
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      // Keeps the '=' so that only the whole name matches: HOME=/root gives HOME=, which HOME=/tmp
      // starts with and HOMEDIR=/x does not.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& extra : env) replaced = replaced || extra.rfind(name, 0) == 0;
      if (!replaced) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    // A set status_ means the pid was reaped and the system may have given it to another process,
    // which a kill would hit.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int raw;
      ::waitpid(pid_, &raw, 0);
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return read(out_path_); }
  std::string err() const { return read(err_path_); }

  // Waits until standard output contains `needle`.
  bool wait_out(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
    eventually([&] { return out().find(needle) != std::string::npos || exited(); }, limit);
    // Looks again, as the child may have written the text and exited between the read and the exit
    // check above.
    return out().find(needle) != std::string::npos;
  }

  // The rest of the first output line that starts with `prefix`, once it exists.
  std::optional<std::string> line_after(const std::string& prefix,
                                        std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (!wait_out(prefix, limit)) return std::nullopt;
    const std::string text = out();
    auto at = text.find(prefix);
    while (at != std::string::npos && at != 0 && text[at - 1] != '\n') at = text.find(prefix, at + 1);
    if (at == std::string::npos) return std::nullopt;
    const auto end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(at + prefix.size(), end - at - prefix.size());
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Exit status, or -1 on a signal, or nothing when still running at the deadline.
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (!eventually([this] { return exited(); }, limit)) return std::nullopt;
    return status_;
  }

 private:
  bool exited() {
    if (status_) return true;
    int raw = 0;
    // WNOHANG makes this return 0 while the child runs. Once it has returned the pid, a second
    // call would fail, hence the early return on status_.
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// Gone, and reaped: a zombie still answers kill(pid, 0).
inline bool process_gone(const std::string& pid_text) {
  const int pid = std::stoi(pid_text);
  // EPERM would mean that the process exists but belongs to another user, so it does not count as
  // gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// pids of the running processes whose executable is `exe`.
inline std::vector<int> pids_running(const std::filesystem::path& exe) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // A process that has ended or may not be inspected yields an empty path, which matches no real
    // executable.
    if (std::filesystem::read_symlink(e.path() / "exe", link_ec) == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace orvantis::testing
