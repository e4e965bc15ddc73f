#include "auth_getpwent.h"

#include <crypt.h>
#include <pwd.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outcome.h"
#include "syscheck.h"
#include "utils.h"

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
