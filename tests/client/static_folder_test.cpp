// A served folder over a real Yamux stream pair on loopback: the visitor's
// side writes raw HTTP/1.1 and reads what serve_folder answers.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "client/static_folder.hpp"
#include "inspector/store.hpp"
#include "net/http_head.hpp"
#include "tests/client/sample_folder.hpp"
#include "tests/mux/support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using testing::eventually;
using testing::kHello;
using testing::kSecret;
using testing::SampleFolder;
using Response = http::response<http::string_body>;

// An io_context on its own thread with a session pair over loopback: the
// Edge's side opens streams and serve_folder answers each on the client's.
class FolderServer {
 public:
  // The thread starts before the session pair exists; the work guard keeps run() from returning
  // while there is nothing to do.
  explicit FolderServer(client::FolderOptions options, inspector::InspectorStore* store = nullptr)
      : options_(std::move(options)), store_(store), thread_([this] { io_.run(); }) {
    // sync() blocks until the pair has been made and stored, so the accept loop spawned next finds
    // a live session.
    pair_ = sync(mux::test::session_pair());
    asio::co_spawn(io_, accept_streams(), asio::detached);
  }

  ~FolderServer() {
    // Closing both sessions makes the pending accept fail, which ends the accept loop, and lets
    // the running serve() coroutines finish. They use this object's options and counters, so the
    // count of running ones is awaited before the context is stopped and the thread joined.
    pair_.client.close();
    pair_.server.close();
    (void)eventually([&] { return running_ == 0; });
    // Letting go of the guard allows run() to return; the join must come before the members are
    // destroyed, because the thread runs on io_.
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `work` on the server's thread and returns its result; a minute
  // without one ends the sessions and fails the test.
  template <class T>
  T sync(asio::awaitable<T> work) {
    // An exception thrown inside the coroutine is stored in the future and thrown again by get()
    // on the test's thread. Calling this from the server's own thread would block the one thread
    // able to finish the work.
    auto done = asio::co_spawn(io_, std::move(work), asio::use_future);
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      // Closing the sessions makes a stuck read or write fail, so the coroutine can end. The wait
      // that follows is needed because it may still refer to the caller's stream and input, which
      // the exception is about to unwind.
      pair_.client.close();
      pair_.server.close();
      done.wait();
      throw std::runtime_error("no result within a minute");
    }
    return done.get();
  }

  // Streams are opened on the pair's server end and accepted on its client end, in the direction a
  // visitor's connection takes through the tunnel.
  mux::Stream open() { return mux::test::must(pair_.server.open()); }
  // Streams whose serve_folder has returned, and how many of them failed.
  std::size_t finished() const { return finished_; }
  // Settled once finished() has counted the stream, since serve() raises the failure count first.
  std::size_t failed() const { return failed_; }

 private:
  // Runs until accept fails, which is how closing the session ends it. Streams are served side by
  // side, so a slow one does not hold up the next.
  asio::awaitable<void> accept_streams() {
    for (;;) {
      auto stream = co_await pair_.client.accept();
      if (!stream) co_return;
      // Raised before the coroutine is spawned, so the destructor cannot see zero while an
      // accepted stream is still waiting to start.
      ++running_;
      asio::co_spawn(io_, serve(std::move(*stream)), asio::detached);
    }
  }

  // Takes the stream by value: the coroutine's frame then owns it for as long as serve_folder uses
  // it.
  asio::awaitable<void> serve(mux::Stream stream) {
    const proto::TcpStream header{"t1", "203.0.113.9", 40000};
    const Status served = co_await serve_folder(stream, options_, header, store_);
    // The order of these counters matters. A test that sees finished() rise can trust failed(),
    // and running_ drops last because the destructor takes zero to mean that the members are no
    // longer touched.
    if (!served) ++failed_;
    ++finished_;
    --running_;
  }

  // Declared first and so destroyed last, after the guard and the sessions that depend on it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  client::FolderOptions options_;
  // Not owned. It is null unless a test passes a store, which must then outlive the server.
  inspector::InspectorStore* store_;
  mux::test::SessionPair pair_;
  // Atomic because the server's thread writes them while the test's thread polls.
  std::atomic<std::size_t> running_{0}, finished_{0}, failed_{0};
  // Declared last so that the other members are built before the thread starts running.
  std::thread thread_;
};

