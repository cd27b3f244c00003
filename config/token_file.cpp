#include "config/token_file.hpp"

#include <cerrno>

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace orvantis::config {
namespace {

std::string quoted(const std::filesystem::path& path) { return "'" + platform::path_to_utf8(path) + "'"; }

bool is_trailing_space(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// Up to one byte more than a token may have, so an oversized input is seen.
Result<std::string> read_bounded(std::FILE* stream) {
  std::string text;
  char chunk[4096];
  while (text.size() <= kMaxTokenBytes) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, stream);
    text.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(stream)) return platform::errno_error(errno);
  return text;
}

}  // namespace

Result<std::string> token_from_text(std::string text, const std::string& source) {
  if (text.size() > kMaxTokenBytes)
    return Error(source + " quá lớn để là một token (hơn " + std::to_string(kMaxTokenBytes) + " byte)");
  while (!text.empty() && is_trailing_space(text.back())) text.pop_back();
  if (text.empty()) return Error(source + " không chứa token");
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Error(source + " chứa ký tự điều khiển; tệp chỉ được có một dòng token");
  }
  return text;
}

Result<std::string> read_token_stream(std::FILE* stream, const std::string& source) {
  auto text = read_bounded(stream);
  if (!text) return text.error().context("không đọc được " + source);
  return token_from_text(std::move(*text), source);
}

Result<std::string> read_token_file(const std::filesystem::path& path) {
  const std::string source = "tệp token " + quoted(path);
  std::FILE* file = platform::open_for_reading(path);
  if (file == nullptr) return platform::errno_error(errno).context("không đọc được " + source);
  auto token = read_token_stream(file, source);
  std::fclose(file);
  return token;
}

std::string token_file_warning(const std::filesystem::path& path) {
  if (!platform::readable_by_others(path)) return {};
  return "[Orvantis] Cảnh báo: tệp token " + quoted(path) +
         " có thể được người dùng khác đọc; hãy giới hạn quyền (chmod 600).\n";
}

}  // namespace orvantis::config
