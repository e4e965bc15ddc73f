#include "syscheck.h"

#include <crypt.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils.h"

bool lookup_not_found(int err) {
    return err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM;
}

char *lookup_miss_verdict(const char *fn, const char *call, const char *what, const char *login,
                          int err) {
    char esc[ESC_BUF_LEN];
    char *reply = nullptr;
    if (lookup_not_found(err)) {
        if (verbose())
            syslog(LOG_DEBUG, "DEBUG: %s: %s(%s): invalid %susername", fn, call,
                   escape_ctl(login, esc, sizeof esc), what);
        if (asprintf(&reply, "NO Invalid %susername", what) < 0) return nullptr;
        return reply;
    }
    if (verbose()) {
        errno = err;
        syslog(LOG_DEBUG, "DEBUG: %s: %s(%s) failure: %m", fn, call,
               escape_ctl(login, esc, sizeof esc));
    }
    if (asprintf(&reply, "NO Username %slookup failure: %s", what, strerror(err)) < 0 &&
        asprintf(&reply,
                 "NO Username %slookup failure: unknown error (ENOMEM formatting strerror())",
                 what) < 0)
        return nullptr;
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
