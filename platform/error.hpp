#pragma once
// The program's error value: a message plus the chain of causes beneath it.
// Operations return Result<T>; nothing is thrown across layers.

#include <string>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace orvantis {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error under a new message; the old message becomes the first cause.
  Error context(std::string message) const;

  // The message followed by ": cause" for each cause, on one line.
  std::string full_text() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Text printed by the process entry for a handler's error (without the "Error: " prefix
// handling done here too, so callers and tests share one formatter).
std::string format_final_error(const Error& error);

template <class T>
using Result = Expected<T, Error>;
using Status = Result<void>;

}  // namespace orvantis
