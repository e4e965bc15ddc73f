// The ANONYMOUS mechanism (RFC 4505), server and client: the client sends
// an optional trace text, the server accepts it and logs it.
#include <mechkit/plugin.h>

#include "plugin_common.h"

#include <cstdlib>
#include <cstring>

extern "C" {
// Admits a client without proof of identity: one message goes from client to server, and both ends
// finish as "anonymous". client_step copies the trace into its state and hands out a pointer to
// it; server_step bounds the length, has trace_chars vet the bytes and only then logs them. The
// client half needs client_new first and client_dispose last, while the server half keeps no
// state.
MECHKIT_PLUGIN_EXPORT extern const unsigned mechkit_plugin_abi;
MECHKIT_PLUGIN_EXPORT int mechkit_server_entries(const mechkit_utils *,
                                                 const mechkit_server_plug **, int *);
MECHKIT_PLUGIN_EXPORT int mechkit_client_entries(const mechkit_utils *,
                                                 const mechkit_client_plug **, int *);
}
// A namespace-scope const is internal by default; the extern "C" declaration above is what gives
// this symbol external linkage and an unmangled name.
const unsigned mechkit_plugin_abi = MECHKIT_PLUGIN_ABI;

namespace {

// RFC 4505: at most 255 characters; UTF-8 takes up to 4 bytes each.
constexpr unsigned TRACE_MAX_BYTES = 255 * 4;
constexpr const char *ANONYMOUS_ID = "anonymous";

// Copies the terminator too. Returns null when the allocation fails, so callers must test the
// result; s must not be null.
char *dup_text(const mechkit_utils *utils, const char *s) {
    size_t n = strlen(s);
    char *out = static_cast<char *>(utils->alloc(n + 1));
    if (out) memcpy(out, s, n + 1);
    return out;
}

// Counts characters of valid UTF-8 without control characters; -1 when
// the text is not acceptable as a trace.
long trace_chars(const unsigned char *p, unsigned len) {
    // Each round takes one lead byte and skips its continuation bytes. For 41 C3 A9, the 41 moves
    // i to 1, then C3 sets extra to 1, A9 passes the 0x80 test, i becomes 3 and the result is 2.
    // Empty text gives 0.
    long chars = 0;
    for (unsigned i = 0; i < len; ++chars) {
        unsigned char c = p[i];
        unsigned extra;
        // Refusing these bytes keeps line feeds out of the log and NUL from ending the logged text
        // early.
        if (c < 0x20 || c == 0x7f) return -1;
        if (c < 0x80)
            extra = 0;
        else if ((c & 0xe0) == 0xc0 && c >= 0xc2)
            extra = 1;
        else if ((c & 0xf0) == 0xe0)
            extra = 2;
        else if ((c & 0xf8) == 0xf0 && c <= 0xf4)
            extra = 3;
        else
            return -1;
        // The bound is tested before the byte is read, so a character cut off at the end of the
        // text gives -1, not a read past len.
        for (unsigned k = 1; k <= extra; ++k)
            if (i + k >= len || (p[i + k] & 0xc0) != 0x80) return -1;
        i += extra + 1;
    }
    return chars;
}

int server_new(void *, const mechkit_server_params *, void **exchange_state) {
    *exchange_state = nullptr;
    return MECHKIT_OK;
}

int server_step(void *, const mechkit_server_params *params, const char *in, unsigned inlen,
                const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    const mechkit_utils *utils = params->utils;
    *out = nullptr;
    *outlen = 0;
    if (inlen > TRACE_MAX_BYTES) {
        utils->set_error(params->conn, MECHKIT_ERR_QUIET,
                         "ANONYMOUS trace longer than 255 characters");
        return MECHKIT_PROTOCOL_ERROR;
    }
    long chars = trace_chars(reinterpret_cast<const unsigned char *>(in ? in : ""), inlen);
    // The byte limit alone is not enough: 300 ASCII letters pass the 1020-byte test but count as
    // 300 characters and are refused here.
    if (chars < 0 || chars > 255) {
        utils->set_error(params->conn, MECHKIT_ERR_QUIET, "ANONYMOUS trace is not valid text");
        return MECHKIT_PROTOCOL_ERROR;
    }
    // The precision bounds the read, so the text needs no terminator; inlen is at most 1020 here
    // and fits an int.
    utils->log(params->conn, MECHKIT_LOG_NOTICE, "ANONYMOUS login: \"%.*s\"",
               static_cast<int>(inlen), in ? in : "");
    outcome->authz_id = dup_text(utils, ANONYMOUS_ID);
    outcome->authn_id = dup_text(utils, ANONYMOUS_ID);
    if (!outcome->authz_id || !outcome->authn_id) return MECHKIT_NO_MEMORY;
    outcome->strength = 0;
    return MECHKIT_OK;
}

void server_dispose(void *, const mechkit_utils *) {}

struct client_state {
    // Kept in the exchange state because *out still points into it after client_step returns. The
    // extra byte is for the terminator.
    char trace[TRACE_MAX_BYTES + 1];
};

int client_new(void *, const mechkit_client_params *params, void **exchange_state) {
    // Comes from the utils allocator, so client_dispose must release it with utils->free, not
    // delete.
    auto *st = static_cast<client_state *>(params->utils->zalloc(sizeof(client_state)));
    if (!st) return MECHKIT_NO_MEMORY;
    *exchange_state = st;
    return MECHKIT_OK;
}

int client_step(void *exchange_state, const mechkit_client_params *params, const char *, unsigned,
                const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    auto *st = static_cast<client_state *>(exchange_state);
    const char *trace = params->utils->option(params->conn, "ANONYMOUS", "anonymous_trace");
    if (!trace) trace = ANONYMOUS_ID;
    size_t n = strlen(trace);
    // Caps n at 1020, so the terminator lands at trace[1020] at the latest, the last byte of the
    // buffer.
    if (n > TRACE_MAX_BYTES) n = TRACE_MAX_BYTES;
    memcpy(st->trace, trace, n);
    st->trace[n] = '\0';
    *out = st->trace;
    *outlen = static_cast<unsigned>(n);
    outcome->authz_id = dup_text(params->utils, ANONYMOUS_ID);
    outcome->authn_id = dup_text(params->utils, ANONYMOUS_ID);
    if (!outcome->authz_id || !outcome->authn_id) return MECHKIT_NO_MEMORY;
    return MECHKIT_OK;
}

void client_dispose(void *exchange_state, const mechkit_utils *utils) {
    utils->free(exchange_state);
}

const mechkit_server_plug SERVER_PLUGS[] = {{
    "ANONYMOUS",
    0,
    MECHKIT_SEC_NOPLAIN,
    MECHKIT_FEAT_CLIENT_FIRST | MECHKIT_FEAT_NO_AUTHZ,
    nullptr,
    server_new,
    server_step,
    server_dispose,
    nullptr,
    nullptr,
}};

// Holds only the end mark: the trace comes from an option, so the client asks for no callback
// values.
const unsigned long CLIENT_PROMPTS[] = {MECHKIT_CB_END};
const mechkit_client_plug CLIENT_PLUGS[] = {{
    "ANONYMOUS",
    0,
    MECHKIT_SEC_NOPLAIN,
    MECHKIT_FEAT_CLIENT_FIRST | MECHKIT_FEAT_NO_AUTHZ,
    CLIENT_PROMPTS,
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
