/*
 * Judges each request head of a tunnel and either lets it through with the visitor's identity or
 * returns a complete answer. Without a valid session, start stores a pending entry under a random
 * state and redirects to the provider. The visitor's return reaches callback, which takes that
 * entry out, compares its binding with the login cookie and has finish exchange the code and check
 * the identity before a session cookie is issued. Sessions live in the signed cookie alone; the
 * pending entries and the current key set are the shared state, and the mutex guards both.
 */
#include "client/oidc_gate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "client/oidc_cookie.hpp"
#include "client/oidc_pages.hpp"
#include "client/session_log.hpp"
#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

namespace http = boost::beast::http;

// In bytes. The path is stored with the pending sign-in, so this bounds what a long request target
// can make the map hold: 1024 entries of 2048 bytes are 2 MiB of paths at most.
constexpr std::size_t kMaxReturnPath = 2048;

// Wall time rather than a steady clock, because the expiry is written into a cookie as Unix
// seconds.
std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::wall_now().time_since_epoch()).count();
}

// Drops the scheme and everything from the first slash on; a port stays part of the result.
// Session cookies are made and read with this same value, so both sides have to derive it here.
std::string host_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

// Goes by the tunnel's public URL, the one the browser sees, and decides whether cookies get the
// Secure attribute.
bool is_secure(const GateContext& context) { return context.public_url.starts_with("https://"); }

// kCallbackPath starts with a slash, so the base must not end in one, or the redirect URI would
// contain two.
std::string trimmed_base(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Every Cookie header of the request as one value.
std::string cookies_of(const HttpRequestHead& head) {
  std::string out;
  for (const auto& field : head.base()) {
    if (field.name() != http::field::cookie) continue;
    if (!out.empty()) out.append("; ");
    out.append(field.value());
  }
  return out;
}

// Returns a view into `target`, as query_of does, so the string behind it must outlive the result.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  // Without this test, npos + 1 would wrap to 0 and the whole target would pass for the query.
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The step in the inspector's list: method and path only (no code, state or cookie).
void record_step(const GateContext& context, const HttpRequestHead& head, std::string_view path, unsigned status) {
  if (!context.recorder) return;
  const std::string host(head[http::field::host]);
  context.recorder->record_request({0,
                                    context.tunnel_id,
                                    {},
                                    std::string(head.method_string()),
                                    std::string(path),
                                    host.empty() ? std::nullopt : std::optional(host),
                                    static_cast<std::uint16_t>(status),
                                    0,
                                    0,
                                    0,
                                    context.peer_ip});
}

// The counter is chosen by a pointer to member. Relaxed order is enough for a tally that no other
// data depends on.
void count(std::atomic<std::uint64_t> inspector::TunnelCounters::*member, const GateContext& context) {
  if (context.counters) (context.counters->*member).fetch_add(1, std::memory_order_relaxed);
}

// Malformed JSON, a missing member and a non-string member all give an empty string, which the
// callers test for.
std::string member_of(const std::string& body, const char* name) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains(name) || !doc[name].is_string()) return {};
  return doc[name].get<std::string>();
}

// The provider's `error` code, cut to 64 bytes and passed through text::printable because it ends
// up in a log entry.
std::string provider_error_of(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_string()) return {};
  return text::printable(doc["error"].get<std::string>().substr(0, 64));
}

}  // namespace

// Browsers take "//host" and "/\host" for another site, hence the tests on the second character.
// The character test also keeps spaces and line breaks out of the Location header this value ends
// in; where char is signed, bytes from 0x80 up are negative and fail it too. So "/a?b=1" is kept,
// while "//x" becomes "/".
std::string safe_return_path(std::string_view target) {
  const bool ok = target.starts_with('/') && !target.starts_with("//") && !target.starts_with("/\\") &&
                  target.size() <= kMaxReturnPath && !target.starts_with("/.orvantis/") &&
                  std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c != 0x7F && c != '\\'; });
  return ok ? std::string(target) : std::string("/");
}

SignIn::SignIn(SignInSetup setup, KeySet keys, Fetch fetch, UnixNow now)
    : setup_(std::move(setup)), fetch_(std::move(fetch)), now_(now ? std::move(now) : UnixNow(wall_seconds)),
      keys_(std::make_shared<const KeySet>(std::move(keys))) {}