// The text is taken by value so that the coroutine's frame keeps the bytes alive while the write
// is suspended.
asio::awaitable<void> write_text(mux::Stream& stream, std::string text) {
  auto written = co_await stream.write_all(mux::test::bytes_of(text));
  if (!written) throw std::runtime_error(written.error().full_text());
}

// Reads until `parser` has a whole message, keeping what follows in `input`.
asio::awaitable<Response> read_response(mux::Stream& stream, std::string& input, bool head) {
  http::response_parser<http::string_body> parser;
  // A HEAD answer announces a length but sends no body. Without this the parser would wait for
  // bytes that never come, or take them from the next answer.
  parser.skip(head);
  // Lets one put() go on from the header into the body instead of stopping between them.
  parser.eager(true);
  // Leaves ample room for the largest body read whole here, a little over 3 MiB.
  parser.body_limit(64 * 1024 * 1024);
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    // Bytes left from the previous read are tried first: with pipelined requests the next answer
    // may already be here in full, and a read would then wait for nothing.
    if (!input.empty()) {
      beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(input), ec);
      // Only what the parser used is removed; the rest belongs to the next answer.
      input.erase(0, used);
      if (parser.is_done()) co_return parser.release();
      // need_more only says that the message is not complete yet, so it leads to another read
      // instead of a failure.
      if (ec && ec != http::error::need_more) throw std::runtime_error("bad response: " + ec.message());
      // Parses again while progress is made. When nothing was used, more input has to be read
      // first, or the loop would spin.
      if (!ec && used != 0) continue;
    }
    const std::size_t n = mux::test::must(co_await stream.read_some(buffer));
    // Zero bytes mean the end of the stream. A response that relied on the close to mark the end
    // of its body would fail here too, so answers must state their own length.
    if (n == 0) throw std::runtime_error("closed in the middle of a response");
    input.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

// True once the server has finished its side with nothing more to read.
asio::awaitable<bool> read_end(mux::Stream& stream, std::string& input) {
  // Bytes still waiting mean the server sent more than the test has read, so this is not the end
  // it expected.
  if (!input.empty()) co_return false;
  std::vector<std::uint8_t> buffer(4096);
  // Waits for data or the end; if the server keeps the connection open and quiet, the time limit
  // in sync() fails the test.
  const std::size_t n = mux::test::must(co_await stream.read_some(buffer));
  input.append(reinterpret_cast<const char*>(buffer.data()), n);
  co_return n == 0;
}

// Reads until the stream ends (true) or is reset (false), counting the bytes.
asio::awaitable<bool> read_to_end(mux::Stream& stream, std::size_t& total) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return false;
    if (*n == 0) co_return true;
    total += *n;
  }
}

asio::awaitable<std::size_t> read_once(mux::Stream& stream) {
  std::vector<std::uint8_t> buffer(4096);
  co_return mux::test::must(co_await stream.read_some(buffer));
}

