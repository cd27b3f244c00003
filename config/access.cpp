#include "config/access.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "platform/text.hpp"

namespace orvantis::config {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kHashScheme = "pbkdf2-sha256";
constexpr std::uint32_t kHashIterations = 100'000;
constexpr std::uint32_t kMaxIterations = 10'000'000;  // a hostile file must not stall every request
constexpr std::size_t kMaxSecret = 1024;
constexpr std::uint32_t kMaxLimit = 1'000'000;

std::optional<std::uint32_t> parse_count(std::string_view text, std::uint32_t low, std::uint32_t high) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
  return value;
}

Error bad_cidr(std::string_view text) {
  return Error("dải địa chỉ không hợp lệ '" + text::printable(text) +
               "' (VD: 192.168.1.0/24, 203.0.113.7, 2001:db8::/32)");
}

bool has_controls(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The parts of a stored hash, when `secret` has that form.
struct HashParts {
  std::uint32_t iterations = 0;
  std::string salt;
  std::string digest;
};

std::optional<HashParts> hash_parts(std::string_view secret) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dollar = secret.find('$', start);
    parts.push_back(secret.substr(start, dollar - start));
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (parts.size() != 4 || parts[0] != kHashScheme) return std::nullopt;
  auto iterations = parse_count(parts[1], 1000, kMaxIterations);
  auto salt = text::base64_decode(parts[2]);
  auto digest = text::base64_decode(parts[3]);
  if (!iterations || !salt || !digest || salt->size() < 8 || digest->size() != SHA256_DIGEST_LENGTH)
    return std::nullopt;
  return HashParts{*iterations, std::move(*salt), std::move(*digest)};
}

std::string pbkdf2(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string plural(std::size_t n, const char* what) { return std::to_string(n) + " " + what; }

}  // namespace

std::string_view refusal_name(Refusal reason) {
  switch (reason) {
    case Refusal::Address: return "address";
    case Refusal::Auth: return "auth";
    case Refusal::Connections: return "conns";
    case Refusal::Rate: return "rate";
    case Refusal::Http2: return "http2";
  }
  return "?";
}

Result<Cidr> parse_cidr(std::string_view text) {
  const std::string_view t = text::trim_space(text);
  const std::size_t slash = t.find('/');
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(t.substr(0, slash)), ec);
  if (ec || t.empty() || t.find('%') != std::string_view::npos) return bad_cidr(text);  // no zone ids
  const unsigned full = address.is_v4() ? 32 : 128;
  unsigned prefix = full;
  if (slash != std::string_view::npos) {
    auto given = parse_count(t.substr(slash + 1), 0, full);
    if (!given) return bad_cidr(text);
    prefix = *given;
  }
  Cidr cidr;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), cidr.bytes.begin());
  } else if (address.to_v6().is_v4_mapped() && prefix >= 96) {
    const auto b = address.to_v6().to_bytes();
    std::copy(b.begin() + 12, b.end(), cidr.bytes.begin());
    prefix -= 96;
  } else {
    const auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), cidr.bytes.begin());
    cidr.v4 = false;
  }
  cidr.prefix = prefix;
  for (unsigned bit = prefix; bit < (cidr.v4 ? 32U : 128U); ++bit)
    if (cidr.bytes[bit / 8] & (0x80U >> (bit % 8))) return Error(bad_cidr(text).message() + ": có bit ngoài mặt nạ");
  return cidr;
}

std::string cidr_text(const Cidr& cidr) {
  if (cidr.v4) {
    ip::address_v4::bytes_type b{};
    std::copy_n(cidr.bytes.begin(), 4, b.begin());
    return ip::address_v4(b).to_string() + "/" + std::to_string(cidr.prefix);
  }
  return ip::address_v6(cidr.bytes).to_string() + "/" + std::to_string(cidr.prefix);
}

Result<Credential> parse_basic_auth(std::string_view text) {
  const std::size_t colon = text.find(':');
  const char* hint = " (yêu cầu dạng USER:PASSWORD)";
  if (colon == std::string_view::npos || colon == 0)
    return Error(std::string("--basic-auth/basic_auth thiếu tên người dùng hoặc dấu ':'") + hint);
  Credential credential{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)), false};
  if (has_controls(credential.user) || credential.user.size() > kMaxSecret)
    return Error("tên người dùng không hợp lệ '" + text::printable(credential.user) + "'");
  if (credential.secret.empty() || has_controls(credential.secret) || credential.secret.size() > kMaxSecret)
    return Error("mật khẩu của '" + text::printable(credential.user) + "' trống, quá dài hoặc có ký tự điều khiển");
  if (credential.secret.starts_with(std::string(kHashScheme) + "$")) {
    if (!hash_parts(credential.secret))
      return Error("mã băm mật khẩu của '" + text::printable(credential.user) +
                   "' không hợp lệ (tạo bằng `orvantis hash-password`)");
    credential.hashed = true;
  }
  return credential;
}

Result<RateLimit> parse_rate_limit(std::string_view text) {
  const std::string_view t = text::trim_space(text);
  const std::size_t slash = t.find('/');
  const std::string_view unit = slash == std::string_view::npos ? std::string_view() : t.substr(slash + 1);
  auto count = parse_count(t.substr(0, slash), 1, kMaxLimit);
  if (!count || (unit != "s" && unit != "m"))
    return Error("giới hạn tốc độ không hợp lệ '" + text::printable(text) + "' (VD: 10/s hoặc 600/m)");
  return RateLimit{*count, unit == "s" ? 1U : 60U};
}

Result<std::uint32_t> parse_conn_limit(std::string_view text) {
  auto count = parse_count(text::trim_space(text), 1, kMaxLimit);
  if (!count) return Error("số kết nối tối đa không hợp lệ '" + text::printable(text) + "' (từ 1 đến 1000000)");
  return *count;
}

std::string hash_password(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  return std::string(kHashScheme) + "$" + std::to_string(iterations) + "$" + text::base64_encode(salt) + "$" +
         text::base64_encode(pbkdf2(password, salt, iterations));
}

Result<std::string> hash_password(std::string_view password) {
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return Error("không tạo được muối ngẫu nhiên");
  return hash_password(password, salt, kHashIterations);
}

bool password_matches(const Credential& credential, std::string_view password) {
  if (credential.hashed) {
    const auto parts = hash_parts(credential.secret);
    if (!parts) return false;
    const std::string digest = pbkdf2(password, parts->salt, parts->iterations);
    return CRYPTO_memcmp(digest.data(), parts->digest.data(), digest.size()) == 0;
  }
  // Digests of equal length: the time says nothing of either password.
  const auto given = sha256(password), wanted = sha256(credential.secret);
  return CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

std::string access_summary(const AccessRules& rules) {
  std::vector<std::string> parts;
  if (!rules.basic_auth.empty()) parts.push_back("mật khẩu (" + plural(rules.basic_auth.size(), "người dùng") + ")");
  if (!rules.allow_cidr.empty()) parts.push_back("chỉ cho phép " + plural(rules.allow_cidr.size(), "dải IP"));
  if (!rules.deny_cidr.empty()) parts.push_back("chặn " + plural(rules.deny_cidr.size(), "dải IP"));
  if (rules.max_conns_per_ip) parts.push_back("tối đa " + std::to_string(*rules.max_conns_per_ip) + " kết nối/IP");
  if (rules.rate_limit)
    parts.push_back(std::to_string(rules.rate_limit->count) + (rules.rate_limit->per_seconds == 1 ? "/s" : "/m") +
                    " mỗi IP");
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

}  // namespace orvantis::config