// Includes entries that have expired, since they leave the map only through a callback or when
// room is needed.
std::size_t SignIn::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// The order matters: identity headers are stripped first, then the sign-in's own paths are
// handled, and only then is a session required. The callback has to come before the session check
// because a visitor returning from the provider has no session yet.
boost::asio::awaitable<std::optional<std::string>> SignIn::judge(HttpRequestHead& head, const GateContext& context) {
  // What the visitor sent under these names could claim anyone.
  head.erase("X-Forwarded-Email");
  head.erase("X-Forwarded-User");
  const std::string target(head.target());
  const std::string_view path = path_of(target);
  if (path == kCallbackPath) co_return co_await callback(head, context);
  const bool head_only = head.method() == http::verb::head;
  const std::string cookies = cookies_of(head);
  // Answered before the session is read, so logging out works with an expired or missing session
  // too.
  if (path == kLogoutPath) {
    record_step(context, head, kLogoutPath, 200);
    const std::vector<std::string> cleared{set_cookie(kSessionCookie, "", 0, is_secure(context))};
    co_return page_answer(200, "Đã đăng xuất", "Phiên đăng nhập đã kết thúc.", cleared, head_only);
  }
  // A missing cookie and one that read_session_cookie rejects end the same way, in a new sign-in.
  const auto value = cookie_value(cookies, kSessionCookie);
  const auto session =
      value ? read_session_cookie(*value, setup_.session_key, host_of(context.public_url), now_()) : std::nullopt;
  if (!session) co_return start(head, context);
  // Checked on every request and not just at sign-in, so a session cookie that is still valid
  // gives no access once its address is off the list.
  if (!config::email_allowed(setup_.options.allow_email, session->email))
    co_return refusal(session->email, head, context);
  // The header is removed whole and set again only if other cookies remain, so the origin receives
  // neither the session cookie nor an empty Cookie header.
  head.erase(http::field::cookie);
  if (const std::string rest = without_own_cookies(cookies); !rest.empty()) head.set(http::field::cookie, rest);
  head.set("X-Forwarded-Email", session->email);
  head.set("X-Forwarded-User", session->subject);
  co_return std::nullopt;
}

std::optional<std::string> SignIn::start(const HttpRequestHead& head, const GateContext& context) {
  const bool head_only = head.method() == http::verb::head;
  // After a redirect the browser comes back with a GET and the body would be lost, so other
  // methods get a 401 instead.
  if (head.method() != http::verb::get && !head_only) {
    record_step(context, head, path_of(head.target()), 401);
    return page_answer(401, "Cần đăng nhập", "Hãy mở trang này trong trình duyệt để đăng nhập.", {}, false);
  }
  // Each value has its own job: `state` finds the pending entry again, `nonce` ties the ID token
  // to this sign-in, and `verifier` stays here until the code is exchanged, with only its hash in
  // the redirect.
  auto state = random_token();
  auto nonce = random_token();
  auto verifier = random_token();
  auto fresh_binding = random_token();
  if (!state || !nonce || !verifier || !fresh_binding)
    return page_answer(502, "Lỗi đăng nhập", "Không tạo được phiên đăng nhập.", {}, head_only);
  // A browser that has begun a sign-in keeps its binding, so that sign-ins
  // begun side by side (two tabs) all come back.
  const std::string binding = cookie_value(cookies_of(head), kLoginCookie).value_or(*fresh_binding);
  // The token endpoint compares this with the URI sent along with the code, so callback has to
  // build it in exactly the same way.
  const std::string redirect_uri = trimmed_base(context.public_url) + std::string(kCallbackPath);
  {
    std::lock_guard lock(mutex_);
    // Each entry gets the same lifetime, so the earliest expiry marks the oldest one. The map is
    // not empty here, which makes the iterator from min_element valid to erase.
    if (pending_.size() >= kMaxPending) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
      pending_.erase(oldest);
    }
    // The return path is filtered before it is stored; callback later redirects to it without
    // another check.
    pending_[*state] = {binding, *nonce, *verifier, safe_return_path(head.target()), now_() + kLoginSecs};
  }
  const std::string& endpoint = setup_.provider.authorization_endpoint;
  // The provider's endpoint may already carry a query, in which case the parameters are appended
  // with "&".
  std::string location = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&");
  location += "response_type=code&client_id=" + form_encode(setup_.options.client_id);
  location += "&redirect_uri=" + form_encode(redirect_uri);
  location += "&scope=" + form_encode(setup_.options.scope_text());
  // The state, nonce and challenge are base64url text and need no form encoding.
  location += "&state=" + *state + "&nonce=" + *nonce;
  location += "&code_challenge=" + pkce_challenge(*verifier) + "&code_challenge_method=S256";
  record_step(context, head, path_of(head.target()), 302);
  return redirect_answer(location, {set_cookie(kLoginCookie, binding, kLoginSecs, is_secure(context))});
}

