// The table of authentication mechanisms the daemon can be started with.
#pragma once

// A verify function returns a malloc'd verdict beginning "OK" or "NO" that the
// caller frees, or null on an internal failure. Login and password are never
// empty; service and realm may be empty, never null.
using mech_verify_fn = char *(*)(const char *login, const char *password, const char *service,
                                 const char *realm);

struct mech_entry {
    const char *name;
    int (*init)();  // optional; 0 when ready
    mech_verify_fn verify;
    // What the mechanism's initialiser reads from -O, for the refusal of an
    // empty -O; null for a mechanism that reads no -O.
    const char *option = nullptr;
};

// Ends with an entry whose name is null.
extern const mech_entry mechanisms[];
