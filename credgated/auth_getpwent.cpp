#include "auth_getpwent.h"

#include <crypt.h>
#include <pwd.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "syscheck.h"
#include "utils.h"

char *auth_getpwent(const char *login, const char *password, const char *, const char *) {
    char esc[ESC_BUF_LEN];
    errno = 0;
    struct passwd *pw = getpwnam(login);
    int err = errno;
    endpwent();

    if (!pw) {
        if (lookup_not_found(err)) {
            if (verbose())
                syslog(LOG_DEBUG, "DEBUG: auth_getpwent: getpwnam(%s): invalid username",
                       escape_ctl(login, esc, sizeof esc));
            return strdup("NO Invalid username");
        }
        if (verbose()) {
            errno = err;
            syslog(LOG_DEBUG, "DEBUG: auth_getpwent: getpwnam(%s) failure: %m",
                   escape_ctl(login, esc, sizeof esc));
        }
        return lookup_failure_reply("NO Username lookup failure: ", err);
    }

    if (!hash_matches(password, pw->pw_passwd)) {
        if (verbose())
            syslog(LOG_DEBUG, "DEBUG: auth_getpwent: %s: invalid password",
                   escape_ctl(login, esc, sizeof esc));
        return strdup("NO Incorrect password");
    }
    if (verbose()) syslog(LOG_DEBUG, "DEBUG: auth_getpwent: OK: %s", escape_ctl(login, esc, sizeof esc));
    return strdup("OK");
}
