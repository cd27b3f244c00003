/*
 * Measures and trims the memory that captured exchanges hold. memory_of adds up a detail's text
 * and header overhead, and drop_bodies frees the largest variable part, the kept body text, while
 * sizes and heads stay. CaptureBudget::take is the other half: it reserves bytes for captures in
 * progress from a count that several threads may change at once, and refuses when the limit leaves
 * no room.
 */
#include "inspector/detail.hpp"

#include <algorithm>

namespace orvantis::inspector {
namespace {

std::size_t memory_of(const std::vector<Header>& headers) {
  std::size_t n = 0;
  // Sizes are counted, not string capacities. A header "Host: a.test" adds 4 + 6 = 10 bytes of
  // text plus kHeaderOverhead.
  for (const auto& h : headers) n += kHeaderOverhead + h.name.size() + h.value.size();
  return n;
}

// The flag is set when bytes were really freed, so a message without a body isn't shown as
// dropped. A second call frees 0 and leaves an earlier flag set.
std::size_t drop(CapturedBody& body) {
  const std::size_t freed = body.kept.size();
  if (freed != 0) body.dropped = true;
  // Swapping with an empty temporary releases the allocation; clear() would empty the string but
  // could keep its capacity.
  std::string().swap(body.kept);
  return freed;
}

}  // namespace

// An absent request or response adds nothing, so an empty detail counts 0. Fixed fields such as
// the status and the flags are left out of the sum.
std::size_t memory_of(const ExchangeDetail& detail) {
  std::size_t n = 0;
  if (const auto& r = detail.request) {
    n += r->method.size() + r->target.size() + r->version.size() + memory_of(r->headers) + r->body.kept.size();
  }
  if (const auto& r = detail.response) {
    n += r->reason.size() + r->version.size() + memory_of(r->headers) + r->body.kept.size();
  }
  return n;
}

// Reserves all of `bytes` or nothing. The check and the addition form one atomic step, so two
// captures can't both claim the same last bytes.
bool CaptureBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // add() may push the count past the limit, so it is clamped before the subtraction, which
    // would otherwise wrap to a huge value. With a limit of 100 and 120 held, the room is 0 and a
    // take of 1 is refused. Comparing with the room left also avoids overflow in held + bytes.
    if (bytes > limit_ - std::min(held, limit_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

std::size_t drop_bodies(ExchangeDetail& detail) {
  std::size_t freed = 0;
  if (detail.request) freed += drop(detail.request->body);
  if (detail.response) freed += drop(detail.response->body);
  return freed;
}

}  // namespace orvantis::inspector
