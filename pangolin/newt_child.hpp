#pragma once
// One newt process: started with the grant in its environment, both outputs
// piped, killed when this object goes away while it still runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include "pangolin/process_v2.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pangolin/newt_status.hpp"
#include "platform/error.hpp"

namespace orvantis::pangolin {

struct NewtChild {
  explicit NewtChild(const boost::asio::any_io_executor& ex) : out(ex), err(ex) {}
  boost::asio::readable_pipe out;
  boost::asio::readable_pipe err;
  std::optional<boost::process::v2::process> process;  // last: dies (and kills) first
};

// The three variables newt reads, as "NAME=value".
std::vector<std::string> newt_variables(const control::NewtGrant& grant);

Result<std::unique_ptr<NewtChild>> spawn_newt(const boost::asio::any_io_executor& ex, const SupervisorConfig& config);

// Unix: a termination signal; Windows: TerminateProcess with exit code 1.
void ask_newt_to_end(NewtChild& child);
// After the grace period: Unix SIGKILL; Windows has nothing left to do.
void force_newt_end(NewtChild& child);

// The exit status the way the system reports it, e.g. "exit status: 1".
std::string describe_exit(int native_status);

}  // namespace orvantis::pangolin
