/*
 * Builds the figures on Linux by parsing text under /proc and scaling it with sysconf values. Each
 * helper returns nothing when its source is missing or malformed, and process_stats fills a field
 * only when all its inputs are present. Elsewhere the result stays empty.
 */
#include "platform/process_stats.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace orvantis::platform {
namespace {

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: field 3 (state) comes first.
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ")" ends the name, so a ")" inside the name does not shift the fields.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// Field n of stat(5), counted from 1.
std::optional<double> stat_field(const std::vector<std::string>& fields, std::size_t n) {
  // The vector starts at field 3, so field 14 is at index 11; testing n < 3 first keeps the
  // unsigned subtraction from wrapping.
  if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
  return std::strtod(fields[n - 3].c_str(), nullptr);
}

// The boot time, "btime" in /proc/stat.
std::optional<double> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    // Skips the rest of the line, so the next word read is again a key.
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

std::optional<std::uint64_t> open_fds() {
  std::error_code ec;
  std::uint64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // An error part-way discards the partial count.
  if (ec || n == 0) return std::nullopt;
  return n - 1;  // the listing's own descriptor
}

}  // namespace

ProcessStats process_stats() {
  ProcessStats out;
#if defined(__linux__)
  const auto fields = stat_fields();
  // sysconf returns -1 on failure, which the "> 0" tests below catch.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const auto user = stat_field(fields, 14), system = stat_field(fields, 15);
  // Fields 14 and 15 are clock ticks: 250 + 50 ticks at 100 per second give 3.0 seconds.
  if (user && system && ticks > 0) out.cpu_seconds = (*user + *system) / ticks;
  if (const auto rss = stat_field(fields, 24); rss && page > 0) out.resident_bytes = std::uint64_t(*rss * page);
  const auto started = stat_field(fields, 22);
  const auto boot = boot_time();
  // Field 22 counts ticks since boot, so it needs the boot time to become an epoch time.
  if (started && boot && ticks > 0) out.start_time = *boot + *started / ticks;
  out.open_fds = open_fds();
#endif
  return out;
}

}  // namespace orvantis::platform
