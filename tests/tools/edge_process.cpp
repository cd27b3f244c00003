/*
 * Runs the dev Edge as a child process and talks to it as a test would from outside. The child's
 * stdout goes through a pipe to a reader thread, which stores whole lines under a mutex and wakes
 * waiting callers; its stderr goes to a temporary file. Ports are picked by the system and learned
 * from the printed lines. The child is reaped once and its status remembered, so stopping and
 * waiting may be repeated in either order.
 */
#include "tests/tools/edge_process.hpp"

#include "tests/support/test_paths.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvantis::dev_edge::test {

EdgeProcess::EdgeProcess(std::vector<std::string> args) {
  std::vector<std::string> full{testing::paths::dev_edge(), "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0"};
  full.insert(full.end(), args.begin(), args.end());
  // mkstemp writes the chosen name into this array, so it has to be writable and is copied to
  // err_path_ only afterwards.
  char err_template[] = "/tmp/dev-edge-err-XXXXXX";
  int err_fd = mkstemp(err_template);
  err_path_ = err_template;
  int out[2];
  if (err_fd < 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err_fd, 2);
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent must drop its own write end, or the reader would never see end of file after the
  // child exits.
  close(out[1]);
  close(err_fd);
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  line("ready");
}

EdgeProcess::~EdgeProcess() {
  // Stopping comes before the join: the reader loop ends only when the child's end of the pipe
  // closes.
  stop();
  reader_.join();
  unlink(err_path_.c_str());
}

void EdgeProcess::read_lines(int fd) {
  FILE* in = fdopen(fd, "r");
  char buf[4096];
  while (std::fgets(buf, sizeof buf, in)) {
    std::string text(buf);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(mutex_);
    lines_.push_back(text);
    changed_.notify_all();
  }
  std::fclose(in);
  std::lock_guard lock(mutex_);
  eof_ = true;
  changed_.notify_all();
}

std::optional<std::string> EdgeProcess::line(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Scans from the oldest line each time, so a line printed before the call also matches. Lines
  // are checked before eof_, and end of output ends the wait early with an empty result.
  changed_.wait_for(lock, timeout, [&] {
    for (auto& l : lines_) {
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::vector<std::string> EdgeProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::uint16_t EdgeProcess::port_of(const std::string& prefix) {
  // The added space keeps a prefix from matching a longer word. The port follows the last colon,
  // so "x [::1]:4443" gives 4443.
  auto l = line(prefix + " ");
  if (!l) throw std::runtime_error("no line " + prefix);
  return static_cast<std::uint16_t>(std::stoi(l->substr(l->rfind(':') + 1)));
}

int EdgeProcess::wait_exit() {
  // A second waitpid on a reaped child would fail, so the first result is kept.
  if (exited_) return exit_status_;
  int status = 0;
  waitpid(pid_, &status, 0);
  exited_ = true;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_status_;
}

int EdgeProcess::stop() {
  if (!exited_) kill(pid_, SIGTERM);
  return wait_exit();
}

std::string EdgeProcess::stderr_text() {
  std::ifstream in(err_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string admin(std::uint16_t port, const std::string& command) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("admin connect failed");
  }
  std::string line = command + "\n";
  (void)!write(fd, line.data(), line.size());
  std::string reply;
  char c;
  while (read(fd, &c, 1) == 1) {
    reply += c;
    if (c != '\n') continue;
    // Only a finished line can end the reply. For "a 1\nok\n" the final newline is cut, the text
    // after the remaining newline is "ok", and the loop stops. A closed connection ends it too.
    auto last = reply.substr(0, reply.size() - 1);
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    if (last.starts_with("ok") || last.starts_with("error")) break;
  }
  close(fd);
  return reply;
}

}  // namespace orvantis::dev_edge::test
