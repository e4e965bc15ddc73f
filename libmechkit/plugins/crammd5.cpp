// The CRAM-MD5 mechanism (RFC 2195), server and client: the server sends a
// unique challenge, the client answers its name and the HMAC-MD5 of the
// challenge keyed with the password, checked against "userPassword".
#include <mechkit/plugin.h>

#include "mechutil.h"
#include "plugin_common.h"

#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

extern "C" {
// Proves knowledge of a password without sending it, in one challenge and one response.
// server_step runs twice on the same server_state: the first call makes and keeps the challenge,
// the second splits the response into name and digest, fetches the stored password and compares
// digests. client_step runs once and builds the response from the challenge and two callback
// values. Each side's state owns the bytes that *out points to, so it must outlive their use and
// be released by the matching dispose function.
MECHKIT_PLUGIN_EXPORT extern const unsigned mechkit_plugin_abi;
MECHKIT_PLUGIN_EXPORT int mechkit_server_entries(const mechkit_utils *,
                                                 const mechkit_server_plug **, int *);
MECHKIT_PLUGIN_EXPORT int mechkit_client_entries(const mechkit_utils *,
                                                 const mechkit_client_plug **, int *);
}
const unsigned mechkit_plugin_abi = MECHKIT_PLUGIN_ABI;

namespace {

constexpr size_t RESPONSE_MAX = 1024;
constexpr size_t DIGEST_HEX = 32;
constexpr size_t CHALLENGE_MAX = 2048;

// Writes two digits per byte, high half first: 0xA7 gives digits[10] and digits[7], "a7". The loop
// variable is unsigned char because a negative char would index outside the table.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Folds only A to F, which is enough because server_step has already checked the digest with
// is_hex.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// True for an empty string, so the caller has to check the length itself.
bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

struct server_state {
    // Also serves as the stage marker: empty means no challenge has been sent. A finished
    // challenge starts with "<", so it can never be mistaken for that.
    std::string challenge;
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
    if (st->challenge.empty()) {
        if (in && inlen) {
            u->set_error(params->conn, MECHKIT_ERR_QUIET, "CRAM-MD5: the server speaks first");
            return MECHKIT_PROTOCOL_ERROR;
        }
        // Unique per exchange: random bits, the time and the host.
        unsigned long long r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) != 1) return MECHKIT_ERROR;
        char buf[64];
        // The longest text is 43 characters: 20 digits for r, 20 for the time with its sign, and
        // three marks. With the terminator that fits in 64. For r 42, time 1000 and server name
        // "host" the challenge becomes "<42.1000@host>".
        snprintf(buf, sizeof buf, "<%llu.%lld@", r, static_cast<long long>(time(nullptr)));
        try {
            // Assigned in one go, so running out of memory leaves the challenge empty and the
            // exchange still at its first stage.
            st->challenge = std::string(buf) + params->server_name + ">";
        } catch (const std::bad_alloc &) {
            return MECHKIT_NO_MEMORY;
        }
        *out = st->challenge.data();
        *outlen = static_cast<unsigned>(st->challenge.size());
        return MECHKIT_CONTINUE;
    }
    std::string_view resp(in ? in : "", in ? inlen : 0);
    // Searches from the end because a name may contain spaces while the digest cannot. In "ann lee
    // " plus 32 digits, sp is 7 and the size 40, so 40 - 7 - 1 = 32 digits follow.
    size_t sp = resp.rfind(' ');
    // The order matters: npos is ruled out before sp is used in arithmetic and substr. A space at
    // 0 would mean an empty name, and a NUL would cut the name short when it is passed on as
    // user.c_str().
    if (resp.size() > RESPONSE_MAX || sp == std::string_view::npos || sp == 0 ||
        resp.size() - sp - 1 != DIGEST_HEX || !is_hex(resp.substr(sp + 1)) ||
        resp.find('\0') != std::string_view::npos) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "CRAM-MD5: malformed response");
        return MECHKIT_PROTOCOL_ERROR;
    }
    std::string user(resp.substr(0, sp));
    std::string stored;
    int r = mku_get(params, user.c_str(), "userPassword", stored);
    if (r == MECHKIT_NO_USER) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "CRAM-MD5: no password for %s", user.c_str());
        return r;
    }
    if (r != MECHKIT_OK) return r;
    std::string expected = hex(mku_hmac(EVP_md5(), stored, st->challenge));
    // The clear password is needed only for the HMAC, so it is wiped before the outcome of the
    // comparison is known.
    mku_wipe(stored);
    // Hex is case-blind: the RFC writes lower case, some clients send upper.
    bool ok = expected.size() == DIGEST_HEX && mku_equal(expected, lower(resp.substr(sp + 1)));
    mku_wipe(expected);
    if (!ok) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "CRAM-MD5: wrong password for %s",
                     user.c_str());
        return MECHKIT_REJECTED;
    }
    outcome->authn_id = mku_dup(u, user);
    outcome->authz_id = mku_dup(u, user);
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    return MECHKIT_OK;
}

