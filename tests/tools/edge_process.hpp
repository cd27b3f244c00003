#pragma once
// The real dev Edge executable as a child process, with its stdout lines.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvantis::dev_edge::test {

class EdgeProcess {
 public:
  // Starts the edge on ephemeral loopback ports plus `args`; waits for "ready"
  // unless the process ends first.
  explicit EdgeProcess(std::vector<std::string> args);
  ~EdgeProcess();
  EdgeProcess(const EdgeProcess&) = delete;
  EdgeProcess& operator=(const EdgeProcess&) = delete;

  // The first stdout line starting with `prefix`, waiting up to `timeout`.
  std::optional<std::string> line(const std::string& prefix,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> lines();
  std::uint16_t port_of(const std::string& prefix);  // from "<prefix> 127.0.0.1:PORT"

  // SIGTERM and wait; the exit status (-1 if killed by a signal).
  int stop();
  // Waits for the process to end by itself.
  int wait_exit();
  std::string stderr_text();

 private:
  void read_lines(int fd);

  pid_t pid_ = -1;
  int exit_status_ = -1;
  bool exited_ = false;
  std::string err_path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::thread reader_;
};

// Sends one admin line and returns the reply lines up to and including "ok"/"error".
std::string admin(std::uint16_t port, const std::string& command);

}  // namespace orvantis::dev_edge::test
