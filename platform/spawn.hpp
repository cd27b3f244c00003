#pragma once
// The completion of a task that nothing awaits. `boost::asio::detached` drops
// an exception that escapes the task; this logs it as an error with the task's
// name (a bug to see, not a state to recover), so none is lost.
#include <exception>

namespace orvantis::platform {

struct LogTaskFailure {
  const char* task;  // a literal: what the task does, for the log line
  void operator()(const std::exception_ptr& failure) const;
};

inline LogTaskFailure log_task_failure(const char* task) { return LogTaskFailure{task}; }

}  // namespace orvantis::platform
