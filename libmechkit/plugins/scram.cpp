// The SCRAM-SHA-1 and SCRAM-SHA-256 mechanisms (RFC 5802, RFC 7677), server
// and client, without channel binding. The server keeps, per user, only the
// salted secret (iteration count, salt, stored key, server key) as its own
// property, never the password.
#include <mechkit/plugin.h>

#include "mechutil.h"
#include "plugin_common.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

extern "C" {
// Declared extern so that the constant gets external linkage, which a C++ namespace-scope const
// lacks by default; the later definitions inherit C linkage from this block.
MECHKIT_PLUGIN_EXPORT extern const unsigned mechkit_plugin_abi;
MECHKIT_PLUGIN_EXPORT int mechkit_server_entries(const mechkit_utils *,
                                                 const mechkit_server_plug **, int *);
MECHKIT_PLUGIN_EXPORT int mechkit_client_entries(const mechkit_utils *,
                                                 const mechkit_client_plug **, int *);
}
const unsigned mechkit_plugin_abi = MECHKIT_PLUGIN_ABI;

namespace {

// Checked by both step functions before any parsing.
constexpr size_t MESSAGE_MAX = 4096;
// Counts the name without escapes. Escaping can triple it, so 1024 commas become 3072 bytes, and
// the whole client-first message still fits in MESSAGE_MAX.
constexpr size_t NAME_MAX_BYTES = 1024;
// Serves also as the lowest count that iteration_count accepts.
constexpr unsigned DEFAULT_ITERATIONS = 4096;
// Above this a server could make a client spin for minutes.
constexpr unsigned MAX_ITERATIONS = 1000000;
constexpr size_t SALT_BYTES = 16;
// A multiple of three, so the base64 form is 24 characters without padding.
constexpr size_t NONCE_BYTES = 18;

// What distinguishes one mechanism from the other. A pointer to an entry travels as plugin state
// through the plug tables into server_new, client_new and set_secret.
struct scram_kind {
    const char *name;
    const EVP_MD *(*md)();
    const char *property;  // where the server keeps the user's secret
};
// The name is written into each stored secret and the property says where to find it, so changing
// either makes the secrets already stored unusable.
const scram_kind KINDS[] = {
    {"SCRAM-SHA-1", EVP_sha1, "mechkitSCRAM-SHA-1"},
    {"SCRAM-SHA-256", EVP_sha256, "mechkitSCRAM-SHA-256"},
};

// "n=" and "a=" values: "=2C" is a comma, "=3D" an equals sign, and no other
// "=" may appear.
bool decode_saslname(std::string_view in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        // A raw comma would end the attribute, so it must arrive escaped.
        if (in[i] == ',') return false;
        if (in[i] != '=') {
            out.push_back(in[i]);
            continue;
        }
        // "a=2Cb" gives "a,b". The hex digits must be upper case, and an '=' at the very end fails
        // because substr then yields an empty view.
        if (in.substr(i + 1, 2) == "2C")
            out.push_back(',');
        else if (in.substr(i + 1, 2) == "3D")
            out.push_back('=');
        else
            return false;
        i += 2;
    }
    return true;
}

// The inverse of decode_saslname: "a,b=c" becomes "a=2Cb=3Dc".
std::string encode_saslname(std::string_view in) {
    std::string out;
    for (char c : in) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out.push_back(c);
    }
    return out;
}

// Printable ASCII but the comma (RFC 5802, "printable").
bool nonce_ok(std::string_view n) {
    // The range starts at 0x21, so a space is refused; '=' is permitted.
    if (n.empty()) return false;
    for (unsigned char c : n)
        if (c < 0x21 || c > 0x7e || c == ',') return false;
    return true;
}

