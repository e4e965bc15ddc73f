// Text from outside made safe to print on one line: below both the SASL
// tools and libmechkit, which print and log file names and messages.
#pragma once

#include <string>

// in with every byte below 0x20 and 0x7f written as \xNN, so nothing from
// outside can forge a line.
std::string ctlescape(const char *in);
