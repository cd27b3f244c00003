#include "client/http_relay.hpp"

#include <deque>
#include <optional>
#include <vector>

#include "client/access_stream.hpp"
#include "client/http_body.hpp"
#include "platform/change_feed.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::size_t kReadSize = 16 * 1024;

// What an answer to an upgrade request decided; the request side waits for it
// before reading the visitor's next bytes as HTTP.
enum class Upgrade { None, Waiting, Switched, Refused, Closed };

struct Shared {
  // The requests sent and not yet answered: their method and whether they ask to upgrade.
  struct Sent {
    bool head = false;
    bool upgrade = false;
  };
  std::deque<Sent> sent;
  ChangeFeed<Upgrade> upgrade{Upgrade::None};
  // With access rules: whether every request sent has had its whole answer,
  // so that a refusal can be written to the visitor after them.
  bool gated = false;
  bool idle = true;
  bool waiting = false;  // a refusal waits for `idle`, through the feed
  ChangeFeed<bool> idle_feed{false};
  bool refused = false;  // the visitor has had a refusal: nothing more passes
};

// Writes bytes one way, with the direction's hooks.
template <class Write>
class Sink {
 public:
  Sink(const Hooks& hooks, std::uint64_t& total, Write write) : hooks_(hooks), total_(total), write_(write) {}

  asio::awaitable<Status> send(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) co_return Status{};
    if (first_ && hooks_.first_chunk) (*hooks_.first_chunk)(bytes.first(std::min(bytes.size(), kFirstChunk)), total_);
    first_ = false;
    if (hooks_.tap) (*hooks_.tap)(bytes);
    auto written = co_await write_(bytes);
    if (!written) co_return written;
    total_ += bytes.size();
    if (hooks_.bytes) hooks_.bytes->fetch_add(bytes.size(), std::memory_order_relaxed);
    if (hooks_.progress) (*hooks_.progress)(total_);
    co_return Status{};
  }
  // The rest of the connection copies bytes as they are.
  Hooks later_hooks() const {
    return {first_ ? hooks_.first_chunk : nullptr, hooks_.progress, hooks_.tap, hooks_.bytes};
  }

 private:
  const Hooks& hooks_;
  std::uint64_t& total_;
  Write write_;
  bool first_ = true;
};

// Sends the part of `buf` that belongs to the body being passed, and drops it.
template <class S>
asio::awaitable<Status> forward_body(BodyTracker& body, std::vector<std::uint8_t>& buf, S& sink) {
  auto n = body.feed(buf);
  if (!n) co_return n.error();
  if (auto sent = co_await sink.send(std::span(buf).first(*n)); !sent) co_return sent;
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  co_return Status{};
}

template <class Local>
struct Requests {
  mux::Stream& stream;
  Local& origin;
  const config::OriginOptions& options;
  const EditContext& context;
  Shared& shared;
  HeadDeadline* deadline;  // none: heads wait as long as the visitor likes

  // The visitor's next bytes. While a head is on its way and no answer is
  // owed, its deadline holds: past it the head has expired (an error).
  asio::awaitable<Result<std::size_t>> read_more(std::span<std::uint8_t> chunk, bool in_head) {
    using namespace asio::experimental::awaitable_operators;
    if (deadline && in_head && !deadline->watching()) deadline->restart();
    while (deadline && in_head && deadline->watching()) {
      auto raced = co_await (stream.read_some(chunk) || platform::sleep_for(deadline->left()));
      if (raced.index() == 0) co_return std::get<0>(raced);
      if (deadline->left().count() != 0) continue;
      if (!shared.sent.empty()) break;  // an answer is still owed: the visitor may wait for it
      deadline->expire();
      co_return Error("phần đầu yêu cầu HTTP chưa đến đủ trong " + std::to_string(kHeadDeadline.count()) + " giây");
    }
    if (deadline) deadline->complete();
    co_return co_await stream.read_some(chunk);
  }

