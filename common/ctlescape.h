// Text from outside made safe to print on one line: below both the SASL
// tools and libmechkit, which print and log file names and messages, and the
// daemon, which logs logins, replies and server answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Copies in into out with backslash and every byte outside printable ASCII
// (0x20 to 0x7e) written as \xNN, so nothing from outside can forge a line
// and each escape reads one way. Stops before a byte whose form would not
// fit whole; always NUL-terminates (outsize > 0); returns out.
const char *ctlescape_into(std::string_view in, char *out, size_t outsize);

// The same, whole, into a string of its own.
std::string ctlescape(const char *in);
