/*
 * Copies the argument bytes unchanged; the console calls do nothing here.
 */
#include "platform/startup.hpp"

namespace orvantis::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  // With argc 0 both ends equal argv, giving an empty list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepare_console() {}
void release_own_console() {}

}  // namespace orvantis::platform
