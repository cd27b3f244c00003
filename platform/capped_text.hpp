#pragma once
// A libcurl write callback that collects a text response up to a limit. Past
// it the callback takes nothing, which ends the transfer (libcurl fails it
// when fewer bytes are taken than given), and `too_large` says why.

#include <cstddef>
#include <string>

namespace orvantis::platform {

struct CappedText {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

// For CURLOPT_WRITEFUNCTION, with a CappedText as CURLOPT_WRITEDATA.
inline std::size_t append_capped(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<CappedText*>(user);
  if (sink->body->size() + size * count > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, size * count);
  return size * count;
}

}  // namespace orvantis::platform
