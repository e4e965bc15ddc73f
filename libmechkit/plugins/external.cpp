// The EXTERNAL mechanism (RFC 4422, appendix A), server and client: the
// identity was proven outside the exchange (set as the connection's
// external identity); the client may only name that same identity.
#include <mechkit/plugin.h>

#include "mechutil.h"
#include "plugin_common.h"

#include <cstring>
#include <string_view>

extern "C" {
// Accepts an identity that was established before the exchange began, so no secret is handled
// here. server_new refuses to start without an external identity, and server_step relies on that
// when it compares the client's requested name with it. The client answers with an empty name and
// finishes in one step. Neither side allocates exchange state, which is why both dispose functions
// are empty.
MECHKIT_PLUGIN_EXPORT extern const unsigned mechkit_plugin_abi;
MECHKIT_PLUGIN_EXPORT int mechkit_server_entries(const mechkit_utils *,
                                                 const mechkit_server_plug **, int *);
MECHKIT_PLUGIN_EXPORT int mechkit_client_entries(const mechkit_utils *,
                                                 const mechkit_client_plug **, int *);
}
// The value is compiled in, so the plug-in reports the ABI number of the header it was built with.
const unsigned mechkit_plugin_abi = MECHKIT_PLUGIN_ABI;

namespace {

constexpr unsigned AUTHZ_MAX = 1024;

int server_new(void *, const mechkit_server_params *params, void **exchange_state) {
    *exchange_state = nullptr;
    // Null and empty both count as no identity. Keep this check: server_step builds a string_view
    // from external_id, which is undefined for a null pointer.
    if (!params->external_id || !*params->external_id) {
        params->utils->set_error(params->conn, MECHKIT_ERR_QUIET,
                                 "EXTERNAL: no identity was proven outside the exchange");
        return MECHKIT_NO_MECHANISM;
    }
    return MECHKIT_OK;
}

int server_step(void *, const mechkit_server_params *params, const char *in, unsigned inlen,
                const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    const mechkit_utils *u = params->utils;
    *out = nullptr;
    *outlen = 0;
    // A null response is treated like an empty one, and both mean the external identity itself.
    std::string_view authz(in ? in : "", in ? inlen : 0);
    std::string_view id(params->external_id);
    // Checked before the comparison, so an overlong name or one with a NUL is a protocol error
    // rather than a rejection.
    if (authz.size() > AUTHZ_MAX || authz.find('\0') != std::string_view::npos) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "EXTERNAL: malformed authorisation id");
        return MECHKIT_PROTOCOL_ERROR;
    }
    // No policy says who may act for whom, so nobody may act for another.
    if (!authz.empty() && authz != id) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "EXTERNAL: %s may not act as another user",
                     params->external_id);
        return MECHKIT_REJECTED;
    }
    // Both ids are copied from the external identity, not from the client's text, and a failed
    // copy of either ends the step with MECHKIT_NO_MEMORY.
    outcome->authn_id = mku_dup(u, id);
    outcome->authz_id = mku_dup(u, id);
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    // The strength is whatever the outer layer reported, as this exchange adds none of its own.
    outcome->strength = params->external_strength;
    return MECHKIT_OK;
}

void server_dispose(void *, const mechkit_utils *) {}

int client_new(void *, const mechkit_client_params *, void **exchange_state) {
    *exchange_state = nullptr;
    return MECHKIT_OK;
}

// Sends an empty authorisation id: act as the identity proven outside.
int client_step(void *, const mechkit_client_params *params, const char *, unsigned,
                const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    *out = "";
    *outlen = 0;
    // Without an external identity the client still completes its step, with empty ids in the
    // outcome; it is the server that refuses such an exchange.
    const char *id = params->external_id ? params->external_id : "";
    outcome->authn_id = mku_dup(params->utils, id);
    outcome->authz_id = mku_dup(params->utils, id);
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    return MECHKIT_OK;
}

void client_dispose(void *, const mechkit_utils *) {}

// Sends no password and names a proven identity; everything else is the
// outer layer's.
constexpr unsigned OFFERS = MECHKIT_SEC_NOPLAIN | MECHKIT_SEC_NODICT | MECHKIT_SEC_NOANONYMOUS;

const mechkit_server_plug SERVER_PLUGS[] = {{
    "EXTERNAL",
    0,
    OFFERS,
    MECHKIT_FEAT_CLIENT_FIRST,
    nullptr,
    server_new,
    server_step,
    server_dispose,
    nullptr,
    nullptr,
}};

// Only the end mark, because client_step takes the identity from its parameters and asks for no
// callback value.
const unsigned long CLIENT_NEEDS[] = {MECHKIT_CB_END};
const mechkit_client_plug CLIENT_PLUGS[] = {{
    "EXTERNAL",
    0,
    OFFERS,
    MECHKIT_FEAT_CLIENT_FIRST,
    CLIENT_NEEDS,
    nullptr,
    client_new,
    client_step,
    client_dispose,
    nullptr,
}};

}  // namespace

MECHKIT_PLUGIN_EXPORT int mechkit_server_entries(const mechkit_utils *,
                                                 const mechkit_server_plug **plugs, int *count) {
    return mk_entries(SERVER_PLUGS, plugs, count);
}

MECHKIT_PLUGIN_EXPORT int mechkit_client_entries(const mechkit_utils *,
                                                 const mechkit_client_plug **plugs, int *count) {
    return mk_entries(CLIENT_PLUGS, plugs, count);
}
