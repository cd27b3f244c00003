#include "cli/status.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>

#include "cli/table.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/no_throw.hpp"

namespace orvantis::cli {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

constexpr std::chrono::seconds kAskTimeout{5};
constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;

// One GET to 127.0.0.1:port; the body of a 200 answer.
asio::awaitable<Result<std::string>> get_local(std::uint16_t port, std::string path) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const tcp::endpoint api(asio::ip::make_address_v4("127.0.0.1"), port);
  auto [connected] = co_await socket.async_connect(api, platform::kNoThrow);
  if (connected) co_return Error("không kết nối được tới API cục bộ", {connected.message()});
  http::request<http::empty_body> request{http::verb::get, path, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.keep_alive(false);
  auto [written, n] = co_await http::async_write(socket, request, platform::kNoThrow);
  if (written) co_return Error("lỗi gửi yêu cầu " + path + " tới API cục bộ", {written.message()});
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswer);
  auto [read, m] = co_await http::async_read(socket, buffer, parser, platform::kNoThrow);
  if (read) co_return Error("lỗi đọc câu trả lời " + path + " của API cục bộ", {read.message()});
  const auto& response = parser.get();
  if (response.result() != http::status::ok)
    co_return Error(path + " trả về HTTP " + std::to_string(response.result_int()));
  co_return response.body();
}

asio::awaitable<Result<std::string>> ask(std::uint16_t port, const std::string& path) {
  auto raced = co_await (get_local(port, path) || platform::sleep_for(kAskTimeout));
  if (raced.index() == 1) co_return Error("hết thời gian chờ " + path);
  co_return std::get<0>(std::move(raced));
}

// The value of a sample without labels in the text format, when present.
std::optional<double> metric(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ') {
      try {
        return std::stod(line.substr(name.size() + 1));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::string connection_text(const std::string& state) {
  if (state == "connected") return "đã kết nối";
  if (state == "reconnecting") return "đang kết nối lại";
  return "đang kết nối";
}

std::string protection_text(const Json& tunnel) {
  if (tunnel.value("suspended", false)) return "tạm ngưng";
  const std::string mode = tunnel.value("auth_mode", "none");
  return mode == "none" || mode.empty() ? "không" : mode;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.is_null() ? "—" : value.dump();
}

// Totals and the round trip, shared by both outputs.
struct Summary {
  std::uint64_t open = 0, bytes_in = 0, bytes_out = 0;
  std::optional<double> rtt_ms;
};

Summary summarise(const Json& tunnels, const std::string& metrics) {
  Summary s;
  for (const auto& t : tunnels["tunnels"]) {
    s.open += t.value("open_connections", std::uint64_t{0});
    s.bytes_in += t.value("bytes_in", std::uint64_t{0});
    s.bytes_out += t.value("bytes_out", std::uint64_t{0});
  }
  if (auto rtt = metric(metrics, "orvantis_edge_rtt_seconds"); rtt && std::isfinite(*rtt))
    s.rtt_ms = std::round(*rtt * 1000.0 * 10.0) / 10.0;
  return s;
}

std::string text_report(const Json& j, const Summary& s) {
  std::ostringstream out;
  out << "Phiên      : " << text_of(j.value("session_id", Json())) << " (" << connection_text(j.value("connection", ""))
      << ")\n";
  out << "Edge       : " << text_of(j.value("edge_code", Json())) << " (" << text_of(j.value("edge_addr", Json()))
      << ")\n";
  out << "Độ trễ     : " << (s.rtt_ms ? Json(*s.rtt_ms).dump() + " ms" : std::string("chưa đo")) << "\n";
  out << "Kết nối mở : " << s.open << "\n";
  out << "Dữ liệu    : vào " << s.bytes_in << " byte, ra " << s.bytes_out << " byte\n\n";
  std::vector<TableRow> rows{{"ĐỊA CHỈ CÔNG KHAI", "DỊCH VỤ CỤC BỘ", "BẢO VỆ", "KẾT NỐI"}};
  for (const auto& t : j["tunnels"]) {
    const std::string url = t.value("public_url", "");
    rows.push_back({url.empty() ? "(chưa có)" : url, t.value("local_target", ""), protection_text(t),
                    std::to_string(t.value("open_connections", std::uint64_t{0}))});
  }
  out << column_table(rows);
  return out.str();
}

}  // namespace

Result<std::string> status_report(const std::string& tunnels_json, const std::string& metrics_text, bool json) {
  Json j = Json::parse(tunnels_json, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("tunnels") || !j["tunnels"].is_array())
    return Error("API cục bộ trả về /api/tunnels không đúng dạng");
  const Summary s = summarise(j, metrics_text);
  if (!json) return text_report(j, s);
  j["rtt_ms"] = s.rtt_ms ? Json(*s.rtt_ms) : Json(nullptr);
  j["open_connections"] = s.open;
  j["bytes_in"] = s.bytes_in;
  j["bytes_out"] = s.bytes_out;
  return j.dump() + "\n";
}

asio::awaitable<Status> run_status(const command::Status& args) {
  const std::string api = "http://127.0.0.1:" + std::to_string(args.api_port);
  auto tunnels = co_await ask(args.api_port, "/api/tunnels");
  if (!tunnels)
    co_return tunnels.error().context("Không đọc được Orvantis đang chạy tại " + api +
                                      " (chạy `orvantis http`/`up` trước, hoặc chỉ cổng bằng --api-port)");
  auto metrics = co_await ask(args.api_port, "/metrics");
  auto report = status_report(*tunnels, metrics ? *metrics : std::string(), args.json);
  if (!report) co_return std::move(report).error();
  console::out(*report);
  co_return Status{};
}

}  // namespace orvantis::cli