  // The request head at the front of `buf`: judged by the access rules, then
  // sent as it must reach the origin; `refused` when the rules answered it.
  template <class S>
  asio::awaitable<Status> forward_head(net::ReadRequest& request, const std::vector<std::uint8_t>& buf, S& sink,
                                       bool& refused) {
    const bool changed = normalize_request_head(request.head);
    if (context.check) {
      auto refusal = co_await check_request(*context.check, request.head);
      if (refusal) {
        refused = true;
        co_return co_await refuse(*refusal);
      }
      shared.idle = false;
    }
    shared.sent.push_back({request.head.method() == http::verb::head, request.upgrade});
    if (request.upgrade) shared.upgrade.set(Upgrade::Waiting);
    const std::span<const std::uint8_t> raw = std::span<const std::uint8_t>(buf).first(request.size);
    const bool strip = !options.access.basic_auth.empty();
    const bool signed_in = context.check && context.check->sign_in;  // the head carries the identity now
    std::string text;
    if (options.edits_requests()) {
      text = edit_request_head(request.head, options, context);
    } else if (changed || signed_in) {
      if (strip) request.head.erase(http::field::authorization);
      text = request_head_text(request.head);
    } else if (strip) {
      text = without_authorization(raw, request.head);
    }
    co_return co_await sink.send(text.empty() ? raw : text::bytes_of(text));
  }

  template <class S>
  asio::awaitable<Status> run(S& sink, std::uint64_t& total) {
    std::vector<std::uint8_t> buf;
    BodyTracker body = BodyTracker::none();
    std::array<std::uint8_t, kReadSize> chunk;
    for (;;) {
      while (!buf.empty()) {
        if (!body.done()) {
          if (auto sent = co_await forward_body(body, buf, sink); !sent) co_return sent;
          continue;
        }
        if (shared.upgrade.get() == Upgrade::Waiting)
          co_await shared.upgrade.wait_for([](Upgrade u) { return u != Upgrade::Waiting; });
        const Upgrade decided = shared.upgrade.get();
        if (decided == Upgrade::Closed) co_return Status{};
        if (decided == Upgrade::Switched) {
          if (auto sent = co_await sink.send(buf); !sent) co_return sent;
          co_return co_await pump_to_local(stream, origin, sink.later_hooks(), total);
        }
        auto read = net::read_request_head(buf);
        if (!read) co_return Error(read.error().text());
        if (!*read) break;
        net::ReadRequest& request = **read;
        bool refused = false;
        if (auto sent = co_await forward_head(request, buf, sink, refused); !sent || refused) co_return sent;
        body = BodyTracker::of(request.body);
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(request.size));
        if (deadline) deadline->complete();
      }
      const bool in_head = body.done() && !buf.empty();  // a head has begun
      auto got = co_await read_more(chunk, in_head);
      if (!got) co_return got.error();
      if (*got == 0) {
        co_await local_io::shutdown_send(origin);
        co_return Status{};
      }
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
  }

  // The answers to earlier requests first, then the refusal, then the end of
  // the connection (the origin's side is cut: it has nothing more to say).
  asio::awaitable<Status> refuse(const std::string& answer) {
    if (!shared.idle) {
      shared.waiting = true;
      co_await shared.idle_feed.wait_for([](bool idle) { return idle; });
    }
    shared.refused = true;
    if (auto written = co_await stream.write_all(text::bytes_of(answer)); written) (void)stream.close_write();
    local_io::abort(origin);
    co_return Status{};
  }
};

template <class Local>
struct Responses {
  mux::Stream& stream;
  Local& origin;
  const config::OriginOptions& options;
  Shared& shared;

  struct Head {
    bool complete = false;
    unsigned status = 0;
    BodyTracker body = BodyTracker::none();
  };

