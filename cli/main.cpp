#include "platform/console.hpp"
int main() { orvantis::console::out("orvantis\n"); return 0; }