// The value of attribute a ("a=value") at the start of text, up to the next
// comma; the rest after that comma goes to rest.
bool take_attr(std::string_view &text, char a, std::string_view &value) {
    // Given "r=abc,s=QQ==" and 'r', value becomes "abc" and text "s=QQ==". Only the first '=' is a
    // separator, so base64 padding survives. On failure text is left untouched; after the last
    // attribute it is empty.
    if (text.size() < 2 || text[0] != a || text[1] != '=') return false;
    size_t comma = text.find(',');
    value = text.substr(2, comma == std::string_view::npos ? std::string_view::npos : comma - 2);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    return true;
}

bool parse_count(std::string_view s, unsigned &out) {
    // Digits only, with no sign, space or leading zero: "4096" passes, "04096" and "0" do not. out
    // is written on success alone.
    if (s.empty() || s.size() > 10 || s[0] == '0') return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 0xffffffffu) return false;
    out = static_cast<unsigned>(v);
    return true;
}

// The stored form: NAME$ITERATIONS:SALT$STOREDKEY:SERVERKEY, in base64.
struct scram_secret {
    unsigned iterations = 0;
    std::string salt, stored_key, server_key;
    // Unlike mku_scram_keys, this type does not wipe itself on destruction, so its owner has to
    // call this.
    void wipe() {
        mku_wipe(salt);
        mku_wipe(stored_key);
        mku_wipe(server_key);
    }
};

// For SCRAM-SHA-256 with 4096 iterations, a 16-byte salt takes 24 characters and each 32-byte key
// 44, making 133 characters in all.
std::string secret_text(const scram_kind &k, const scram_secret &s) {
    return std::string(k.name) + "$" + std::to_string(s.iterations) + ":" + mku_b64_encode(s.salt) +
           "$" + mku_b64_encode(s.stored_key) + ":" + mku_b64_encode(s.server_key);
}

bool parse_secret(const scram_kind &k, std::string_view text, scram_secret &s) {
    std::string_view name(k.name);
    // The length test comes first because the character just after the name is read. Matching the
    // name keeps a secret made for one digest from being used with the other.
    if (text.size() <= name.size() || text.substr(0, name.size()) != name ||
        text[name.size()] != '$')
        return false;
    std::string_view head = text.substr(name.size() + 1);
    // Neither ':' nor '$' occurs in base64, so the first colon, the first '$' and the last colon
    // bound the four fields. Their strict order also keeps the length subtractions below from
    // wrapping.
    size_t colon1 = head.find(':'), dollar = head.find('$'), colon2 = head.rfind(':');
    if (colon1 == std::string_view::npos || dollar == std::string_view::npos ||
        !(colon1 < dollar && dollar < colon2))
        return false;
    // Keys must be exactly one digest long, 20 bytes for SHA-1 and 32 for SHA-256;
    // server_final_step relies on that when it checks the size of the proof.
    size_t size = static_cast<size_t>(EVP_MD_get_size(k.md()));
    return parse_count(head.substr(0, colon1), s.iterations) &&
           mku_b64_decode(head.substr(colon1 + 1, dollar - colon1 - 1), s.salt) &&
           !s.salt.empty() &&
           mku_b64_decode(head.substr(dollar + 1, colon2 - dollar - 1), s.stored_key) &&
           mku_b64_decode(head.substr(colon2 + 1), s.server_key) && s.stored_key.size() == size &&
           s.server_key.size() == size;
}

// Its own inverse: the client masks its key with the signature, and the server applies the same
// operation to get the key back. The result has the length of a, and bytes beyond the end of b
// stay unmasked.
std::string xor_bytes(std::string_view a, std::string_view b) {
    std::string out(a);
    for (size_t i = 0; i < out.size() && i < b.size(); ++i)
        out[i] = static_cast<char>(out[i] ^ b[i]);
    return out;
}

// ---- server ----

struct server_state {
    // stage is 0 while the client-first message is awaited, 1 while the client-final is, and 2
    // once the proof was accepted. The message texts are kept byte for byte because the signatures
    // cover them, and server_first and server_final also back the *out pointers.
    const scram_kind *kind;
    int stage = 0;
    std::string gs2_header, client_first_bare, server_first, nonce, user;
    scram_secret secret;
    std::string server_final;
};

