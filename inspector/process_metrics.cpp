#include "inspector/process_metrics.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "config/deployment.hpp"
#include "platform/os_name.hpp"

namespace orvantis::inspector {
namespace {

// Counts stay whole numbers; seconds are written in full, not as 1.7e+09.
std::string decimal(std::uint64_t v) { return std::to_string(v); }
std::string decimal(double v) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(text, end) : "NaN";
}

void family(std::string& out, const char* name, const char* type, const char* help, const std::string& sample) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + sample + "\n";
}

template <class T>
void optional_family(std::string& out, const char* name, const char* type, const char* help,
                     const std::optional<T>& value) {
  if (!value) return;
  std::string sample = " ";
  sample += decimal(*value);
  family(out, name, type, help, sample);
}

}  // namespace

std::string process_metrics_text(const platform::ProcessStats& stats) {
  std::string out;
  // Neither value holds a quote, a backslash or a line feed.
  const std::string build =
      std::string("{version=\"") + deployment::kVersion + "\",os=\"" + platform::kOsName + "\"} 1";
  family(out, "orvantis_build_info", "gauge", "Phiên bản và hệ điều hành của chương trình; giá trị luôn là 1.", build);
  optional_family(out, "process_resident_memory_bytes", "gauge", "Bộ nhớ thường trú của tiến trình, tính bằng byte.",
                  stats.resident_bytes);
  optional_family(out, "process_open_fds", "gauge", "Số mô tả tệp (handle trên Windows) đang mở.", stats.open_fds);
  optional_family(out, "process_cpu_seconds_total", "counter", "Thời gian CPU người dùng và hệ thống, tính bằng giây.",
                  stats.cpu_seconds);
  optional_family(out, "process_start_time_seconds", "gauge",
                  "Thời điểm tiến trình bắt đầu, tính bằng giây kể từ Unix epoch.", stats.start_time);
  return out;
}

}  // namespace orvantis::inspector
