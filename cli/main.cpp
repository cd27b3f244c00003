/*
 * Hands the arguments to run_process and returns its exit status.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { return orvantis::cli::run_process(argc, argv); }
