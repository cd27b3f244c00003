#include "tools/dev-edge/options.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <functional>
#include <map>

namespace orvantis::dev_edge {
namespace {

constexpr std::string_view usage =
    "usage: orvantis-dev-edge [options]\n"
    "  --listen ADDR:PORT        control listener (default 127.0.0.1:4443; port 0 = any)\n"
    "  --admin ADDR:PORT         admin listener (default 127.0.0.1:0)\n"
    "  --public-bind ADDR        address of the public listeners (default 127.0.0.1)\n"
    "  --public-host HOST        host put into public URLs (default 127.0.0.1)\n"
    "  --public-base-port N      first public port, counting up (default 0 = any)\n"
    "  --allow-remote            allow non-loopback addresses above\n"
    "  --cert FILE --key FILE    TLS certificate and key (default: generated, self-signed)\n"
    "  --cert-out FILE           write the certificate in use to FILE (PEM)\n"
    "  --reject CODE             answer hellos with ServerReject CODE (e.g. QuotaExceeded)\n"
    "  --reject-message TEXT     message of the rejection\n"
    "  --reject-times N          reject only the first N hellos\n"
    "  --token TOKEN             reject other tokens as Unauthorized\n"
    "  --heartbeat SECS          heartbeat interval asked of clients (default 15)\n"
    "  --speed BPS               speed_limit_bps of every endpoint (default 0)\n"
    "  --auth MODE               auth_mode of every endpoint (default none)\n"
    "  --free-tier               mark endpoints as free tier\n"
    "  --edge-code NAME          edge_code of ServerHello (default dev-local)\n"
    "  --echo-target HOST:PORT   answer with this local_target instead of the requested one\n"
    "  --no-back-pressure        let stream windows grow past the connection's budget and buffers fill while a\n"
    "                            visitor does not read\n";

// The whole text must be a decimal number that fits T: "80x", " 80", "+80" and, for a 16-bit
// field, "65536" all fail. On "80x" out has already become 80 when false is returned, so callers
// must drop it on failure.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

using Setter = std::function<std::optional<std::string>(Options&, const std::string&)>;

// Makes a setter bound to one field; T follows from the field, and so does the accepted range. A
// setter returns nothing on success and the problem on failure, to which parse_options adds the
// option's name.
template <class T>
Setter number(T Options::*field) {
  return [field](Options& o, const std::string& v) -> std::optional<std::string> {
    if (!parse_number(v, o.*field)) return "not a valid number: " + v;
    return std::nullopt;
  };
}

// Takes any text, also an empty one; values that need a rule get it later in check or in a setter
// of their own.
Setter text(std::string Options::*field) {
  return [field](Options& o, const std::string& v) -> std::optional<std::string> {
    o.*field = v;
    return std::nullopt;
  };
}

// Built on the first call and kept. A new option that takes a value needs an entry here and a line
// in usage; parse_options itself stays as it is.
const std::map<std::string, Setter, std::less<>>& valued_options() {
  static const std::map<std::string, Setter, std::less<>> table{
      {"--listen", text(&Options::listen)},
      {"--admin", text(&Options::admin)},
      {"--public-bind", text(&Options::public_bind)},
      {"--public-host", text(&Options::public_host)},
      {"--public-base-port", number(&Options::public_base_port)},
      {"--cert", text(&Options::cert_file)},
      {"--key", text(&Options::key_file)},
      {"--cert-out", text(&Options::cert_out)},
      {"--reject",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         // The lookup result is stored before it is tested; an unknown name leaves reject empty,
         // but the error returned next ends the parse.
         o.reject = reject_code_from_name(v);
         if (!o.reject) return "unknown rejection code: " + v;
         return std::nullopt;
       }},
      {"--reject-message", text(&Options::reject_message)},
      {"--reject-times", number(&Options::reject_times)},
      {"--token", text(&Options::token)},
      {"--heartbeat", number(&Options::heartbeat_secs)},
      {"--speed", number(&Options::speed_bps)},
      {"--auth", text(&Options::auth_mode)},
      {"--edge-code", text(&Options::edge_code)},
      {"--echo-target",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         o.echo_target = v;
         return std::nullopt;
       }},
  };
  return table;
}

