// A server mechanism that keeps a secret of its own and fails on purpose
// after writing it, when the password is "fail-me": sasl_setpass must then
// put every secret back as it was.
#include <mechkit/plugin.h>

#include <cstring>

extern "C" {
// A const at namespace scope has internal linkage in C++, even between extern "C" declarations
// elsewhere. This earlier extern declaration is what makes the definition below a visible symbol
// that can be looked up by name.
__attribute__((visibility("default"))) extern const unsigned mechkit_plugin_abi;
__attribute__((visibility("default"))) int mechkit_server_entries(const mechkit_utils *,
                                                                  const mechkit_server_plug **,
                                                                  int *);
}
const unsigned mechkit_plugin_abi = MECHKIT_PLUGIN_ABI;

namespace {

// Authentication cannot begin with this mechanism; only set_secret does real work.
int start(void *, const mechkit_server_params *, void **) { return MECHKIT_NO_MECHANISM; }
int step(void *, const mechkit_server_params *, const char *, unsigned, const char **, unsigned *,
         mechkit_outcome *) {
    return MECHKIT_PROTOCOL_ERROR;
}

int set_secret(void *, const mechkit_server_params *params, const char *user, const char *pass,
               unsigned passlen, unsigned flags) {
    const mechkit_utils *u = params->utils;
    mechkit_propset *ctx = u->prop_new(1);
    if (!ctx) return MECHKIT_NO_MEMORY;
    // Disabling stores a null value of length 0 under the same property, in place of the four
    // bytes "kept".
    int r = (flags & MECHKIT_PASS_DISABLE) ? u->prop_set(ctx, "failsetSecret", nullptr, 0)
                                           : u->prop_set(ctx, "failsetSecret", "kept", 4);
    // The store comes before the password test, so with "fail-me" the new secret is already
    // written when the failure is returned.
    if (r == MECHKIT_OK) r = u->user_store(params->conn, user, ctx);
    // Disposed before r is examined, so a failed store releases the context too.
    u->prop_dispose(&ctx);
    if (r != MECHKIT_OK) return r;
    // The length is compared first, so memcmp reads exactly seven bytes that exist; "fail-me2" has
    // length 8 and succeeds.
    if (pass && passlen == 7 && memcmp(pass, "fail-me", 7) == 0) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "FAILSET: failing on purpose");
        return MECHKIT_UNAVAILABLE;
    }
    return MECHKIT_OK;
}

const mechkit_server_plug PLUGS[] = {
    {"FAILSET", 0, 0, MECHKIT_FEAT_CLIENT_FIRST, nullptr, start, step, nullptr, nullptr,
     set_secret},
};

}  // namespace

int mechkit_server_entries(const mechkit_utils *, const mechkit_server_plug **plugs, int *count) {
    *plugs = PLUGS;
    *count = 1;
    return MECHKIT_OK;
}
