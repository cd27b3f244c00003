#include "updater/auto_update.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>

#include "platform/spawn.hpp"
#include "platform/blocking.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/known_folders.hpp"
#include "platform/text.hpp"
#include "updater/run.hpp"
#include "updater/swap.hpp"
#include "updater/text_util.hpp"

namespace orvantis::updater {
namespace fs = std::filesystem;
namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  for (auto option : options)
    if (value == option) return true;
  return false;
}

// Only these exact spellings count: "True" or "on" is neither true nor false, and the variable is
// then passed over.
bool is_true(std::string_view v) { return one_of(v, {"1", "true", "TRUE", "yes", "YES"}); }
bool is_false(std::string_view v) { return one_of(v, {"0", "false", "FALSE", "no", "NO"}); }

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t system_now_unix() {
  const auto since = platform::wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Failures are ignored: if the time cannot be saved, the check simply remains due on the next run.
void save_state(const fs::path& path, std::uint64_t now) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  (void)platform::write_file_atomic(path, format_state(AutoUpdateState{now}), false);
}

}  // namespace

// The first switch that decides wins: the opt-out, then the explicit setting, then CI.
// ORVANTIS_AUTO_UPDATE=1 thus enables updates even under CI, while CI=false still disables them,
// as any non-blank value counts.
bool auto_update_enabled(const EnvLookup& env) {
  auto trimmed = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value) return std::nullopt;
    return std::string(text::trim_space(*value));
  };
  if (auto no = trimmed("ORVANTIS_NO_AUTO_UPDATE"); no && is_true(*no)) return false;
  if (auto yes = trimmed("ORVANTIS_AUTO_UPDATE")) {
    if (is_false(*yes)) return false;
    if (is_true(*yes)) return true;
  }
  if (auto ci = trimmed("CI"); ci && !ci->empty()) return false;
  return true;
}

bool auto_update_enabled() { return auto_update_enabled(process_env); }

std::optional<AutoUpdateState> parse_state(std::string_view text) {
  // Nesting is checked before the parser sees the text.
  if (text::json_nesting_fault(text)) return std::nullopt;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  // Also catches malformed text, for which the non-throwing parse returns a discarded value that
  // is no object.
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("last_checked_unix");
  // A negative, fractional or quoted time is refused, and a state that cannot be read makes the
  // check due.
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return AutoUpdateState{it->get<std::uint64_t>()};
}

std::string format_state(const AutoUpdateState& state) {
  return "{\"last_checked_unix\":" + std::to_string(state.last_checked_unix) + "}";
}

bool check_due(const std::optional<AutoUpdateState>& state, std::uint64_t now_unix) {
  if (!state) return true;
  // A clock that was set back counts as no time passed: last 1000 and now 400 give 0, where plain
  // subtraction would wrap and make the check due.
  const std::uint64_t elapsed = now_unix > state->last_checked_unix ? now_unix - state->last_checked_unix : 0;
  return elapsed >= kCheckIntervalSeconds;
}

fs::path state_file_path() { return platform::local_base_or_fallback() / "Orvantis" / "auto-update-state.json"; }

AutoUpdateDeps default_auto_update_deps() {
  AutoUpdateDeps deps;
  deps.now_unix = system_now_unix;
  deps.state_file = state_file_path();
  deps.make_config = [](bool check_only) { return build_updater_config(std::nullopt, check_only, false); };
  deps.notice = [](std::string_view text) { console::err(text); };
  return deps;
}

void run_auto_update(const AutoUpdateDeps& deps) {
  const std::uint64_t now = deps.now_unix();
  const auto text = read_file(deps.state_file);
  if (!check_due(text ? parse_state(*text) : std::nullopt, now)) return;
  // Built before the time is saved, so a configuration that fails here does not use up the
  // interval.
  auto installing = deps.make_config(false);
  if (!installing) return;
  // Written before the network is touched: a failing check waits six hours too.
  save_state(deps.state_file, now);
  auto reporting = deps.make_config(true);
  if (!reporting) return;
  auto report = run_update_blocking(*reporting);
  // A failed check and an up-to-date program both end here without a notice.
  if (!report || !std::holds_alternative<UpdateAvailable>(*report)) return;
  const std::string latest = std::get<UpdateAvailable>(*report).latest_version;
  auto installed = run_update_blocking(*installing);
  if (!installed) {
    deps.notice("[Orvantis] Đã có bản mới Orvantis CLI " + version_text(latest) +
                " — chạy `orvantis update` (hoặc `sudo orvantis update`) để nâng cấp.\n");
  } else if (const auto* updated = std::get_if<Updated>(&*installed)) {
    deps.notice("[Orvantis] Đã tự động cập nhật CLI lên " + version_text(updated->new_version) +
                " (áp dụng từ lần chạy tiếp theo).\n");
  }
}

boost::asio::awaitable<void> auto_update_task() {
  auto check = [] {
    try {
      run_auto_update(default_auto_update_deps());
    } catch (...) {
      // Nothing of the background check may end the command.
    }
    return true;
  };
  co_await platform::run_blocking(std::move(check));
}

void start_background_update_check(const boost::asio::any_io_executor& executor) {
  if (auto exe = current_exe_path()) {
    const fs::path backup = backup_path(*exe);
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(backup, ignored))) fs::remove(backup, ignored);
  }
  if (!auto_update_enabled()) return;
  boost::asio::co_spawn(executor, auto_update_task(), platform::log_task_failure("update check"));
}

void finish_background_update_check() { hold_executable_swaps(); }

}  // namespace orvantis::updater
