#include "syscheck.h"

#include <crypt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils.h"

bool lookup_not_found(int err) {
    return err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM;
}

char *lookup_failure_reply(const char *prefix, int err) {
    char *reply = nullptr;
    if (asprintf(&reply, "%s%s", prefix, strerror(err)) < 0) {
        char *fallback = nullptr;
        if (asprintf(&fallback, "%sunknown error (ENOMEM formatting strerror())", prefix) < 0)
            return nullptr;
        return fallback;
    }
    return reply;
}

bool hash_matches(const char *password, const char *stored) {
    if (!stored) return false;
    // crypt_data is large; keep it off the stack.
    auto *data = static_cast<struct crypt_data *>(calloc(1, sizeof(struct crypt_data)));
    if (!data) return false;
    const char *h = crypt_r(password, stored, data);
    bool ok = h && h[0] != '*' && strcmp(h, stored) == 0;
    wipe(data, sizeof *data);
    free(data);
    return ok;
}