// Records the reason on the connection and hands the code back, so that callers can return it in
// one statement.
int fail(const mechkit_server_params *params, const server_state *st, int code, const char *why) {
    params->utils->set_error(params->conn, MECHKIT_ERR_QUIET, "%s: %s", st->kind->name, why);
    return code;
}

int server_first_step(server_state *st, const mechkit_server_params *params, std::string_view msg,
                      const char **out, unsigned *outlen) {
    if (msg.empty()) return fail(params, st, MECHKIT_PROTOCOL_ERROR, "empty client message");
    if (msg[0] == 'p')
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "channel binding is not offered");
    if ((msg[0] != 'n' && msg[0] != 'y') || msg.size() < 2 || msg[1] != ',')
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed header");
    std::string_view rest = msg.substr(2);
    std::string authz;
    if (rest.substr(0, 2) == "a=") {
        std::string_view a;
        take_attr(rest, 'a', a);
        if (!decode_saslname(a, authz) || authz.empty())
            return fail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed authorisation id");
    } else {
        if (rest.empty() || rest[0] != ',')
            return fail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed header");
        rest = rest.substr(1);
    }
    st->gs2_header.assign(msg.substr(0, msg.size() - rest.size()));
    st->client_first_bare.assign(rest);
    if (rest.substr(0, 2) == "m=")
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "unsupported mandatory extension");
    std::string_view name, cnonce;
    std::string sent_name;
    if (!take_attr(rest, 'n', name) || !decode_saslname(name, sent_name) ||
        !take_attr(rest, 'r', cnonce) || !nonce_ok(cnonce))
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed client-first message");
    if (sent_name.size() > NAME_MAX_BYTES || !mku_saslprep(sent_name, false, st->user))
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "user name cannot be prepared");
    // Clients may skip the preparation (RFC 5802, 5.1): the authz id is compared prepared too.
    std::string authz_prepared;
    if (!authz.empty() && !mku_saslprep(authz, false, authz_prepared))
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed authorisation id");
    // No policy says who may act for whom, so nobody may act for another.
    if (!authz.empty() && authz_prepared != st->user)
        return fail(params, st, MECHKIT_REJECTED, "acting as another user is not allowed");
    std::string stored;
    int r = mku_get(params, st->user.c_str(), st->kind->property, stored);
    if (r == MECHKIT_NO_USER) {
        params->utils->set_error(params->conn, MECHKIT_ERR_QUIET, "%s: no secret for %s",
                                 st->kind->name, st->user.c_str());
        return r;
    }
    if (r != MECHKIT_OK) return r;
    bool parsed = parse_secret(*st->kind, stored, st->secret);
    mku_wipe(stored);
    if (!parsed) {
        params->utils->log(params->conn, MECHKIT_LOG_ERROR,
                           "%s: the stored secret of %s is damaged", st->kind->name,
                           st->user.c_str());
        return fail(params, st, MECHKIT_ERROR, "damaged secret");
    }
    std::string mine = mku_nonce(NONCE_BYTES);
    if (mine.empty()) return fail(params, st, MECHKIT_ERROR, "no random numbers");
    st->nonce = std::string(cnonce) + mine;
    st->server_first = "r=" + st->nonce + ",s=" + mku_b64_encode(st->secret.salt) +
                       ",i=" + std::to_string(st->secret.iterations);
    st->stage = 1;
    *out = st->server_first.data();
    *outlen = static_cast<unsigned>(st->server_first.size());
    return MECHKIT_CONTINUE;
}

