#include "mechutil.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stringprep.h>

#include <cstdlib>
#include <cstring>
#include <vector>

char *mku_dup(const mechkit_utils *utils, std::string_view s) {
    // The extra byte holds the terminator, which a string_view does not promise to have.
    char *out = static_cast<char *>(utils->alloc(s.size() + 1));
    if (!out) return nullptr;
    memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

void mku_wipe(std::string &s) {
    // Cleansing comes before clear(), which resets the length but need not erase the characters in
    // the buffer.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

std::string mku_b64_encode(std::string_view in) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 16 bytes need 4 * 6 + 1 = 25, and the resize below cuts that to 24.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

namespace {
// Well-formed UTF-8 (RFC 3629): no overlong forms, surrogates or values past
// U+10FFFF, which the preparation library would otherwise read on its own terms.
bool utf8_valid(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned long cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

bool b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}
}  // namespace

bool mku_b64_decode(std::string_view in, std::string &out) {
    out.clear();
    if (in.size() % 4 != 0) return false;
    size_t pad = 0;
    if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
    // EVP_DecodeBlock tolerates white space around its input, so strictness has to come from this
    // loop. It also rejects an '=' anywhere before the counted padding.
    for (size_t i = 0; i < in.size() - pad; ++i)
        if (!b64_char(in[i])) return false;
    if (in.empty()) return true;
    // "QQ==" gets a 3-byte buffer, EVP_DecodeBlock returns 3, and taking off pad = 2 leaves the
    // one byte "A".
    out.resize(in.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0 || static_cast<size_t>(n) < pad) {
        mku_wipe(out);
        return false;
    }
    out.resize(static_cast<size_t>(n) - pad);  // EVP_DecodeBlock counts padding as zero bytes
    return true;
}

bool mku_saslprep(std::string_view in, bool stored, std::string &out, const char **why) {
    out.clear();
    const char *reason = nullptr;
    // The library reads a C string: a NUL inside would cut the text short.
    if (in.empty())
        reason = "it is empty";
    else if (memchr(in.data(), '\0', in.size()))
        reason = "it holds a NUL byte";
    else if (!utf8_valid(in))
        reason = "it is not UTF-8";
    if (!reason) {
        std::string copy(in);
        char *prepared = nullptr;
        int rc =
            stringprep_profile(copy.c_str(), &prepared, "SASLprep",
                               stored ? STRINGPREP_NO_UNASSIGNED : Stringprep_profile_flags(0));
        mku_wipe(copy);
        if (rc == STRINGPREP_OK && prepared && *prepared) {
            out.assign(prepared);
        } else if (rc == STRINGPREP_OK) {
            reason = "it holds only characters that prepare to nothing";
        } else {
            switch (rc) {
                case STRINGPREP_CONTAINS_UNASSIGNED:
                    reason = "it holds a code point that Unicode 3.2 leaves unassigned";
                    break;
                case STRINGPREP_CONTAINS_PROHIBITED:
                    reason =
                        "it holds a prohibited character (a control or private-use "
                        "character, or a non-character)";
                    break;
                case STRINGPREP_BIDI_BOTH_L_AND_RAL:
                case STRINGPREP_BIDI_LEADTRAIL_NOT_RAL:
                case STRINGPREP_BIDI_CONTAINS_PROHIBITED:
                    reason = "it mixes writing directions as the bidirectional rules forbid";
                    break;
                case STRINGPREP_MALLOC_ERROR:
                    reason = "out of memory";
                    break;
                default:
                    reason = "it is not valid text";
                    break;
            }
        }
        if (prepared) {
            explicit_bzero(prepared, strlen(prepared));
            free(prepared);
        }
    }
    if (why) *why = reason;
    return reason == nullptr;
}

bool mku_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes a single length, so the sizes must be compared first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string mku_random(size_t n) {
    std::string raw(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(n)) != 1)
        return {};
    return raw;
}

std::string mku_nonce(size_t n) {
    std::string raw = mku_random(n);
    return raw.empty() ? raw : mku_b64_encode(raw);
}

int mku_get(const mechkit_server_params *params, const char *user, const char *name,
            std::string &value) {
    const mechkit_utils *u = params->utils;
    value.clear();
    mechkit_propset *ctx = u->prop_new(1);
    if (!ctx) return MECHKIT_NO_MEMORY;
    const char *names[] = {name, nullptr};
    int r = u->prop_request(ctx, names);
    if (r == MECHKIT_OK) r = u->user_lookup(params->conn, user, ctx);
    if (r == MECHKIT_OK) {
        // A set without values means the property is not stored. Otherwise the value is copied by
        // length, so it may hold NULs, and before prop_dispose ends the life of the set.
        const mechkit_prop *pv = u->prop_get(ctx);
        if (!pv)
            r = MECHKIT_NO_MEMORY;
        else if (pv[0].count == 0)
            r = MECHKIT_NO_USER;
        else
            value.assign(pv[0].values[0], pv[0].sizes[0]);
    }
    u->prop_dispose(&ctx);
    return r;
}

int mku_put(const mechkit_server_params *params, const char *user, const char *name,
            const std::string *value) {
    const mechkit_utils *u = params->utils;
    mechkit_propset *ctx = u->prop_new(1);
    if (!ctx) return MECHKIT_NO_MEMORY;
    // A null pointer asks for erasure; an empty string still passes a non-null pointer and is thus
    // a different request.
    int r = value ? u->prop_set(ctx, name, value->data(), static_cast<int>(value->size()))
                  : u->prop_set(ctx, name, nullptr, 0);
    if (r == MECHKIT_OK) r = u->user_store(params->conn, user, ctx);
    u->prop_dispose(&ctx);
    return r;
}

std::string mku_hmac(const EVP_MD *md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len))
        return {};
    std::string r(reinterpret_cast<char *>(out), len);
    OPENSSL_cleanse(out, sizeof out);
    return r;
}

