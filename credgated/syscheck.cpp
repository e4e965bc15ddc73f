#include "syscheck.h"

#include <crypt.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "outcome.h"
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
        auth_set_cause(CAUSE_DENIED);
        if (asprintf(&reply, "NO Invalid %susername", what) < 0) return nullptr;
        return reply;
    }
    if (verbose()) {
        errno = err;
        syslog(LOG_DEBUG, "DEBUG: %s: %s(%s) failure: %m", fn, call,
               escape_ctl(login, esc, sizeof esc));
    }
    auth_set_cause(CAUSE_BACKEND);
    if (asprintf(&reply, "NO Username %slookup failure: %s", what, strerror(err)) < 0 &&
        asprintf(&reply,
                 "NO Username %slookup failure: unknown error (ENOMEM formatting strerror())",
                 what) < 0)
        return nullptr;
    return reply;
}

bool hash_matches(const char *password, const char *stored) {
    if (!stored) return false;
    // crypt_data is large (32 KiB): one per process, off the stack, zero as
    // crypt_r wants it and wiped back to zero after each use, so no request
    // pays for zeroing it twice. A serving process checks one at a time.
    static struct crypt_data data;
    const char *h = crypt_r(password, stored, &data);
    bool ok = h && h[0] != '*' && strcmp(h, stored) == 0;
    wipe(&data, sizeof data);
    return ok;
}