// Flags can only be switched on: parse_options sets the member to true and refuses a value, so
// "--free-tier=false" is an error.
const std::map<std::string, bool Options::*, std::less<>>& flags() {
  static const std::map<std::string, bool Options::*, std::less<>> table{
      {"--allow-remote", &Options::allow_remote},
      {"--free-tier", &Options::free_tier},
      {"--no-back-pressure", &Options::no_back_pressure},
  };
  return table;
}

// Needs the finished Options, since --allow-remote may stand after the address it permits.
std::optional<std::string> check(const Options& o) {
  // Unequal means that exactly one of the two is empty. make_server_context relies on this, as it
  // looks at cert_file alone to decide whether to generate a pair.
  if (o.cert_file.empty() != o.key_file.empty()) return "--cert and --key go together";
  for (const auto* addr : {&o.listen, &o.admin}) {
    auto hp = parse_host_port(*addr);
    if (!hp) return hp.error().message();
    if (!o.allow_remote && !is_loopback_address(hp->host)) {
      return *addr + " is not a loopback address (use --allow-remote)";
    }
  }
  boost::system::error_code ec;
  // public_bind has no port, so it is parsed directly and not through parse_host_port. Code that
  // binds tunnels later parses it again without handling an error.
  boost::asio::ip::make_address(o.public_bind, ec);
  if (ec) return "not an IP address: " + o.public_bind;
  if (!o.allow_remote && !is_loopback_address(o.public_bind)) {
    return o.public_bind + " is not a loopback address (use --allow-remote)";
  }
  return std::nullopt;
}

}  // namespace

// Tries the numeric values from 0 up to InternalError, so InternalError must stay the highest
// code; one numbered above it would not be found by name.
std::optional<proto::RejectCode> reject_code_from_name(std::string_view name) {
  for (std::uint32_t i = 0; i <= static_cast<std::uint32_t>(proto::RejectCode::InternalError); ++i) {
    auto code = static_cast<proto::RejectCode>(i);
    if (proto::to_string(code) == name) return code;
  }
  return std::nullopt;
}

Result<HostPort> parse_host_port(std::string_view text) {
  // The last colon splits, because an IPv6 address has colons of its own: "[::1]:443" gives
  // "[::1]" and "443". A bare "::1" splits into ":" and "1" and then fails as an address.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("expected ADDR:PORT: " + std::string(text));
  std::string host(text.substr(0, colon));
  // make_address wants the address without brackets. The size test keeps a lone "[" from being
  // cut.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  HostPort out{host, 0};
  if (!parse_number(text.substr(colon + 1), out.port)) return Error("bad port in " + std::string(text));
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) return Error("not an IP address: " + host);
  return out;
}

bool is_loopback_address(std::string_view host) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // The first '=' splits, so a value may contain more of them: "--token=a=b" gives "--token" and
    // "a=b". Without the leading "--" the argument stays whole.
    if (auto eq = name.find('='); eq != std::string::npos && name.starts_with("--")) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help ends the parse at once and hides mistakes further right; a mistake further left is
    // reported first.
    if (name == "--help" || name == "-h") return Error(std::string(usage), {"help"});
    if (auto flag = flags().find(name); flag != flags().end()) {
      if (value) return Error(name + " takes no value");
      o.*(flag->second) = true;
      continue;
    }
    auto it = valued_options().find(name);
    if (it == valued_options().end()) return Error("unknown option: " + name + "\n" + std::string(usage));
    // Tests for a missing value, not an empty one: "--token=" sets an empty token and does not
    // consume the next argument. Without '=', the next argument is the value whatever it looks
    // like, even if it starts with "--".
    if (!value) {
      if (i + 1 >= args.size()) return Error(name + " needs a value");
      value = args[++i];
    }
    // An option given twice runs its setter twice, so the last value stands.
    if (auto problem = it->second(o, *value)) return Error(name + ": " + *problem);
  }
  if (auto problem = check(o)) return Error(*problem);
  return o;
}

}  // namespace orvantis::dev_edge
