// Pieces shared by the system-account mechanisms (password database, shadow).
#pragma once

// True when getpwnam/getspnam returning no entry with this errno means "no
// such account" rather than a failed lookup.
bool lookup_not_found(int err);
// malloc'd "<prefix><strerror(err)>", or the ENOMEM fallback text.
char *lookup_failure_reply(const char *prefix, int err);
// crypt(3) of password with stored as setting equals stored; the computed
// hash is wiped before return.
bool hash_matches(const char *password, const char *stored);
