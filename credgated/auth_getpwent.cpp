#include "auth_getpwent.h"

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outcome.h"
#include "syscheck.h"
#include "utils.h"

namespace {
// Bounds the start-up walk: a directory-backed password database may be huge.
constexpr int SCAN_MAX = 10000;
}  // namespace

int auth_getpwent_init() {
    // An entry whose hash field is "x" keeps its hash in the shadow file:
    // this mechanism never sees it and refuses every right password.
    int total = 0, shadowed = 0;
    setpwent();
    while (total < SCAN_MAX) {
        struct passwd *pw = getpwent();
        if (!pw) break;
        ++total;
        if (pw->pw_passwd && strcmp(pw->pw_passwd, "x") == 0) ++shadowed;
    }
    endpwent();
    struct stat st;
    if (shadowed == 0 || stat(SHADOW, &st) != 0) return 0;
    // Through logger, so it also reaches standard error while that is kept.
    logger(LOG_WARNING, "auth_getpwent_init",
           "%d of %d accounts read from the password database keep their hash in %s (their "
           "password field is \"x\"): this mechanism refuses their passwords; use -a shadow for "
           "them",
           shadowed, total, SHADOW);
    return 0;
}

char *auth_getpwent(const char *login, const char *password, const char *, const char *) {
    char esc[ESC_BUF_LEN];
    errno = 0;
    struct passwd *pw = getpwnam(login);
    int err = errno;
    endpwent();

    if (!pw) return lookup_miss_verdict("auth_getpwent", "getpwnam", "", login, err);

    if (!hash_matches(password, pw->pw_passwd)) {
        if (verbose())
            syslog(LOG_DEBUG, "DEBUG: auth_getpwent: %s: invalid password",
                   escape_ctl(login, esc, sizeof esc));
        auth_set_cause(CAUSE_DENIED);
        return strdup("NO Incorrect password");
    }
    if (verbose())
        syslog(LOG_DEBUG, "DEBUG: auth_getpwent: OK: %s", escape_ctl(login, esc, sizeof esc));
    return strdup("OK");
}
