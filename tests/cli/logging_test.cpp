/*
 * Checks the logger from its filter syntax to the bytes it writes, in text and in JSON. The output
 * tests point descriptor 1 at a temporary file, call init with a filter and a format, log through
 * a Target and then examine the file. What init sets is shared by the whole process, so each
 * capture calls it before logging, and the tests that choose colour or JSON go back to plain text
 * for those that follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/tunnel_commands.hpp"
#include "platform/log.hpp"
#include "temp_dir.hpp"

namespace orvantis::log {
namespace {

TEST(LogFilter, ParsesLevelsAndTargets) {
  struct Case {
    const char* text;
    bool ok;
    // The level for targets that no directive names. A text with only target directives leaves it
    // at Warn.
    Level global;
  } cases[] = {
      {"info", true, Level::Info},    {"DEBUG", true, Level::Debug}, {"warn", true, Level::Warn},
      {"off", true, Level::Off},      {"bogus", false, Level::Warn}, {"", false, Level::Warn},
      {"a=loud", false, Level::Warn}, {"=info", false, Level::Warn}, {"orvantis_cli=debug", true, Level::Warn},
  };
  for (const auto& c : cases) {
    Filter f;
    EXPECT_EQ(parse_filter(c.text, f), c.ok) << c.text;
    // A refused text is judged by the return value alone; what it leaves in the filter is not
    // checked.
    if (c.ok) {
      EXPECT_EQ(f.global, c.global) << c.text;
    }
  }
  Filter f;
  ASSERT_TRUE(parse_filter("error,orvantis_cli::client=debug,orvantis_cli::client::proxy=trace", f));
  // A directive covers its target and those below it, divided at `::`. So `client::session` takes
  // debug from `client`, `client::proxy` has its own trace, and `clientele`, which only shares the
  // first letters, falls back to the global error.
  EXPECT_EQ(f.level_for("orvantis_cli::client::session"), Level::Debug);
  EXPECT_EQ(f.level_for("orvantis_cli::client::proxy"), Level::Trace);
  EXPECT_EQ(f.level_for("orvantis_cli::clientele"), Level::Error);
  EXPECT_EQ(f.level_for("newt::stdout"), Level::Error);
}

TEST(LogFormat, TimestampLevelTargetMessage) {
  // The level is right-aligned to five columns, so WARN has two spaces before it and ERROR one.
  EXPECT_EQ(format_line("T", Level::Warn, "orvantis_cli::client::session", "x a=1", false),
            "T  WARN orvantis_cli::client::session: x a=1");
  EXPECT_EQ(format_line("T", Level::Error, "t", "m", false), "T ERROR t: m");
  EXPECT_NE(format_line("T", Level::Info, "t", "m", true).find("\x1b["), std::string::npos);
}

// Captures what the process writes on standard output while `body` runs.
template <class F>
std::string capture_stdout(F body) {
  testing::TempDir dir;
  const auto path = dir / "out";
  // Empties the buffer first, or text printed before the capture would end up in the file. The
  // duplicate made next keeps the real standard output open, so that it can be put back.
  std::fflush(stdout);
  const int saved = ::dup(1);
  std::FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), 1);
  body();
  // Must come before the descriptor is restored: lines of `body` still in the buffer would
  // otherwise go to the real output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  return testing::TempDir::read(path);
}

TEST(LogOutput, DefaultFilterShowsWarningsOnly) {
  Target target("orvantis_cli::client::session");
  auto text = capture_stdout([&] {
    // A null filter selects the default level, Warn, so the info line must not appear.
    init(nullptr, false);
    target.info("hidden");
    target.warn("mất kết nối", {{"error", "reset"}, {"attempt", "2"}});
  });
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // 2026-12-13T12:45:23.123456Z, then the event.
  ASSERT_GE(text.size(), 27u) << text;
  // Here `d` stands for a digit and other characters for themselves. The length is 19 + 1 + 6 + 1
  // = 27, the minimum asserted above, which keeps text[i] within bounds.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], shape[i]) << text;
    }
  }
  EXPECT_EQ(text.substr(shape.size()), "  WARN orvantis_cli::client::session: mất kết nối error=reset attempt=2\n");
}

// Newt's lines and server texts are logged: each event stays one line and
// carries no terminal commands.
TEST(LogOutput, ControlCharactersInMessagesAndValuesAreEscaped) {
  Target target("newt::stdout");
  auto text = capture_stdout([&] {
    init(nullptr, false);
    // The bytes C2 9B encode U+009B, a one-character form of the terminal's escape-bracket, and
    // must come out by code point as \x9b. The literal is split because a hex escape would take in
    // the following 0 as a digit.
    target.warn("line\r\x1b[2Kfake", {{"reason", "a\nERROR b"},
                                      {"code",
                                       "\xC2\x9B"
                                       "0m"}});
  });
  EXPECT_NE(text.find("newt::stdout: line\\x0d\\x1b[2Kfake reason=a\\x0aERROR b code=\\x9b0m\n"), std::string::npos)
      << text;
  // Only the newline that ends the event is left; the one inside the value has become text.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(LogOutput, FilterVariableAndColour) {
  Target target("orvantis_cli::client::proxy");
  auto info = capture_stdout([&] {
    init("info", false);
    target.info("shown");
  });
  EXPECT_NE(info.find(" INFO orvantis_cli::client::proxy: shown"), std::string::npos);
  EXPECT_EQ(info.find("\x1b["), std::string::npos);
  auto garbage = capture_stdout([&] {
    // A filter that cannot be parsed falls back to the default level: info stays hidden and
    // warnings still appear.
    init("not a level", true);
    target.info("hidden");
    target.warn("coloured");
  });
  EXPECT_EQ(garbage.find("hidden"), std::string::npos);
  EXPECT_NE(garbage.find("\x1b["), std::string::npos);
  // Colour would otherwise stay on for later tests in this process.
  init(nullptr, false);
}

// --origin-insecure: one warning line per unchecked origin, at the default level.
TEST(LogOutput, UncheckedOriginsWarnOnce) {
  config::Origin checked{{config::OriginKind::Tls, "a", "443", {}}, {}};
  config::Origin unchecked{{config::OriginKind::Tls, "localhost", "8443", {}}, {}};
  unchecked.options.tls.insecure = true;
  const std::map<std::string, config::Origin> origins{{"https://a:443", checked},
                                                      {"https://localhost:8443", unchecked}};
  auto text = capture_stdout([&] {
    init(nullptr, false);
    cli::warn_insecure_origins(origins);
  });
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(
      text.find("  WARN orvantis_cli::tunnel: không kiểm tra chứng chỉ của dịch vụ cục bộ https://localhost:8443\n"),
      std::string::npos)
      << text;
}

// --log-format json: one object per line whose strings are the texts as
// given, escaped by JSON so that no raw control byte reaches a terminal.
TEST(LogJson, OneObjectPerLineWithEscapedTexts) {
  Target target("newt::stdout");
  Target quiet("orvantis_cli::client");
  auto text = capture_stdout([&] {
    // The global info level lets `target` through, while the directive for `quiet` holds back its
    // warning.
    init("info,orvantis_cli::client=error", false, Format::Json);
    quiet.warn("filtered out");
    // FF and a lone C3 are not valid UTF-8, which JSON text has to be, so each becomes one U+FFFD,
    // as the comparison of `fields` below expects.
    target.info("line\r\x1b[2K\"q\" \\ \x7f\xC2\x9B tiếng Việt", {{"reason", "a\nERROR b"}, {"bad", "\xFF\xC3"}});
    target.error("no fields");
    init(nullptr, false);
  });
  EXPECT_EQ(text.find("filtered out"), std::string::npos) << text;
  // Read as unsigned, the bytes of Vietnamese letters are 128 or more; as signed char they could
  // be negative and fail the comparison.
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 || c == '\n') << static_cast<int>(c);
  // JSON does not require DEL or U+009B to be escaped, so they are checked apart from the range
  // test.
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);

  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  // Parsing restores the original texts for the comparisons below. A raw newline inside a value
  // would cut its object in two and make the parse throw.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << text;
  const auto& first = lines[0];
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["target"], "newt::stdout");
  EXPECT_EQ(first["message"], "line\r\x1b[2K\"q\" \\ \x7f\xC2\x9B tiếng Việt");
  EXPECT_EQ(first["fields"], (nlohmann::json{{"reason", "a\nERROR b"}, {"bad", "\uFFFD\uFFFD"}}));
  // 2026-12-13T12:45:23.123Z: UTC with milliseconds.
  const std::string time = first["time"];
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  ASSERT_EQ(time.size(), shape.size()) << time;
  for (std::size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(time[i])) != 0 : time[i] == shape[i]) << time;
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["fields"], nlohmann::json::object());
}

// Back to text after JSON: the default format is untouched.
TEST(LogJson, TextAgainAfterJson) {
  Target target("orvantis_cli::tunnel");
  auto text = capture_stdout([&] {
    // The second init replaces the format as well as the filter, since its omitted argument means
    // text.
    init(nullptr, false, Format::Json);
    init(nullptr, false);
    target.warn("x", {{"a", "1"}});
  });
  EXPECT_EQ(text.substr(27), "  WARN orvantis_cli::tunnel: x a=1\n") << text;
}

}  // namespace
}  // namespace orvantis::log
