/*
 * Escapes byte by byte into a caller's buffer; the string form allocates for the worst case and
 * trims.
 */
#include "ctlescape.h"

#include <cstring>

const char *ctlescape_into(std::string_view in, char *out, size_t outsize) {
    if (outsize == 0) return out;
    static constexpr char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (unsigned char c : in) {
        // Backslash too, so an escape in the output always came from here.
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            // Room for four bytes and the final NUL: with outsize 5 one escape fits, with 4 none
            // does.
            if (o + 4 >= outsize) break;
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        } else {
            if (o + 1 >= outsize) break;
            out[o++] = static_cast<char>(c);
        }
    }
    out[o] = '\0';
    return out;
}

std::string ctlescape(const char *in) {
    // A byte grows to four at most, so nothing is cut.
    std::string out(4 * strlen(in) + 1, '\0');
    out.resize(strlen(ctlescape_into(in, out.data(), out.size())));
    return out;
}