int server_final_step(server_state *st, const mechkit_server_params *params, std::string_view msg,
                      const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    const EVP_MD *md = st->kind->md();
    // The proof is the last attribute. In "c=biws,r=xyz,p=AAAA" p is 12: the first 12 bytes are
    // signed, and the proof starts at 12 + 3 = 15.
    size_t p = msg.rfind(",p=");
    if (p == std::string_view::npos)
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed client-final message");
    std::string_view without_proof = msg.substr(0, p), rest = without_proof, c, r;
    std::string cbind, proof;
    // take_attr shortens rest, a copy, so without_proof stays whole for the signature.
    if (!take_attr(rest, 'c', c) || !mku_b64_decode(c, cbind) || !take_attr(rest, 'r', r) ||
        !mku_b64_decode(msg.substr(p + 3), proof))
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed client-final message");
    // A header altered on the way shows up here, because the client repeats what it sent inside
    // the signed text.
    if (cbind != st->gs2_header)
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "channel binding data do not match");
    // The whole combined nonce must return, which ties this message to the present exchange.
    if (r != st->nonce) return fail(params, st, MECHKIT_PROTOCOL_ERROR, "wrong nonce");
    // xor_bytes takes its length from the proof, so a wrong size has to be refused before
    // unmasking.
    if (proof.size() != st->secret.stored_key.size())
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed proof");
    // Must match the text client_final builds, down to the commas, or a correct password would be
    // rejected.
    std::string auth_message =
        st->client_first_bare + "," + st->server_first + "," + std::string(without_proof);
    std::string signature = mku_hmac(md, st->secret.stored_key, auth_message);
    // Unmasking the proof yields the client key if the client knew the password. Its digest must
    // then equal the stored key, so the server can check it without having kept the client key.
    std::string client_key = xor_bytes(proof, signature);
    bool ok = mku_equal(mku_hash(md, client_key), st->secret.stored_key);
    mku_wipe(client_key);
    if (!ok) {
        params->utils->set_error(params->conn, MECHKIT_ERR_QUIET, "%s: wrong password for %s",
                                 st->kind->name, st->user.c_str());
        return MECHKIT_REJECTED;
    }
    // Computed from the server key over the same text, this lets the client verify that the server
    // holds the user's secret.
    st->server_final = "v=" + mku_b64_encode(mku_hmac(md, st->secret.server_key, auth_message));
    st->stage = 2;
    *out = st->server_final.data();
    *outlen = static_cast<unsigned>(st->server_final.size());
    // The identities are filled in after the proof is accepted. Both are the same user, as
    // server_first_step refused any other authorisation id.
    outcome->authn_id = mku_dup(params->utils, st->user);
    outcome->authz_id = mku_dup(params->utils, st->user);
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    return MECHKIT_OK;
}

int server_new(void *plugin_state, const mechkit_server_params *, void **exchange_state) {
    auto *st = new (std::nothrow) server_state;
    if (!st) return MECHKIT_NO_MEMORY;
    // Set here because fail() reads the mechanism name from it in the very first step.
    st->kind = static_cast<const scram_kind *>(plugin_state);
    *exchange_state = st;
    return MECHKIT_OK;
}

int server_step(void *exchange_state, const mechkit_server_params *params, const char *in,
                unsigned inlen, const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    auto *st = static_cast<server_state *>(exchange_state);
    *out = nullptr;
    *outlen = 0;
    std::string_view msg(in ? in : "", in ? inlen : 0);
    if (msg.size() > MESSAGE_MAX)
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "message too long");
    // User names are passed on through c_str(), where a NUL would cut them short.
    if (msg.find('\0') != std::string_view::npos)
        return fail(params, st, MECHKIT_PROTOCOL_ERROR, "NUL in message");
    try {
        // Each stage accepts one kind of message. Once the exchange is finished, further input
        // falls through to the protocol error at the end.
        if (st->stage == 0) return server_first_step(st, params, msg, out, outlen);
        if (st->stage == 1) return server_final_step(st, params, msg, out, outlen, outcome);
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    return MECHKIT_PROTOCOL_ERROR;
}