// Drops a file's pages from the page cache (not on tmpfs, which keeps them).
void evict(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fdatasync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

// One visitor's connection through the tunnel.
class Visitor {
 public:
  // Opens its stream at once, so the server starts serving before anything is sent. The server is
  // held by reference and must outlive the visitor.
  explicit Visitor(FolderServer& server) : server_(server), stream_(server.open()) {}

  void send(std::string text) { server_.sync(write_text(stream_, std::move(text))); }
  // Pass true after a HEAD request, in the same position as that request was sent; the parser
  // cannot tell from the response alone.
  Response next(bool head = false) { return server_.sync(read_response(stream_, input_, head)); }
  Response get(const std::string& target) {
    // Sends no Connection header, so under HTTP/1.1 the connection stays open for another request.
    send("GET " + target + " HTTP/1.1\r\nHost: demo.test\r\n\r\n");
    return next();
  }
  bool closed() { return server_.sync(read_end(stream_, input_)); }
  mux::Stream& stream() { return stream_; }

 private:
  FolderServer& server_;
  mux::Stream stream_;
  // Holds bytes received beyond the last response, carried from one next() to the following one
  // and checked by closed().
  std::string input_;
};

// gtest builds a new fixture for each test, so files added by one test do not reach another. The
// server lives in the test's body and is gone before the folder.
class StaticFolder : public ::testing::Test {
 protected:
  SampleFolder folder;
};

// Nothing outside the folder, whatever the target says; each case on its own
// connection (a refused target may close it).
TEST_F(StaticFolder, TargetsCannotLeaveTheFolder) {
  // Listings are on, so the 404 for "/dir_out/" comes from where the link leads and not from
  // listings being off.
  FolderServer server(folder.options(true));
  // "/%252e%252e/secret.txt" is decoded once, to a folder plainly named "%2e%2e" that does not
  // exist. Dots in a query are not part of the path, so that row gets the file. A name of 4000
  // letters, longer than common file systems allow, must come out as an ordinary 404.
  const struct {
    std::string target;
    unsigned status;
  } cases[] = {
      {"/a.txt", 200},
      {"/../secret.txt", 404},
      {"/%2e%2e/secret.txt", 404},
      {"/..%2fsecret.txt", 404},
      {"/.%2e/secret.txt", 404},
      {"/%2e%2e%5csecret.txt", 404},
      {"/..\\secret.txt", 404},
      {"/sub/../../secret.txt", 404},
      {"/sub/..%2f..%2fsecret.txt", 404},
      {"/%252e%252e/secret.txt", 404},
      {"//etc/passwd", 404},
      {"http://demo.test/../secret.txt", 404},
      {"http://demo.test/a.txt", 200},
      {"/%00", 400},
      {"/a.txt%00.html", 400},
      {"/%zz", 400},
      {"/a.txt?x=../../secret.txt", 200},
      {"/./a.txt", 200},
      {"/link_in", 200},
      {"/link_out", 404},
      {"/dir_out/inner.txt", 404},
      {"/dir_out/", 404},
      {"/idx_out/", 200},  // its index leads outside: the listing instead
      {"/.well-known/security.txt", 200},
      {"/" + std::string(4000, 'a'), 404},
      {"/" + std::string(6000, 'a') + "/../secret.txt", 404},
  };
  for (const auto& c : cases) {
    Visitor visitor(server);
    const Response answer = visitor.get(c.target);
    EXPECT_EQ(answer.result_int(), c.status) << c.target.substr(0, 80);
    // Checked on the 200 answers as well, so a page or a followed link that gave away the outside
    // text would fail here.
    EXPECT_EQ(answer.body().find(kSecret), std::string::npos) << c.target.substr(0, 80);
    if (c.status == 200 && c.target.find("a.txt") != std::string::npos) {
      EXPECT_EQ(answer.body(), kHello);
    }
  }
  // A raw NUL in the target is malformed: 400, and the connection closes.
  Visitor raw(server);
  // The NUL is added as a char because converting a literal to std::string would stop at it.
  raw.send(std::string("GET /a.txt") + '\0' + "/../../secret.txt HTTP/1.1\r\nHost: demo.test\r\n\r\n");
  EXPECT_EQ(raw.next().result_int(), 400u);
  EXPECT_TRUE(raw.closed());
}

// A local process swaps a name between a file of the folder and a link to a
// file outside, as fast as it can, while a visitor asks for that name 3,000
// times: each answer is the file inside or a 404, never the outside file.
TEST_F(StaticFolder, ANameSwappedForALinkOutsideLeaksNothing) {
  namespace fs = std::filesystem;
  FolderServer server(folder.options());
  const fs::path name = folder.root / "race", file = folder.root / "race.file", link = folder.root / "race.link";
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done) {
      std::ofstream(file) << kHello;
      std::filesystem::rename(file, name);
      std::error_code ec;
      fs::create_symlink("../secret.txt", link, ec);
      std::filesystem::rename(link, name);
      ++swaps;
    }
  });
  Visitor visitor(server);
  int inside = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const Response answer = visitor.get("/race");
    ASSERT_EQ(answer.body().find(kSecret), std::string::npos) << "request " << i;
    if (answer.result_int() == 200) ++inside;
    if (answer.result_int() == 404) ++refused;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(inside + refused, 3000);
  std::printf("[ measured ] %d swaps; %d answers from inside, %d refused\n", swaps.load(), inside, refused);
}