std::string mku_hash(const EVP_MD *md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<char *>(out), len);
}

bool mku_scram_derive(const EVP_MD *md, std::string_view password, std::string_view salt,
                      unsigned iterations, mku_scram_keys &keys) {
    int size = EVP_MD_get_size(md);
    // PKCS5_PBKDF2_HMAC takes the count as an int, hence the upper bound.
    if (size <= 0 || iterations == 0 || iterations > 0x7fffffffu) return false;
    std::string salted(static_cast<size_t>(size), '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char *>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), md, size,
                          reinterpret_cast<unsigned char *>(salted.data())) != 1) {
        mku_wipe(salted);
        return false;
    }
    // Both keys are keyed digests of fixed labels under the salted password, which is wiped as
    // soon as they exist. The stored key is the plain digest of the client key, so it can verify
    // that key without revealing it.
    keys.client_key = mku_hmac(md, salted, "Client Key");
    keys.server_key = mku_hmac(md, salted, "Server Key");
    mku_wipe(salted);
    keys.stored_key = mku_hash(md, keys.client_key);
    return !keys.client_key.empty() && !keys.server_key.empty() && !keys.stored_key.empty();
}

int mku_check_plain(const mechkit_server_params *params, const char *mech, const std::string &user,
                    std::string_view pass) {
    std::string stored;
    int r = mku_get(params, user.c_str(), "userPassword", stored);
    if (r == MECHKIT_NO_USER) {
        params->utils->set_error(params->conn, MECHKIT_ERR_QUIET, "%s: no password for %s", mech,
                                 user.c_str());
        return MECHKIT_NO_USER;
    }
    if (r != MECHKIT_OK) return r;
    bool ok = mku_equal(stored, pass);
    // The plaintext copy is wiped before either result is reported.
    mku_wipe(stored);
    if (!ok) {
        params->utils->set_error(params->conn, MECHKIT_ERR_QUIET, "%s: wrong password for %s", mech,
                                 user.c_str());
        return MECHKIT_REJECTED;
    }
    return MECHKIT_OK;
}
