/*
 * Relays HTTP between visitor and origin with one coroutine per direction, each keeping a buffer
 * from which it parses a head, then passes that message's body, then parses the next head. The
 * request side queues a note on each request, and the answer side reads the front note to know how
 * to frame the answer. They also share the upgrade state: after an upgrade request the request
 * side holds back what follows until the answer side settles it, and an accepted upgrade turns
 * both into plain copies. Sinks do the writing and run the hooks.
 */
#include "client/http_relay.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <deque>
#include <optional>
#include <vector>

#include "client/http_body.hpp"
#include "platform/change_feed.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::size_t kMaxHead = 64 * 1024;  // one request or answer head
constexpr std::size_t kReadSize = 16 * 1024;

// What an answer to an upgrade request decided; the request side waits for it
// before reading the visitor's next bytes as HTTP.
enum class Upgrade { None, Waiting, Switched, Refused, Closed };

// One instance serves both directions. `sent` is in request order, pushed at the back and popped
// at the front, which works because HTTP/1.1 answers come in the order of their requests.
struct Shared {
  // The requests sent and not yet answered: their method and whether they ask to upgrade.
  struct Sent {
    bool head = false;
    bool upgrade = false;
  };
  std::deque<Sent> sent;
  ChangeFeed<Upgrade> upgrade{Upgrade::None};
};

// Writes bytes one way, with the direction's hooks.
template <class Write>
class Sink {
 public:
  Sink(const Hooks& hooks, std::uint64_t& total, Write write) : hooks_(hooks), total_(total), write_(write) {}

  asio::awaitable<Status> send(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) co_return Status{};
    // The first-chunk hook and the tap run before the write, so they also see bytes whose write
    // then fails; the totals and progress move only after a successful write. The first chunk is
    // cut to kFirstChunk bytes.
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
    // The first-chunk hook goes along only while nothing has been sent here; otherwise the copy
    // that takes over could report a first chunk a second time.
    return {first_ ? hooks_.first_chunk : nullptr, hooks_.progress, hooks_.tap, hooks_.bytes};
  }

 private:
  const Hooks& hooks_;
  std::uint64_t& total_;
  Write write_;
  bool first_ = true;
};

std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sends the part of `buf` that belongs to the body being passed, and drops it.
template <class S>
asio::awaitable<Status> forward_body(BodyTracker& body, std::vector<std::uint8_t>& buf, S& sink) {
  // With 10 body bytes left and 25 in `buf`, 10 are sent and the other 15 stay as the start of the
  // next message. The erase has to wait for the send, whose span points into `buf`.
  auto n = body.feed(buf);
  if (!n) co_return n.error();
  if (auto sent = co_await sink.send(std::span(buf).first(*n)); !sent) co_return sent;
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  co_return Status{};
}

// An answer head's framing (status, length, chunking, upgrade) as Beast reads
// it, without keeping the fields: the cheap read for answers passed unedited.
class FramingParser : public http::basic_parser<false> {
 public:
  unsigned status() const { return status_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::system::error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     boost::system::error_code&) override {}
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  unsigned status_ = 0;
};

template <class Parser>
BodyTracker body_of(const Parser& parser) {
  // Tested first because a finished parser has no body, whatever its fields say: a HEAD answer
  // with Content-Length: 500 is done after its head, and counting 500 bytes would swallow the next
  // answer. The last case is an answer with neither length nor chunking, whose body runs to the
  // end of the connection.
  if (parser.is_done()) return BodyTracker::none();
  if (parser.chunked()) return BodyTracker::chunked();
  if (auto n = parser.content_length()) return BodyTracker::length(*n);
  return BodyTracker::until_close();
}

