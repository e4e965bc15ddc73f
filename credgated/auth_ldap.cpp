#include "auth_ldap.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "credgated_config.h"
#include "lak_failover.h"
#include "mechanisms.h"
#include "runtime.h"
#include "syscheck.h"
#include "utils.h"

// The LDAP records are sized for the listener's largest field.
static_assert(LAK_REQ_VALUE_MAX == MAX_REQ_LEN);

namespace {

constexpr int LOG_LAK = LOG_AUTH;

// The settings file; fixed in the first process before any fork.
std::string conf_file = CREDGATED_CONF_FILE;
// This serving process's handle, made at its first request.
lak_handle *handle = nullptr;

const char *const dn_attr[] = {"dn", nullptr};

const hash_rock hash_rocks[] = {
    {"md5", 0},    {"md5", 1},    {"sha1", 0},   {"sha1", 1},
    {"sha256", 0}, {"sha512", 0}, {"sha256", 1}, {"sha512", 1},
};
// PBKDF2's digests; the salted flag is unused.
const hash_rock pbkdf2_rocks[] = {{"sha1", 0}, {"sha256", 0}, {"sha512", 0}};

bool present(const char *s) { return s && s[0]; }

// The length of a "{NAME}" scheme prefix at the start of stored (a name of
// letters, digits, '-', '_' and '.'), or 0 when it has none.
size_t scheme_prefix_length(const char *stored) {
    if (stored[0] != '{') return 0;
    size_t i = 1;
    for (; i <= 32 && stored[i] && stored[i] != '}'; ++i) {
        unsigned char c = static_cast<unsigned char>(stored[i]);
        if (!isalnum(c) && c != '-' && c != '_' && c != '.') return 0;
    }
    return i > 1 && stored[i] == '}' ? i + 1 : 0;
}

// Strict standard base64 of in (padding optional when unpadded is set;
// '.' standing for '+' when dot_is_plus, as slapd's module writes it) into
// out: false for any character outside the alphabet or a wrong length. The
// working copy of the stored value is wiped.
bool decode_b64(std::string_view in, std::string &out, bool unpadded, bool dot_is_plus = false) {
    out.clear();
    std::string text(in);
    auto done = [&](bool ok) {
        wipe(text.data(), text.size());
        if (!ok) {
            wipe(out.data(), out.size());
            out.clear();
        }
        return ok;
    };
    if (dot_is_plus)
        for (char &c : text)
            if (c == '.') c = '+';
    if (unpadded)
        while (text.size() % 4) text.push_back('=');
    if (text.empty() || text.size() % 4) return done(false);
    size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    for (size_t i = 0; i < text.size() - pad; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isalnum(c) && c != '+' && c != '/') return done(false);
    }
    out.resize(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0 || static_cast<size_t>(n) < pad) return done(false);
    out.resize(static_cast<size_t>(n) - pad);
    return done(true);
}

// A decimal count from 1 to max, digits only.
bool parse_count(std::string_view s, unsigned long max, unsigned long &out) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > max) return false;
    out = v;
    return true;
}

// PBKDF2-HMAC of password over salt, compared in constant time with want.
int pbkdf2_matches(const EVP_MD *md, const char *password, std::string_view salt,
                   unsigned long iterations, std::string_view want) {
    std::string got(want.size(), '\0');
    if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)),
                          reinterpret_cast<const unsigned char *>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                          static_cast<int>(got.size()),
                          reinterpret_cast<unsigned char *>(got.data())) != 1) {
        wipe(got.data(), got.size());
        return generic_error;
    }
    bool same = CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
    wipe(got.data(), got.size());
    return same ? success : invalid_password;
}

// Above these a stored value would make each check of it cost the serving
// process seconds or gigabytes: refused as unusable, never computed.
constexpr unsigned long STORED_PBKDF2_MAX_ITERATIONS = 10000000;
constexpr unsigned long STORED_ARGON2_MAX_MEMORY_KIB = 1048576;  // 1 GiB
constexpr unsigned long STORED_ARGON2_MAX_PASSES = 64;
constexpr unsigned long STORED_ARGON2_MAX_LANES = 16;

