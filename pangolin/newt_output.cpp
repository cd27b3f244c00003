#include "pangolin/newt_output.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace orvantis::pangolin {
namespace {

namespace asio = boost::asio;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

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
  if (secret.empty()) return std::string(line);
  std::string out;
  std::size_t from = 0;
  for (auto at = line.find(secret); at != std::string_view::npos; at = line.find(secret, from)) {
    out.append(line.substr(from, at - from));
    out += "[REDACTED]";
    from = at + secret.size();
  }
  out.append(line.substr(from));
  return out;
}

bool is_milestone_line(std::string_view line) {
  static constexpr std::string_view kWords[] = {"connected", "authenticated", "tunnel established",
                                                "websocket", "wireguard",     "successfully registered"};
  const std::string lower = ascii_lower(line);
  for (auto word : kWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(lead);
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    const auto second = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
    if (lead == 0xE0 && second < 0xA0) return false;  // overlong
    if (lead == 0xED && second > 0x9F) return false;  // surrogates
    if (lead == 0xF0 && second < 0x90) return false;  // overlong
    if (lead == 0xF4 && second > 0x8F) return false;  // above U+10FFFF
    i += n;
  }
  return true;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const auto piece = bytes.substr(0, nl);
    if (!skipping_) pending_.append(piece);
    if (pending_.size() > max_line_) {
      pending_.clear();
      skipping_ = true;
    }
    if (nl == std::string_view::npos) break;
    if (!skipping_) {
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      lines.push_back(std::move(pending_));
    }
    pending_.clear();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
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
    if (is_milestone_line(shown) && status.get() != NewtStatus::connected()) status.set(NewtStatus::connected());
  };
  for (;;) {
    boost::system::error_code ec;
    auto view = asio::buffer(chunk);
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const std::size_t n = co_await pipe.async_read_some(view, token);
    if (ec) {
      if (ec == asio::error::eof)
        if (auto last = splitter.finish()) emit(*last);
      break;
    }
    for (const auto& line : splitter.feed(std::string_view(chunk.data(), n))) emit(line);
  }
}

}  // namespace orvantis::pangolin
