/*
 * Runs small shell scripts in place of newt to check how the child process is watched and ended.
 * Exit statuses must turn into fixed texts, a wait for the exit must survive being cancelled and
 * started again, and dropping the child object must kill the process behind it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pangolin/newt_child.hpp"
#include "support.hpp"
#include "supervisor_support.hpp"

namespace orvantis::testing {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The core dump flag does not change the text. A stopped process has neither exited nor been
// killed, so its raw status is printed: SIGSTOP is 19 on Linux, and 19 * 256 + 127 = 4991.
TEST(NewtExitText, AsTheSystemReportsIt) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(3, 0), "exit status: 3"},
      {W_EXITCODE(255, 0), "exit status: 255"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV)"},
      {W_STOPCODE(SIGSTOP), "wait status: 4991"},
  };
  for (const auto& c : cases) EXPECT_EQ(pangolin::describe_exit(c.status), c.text) << c.status;
}

// Folds a failed wait into the text, so that a comparison that fails shows the reason.
asio::awaitable<std::string> exit_text(pangolin::NewtChild& child) {
  auto waiting = pangolin::wait_newt_exit(child);
  auto status = co_await std::move(waiting);
  co_return status ? *status : "error: " + status.error().message();
}

// The supervisor's "first of" waits abandon the exit wait on every pass and
// start a new one; the status must still arrive.
asio::awaitable<std::string> exit_after_a_lost_race(fs::path exe) {
  auto ex = co_await asio::this_coro::executor;
  auto child = pangolin::spawn_newt(ex, {exe, test_grant()});
  if (!child) co_return "spawn: " + child.error().message();
  // Nothing runs yet: the coroutine starts only when it is awaited in the race below.
  auto exiting = exit_text(**child);
  asio::steady_timer tick(ex, 100ms);
  auto ticking = tick.async_wait(asio::use_awaitable);
  // The timer fires after 100 ms while the script sleeps for 500 ms, so the exit wait loses and is
  // cancelled. Index 0 would mean that no wait was abandoned and the test proved nothing.
  auto first = co_await (std::move(exiting) || std::move(ticking));
  if (first.index() == 0) co_return "exit won the race: " + std::get<0>(first);
  auto again = exit_text(**child);
  co_return co_await std::move(again);
}

TEST(NewtChild, ExitWaitCanBeAbandonedAndStartedAgain) {
  TempDir dir;
  const auto exe = write_script(dir, "sleep 0.5\nexit 4\n");
  EXPECT_EQ(run_sync(exit_after_a_lost_race(exe)), "exit status: 4");
}

TEST(NewtChild, DroppingItWhileNewtRunsKillsNewt) {
  TempDir dir;
  // `exec` keeps the shell's process id, so the number in the file is that of the running sleep.
  const auto exe = write_script(dir, "echo $$ > {dir}/pid\nexec sleep 30\n");
  asio::io_context io;
  auto child = pangolin::spawn_newt(io.get_executor(), {exe, test_grant()});
  ASSERT_TRUE(child) << child.error().message();
  // The shell creates the file before writing to it, so the wait is for content, not for the file
  // to exist.
  ASSERT_TRUE(SupervisorRun::wait([&] { return TempDir::read(dir / "pid").size() > 1; }, 10s));
  const std::string pid = TempDir::read(dir / "pid");
  EXPECT_FALSE(process_gone(pid));
  // Assigning an error destroys the child held in the result, and the process must be gone as soon
  // as that returns.
  child = Error();
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace orvantis::testing
