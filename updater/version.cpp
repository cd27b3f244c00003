/*
 * Reduces version strings to comparable values and decides from them whether an update is due.
 * update_due parses both sides and compares them, turning to the commit identifiers only on a tie.
 * Parsing reports no errors: an unreadable number becomes 0, so such text still gets a rank.
 */
#include "updater/version.hpp"

#include <tuple>

#include "updater/text_util.hpp"

namespace orvantis::updater {
namespace {

// An unsigned decimal with at most one leading "+"; anything unreadable is 0.
std::uint64_t read_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so a number beyond 64 bits gives 0 instead of wrapping round.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Empty and "unknown" mean no commit is known.
std::optional<std::string_view> known_sha(const std::optional<std::string>& sha) {
  if (!sha) return std::nullopt;
  // The view points into the caller's string, which must outlive the result.
  const std::string_view t = text::trim_space(*sha);
  if (t.empty() || t == "unknown") return std::nullopt;
  return t;
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  std::string_view s = orvantis::text::trim_space(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  ParsedVersion v;
  std::string_view core = s;
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    v.is_release = false;
    v.pre_release = std::string(s.substr(dash + 1));
  }
  core = core.substr(0, core.find('+'));
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  bool more = true;
  // Missing parts stay 0 and a fourth is ignored: "v1.2" gives 1.2.0.
  for (auto* part : parts) {
    if (!more) break;
    const auto dot = core.find('.');
    *part = read_part(core.substr(0, dot));
    more = dot != std::string_view::npos;
    if (more) core = core.substr(dot + 1);
  }
  return v;
}

int compare_versions(const ParsedVersion& a, const ParsedVersion& b) {
  // false sorts before true, so at equal numbers 1.2.0-rc1 ranks below 1.2.0.
  const auto ta = std::tie(a.major, a.minor, a.patch, a.is_release, a.pre_release);
  const auto tb = std::tie(b.major, b.minor, b.patch, b.is_release, b.pre_release);
  return ta < tb ? -1 : tb < ta ? 1 : 0;
}

bool update_due(std::string_view latest_version, const std::optional<std::string>& latest_sha,
                std::string_view current_version, const std::optional<std::string>& current_sha) {
  const int order = compare_versions(parse_version(latest_version), parse_version(current_version));
  // An older published version ends here with false, whatever its commit.
  if (order != 0) return order > 0;
  const auto latest = known_sha(latest_sha);
  const auto current = known_sha(current_sha);
  // With either commit unknown, a difference can't be shown, so the running build stays.
  if (!latest || !current) return false;
  return !text::equal_ignoring_case(*latest, *current);
}

}  // namespace orvantis::updater
