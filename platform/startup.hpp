#pragma once
// What the process entry sets up before anything is parsed or printed.

#include <string>
#include <vector>

namespace orvantis::platform {

// The arguments after the program name, as UTF-8. On Windows they are taken
// from the UTF-16 command line: the narrow argv is in the ANSI code page and
// loses every character outside it.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes the console show the UTF-8 the program writes (Windows: code page 65001).
void prepare_console();

// Closes the console window when it was made for this process alone, as for the
// tray started at log-on; a console shared with a shell stays. Windows only.
void release_own_console();

}  // namespace orvantis::platform
