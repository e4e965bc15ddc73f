// Kerberos 5 mechanism: a password is proven by an initial ticket from the
// realm's KDC, and that ticket by a service ticket that must decrypt with this
// host's own key from the keytab, so a KDC that merely answers cannot pass.
#pragma once

#include <krb5.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "kdc_transport.h"

struct cfile;

// Reads the configuration: the -O file, else the default file when it exists.
// Returns 0, or -1 (after logging) when the chosen file cannot be read.
int auth_krb5_init();

// Every KDC exchange of one call (the initial ticket and the service ticket
// for the host-key check) and every DNS query finding the KDCs goes through
// the daemon's own transport (kdc_transport.h), within one deadline of
// "krb5_timeout" seconds (default 10); only a realm reached through an HTTPS
// proxy or a KDC-locator plug-in is left to the library's own waits.
// Returns a malloc'd verdict ("OK", "NO credgated principal name error" or
// "NO credgated internal error") that the caller frees; null only when it
// cannot be allocated. Nothing Kerberos-related outlives the call.
char *auth_krb5(const char *login, const char *password, const char *service, const char *realm);

// Writes login[/instance][@realm] into out; the instance comes from the
// "krb5_<service>_instance" keyword. Returns 0, or -1 when the login names
// another instance or the name does not fit.
int form_principal_name(const char *login, const char *service, const char *realm, char *out,
                        size_t outsize);

// Why k5support_verify_tgt gave 0: the step that failed (null for none
// named), the library's code and text, and whether no KDC answered in time.
struct krb5_verify_failure {
    const char *step = nullptr;
    krb5_error_code code = 0;
    std::string text;
    bool timed_out = false;
};

// 1 when the ticket in ccache yields a service ticket for this host that
// decrypts with the host key, else 0 (why filled when given). The KDC is
// asked before deadline, through the library's own sending for KDC_LIBRARY.
int k5support_verify_tgt(krb5_context context, krb5_ccache ccache,
                         std::chrono::steady_clock::time_point deadline, kdc_way way = KDC_OWN,
                         krb5_verify_failure *why = nullptr);

// Logs the library's text for code under the name of the failed step
// (LOG_DEBUG, with -V or -d only).
void k5support_log_err(krb5_context context, krb5_error_code code, const char *step);

// The settings auth_krb5_init fixed (tests only).
const cfile *auth_krb5_config();
const char *auth_krb5_keytab();
const char *auth_krb5_verify_principal();
int auth_krb5_timeout();
// Forgets them, as before auth_krb5_init (tests only).
void auth_krb5_reset_for_tests();
