#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "pangolin/newt_child.hpp"
#include "pangolin/process_v2.hpp"
#include "platform/atomic_file.hpp"

extern char** environ;

namespace orvantis::pangolin {

namespace bp = boost::process::v2;

// Process v2 kills and reaps a child that still runs when it is destroyed.
struct NewtProcess {
  bp::process process;
};

// Leaves `process` null. The wait and end functions dereference it unchecked, so they need a child
// that spawn_newt has filled in.
NewtChild::NewtChild(const boost::asio::any_io_executor& ex) : out(ex), err(ex) {}
NewtChild::~NewtChild() = default;

namespace {

// The inherited environment, with newt's own variables replaced.
std::vector<std::string> child_environment(const control::NewtGrant& grant) {
  auto ours = newt_variables(grant);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // Compares names up to and including "=", so NEWT_ID=x is replaced while NEWT_ID_OLD=x is
    // kept.
    for (const auto& v : ours)
      replaced = replaced || entry.substr(0, entry.find('=') + 1) == v.substr(0, v.find('=') + 1);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), ours.begin(), ours.end());
  return env;
}

// Closes both ends of a pipe unless they were handed on.
struct PipePair {
  int fds[2] = {-1, -1};
  ~PipePair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// posix_spawn, not fork: a forked copy of this many-threaded process could
// deadlock before it reaches exec. Standard input is a pipe with no writer: it
// reads as empty, like /dev/null, which an empty root (a bare container) lacks.
Result<pid_t> spawn_with_pipes(const std::filesystem::path& exe, const std::vector<std::string>& env, PipePair& out,
                               PipePair& err) {
  PipePair in;
  // O_CLOEXEC makes the original descriptors vanish in newt at exec, while the copies that dup2
  // puts on 0, 1 and 2 survive. It also keeps other children from inheriting a write end and
  // holding the stream open.
  if (::pipe2(in.fds, O_CLOEXEC) != 0 || ::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0)
    return platform::os_error(errno);
  ::close(std::exchange(in.fds[1], -1));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  std::vector<char*> envp;
  // One extra slot for the null that ends the array. The pointers borrow from `env`, which must
  // stay unchanged until the spawn returns.
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string path = exe.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) return platform::os_error(rc);
  return pid;
}

}  // namespace

Result<std::unique_ptr<NewtChild>> spawn_newt(const boost::asio::any_io_executor& ex, const SupervisorConfig& config) {
  // The write ends stay in these pairs and close when this function returns. If this process kept
  // a copy, the readers would never see end of file after newt exits.
  PipePair out, err;
  auto pid = spawn_with_pipes(config.executable, child_environment(config.grant), out, err);
  if (!pid) return std::move(pid).error();
  auto child = std::make_unique<NewtChild>(ex);
  child->process = std::make_unique<NewtProcess>(NewtProcess{bp::process(ex, *pid)});
  boost::system::error_code ec;
  // The pipe object takes over the descriptor, and the -1 left behind stops the PipePair from
  // closing it.
  child->out.assign(std::exchange(out.fds[0], -1), ec);
  child->err.assign(std::exchange(err.fds[0], -1), ec);
  return child;
}

boost::asio::awaitable<Result<std::string>> wait_newt_exit(NewtChild& child) {
  boost::system::error_code ec;
  // redirect_error stores a failed wait in `ec`, so it is returned as an Error instead of thrown.
  auto waiting = child.process->process.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(waiting);
  // Bare: the supervisor's "lỗi theo dõi tiến trình newt: {}" already says what failed.
  if (ec) co_return Error(ec.message());
  co_return describe_exit(child.process->process.native_exit_code());
}

void ask_newt_to_end(NewtChild& child) {
  boost::system::error_code ignored;
  child.process->process.request_exit(ignored);
}

void force_newt_end(NewtChild& child) {
  boost::system::error_code ignored;
  child.process->process.terminate(ignored);
}

// Takes the raw wait status: 256 reads as "exit status: 1", and 9 as "signal: 9 (SIGKILL)".
std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // Gives the name without "SIG", or null for an unknown signal, which is then shown by number
    // only.
    const char* name = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "wait status: " + std::to_string(status);
}

}  // namespace orvantis::pangolin
