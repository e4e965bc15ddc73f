// Kerberos 5 mechanism: a password is proven by an initial ticket from the
// realm's KDC, and that ticket by a service ticket that must decrypt with this
// host's own key from the keytab, so a KDC that merely answers cannot pass.
#pragma once

#include <krb5.h>

#include <chrono>
#include <cstddef>

struct cfile;

// Reads the configuration: the -O file, else the default file when it exists.
// Returns 0, or -1 (after logging) when the chosen file cannot be read.
int auth_krb5_init();

// Every KDC exchange of one call (the initial ticket and the service ticket
// for the host-key check) goes through the daemon's own transport to the
// KDCs the Kerberos profile names, within one deadline of "krb5_timeout"
// seconds (default 10).
// Returns a malloc'd verdict ("OK", "NO credgated principal name error" or
// "NO credgated internal error") that the caller frees; null only when it
// cannot be allocated. Nothing Kerberos-related outlives the call.
char *auth_krb5(const char *login, const char *password, const char *service, const char *realm);

// Writes login[/instance][@realm] into out; the instance comes from the
// "krb5_<service>_instance" keyword. Returns 0, or -1 when the login names
// another instance or the name does not fit.
int form_principal_name(const char *login, const char *service, const char *realm, char *out,
                        size_t outsize);

// 1 when the ticket in ccache yields a service ticket for this host that
// decrypts with the host key, else 0. The KDC is asked before deadline.
int k5support_verify_tgt(krb5_context context, krb5_ccache ccache,
                         std::chrono::steady_clock::time_point deadline);

// Logs the library's text for code under the name of the failed step.
void k5support_log_err(krb5_context context, krb5_error_code code, const char *step);

// The settings auth_krb5_init fixed (tests only).
const cfile *auth_krb5_config();
const char *auth_krb5_keytab();
const char *auth_krb5_verify_principal();
int auth_krb5_timeout();
// Forgets them, as before auth_krb5_init (tests only).
void auth_krb5_reset_for_tests();
