#pragma once
// One update run: manifest, asset, comparison, download, verification, swap.

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "updater/config.hpp"
#include "updater/outcome.hpp"

namespace orvantis::updater {

// Blocks on the network; never prints.
Result<UpdateOutcome> run_update_blocking(const UpdaterConfig& config);

// The same on the worker pool, leaving the Asio threads free.
boost::asio::awaitable<Result<UpdateOutcome>> run_update(UpdaterConfig config);

}  // namespace orvantis::updater
