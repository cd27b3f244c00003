#pragma once
// One newt process: started with the grant in its environment, both outputs
// piped, killed when this object goes away while it still runs. The process
// itself sits behind a per-platform type so that callers see only these
// functions.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <memory>
#include <string>
#include <vector>

#include "pangolin/newt_status.hpp"
#include "platform/error.hpp"

namespace orvantis::pangolin {

struct NewtProcess;  // per platform; ends the child when destroyed while it runs

struct NewtChild {
  explicit NewtChild(const boost::asio::any_io_executor& ex);
  ~NewtChild();
  boost::asio::readable_pipe out;
  boost::asio::readable_pipe err;
  std::unique_ptr<NewtProcess> process;  // last: dies (and kills) first
};

// The three variables newt reads, as "NAME=value".
std::vector<std::string> newt_variables(const control::NewtGrant& grant);

Result<std::unique_ptr<NewtChild>> spawn_newt(const boost::asio::any_io_executor& ex, const SupervisorConfig& config);

// Completes when newt has exited, with describe_exit of its status, or with the
// error of waiting. Cancellable, and may be awaited again after a cancellation.
boost::asio::awaitable<Result<std::string>> wait_newt_exit(NewtChild& child);

// Unix: a termination signal; Windows: TerminateProcess with exit code 1.
void ask_newt_to_end(NewtChild& child);
// After the grace period: Unix SIGKILL; Windows has nothing left to do.
void force_newt_end(NewtChild& child);

// The exit status the way the system reports it: "exit status: 1" or
// "signal: 9 (SIGKILL)" on Unix, "exit code: 1" on Windows.
std::string describe_exit(int native_status);

}  // namespace orvantis::pangolin
