#pragma once
// Paths of the source tree and of the test programs this build made. They are
// compiled into one generated file of the build folder (tests/CMakeLists.txt),
// not into every test, so that the compiler cache serves a clone in any folder.

namespace orvantis::testing::paths {

const char* source_dir();
const char* dev_edge();      // empty where the build has no dev Edge
const char* yamux_peer();    // empty where the build has no Go peer
const char* newt_standin();  // the newt stand-in the program carries

}  // namespace orvantis::testing::paths
