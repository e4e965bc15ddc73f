// The LOGIN mechanism, server and client: the server asks "Username:" and
// "Password:", the client answers each; checked against "userPassword".
#include <mechkit/plugin.h>

#include "mechutil.h"
#include "plugin_common.h"

#include <new>
#include <string>
#include <string_view>

extern "C" {
// Carries name and password as two separate client messages, each sent as it is. server_step moves
// through the stages in server_state: it asks for the name, keeps it, asks for the password and
// passes both to mku_check_plain. client_step counts its answers instead and reports success after
// the second, before it knows the server's verdict. Reply bytes live in client_state, so a reply
// must be used before the next step or client_dispose wipes it.
MECHKIT_PLUGIN_EXPORT extern const unsigned mechkit_plugin_abi;
MECHKIT_PLUGIN_EXPORT int mechkit_server_entries(const mechkit_utils *,
                                                 const mechkit_server_plug **, int *);
MECHKIT_PLUGIN_EXPORT int mechkit_client_entries(const mechkit_utils *,
                                                 const mechkit_client_plug **, int *);
}
const unsigned mechkit_plugin_abi = MECHKIT_PLUGIN_ABI;

namespace {

constexpr unsigned FIELD_MAX = 1024;
// Literals have static storage, so *out can point at these prompts without a copy in the exchange
// state.
constexpr std::string_view ASK_USER = "Username:";
constexpr std::string_view ASK_PASS = "Password:";

struct server_state {
    // Stage 1 is skipped when the client opens with its name: the stage then goes from 0 straight
    // to 2.
    int stage = 0;  // 0: nothing yet, 1: asked for the name, 2: asked for the password
    std::string user;
};

int server_new(void *, const mechkit_server_params *, void **exchange_state) {
    auto *st = new (std::nothrow) server_state;
    if (!st) return MECHKIT_NO_MEMORY;
    *exchange_state = st;
    return MECHKIT_OK;
}

int server_step(void *exchange_state, const mechkit_server_params *params, const char *in,
                unsigned inlen, const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    auto *st = static_cast<server_state *>(exchange_state);
    const mechkit_utils *u = params->utils;
    *out = nullptr;
    *outlen = 0;
    // A client may send the name as its initial response.
    if (st->stage == 0 && !in) {
        st->stage = 1;
        *out = ASK_USER.data();
        *outlen = static_cast<unsigned>(ASK_USER.size());
        return MECHKIT_CONTINUE;
    }
    std::string_view text(in ? in : "", in ? inlen : 0);
    // Applies to name and password alike: 1 to 1024 bytes without NUL. A null input at stage 1 or
    // 2 also ends here, as empty text.
    if (text.empty() || text.size() > FIELD_MAX || text.find('\0') != std::string_view::npos) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "LOGIN: empty or malformed %s",
                     st->stage == 2 ? "password" : "name");
        return MECHKIT_PROTOCOL_ERROR;
    }
    // Stages 0 and 1 share this branch, as in both the text is the name. The stage advances only
    // after the name is stored, so a failed allocation does not lead to a password prompt without
    // a name.
    if (st->stage < 2) {
        try {
            st->user.assign(text);
        } catch (const std::bad_alloc &) {
            return MECHKIT_NO_MEMORY;
        }
        st->stage = 2;
        *out = ASK_PASS.data();
        *outlen = static_cast<unsigned>(ASK_PASS.size());
        return MECHKIT_CONTINUE;
    }
    // Reached only at stage 2, where text is the password. It is passed as a view of the caller's
    // buffer, so this function makes no copy that would need wiping.
    int r = mku_check_plain(params, "LOGIN", st->user, text);
    if (r != MECHKIT_OK) return r;
    outcome->authn_id = mku_dup(u, st->user);
    outcome->authz_id = mku_dup(u, st->user);
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    return MECHKIT_OK;
}

void server_dispose(void *exchange_state, const mechkit_utils *) {
    delete static_cast<server_state *>(exchange_state);
}

struct client_state {
    // Replies given so far, 0 to 2. It selects the next value and goes up only when a reply is
    // ready, so a failed callback does not skip the name.
    int answered = 0;
    std::string reply;
};

int client_new(void *, const mechkit_client_params *, void **exchange_state) {
    auto *st = new (std::nothrow) client_state;
    if (!st) return MECHKIT_NO_MEMORY;
    *exchange_state = st;
    return MECHKIT_OK;
}

// Answers the name to the first challenge and the password to the second,
// whatever their wording.
int client_step(void *exchange_state, const mechkit_client_params *params, const char *, unsigned,
                const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    auto *st = static_cast<client_state *>(exchange_state);
    const mechkit_utils *u = params->utils;
    if (st->answered >= 2) return MECHKIT_PROTOCOL_ERROR;
    const char *value = nullptr;
    unsigned len = 0;
    unsigned long id = st->answered == 0 ? MECHKIT_CB_AUTH_NAME : MECHKIT_CB_PASSWORD;
    if (u->client_value(params->conn, id, &value, &len) != MECHKIT_OK) return MECHKIT_NO_CALLBACK;
    if (len == 0) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "LOGIN: empty name or password");
        return MECHKIT_BAD_ARGUMENT;
    }
    try {
        // Wiped before reuse, so that the old contents are not merely overwritten in part by a
        // shorter value.
        mku_wipe(st->reply);
        st->reply.assign(value, len);
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    *out = st->reply.data();
    *outlen = static_cast<unsigned>(st->reply.size());
    // After the name the count becomes 1 and the exchange goes on; after the password it becomes 2
    // and the outcome is filled in.
    if (++st->answered < 2) return MECHKIT_CONTINUE;
    const char *name = nullptr;
    unsigned nlen = 0;
    // The name is fetched again because value now refers to the password, and so does st->reply.
    u->client_value(params->conn, MECHKIT_CB_AUTH_NAME, &name, &nlen);
    outcome->authn_id = mku_dup(u, std::string_view(name, nlen));
    outcome->authz_id = mku_dup(u, std::string_view(name, nlen));
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    return MECHKIT_OK;
}

void client_dispose(void *exchange_state, const mechkit_utils *) {
    auto *st = static_cast<client_state *>(exchange_state);
    // After a full exchange the reply holds the password, so it is wiped before the memory is
    // freed. The state is dereferenced here, so it must not be null.
    mku_wipe(st->reply);
    delete st;
}

// MECHKIT_SEC_NOPLAIN is absent from both tables because the password itself is sent.
const mechkit_server_plug SERVER_PLUGS[] = {{
    "LOGIN",
    0,
    MECHKIT_SEC_NOANONYMOUS | MECHKIT_SEC_PASSCRED,
    MECHKIT_FEAT_SERVER_FIRST | MECHKIT_FEAT_NO_AUTHZ,
    nullptr,
    server_new,
    server_step,
    server_dispose,
    nullptr,
    nullptr,
}};

// Lists both values that client_step requests, in the order it requests them.
const unsigned long CLIENT_NEEDS[] = {MECHKIT_CB_AUTH_NAME, MECHKIT_CB_PASSWORD, MECHKIT_CB_END};
const mechkit_client_plug CLIENT_PLUGS[] = {{
    "LOGIN",
    0,
    MECHKIT_SEC_NOANONYMOUS | MECHKIT_SEC_PASSCRED,
    MECHKIT_FEAT_SERVER_FIRST | MECHKIT_FEAT_NO_AUTHZ,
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
