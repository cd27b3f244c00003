#include "client/http_edit.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/text.hpp"

namespace orvantis::client {
namespace {

namespace http = boost::beast::http;

// Removals first, then additions: the first addition of a name replaces what
// came with the message, later ones of the same name add lines (Set-Cookie).
void apply_edits(http::fields& fields, const std::vector<std::string>& remove,
                 const std::vector<config::HeaderLine>& add) {
  for (const auto& name : remove) fields.erase(name);
  std::set<std::string> replaced;
  for (const auto& line : add) {
    // The set holds lower-cased names because field names match without regard to case: with
    // additions Set-Cookie: a=1 and set-cookie: b=2, the first erases what the message carried and
    // the second only adds a line.
    if (replaced.insert(text::ascii_lower(line.name)).second) fields.erase(line.name);
    fields.insert(line.name, line.value);
  }
}

std::string quoted_for(const std::string& ip) {
  const std::string host = text::bracket_ipv6(ip);
  return host == ip ? ip : "\"" + host + "\"";
}

// A quoted-string may not hold a bare quote or backslash.
std::string without_quotes(std::string text) {
  std::erase_if(text, [](char c) { return c == '"' || c == '\\'; });
  return text;
}

void append_fields(std::string& out, const http::fields& fields) {
  for (const auto& field : fields) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// The length of "scheme://" at the start of an absolute-form target, or 0.
std::size_t scheme_prefix(std::string_view target) {
  const auto colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return 0;
  for (const char c : target.substr(0, colon)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return colon + 3;
}

bool to_origin_form(HttpRequestHead& head) {
  const std::string target(head.target());
  const std::size_t start = scheme_prefix(target);
  if (start == 0) return false;
  const std::size_t path_at = std::min(target.find_first_of("/?#", start), target.size());
  std::string authority = target.substr(start, path_at - start);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string path = target.substr(path_at);
  path = path.substr(0, std::min(path.find('#'), path.size()));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  head.target(path);
  head.set(http::field::host, authority);
  return true;
}

bool drop_underscore_names(http::fields& fields) {
  bool dropped = false;
  for (auto it = fields.begin(); it != fields.end();) {
    if (it->name_string().find('_') == boost::beast::string_view::npos) {
      ++it;
      continue;
    }
    it = fields.erase(it);
    dropped = true;
  }
  return dropped;
}

}  // namespace

bool normalize_request_head(HttpRequestHead& head) {
  const bool moved = to_origin_form(head);
  const bool dropped = drop_underscore_names(head.base());
  return moved || dropped;
}

std::string request_head_text(const HttpRequestHead& head) {
  std::string out;
  out.reserve(512);
  out.append(head.method_string());
  out.push_back(' ');
  out.append(head.target());
  out.push_back(' ');
  out.append(net::http_version_text(head.version()));
  out.append("\r\n");
  append_fields(out, head.base());
  return out;
}

std::string edit_request_head(HttpRequestHead& head, const config::OriginOptions& options, const EditContext& context) {
  const std::string visitor_host(head[http::field::host]);
  // The tunnel's own password is not the service's business.
  if (!options.access.basic_auth.empty()) head.erase(http::field::authorization);
  if (options.forwarded_headers) {
    // What the visitor sent under these names could claim any address.
    for (const char* name : {"X-Forwarded-For", "Forwarded", "X-Forwarded-Proto", "X-Forwarded-Host"}) head.erase(name);
    head.set("X-Forwarded-For", context.peer_ip);
    head.set("X-Forwarded-Proto", context.scheme);
    std::string forwarded = "for=" + quoted_for(context.peer_ip) + ";proto=" + context.scheme;
    if (!visitor_host.empty()) {
      head.set("X-Forwarded-Host", visitor_host);
      forwarded += ";host=\"" + without_quotes(visitor_host) + "\"";
    }
    head.set("Forwarded", forwarded);
  }
  if (options.host_header) {
    if (!visitor_host.empty()) head.set("X-Forwarded-Host", visitor_host);
    head.set(http::field::host, *options.host_header == "rewrite" ? context.origin_host : *options.host_header);
  }
  apply_edits(head.base(), options.request_header_remove, options.request_header_add);
  return request_head_text(head);
}

std::size_t cut_authorization(std::span<std::uint8_t> head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  std::size_t kept = 0;  // lines are moved toward the front, never past what is still to read
  bool dropping = false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    const std::string_view line = text.substr(start, end - start);
    const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (!folded) {
      const std::size_t colon = line.find(':');
      dropping = start != 0 && colon != std::string_view::npos &&
                 text::equal_ignoring_case(text::trim_ascii(line.substr(0, colon)), "authorization");
    }
    if (!dropping) {
      if (kept != start) std::memmove(head.data() + kept, head.data() + start, line.size());
      kept += line.size();
    }
    start = end;
  }
  return kept;
}

std::string without_authorization(std::span<const std::uint8_t> raw, const HttpRequestHead& head) {
  if (head.find(http::field::authorization) == head.end()) return {};
  std::string out(reinterpret_cast<const char*>(raw.data()), raw.size());
  out.resize(cut_authorization({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  return out;
}

std::string edit_response_head(HttpResponseHead& head, const config::OriginOptions& options) {
  apply_edits(head.base(), options.response_header_remove, options.response_header_add);
  std::string out = net::http_version_text(head.version()) + " " + std::to_string(head.result_int()) + " ";
  out.append(head.reason());
  out.append("\r\n");
  append_fields(out, head.base());
  return out;
}

}  // namespace orvantis::client
