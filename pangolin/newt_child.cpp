/*
 * Formats the grant's endpoint, id and secret as entries ready for newt's environment.
 */
#include "pangolin/newt_child.hpp"

namespace orvantis::pangolin {

std::vector<std::string> newt_variables(const control::NewtGrant& grant) {
  return {"PANGOLIN_ENDPOINT=" + grant.endpoint, "NEWT_ID=" + grant.newt_id, "NEWT_SECRET=" + grant.newt_secret};
}

}  // namespace orvantis::pangolin
