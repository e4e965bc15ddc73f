// What the mechanism plug-ins share: text and base64 handling, SASLprep,
// constant-time comparison, random nonces, one-property reads
// and writes through the utility record, and the SCRAM key derivations.
// Compiled into each plug-in (hidden), and into the tests of the derivations.
#pragma once

#include <mechkit/plugin.h>

#include <openssl/evp.h>

#include <string>
#include <string_view>

// A copy of s from utils->alloc, or null.
char *mku_dup(const mechkit_utils *utils, std::string_view s);
// Wipes the bytes of s and empties it.
void mku_wipe(std::string &s);

// Standard base64 with padding.
std::string mku_b64_encode(std::string_view in);
// Strict decoding: only the alphabet, length a multiple of 4, padding only
// at the end. False for anything else.
bool mku_b64_decode(std::string_view in, std::string &out);

// SASLprep (RFC 4013) of UTF-8 text into out. A stored string (a secret
// about to be kept) must hold only assigned code points; a string from an
// exchange may hold unassigned ones (RFC 3454, 7). False, with out empty and
// *why (when given) saying what is wrong, for text that is not UTF-8, holds
// a prohibited character, breaks the bidirectional rules, or prepares to
// nothing.
bool mku_saslprep(std::string_view in, bool stored, std::string &out, const char **why = nullptr);

// Equal lengths and equal bytes, in time that does not depend on the bytes.
bool mku_equal(std::string_view a, std::string_view b);

// n random bytes from the system's generator; empty on failure.
std::string mku_random(size_t n);
// base64 of n random bytes from the system's generator; empty on failure.
std::string mku_nonce(size_t n);

// The value of property name for user: MECHKIT_OK, MECHKIT_NO_USER when it
// is not stored, or the lookup's error.
int mku_get(const mechkit_server_params *params, const char *user, const char *name,
            std::string &value);
// Stores value for user under name, or erases it when value is null.
int mku_put(const mechkit_server_params *params, const char *user, const char *name,
            const std::string *value);

// Checks pass against user's "userPassword": MECHKIT_OK, MECHKIT_REJECTED,
// MECHKIT_NO_USER or the lookup's error, with the connection's error set.
int mku_check_plain(const mechkit_server_params *params, const char *mech, const std::string &user,
                    std::string_view pass);

// SCRAM (RFC 5802) derivations over the digest md.
struct mku_scram_keys {
    std::string stored_key, server_key, client_key;
    ~mku_scram_keys() {
        mku_wipe(stored_key);
        mku_wipe(server_key);
        mku_wipe(client_key);
    }
};
// False when the digest fails. password must already be prepared.
bool mku_scram_derive(const EVP_MD *md, std::string_view password, std::string_view salt,
                      unsigned iterations, mku_scram_keys &keys);
std::string mku_hmac(const EVP_MD *md, std::string_view key, std::string_view data);
std::string mku_hash(const EVP_MD *md, std::string_view data);