bool group_configured(const lak_settings *s) { return s->group_dn[0] || s->group_filter[0]; }

// A process forked from one that has served (a worker's replacement at its
// request count) would inherit its connections: two processes reading one
// connection take each other's answers, and the request whose answer went to
// the other waits out ldap_timeout. The parent closes them first; its next
// request opens new ones.
void drop_connections_before_fork() {
    if (handle) lak_unbind(handle);
}

}  // namespace

const authenticator_entry authenticator[] = {
    {LAK_AUTH_METHOD_BIND, lak_auth_bind},
    {LAK_AUTH_METHOD_CUSTOM, lak_auth_custom},
    {LAK_AUTH_METHOD_FASTBIND, lak_auth_fastbind},
    {-1, nullptr},
};

const password_scheme_entry password_scheme[] = {
    {"{CRYPT}", lak_check_crypt, nullptr},
    {"{UNIX}", lak_check_crypt, nullptr},
    {"{MD5}", lak_check_hashed, &hash_rocks[0]},
    {"{SMD5}", lak_check_hashed, &hash_rocks[1]},
    {"{SHA}", lak_check_hashed, &hash_rocks[2]},
    {"{SSHA}", lak_check_hashed, &hash_rocks[3]},
    {"{SHA256}", lak_check_hashed, &hash_rocks[4]},
    {"{SHA512}", lak_check_hashed, &hash_rocks[5]},
    {"{SSHA256}", lak_check_hashed, &hash_rocks[6]},
    {"{SSHA512}", lak_check_hashed, &hash_rocks[7]},
    {"{PBKDF2}", lak_check_pbkdf2, &pbkdf2_rocks[0]},
    {"{PBKDF2-SHA1}", lak_check_pbkdf2, &pbkdf2_rocks[0]},
    {"{PBKDF2-SHA256}", lak_check_pbkdf2, &pbkdf2_rocks[1]},
    {"{PBKDF2-SHA512}", lak_check_pbkdf2, &pbkdf2_rocks[2]},
    {"{PBKDF2_SHA256}", lak_check_pbkdf2_blob, nullptr},
    {"{ARGON2}", lak_check_argon2, nullptr},
    {nullptr, nullptr, nullptr},
};

int auth_ldap_init() {
    static const bool fork_hook =
        pthread_atfork(drop_connections_before_fork, nullptr, nullptr) == 0;
    if (!fork_hook) syslog(LOG_LAK | LOG_ERR, "auth_ldap_init: cannot register the fork handler");
    // Before the first fork, so that every serving process shares it.
    lak_failover_map();
    if (mech_option) {
        // Serving processes read the file after changing into the run directory.
        if (mech_option[0] == '/') {
            conf_file = mech_option;
        } else {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd))
                conf_file = std::string(cwd) + "/" + mech_option;
            else
                conf_file = mech_option;
        }
    }
    // Each serving process reads the file for itself at its first request; a
    // broken file should show at start, not as silent refusals.
    lak_settings *settings = nullptr;
    if (lak_config(conf_file.c_str(), &settings) != 0) {
        syslog(LOG_LAK | LOG_WARNING,
               "auth_ldap_init: LDAP settings file %s cannot be used; every request will be "
               "refused until it can",
               conf_file.c_str());
    }
    lak_config_free(settings);
    return 0;
}

namespace {
// The verdict's reason for each class of refusal. A wrong password and an
// unknown user read alike, so that a client cannot tell them apart; the
// administrator reads which it was in the mechanism's own line.
const char *refusal_text(int cls) {
    switch (cls) {
        case CAUSE_DENIED:
            return "NO authentication failed";
        case CAUSE_INPUT:
            return "NO login cannot be used with the directory";
        case CAUSE_BACKEND:
            return "NO directory server unreachable or not answering";
        default:
            return "NO directory settings or entry unusable";
    }
}

// A value that goes into filters and DNs must be text the directory can
// hold: UTF-8 without control characters. Anything else could only fail
// there, or be read by the server as something else.
bool fits_a_filter(const char *s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s ? s : "");
    while (*p) {
        unsigned c = *p;
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
        if (more < 0 || c == 0xc0 || c == 0xc1 || c > 0xf4) return false;
        unsigned cp = c & (0x3f >> more);
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        // No overlong forms, surrogates or C1 controls.
        static const unsigned least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp < 0xa0))
            return false;
        p += more + 1;
    }
    return true;
}
}  // namespace

