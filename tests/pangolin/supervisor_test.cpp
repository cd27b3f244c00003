/*
 * Runs the supervisor against real child processes and judges it from outside: by the waits it
 * asks for, the status it publishes, the log, and the files the scripts leave behind. The log goes
 * to stdout, which the fixture captures, so tests that check it do so after the run has ended.
 * Most tests use SupervisorRun with a fake clock; the last one goes through start_newt_supervisor
 * and brings its own loop thread.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "pangolin/newt_output.hpp"
#include "supervisor_support.hpp"

namespace orvantis::testing {
namespace {

using namespace std::chrono_literals;
using Kind = NewtStatus::Kind;

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level is needed because the child's output lines are logged as DEBUG.
    log::init("debug", false);
    ::testing::internal::CaptureStdout();
  }
  // The captured text can be fetched only once and fetching it ends the capture, so it is kept for
  // later calls. Anything logged after the first call is not in it.
  std::string log_text() {
    if (!log_) log_ = ::testing::internal::GetCapturedStdout();
    return *log_;
  }
  void TearDown() override {
    // Ends the capture even if the test failed early or never read the log; GoogleTest allows only
    // one stdout capture at a time, so the next SetUp depends on this.
    log_text();
    log::init(nullptr, false);
  }
  std::optional<std::string> log_;
  TempDir dir;
};

struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  // Declared last because the thread uses io as soon as it is built, and members are built in
  // order of declaration.
  std::thread runner{[this] { io.run(); }};
  ~IoThread() {
    guard.reset();
    // Makes run() return even with work still pending, so the join cannot hang on it.
    io.stop();
    runner.join();
  }
};

// Each start of a script appends one line to this file, so the newlines count the starts.
std::size_t runs_in(const TempDir& dir) {
  const std::string text = TempDir::read(dir / "runs");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(Supervisor, QuickExitsBackOffDoublingToThirty) {
  auto backoff = std::make_shared<FakeBackoff>();
  // Seven waits reach past the cap: 2, 4, 8, 16, then 30 instead of 32, and two more to show that
  // it stays there.
  backoff->stop_after = 7;
  const auto exe = write_script(dir, "echo run >> {dir}/runs\nexit 3\n");
  {
    SupervisorRun run({exe, test_grant()}, backoff->stop, fake_clock(backoff));
    ASSERT_TRUE(run.wait_finished(20s));
    EXPECT_EQ(run.status().get(), NewtStatus::stopped());
  }
  EXPECT_EQ(backoff->recorded(), (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
  // Stop is raised during the seventh wait, so an eighth child must not start.
  EXPECT_EQ(runs_in(dir), 7u);
  const std::string log = log_text();
  for (const char* secs : {"2", "4", "8", "16", "30"})
    EXPECT_NE(log.find("newt thoát bất ngờ (exit status: 3); sẽ tự kết nối lại retry_in_secs=" + std::string(secs)),
              std::string::npos)
        << secs;
  EXPECT_EQ(count_lines(log, "sẽ tự kết nối lại"), 7u);
  EXPECT_NE(log.find("WARN orvantis_cli::newt_supervisor: newt thoát bất ngờ"), std::string::npos);
}

// The fourth run lasts 1.5 s, seen as 15 s by a clock ten times fast.
TEST_F(Supervisor, LongRunResetsTheDelay) {
  auto backoff = std::make_shared<FakeBackoff>();
  backoff->stop_after = 6;
  // The script counts its own starts through the file it has just appended to, and only the fourth
  // one sleeps.
  const auto exe = write_script(dir,
                                "echo run >> {dir}/runs\n"
                                "[ \"$(wc -l < {dir}/runs)\" -eq 4 ] && sleep 1.5\n"
                                "exit 1\n");
  {
    SupervisorRun run({exe, test_grant()}, backoff->stop, fake_clock(backoff, 10));
    ASSERT_TRUE(run.wait_finished(30s));
  }
  // Three quick exits give 2, 4, 8. The long fourth run brings the delay back to 2 where 16 would
  // have been next, and doubling goes on from there.
  EXPECT_EQ(backoff->recorded(), (std::vector<long>{2, 4, 8, 2, 4, 8}));
}

TEST_F(Supervisor, SpawnFailureRetriesWithoutReset) {
  auto backoff = std::make_shared<FakeBackoff>();
  backoff->stop_after = 3;
  {
    // At a thousand times speed even 15 ms reads as 15 s. If a failed start were judged by its
    // elapsed time, it could pass for a long run and reset the delay.
    SupervisorRun run({dir / "missing-newt", test_grant()}, backoff->stop, fake_clock(backoff, 1000));
    ASSERT_TRUE(run.wait_finished(20s));
  }
  EXPECT_EQ(backoff->recorded(), (std::vector<long>{2, 4, 8}));
  EXPECT_EQ(count_lines(log_text(), "không thể khởi chạy newt: No such file or directory (os error 2)\n"), 3u);
}

TEST_F(Supervisor, StopDuringBackOffEndsAtOnceWithoutRestart) {
  auto backoff = std::make_shared<FakeBackoff>();
  // Holds the supervisor in its first wait, so that the Retrying status can be seen and stop
  // arrives during the wait.
  backoff->block = true;
  const auto exe = write_script(dir, "echo run >> {dir}/runs\nexit 0\n");
  SupervisorRun run({exe, test_grant()}, backoff->stop, fake_clock(backoff));
  ASSERT_TRUE(run.wait_status(Kind::Retrying, 10s));
  // Exit status 0 counts as unexpected too: the child is meant to keep running.
  EXPECT_EQ(run.status().get().message, "newt thoát bất ngờ (exit status: 0)");
  run.stop().raise();
  // The back-off lasts an hour: finishing at all means the stop cut it short.
  ASSERT_TRUE(run.wait_finished(2s));
  EXPECT_EQ(run.status().get(), NewtStatus::stopped());
  EXPECT_EQ(runs_in(dir), 1u);
}

// Environment, null input, output lines with the secret removed, milestone status.
TEST_F(Supervisor, ChildGetsGrantAndItsOutputIsLoggedRedacted) {
  ::setenv("ORVANTIS_TEST_INHERITED", "yes", 1);
  ::setenv("NEWT_ID", "stale-id", 1);
  auto backoff = std::make_shared<FakeBackoff>();
  // The pid is written first, and the closing exec keeps that pid, so it names the process that
  // has to be gone later. The read meets end of input at once and returns 1, which is how the null
  // input shows in the log.
  const auto exe = write_script(dir,
                                "echo $$ > {dir}/pid\n"
                                "echo \"endpoint=$PANGOLIN_ENDPOINT id=$NEWT_ID inherited=$ORVANTIS_TEST_INHERITED\"\n"
                                "read line; echo \"stdin-rc=$?\"\n"
                                "echo \"auth $NEWT_SECRET then $NEWT_SECRET\" >&2\n"
                                "printf 'crlf line\\r\\n'\n"
                                "echo 'WireGuard interface up' >&2\n"
                                "exec sleep 30\n");
  SupervisorRun run({exe, test_grant()}, backoff->stop, fake_clock(backoff));
  // Connected by the milestone line, well before the 3 s mark.
  ASSERT_TRUE(run.wait_status(Kind::Connected, 2500ms));
  // More than one character means that at least a digit and the newline, or several digits, have
  // arrived.
  SupervisorRun::wait([&] { return TempDir::read(dir / "pid").size() > 1; }, 5s);
  const std::string pid = TempDir::read(dir / "pid");
  run.stop().raise();
  ASSERT_TRUE(run.wait_finished(5s));
  EXPECT_TRUE(process_gone(pid));
  ::unsetenv("ORVANTIS_TEST_INHERITED");
  ::unsetenv("NEWT_ID");

  const std::string log = log_text();
  // The parent's NEWT_ID was stale-id, so the grant's value must replace an inherited one, while
  // unrelated variables pass through.
  EXPECT_NE(log.find("DEBUG newt::stdout: endpoint=https://pangolin.test id=newt-id-7 inherited=yes\n"),
            std::string::npos);
  EXPECT_NE(log.find("DEBUG newt::stdout: stdin-rc=1\n"), std::string::npos);
  EXPECT_NE(log.find("DEBUG newt::stderr: auth [REDACTED] then [REDACTED]\n"), std::string::npos);
  // The newline directly after the text shows that the carriage return was removed.
  EXPECT_NE(log.find("DEBUG newt::stdout: crlf line\n"), std::string::npos);
  EXPECT_NE(log.find("INFO orvantis_cli::newt_supervisor: nhận tín hiệu dừng; đang tắt tiến trình newt\n"),
            std::string::npos);
  // Searches the whole log, not just the child's lines, so the supervisor's own messages are
  // covered as well.
  EXPECT_EQ(log.find("s3cr3t-Xy"), std::string::npos);
  // An exit that follows a stop request is not a failure, so no back-off may be asked for.
  EXPECT_TRUE(backoff->recorded().empty());
}

TEST_F(Supervisor, ConnectedAfterThreeSecondsUpWithoutMilestone) {
  auto backoff = std::make_shared<FakeBackoff>();
  const auto exe = write_script(dir, "echo 'starting up'\nexec sleep 30\n");
  SupervisorRun run({exe, test_grant()}, backoff->stop, fake_clock(backoff));
  // The two waits bracket the 3 s mark: not connected during the first 2.5 s, connected within the
  // 2 s after that.
  EXPECT_FALSE(run.wait_status(Kind::Connected, 2500ms));
  EXPECT_TRUE(run.wait_status(Kind::Connected, 2000ms));
}

// A child that ignores the termination signal is killed after the 3 s grace:
// it is asked first (and notes it), then killed.
TEST_F(Supervisor, StopsWithinTheGraceWhenTheChildIgnoresTermination) {
  // The trap is set before the pid is written, so once the pid can be read the signal cannot
  // arrive too early. The sleeps are short because the shell runs a trap only after its current
  // command has ended.
  const auto exe = write_script(dir,
                                "trap 'echo asked >> {dir}/signals' TERM\n"
                                "echo $$ > {dir}/pid\n"
                                "while :; do sleep 0.1; done\n");
  IoThread io;
  auto handle = pangolin::start_newt_supervisor(io.io.get_executor(), {exe, test_grant()});
  ASSERT_TRUE(SupervisorRun::wait([&] { return TempDir::read(dir / "pid").size() > 1; }, 10s));
  const std::string pid = TempDir::read(dir / "pid");
  handle.stop.raise();
  // The limit leaves room for the full 3 s grace and the kill that follows.
  ASSERT_TRUE(SupervisorRun::wait([&] { return handle.finished.raised(); }, 8s));
  // Exactly one line: the child was asked once, and its handler ran before the kill.
  EXPECT_EQ(TempDir::read(dir / "signals"), "asked\n");
  EXPECT_EQ(handle.status.get(), NewtStatus::stopped());
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace orvantis::testing
