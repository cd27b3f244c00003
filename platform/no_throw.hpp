#pragma once
// The completion token of the program's waits: the result comes back as a
// tuple led by the error code, so a failed wait returns instead of throwing.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvantis::platform {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace orvantis::platform