char *auth_ldap(const char *login, const char *password, const char *service, const char *realm) {
    if (!handle && lak_init(conf_file.c_str(), &handle) != success) {
        handle = nullptr;
        auth_set_cause(CAUSE_INTERNAL);
        return strdup("NO ldap settings file cannot be used");
    }
    if (lak_authenticate(handle, login, service, realm, password) == 0) return strdup("OK");
    auth_set_cause(static_cast<auth_cause>(handle->refusal));
    return strdup(refusal_text(handle->refusal));
}

int lak_authenticate(lak_handle *h, const char *user, const char *service, const char *realm,
                     const char *password) {
    if (!h) {
        syslog(LOG_LAK | LOG_ERR, "lak_init did not run.");
        return -1;
    }
    h->refusal = CAUSE_INPUT;
    if (!present(user)) return -1;
    if (!present(realm)) realm = h->settings->default_realm;

    const authenticator_entry *method = nullptr;
    for (const auto *a = authenticator; a->method != -1; ++a) {
        if (a->method == h->settings->auth_method) {
            method = a;
            break;
        }
    }
    if (!method || !method->authenticate) {
        syslog(LOG_LAK | LOG_DEBUG, "Authentication method not setup properly (%d)",
               h->settings->auth_method);
        h->refusal = CAUSE_INTERNAL;
        return -1;
    }

    char esc_user[ESC_BUF_LEN], esc_realm[ESC_BUF_LEN];
    escape_ctl(user, esc_user, sizeof esc_user);
    if (present(realm)) escape_ctl(realm, esc_realm, sizeof esc_realm);
    if (!fits_a_filter(user) || !fits_a_filter(service) || !fits_a_filter(realm)) {
        syslog(LOG_LAK | LOG_INFO,
               "lak_authenticate: refused %s%s%s: the login, service or realm is not UTF-8 text "
               "without control characters, which a directory filter cannot carry safely",
               esc_user, present(realm) ? "/" : "", present(realm) ? esc_realm : "");
        return -1;
    }

    // One deadline covers both runs: a stalled directory costs the request
    // ldap_timeout, not one per call.
    lak_deadline_start(h);
    h->cause[0] = '\0';
    int rc = method->authenticate(h, user, service, realm, password);
    if (rc == retry_condition && lak_time_left(h, nullptr)) {
        syslog(LOG_LAK | LOG_INFO, "Retrying authentication");
        h->cause[0] = '\0';  // the second run's cause is the one that counts
        rc = method->authenticate(h, user, service, realm, password);
    }
    lak_deadline_clear(h);
    if (rc == success) {
        h->refusal = CAUSE_NONE;
        return 0;
    }
    syslog(LOG_LAK | LOG_DEBUG, "Authentication failed for %s%s%s: %s (%d)", esc_user,
           present(realm) ? "/" : "", present(realm) ? esc_realm : "", lak_error(rc), rc);
    if (h->cause[0])
        h->refusal = h->cause_class;
    else if (rc == invalid_password || rc == user_not_found || rc == group_check_failed ||
             rc == bind_failed)
        h->refusal = CAUSE_DENIED;
    else
        h->refusal = CAUSE_INTERNAL;
    // The administrator reads why here, once; the client only the class.
    syslog(LOG_LAK | (h->cause[0] ? h->cause_priority : LOG_ERR),
           "lak_authenticate: refused %s%s%s: %s", esc_user, present(realm) ? "/" : "",
           present(realm) ? esc_realm : "", h->cause[0] ? h->cause : lak_error(rc));
    h->cause[0] = '\0';
    return -1;
}

