/*
 * Checks how the text naming a local service becomes an address, how the option values around it
 * are read, and which options go with which protocol. A target is parsed against a base folder,
 * turned back into the text that is sent, and together with its options passed to check_origin.
 * The parsers refuse bad input with a message that quotes it, and these messages are compared word
 * for word.
 */
#include <gtest/gtest.h>

#include "config/origin.hpp"

namespace orvantis::config {
namespace {

using proto::TunnelProtocol;

// Starts with the quote that closes the echoed target, so it is appended straight after the text.
const std::string kTargetHint = "' (ví dụ: 3000, https://localhost:8443, unix:/run/app.sock, ./public)";

// Leaves the path empty, as network origins have none; the helper after it does the reverse for
// sockets and folders.
OriginAddress tcp(std::string host, std::string port, OriginKind kind = OriginKind::Tcp) {
  return {kind, std::move(host), std::move(port), {}};
}

OriginAddress at(OriginKind kind, std::filesystem::path path) { return {kind, {}, {}, std::move(path)}; }

// Each form the positional and local_target take, and the text sent for it.
TEST(OriginTarget, FormsAndTheirText) {
  const struct {
    std::string text;
    OriginAddress address;
    std::string sent;
  } cases[] = {
      {"https://localhost:8443", tcp("localhost", "8443", OriginKind::Tls), "https://localhost:8443"},
      {"HTTPS://app.local/", tcp("app.local", "443", OriginKind::Tls), "https://app.local:443"},
      {"https://[::1]:8443", tcp("::1", "8443", OriginKind::Tls), "https://[::1]:8443"},
      {"http://localhost:5173", tcp("localhost", "5173"), "localhost:5173"},
      {"http://[::1]", tcp("::1", "80"), "[::1]:80"},
      {" http://a:+080 ", tcp("a", "80"), "a:80"},
      {"unix:/run/app.sock", at(OriginKind::Unix, "/run/app.sock"), "unix:/run/app.sock"},
      {"unix:///run/app.sock", at(OriginKind::Unix, "/run/app.sock"), "unix:/run/app.sock"},
      {"unix:app.sock", at(OriginKind::Unix, "/base/app.sock"), "unix:/base/app.sock"},
      {"file:///srv/www", at(OriginKind::Folder, "/srv/www"), "file:///srv/www"},
      {"file:site", at(OriginKind::Folder, "/base/site"), "file:///base/site"},
      {"./public", at(OriginKind::Folder, "/base/public"), "file:///base/public"},
      {"public/", at(OriginKind::Folder, "/base/public"), "file:///base/public"},
      {"/", at(OriginKind::Folder, "/"), "file:///"},
      {"../x/./y", at(OriginKind::Folder, "/x/y"), "file:///x/y"},
      {".", at(OriginKind::Folder, "/base"), "file:///base"},
      {"/srv/www", at(OriginKind::Folder, "/srv/www"), "file:///srv/www"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_origin_target(c.text, "/base");
    // There are two layers: the optional tells whether the text is this parser's business at all,
    // the result inside it whether the text is valid.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    ASSERT_TRUE(parsed->ok()) << c.text << ": " << parsed->error().message();
    EXPECT_EQ(**parsed, c.address) << c.text;
    EXPECT_EQ(origin_target_text(**parsed), c.sent) << c.text;
  }
}

// A port, "host:port" or a bare word is not a target with a scheme: the caller
// reads it as before. A scheme with a bad rest is an error naming the text.
TEST(OriginTarget, PlainTextsAreLeftAndBadSchemesRefused) {
  // Plain texts are not checked here, so even 0 and 70000 pass through as "not mine". "public" is
  // a bare word, while "public/" in the test above is a folder because of its slash.
  for (const char* plain : {"3000", "0", "70000", "abc", "localhost:3000", "[::1]:22", "", "  ", "public"})
    EXPECT_FALSE(parse_origin_target(plain, "/base").has_value()) << plain;
  // Ports must lie between 1 and 65535, an IPv6 host needs its brackets, and a path or user name
  // after the scheme is not taken.
  for (const char* bad : {"https://", "http://:80", "https://host:0", "https://host:70000", "https://host:x",
                          "https://host/path", "https://user@host", "https://[::1", "https://[::1]x", "https://::1:80",
                          "http://a b:80", "unix:", "file:", "file://"}) {
    auto parsed = parse_origin_target(bad, "/base");
    // The optional must be filled, or the caller would go on to read the bad text as a plain
    // target.
    ASSERT_TRUE(parsed.has_value()) << bad;
    ASSERT_FALSE(parsed->ok()) << bad;
    EXPECT_EQ(parsed->error().message(), "mục tiêu cục bộ không hợp lệ '" + std::string(bad) + kTargetHint);
  }
}

TEST(OriginValues, HeadersHostAndNames) {
  EXPECT_EQ(parse_header_line("X-Env: dev").value(), (HeaderLine{"X-Env", "dev"}));
  // The split is at the first colon, so later ones belong to the value, and white space is trimmed
  // on both sides. An empty value is allowed, an empty name is not.
  EXPECT_EQ(parse_header_line(" X-A :  a: b \t").value(), (HeaderLine{"X-A", "a: b"}));
  EXPECT_EQ(parse_header_line("X-Empty:").value(), (HeaderLine{"X-Empty", ""}));
  const std::string line_hint = "' (yêu cầu dạng 'Tên: giá trị')";
  // A line break inside a value would start another header in the message, so it is refused
  // together with other control characters.
  for (const char* bad : {"X-A", ": v", "X A: v", "X-A: a\r\nEvil: 1", "X-A: a\nb", "X-A: \x7f"}) {
    auto line = parse_header_line(bad);
    ASSERT_FALSE(line.ok()) << bad;
    // rfind with position 0 tests only the start of the message, as the rest differs with each
    // input.
    EXPECT_EQ(line.error().message().rfind("tiêu đề HTTP không hợp lệ '", 0), 0u) << line.error().message();
  }
  EXPECT_EQ(parse_header_line("X-A: \x1b[2J").error().message(),
            "tiêu đề HTTP không hợp lệ 'X-A: \\x1b[2J" + line_hint);

  EXPECT_EQ(parse_header_name(" Server ").value(), "Server");
  EXPECT_EQ(parse_header_name("a b").error().message(), "tên tiêu đề HTTP không hợp lệ 'a b'");
  EXPECT_FALSE(parse_header_name("").ok());
  EXPECT_FALSE(parse_header_name("X:Y").ok());

  EXPECT_EQ(parse_host_header("rewrite").value(), "rewrite");
  // The keyword is stored in lower case whatever its spelling, so later code can compare it
  // directly.
  EXPECT_EQ(parse_host_header(" ReWrite ").value(), "rewrite");
  EXPECT_EQ(parse_host_header("app.local:8080").value(), "app.local:8080");
  EXPECT_EQ(parse_host_header("a b").error().message(),
            "giá trị Host không hợp lệ 'a b' (dùng rewrite hoặc tên máy, VD: app.local)");
  EXPECT_FALSE(parse_host_header("").ok());
  EXPECT_FALSE(parse_host_header("a\r\nX: y").ok());

  EXPECT_EQ(parse_server_name("api.internal").value(), "api.internal");
  // Trimming leaves nothing here, but the message quotes the text as it was typed.
  EXPECT_EQ(parse_server_name(" ").error().message(), "tên máy chủ TLS không hợp lệ ' '");

  EXPECT_EQ(parse_file_path("ca.pem", "/etc/app").value(), "/etc/app/ca.pem");
  // An absolute path ignores the folder and is still cleaned up, /x/../ca.pem to /ca.pem. With an
  // empty folder a relative path stays relative.
  EXPECT_EQ(parse_file_path("/x/../ca.pem", "/etc/app").value(), "/ca.pem");
  EXPECT_EQ(parse_file_path("ca.pem", "").value(), "ca.pem");
  EXPECT_EQ(parse_file_path(" ", "/etc").error().message(), "đường dẫn tệp trống");

  EXPECT_EQ(parse_proxy_protocol("v1").value(), ProxyProtocol::V1);
  EXPECT_EQ(parse_proxy_protocol(" V2 ").value(), ProxyProtocol::V2);
  EXPECT_EQ(parse_proxy_protocol("v3").error().message(), "PROXY protocol phải là v1 hoặc v2 (nhận được 'v3')");
}

// Which options each protocol and kind of origin takes.
TEST(OriginCheck, OptionsThatDoNotFitAreRefused) {
  const std::string tls_only = "tùy chọn --origin-ca/--origin-server-name/--origin-insecure chỉ dùng cho https://";
  // Each of these sets a single option, so a refusal in the table has only one possible cause.
  OriginOptions host_header;
  host_header.host_header = "rewrite";
  OriginOptions response_edit;
  response_edit.response_header_remove = {"Server"};
  OriginOptions proxy;
  proxy.proxy_protocol = ProxyProtocol::V2;
  OriginOptions listing;
  listing.file_listing = true;
  OriginOptions insecure;
  insecure.tls.insecure = true;
  OriginOptions forwarded;
  forwarded.forwarded_headers = true;
  const OriginAddress port = tcp("127.0.0.1", "3000");
  const OriginAddress https = tcp("localhost", "8443", OriginKind::Tls);
  const OriginAddress sock = at(OriginKind::Unix, "/run/a.sock");
  const OriginAddress folder = at(OriginKind::Folder, "/srv");
  // A static folder has no local service to receive an edited request or a PROXY header, so those
  // are refused there, while edits to the response are fine. TLS options need an https target. TCP
  // also takes sockets and the PROXY protocol, but no HTTP edits, and UDP takes a plain host and
  // port without options.
  const struct {
    TunnelProtocol protocol;
    OriginAddress address;
    OriginOptions options;
    std::string error;  // empty: accepted
  } cases[] = {
      {TunnelProtocol::Http, port, {}, ""},
      {TunnelProtocol::Http, port, host_header, ""},
      {TunnelProtocol::Http, sock, forwarded, ""},
      {TunnelProtocol::Http, https, insecure, ""},
      {TunnelProtocol::Http, folder, listing, ""},
      {TunnelProtocol::Http, folder, response_edit, ""},
      {TunnelProtocol::Http, port, proxy, ""},
      {TunnelProtocol::Tcp, port, proxy, ""},
      {TunnelProtocol::Tcp, sock, proxy, ""},
      {TunnelProtocol::Udp, port, {}, ""},
      {TunnelProtocol::Http, port, insecure, tls_only},
      {TunnelProtocol::Http, sock, insecure, tls_only},
      {TunnelProtocol::Http, port, listing, "tùy chọn --file-listing chỉ dùng cho thư mục tĩnh"},
      {TunnelProtocol::Http, folder, host_header,
       "tùy chọn sửa tiêu đề yêu cầu/--proxy-protocol chỉ dùng cho dịch vụ cục bộ, không dùng với thư mục tĩnh"},
      {TunnelProtocol::Http, folder, proxy,
       "tùy chọn sửa tiêu đề yêu cầu/--proxy-protocol chỉ dùng cho dịch vụ cục bộ, không dùng với thư mục tĩnh"},
      {TunnelProtocol::Tcp, folder, {}, "tùy chọn thư mục tĩnh chỉ dùng cho tunnel HTTP"},
      {TunnelProtocol::Tcp, https, {}, "tùy chọn https:// chỉ dùng cho tunnel HTTP"},
      {TunnelProtocol::Tcp, port, response_edit, "tùy chọn sửa tiêu đề HTTP chỉ dùng cho tunnel HTTP"},
      {TunnelProtocol::Tcp, port, insecure, tls_only},
      {TunnelProtocol::Udp, sock, {}, "tùy chọn unix:/https:/thư mục chỉ dùng cho tunnel HTTP hoặc TCP"},
      {TunnelProtocol::Udp, port, proxy, "tùy chọn của dịch vụ cục bộ chỉ dùng cho tunnel HTTP hoặc TCP"},
  };
  for (const auto& c : cases) {
    const Status fits = check_origin(c.protocol, Origin{c.address, c.options});
    // Names the row in a failure, since the rows carry no label of their own.
    const std::string what = std::string(proto::to_string(c.protocol)) + " " + origin_target_text(c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(fits.ok()) << what << ": " << fits.error().message();
    } else {
      ASSERT_FALSE(fits.ok()) << what;
      EXPECT_EQ(fits.error().message(), c.error) << what;
    }
  }
}

}  // namespace
}  // namespace orvantis::config
