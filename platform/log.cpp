#include "platform/log.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <mutex>
#include <vector>

namespace orvantis::log {
namespace {

// The mutex guards all members but the generation, which is atomic so that level checks can read
// it without locking.
struct Globals {
  std::mutex mutex;
  Filter filter;
  std::atomic<unsigned> generation{1};
  std::shared_ptr<spdlog::logger> logger;
  Format format = Format::Text;
};

Globals& globals() {
  static Globals g;
  return g;
}

// Both tables are indexed by the Level value. The names are padded to five characters so that
// targets line up.
constexpr std::array<std::string_view, 5> kLevelText = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::array<std::string_view, 5> kLevelColor = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};

bool parse_level(std::string_view text, Level& out) {
  static const std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug},    {"info", Level::Info},
      {"warn", Level::Warn},   {"warning", Level::Warn},   {"err", Level::Error},
      {"error", Level::Error}, {"critical", Level::Error}, {"off", Level::Off}};
  // Case and surrounding blanks do not matter: " Warn " matches "warn".
  const std::string key = text::ascii_lower(text::trim_ascii(text));
  for (const auto& [name, level] : names) {
    if (key == name) {
      out = level;
      return true;
    }
  }
  return false;
}

// A target covers itself and its sub-modules ("a::b" covers "a::b::c", not "a::bc").
bool covers(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// spdlog formats only the timestamp; level and target are already in the text.
std::unique_ptr<spdlog::formatter> make_formatter(Format format) {
  // The JSON pattern supplies the braces around each record, so the logged text must be bare
  // members and not an object of its own.
  const char* pattern = format == Format::Json ? R"({"time":"%Y-%m-%dT%H:%M:%S.%eZ",%v})" : "%Y-%m-%dT%H:%M:%S.%fZ %v";
  return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc);
}

std::shared_ptr<spdlog::logger> make_logger(Format format) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(make_formatter(format));
  auto logger = std::make_shared<spdlog::logger>("orvantis", sink);
  // Lets everything through, because Target has already filtered; a stricter level here would drop
  // records that the filter allows.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Shares the mutex of Globals: init writes it and emit reads it under that lock.
bool g_color = false;

constexpr std::array<std::string_view, 5> kJsonLevel = {"trace", "debug", "info", "warn", "error"};

// A JSON string. Controls, DEL and U+0080..U+009F are escaped, so a terminal
// showing the raw line takes none of them as a command.
void append_json_string(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  const std::string valid = text::utf8_lossy(text);
  out += '"';
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto code = static_cast<unsigned char>(valid[i]);
    const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
    const bool c1 = code == 0xC2 && next >= 0x80 && next <= 0x9F;
    if (c1) code = valid[++i] & 0xFF;
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code < 0x20 || code == 0x7F || c1) {
      out += "\\u00";
      out += digits[code >> 4];
      out += digits[code & 0xF];
    } else {
      out += static_cast<char>(code);
    }
  }
  out += '"';
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  Level level = global;
  for (const auto& [prefix, lvl] : targets) {
    // The longest matching prefix wins, whatever the order: with "a=info,a::b=debug", the target
    // "a::b::c" gets debug. At equal length the later entry replaces the earlier one.
    if (prefix.size() >= best && covers(prefix, target)) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

// Reads a comma-separated list such as "info,a::b=debug": a bare level sets the global one, and a
// later bare level overrides it. One bad item rejects the whole text, and `out` changes only on
// success.
bool parse_filter(std::string_view text, Filter& out) {
  Filter parsed;  // targets not named keep the default level, warn
  bool any = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text::trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items are skipped, so a trailing comma does no harm.
    if (item.empty()) continue;
    Level level;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (!parse_level(item, level)) return false;
      parsed.global = level;
    } else {
      const auto target = text::trim_ascii(item.substr(0, eq));
      if (target.empty() || !parse_level(item.substr(eq + 1), level)) return false;
      parsed.targets.emplace_back(std::string(target), level);
    }
    any = true;
  }
  // Text with no items at all, such as "" or ",", is a failure and not an empty filter.
  if (!any) return false;
  out = std::move(parsed);
  return true;
}

