#pragma once
// Ends a libcurl transfer early when the runtime that awaits it is torn down
// (see blocking.hpp), so that shutting down never waits out a slow server.

#include <curl/curl.h>

#include "platform/blocking.hpp"

namespace orvantis::platform {

inline void stop_transfer_with_runtime(CURL* curl) {
  curl_xferinfo_callback check = [](void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    return blocking_stop_requested() ? 1 : 0;
  };
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace orvantis::platform
