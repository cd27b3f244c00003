#pragma once
// The JSON bodies of the inspector's API.

#include <string>
#include <vector>

#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"

namespace orvantis::inspector {

// {"items":[...],"total":n}, compact, records in the order given.
std::string requests_json(const std::vector<InspectorRecord>& records);
// The same list; an answer to a replay also carries "replay_of".
std::string requests_json(const std::vector<StoredRecord>& records);

// One record with its heads and bodies ("/api/requests/{id}").
std::string record_json(const StoredRecord& record);

// The session's tunnels and Edge link ("/api/tunnels"); `view` is absent when
// the inspector runs without a session.
std::string tunnels_json(const SessionView* view);

// A body as it is shown: its kept bytes as text when they are UTF-8 (a
// character cut at the keep limit is left out), else as base64.
struct BodyText {
  bool base64 = false;
  std::string data;
};
BodyText body_text(const CapturedBody& body);

// {"error":"..."} for the API's refusals.
std::string error_json(const std::string& message);

}  // namespace orvantis::inspector
