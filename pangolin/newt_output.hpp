#pragma once
// newt's two output streams turned into log lines, with the secret removed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pangolin/newt_status.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace orvantis::pangolin {

std::string redact_secret(std::string_view line, std::string_view secret);
bool is_milestone_line(std::string_view line);
using text::is_valid_utf8;

// Splits a byte stream into lines ending at "\n" (a "\r" before it goes too).
// A line longer than the limit is dropped whole: logging a cut piece could
// leak part of the secret.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = 1 << 20) : max_line_(max_line) {}
  std::vector<std::string> feed(std::string_view bytes);
  std::optional<std::string> finish();  // the unterminated last line, if any

 private:
  std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;
};

// Reads one stream to its end. After a line that is not UTF-8 nothing more
// is logged, but the stream is still drained so that newt never blocks on it.
boost::asio::awaitable<void> read_newt_output(boost::asio::readable_pipe& pipe, std::string secret,
                                              const log::Target& target, StatusFeed status);

const log::Target& newt_stdout_log();
const log::Target& newt_stderr_log();

}  // namespace orvantis::pangolin