void server_dispose(void *exchange_state, const mechkit_utils *) {
    auto *st = static_cast<server_state *>(exchange_state);
    st->secret.wipe();
    delete st;
}

// The option affects newly made secrets; existing ones carry their own count. "10000" is used as
// given, while "1000" or "abc" logs a warning and yields 4096.
unsigned iteration_count(const mechkit_server_params *params, const scram_kind &k) {
    const char *opt = params->utils->option(params->conn, k.name, "scram_iteration_count");
    if (!opt || !*opt) return DEFAULT_ITERATIONS;
    unsigned n = 0;
    if (!parse_count(opt, n) || n < DEFAULT_ITERATIONS || n > MAX_ITERATIONS) {
        params->utils->log(params->conn, MECHKIT_LOG_WARNING,
                           "%s: scram_iteration_count %s is outside %u..%u; using %u", k.name, opt,
                           DEFAULT_ITERATIONS, MAX_ITERATIONS, DEFAULT_ITERATIONS);
        return DEFAULT_ITERATIONS;
    }
    return n;
}

int set_secret(void *plugin_state, const mechkit_server_params *params, const char *user,
               const char *pass, unsigned passlen, unsigned flags) {
    const scram_kind &k = *static_cast<const scram_kind *>(plugin_state);
    std::string old;
    int r = mku_get(params, user, k.property, old);
    mku_wipe(old);
    bool had = r == MECHKIT_OK;
    if (r != MECHKIT_OK && r != MECHKIT_NO_USER) return r;
    if (flags & MECHKIT_PASS_DISABLE)
        return had ? mku_put(params, user, k.property, nullptr) : MECHKIT_NO_USER;
    if ((flags & MECHKIT_PASS_CREATE) && had) return MECHKIT_USER_EXISTS;
    std::string password;
    const char *why = nullptr;
    // Refusing fails the whole setting, so no copy is kept without the secrets
    // and the old secrets stay as they were.
    if (!mku_saslprep(std::string_view(pass ? pass : "", passlen), true, password, &why)) {
        params->utils->set_error(params->conn, MECHKIT_ERR_QUIET,
                                 "the password cannot be used for %s: %s", k.name, why);
        return MECHKIT_BAD_ARGUMENT;
    }
    try {
        scram_secret s;
        s.iterations = iteration_count(params, k);
        s.salt = mku_random(SALT_BYTES);
        mku_scram_keys keys;
        bool derived =
            !s.salt.empty() && mku_scram_derive(k.md(), password, s.salt, s.iterations, keys);
        mku_wipe(password);
        if (!derived) return MECHKIT_ERROR;
        s.stored_key = keys.stored_key;
        s.server_key = keys.server_key;
        std::string text = secret_text(k, s);
        s.wipe();
        r = mku_put(params, user, k.property, &text);
        mku_wipe(text);
    } catch (const std::bad_alloc &) {
        mku_wipe(password);
        return MECHKIT_NO_MEMORY;
    }
    return r;
}

// ---- client ----

struct client_state {
    // stage is 0 before anything is sent, 1 after the client-first message, 2 after the proof, and
    // 3 once the server's signature is verified. message backs *out for both outgoing messages, so
    // the first pointer must not be used after the second step; client_first_bare is kept apart
    // because message is overwritten.
    const scram_kind *kind;
    int stage = 0;
    std::string cnonce, client_first_bare, message, server_signature;
};

int cfail(const mechkit_client_params *params, const client_state *st, int code, const char *why) {
    params->utils->set_error(params->conn, MECHKIT_ERR_QUIET, "%s: %s", st->kind->name, why);
    return code;
}

int client_new(void *plugin_state, const mechkit_client_params *, void **exchange_state) {
    auto *st = new (std::nothrow) client_state;
    if (!st) return MECHKIT_NO_MEMORY;
    st->kind = static_cast<const scram_kind *>(plugin_state);
    *exchange_state = st;
    return MECHKIT_OK;
}

