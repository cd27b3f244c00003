#include "control/login.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/credentials.hpp"
#include "config/deployment.hpp"
#include "control/api.hpp"
#include "control/http_client.hpp"
#include "control/json_read.hpp"
#include "platform/os_name.hpp"
#include "platform/text.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::control {
namespace {

using nlohmann::json;
using Clock = platform::Clock;
using Method = HttpRequest::Method;

const log::Target kLoginLog{"orvantis_cli::login"};

// Inclusive at both ends: 204 passes, 302 does not. Callers test it before parse_body, so an error
// page is reported by its status and not as bad JSON.
bool is_success(long status) { return status >= 200 && status <= 299; }

// u8string yields UTF-8 in char8_t units; copying them one by one into char keeps the bytes, so a
// non-ASCII path does not depend on the native encoding.
std::string display_path(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A body that is not JSON: the client's decoding error, the reader's text beneath.
Result<json> parse_body(const HttpResponse& response) {
  auto value = parse_json(response.body);
  if (!value) return Error("error decoding response body", {value.error().message()});
  return unwrap_data(std::move(*value));
}

// The nested "user" object wins over a top-level "email"; a missing or non-string value in either
// place counts as absent. No address is not an error: the login then goes on as anonymous.
std::optional<std::string> account_email(const json& account) {
  if (!account.is_object()) return std::nullopt;
  if (auto user = account.find("user"); user != account.end() && user->is_object()) {
    if (auto email = user->find("email"); email != user->end() && email->is_string()) return email->get<std::string>();
  }
  if (auto email = account.find("email"); email != account.end() && email->is_string())
    return email->get<std::string>();
  return std::nullopt;
}

Status store(const std::filesystem::path& creds_path, const std::string& base_url, const std::string& edge_addr,
             std::string token, std::optional<std::string> email) {
  const bool anonymous = !email.has_value();
  // Built before the email is moved into the credentials below; the success message can no longer
  // read it afterwards.
  const std::string shown = anonymous ? "(ẩn danh)" : text::printable(*email);
  auto saved = config::save_credentials(
      creds_path, config::Credentials{trim_base_url(base_url), edge_addr, std::move(token), std::move(email)});
  // The success line must stay behind this check, or a failed write would be announced as a
  // finished login.
  if (!saved) return saved;
  console::out("Đăng nhập thành công! Tài khoản: " + shown + " · Đã lưu vào " + display_path(creds_path) + "\n");
  return {};
}

// The link and the code come from the server, hence text::printable before they reach the
// terminal. The seconds shown are the server's own, even where poll_deadline waits longer because
// of the minimum.
void print_banner(const DeviceStartResponse& start) {
  const std::string rule(60, '=');
  console::out("\n" + rule + "\n" + "  ĐĂNG NHẬP ORVANTIS (DEVICE CODE)\n" +
               "  1. Mở liên kết: " + text::printable(start.verification_url) + "\n" + "  2. Nhập mã xác nhận: " +
               text::printable(start.user_code) + "\n" + "  Đang chờ phê duyệt (hết hạn sau " +
               std::to_string(start.expires_in_secs) + " giây)...\n" + rule + "\n");
}

// now + max(expires, minimum); a huge "expires_in_secs" saturates instead of overflowing.
Clock::TimePoint poll_deadline(std::uint64_t expires_in_secs, std::chrono::milliseconds minimum) {
  const auto now = platform::steady_now();
  // Whole seconds left before the clock's largest time point, rounded down, so that a smaller
  // count can be added to now without overflow.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::TimePoint::max() - now).count();
  if (expires_in_secs >= static_cast<std::uint64_t>(room)) return Clock::TimePoint::max();
  // With the default minimum of 10,000 ms, a reply of 5 seconds waits 10 and one of 600 waits 600.
  // The explicit template argument is needed because the two durations have different types.
  const auto wait = std::max<Clock::TimePoint::duration>(std::chrono::seconds(expires_in_secs), minimum);
  return now + wait;
}

// Sends no token, as none exists yet. The device_code in the result ties the later polls to this
// request.
boost::asio::awaitable<Result<DeviceStartResponse>> start_device_flow(const HttpClient& client,
                                                                      const std::string& base) {
  // Ordered: the keys go out in the order the API documents, "os" first.
  const nlohmann::ordered_json body = {{"os", platform::kOsName}, {"cli_version", deployment::kVersion}};
  // Requests are named locals: GCC 12 destroys braced temporaries inside co_await twice.
  HttpRequest request{Method::Post, base + "/api/v1/auth/device", std::nullopt, body.dump()};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::move(response).error();
  if (!is_success(response->status)) {
    co_return Error("Không thể khởi tạo phiên đăng nhập Device Code (HTTP " + std::to_string(response->status) + ")");
  }
  auto value = parse_body(*response);
  if (!value) co_return std::move(value).error();
  co_return decode_json<DeviceStartResponse>(*value);
}

// One poll: nothing when the server answered outside 2xx (keep waiting).
boost::asio::awaitable<Result<std::optional<DevicePollResponse>>> poll_once(const HttpClient& client,
                                                                            const std::string& base,
                                                                            const std::string& device_code) {
  const json body = {{"device_code", device_code}};
  // The replace handler makes dump substitute invalid UTF-8 in the code, where the default handler
  // would throw out of the coroutine.
  HttpRequest request{Method::Post, base + "/api/v1/auth/device/poll", std::nullopt,
                      body.dump(-1, ' ', false, json::error_handler_t::replace)};
  auto response = co_await client.send(std::move(request));
  // No response at all ends the login, as does a 2xx body that cannot be decoded; only an answer
  // outside 2xx is turned into an empty optional.
  if (!response) co_return std::move(response).error();
  if (!is_success(response->status)) {
    kLoginLog.debug("device poll answered outside 2xx", {{"status", std::to_string(response->status)}});
    co_return std::optional<DevicePollResponse>{};
  }
  auto value = parse_body(*response);
  if (!value) co_return std::move(value).error();
  auto poll = decode_json<DevicePollResponse>(*value);
  if (!poll) co_return std::move(poll).error();
  co_return std::optional<DevicePollResponse>(std::move(*poll));
}

boost::asio::awaitable<Status> sleep_for(std::chrono::milliseconds interval) {
  co_await platform::sleep_for(interval);
  // A wait cut short by a cancellation ends the login with it.
  auto cancel = co_await boost::asio::this_coro::cancellation_state;
  if (cancel.cancelled() != boost::asio::cancellation_type::none)
    co_return Error("đã dừng chờ duyệt mã đăng nhập",
                    {boost::system::error_code(boost::asio::error::operation_aborted).message()});
  co_return Status{};
}

}  // namespace

// Parameters are taken by value so that the coroutine frame owns them across suspensions. The
// helpers above can take references because their callers await them at once and keep the
// arguments alive.
boost::asio::awaitable<Status> login_with_token(std::string base_url, std::string edge_addr, std::string token,
                                                std::filesystem::path creds_path) {
  auto client = HttpClient::create(kDefaultTimeout);
  if (!client) co_return std::move(client).error();
  // The token is copied into the request, not moved, because store needs it once the check has
  // passed.
  HttpRequest request{Method::Get, trim_base_url(base_url) + "/api/v1/me", token, {}};
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::move(response).error();
  kLoginLog.debug("account check", {{"status", std::to_string(response->status)}});
  if (!is_success(response->status)) {
    co_return Error("Token không hợp lệ hoặc đã bị thu hồi (HTTP " + std::to_string(response->status) + ")");
  }
  auto account = parse_body(*response);
  if (!account) co_return std::move(account).error();
  co_return store(creds_path, base_url, edge_addr, std::move(token), account_email(*account));
}

boost::asio::awaitable<Status> device_login(std::string base_url, std::string edge_addr,
                                            std::filesystem::path creds_path, DeviceLoginTiming timing) {
  auto client = HttpClient::create(kDefaultTimeout);
  if (!client) co_return std::move(client).error();
  const std::string base = trim_base_url(base_url);
  auto start = co_await start_device_flow(*client, base);
  if (!start) co_return std::move(start).error();
  print_banner(*start);

  // Fixed once, after the start reply; later polls do not extend it.
  const auto deadline = poll_deadline(start->expires_in_secs, timing.minimum_wait);
  for (;;) {
    // Checked before the sleep, so the first poll comes one interval after the banner and the last
    // may fall just past the deadline. With a 10 s wait, 2 s pauses and instant replies, checks at
    // 0, 2, 4, 6 and 8 s each lead to a poll, and the one at 10 s gives up.
    if (platform::steady_now() >= deadline) co_return Error("Hết thời gian chờ duyệt mã đăng nhập.");
    if (auto slept = co_await sleep_for(timing.poll_interval); !slept) co_return slept;
    auto poll = co_await poll_once(*client, base, start->device_code);
    if (!poll) co_return std::move(poll).error();
    // The outer Result succeeded but the inner optional is empty: the non-2xx case of poll_once.
    if (!*poll) continue;
    const DevicePollResponse& reply = **poll;
    kLoginLog.debug("device poll", {{"status", reply.status}});
    // A status other than "expired" or "approved" matches neither branch and leads to another
    // round.
    if (reply.status == "expired") {
      co_return Error("Mã đăng nhập đã hết hạn. Vui lòng chạy lại `orvantis login`.");
    }
    if (reply.status == "approved") {
      // Approval without a usable token is an error, so that no credentials with an empty token
      // are saved.
      if (!reply.token || reply.token->empty()) co_return Error("Server duyệt nhưng không trả token");
      co_return store(creds_path, base_url, edge_addr, *reply.token, reply.email);
    }
  }
}

boost::asio::awaitable<Status> run_login(LoginInputs inputs, DeviceLoginTiming timing) {
  auto stored = config::load_credentials(inputs.creds_path);
  // A failed load ends the login even when the command line supplies every value; a successful
  // load with no credentials falls through to the defaults.
  if (!stored) co_return std::move(stored).error();
  const auto& file = *stored;
  // URL and Edge address are resolved separately, so one may come from an option and the other
  // from the stored file.
  std::string base_url = inputs.control_url ? *inputs.control_url
                         : file             ? file->control_url
                                            : config::DEFAULT_CONTROL_URL;
  std::string edge_addr = inputs.edge_addr ? *inputs.edge_addr : file ? file->edge_addr : config::DEFAULT_EDGE_ADDR;
  // The positional token beats the option. Presence decides, not content: an empty string still
  // selects the token flow.
  auto token = inputs.token_argument ? inputs.token_argument : inputs.token_option;
  if (token) {
    co_return co_await login_with_token(std::move(base_url), std::move(edge_addr), std::move(*token),
                                        std::move(inputs.creds_path));
  }
  co_return co_await device_login(std::move(base_url), std::move(edge_addr), std::move(inputs.creds_path), timing);
}

}  // namespace orvantis::control
