// LDAP mechanism: proves a password by binding as the user (after a search or
// from a DN pattern) or by comparing the entry's stored password here.
#pragma once

#include "lak.h"

// Fixes the settings file (-O, made absolute, or the default) and checks once
// that it can be used, warning when not. Reads nothing else; returns 0.
int auth_ldap_init();
// Returns a malloc'd "OK" or "NO" that the caller frees; null only when the
// verdict cannot be allocated.
char *auth_ldap(const char *login, const char *password, const char *service, const char *realm);

// 0 when the user is authenticated, -1 otherwise; retries once after a
// broken connection, within one deadline of the settings' timeout.
int lak_authenticate(lak_handle *handle, const char *user, const char *service, const char *realm,
                     const char *password);
int lak_auth_bind(lak_handle *handle, const char *user, const char *service, const char *realm,
                  const char *password);
int lak_auth_custom(lak_handle *handle, const char *user, const char *service, const char *realm,
                    const char *password);
int lak_auth_fastbind(lak_handle *handle, const char *user, const char *service, const char *realm,
                      const char *password);

// The SASL authentication id of fastbind: the user name, with "@" and the
// realm when it has no domain of its own. generic_error (logged, id empty)
// when it does not fit; never cut.
int lak_sasl_authc_id(const char *user, const char *realm, char (&id)[LAK_ID_LEN]);

using lak_auth_fn = int (*)(lak_handle *, const char *, const char *, const char *, const char *);
struct authenticator_entry {
    int method;  // -1 ends the table
    lak_auth_fn authenticate;
};
extern const authenticator_entry authenticator[];

// Parameters of a hashed scheme: digest name and whether a salt follows it.
struct hash_rock {
    const char *mda;
    int salted;
};
using lak_check_fn = int (*)(const char *rest, const char *password, const void *rock);
struct password_scheme_entry {
    const char *hash;  // prefix; null ends the table
    lak_check_fn check;
    const void *rock;
};
extern const password_scheme_entry password_scheme[];

// success, invalid_password or another failure code.
int lak_check_password(const char *stored, const char *password);
int lak_check_crypt(const char *rest, const char *password, const void *rock);
int lak_check_hashed(const char *rest, const char *password, const void *rock);
// The PBKDF2 forms: "ITERATIONS$SALT$HASH" in the adapted base64 of the
// directory's module (rock: a hash_rock naming the digest), and one base64
// blob of a 4-byte iteration count, a 64-byte salt and a 256-byte hash
// (PBKDF2-HMAC-SHA256; no rock).
int lak_check_pbkdf2(const char *rest, const char *password, const void *rock);
int lak_check_pbkdf2_blob(const char *rest, const char *password, const void *rock);
// An argon2 encoded string ("$argon2id$v=19$m=...,t=...,p=...$SALT$HASH"),
// within bounds on its memory, passes and lanes.
int lak_check_argon2(const char *rest, const char *password, const void *rock);
// Decodes base64 text into *result (malloc'd, freed by the caller) and its
// length into *length when given. success, generic_error or out_of_memory.
int lak_base64_decode(const char *text, unsigned char **result, int *length);