void server_dispose(void *exchange_state, const mechkit_utils *) {
    delete static_cast<server_state *>(exchange_state);
}

struct client_state {
    std::string response;
    // Set only once a response is complete; after that a further challenge is a protocol error.
    bool answered = false;
};

int client_new(void *, const mechkit_client_params *, void **exchange_state) {
    auto *st = new (std::nothrow) client_state;
    if (!st) return MECHKIT_NO_MEMORY;
    *exchange_state = st;
    return MECHKIT_OK;
}

int client_step(void *exchange_state, const mechkit_client_params *params, const char *in,
                unsigned inlen, const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    auto *st = static_cast<client_state *>(exchange_state);
    const mechkit_utils *u = params->utils;
    // The client cannot open the exchange: a null or empty challenge is refused, since there would
    // be nothing to compute the digest over.
    if (st->answered || !in || inlen == 0 || inlen > CHALLENGE_MAX) {
        u->set_error(params->conn, MECHKIT_ERR_QUIET, "CRAM-MD5: unexpected challenge");
        return MECHKIT_PROTOCOL_ERROR;
    }
    const char *name = nullptr, *pass = nullptr;
    unsigned nlen = 0, plen = 0;
    if (u->client_value(params->conn, MECHKIT_CB_AUTH_NAME, &name, &nlen) != MECHKIT_OK ||
        u->client_value(params->conn, MECHKIT_CB_PASSWORD, &pass, &plen) != MECHKIT_OK)
        return MECHKIT_NO_CALLBACK;
    if (nlen == 0) return MECHKIT_BAD_ARGUMENT;
    try {
        // Builds name, space and 32 lower-case digits, the layout server_step takes apart. The
        // password is the HMAC key and the challenge the message, in the same argument order as on
        // the server.
        st->response.assign(name, nlen);
        st->response.push_back(' ');
        st->response +=
            hex(mku_hmac(EVP_md5(), std::string_view(pass, plen), std::string_view(in, inlen)));
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    st->answered = true;
    *out = st->response.data();
    *outlen = static_cast<unsigned>(st->response.size());
    // The identity reported here is what the client claims; the server's verdict is not known at
    // this point.
    outcome->authn_id = mku_dup(u, std::string_view(name, nlen));
    outcome->authz_id = mku_dup(u, std::string_view(name, nlen));
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    return MECHKIT_OK;
}

void client_dispose(void *exchange_state, const mechkit_utils *) {
    delete static_cast<client_state *>(exchange_state);
}

// No password on the wire; but a recorded exchange can be attacked by
// dictionary, and an active attacker can relay it.
constexpr unsigned OFFERS = MECHKIT_SEC_NOPLAIN | MECHKIT_SEC_NOANONYMOUS;

// The initialisers are positional, so their order must follow the fields of mechkit_server_plug.
const mechkit_server_plug SERVER_PLUGS[] = {{
    "CRAM-MD5",
    0,
    OFFERS,
    MECHKIT_FEAT_SERVER_FIRST | MECHKIT_FEAT_NO_AUTHZ,
    nullptr,
    server_new,
    server_step,
    server_dispose,
    nullptr,
    nullptr,
}};

// Names the two values client_step asks for; keep the list in step with its client_value calls,
// and the end mark last.
const unsigned long CLIENT_NEEDS[] = {MECHKIT_CB_AUTH_NAME, MECHKIT_CB_PASSWORD, MECHKIT_CB_END};
const mechkit_client_plug CLIENT_PLUGS[] = {{
    "CRAM-MD5",
    0,
    OFFERS,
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