// Removes the entry before looking at its expiry, so a state can be used once at most, whatever
// the outcome. An entry begun at 1000 expires at 1600, and a callback arriving at 1600 is already
// too late.
std::optional<SignIn::Pending> SignIn::take_pending(const std::string& state) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(state);
  if (it == pending_.end()) return std::nullopt;
  Pending found = std::move(it->second);
  pending_.erase(it);
  if (found.expires <= now_()) return std::nullopt;
  return found;
}

boost::asio::awaitable<std::string> SignIn::callback(const HttpRequestHead& head, const GateContext& context) {
  const std::string target(head.target());
  const std::string_view query = query_of(target);
  if (auto error = query_param(query, "error"))
    co_return bad_callback(head, context, "nhà cung cấp trả lỗi " + text::printable(error->substr(0, 64)));
  const auto state = query_param(query, "state");
  const auto code = query_param(query, "code");
  const auto binding = cookie_value(cookies_of(head), kLoginCookie);
  if (!state || !code || code->empty() || !binding)
    co_return bad_callback(head, context, "thiếu code, state hoặc cookie");
  auto pending = take_pending(*state);
  // A state alone is not enough: the login cookie must hold the binding stored with it, so a
  // callback link opened in another browser fails. The entry is used up by the failed attempt as
  // well.
  if (!pending || !equal_in_constant_time(pending->binding, *binding))
    co_return bad_callback(head, context, "state không khớp với trình duyệt này");
  // Copied out now because `pending` is moved into finish below.
  const std::string return_to = pending->return_to;
  const std::string redirect_uri = trimmed_base(context.public_url) + std::string(kCallbackPath);
  auto identity = co_await finish(*code, std::move(*pending), redirect_uri);
  if (!identity) co_return bad_callback(head, context, identity.error().full_text());
  // The allow list is applied before any session cookie is made.
  if (!config::email_allowed(setup_.options.allow_email, identity->email))
    co_return refusal(identity->email, head, context);
  const SessionClaims claims{identity->email, identity->subject, host_of(context.public_url), now_() + kSessionSecs};
  const bool secure = is_secure(context);
  const std::vector<std::string> cookies{
      set_cookie(kSessionCookie, make_session_cookie(claims, setup_.session_key), kSessionSecs, secure),
      set_cookie(kLoginCookie, "", 0, secure)};
  count(&inspector::TunnelCounters::oidc_sign_ins, context);
  record_step(context, head, kCallbackPath, 302);
  session_log().info("đăng nhập OIDC thành công", {{"tunnel_id", context.tunnel_id}, {"email", identity->email}});
  co_return redirect_answer(return_to, cookies);
}

// Redeems the code and returns an identity whose address has passed require_verified_email. The
// arguments are taken by value so that they live in the coroutine's frame across its waits.
boost::asio::awaitable<Result<Identity>> SignIn::finish(std::string code, Pending pending, std::string redirect_uri) {
  FetchRequest request;
  request.url = setup_.provider.token_endpoint;
  request.form_body = "grant_type=authorization_code&code=" + form_encode(code) +
                      "&redirect_uri=" + form_encode(redirect_uri) + "&code_verifier=" + pending.verifier;
  // OAuth wants the client id and secret form-encoded before they are joined, so a colon inside
  // the id cannot be mistaken for the separator.
  request.authorization =
      "Basic " + base64_encode(form_encode(setup_.options.client_id) + ":" + form_encode(setup_.client_secret));
  auto answer = co_await fetch_(std::move(request));
  if (!answer) co_return answer.error().context("không đổi được mã đăng nhập");
  if (answer->status != 200) {
    std::string why = "nhà cung cấp từ chối mã đăng nhập (HTTP " + std::to_string(answer->status);
    if (const std::string error = provider_error_of(answer->body); !error.empty()) why += ": " + error;
    co_return Error(why + ")");
  }
  std::string id_token = member_of(answer->body, "id_token");
  if (id_token.empty()) co_return Error("nhà cung cấp không trả ID token");
  auto identity = co_await verified(std::move(id_token), std::move(pending.nonce));
  if (!identity) co_return identity;
  // Userinfo is asked only when the ID token has no address and the provider offers the endpoint.
  // Its result replaces the identity whole.
  if (identity->email.empty() && !setup_.provider.userinfo_endpoint.empty()) {
    std::string access_token = member_of(answer->body, "access_token");  // named: the GCC 12 rule
    identity = co_await with_userinfo(std::move(*identity), std::move(access_token));
  }
  if (!identity) co_return identity;
  // Comes last so that the address is tested whichever source it came from.
  if (auto email = require_verified_email(*identity); !email) co_return email.error();
  co_return identity;
}

