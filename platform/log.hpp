#pragma once
// Structured log events: a target (the emitting module's path), a message and
// key=value fields. Output format and filter are installed by log::init.

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace orvantis::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string_view key;
  std::string value;
};
using Fields = std::initializer_list<Field>;

// The filter in the SPDLOG_LEVEL syntax: a bare level, or comma-separated
// target=level pairs (a target also covers its sub-modules). Returns false,
// leaving the result untouched, when the text does not parse.
struct Filter {
  Level global = Level::Warn;
  std::vector<std::pair<std::string, Level>> targets;
  Level level_for(std::string_view target) const;
};
bool parse_filter(std::string_view text, Filter& out);

// Text: the terminal's lines. Json: one object per line, {"time", "level",
// "target", "message", "fields": {key: value}}, for log collectors.
enum class Format { Text, Json };

// Installs the process-wide output on standard output. `filter_text` is the
// filter variable's value (null when unset); an unparsable value means "warn".
void init(const char* filter_text, bool color, Format format = Format::Text);

// One line as it is printed (without colour), for tests of the format.
std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        bool color);

// The members after "time" of one JSON line, as printed: every string is
// valid UTF-8 (bad bytes become U+FFFD) with its control characters escaped.
std::string json_members(Level level, std::string_view target, std::string_view message, Fields fields);

// Whether standard output carries JSON lines (--log-format json): the
// program's own lines (banners, notices) then go out as events as well.
bool json_output();
// One of the program's own lines as an event on standard output, whatever the
// filter: a banner is no log line to filter out.
void print_event(Level level, std::string_view target, std::string_view message, Fields fields = {});
// A notice ("\n[Orvantis] ...\n"): unchanged in the text format; in JSON an
// info event of its text without the prefix and the line breaks.
void print_notice(std::string_view target, std::string_view text, Fields fields = {});

class Target {
 public:
  explicit Target(std::string name);
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  bool enabled(Level level) const;
  void emit(Level level, std::string_view message, Fields fields = {}) const;

  void trace(std::string_view m, Fields f = {}) const { emit(Level::Trace, m, f); }
  void debug(std::string_view m, Fields f = {}) const { emit(Level::Debug, m, f); }
  void info(std::string_view m, Fields f = {}) const { emit(Level::Info, m, f); }
  void warn(std::string_view m, Fields f = {}) const { emit(Level::Warn, m, f); }
  void error(std::string_view m, Fields f = {}) const { emit(Level::Error, m, f); }

  const std::string& name() const { return name_; }

 private:
  Level current_level() const;
  std::string name_;
  mutable std::atomic<unsigned> generation_{0};
  mutable std::atomic<int> level_{static_cast<int>(Level::Warn)};
};

}  // namespace orvantis::log