namespace {
// A bind with a DN and no password is an unauthenticated one: a directory
// that allows it answers success without proving anything.
bool refuse_empty_password(lak_handle *h, const char *password) {
    if (present(password)) return false;
    lak_set_cause(h, LOG_INFO, CAUSE_INPUT, "empty password: a bind without one proves nothing");
    return true;
}
}  // namespace

int lak_auth_bind(lak_handle *h, const char *user, const char *service, const char *realm,
                  const char *password) {
    if (refuse_empty_password(h, password)) return invalid_password;
    lak_result_holder found;
    int rc = lak_retrieve(h, user, service, realm, dn_attr, &found.list);
    if (rc != success) return rc;
    const char *dn = found.list->value;

    lak_user_holder identity;
    rc = lak_user(dn, nullptr, nullptr, nullptr, nullptr, password, &identity.user);
    if (rc != success) {
        lak_set_cause(h, LOG_ERR, CAUSE_INPUT,
                      "the user's DN or password does not fit a bind (logged above)");
        return rc;
    }
    rc = lak_bind(h, identity.user);
    if (rc != success) return rc;
    if (group_configured(h->settings)) return lak_group_member(h, user, service, realm, dn);
    return success;
}

int lak_auth_custom(lak_handle *h, const char *user, const char *service, const char *realm,
                    const char *password) {
    const char *attrs[] = {h->settings->password_attr, nullptr};
    lak_result_holder found;
    int rc = lak_retrieve(h, user, service, realm, attrs, &found.list);
    if (rc != success) return rc;
    // Only the value the server returned last is tried.
    rc = lak_check_password(found.list->value, password);
    if (rc == invalid_password)
        lak_set_cause(h, LOG_INFO, CAUSE_DENIED, "wrong password: it does not match the stored %s",
                      h->settings->password_attr);
    else if (rc != success)
        lak_set_cause(h, LOG_ERR, CAUSE_INTERNAL, "the stored %s cannot be checked (%s)",
                      h->settings->password_attr, lak_error(rc));
    if (rc == success && group_configured(h->settings))
        rc = lak_group_member(h, user, service, realm, nullptr);
    return rc;
}

int lak_auth_fastbind(lak_handle *h, const char *user, const char *service, const char *realm,
                      const char *password) {
    if (refuse_empty_password(h, password)) return invalid_password;
    const lak_settings *s = h->settings;
    char id[LAK_ID_LEN] = {0};
    char *dn = nullptr;
    if (s->use_sasl) {
        int rc = lak_sasl_authc_id(user, realm, id);
        if (rc != success) {
            lak_set_cause(h, LOG_INFO, CAUSE_INPUT,
                          "the login and realm are too long for a SASL id");
            return rc;
        }
    } else {
        // The pattern names a DN, so each inserted value is escaped for a DN.
        int rc = lak_expand_dn(s->filter, user, service, realm, nullptr, &dn);
        if (rc != success) return rc;
        if (!dn[0]) {
            free(dn);
            lak_set_cause(h, LOG_ERR, CAUSE_INPUT, "ldap_filter gives no DN for this login");
            return generic_error;
        }
    }

    lak_user_holder identity;
    int rc = lak_user(dn, id, nullptr, s->mech, s->realm, password, &identity.user);
    wipe(id, sizeof id);
    if (rc != success)
        lak_set_cause(h, LOG_ERR, CAUSE_INPUT,
                      "the user's DN or password does not fit a bind (logged above)");
    if (rc == success) rc = lak_bind(h, identity.user);
    if (rc == success && group_configured(s)) rc = lak_group_member(h, user, service, realm, dn);
    free(dn);
    return rc;
}

