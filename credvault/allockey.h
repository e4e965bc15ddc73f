// Record keys of the user database (user NUL realm NUL property), the
// secret record, and the listing of every key. All memory goes through the
// library's utility record.
// Tied to db_berkeley both ways: the file access builds and parses keys here,
// and the secrets and the listing here read through the file access.
#pragma once

#include <mechkit/plugin.h>

#include <cstddef>

// A fetched password: len bytes, then a NUL. Released by _credvault_freesecret.
struct credvault_secret {
    unsigned long len;
    char data[];
};

// Report function of the listing: 0 or 1 to go on, anything else stops it.
typedef int credvault_report(const char *user, const char *realm, const char *property, void *rock);

// Builds the key; *key is allocated through utils and freed by the caller
// through it. 0, -2 (no memory) or -7 (null argument, key too long).
int _credvault_alloc_key(const mechkit_utils *utils, const char *user, const char *realm,
                         const char *propName, char **key, size_t *key_len);

// Splits a key into the buffers given (any may be null; a buffer needs a
// size). 0, -3 (a part does not fit with its NUL) or -7 (not two NULs).
int _credvault_parse_key(const char *key, size_t key_len, char *user, size_t max_user, char *realm,
                         size_t max_realm, char *propName, size_t max_prop);

// Fetches "userPassword" into a new secret record (*secret). 0 or the error.
int _credvault_getsecret(const mechkit_utils *utils, mechkit_conn *conn, const char *user,
                         const char *realm, credvault_secret **secret);
// Stores the secret as "userPassword", or deletes it when secret is null.
int _credvault_putsecret(const mechkit_utils *utils, mechkit_conn *conn, const char *user,
                         const char *realm, const credvault_secret *secret);
// Wipes and frees a secret record; null is ignored.
void _credvault_freesecret(const mechkit_utils *utils, credvault_secret *secret);

// Calls report (default: __credvault_internal_list) for every well-formed
// key. Returns the result of releasing the walk; its own failures only log.
int _credvault_listusers(const mechkit_utils *utils, mechkit_conn *conn, credvault_report *report,
                         void *rock);
// Prints "user@realm: property" on standard output; returns 0.
int __credvault_internal_list(const char *user, const char *realm, const char *property,
                              void *rock);
