#pragma once
// The series every Prometheus exporter carries beside its own: the build,
// and the process's memory, descriptors, CPU and start time.

#include <string>

#include "platform/process_stats.hpp"

namespace orvantis::inspector {

// Families in the text format (0.0.4); a figure absent from `stats` leaves
// its family out.
std::string process_metrics_text(const platform::ProcessStats& stats);

}  // namespace orvantis::inspector
