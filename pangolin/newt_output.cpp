/*
 * Turns newt's output into debug log lines and watches them for signs that the tunnel is up.
 * read_newt_output reads chunks from a pipe, LineSplitter joins them into whole lines, and each
 * line has the secret replaced before it is logged or searched. A milestone line sets the shared
 * status to connected.
 */
#include "pangolin/newt_output.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace orvantis::pangolin {
namespace {

namespace asio = boost::asio;

}  // namespace

const log::Target& newt_stdout_log() {
  static const log::Target target("newt::stdout");
  return target;
}

const log::Target& newt_stderr_log() {
  static const log::Target target("newt::stderr");
  return target;
}

std::string redact_secret(std::string_view line, std::string_view secret) {
  // An empty secret would match at the same place forever, since `from` would not move on.
  if (secret.empty()) return std::string(line);
  std::string out;
  std::size_t from = 0;
  for (auto at = line.find(secret); at != std::string_view::npos; at = line.find(secret, from)) {
    out.append(line.substr(from, at - from));
    out += "[REDACTED]";
    // The search goes on behind the match: with secret "abc", "id=abc abc" becomes "id=[REDACTED]
    // [REDACTED]".
    from = at + secret.size();
  }
  out.append(line.substr(from));
  return out;
}

bool is_milestone_line(std::string_view line) {
  static constexpr std::string_view kWords[] = {"connected", "authenticated", "tunnel established",
                                                "websocket", "wireguard",     "successfully registered"};
  const std::string lower = text::ascii_lower(line);
  for (auto word : kWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Keeps the unfinished rest between calls: feeding "ab" and then "c\nd" returns "abc" on the
// second call and leaves "d" pending.
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const auto piece = bytes.substr(0, nl);
    if (!skipping_) pending_.append(piece);
    // Tested before the newline is handled, so a line over the limit is dropped even when its end
    // is in the same piece. Skipping lasts until the next newline.
    if (pending_.size() > max_line_) {
      pending_.clear();
      skipping_ = true;
    }
    if (nl == std::string_view::npos) break;
    if (!skipping_) {
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      lines.push_back(std::move(pending_));
    }
    // Also puts the string just moved from back into a known, empty state.
    pending_.clear();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  // The tail of an overlong line is not returned either.
  if (skipping_ || pending_.empty()) return std::nullopt;
  return std::exchange(pending_, std::string());
}

asio::awaitable<void> read_newt_output(asio::readable_pipe& pipe, std::string secret, const log::Target& target,
                                       StatusFeed status) {
  std::array<char, 8192> chunk;
  LineSplitter splitter;
  bool logging = true;
  auto emit = [&](const std::string& line) {
    if (!logging) return;
    if (!is_valid_utf8(line)) {
      logging = false;
      return;
    }
    const std::string shown = redact_secret(line, secret);
    target.debug(shown);
    // A status that is already connected is not set again.
    if (is_milestone_line(shown) && status.get() != NewtStatus::connected()) status.set(NewtStatus::connected());
  };
  for (;;) {
    boost::system::error_code ec;
    auto view = asio::buffer(chunk);
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const std::size_t n = co_await pipe.async_read_some(view, token);
    if (ec) {
      // Only a true end of stream yields the unterminated last line; after another error, such as
      // a cancelled read, it is dropped.
      if (ec == asio::error::eof)
        if (auto last = splitter.finish()) emit(*last);
      break;
    }
    for (const auto& line : splitter.feed(std::string_view(chunk.data(), n))) emit(line);
  }
}

}  // namespace orvantis::pangolin