int lak_sasl_authc_id(const char *user, const char *realm, char (&id)[LAK_ID_LEN]) {
    id[0] = '\0';
    size_t n = strlen(user);
    bool add_realm = !strchr(user, '@') && present(realm);
    size_t r = add_realm ? strlen(realm) : 0;
    if (n + (add_realm ? 1 + r : 0) >= sizeof id) {
        syslog(LOG_LAK | LOG_ERR,
               "lak_sasl_authc_id: SASL id of %zu bytes does not fit (at most %zu)",
               n + (add_realm ? 1 + r : 0), sizeof id - 1);
        return generic_error;
    }
    memcpy(id, user, n);
    if (add_realm) {
        id[n++] = '@';
        memcpy(id + n, realm, r);
        n += r;
    }
    id[n] = '\0';
    return success;
}

int lak_check_password(const char *stored, const char *password) {
    if (!present(stored) || !present(password)) return invalid_password;
    for (const auto *p = password_scheme; p->hash; ++p) {
        size_t n = strlen(p->hash);
        if (strncasecmp(stored, p->hash, n) == 0) return p->check(stored + n, password, p->rock);
    }
    // A scheme this code does not know is never compared as plain text:
    // whoever has read the stored value could otherwise log in by typing it.
    if (size_t n = scheme_prefix_length(stored); n > 0) {
        char esc[ESC_BUF_LEN];
        escape_ctl(std::string_view(stored, n), esc, sizeof esc);
        syslog(LOG_LAK | LOG_WARNING,
               "lak_check_password: the stored password's scheme %s is not understood; "
               "it matches no password",
               esc);
        return generic_error;
    }
    size_t a = strlen(stored), b = strlen(password);
    return (a == b && CRYPTO_memcmp(stored, password, a) == 0) ? success : invalid_password;
}

int lak_check_crypt(const char *rest, const char *password, const void *) {
    if (strlen(rest) < 2) return invalid_password;
    return hash_matches(password, rest) ? success : invalid_password;
}

int lak_check_hashed(const char *rest, const char *password, const void *rock) {
    const auto *r = static_cast<const hash_rock *>(rock);
    const EVP_MD *md = EVP_get_digestbyname(r->mda);
    if (!md) return generic_error;
    unsigned char *decoded = nullptr;
    int length = 0;
    int rc = lak_base64_decode(rest, &decoded, &length);
    if (rc != success) return rc;

    int digest_len = EVP_MD_size(md);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    rc = invalid_password;
    if (digest_len > 0 && length >= digest_len) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        if (!ctx) {
            rc = out_of_memory;
        } else {
            bool ok = EVP_DigestInit(ctx, md) == 1 &&
                      EVP_DigestUpdate(ctx, password, strlen(password)) == 1 &&
                      (!r->salted ||
                       EVP_DigestUpdate(ctx, decoded + digest_len, length - digest_len) == 1) &&
                      EVP_DigestFinal(ctx, digest, &out_len) == 1;
            EVP_MD_CTX_free(ctx);
            if (!ok)
                rc = generic_error;
            else if (out_len == static_cast<unsigned>(digest_len) &&
                     CRYPTO_memcmp(decoded, digest, out_len) == 0)
                rc = success;
        }
    }
    wipe(digest, sizeof digest);
    wipe(decoded, static_cast<size_t>(length));
    free(decoded);
    return rc;
}

int lak_check_pbkdf2(const char *rest, const char *password, const void *rock) {
    const auto *r = static_cast<const hash_rock *>(rock);
    const EVP_MD *md = EVP_get_digestbyname(r->mda);
    if (!md) return generic_error;
    std::string_view text(rest);
    size_t d1 = text.find('$'), d2 = d1 == text.npos ? text.npos : text.find('$', d1 + 1);
    if (d2 == text.npos || text.find('$', d2 + 1) != text.npos) return generic_error;
    unsigned long iterations = 0;
    if (!parse_count(text.substr(0, d1), STORED_PBKDF2_MAX_ITERATIONS, iterations))
        return generic_error;
    // The module's adapted base64: '.' for '+', no padding.
    std::string salt, hash;
    if (!decode_b64(text.substr(d1 + 1, d2 - d1 - 1), salt, true, true) ||
        !decode_b64(text.substr(d2 + 1), hash, true, true)) {
        wipe(salt.data(), salt.size());
        return generic_error;
    }
    int rc = hash.size() == static_cast<size_t>(EVP_MD_size(md))
                 ? pbkdf2_matches(md, password, salt, iterations, hash)
                 : generic_error;
    wipe(hash.data(), hash.size());
    return rc;
}

