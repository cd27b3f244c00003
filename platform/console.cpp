/*
 * Writes text to stdout or stderr; one mutex serves both, so writes from different threads do not
 * mix even on a shared terminal.
 */
#include "platform/console.hpp"

#include <cstdio>
#include <mutex>

namespace orvantis::console {
namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}
void write(std::FILE* f, std::string_view text) {
  std::lock_guard guard(lock());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

void out(std::string_view text) { write(stdout, text); }
void err(std::string_view text) { write(stderr, text); }

}  // namespace orvantis::console
