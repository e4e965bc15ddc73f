#include "auth_pam.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mechanisms.h"
#include "outcome.h"
#include "pamscan.h"
#include "utils.h"

namespace {

// Puts back the uids the process had before a transaction: a module may
// change the effective uid and not change it back, and every later request
// would then run with it.
struct pam_uids {
    bool known = false;
    uid_t real = 0, effective = 0, saved = 0;
    pam_uids() { known = getresuid(&real, &effective, &saved) == 0; }
    pam_uids(const pam_uids &) = delete;
    pam_uids &operator=(const pam_uids &) = delete;
    ~pam_uids() {
        uid_t r, e, s;
        if (!known || (getresuid(&r, &e, &s) == 0 && r == real && e == effective && s == saved))
            return;
        if (setresuid(real, effective, saved) != 0)
            syslog(LOG_ERR, "auth_pam: setresuid back to uids %u/%u/%u failed: %s",
                   static_cast<unsigned>(real), static_cast<unsigned>(effective),
                   static_cast<unsigned>(saved), strerror(errno));
    }
};

// Owns an open transaction: pam_end runs on every path with the status of
// the last step.
struct pam_txn {
    pam_handle_t *h = nullptr;
    int status = PAM_SUCCESS;
    pam_txn() = default;
    pam_txn(const pam_txn &) = delete;
    pam_txn &operator=(const pam_txn &) = delete;
    ~pam_txn() {
        if (h) pam_end(h, status);
    }
};

// The class of a refusal with PAM status rc: the modules' own verdict on
// the password or the account, a back end they could not reach, or a fault.
auth_cause pam_cause(int rc) {
    switch (rc) {
        case PAM_AUTH_ERR:
        case PAM_USER_UNKNOWN:
        case PAM_ACCT_EXPIRED:
        case PAM_PERM_DENIED:
        case PAM_NEW_AUTHTOK_REQD:
        case PAM_AUTHTOK_EXPIRED:
        case PAM_CRED_EXPIRED:
            return CAUSE_DENIED;
        // A retry limit is no verdict on this password: it lifts.
        case PAM_MAXTRIES:
        case PAM_AUTHINFO_UNAVAIL:
        case PAM_CRED_UNAVAIL:
        case PAM_AUTHTOK_LOCK_BUSY:
        case PAM_TRY_AGAIN:
            return CAUSE_BACKEND;
        default:
            return CAUSE_INTERNAL;
    }
}

// Refuses a service whose policy the scan found unfit, with one log line
// naming the service and what the scan found. Returns the verdict.
char *refuse_service(const char *service, const pamscan_result &scan) {
    char es[ESC_BUF_LEN], ef[ESC_BUF_LEN], em[ESC_BUF_LEN];
    escape_ctl(service, es, sizeof es);
    escape_ctl(scan.file, ef, sizeof ef);
    switch (scan.verdict) {
        case PAMSCAN_TRUSTS_UID:
            syslog(LOG_WARNING,
                   "auth_pam: service %s refused: its auth stack has %s (%s), which grants by "
                   "the caller's uid",
                   es, escape_ctl(scan.module, em, sizeof em), ef);
            auth_set_cause(CAUSE_INPUT);
            break;
        case PAMSCAN_TOO_DEEP:
            syslog(LOG_WARNING,
                   "auth_pam: service %s refused: its policy includes too many files, or "
                   "itself (at %s)",
                   es, ef);
            auth_set_cause(CAUSE_INTERNAL);
            break;
        default:
            syslog(LOG_WARNING, "auth_pam: service %s refused: policy file %s cannot be read: %s",
                   es, ef, strerror(scan.err));
            auth_set_cause(CAUSE_INTERNAL);
            break;
    }
    return strdup("NO PAM start error");
}

// Releases responses made before a failure; they may hold the password.
void drop_responses(struct pam_response *r, int n) {
    for (int i = 0; i < n; ++i) {
        if (r[i].resp) {
            wipe(r[i].resp, strlen(r[i].resp));
            free(r[i].resp);
        }
    }
    free(r);
}

}  // namespace

