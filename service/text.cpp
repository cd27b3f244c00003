#include "service/text.hpp"

namespace orvantis::service {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kShellChars = "\"$&<>^`|";

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the sequence a lead byte starts and the allowed range of the byte
// after it (which excludes overlongs, surrogates and values past U+10FFFF).
struct Lead {
  std::size_t length;
  unsigned char low, high;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Bytes of the valid sequence starting at `i`, or 0 with `consumed` set to the
// maximal invalid part to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const Lead lead = lead_of(byte_at(s, i));
  consumed = 1;
  if (lead.length == 0) return 0;
  for (std::size_t k = 1; k < lead.length; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte_at(s, i + k);
    const unsigned char low = k == 1 ? lead.low : 0x80;
    const unsigned char high = k == 1 ? lead.high : 0xBF;
    if (b < low || b > high) return 0;
    consumed = k + 1;
  }
  return lead.length;
}

// C0 controls and DEL as single bytes, C1 controls as C2 80..C2 9F.
std::size_t control_length(std::string_view s, std::size_t i) {
  const unsigned char b = byte_at(s, i);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && i + 1 < s.size() && byte_at(s, i + 1) >= 0x80 && byte_at(s, i + 1) <= 0x9F) return 2;
  return 0;
}

std::string without_controls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = control_length(text, i)) {
      i += n;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// PowerShell closes a single-quoted string on any of these, not only on '.
bool is_powershell_quote(std::string_view s, std::size_t i, std::size_t& length) {
  length = 1;
  if (s[i] == '\'') return true;
  length = 3;
  return i + 2 < s.size() && byte_at(s, i) == 0xE2 && byte_at(s, i + 1) == 0x80 && byte_at(s, i + 2) >= 0x98 &&
         byte_at(s, i + 2) <= 0x9B;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    if (byte_at(bytes, i) < 0x80) {
      out += bytes[i++];
    } else if (std::size_t n = valid_sequence(bytes, i, consumed)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += consumed;
    }
  }
  return out;
}

Status validate_service_path(const std::filesystem::path& path, std::string_view label) {
  const std::string text = display_text(path);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_length(text, i) != 0 || kShellChars.find(text[i]) != std::string_view::npos) {
      return Error("Đường dẫn " + std::string(label) +
                   " chứa ký tự điều khiển hoặc ký tự shell không an toàn: " + text);
    }
  }
  return {};
}

std::string escape_powershell(std::string_view text) {
  const std::string clean = without_controls(text);
  std::string out;
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t n = 0;
    const bool quote = is_powershell_quote(clean, i, n);
    if (!quote) n = 1;
    const std::string_view piece = std::string_view(clean).substr(i, n);
    out.append(piece);
    if (quote) out.append(piece);  // doubled: a literal quote inside the string
    i += n;
  }
  return out;
}

std::string escape_batch(std::string_view text) {
  std::string out;
  for (char c : without_controls(text)) {
    if (c == '%') out += "%%";
    else if (std::string_view("!\"&<>^|").find(c) == std::string_view::npos) out += c;
  }
  return out;
}

std::string escape_systemd(std::string_view text) {
  std::string out;
  for (char c : without_controls(text)) {
    if (c == '\\' || c == '"') out += '\\';
    else if (c == '%' || c == '$') out += c;  // "%%" and "$$" are the literal signs
    out += c;
  }
  return out;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  for (char c : without_controls(text)) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace orvantis::service
