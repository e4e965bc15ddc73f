#include "auth_pam.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mechanisms.h"
#include "utils.h"

namespace {

// The real uid a transaction runs with while the daemon is root: nobody's.
constexpr uid_t PAM_REAL_UID = 65534;

// pam_rootok trusts a caller whose real uid is 0, and the daemon is root, so
// every policy that lets root through (su, runuser, chfn, ...) would answer
// "OK" to any password a client sends. While it lives, this holder makes the
// real uid PAM_REAL_UID; the effective and saved uids stay 0, so modules
// still read the shadow file and run as root. `ok` is false when the switch
// failed; the request must then be refused.
struct pam_real_uid {
    bool switched = false;
    bool ok = true;
    uid_t real = 0, effective = 0, saved = 0;  // as before the transaction
    pam_real_uid() {
        // Not root: pam_rootok refuses already.
        if (getresuid(&real, &effective, &saved) != 0 || real != 0) return;
        if (setresuid(PAM_REAL_UID, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0) {
            syslog(LOG_ERR, "auth_pam: setresuid to real uid %u failed: %s",
                   static_cast<unsigned>(PAM_REAL_UID), strerror(errno));
            ok = false;
            return;
        }
        switched = true;
    }
    pam_real_uid(const pam_real_uid &) = delete;
    pam_real_uid &operator=(const pam_real_uid &) = delete;
    ~pam_real_uid() {
        // All three, as a module may have changed the effective uid and not
        // changed it back. A failure leaves the process safer, not less: later
        // requests see a real uid that is not root and run as they would
        // after a switch.
        if (switched && setresuid(real, effective, saved) != 0)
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

char *auth_pam(const char *login, const char *password, const char *service, const char *) {
    pam_conv_data data{login, password, nullptr};
    const struct pam_conv conv { credgated_pam_conv, &data };
    // Declared before the transaction, so pam_end also runs without root's real uid.
    pam_real_uid not_root;
    if (!not_root.ok) return strdup("NO PAM start error");
    pam_txn txn;

    pam_handle_t *h = nullptr;
    int rc = pam_start(service, login, &conv, &h);
    if (rc != PAM_SUCCESS) {
        // A failed start has released its handle itself: no pam_end.
        syslog(LOG_DEBUG, "DEBUG: auth_pam: pam_start failed: %s", pam_strerror(nullptr, rc));
        return strdup("NO PAM start error");
    }
    txn.h = h;
    data.pamh = h;

    rc = pam_authenticate(txn.h, PAM_SILENT);
    if (rc != PAM_SUCCESS) {
        syslog(LOG_DEBUG, "DEBUG: auth_pam: pam_authenticate failed: %s", pam_strerror(txn.h, rc));
        txn.status = rc;
        return strdup("NO PAM auth error");
    }
    rc = pam_acct_mgmt(txn.h, PAM_SILENT);
    if (rc != PAM_SUCCESS) {
        syslog(LOG_DEBUG, "DEBUG: auth_pam: pam_acct_mgmt failed: %s", pam_strerror(txn.h, rc));
        txn.status = rc;
        return strdup("NO PAM acct error");
    }
    return strdup("OK");
}

// The entry mech_load looks up when this mechanism is a module.
extern "C" const mech_funcs credgated_mech_pam = {nullptr, auth_pam};
