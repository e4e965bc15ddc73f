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
    // A mechanism with libraries of its own lives in a loadable module: the
    // file's name in the module directory. init and verify stay null until
    // mech_load fills them from the module.
    const char *module = nullptr;
};

// What a module exports, as credgated_mech_<name> (extern "C").
struct mech_funcs {
    int (*init)();
    mech_verify_fn verify;
};

// Ends with an entry whose name is null. Written only by mech_load.
extern mech_entry mechanisms[];

// Opens m's module from the module directory beside the executable (only
// one that root or this user alone could have written) and fills m's init
// and verify. Before any fork; a module is never closed. Returns false
// after logging the mechanism, the path and the reason.
bool mech_load(mech_entry *m);