int client_first(client_state *st, const mechkit_client_params *params, const char **out,
                 unsigned *outlen, mechkit_outcome *outcome) {
    const mechkit_utils *u = params->utils;
    const char *name = nullptr;
    unsigned nlen = 0;
    if (u->client_value(params->conn, MECHKIT_CB_AUTH_NAME, &name, &nlen) != MECHKIT_OK)
        return MECHKIT_NO_CALLBACK;
    std::string user;
    if (nlen > NAME_MAX_BYTES || !mku_saslprep(std::string_view(name, nlen), false, user))
        return cfail(params, st, MECHKIT_BAD_ARGUMENT, "the name cannot be prepared");
    st->cnonce = mku_nonce(NONCE_BYTES);
    if (st->cnonce.empty()) return cfail(params, st, MECHKIT_ERROR, "no random numbers");
    st->client_first_bare = "n=" + encode_saslname(user) + ",r=" + st->cnonce;
    st->message = "n,," + st->client_first_bare;
    outcome->authn_id = mku_dup(u, user);
    outcome->authz_id = mku_dup(u, user);
    if (!outcome->authn_id || !outcome->authz_id) return MECHKIT_NO_MEMORY;
    st->stage = 1;
    *out = st->message.data();
    *outlen = static_cast<unsigned>(st->message.size());
    return MECHKIT_CONTINUE;
}

int client_final(client_state *st, const mechkit_client_params *params, std::string_view msg,
                 const char **out, unsigned *outlen) {
    const mechkit_utils *u = params->utils;
    const EVP_MD *md = st->kind->md();
    if (msg.substr(0, 2) == "m=")
        return cfail(params, st, MECHKIT_PROTOCOL_ERROR, "unsupported mandatory extension");
    std::string_view rest = msg, nonce, salt64, count;
    std::string salt;
    unsigned iterations = 0;
    if (!take_attr(rest, 'r', nonce) || !take_attr(rest, 's', salt64) ||
        !take_attr(rest, 'i', count) || !mku_b64_decode(salt64, salt) || salt.empty() ||
        !parse_count(count, iterations) || !nonce_ok(nonce))
        return cfail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed server-first message");
    if (nonce.size() <= st->cnonce.size() || nonce.substr(0, st->cnonce.size()) != st->cnonce)
        return cfail(params, st, MECHKIT_PROTOCOL_ERROR, "the server changed the nonce");
    if (iterations > MAX_ITERATIONS)
        return cfail(params, st, MECHKIT_PROTOCOL_ERROR, "iteration count too high");
    const char *pass = nullptr;
    unsigned plen = 0;
    if (u->client_value(params->conn, MECHKIT_CB_PASSWORD, &pass, &plen) != MECHKIT_OK)
        return MECHKIT_NO_CALLBACK;
    std::string password;
    if (!mku_saslprep(std::string_view(pass, plen), false, password))
        return cfail(params, st, MECHKIT_BAD_ARGUMENT, "the password cannot be prepared");
    mku_scram_keys keys;
    bool derived = mku_scram_derive(md, password, salt, iterations, keys);
    mku_wipe(password);
    if (!derived) return cfail(params, st, MECHKIT_ERROR, "key derivation failed");
    std::string without_proof = "c=biws,r=" + std::string(nonce);
    std::string auth_message = st->client_first_bare + "," + std::string(msg) + "," + without_proof;
    std::string proof = xor_bytes(keys.client_key, mku_hmac(md, keys.stored_key, auth_message));
    st->server_signature = mku_hmac(md, keys.server_key, auth_message);
    st->message = without_proof + ",p=" + mku_b64_encode(proof);
    st->stage = 2;
    *out = st->message.data();
    *outlen = static_cast<unsigned>(st->message.size());
    return MECHKIT_CONTINUE;
}