// Requests on one connection are answered in order while it is kept alive;
// HEAD sends no body (the next answer would start inside it otherwise).
TEST_F(StaticFolder, KeepsTheConnectionAliveAcrossRequests) {
  FolderServer server(folder.options());
  Visitor visitor(server);
  EXPECT_EQ(visitor.get("/a.txt").body(), kHello);
  visitor.send("HEAD /a.txt HTTP/1.1\r\nHost: demo.test\r\n\r\n");
  const Response head = visitor.next(true);
  EXPECT_EQ(head.result_int(), 200u);
  // The length is the one GET would send, 13 bytes, although no body follows.
  EXPECT_EQ(head[http::field::content_length], "13");
  EXPECT_EQ(visitor.get("/sub/page.txt").body(), "sub page");
  const Response missing = visitor.get("/missing");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_NE(missing.body().find("404 - Không tìm thấy"), std::string::npos);
  EXPECT_EQ(missing[http::field::content_type], "text/html; charset=utf-8");
  // A missing file is an ordinary answer and does not cost the visitor the connection.
  EXPECT_TRUE(missing.keep_alive());
  EXPECT_EQ(visitor.get("/").body(), "<h1>home</h1>");
  visitor.send("GET /a.txt HTTP/1.1\r\nHost: demo.test\r\nConnection: close\r\n\r\n");
  const Response last = visitor.next();
  EXPECT_EQ(last.body(), kHello);
  EXPECT_EQ(last[http::field::connection], "close");
  EXPECT_TRUE(visitor.closed());
  // The visitor can see the end of the stream before the server's thread has updated its count, so
  // the count is polled.
  EXPECT_TRUE(eventually([&] { return server.finished() == 1; }));
  EXPECT_EQ(server.failed(), 0u);
}

