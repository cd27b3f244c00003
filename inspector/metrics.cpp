#include "inspector/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include <algorithm>

namespace orvantis::inspector {
namespace {

// to_chars gives the shortest text that reads back as the same double and ignores the locale, so
// the decimal sign stays a point: 0.5 becomes "0.5". It writes no terminating zero, hence the
// string is built from the range up to `end`.
std::string number(double v) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc{} ? std::string(text, end) : "NaN";
}

// Label values escape the backslash, the quote and the line feed.
std::string label(std::string_view v) {
  // Works byte by byte, so UTF-8 text passes unchanged. The value a"b comes out as a\"b; without
  // this a quote would end the label early, and a line feed would split the sample.
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

class Writer {
 public:
  void family(const char* name, const char* type, const char* help) {
    name_ = name;
    text_ += "# HELP " + name_ + " " + help + "\n# TYPE " + name_ + " " + type + "\n";
  }
  void sample(std::uint64_t v, const std::string& labels = {}) { line(labels, std::to_string(v)); }
  void sample(double v, const std::string& labels = {}) { line(labels, number(v)); }
  // A sample under another name of the family (a histogram's _bucket, _sum, _count).
  template <class V>
  void sample_as(const std::string& name, V v, const std::string& labels = {}) {
    const std::string family = std::exchange(name_, name);
    sample(v, labels);
    name_ = family;
  }
  std::string take() { return std::move(text_); }

 private:
  // `labels` arrives ready made, with its values already quoted and escaped. With direction="in"
  // and 42 the line is name{direction="in"} 42; with no labels the braces are left out.
  void line(const std::string& labels, const std::string& value) {
    text_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
  }
  std::string name_;
  std::string text_;
};

// The connection attempts and the HTTP latency, beside the figures above.
void attempt_and_latency_series(Writer& w, const SessionView& v, const InspectorStore& store) {
  w.family("orvantis_connect_attempts_total", "counter",
           "Số lần thử kết nối tới Edge, theo kết quả (ok: tới ServerHello, error: thất bại hoặc bị từ chối).");
  w.sample(v.attempts_ok, "result=\"ok\"");
  w.sample(v.attempts_failed, "result=\"error\"");
  if (!v.serves_http) return;
  w.family("orvantis_http_request_duration_seconds", "histogram",
           "Thời gian từ lúc yêu cầu HTTP tới cho đến byte đầu tiên của câu trả lời từ dịch vụ cục bộ.");
  const auto latency = store.latency().snapshot();
  const std::string name = "orvantis_http_request_duration_seconds";
  for (std::size_t i = 0; i < LatencyHistogram::kBoundsMs.size(); ++i) {
    const double bound = static_cast<double>(LatencyHistogram::kBoundsMs[i]) / 1000.0;
    w.sample_as(name + "_bucket", latency.cumulative[i], "le=\"" + number(bound) + "\"");
  }
  w.sample_as(name + "_bucket", latency.cumulative.back(), "le=\"+Inf\"");
  w.sample_as(name + "_sum", static_cast<double>(latency.sum_ms) / 1000.0);
  w.sample_as(name + "_count", latency.cumulative.back());
}

// A sign-in refuses HTTP/2 connections as the access rules do.
bool has_rules(const TunnelView& t) {
  return t.info.origin && (!t.info.origin->options.access.empty() || t.info.origin->options.oidc.active());
}

// Only for tunnels with access rules or a sign-in: without them the text is as before.
void add_refusals(Writer& w, const SessionView& v) {
  if (std::none_of(v.tunnels.begin(), v.tunnels.end(), has_rules)) return;
  w.family("orvantis_access_refused_total", "counter",
           "Số lượt khách bị quy tắc truy cập từ chối, theo đường hầm và lý do.");
  for (const auto& t : v.tunnels) {
    if (!has_rules(t)) continue;
    for (std::size_t i = 0; i < config::kRefusals; ++i) {
      const std::string reason(config::refusal_name(static_cast<config::Refusal>(i)));
      w.sample(t.refused[i], "tunnel_id=\"" + label(t.info.tunnel_id) + "\",reason=\"" + reason + "\"");
    }
  }
}

// Shown once any stream has been ended for making no progress: the limits
// at work (and which), without a family of zeros on every honest client.
void write_reclaimed(Writer& w, const SessionView& v) {
  const auto& counts = v.streams_reclaimed;
  if (std::all_of(counts.begin(), counts.end(), [](std::uint64_t n) { return n == 0; })) return;
  w.family("orvantis_streams_reclaimed_total", "counter",
           "Số luồng mà client đã đóng vì không tiến triển: head_timeout (phần đầu yêu cầu chưa xong sau thời hạn), "
           "stalled (khách không đọc), slot_pressure (thiếu chỗ cho luồng mới).");
  static const char* const kReasons[kReclaimReasons] = {"head_timeout", "stalled", "slot_pressure"};
  for (std::size_t i = 0; i < kReclaimReasons; ++i) w.sample(counts[i], std::string("reason=\"") + kReasons[i] + "\"");
}

// The sign-in's counts, for the tunnels that have one.
void add_sign_in_series(Writer& w, const SessionView& v) {
  using Member = std::uint64_t TunnelView::*;
  const std::tuple<const char*, const char*, Member> families[] = {
      {"orvantis_oidc_sign_ins_total", "Số lần đăng nhập OIDC thành công, theo đường hầm.", &TunnelView::oidc_sign_ins},
      {"orvantis_oidc_refusals_total", "Số lần từ chối địa chỉ email ngoài danh sách cho phép, theo đường hầm.",
       &TunnelView::oidc_refusals},
      {"orvantis_oidc_bad_callbacks_total", "Số lượt quay về đăng nhập OIDC không hợp lệ, theo đường hầm.",
       &TunnelView::oidc_bad_callbacks}};
  if (std::none_of(v.tunnels.begin(), v.tunnels.end(), [](const TunnelView& t) { return t.oidc; })) return;
  for (const auto& [name, help, member] : families) {
    w.family(name, "counter", help);
    for (const auto& t : v.tunnels)
      if (t.oidc) w.sample(t.*member, "tunnel_id=\"" + label(t.info.tunnel_id) + "\"");
  }
}

}  // namespace

std::string metrics_text(const SessionView* view, const InspectorStore& store) {
  const auto status_counts = store.status_counts();
  const SessionView none;
  const SessionView& v = view ? *view : none;
  Writer w;
  w.family("orvantis_session_up", "gauge", "1 khi phiên đang kết nối với Edge, 0 khi không.");
  w.sample(std::uint64_t{v.state == LinkState::Connected ? 1u : 0u});
  w.family("orvantis_reconnects_total", "counter", "Số lần phiên đã kết nối lại với Edge.");
  w.sample(v.reconnects);
  w.family("orvantis_heartbeat_ack_age_seconds", "gauge",
           "Số giây kể từ lần cuối Edge xác nhận heartbeat của kết nối hiện tại.");
  if (v.heartbeat_ack_age_secs) w.sample(*v.heartbeat_ack_age_secs);
  w.family("orvantis_edge_rtt_seconds", "gauge", "Thời gian khứ hồi tới Edge (giây), đo bằng ping Yamux.");
  if (v.edge_rtt_secs) w.sample(*v.edge_rtt_secs);
  w.family("orvantis_window_waits_total", "counter",
           "Số lần gửi dữ liệu phải chờ vì cửa sổ nhận của Edge cho luồng đó đã hết.");
  w.sample(v.window_waits);
  w.family("orvantis_bytes_total", "counter",
           "Số byte đã chuyển: in là từ phía công khai tới dịch vụ cục bộ, out là chiều ngược lại.");
  w.sample(v.bytes_in, "direction=\"in\"");
  w.sample(v.bytes_out, "direction=\"out\"");
  w.family("orvantis_streams_open", "gauge", "Số luồng đang mở tới dịch vụ cục bộ.");
  w.sample(v.streams_open);
  w.family("orvantis_streams_total", "counter", "Số luồng đã mở tới dịch vụ cục bộ.");
  w.sample(v.streams_total);
  if (v.serves_http) {
    w.family("orvantis_http_requests_total", "counter", "Số yêu cầu HTTP đã ghi nhận, theo nhóm mã trạng thái.");
    static const char* const kClasses[kStatusClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
    for (std::size_t i = 0; i < kStatusClasses; ++i)
      w.sample(status_counts[i], std::string("class=\"") + kClasses[i] + "\"");
  }
  write_reclaimed(w, v);
  if (v.serves_udp) {
    w.family("orvantis_udp_peers", "gauge", "Số máy UDP từ xa đang có socket cục bộ riêng.");
    w.sample(v.udp_peers);
  }
  if (v.serves_http) {
    w.family("orvantis_inspector_detail_bytes", "gauge",
             "Số byte phần đầu và nội dung mà Inspector đang giữ (giới hạn 32 MiB cho bản ghi, 16 MiB cho kết nối "
             "đang mở).");
    w.sample(std::uint64_t{store.detail_bytes() + store.captures().held()});
  }
  w.family("orvantis_tunnel_open_connections", "gauge", "Số kết nối đang mở của từng đường hầm.");
  for (const auto& t : v.tunnels) w.sample(t.open_connections, "tunnel_id=\"" + label(t.info.tunnel_id) + "\"");
  w.family("orvantis_tunnel_bytes_total", "counter", "Số byte đã chuyển của từng đường hầm, theo chiều.");
  for (const auto& t : v.tunnels) {
    const std::string id = "tunnel_id=\"" + label(t.info.tunnel_id) + "\"";
    w.sample(t.bytes_in, id + ",direction=\"in\"");
    w.sample(t.bytes_out, id + ",direction=\"out\"");
  }
  attempt_and_latency_series(w, v, store);
  add_refusals(w, v);
  add_sign_in_series(w, v);
  return w.take();
}

}  // namespace orvantis::inspector
