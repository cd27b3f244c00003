#pragma once
// Follows the first request and the first response of a connection, chunk by
// chunk, and keeps their heads and the start of their bodies. After both are
// complete it ignores what follows, so a long connection costs nothing more.
// What it holds is bounded per direction and, when a budget is given, shared
// with the other captures in progress; past either it gives up
// (ExchangeDetail::limited). Beast stays inside capture.cpp.

#include <cstdint>
#include <memory>
#include <span>

#include "inspector/detail.hpp"

namespace orvantis::inspector {

class ExchangeCapture {
 public:
  explicit ExchangeCapture(CaptureBudget* budget = nullptr);
  ~ExchangeCapture();
  ExchangeCapture(const ExchangeCapture&) = delete;
  ExchangeCapture& operator=(const ExchangeCapture&) = delete;

  void request_bytes(std::span<const std::uint8_t> bytes);
  void response_bytes(std::span<const std::uint8_t> bytes);
  // The service closed its side: a body read until the close ends here.
  void response_ended();

  // The response is complete or could not be read as HTTP.
  bool response_settled() const;
  // The response's kept body is full (more bytes are only counted).
  bool response_body_full() const;

  ExchangeDetail detail() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvantis::inspector
