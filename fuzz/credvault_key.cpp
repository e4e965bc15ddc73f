// The user database's record key parser over arbitrary key bytes and
// buffer sizes: no access outside the buffers, and a key it accepts is
// exactly user NUL realm NUL property.
#include "allockey.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    // The first three bytes size the buffers (1 to 256), so short ones are hit.
    size_t max_user = data[0] + 1u, max_realm = data[1] + 1u, max_prop = data[2] + 1u;
    std::string key(reinterpret_cast<const char *>(data + 3), size - 3);
    // Heap buffers of the exact sizes, so the sanitizer sees any overrun.
    char *user = static_cast<char *>(malloc(max_user));
    char *realm = static_cast<char *>(malloc(max_realm));
    char *prop = static_cast<char *>(malloc(max_prop));
    int r = _credvault_parse_key(key.data(), key.size(), user, max_user, realm, max_realm, prop,
                                 max_prop);
    if (r == 0) {
        std::string rebuilt = std::string(user) + '\0' + realm + '\0' + prop;
        if (rebuilt != key) abort();
    }
    // Parts may be skipped with null buffers.
    int r2 = _credvault_parse_key(key.data(), key.size(), nullptr, 0, realm, max_realm, nullptr, 0);
    if (r == 0 && r2 != 0) abort();
    free(user);
    free(realm);
    free(prop);
    return 0;
}