// Feeds `buf` to a parser of one answer head: the bytes the head took, none
// while it is incomplete, or the error.
template <class Parser>
Result<std::optional<std::size_t>> parse_answer_head(Parser& parser, const std::vector<std::uint8_t>& buf,
                                                     bool to_head) {
  parser.header_limit(kMaxHead);
  // Without eager parsing Beast stops after the head, so `used` is the head's exact length and
  // body bytes stay in the buffer for the body tracker.
  parser.eager(false);
  if (to_head) parser.skip(true);
  boost::system::error_code ec;
  const std::size_t used = parser.put(asio::buffer(buf), ec);
  // An incomplete head is not an error: on the empty optional the caller keeps the whole buffer,
  // reads more and parses again from the start with a new parser.
  if (ec == http::error::need_more) return std::optional<std::size_t>{};
  if (ec) return Error("dịch vụ cục bộ trả lời HTTP không hợp lệ: " + ec.message());
  return std::optional<std::size_t>(used);
}

template <class Local>
struct Requests {
  mux::Stream& stream;
  Local& origin;
  const config::OriginOptions& options;
  const EditContext& context;
  Shared& shared;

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
        // The body of the upgrade request itself has already passed, as the body check comes
        // first. What follows may be HTTP or the new protocol, and parsing it before the answer is
        // known could reject valid bytes.
        if (shared.upgrade.get() == Upgrade::Waiting)
          co_await shared.upgrade.wait_for([](Upgrade u) { return u != Upgrade::Waiting; });
        const Upgrade decided = shared.upgrade.get();
        if (decided == Upgrade::Closed) co_return Status{};
        if (decided == Upgrade::Switched) {
          if (auto sent = co_await sink.send(buf); !sent) co_return sent;
          co_return co_await pump_to_local(stream, origin, sink.later_hooks(), total);
        }
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kMaxHead);
        parser.eager(false);
        boost::system::error_code ec;
        const std::size_t used = parser.put(asio::buffer(buf), ec);
        if (ec == http::error::need_more) break;
        if (ec) co_return Error("yêu cầu HTTP không hợp lệ: " + ec.message());
        const bool upgrade = parser.upgrade();
        const auto& head = parser.get();
        // Recorded before the send, since the answer can arrive while the send is still suspended
        // and would then be framed without knowing that it belongs to a HEAD or an upgrade. The
        // same holds for setting Waiting.
        shared.sent.push_back({head.method() == http::verb::head, upgrade});
        if (upgrade) shared.upgrade.set(Upgrade::Waiting);
        const bool edit = options.edits_requests();
        const std::string edited = edit ? edit_request_head(parser.get(), options, context) : std::string();
        // `edited` is a named local so that its bytes outlive the suspended write; the unedited
        // span points into `buf`, which is therefore trimmed only afterwards.
        auto sent = co_await sink.send(edit ? as_span(edited) : std::span<const std::uint8_t>(buf).first(used));
        if (!sent) co_return sent;
        body = body_of(parser);
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
      }
      // Bytes are left here only when a head is incomplete, because complete heads and bodies are
      // consumed in the loop above. This bounds the buffer for a head that never ends.
      if (buf.size() > kMaxHead) co_return Error("phần đầu yêu cầu HTTP quá lớn");
      auto got = co_await stream.read_some(chunk);
      if (!got) co_return got.error();
      // The visitor has finished sending. Only the sending half towards the origin is shut down,
      // so answers can still come back.
      if (*got == 0) {
        co_await local_io::shutdown_send(origin);
        co_return Status{};
      }
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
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

  // An answer head at the front of `buf`, parsed with its fields, edited and
  // sent; what it was sent as is dropped from `buf`.
  template <class S>
  asio::awaitable<Result<Head>> pass_edited(std::vector<std::uint8_t>& buf, bool to_head, S& sink) {
    http::response_parser<http::empty_body> parser;
    auto parsed = parse_answer_head(parser, buf, to_head);
    if (!parsed) co_return parsed.error();
    if (!*parsed) co_return Head{};
    const std::size_t used = **parsed;
    const Head head{true, parser.get().result_int(), body_of(parser)};
    const std::string edited = edit_response_head(parser.get(), options);
    if (auto sent = co_await sink.send(as_span(edited)); !sent) co_return sent.error();
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
    co_return head;
  }

  // The same without edits: only the framing is read (no fields kept), and
  // the head goes on as it came.
  template <class S>
  asio::awaitable<Result<Head>> pass_unedited(std::vector<std::uint8_t>& buf, bool to_head, S& sink) {
    FramingParser parser;
    auto parsed = parse_answer_head(parser, buf, to_head);
    if (!parsed) co_return parsed.error();
    if (!*parsed) co_return Head{};
    const std::size_t used = **parsed;
    const Head head{true, parser.status(), body_of(parser)};
    if (auto sent = co_await sink.send(std::span<const std::uint8_t>(buf).first(used)); !sent) co_return sent.error();
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
    co_return head;
  }

  // Settles a waiting upgrade when the answer to it comes (or never will).
  void settle(Upgrade u) {
    // Closed applies in any state, so a request side that is waiting, or would come to wait later,
    // is let go. The other outcomes replace only Waiting.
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
        // Copied, not popped, since interim answers share the request's entry: for a 103 and then
        // a 200, the entry is read twice and leaves with the 200. With an empty queue the answer
        // is taken as one to a plain request.
        const Shared::Sent answered = shared.sent.empty() ? Shared::Sent{} : shared.sent.front();
        Result<Head> head = Head{};  // no conditional inside co_await: the GCC 12 rule
        if (options.edits_responses()) head = co_await pass_edited(buf, answered.head, sink);
        else head = co_await pass_unedited(buf, answered.head, sink);
        if (!head) co_return head.error();
        if (!head->complete) break;
        body = head->body;
        const unsigned status = head->status;
        // The 101 head has already gone to the visitor, so what remains in `buf` belongs to the
        // new protocol and must go out before the copy starts. A 101 nobody asked for counts as
        // interim.
        if (status == 101 && answered.upgrade) {
          settle(Upgrade::Switched);
          if (auto rest = co_await sink.send(buf); !rest) co_return rest;
          co_return co_await pump_to_stream(origin, stream, sink.later_hooks(), total);
        }
        if (status >= 100 && status < 200) continue;  // an interim answer: the final one follows
        if (!shared.sent.empty()) shared.sent.pop_front();
        // Say a GET and then an upgrade request are queued. The 200 to the GET pops the first
        // entry and leaves the state at Waiting; a 200 to the second settles it as Refused, and
        // the request side goes back to parsing HTTP.
        if (answered.upgrade) settle(Upgrade::Refused);
      }
      if (buf.size() > kMaxHead) co_return Error("phần đầu trả lời HTTP quá lớn");
      auto [ec, n] = co_await local_io::read_some(origin, asio::buffer(chunk));
      if (ec == asio::error::eof || (!ec && n == 0)) {
        settle(Upgrade::Closed);
        co_return stream.close_write();
      }
      if (ec) co_return Error(ec.message());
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
  FirstError<Local> guard(stream, origin);
  auto to_origin = [&](std::span<const std::uint8_t> bytes) { return local_io::write_all(origin, bytes); };
  auto to_visitor = [&](std::span<const std::uint8_t> bytes) { return stream.write_all(bytes); };
  Sink up_sink(up_hooks, up_total, to_origin);
  Sink down_sink(down_hooks, down_total, to_visitor);
  Requests<Local> requests{stream, origin, options, context, shared};
  Responses<Local> responses{stream, origin, options, shared};
  auto up = [&]() -> asio::awaitable<void> { guard(co_await requests.run(up_sink, up_total)); };
  auto down = [&]() -> asio::awaitable<void> {
    const Status done = co_await responses.run(down_sink, down_total);
    // Reached after errors too: a request side still waiting for the upgrade could otherwise stay
    // suspended, and the join below would not complete.
    responses.settle(Upgrade::Closed);
    guard(done);
  };
  // Waits for both directions, which keeps the locals they refer to alive. Failures come back as
  // values and so do not make `&&` cancel the other side; the guard receives them instead.
  co_await (up() && down());
  co_return guard.result();
}

}  // namespace

// Not a coroutine itself: it hands back relay's awaitable, so the arguments passed by reference
// must stay alive until that has finished.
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