int client_step(void *exchange_state, const mechkit_client_params *params, const char *in,
                unsigned inlen, const char **out, unsigned *outlen, mechkit_outcome *outcome) {
    auto *st = static_cast<client_state *>(exchange_state);
    *out = nullptr;
    *outlen = 0;
    std::string_view msg(in ? in : "", in ? inlen : 0);
    if (msg.size() > MESSAGE_MAX || msg.find('\0') != std::string_view::npos)
        return cfail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed server message");
    try {
        if (st->stage == 0) return client_first(st, params, out, outlen, outcome);
        if (st->stage == 1) return client_final(st, params, msg, out, outlen);
        // Success is reported here and not after the proof was sent, so a server that cannot show
        // the right signature is not accepted.
        if (st->stage == 2) {
            std::string_view v;
            std::string signature;
            if (msg.substr(0, 2) == "e=")
                return cfail(params, st, MECHKIT_REJECTED, "the server refused the proof");
            if (!take_attr(msg, 'v', v) || !mku_b64_decode(v, signature))
                return cfail(params, st, MECHKIT_PROTOCOL_ERROR, "malformed server-final message");
            // The server proves it knows the secret too.
            if (!mku_equal(signature, st->server_signature))
                return cfail(params, st, MECHKIT_REJECTED, "the server's signature is wrong");
            // Any further call now ends in the protocol error below.
            st->stage = 3;
            return MECHKIT_OK;
        }
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    return MECHKIT_PROTOCOL_ERROR;
}

void client_dispose(void *exchange_state, const mechkit_utils *) {
    auto *st = static_cast<client_state *>(exchange_state);
    mku_wipe(st->server_signature);
    delete st;
}

// No password on the wire, and a relayed exchange proves nothing without the
// key; a recorded one can still be attacked by dictionary.
constexpr unsigned OFFERS =
    MECHKIT_SEC_NOPLAIN | MECHKIT_SEC_NOACTIVE | MECHKIT_SEC_NOANONYMOUS | MECHKIT_SEC_MUTUAL_AUTH;
constexpr unsigned FEATURES = MECHKIT_FEAT_CLIENT_FIRST;

// The table member is a pointer to non-const, hence the cast; server_new and set_secret cast it
// back to const and do not write through it.
mechkit_server_plug server_plug(const scram_kind &k) {
    return {k.name,     0,           OFFERS,         FEATURES, const_cast<scram_kind *>(&k),
            server_new, server_step, server_dispose, nullptr,  set_secret};
}
// Has to follow KINDS, whose entries it points to. A new kind needs an entry here and in
// CLIENT_PLUGS.
const mechkit_server_plug SERVER_PLUGS[] = {server_plug(KINDS[0]), server_plug(KINDS[1])};

// The values client_first and client_final ask for, ended by MECHKIT_CB_END.
const unsigned long CLIENT_NEEDS[] = {MECHKIT_CB_AUTH_NAME, MECHKIT_CB_PASSWORD, MECHKIT_CB_END};
mechkit_client_plug client_plug(const scram_kind &k) {
    return {k.name,         0,
            OFFERS,         FEATURES,
            CLIENT_NEEDS,   const_cast<scram_kind *>(&k),
            client_new,     client_step,
            client_dispose, nullptr};
}
const mechkit_client_plug CLIENT_PLUGS[] = {client_plug(KINDS[0]), client_plug(KINDS[1])};

}  // namespace

MECHKIT_PLUGIN_EXPORT int mechkit_server_entries(const mechkit_utils *,
                                                 const mechkit_server_plug **plugs, int *count) {
    return mk_entries(SERVER_PLUGS, plugs, count);
}

MECHKIT_PLUGIN_EXPORT int mechkit_client_entries(const mechkit_utils *,
                                                 const mechkit_client_plug **plugs, int *count) {
    return mk_entries(CLIENT_PLUGS, plugs, count);
}
