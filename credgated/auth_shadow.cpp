#include "auth_shadow.h"

#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "outcome.h"
#include "syscheck.h"
#include "utils.h"

namespace {
// Hash field of an account whose real hash this process may not read.
constexpr const char *SHADOW_PW_EPERM = "*NP*";
constexpr long SECONDS_PER_DAY = 86400;
}  // namespace

int auth_shadow_init() {
    // Without read access to the shadow file every login would be refused as
    // an unknown user, with nothing in the log to say why.
    setspent();
    struct spwd *sp = getspent();
    endspent();
    if (sp) return 0;
    // errno after getspent is the last source's (nss-systemd without systemd
    // leaves EHOSTDOWN), not the file's: the file's own open tells the cause.
    char cause[256];
    int fd = open(SHADOW, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(cause, sizeof cause, "%s: %s", SHADOW, strerror(errno));
    } else {
        close(fd);
        snprintf(cause, sizeof cause, "none found");
    }
    // Through logger, so it also reaches standard error while that is kept (-d).
    logger(LOG_WARNING, "auth_shadow_init",
           "no shadow entry can be read by uid %d (%s): every login will fail; run credgated as "
           "root or in the group that owns the shadow file",
           static_cast<int>(getuid()), cause);
    return 0;
}

char *auth_shadow(const char *login, const char *password, const char *, const char *) {
    char esc[ESC_BUF_LEN];

    // The password database only has to know the account.
    errno = 0;
    struct passwd *pw = getpwnam(login);
    int err = errno;
    endpwent();
    if (!pw) return lookup_miss_verdict("auth_shadow", "getpwnam", "", login, err);

    long today = static_cast<long>(time(nullptr)) / SECONDS_PER_DAY;

    errno = 0;
    struct spwd *sp = getspnam(login);
    err = errno;
    if (!sp) {
        endspent();
        return lookup_miss_verdict("auth_shadow", "getspnam", "shadow ", login, err);
    }

    // Copy what the checks need before endspent() may release the entry.
    bool no_permission = sp->sp_pwdp && strcmp(sp->sp_pwdp, SHADOW_PW_EPERM) == 0;
    bool match = !no_permission && hash_matches(password, sp->sp_pwdp);
    long lstchg = sp->sp_lstchg;
    long max = sp->sp_max;
    long expire = sp->sp_expire;
    endspent();

    if (no_permission) {
        if (verbose()) syslog(LOG_DEBUG, "DEBUG: auth_shadow: sp->sp_pwdp == SHADOW_PW_EPERM");
        auth_set_cause(CAUSE_INTERNAL);
        return strdup(
            "NO Insufficient permission to access NIS authentication "
            "database (credgated)");
    }
    if (!match) {
        if (verbose()) syslog(LOG_DEBUG, "DEBUG: auth_shadow: pw mismatch");
        auth_set_cause(CAUSE_DENIED);
        return strdup("NO Incorrect password");
    }
    // Expiry is only ever reported for a correct password. Both days are
    // still valid themselves.
    if (expire != -1 && today > expire) {
        if (verbose())
            syslog(LOG_DEBUG, "DEBUG: auth_shadow: account expired: %dl > %dl",
                   static_cast<int>(today), static_cast<int>(expire));
        auth_set_cause(CAUSE_DENIED);
        return strdup("NO Account expired");
    }
    if (lstchg != -1 && max != -1 && lstchg + max < today) {
        if (verbose())
            syslog(LOG_DEBUG, "DEBUG: auth_shadow: password expired: %ld + %ld < %ld", lstchg, max,
                   today);
        auth_set_cause(CAUSE_DENIED);
        return strdup("NO Password expired");
    }
    if (verbose())
        syslog(LOG_DEBUG, "DEBUG: auth_shadow: OK: %s", escape_ctl(login, esc, sizeof esc));
    return strdup("OK");
}
