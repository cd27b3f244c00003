#pragma once
// The automatic update check every command but `update` starts: at most once
// every six hours, in the background, never delaying or failing the command.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "updater/config.hpp"

namespace orvantis::updater {

inline constexpr std::uint64_t kCheckIntervalSeconds = 21600;

struct AutoUpdateState {
  std::uint64_t last_checked_unix = 0;
};

bool auto_update_enabled(const EnvLookup& env);
bool auto_update_enabled();

// The state file's text, or nothing when it is unusable (no check ever made).
std::optional<AutoUpdateState> parse_state(std::string_view text);
std::string format_state(const AutoUpdateState& state);
bool check_due(const std::optional<AutoUpdateState>& state, std::uint64_t now_unix);

std::filesystem::path state_file_path();

// What the task depends on, replaceable in tests (clock, files, server, output).
struct AutoUpdateDeps {
  std::function<std::uint64_t()> now_unix;
  std::filesystem::path state_file;
  std::function<Result<UpdaterConfig>(bool check_only)> make_config;
  std::function<void(std::string_view)> notice;
};
AutoUpdateDeps default_auto_update_deps();

// The whole check, blocking.
void run_auto_update(const AutoUpdateDeps& deps);

// Hands the check to the worker pool and returns: nothing of it ever comes back
// to the runtime, which may be gone by the time a download ends.
boost::asio::awaitable<void> auto_update_task();

// Removes a leftover ".old" backup, then starts the detached task when enabled.
void start_background_update_check(const boost::asio::any_io_executor& executor);

// For the process entry, right before it ends (see hold_executable_swaps).
void finish_background_update_check();

}  // namespace orvantis::updater
