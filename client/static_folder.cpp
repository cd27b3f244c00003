#include "client/static_folder.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "client/access_stream.hpp"
#include "client/head_deadline.hpp"
#include "client/http_body.hpp"
#include "client/static_files.hpp"
#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"
#include "net/http_head.hpp"
#include "platform/blocking.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kBodyLimit = 1024 * 1024;  // of a request body, read and thrown away
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kPiece = 64 * 1024;  // of a file, per read and write
constexpr auto kIdle = std::chrono::seconds(60);
constexpr auto kSlowAnswer = std::chrono::milliseconds(2);

using Headers = std::vector<std::pair<std::string, std::string>>;

// How reading one request went; the last three are answered, then the
// connection closes.
enum class Read { Ok, Ended, Malformed, HeadTooLarge, BodyTooLarge, HeadTimeout };
enum class Fill { Data, Ended, Full, Late };
using Due = std::optional<platform::Clock::TimePoint>;

std::optional<std::string> field(const net::RequestHead& head, http::field name) {
  const auto found = head.find(name);
  if (found == head.end()) return std::nullopt;
  return std::string(found->value());
}

// What the inspector shows for a request that could not be read.
FileRequest unreadable_request() {
  FileRequest request;
  request.method = "HTTP";
  request.target = "/";
  return request;
}

// One request and its answer, as the inspector sees them.
struct Exchange {
  FileRequest request = unreadable_request();
  std::optional<std::string> host;
  // The defaults serve as they stand for an unreadable request: false here makes the connection
  // close after the error answer.
  bool keep_alive = false;
  bool http10 = false;
  bool head_only = false;
  bool expects_continue = false;
  // Set after the head has been read, so waiting for the head is not counted but skipping the body
  // is.
  platform::Clock::TimePoint start = platform::steady_now();
  inspector::ExchangeDetail detail;
  std::uint64_t request_bytes = 0;
  std::uint64_t response_bytes = 0;
  std::optional<std::uint64_t> record_id;

  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - start).count());
  }
};

Exchange exchange_of(const net::RequestHead& message) {
  Exchange exchange;
  exchange.request = {std::string(message.method_string()),       std::string(message.target()),
                      field(message, http::field::if_none_match), field(message, http::field::if_modified_since),
                      field(message, http::field::if_range),      field(message, http::field::range)};
  exchange.host = field(message, http::field::host);
  exchange.keep_alive = message.keep_alive();
  exchange.http10 = message.version() == 10;
  exchange.head_only = message.method() == http::verb::head;
  const auto expect = field(message, http::field::expect);
  exchange.expects_continue = expect && text::equal_ignoring_case(text::trim_ascii(*expect), "100-continue");
  inspector::RequestDetail request;
  request.method = exchange.request.method;
  request.target = exchange.request.target;
  request.version = exchange.http10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& line : message) request.headers.push_back({std::string(line.name_string()), line.value()});
  request.complete = true;
  exchange.detail.request = std::move(request);
  return exchange;
}

std::uint16_t status_for(Read read) {
  switch (read) {
    case Read::HeadTooLarge: return 431;
    case Read::BodyTooLarge: return 413;
    case Read::HeadTimeout: return 408;
    default: return 400;
  }
}

Headers response_headers(const FileAnswer& reply, const Exchange& exchange, bool closing) {
  Headers headers = reply.headers;
  headers.emplace_back("Date", http_date(std::chrono::floor<std::chrono::seconds>(platform::wall_now())));
  // Depends on the answer, not the method: HEAD of a 5000-byte file still announces 5000, and send
  // leaves the body out.
  if (reply.has_body) headers.emplace_back("Content-Length", std::to_string(reply.length));
  if (closing) {
    headers.emplace_back("Connection", "close");
  } else if (exchange.http10) {
    // HTTP/1.0 closes by default, so staying open must be announced; in HTTP/1.1 it needs no
    // header.
    headers.emplace_back("Connection", "keep-alive");
  }
  return headers;
}