extern "C" int credgated_pam_conv(int num_msg, const struct pam_message **msg,
                                  struct pam_response **resp, void *appdata_ptr) {
    if (num_msg <= 0 || !msg || !resp || !appdata_ptr) return PAM_CONV_ERR;
    auto *d = static_cast<pam_conv_data *>(appdata_ptr);
    auto *reply = static_cast<struct pam_response *>(
        calloc(static_cast<size_t>(num_msg), sizeof(struct pam_response)));
    if (!reply) return PAM_CONV_ERR;
    char esc[ESC_BUF_LEN];

    for (int i = 0; i < num_msg; ++i) {
        const struct pam_message *m = msg[i];
        reply[i].resp = nullptr;
        reply[i].resp_retcode = 0;
        switch (m->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                reply[i].resp = strdup(d->password);
                if (!reply[i].resp) {
                    syslog(LOG_DEBUG, "DEBUG: credgated_pam_conv: strdup failed");
                    drop_responses(reply, i);
                    return PAM_CONV_ERR;
                }
                break;
            case PAM_PROMPT_ECHO_ON: {
                const void *item = nullptr;
                // Modules converse only inside an open transaction; without
                // one there is no prompt to read.
                int rc = d->pamh ? pam_get_item(d->pamh, PAM_USER_PROMPT, &item) : PAM_SYSTEM_ERR;
                if (rc != PAM_SUCCESS) {
                    syslog(LOG_DEBUG,
                           "DEBUG: credgated_pam_conv: unable to read login prompt string: %s",
                           pam_strerror(d->pamh, rc));
                    drop_responses(reply, i);
                    return PAM_CONV_ERR;
                }
                const char *prompt = static_cast<const char *>(item);
                if (prompt && m->msg && strcmp(m->msg, prompt) == 0) {
                    reply[i].resp = strdup(d->login);  // empty response if it cannot be copied
                } else {
                    syslog(LOG_DEBUG, "DEBUG: credgated_pam_conv: unknown prompt string: %s",
                           escape_ctl(m->msg ? m->msg : "", esc, sizeof esc));
                }
                break;
            }
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                break;  // neither shown nor logged
            default:
                drop_responses(reply, i);
                return PAM_CONV_ERR;
        }
    }
    *resp = reply;
    return PAM_SUCCESS;
}

// PAM's failure delay, handed to the serving process instead of slept here:
// libpam calls this after every pam_authenticate, also on success, with the
// (randomised) largest delay the modules asked for.
extern "C" void credgated_pam_delay(int status, unsigned usec, void *) {
    if (status != PAM_SUCCESS) auth_set_delay_hint(usec / 1000);
}

char *auth_pam(const char *login, const char *password, const char *service, const char *) {
    // libpam reads the policy files at every pam_start; the scan's verdicts
    // are kept only while those files stay as they were.
    static const pamscan_layout where = pamscan_host_layout();
    static pamscan_cache scans;
    const pamscan_result &scan = pamscan_check(scans, service, where);
    if (scan.verdict != PAMSCAN_CLEAR) return refuse_service(service, scan);

    pam_conv_data data{login, password, nullptr};
    const struct pam_conv conv { credgated_pam_conv, &data };
    // Declared before the transaction, so pam_end runs with the uids it had.
    pam_uids uids;
    pam_txn txn;

    pam_handle_t *h = nullptr;
    int rc = pam_start(service, login, &conv, &h);
    if (rc != PAM_SUCCESS) {
        // A failed start has released its handle itself: no pam_end.
        syslog(LOG_DEBUG, "DEBUG: auth_pam: pam_start failed: %s", pam_strerror(nullptr, rc));
        auth_set_cause(CAUSE_INTERNAL);
        return strdup("NO PAM start error");
    }
    txn.h = h;
    data.pamh = h;
    rc = pam_set_item(txn.h, PAM_FAIL_DELAY, reinterpret_cast<const void *>(&credgated_pam_delay));
    if (rc != PAM_SUCCESS)
        syslog(LOG_ERR, "auth_pam: PAM_FAIL_DELAY not set, failures sleep in the worker: %s",
               pam_strerror(txn.h, rc));

    rc = pam_authenticate(txn.h, PAM_SILENT);
    if (rc != PAM_SUCCESS) {
        syslog(LOG_DEBUG, "DEBUG: auth_pam: pam_authenticate failed: %s", pam_strerror(txn.h, rc));
        txn.status = rc;
        auth_set_cause(pam_cause(rc));
        return strdup("NO PAM auth error");
    }
    rc = pam_acct_mgmt(txn.h, PAM_SILENT);
    if (rc != PAM_SUCCESS) {
        syslog(LOG_DEBUG, "DEBUG: auth_pam: pam_acct_mgmt failed: %s", pam_strerror(txn.h, rc));
        txn.status = rc;
        auth_set_cause(pam_cause(rc));
        return strdup("NO PAM acct error");
    }
    return strdup("OK");
}

// The entry mech_load looks up when this mechanism is a module.
extern "C" const mech_funcs credgated_mech_pam = {nullptr, auth_pam};