  // An answer head at the front of `buf`, edited when options say so, and
  // sent; what it was sent as is dropped from `buf`.
  template <class S>
  asio::awaitable<Result<Head>> pass_head(std::vector<std::uint8_t>& buf, bool to_head, S& sink) {
    auto read = net::read_response_head(buf, to_head);
    if (!read) co_return Error(read.error().text());
    if (!*read) co_return Head{};
    net::ReadResponse& answer = **read;
    const Head head{true, answer.head.result_int(), BodyTracker::of(answer.body)};
    const std::string edited = options.edits_responses() ? edit_response_head(answer.head, options) : std::string();
    auto sent = co_await sink.send(edited.empty() ? std::span<const std::uint8_t>(buf).first(answer.size)
                                                  : text::bytes_of(edited));
    if (!sent) co_return sent.error();
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(answer.size));
    co_return head;
  }

  // Settles a waiting upgrade when the answer to it comes (or never will).
  void settle(Upgrade u) {
    if (shared.upgrade.get() == Upgrade::Waiting || u == Upgrade::Closed) shared.upgrade.set(u);
  }

  template <class S>
  asio::awaitable<Status> run(S& sink, std::uint64_t& total) {
    std::vector<std::uint8_t> buf;
    BodyTracker body = BodyTracker::none();
    std::array<std::uint8_t, kReadSize> chunk;
    for (;;) {
      while (!buf.empty()) {
        if (!body.done()) {
          if (auto sent = co_await forward_body(body, buf, sink); !sent) co_return sent;
          continue;
        }
        // Bytes with no request waiting (a body after a 204 or a HEAD answer,
        // say) are no answer: passed on, they would answer the next request.
        if (shared.sent.empty()) co_return Error("dịch vụ cục bộ gửi dữ liệu khi không có yêu cầu nào chờ trả lời");
        const Shared::Sent answered = shared.sent.front();
        Result<Head> head = co_await pass_head(buf, answered.head, sink);
        if (!head) co_return head.error();
        if (!head->complete) break;
        body = head->body;
        const unsigned status = head->status;
        if (status == 101 && answered.upgrade) {
          settle(Upgrade::Switched);
          if (auto rest = co_await sink.send(buf); !rest) co_return rest;
          co_return co_await pump_to_stream(origin, stream, sink.later_hooks(), total);
        }
        if (status >= 100 && status < 200) continue;  // an interim answer: the final one follows
        if (!shared.sent.empty()) shared.sent.pop_front();
        if (answered.upgrade) settle(Upgrade::Refused);
      }
      if (shared.gated && !shared.idle && buf.empty() && body.done() && shared.sent.empty()) {
        shared.idle = true;
        if (shared.waiting) shared.idle_feed.set(true);
      }
      auto [ec, n] = co_await local_io::read_some(origin, asio::buffer(chunk));
      if (shared.refused) co_return Status{};
      if (ec == asio::error::eof || (!ec && n == 0)) {
        settle(Upgrade::Closed);
        co_return stream.close_write();
      }
      if (ec) co_return Error("lỗi đọc câu trả lời từ dịch vụ cục bộ", {ec.message()});
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
};

template <class Local>
asio::awaitable<Status> relay(mux::Stream& stream, Local& origin, const config::OriginOptions& options,
                              const EditContext& context, const Hooks& up_hooks, const Hooks& down_hooks,
                              std::uint64_t& up_total, std::uint64_t& down_total) {
  using namespace asio::experimental::awaitable_operators;
  Shared shared;
  shared.gated = context.check != nullptr;
  FirstError<Local> guard(stream, origin, up_hooks.head);
  auto to_origin = [&](std::span<const std::uint8_t> bytes) { return local_io::write_all(origin, bytes); };
  auto to_visitor = [&](std::span<const std::uint8_t> bytes) { return stream.write_all(bytes); };
  Sink up_sink(up_hooks, up_total, to_origin);
  Sink down_sink(down_hooks, down_total, to_visitor);
  Requests<Local> requests{stream, origin, options, context, shared, up_hooks.head};
  Responses<Local> responses{stream, origin, options, shared};
  auto up = [&]() -> asio::awaitable<void> { guard(co_await requests.run(up_sink, up_total)); };
  auto down = [&]() -> asio::awaitable<void> {
    const Status done = co_await responses.run(down_sink, down_total);
    responses.settle(Upgrade::Closed);
    guard(done);
  };
  co_await (up() && down());
  co_return guard.result();
}

}  // namespace

asio::awaitable<Status> relay_http(mux::Stream& stream, asio::ip::tcp::socket& origin,
                                   const config::OriginOptions& options, const EditContext& context,
                                   const Hooks& up_hooks, const Hooks& down_hooks, std::uint64_t& up_total,
                                   std::uint64_t& down_total) {
  return relay(stream, origin, options, context, up_hooks, down_hooks, up_total, down_total);
}

asio::awaitable<Status> relay_http(mux::Stream& stream, net::OriginStream& origin, const config::OriginOptions& options,
                                   const EditContext& context, const Hooks& up_hooks, const Hooks& down_hooks,
                                   std::uint64_t& up_total, std::uint64_t& down_total) {
  return relay(stream, origin, options, context, up_hooks, down_hooks, up_total, down_total);
}

}  // namespace orvantis::client
