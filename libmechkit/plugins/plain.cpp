// The PLAIN mechanism (RFC 4616), server and client: one message,
// authorisation id NUL authentication id NUL password, checked against the
// stored plaintext copy "userPassword".
#include <mechkit/plugin.h>

#include "mechutil.h"
#include "plugin_common.h"

#include <new>
#include <string>
#include <string_view>

extern "C" {
// The extern here matters: a namespace-scope const in C++ is otherwise local to its file, and the
// loader could not find the symbol. The definitions further down take their C linkage from these
// declarations.
MECHKIT_PLUGIN_EXPORT extern const unsigned mechkit_plugin_abi;
MECHKIT_PLUGIN_EXPORT int mechkit_server_entries(const mechkit_utils *,
                                                 const mechkit_server_plug **, int *);
MECHKIT_PLUGIN_EXPORT int mechkit_client_entries(const mechkit_utils *,
                                                 const mechkit_client_plug **, int *);
}
const unsigned mechkit_plugin_abi = MECHKIT_PLUGIN_ABI;

namespace {

// Each field is at most 255 UTF-8 characters (RFC 4616).
constexpr unsigned FIELD_MAX = 255 * 4;

// The exchange is a single message, so there is nothing to remember; server_step and
// server_dispose ignore the state pointer.
int server_new(void *, const mechkit_server_params *, void **exchange_state) {
    *exchange_state = nullptr;
    return MECHKIT_OK;
}

int server_step(void *, const mechkit_server_params *params, const char *in, unsigned inlen,
                const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    const mechkit_utils *u = params->utils;
    *out = nullptr;
    *outlen = 0;
    std::string_view msg(in ? in : "", in ? inlen : 0);
    size_t a = msg.find('\0');
    // When the first NUL is missing, npos is passed on, because npos + 1 would wrap to 0 and
    // restart the search. Exactly two NULs must be present, so a third one is refused as well.
    size_t b = a == std::string_view::npos ? a : msg.find('\0', a + 1);
    if (b == std::string_view::npos || msg.find('\0', b + 1) != std::string_view::npos) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "PLAIN: malformed message");
        return MECHKIT_PROTOCOL_ERROR;
    }
    // For NUL "tim" NUL "secret", a is 0 and b is 4: authz is empty, authn is the 3 bytes from 1,
    // and pass starts at 5.
    std::string_view authz = msg.substr(0, a), authn = msg.substr(a + 1, b - a - 1),
                     pass = msg.substr(b + 1);
    // An empty authz is allowed and means the user acts as himself. The limit counts bytes, 255 *
    // 4 = 1020 for each field.
    if (authn.empty() || pass.empty() || authz.size() > FIELD_MAX || authn.size() > FIELD_MAX ||
        pass.size() > FIELD_MAX) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "PLAIN: empty or over-long field");
        return MECHKIT_PROTOCOL_ERROR;
    }
    // The view is not terminated, while the "%s" in the error text and the lookup need a C string.
    std::string user(authn);
    // No policy says who may act for whom, so nobody may act for another.
    if (!authz.empty() && authz != authn) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "PLAIN: %s may not act as another user",
                     user.c_str());
        return MECHKIT_REJECTED;
    }
    int r = mku_check_plain(params, "PLAIN", user, pass);
    if (r != MECHKIT_OK) return r;
    // Both identities are the same, since a differing authz was refused above.
    outcome->authn_id = mku_dup(u, user);
    outcome->authz_id = mku_dup(u, user);
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    return MECHKIT_OK;
}

void server_dispose(void *, const mechkit_utils *) {}

// Owns the bytes that client_step hands out through *out, so they stay valid until client_dispose.
struct client_state {
    std::string message;
};

int client_new(void *, const mechkit_client_params *, void **exchange_state) {
    auto *st = new (std::nothrow) client_state;
    if (!st) return MECHKIT_NO_MEMORY;
    *exchange_state = st;
    return MECHKIT_OK;
}

int client_step(void *exchange_state, const mechkit_client_params *params, const char *, unsigned,
                const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    auto *st = static_cast<client_state *>(exchange_state);
    const mechkit_utils *u = params->utils;
    const char *user = nullptr, *pass = nullptr;
    unsigned ulen = 0, plen = 0;
    if (u->client_value(params->conn, MECHKIT_CB_AUTH_NAME, &user, &ulen) != MECHKIT_OK ||
        u->client_value(params->conn, MECHKIT_CB_PASSWORD, &pass, &plen) != MECHKIT_OK)
        return MECHKIT_NO_CALLBACK;
    std::string_view name(user, ulen), password(pass, plen);
    // A NUL inside either value would move the field boundaries the server splits on.
    if (name.empty() || password.empty() || name.find('\0') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "PLAIN: empty name or password");
        return MECHKIT_BAD_ARGUMENT;
    }
    try {
        // Reserving the full size, two NULs included, keeps the string from growing while the
        // password is appended, which could leave a partial copy in a freed buffer. "tim" and
        // "secret" make 3 + 6 + 2 = 11 bytes.
        st->message.reserve(name.size() + password.size() + 2);
        // The leading NUL is the end of an empty authorisation id.
        st->message.assign(1, '\0');
        st->message.append(name);
        st->message.push_back('\0');
        st->message.append(password);
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    *out = st->message.data();
    *outlen = static_cast<unsigned>(st->message.size());
    outcome->authn_id = mku_dup(u, name);
    outcome->authz_id = mku_dup(u, name);
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    // OK means the client has nothing more to send; the server's verdict is not known here.
    return MECHKIT_OK;
}

void client_dispose(void *exchange_state, const mechkit_utils *) {
    auto *st = static_cast<client_state *>(exchange_state);
    // The message contains the password, and the string's destructor would release it without
    // clearing it.
    mku_wipe(st->message);
    delete st;
}

// The initialisers are positional and must follow the member order of mechkit_server_plug.
// MECHKIT_SEC_NOPLAIN is left out because the message carries the password itself.
const mechkit_server_plug SERVER_PLUGS[] = {{
    "PLAIN",
    0,
    MECHKIT_SEC_NOANONYMOUS | MECHKIT_SEC_PASSCRED,
    MECHKIT_FEAT_CLIENT_FIRST,
    nullptr,
    server_new,
    server_step,
    server_dispose,
    nullptr,
    nullptr,
}};

// Names the same two values client_step asks for; the list ends at MECHKIT_CB_END.
const unsigned long CLIENT_NEEDS[] = {MECHKIT_CB_AUTH_NAME, MECHKIT_CB_PASSWORD, MECHKIT_CB_END};
const mechkit_client_plug CLIENT_PLUGS[] = {{
    "PLAIN",
    0,
    MECHKIT_SEC_NOANONYMOUS | MECHKIT_SEC_PASSCRED,
    MECHKIT_FEAT_CLIENT_FIRST,
    CLIENT_NEEDS,
    nullptr,
    client_new,
    client_step,
    client_dispose,
    nullptr,
}};

}  // namespace

// The table has static storage, so the pointer handed out stays good for as long as the plug-in is
// loaded.
MECHKIT_PLUGIN_EXPORT int mechkit_server_entries(const mechkit_utils *,
                                                 const mechkit_server_plug **plugs, int *count) {
    return mk_entries(SERVER_PLUGS, plugs, count);
}

MECHKIT_PLUGIN_EXPORT int mechkit_client_entries(const mechkit_utils *,
                                                 const mechkit_client_plug **plugs, int *count) {
    return mk_entries(CLIENT_PLUGS, plugs, count);
}
