#pragma once
// The answers the sign-in gives in the origin's place: redirects and small
// Vietnamese pages, each a whole HTTP/1.1 answer that ends the connection.
// No I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantis::client {

std::string redirect_answer(std::string_view location, const std::vector<std::string>& set_cookies);
// A page of `status` with `title` and a `paragraph` (both escaped); no
// body for a HEAD request.
std::string page_answer(unsigned status, std::string_view title, std::string_view paragraph,
                        const std::vector<std::string>& set_cookies, bool head_only);

// RFC 3986 unreserved characters kept, everything else "%XX".
std::string form_encode(std::string_view text);
// One parameter of a query ("a=1&b=2", '+' as space), decoded; nothing when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace orvantis::client