// HTTP/1.0 turns the default round: the connection closes after one answer unless the client asks
// otherwise.
TEST_F(StaticFolder, Http10ClosesUnlessAskedToKeepAlive) {
  FolderServer server(folder.options());
  Visitor plain(server);
  plain.send("GET /a.txt HTTP/1.0\r\n\r\n");
  const Response once = plain.next();
  EXPECT_EQ(once.body(), kHello);
  EXPECT_EQ(once[http::field::connection], "close");
  EXPECT_TRUE(plain.closed());

  Visitor kept(server);
  kept.send("GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // The server has to say keep-alive in its answer, because an HTTP/1.0 client otherwise expects a
  // close.
  EXPECT_EQ(kept.next()[http::field::connection], "keep-alive");
  kept.send("GET /sub/page.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // A second answer on the same stream shows that it really stayed open.
  EXPECT_EQ(kept.next().body(), "sub page");
}

// Several requests in one write: each answered, in order.
TEST_F(StaticFolder, AnswersPipelinedRequestsInOrder) {
  FolderServer server(folder.options());
  Visitor visitor(server);
  visitor.send(
      "GET /a.txt HTTP/1.1\r\nHost: d\r\n\r\n"
      "HEAD /sub/page.txt HTTP/1.1\r\nHost: d\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: d\r\n\r\n"
      "GET /sub/page.txt HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n"
      "GET /a.txt HTTP/1.1\r\nHost: d\r\n\r\n");  // after the close: never answered
  EXPECT_EQ(visitor.next().body(), kHello);
  // The second request was HEAD, so the second read must skip the body; otherwise the 404 after it
  // would be taken for that body.
  const Response head = visitor.next(true);
  EXPECT_EQ(head[http::field::content_length], "8");
  EXPECT_EQ(visitor.next().result_int(), 404u);
  EXPECT_EQ(visitor.next().body(), "sub page");
  // Had the fifth request been answered, its bytes would be found here instead of the end.
  EXPECT_TRUE(visitor.closed());
}

// A request body is read and thrown away, so the next request on the
// connection is read from the right place; past 1 MiB it is refused.
TEST_F(StaticFolder, OtherMethodsAndBodies) {
  FolderServer server(folder.options());
  Visitor visitor(server);
  // The eleven body bytes look like the start of a request. If they were left unread, the server
  // would take them for the next request line.
  visitor.send("POST /a.txt HTTP/1.1\r\nHost: d\r\nContent-Length: 11\r\n\r\nGET /x HTTP");
  const Response post = visitor.next();
  EXPECT_EQ(post.result_int(), 405u);
  EXPECT_EQ(post[http::field::allow], "GET, HEAD");
  // A chunked body has no length up front, so the server has to read to the zero-size chunk to
  // find where the next request begins.
  visitor.send("PUT /a.txt HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(visitor.next().result_int(), 405u);
  visitor.send("GET /a.txt HTTP/1.1\r\nHost: d\r\nContent-Length: 4\r\n\r\nbody\r\n\r\n");  // empty lines after it
  EXPECT_EQ(visitor.next().body(), kHello);
  // Shows that the blank lines after the previous body were skipped rather than read as a
  // malformed request.
  EXPECT_EQ(visitor.get("/sub/page.txt").body(), "sub page");

  // Both announce 1048577 bytes, one more than 1 MiB: the second as the hexadecimal chunk size
  // 100001. No body bytes are sent, so the refusal has to come from the announced size alone.
  const std::string too_large[] = {
      "POST / HTTP/1.1\r\nHost: d\r\nContent-Length: 1048577\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
  };
  for (const auto& request : too_large) {
    Visitor big(server);
    big.send(request);
    const Response refused = big.next();
    EXPECT_EQ(refused.result_int(), 413u) << request;
    EXPECT_EQ(refused[http::field::connection], "close") << request;
    EXPECT_TRUE(big.closed()) << request;
  }
  // Waiting for "100 Continue": answered at once, then closed (the body may
  // or may not follow).
  Visitor waiting(server);
  waiting.send("POST / HTTP/1.1\r\nHost: d\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(waiting.next().result_int(), 405u);
  EXPECT_TRUE(waiting.closed());
}

TEST_F(StaticFolder, MalformedRequestsGetABadRequestAndTheEnd) {
  FolderServer server(folder.options());
  const struct {
    std::string request;
    unsigned status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(net::kMaxHttpHead + 1, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(net::kMaxHttpHead + 1, 'a') + " HTTP/1.1\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    Visitor visitor(server);
    visitor.send(c.request);
    const Response answer = visitor.next();
    EXPECT_EQ(answer.result_int(), c.status) << c.request.substr(0, 40);
    EXPECT_EQ(answer[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_TRUE(visitor.closed()) << c.request.substr(0, 40);
  }
}

// Files go out whole and in order however large; a range past 4 GiB reads
// from the right place (a sparse file: no disk space used).
TEST_F(StaticFolder, StreamsLargeFilesAndFarRanges) {
  // The odd 17 bytes keep the size from being a multiple of a usual block size, so the last, short
  // block is exercised too.
  const auto data = mux::test::pattern(3 * 1024 * 1024 + 17);
  folder.base.write("public/big.bin", std::string(data.begin(), data.end()));
  const std::uint64_t far_size = 5ull * 1024 * 1024 * 1024;
  {
    std::ofstream sparse(folder.root / "far.bin", std::ios::binary);
    // Five bytes written from far_size - 5 end exactly at far_size. The enclosing block closes the
    // stream, so the data is on file before the size is checked.
    sparse.seekp(static_cast<std::streamoff>(far_size - 5));
    sparse << "tail!";
  }
  ASSERT_EQ(std::filesystem::file_size(folder.root / "far.bin"), far_size);
  FolderServer server(folder.options());
  Visitor visitor(server);
  const Response big = visitor.get("/big.bin");
  EXPECT_EQ(big[http::field::content_type], "application/octet-stream");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of bytes.
  EXPECT_TRUE(big.body() == std::string(data.begin(), data.end())) << big.body().size();

  // 5368709120 - 5 = 5368709115, which is above 2 to the 32nd; an offset cut to 32 bits would land
  // on zeros instead of "tail!".
  visitor.send("GET /far.bin HTTP/1.1\r\nHost: d\r\nRange: bytes=5368709115-\r\n\r\n");
  const Response tail = visitor.next();
  EXPECT_EQ(tail.result_int(), 206u);
  EXPECT_EQ(tail[http::field::content_range], "bytes 5368709115-5368709119/5368709120");
  EXPECT_EQ(tail.body(), "tail!");
  visitor.send("GET /far.bin HTTP/1.1\r\nHost: d\r\nRange: bytes=-1\r\n\r\n");
  EXPECT_EQ(visitor.next().body(), "!");
  visitor.send("GET /a.txt HTTP/1.1\r\nHost: d\r\nRange: bytes=20-\r\n\r\n");
  const Response unsatisfiable = visitor.next();
  EXPECT_EQ(unsatisfiable.result_int(), 416u);
  EXPECT_EQ(unsatisfiable[http::field::content_range], "bytes */13");
  // HEAD reports the full 5 GiB length without any of it being sent.
  visitor.send("HEAD /far.bin HTTP/1.1\r\nHost: d\r\n\r\n");
  EXPECT_EQ(visitor.next(true)[http::field::content_length], "5368709120");
}

// Pages out of the cache are read on the blocking pool instead of the
// connection's thread; the answer is the same, whole or a range.
TEST_F(StaticFolder, AFileOutOfThePageCacheArrivesWhole) {
  const auto data = mux::test::pattern(1024 * 1024 + 3);
  const std::string text(data.begin(), data.end());
  folder.base.write("public/cold.bin", text);
  FolderServer server(folder.options());
  Visitor visitor(server);
  evict(folder.root / "cold.bin");
  const Response whole = visitor.get("/cold.bin");
  EXPECT_TRUE(whole.body() == text) << whole.body().size();
  evict(folder.root / "cold.bin");
  visitor.send("GET /cold.bin HTTP/1.1\r\nHost: d\r\nRange: bytes=70000-900000\r\n\r\n");
  const Response part = visitor.next();
  EXPECT_EQ(part.result_int(), 206u);
  EXPECT_TRUE(part.body() == text.substr(70000, 830001)) << part.body().size();
}

// A file that shrinks while it is sent cannot keep its Content-Length: the
// visitor's stream is reset, never ended as if the answer were whole.
TEST_F(StaticFolder, AFileThatShrinksWhileSentIsCutNotEnded) {
  const auto data = mux::test::pattern(2 * 1024 * 1024);
  folder.base.write("public/big.bin", std::string(data.begin(), data.end()));
  FolderServer server(folder.options());
  Visitor visitor(server);
  visitor.send("GET /big.bin HTTP/1.1\r\nHost: d\r\n\r\n");
  std::size_t total = server.sync(read_once(visitor.stream()));  // the server now waits on the window
  std::filesystem::resize_file(folder.root / "big.bin", 300 * 1024);
  EXPECT_FALSE(server.sync(read_to_end(visitor.stream(), total))) << "ended after " << total << " bytes";
  EXPECT_LT(total, data.size());
  EXPECT_TRUE(eventually([&] { return server.failed() == 1; }));
}

TEST_F(StaticFolder, NotModifiedKeepsTheConnection) {
  FolderServer server(folder.options());
  Visitor visitor(server);
  const Response first = visitor.get("/a.txt");
  const std::string etag(first[http::field::etag]);
  visitor.send("GET /a.txt HTTP/1.1\r\nHost: d\r\nIf-None-Match: " + etag + "\r\n\r\n");
  // No flag is needed here, since the parser knows from status 304 that no body follows.
  const Response same = visitor.next();
  EXPECT_EQ(same.result_int(), 304u);
  EXPECT_EQ(same[http::field::etag], etag);
  EXPECT_TRUE(same.body().empty());
  visitor.send("GET /a.txt HTTP/1.1\r\nHost: d\r\nIf-Modified-Since: " +
               std::string(first[http::field::last_modified]) + "\r\n\r\n");
  EXPECT_EQ(visitor.next().result_int(), 304u);
  // An unconditional request on the same stream gets the full file, so the 304 answers left
  // nothing behind.
  EXPECT_EQ(visitor.get("/a.txt").body(), kHello);
}

// A connection with nothing to do ends after 60 s, by the process clock (a
// manual one here, so nothing waits).
TEST_F(StaticFolder, IdleConnectionsEndAfterAMinute) {
  testing::ManualClock manual;
  const testing::ProcessClockScope scope(manual.clock());
  FolderServer server(folder.options());
  Visitor idle(server);
  EXPECT_EQ(idle.get("/a.txt").body(), kHello);  // then nothing
  Visitor silent(server);
  ASSERT_TRUE(eventually([&] { return manual.sleeping() == 2; }));
  for (const auto wait : manual.requested()) EXPECT_EQ(wait, std::chrono::seconds(60));
  manual.advance(std::chrono::seconds(60));
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(eventually([&] { return server.finished() == 2; }));
}

// A head begun and not finished has 30 s from its first byte: then 408 and
// the end, whether it is the first request of the connection or a later one.
TEST_F(StaticFolder, AnUnfinishedHeadGets408AfterItsDeadline) {
  testing::ManualClock manual;
  const testing::ProcessClockScope scope(manual.clock());
  FolderServer server(folder.options());
  Visitor first(server);
  first.send("G");
  Visitor later(server);
  EXPECT_EQ(later.get("/a.txt").body(), kHello);
  later.send("GET /a.txt HTTP/1.1\r\nHost: de");
  ASSERT_TRUE(eventually([&] {
    const auto waits = manual.requested();
    return manual.sleeping() == 2 && std::count(waits.begin(), waits.end(), std::chrono::seconds(30)) == 2;
  }));
  manual.advance(std::chrono::seconds(29));
  EXPECT_EQ(server.finished(), 0u);
  manual.advance(std::chrono::seconds(1));
  for (Visitor* visitor : {&first, &later}) {
    const Response answer = visitor->next();
    EXPECT_EQ(answer.result_int(), 408u);
    EXPECT_EQ(answer[http::field::connection], "close");
    EXPECT_TRUE(visitor->closed());
  }
}

// Each exchange is a row in the inspector, with its heads and the start of
// its body.
TEST_F(StaticFolder, RecordsEachExchange) {
  // Declared before the server, whose coroutines write to it until they have ended.
  inspector::InspectorStore store;
  FolderServer server(folder.options(), &store);
  Visitor visitor(server);
  // Kept in a variable because its size is compared with the recorded request bytes below.
  const std::string request = "GET /a.txt?q=1 HTTP/1.1\r\nHost: demo.test\r\n\r\n";
  visitor.send(request);
  EXPECT_EQ(visitor.next().body(), kHello);
  EXPECT_EQ(visitor.get("/missing").result_int(), 404u);
  // Sent without a Host header so that the row's host must come out empty.
  visitor.send("HEAD /a.txt HTTP/1.1\r\n\r\n");
  (void)visitor.next(true);
  // A row can appear before its response has been recorded in full. Each optional is tested before
  // the next is reached through it.
  auto complete = [&](const inspector::InspectorRecord& row) {
    const auto stored = store.find(row.id);
    return stored && stored->detail && stored->detail->response && stored->detail->response->complete;
  };
  // Recording happens on the server's thread and may end after the visitor has its answer, hence
  // the polling.
  ASSERT_TRUE(eventually([&] {
    const auto rows = store.list();
    return rows.size() == 3 && std::ranges::all_of(rows, complete);
  }));
  const auto rows = store.list();
  // The list runs from newest to oldest, so of three rows the first request is at index 2.
  const auto& first = rows[2];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path, "/a.txt?q=1");
  EXPECT_EQ(first.host, "demo.test");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.tunnel_id, "t1");
  EXPECT_EQ(first.peer_ip, "203.0.113.9");
  EXPECT_EQ(first.req_bytes, request.size());
  // The count includes the response head, so it is larger than the 13 bytes of the body.
  EXPECT_GT(first.resp_bytes, std::string(kHello).size());
  const auto detail = store.find(first.id)->detail;
  EXPECT_EQ(detail->response->body.kept, kHello);
  EXPECT_EQ(detail->response->status, 200);
  ASSERT_TRUE(detail->request);
  EXPECT_EQ(detail->request->target, "/a.txt?q=1");
  EXPECT_EQ(rows[1].status, 404);
  EXPECT_EQ(rows[1].path, "/missing");
  EXPECT_EQ(rows[0].method, "HEAD");
  EXPECT_EQ(rows[0].host, std::nullopt);
  // The HEAD answer announces 13 bytes but sends none, and the record counts what was sent.
  EXPECT_EQ(store.find(rows[0].id)->detail->response->body.size, 0u);
}

}  // namespace
}  // namespace orvantis::client
