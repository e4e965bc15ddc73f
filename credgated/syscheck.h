// Pieces shared by the system-account mechanisms (password database, shadow).
#pragma once

// True when getpwnam/getspnam returning no entry with this errno means "no
// such account" rather than a failed lookup.
bool lookup_not_found(int err);
// The verdict for a getpwnam/getspnam (call) of login that returned no entry
// with error number err, logged under the mechanism fn when verbose: "NO
// Invalid <what>username" when the account does not exist, else "NO Username
// <what>lookup failure: <error text>". what is "" or "shadow ".
char *lookup_miss_verdict(const char *fn, const char *call, const char *what, const char *login,
                          int err);
// crypt(3) of password with stored as setting equals stored; the computed
// hash is wiped before return.
bool hash_matches(const char *password, const char *stored);
