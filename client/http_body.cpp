#include "client/http_body.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace orvantis::client {
namespace {

constexpr std::size_t kMaxLine = 4096;           // a chunk-size line, extensions included
constexpr std::size_t kMaxTrailers = 16 * 1024;  // all trailer lines of one body

}  // namespace

BodyTracker BodyTracker::of(const net::BodyFraming& framing) {
  switch (framing.kind) {
    case net::BodyFraming::Kind::None: return none();
    case net::BodyFraming::Kind::Length: return length(framing.length);
    case net::BodyFraming::Kind::Chunked: return chunked();
    case net::BodyFraming::Kind::UntilClose: return until_close();
  }
  return none();
}

BodyTracker::BodyTracker(Kind kind, std::uint64_t n) : kind_(kind), left_(n), declared_(n) {
  switch (kind) {
    case Kind::None: state_ = State::Done; break;
    case Kind::Length: state_ = State::Data; break;
    case Kind::Chunked: state_ = State::SizeLine; break;
    case Kind::UntilClose: state_ = State::Open; break;
  }
}

// The size line is complete (without its CRLF): true when it was the last chunk.
Result<bool> BodyTracker::end_size_line() {
  std::string_view line(line_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = line.substr(0, std::min(line.find(';'), line.size()));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty() || line.size() > 16) return Error("chunk size không hợp lệ");
  std::uint64_t size = 0;
  for (char c : line) {
    const int v = text::hex_value(c);
    if (v < 0) return Error("chunk size không hợp lệ");
    size = size * 16 + static_cast<std::uint64_t>(v);
  }
  line_.clear();
  left_ = size;
  declared_ += size;
  return size == 0;
}

Result<std::size_t> BodyTracker::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && state_ != State::Done) {
    const std::span<const std::uint8_t> rest = bytes.subspan(used);
    switch (state_) {
      // This kind of body takes everything it is given and never reaches Done.
      case State::Open: return bytes.size();
      case State::Data: {
        // The minimum is taken in 64 bits before narrowing, so a left_ larger than size_t is not
        // truncated.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        used += n;
        left_ -= n;
        if (left_ == 0) state_ = kind_ == Kind::Length ? State::Done : State::DataEnd;
        break;
      }
      case State::DataEnd: {
        // CR and LF may arrive in separate calls; data_end_seen_ remembers that the CR has come.
        const char want = data_end_seen_ == 0 ? '\r' : '\n';
        if (static_cast<char>(rest[0]) != want) return Error("thiếu CRLF sau dữ liệu chunk");
        ++used;
        if (++data_end_seen_ == 2) {
          data_end_seen_ = 0;
          state_ = State::SizeLine;
        }
        break;
      }
      case State::SizeLine:
      case State::Trailer: {
        const char c = static_cast<char>(rest[0]);
        ++used;
        if (c != '\n') {
          line_.push_back(c);
          if (line_.size() > kMaxLine) return Error("dòng chunk quá dài");
          if (state_ == State::Trailer && ++trailer_bytes_ > kMaxTrailers) return Error("trailer quá lớn");
          break;
        }
        if (state_ == State::Trailer) {
          // Lines are split at LF and keep their CR, so a blank line is either empty or a lone CR.
          const bool empty = line_.empty() || line_ == "\r";
          line_.clear();
          if (empty) state_ = State::Done;
          break;
        }
        auto last = end_size_line();
        if (!last) return last.error();
        state_ = *last ? State::Trailer : State::Data;
        break;
      }
      case State::Done: break;
    }
  }
  // Less than bytes.size() only when the body ended within these bytes.
  return used;
}

}  // namespace orvantis::client
