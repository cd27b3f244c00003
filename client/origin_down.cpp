#include "client/origin_down.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/http_head.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kWarnEvery = std::chrono::minutes(1);
constexpr std::size_t kKeptTargets = 1024;  // a table bound; past it the oldest entries go
constexpr auto kHeadWait = std::chrono::seconds(5);

std::string utc_text(platform::Clock::WallTime when) {
  using namespace std::chrono;
  // The whole days give the date and the remainder gives the time of day; fractions are cut, so
  // 07:08:09.9 shows as 07:08:09.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(when - day)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

}  // namespace

boost::asio::awaitable<std::string> read_visitor_head(mux::Stream& stream) {
  std::vector<std::uint8_t> head;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto got = co_await (stream.read_some(buffer) || platform::sleep_for(kHeadWait));
    if (got.index() != 0) break;
    auto& read = std::get<0>(got);
    if (!read || *read == 0) break;
    head.insert(head.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
    auto parsed = net::read_request_head(head);  // bounded: past net::kMaxHttpHead it is an error
    if (!parsed || *parsed) break;
  }
  co_return std::string(head.begin(), head.end());
}

bool origin_warning_due(const std::string& local_target) {
  static std::mutex mutex;
  static std::unordered_map<std::string, platform::Clock::TimePoint> last;
  const auto now = platform::steady_now();
  std::lock_guard lock(mutex);
  auto found = last.find(local_target);
  // A refusal leaves the stored time alone: after a warning at 0 s, a call at 59 s gets false and
  // one at 60 s gets true. Getting true also records the time, so asking uses up the turn.
  if (found != last.end() && now - found->second < kWarnEvery) return false;
  if (found == last.end() && last.size() >= kKeptTargets) last.clear();
  last[local_target] = now;
  return true;
}

std::string origin_down_answer(const std::string& local_target, platform::Clock::WallTime when, bool head_only) {
  const std::string page =
      "<!doctype html>\n<html lang=\"vi\"><head><meta charset=\"utf-8\">"
      "<title>502 - Dịch vụ cục bộ không phản hồi</title></head>\n<body>\n"
      "<h1>502 - Dịch vụ cục bộ không phản hồi</h1>\n"
      "<p>Đường hầm Orvantis đang hoạt động, nhưng không kết nối được tới dịch vụ cục bộ <code>" +
      text::escape_html(local_target) + "</code> trên máy của chủ đường hầm.</p>\n<p>Thời điểm: " + utc_text(when) +
      "</p>\n</body></html>\n";
  std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head_only) answer += page;
  return answer;
}

boost::asio::awaitable<void> answer_origin_down(mux::Stream& stream, const std::string& local_target) {
  const std::string head = co_await read_visitor_head(stream);
  const auto parsed = net::read_request_head(text::bytes_of(head));
  const bool head_only = parsed && *parsed && (*parsed)->head.method() == boost::beast::http::verb::head;
  const std::string answer = origin_down_answer(local_target, platform::wall_now(), head_only);
  if (auto written = co_await stream.write_all(text::bytes_of(answer)); written) (void)stream.close_write();
}

}  // namespace orvantis::client