std::string head_text(std::uint16_t status, const Headers& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(reason_phrase(status)).append("\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  out += "\r\n";
  return out;
}

// The visitor's requests on one stream, answered in order.
class FolderConnection {
 public:
  FolderConnection(mux::Stream& stream, const FolderOptions& options, const proto::TcpStream& header,
                   inspector::InspectorStore* store)
      : stream_(stream), options_(options), header_(header), store_(store) {}

  asio::awaitable<Status> run() {
    for (;;) {
      auto served = co_await serve_one();
      if (!served) co_return served.error();
      if (!*served) co_return stream_.close_write();
    }
  }

 private:
  // One request and its answer; false when the connection ends here.
  asio::awaitable<Result<bool>> serve_one() {
    taken_ = 0;
    std::optional<net::ReadRequest> head;
    auto read = co_await read_head(head);
    if (!read) co_return read.error();
    if (*read == Read::Ended) co_return false;
    if (*read == Read::Ok && options_.check) {
      auto refusal = co_await check_request(*options_.check, head->head);
      if (refusal) {
        auto written = co_await stream_.write_all(text::bytes_of(*refusal));
        if (!written) co_return written.error();
        co_return false;
      }
    }
    Exchange exchange = *read == Read::Ok ? exchange_of(head->head) : Exchange{};
    const bool has_body = head && head->body.kind != net::BodyFraming::Kind::None;
    const bool skip = *read == Read::Ok && !(exchange.expects_continue && has_body);
    if (skip) {
      read = co_await skip_body(head->body, exchange);
      if (!read) co_return read.error();
      if (*read == Read::Ended) co_return false;
    }
    FileAnswer reply = co_await answer_for(*read, exchange);
    if (!skip) reply.close = true;  // a body still on its way, or none readable
    exchange.request_bytes = taken_;
    const bool closing = reply.close || !exchange.keep_alive;
    auto sent = co_await send(reply, exchange, closing);
    if (!sent) co_return sent.error();
    co_return !closing;
  }

  // The answer is file system work. Made on the connection's own thread it
  // costs no thread hop (two context switches, the largest cost of a small
  // file); once one took longer than kSlowAnswer (a cold disk, a network
  // share), the connection makes its later answers on the blocking pool, so
  // the Edge connection's other streams are not held up again.
  asio::awaitable<FileAnswer> answer_for(Read read, const Exchange& exchange) {
    if (read == Read::HeadTimeout && options_.stats) options_.stats->stream_reclaimed(inspector::Reclaim::HeadTimeout);
    if (read != Read::Ok) co_return error_answer(status_for(read));
    if (!slow_files_) {
      const auto start = platform::steady_now();
      FileAnswer answer = answer_file_request(options_.root, options_.listing, exchange.request);
      slow_files_ = platform::steady_now() - start > kSlowAnswer;
      co_return answer;
    }
    auto decide = [root = options_.root, listing = options_.listing, request = exchange.request] {
      return answer_file_request(root, listing, request);
    };
    co_return co_await platform::run_blocking(std::move(decide));
  }

  // More input, waiting at most kIdle (and not past `due`); Ended once the
  // visitor has finished or gone quiet, Late once `due` has passed.
  asio::awaitable<Result<Fill>> fill(Due due) {
    if (input_.size() + kReadSize > input_.max_size()) co_return Fill::Full;
    const auto space = input_.prepare(kReadSize);
    const std::span<std::uint8_t> into(static_cast<std::uint8_t*>(space.data()), space.size());
    std::chrono::milliseconds wait = kIdle;
    if (due)
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*due - platform::steady_now()),
                        std::chrono::milliseconds(0), wait);
    auto got = co_await (stream_.read_some(into) || platform::sleep_for(wait));
    if (got.index() != 0) co_return due&& platform::steady_now() >= *due ? Fill::Late : Fill::Ended;
    auto& read = std::get<0>(got);
    if (!read) co_return read.error();
    if (*read == 0) co_return Fill::Ended;
    input_.commit(*read);
    co_return Fill::Data;
  }

  // Parsed input must leave the buffer through here, or the recorded request size falls short.
  void consume(std::size_t n) {
    input_.consume(n);
    taken_ += n;
  }

  // Ok when more input has come.
  asio::awaitable<Result<Read>> more_input(Due due = std::nullopt) {
    auto more = co_await fill(due);
    if (!more) co_return more.error();
    if (*more == Fill::Full) co_return Read::Malformed;
    if (*more == Fill::Late) co_return Read::HeadTimeout;
    co_return *more == Fill::Ended ? Read::Ended : Read::Ok;
  }

  std::span<const std::uint8_t> input() const {
    return {static_cast<const std::uint8_t*>(input_.data().data()), input_.size()};
  }

  // The request head, by the shared reader (empty lines before it skipped).
  // It has kHeadDeadline from its first byte; a connection on which nothing
  // comes ends after kIdle.
  asio::awaitable<Result<Read>> read_head(std::optional<net::ReadRequest>& head) {
    Due due;
    for (;;) {
      if (input_.size() != 0) {
        auto read = net::read_request_head(input());
        if (!read) co_return read.error().fault == net::HeadFault::TooLarge ? Read::HeadTooLarge : Read::Malformed;
        if (*read) {
          consume((*read)->size);
          head = std::move(**read);
          co_return Read::Ok;
        }
      }
      if (!due && input_.size() != 0) due = platform::steady_now() + kHeadDeadline;
      auto more = co_await more_input(due);
      if (!more || *more != Read::Ok) co_return more;
    }
  }

  // Reads the request's body (up to kBodyLimit) and throws it away.
  asio::awaitable<Result<Read>> skip_body(const net::BodyFraming& framing, Exchange& exchange) {
    BodyTracker body = BodyTracker::of(framing);
    while (!body.done()) {
      if (body.declared() > kBodyLimit) co_return Read::BodyTooLarge;
      if (input_.size() != 0) {
        auto used = body.feed(input());
        if (!used) co_return Read::Malformed;
        consume(*used);
        continue;
      }
      auto more = co_await more_input();
      if (!more || *more != Read::Ok) co_return more;
    }
    if (body.declared() > kBodyLimit) co_return Read::BodyTooLarge;
    if (exchange.detail.request) exchange.detail.request->body.size = body.declared();
    co_return Read::Ok;
  }

  asio::awaitable<Status> send(const FileAnswer& reply, Exchange& exchange, bool closing) {
    const Headers headers = response_headers(reply, exchange, closing);
    std::string out = head_text(reply.status, headers);
    const bool body = reply.has_body && !exchange.head_only;
    if (body && !reply.file) out += reply.page;
    exchange.response_bytes = out.size();
    begin_record(reply, headers, exchange);
    const auto bytes = text::bytes_of(out);
    auto written = co_await stream_.write_all(bytes);
    if (!written) co_return written;
    if (body && reply.file) {
      auto streamed = co_await send_file(reply, exchange);
      if (!streamed) co_return streamed;
    }
    end_record(exchange);
    co_return Status{};
  }

  // The file's bytes straight into the frames that carry them: what the page
  // cache holds is read on the connection's own thread, with no copy and no
  // thread hop; a read that would wait for a disk goes to the blocking pool,
  // a piece at a time, so a large file costs one piece of memory.
  asio::awaitable<Status> send_file(const FileAnswer& reply, Exchange& exchange) {
    const auto start = platform::position_of(reply.file.get());
    if (!start) co_return shortened();
    std::uint64_t offset = *start;
    const mux::Fill fill = [&](std::span<const std::span<std::uint8_t>> pieces) {
      const auto got = platform::read_cached_at(reply.file.get(), offset, pieces);
      for (std::size_t i = 0, left = got.value_or(0); left != 0; ++i) {
        keep_body(exchange, pieces[i].first(std::min(left, pieces[i].size())));
        left -= std::min(left, pieces[i].size());
      }
      return got;
    };
    for (std::uint64_t left = reply.length; left != 0;) {
      auto written = co_await stream_.write_from(left, fill);
      if (!written) co_return written.error();
      std::size_t got = written->value_or(0);
      if (!*written) {
        auto read = co_await send_piece(reply, offset, std::min<std::uint64_t>(left, kPiece), exchange);
        if (!read) co_return read.error();
        got = *read;
      }
      offset += got;
      left -= got;
      exchange.response_bytes += got;
    }
    co_return Status{};
  }

  // One piece read on the blocking pool, then written.
  asio::awaitable<Result<std::size_t>> send_piece(const FileAnswer& reply, std::uint64_t offset, std::size_t want,
                                                  Exchange& exchange) {
    if (!piece_) piece_ = std::make_shared<std::vector<std::uint8_t>>(kPiece);
    auto read = [file = reply.file, piece = piece_, offset, want] {
      return platform::read_at(file.get(), offset, std::span<std::uint8_t>(piece->data(), want));
    };
    const auto got = co_await platform::run_blocking(std::move(read));
    if (got != want) co_return shortened();
    const std::span<const std::uint8_t> bytes(piece_->data(), want);
    keep_body(exchange, bytes);
    auto written = co_await stream_.write_all(bytes);
    if (!written) co_return written.error();
    co_return want;
  }

  // The file shrank or cannot be read: the promised length cannot be kept.
  Error shortened() {
    stream_.reset();
    return Error("file shorter than its announced length");
  }

  void keep_body(Exchange& exchange, std::span<const std::uint8_t> bytes) const {
    if (!store_ || !exchange.detail.response) return;
    auto& body = exchange.detail.response->body;
    // The min keeps the unsigned subtraction from wrapping. Once kBodyKeep bytes are kept, room is
    // 0 and later pieces add nothing, while body.size still tells the full length.
    const std::size_t room = inspector::kBodyKeep - std::min(inspector::kBodyKeep, body.kept.size());
    body.kept.append(reinterpret_cast<const char*>(bytes.data()), std::min(room, bytes.size()));
  }

  // Has to run before send_file, because keep_body appends to the response stored here, and after
  // response_bytes has its first value.
  void begin_record(const FileAnswer& reply, const Headers& headers, Exchange& exchange) {
    if (!store_) return;
    inspector::ResponseDetail response;
    response.status = reply.status;
    response.reason = reason_phrase(reply.status);
    response.version = "HTTP/1.1";
    for (const auto& [name, value] : headers) response.headers.push_back({name, value});
    response.body.size = reply.has_body && !exchange.head_only ? reply.length : 0;
    if (!reply.file && response.body.size != 0) response.body.kept = reply.page.substr(0, inspector::kBodyKeep);
    exchange.detail.response = std::move(response);
    exchange.record_id = store_->record_request({0,
                                                 header_.tunnel_id,
                                                 {},
                                                 exchange.request.method,
                                                 exchange.request.target,
                                                 exchange.host,
                                                 reply.status,
                                                 exchange.elapsed_ms(),
                                                 exchange.request_bytes,
                                                 exchange.response_bytes,
                                                 header_.peer_ip});
  }

  void end_record(Exchange& exchange) const {
    if (!store_ || !exchange.record_id) return;
    // record_id is set only after detail.response, so the response exists here.
    exchange.detail.response->complete = true;
    store_->update_request(*exchange.record_id, exchange.elapsed_ms(), exchange.request_bytes, exchange.response_bytes);
    // Moves the detail out, so this must be the last use of it.
    store_->attach_detail(*exchange.record_id, std::move(exchange.detail));
  }

  mux::Stream& stream_;
  const FolderOptions& options_;
  const proto::TcpStream& header_;
  inspector::InspectorStore* store_;
  // Unparsed input: a request head and one read beyond it at most.
  beast::flat_buffer input_{net::kMaxHttpHead + kReadSize};
  std::uint64_t taken_ = 0;                           // bytes of the current request the parser has taken
  std::shared_ptr<std::vector<std::uint8_t>> piece_;  // for reads on the blocking pool, made on first use
  bool slow_files_ = false;                           // answers go to the blocking pool
};

}  // namespace

asio::awaitable<Status> serve_folder(mux::Stream& stream, const FolderOptions& options, const proto::TcpStream& header,
                                     inspector::InspectorStore* store) {
  // Lives in this coroutine's frame and holds references: the caller must keep stream, options and
  // header until the coroutine ends.
  FolderConnection connection(stream, options, header, store);
  co_return co_await connection.run();
}

}  // namespace orvantis::client