// The address from the userinfo endpoint, when the ID token carries none
// (the scope's claims are the userinfo's when an access token is issued).
boost::asio::awaitable<Result<Identity>> SignIn::with_userinfo(Identity identity, std::string access_token) {
  // Without an access token the identity goes back unchanged, its address still empty, and finish
  // decides on it.
  if (access_token.empty()) co_return identity;
  FetchRequest request{setup_.provider.userinfo_endpoint, std::nullopt, "Bearer " + access_token};
  auto answer = co_await fetch_(std::move(request));
  if (!answer) co_return answer.error().context("không đọc được userinfo");
  if (answer->status != 200) co_return Error("userinfo trả HTTP " + std::to_string(answer->status));
  co_return read_userinfo(answer->body, identity.subject);
}

boost::asio::awaitable<Result<Identity>> SignIn::verified(std::string id_token, std::string nonce) {
  std::shared_ptr<const KeySet> keys;
  {
    // Copies the pointer only, so the check runs on its own snapshot while another sign-in may
    // swap in a newer set. The lock must not be held across a co_await, since the coroutine may
    // resume on another thread.
    std::lock_guard lock(mutex_);
    keys = keys_;
  }
  const TokenExpectations expect{setup_.provider.issuer, setup_.options.client_id, nonce, now_()};
  auto identity = verify_id_token(id_token, *keys, expect);
  // Only an unknown key is worth a reload; any other failure is final.
  if (identity || identity.error().message() != kUnknownKey) co_return identity;
  // A key not seen yet: the provider has rotated its keys. The token came
  // from the token endpoint itself, so only the provider can cause a read.
  auto text = co_await fetch_jwks(fetch_, setup_.provider.jwks_uri);
  if (!text) co_return text.error();
  auto fresh = KeySet::parse(*text);
  if (!fresh) co_return fresh.error();
  keys = std::make_shared<const KeySet>(std::move(*fresh));
  {
    // Two sign-ins may reload at the same time; each goes on with the set it fetched, and the last
    // one stored stays for later requests.
    std::lock_guard lock(mutex_);
    keys_ = keys;
  }
  session_log().info("đã tải lại JWKS của nhà cung cấp OIDC", {{"keys", std::to_string(keys->size())}});
  // The second result stands whatever it is, so one sign-in causes one reload at most.
  co_return verify_id_token(id_token, *keys, expect);
}

// Serves both a signed-in visitor whose address is not on the list and a sign-in that has just
// ended with such an address.
std::string SignIn::refusal(const std::string& email, const HttpRequestHead& head, const GateContext& context) {
  count(&inspector::TunnelCounters::oidc_refusals, context);
  session_log().info("địa chỉ email không nằm trong danh sách cho phép",
                     {{"tunnel_id", context.tunnel_id}, {"email", email}});
  record_step(context, head, path_of(head.target()), 403);
  const std::vector<std::string> cookies{set_cookie(kLoginCookie, "", 0, is_secure(context))};
  return page_answer(403, "Không được phép truy cập", email + " không có quyền mở trang này.", cookies, false);
}

// `why` goes to the log only; the visitor sees a fixed text. The step is recorded under the bare
// callback path, which keeps the code and state out of the list.
std::string SignIn::bad_callback(const HttpRequestHead& head, const GateContext& context, const std::string& why) {
  count(&inspector::TunnelCounters::oidc_bad_callbacks, context);
  session_log().info("lượt quay về đăng nhập OIDC không hợp lệ", {{"tunnel_id", context.tunnel_id}, {"error", why}});
  record_step(context, head, kCallbackPath, 400);
  return page_answer(400, "Đăng nhập không thành công", "Hãy mở lại trang để đăng nhập lại.", {}, false);
}

}  // namespace orvantis::client
