#include "inspector/detail.hpp"

namespace orvantis::inspector {
namespace {

std::size_t memory_of(const std::vector<Header>& headers) {
  std::size_t n = 0;
  for (const auto& h : headers) n += h.name.size() + h.value.size();
  return n;
}

std::size_t drop(CapturedBody& body) {
  const std::size_t freed = body.kept.size();
  if (freed != 0) body.dropped = true;
  std::string().swap(body.kept);
  return freed;
}

}  // namespace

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

std::size_t drop_bodies(ExchangeDetail& detail) {
  std::size_t freed = 0;
  if (detail.request) freed += drop(detail.request->body);
  if (detail.response) freed += drop(detail.response->body);
  return freed;
}

}  // namespace orvantis::inspector