void init(const char* filter_text, bool color, Format format) {
  Filter filter;
  // Missing or malformed text falls back to the default filter without reporting it.
  if (filter_text == nullptr || !parse_filter(filter_text, filter)) filter = Filter{};
  auto& g = globals();
  std::lock_guard lock(g.mutex);
  g.filter = std::move(filter);
  g_color = color && format == Format::Text;
  if (!g.logger) {
    g.logger = make_logger(format);
  } else if (g.format != format) {
    // Reuses the existing logger, so copies already taken by emit stay valid and pick up the new
    // format.
    g.logger->set_formatter(make_formatter(format));
  }
  g.format = format;
  // Raised after the filter is stored; a Target that sees the new number then finds the new filter
  // behind the mutex.
  g.generation.fetch_add(1);
}

std::string json_members(Level level, std::string_view target, std::string_view message, Fields fields) {
  std::string out = "\"level\":\"";
  // The table has no entry for Off, so callers must not pass it; emit drops such records first.
  out += kJsonLevel[static_cast<std::size_t>(level)];
  out += "\",\"target\":";
  append_json_string(out, target);
  out += ",\"message\":";
  append_json_string(out, message);
  out += ",\"fields\":{";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, f.key);
    out += ':';
    append_json_string(out, f.value);
  }
  out += '}';
  return out;
}

// With an empty timestamp and no colour, Info, "a::b" and "hi" give two spaces and then "INFO
// a::b: hi": one is the separator, the other the padding of the level.
std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        bool color) {
  const auto index = static_cast<std::size_t>(level);
  std::string line(timestamp);
  line += ' ';
  if (color) line += kLevelColor[index];
  line += kLevelText[index];
  if (color) line += "\x1b[0m \x1b[2m";
  else line += ' ';
  line += target;
  line += ':';
  if (color) line += "\x1b[0m";
  line += ' ';
  line += message;
  return line;
}

Target::Target(std::string name) : name_(std::move(name)) {}
Target::~Target() = default;

Level Target::current_level() const {
  auto& g = globals();
  // Read before the lock. If init runs in between, the newer level is stored under the older
  // number, and the next call simply looks it up again.
  const unsigned gen = g.generation.load(std::memory_order_acquire);
  if (generation_.load(std::memory_order_acquire) != gen) {
    std::lock_guard lock(g.mutex);
    level_.store(static_cast<int>(g.filter.level_for(name_)), std::memory_order_release);
    // Stored after the level, so a thread that sees this generation without locking also sees a
    // level at least that new.
    generation_.store(gen, std::memory_order_release);
  }
  return static_cast<Level>(level_.load(std::memory_order_acquire));
}

bool Target::enabled(Level level) const { return level != Level::Off && level >= current_level(); }

namespace {

struct Output {
  std::shared_ptr<spdlog::logger> logger;
  bool color = false;
  Format format = Format::Text;
};

Output output() {
  auto& g = globals();
  std::lock_guard lock(g.mutex);
  if (!g.logger) g.logger = make_logger(g.format);
  return {g.logger, g_color, g.format};
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  const Output out = output();
  if (out.format == Format::Json) {
    out.logger->log(to_spdlog(level), "{}", json_members(level, target, message, fields));
    return;
  }
  // Messages and values carry texts of servers and child processes: one line
  // each, and nothing that a terminal would take as a command.
  std::string text = text::printable(message);
  for (const auto& f : fields) {
    text += ' ';
    text += f.key;
    text += '=';
    text += text::printable(f.value);
  }
  // The timestamp comes from the sink's pattern, so strip it from our layout.
  std::string body = format_line("", level, target, text, out.color).substr(1);
  out.logger->log(to_spdlog(level), "{}", body);
}

}  // namespace

void Target::emit(Level level, std::string_view message, Fields fields) const {
  if (!enabled(level)) return;
  write(level, name_, message, fields);
}

bool json_output() {
  auto& g = globals();
  std::lock_guard lock(g.mutex);
  return g.format == Format::Json;
}

void print_event(Level level, std::string_view target, std::string_view message, Fields fields) {
  write(level, target, message, fields);
}

void print_notice(std::string_view target, std::string_view text, Fields fields) {
  if (!json_output()) {
    console::out(text);
    return;
  }
  text = text::trim_ascii(text);
  if (text.starts_with("[Orvantis] ")) text.remove_prefix(std::string_view("[Orvantis] ").size());
  write(Level::Info, target, text, fields);
}

}  // namespace orvantis::log
