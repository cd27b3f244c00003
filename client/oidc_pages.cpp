#include "client/oidc_pages.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace orvantis::client {
namespace {

const char* reason_of(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    default: return "Bad Gateway";
  }
}

std::string head_of(unsigned status, const std::vector<std::string>& set_cookies) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  for (const auto& cookie : set_cookies) out += "Set-Cookie: " + cookie + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n";
  return out;
}

}  // namespace

std::string redirect_answer(std::string_view location, const std::vector<std::string>& set_cookies) {
  std::string out = head_of(302, set_cookies);
  out += "Location: ";
  out += location;
  out += "\r\nContent-Length: 0\r\n\r\n";
  return out;
}

std::string page_answer(unsigned status, std::string_view title, std::string_view paragraph,
                        const std::vector<std::string>& set_cookies, bool head_only) {
  std::string body = "<!doctype html>\n<html lang=\"vi\"><head><meta charset=\"utf-8\"><title>";
  body += text::escape_html(title);
  body += "</title></head>\n<body style=\"font-family:sans-serif;max-width:40em;margin:4em auto\"><h1>";
  body += text::escape_html(title);
  body += "</h1>\n<p>";
  body += text::escape_html(paragraph);
  body += "</p></body></html>\n";
  std::string out = head_of(status, set_cookies);
  out += "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return text::percent_decode(value);
  }
  return std::nullopt;
}

}  // namespace orvantis::client
