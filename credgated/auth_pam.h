// PAM mechanism: the request's service names the PAM policy; authentication
// and account management must both succeed. A service whose auth stack
// grants by the caller's uid (pam_rootok: the daemon is root) is refused
// before the transaction starts, so no policy grants a password it did not
// check. PAM's failure delay is handed on as a delay hint, never slept.
#pragma once

#include <security/pam_appl.h>

// Returns a malloc'd verdict ("OK", "NO PAM start error", also for a service
// the policy scan refuses, "NO PAM auth error" or "NO PAM acct error") that
// the caller frees, and names the class of each refusal; null only when the
// verdict cannot be allocated. The realm is unused.
char *auth_pam(const char *login, const char *password, const char *service, const char *realm);

// Per-request conversation data; its address is the conversation's appdata.
struct pam_conv_data {
    const char *login;
    const char *password;
    pam_handle_t *pamh;  // null until the transaction is open
};

extern "C" {
// Answers hidden prompts with the password, the handle's user prompt with the
// login, other visible prompts and messages with empty responses. On
// PAM_SUCCESS *resp is a malloc'd array that PAM owns with its strings; on
// PAM_CONV_ERR nothing is handed over.
int credgated_pam_conv(int num_msg, const struct pam_message **msg, struct pam_response **resp,
                       void *appdata_ptr);
}
