/*
 * Logs the exception that ended a task, and stays silent when the task ended normally.
 */
#include "platform/spawn.hpp"

#include <string>

#include "platform/log.hpp"

namespace orvantis::platform {

void LogTaskFailure::operator()(const std::exception_ptr& failure) const {
  if (!failure) return;
  static const log::Target target("orvantis_cli::runtime");
  std::string what = "unknown exception";
  try {
    // An exception_ptr gives no direct access to its exception, so it is rethrown and caught here.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the default text says it
  }
  target.error("task ended by an exception", {{"task", task}, {"error", what}});
}

}  // namespace orvantis::platform
