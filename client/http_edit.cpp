/*
 * Rewrites an HTTP message head and serialises it back to text for the wire. For a request, the
 * forwarding fields are set first, then the Host override, and the configured removals and
 * additions run last, so those have the final word. A response gets only the configured edits.
 * Both end in the same field writer, which adds the closing blank line.
 */
#include "client/http_edit.hpp"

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
  const bool v6 = ip.find(':') != std::string::npos;
  return v6 ? "\"[" + ip + "]\"" : ip;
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

// Beast packs the version as major times ten plus minor, so 11 gives HTTP/1.1.
std::string version_text(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

}  // namespace

std::string edit_request_head(HttpRequestHead& head, const config::OriginOptions& options, const EditContext& context) {
  // Copied to a string before the edits, since the lookup returns a view into the field that the
  // Host override below replaces.
  const std::string visitor_host(head[http::field::host]);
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
  std::string out;
  out.reserve(512);
  out.append(head.method_string());
  out.push_back(' ');
  out.append(head.target());
  out.push_back(' ');
  out.append(version_text(head.version()));
  out.append("\r\n");
  append_fields(out, head.base());
  return out;
}

std::string edit_response_head(HttpResponseHead& head, const config::OriginOptions& options) {
  apply_edits(head.base(), options.response_header_remove, options.response_header_add);
  std::string out = version_text(head.version()) + " " + std::to_string(head.result_int()) + " ";
  out.append(head.reason());
  out.append("\r\n");
  append_fields(out, head.base());
  return out;
}

}  // namespace orvantis::client
