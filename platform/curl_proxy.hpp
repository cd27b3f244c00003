#pragma once
// Gives a libcurl handle the proxy the program chose (net/proxy.hpp), so that
// libcurl reads no proxy variable of its own: "" means no proxy at all.

#include <curl/curl.h>

#include <string>

namespace orvantis::platform {

inline void use_curl_proxy(CURL* curl, const std::string& proxy) {
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // The rule already applied no_proxy: an empty list keeps libcurl from doing so again.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
}

}  // namespace orvantis::platform
