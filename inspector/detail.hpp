#pragma once
// What the inspector keeps of one exchange beside its list row: both heads
// and the start of both bodies. Free of Asio and Beast, like the store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvantis::inspector {

// Body bytes kept per message; the rest is only counted.
inline constexpr std::size_t kBodyKeep = 64 * 1024;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct CapturedBody {
  std::string kept;        // the first kBodyKeep bytes, chunked coding removed
  std::uint64_t size = 0;  // every body byte seen, kept or not
  bool dropped = false;    // kept bytes given up to hold the store's memory bound
  bool operator==(const CapturedBody&) const = default;
};

struct RequestDetail {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<Header> headers;
  CapturedBody body;
  bool complete = false;  // the whole message was seen
  bool operator==(const RequestDetail&) const = default;
};

struct ResponseDetail {
  std::uint16_t status = 0;
  std::string reason;
  std::string version;
  std::vector<Header> headers;
  CapturedBody body;
  bool complete = false;
  bool operator==(const ResponseDetail&) const = default;
};

struct ExchangeDetail {
  std::optional<RequestDetail> request;
  std::optional<ResponseDetail> response;
  bool operator==(const ExchangeDetail&) const = default;
};

// Bytes of text the detail holds, for the store's memory bound.
std::size_t memory_of(const ExchangeDetail& detail);

// Gives up the kept body bytes (sizes stay) and returns how many were freed.
std::size_t drop_bodies(ExchangeDetail& detail);

}  // namespace orvantis::inspector