int lak_check_pbkdf2_blob(const char *rest, const char *password, const void *) {
    constexpr size_t COUNT = 4, SALT = 64, HASH = 256;
    std::string blob;
    if (!decode_b64(rest, blob, false)) return generic_error;
    int rc = generic_error;
    if (blob.size() == COUNT + SALT + HASH) {
        unsigned long iterations = 0;
        for (size_t i = 0; i < COUNT; ++i)
            iterations = (iterations << 8) | static_cast<unsigned char>(blob[i]);
        if (iterations >= 1 && iterations <= STORED_PBKDF2_MAX_ITERATIONS)
            rc = pbkdf2_matches(EVP_sha256(), password, std::string_view(blob).substr(COUNT, SALT),
                                iterations, std::string_view(blob).substr(COUNT + SALT));
    }
    wipe(blob.data(), blob.size());
    return rc;
}

int lak_check_argon2(const char *rest, const char *password, const void *) {
    struct variant {
        const char *head;
        argon2_type type;
    };
    const variant variants[] = {
        {"$argon2id$", Argon2_id}, {"$argon2i$", Argon2_i}, {"$argon2d$", Argon2_d}};
    const variant *v = nullptr;
    for (const auto &candidate : variants)
        if (strncmp(rest, candidate.head, strlen(candidate.head)) == 0) v = &candidate;
    if (!v) return generic_error;
    // The cost parameters, read before the library allocates what they ask.
    std::string_view text(rest);
    size_t m = text.find("$m="), t = text.find(",t="), p = text.find(",p=");
    if (m == text.npos || t == text.npos || p == text.npos || !(m < t && t < p))
        return generic_error;
    size_t end = text.find('$', p + 3);
    if (end == text.npos) return generic_error;
    unsigned long memory = 0, passes = 0, lanes = 0;
    if (!parse_count(text.substr(m + 3, t - m - 3), STORED_ARGON2_MAX_MEMORY_KIB, memory) ||
        !parse_count(text.substr(t + 3, p - t - 3), STORED_ARGON2_MAX_PASSES, passes) ||
        !parse_count(text.substr(p + 3, end - p - 3), STORED_ARGON2_MAX_LANES, lanes))
        return generic_error;
    // The library compares the hashes in constant time.
    int rc = argon2_verify(rest, password, strlen(password), v->type);
    if (rc == ARGON2_OK) return success;
    if (rc == ARGON2_VERIFY_MISMATCH) return invalid_password;
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return out_of_memory;
    return generic_error;
}

int lak_base64_decode(const char *text, unsigned char **result, int *length) {
    *result = nullptr;
    size_t text_len = strlen(text);
    if (text_len > INT_MAX / 2) return generic_error;
    auto *buf = static_cast<unsigned char *>(malloc(3 * ((text_len + 3) / 4) + 1));
    if (!buf) return out_of_memory;
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    if (!ctx) {
        free(buf);
        return out_of_memory;
    }
    EVP_DecodeInit(ctx);
    int out_len = 0;
    int rc = EVP_DecodeUpdate(ctx, buf, &out_len, reinterpret_cast<const unsigned char *>(text),
                              static_cast<int>(text_len));
    if (rc < 0) {
        EVP_ENCODE_CTX_free(ctx);
        wipe(buf, 3 * ((text_len + 3) / 4) + 1);
        free(buf);
        return generic_error;
    }
    // Closing may flush a partial group; what counts is what the update gave.
    unsigned char tail[64];
    int tail_len = 0;
    EVP_DecodeFinal(ctx, tail, &tail_len);
    wipe(tail, sizeof tail);
    EVP_ENCODE_CTX_free(ctx);
    *result = buf;
    if (length) *length = out_len;
    return success;
}

// The entry mech_load looks up when this mechanism is a module.
extern "C" const mech_funcs credgated_mech_ldap = {auth_ldap_init, auth_ldap};
