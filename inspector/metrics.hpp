#pragma once
// "/metrics": the session's figures in the Prometheus text format (0.0.4).

#include <string>

#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"

namespace orvantis::inspector {

// `view` is absent when the inspector runs without a session.
std::string metrics_text(const SessionView* view, const InspectorStore& store);

}  // namespace orvantis::inspector
