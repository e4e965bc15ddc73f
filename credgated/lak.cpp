#define LDAP_DEPRECATED 1
#include "lak.h"

#include <ldap.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lak_failover.h"
#include "utils.h"

namespace {

constexpr int LOG_LAK = LOG_AUTH;

// Copies value with its NUL when it fits the field; false, leaving the field
// alone, when it does not: a cut password or DN would prove something else.
bool copy_field(char *field, size_t width, const char *value) {
    size_t n = strnlen(value, width);
    if (n >= width) return false;
    memcpy(field, value, n + 1);
    return true;
}
template <size_t N>
bool copy_field(char (&field)[N], const char *value) {
    return copy_field(field, N, value);
}

// ---- settings file --------------------------------------------------------

enum key_kind : uint8_t {
    KEY_TEXT,
    KEY_INT,
    KEY_SWITCH,
    KEY_TIMEOUT,
    KEY_SCOPE,
    KEY_DEREF,
    KEY_GROUP_MATCH,
    KEY_AUTH_METHOD,
};

struct config_key {
    const char *name;
    key_kind kind;
    size_t offset;
    size_t width;  // text fields only
};

#define LAK_TEXT(key, field) \
    { key, KEY_TEXT, offsetof(lak_settings, field), sizeof(lak_settings::field) }
#define LAK_KEY(key, kind, field) \
    { key, kind, offsetof(lak_settings, field), 0 }

const config_key config_keys[] = {
    LAK_TEXT("ldap_servers", servers),
    LAK_TEXT("ldap_bind_dn", bind_dn),
    LAK_TEXT("ldap_bind_pw", password),
    LAK_TEXT("ldap_password", password),
    LAK_KEY("ldap_version", KEY_INT, version),
    LAK_KEY("ldap_timeout", KEY_TIMEOUT, timeout),
    LAK_KEY("ldap_size_limit", KEY_INT, size_limit),
    LAK_KEY("ldap_time_limit", KEY_INT, time_limit),
    LAK_KEY("ldap_deref", KEY_DEREF, deref),
    LAK_KEY("ldap_referrals", KEY_SWITCH, referrals),
    LAK_KEY("ldap_restart", KEY_SWITCH, restart),
    LAK_KEY("ldap_scope", KEY_SCOPE, scope),
    LAK_TEXT("ldap_default_realm", default_realm),
    LAK_TEXT("ldap_default_domain", default_realm),
    LAK_TEXT("ldap_search_base", search_base),
    LAK_TEXT("ldap_filter", filter),
    LAK_TEXT("ldap_password_attr", password_attr),
    LAK_TEXT("ldap_group_dn", group_dn),
    LAK_TEXT("ldap_group_attr", group_attr),
    LAK_TEXT("ldap_group_filter", group_filter),
    LAK_TEXT("ldap_group_search_base", group_search_base),
    LAK_KEY("ldap_group_scope", KEY_SCOPE, group_scope),
    LAK_KEY("ldap_group_match_method", KEY_GROUP_MATCH, group_match_method),
    LAK_KEY("ldap_auth_method", KEY_AUTH_METHOD, auth_method),
    LAK_KEY("ldap_use_sasl", KEY_SWITCH, use_sasl),
    LAK_TEXT("ldap_id", id),
    LAK_TEXT("ldap_sasl_authc_id", id),
    LAK_TEXT("ldap_authz_id", authz_id),
    LAK_TEXT("ldap_sasl_authz_id", authz_id),
    LAK_TEXT("ldap_mech", mech),
    LAK_TEXT("ldap_sasl_mech", mech),
    LAK_TEXT("ldap_realm", realm),
    LAK_TEXT("ldap_sasl_realm", realm),
    LAK_TEXT("ldap_sasl_secprops", sasl_secprops),
    LAK_KEY("ldap_start_tls", KEY_SWITCH, start_tls),
    LAK_KEY("ldap_tls_check_peer", KEY_SWITCH, tls_check_peer),
    LAK_TEXT("ldap_tls_cacert_file", tls_cacert_file),
    LAK_TEXT("ldap_tls_cacert_dir", tls_cacert_dir),
    LAK_TEXT("ldap_tls_ciphers", tls_ciphers),
    LAK_TEXT("ldap_tls_cert", tls_cert),
    LAK_TEXT("ldap_tls_key", tls_key),
    LAK_KEY("ldap_debug", KEY_INT, debug),
};

#undef LAK_TEXT
#undef LAK_KEY

struct word_value {
    key_kind kind;
    const char *word;
    int value;
};
// No word names the subtree scope or the bind method: both are defaults only.
const word_value config_words[] = {
    {KEY_SCOPE, "one", LDAP_SCOPE_ONELEVEL},
    {KEY_SCOPE, "base", LDAP_SCOPE_BASE},
    {KEY_DEREF, "search", LDAP_DEREF_SEARCHING},
    {KEY_DEREF, "find", LDAP_DEREF_FINDING},
    {KEY_DEREF, "always", LDAP_DEREF_ALWAYS},
    {KEY_DEREF, "never", LDAP_DEREF_NEVER},
    {KEY_GROUP_MATCH, "filter", LAK_GROUP_MATCH_FILTER},
    {KEY_GROUP_MATCH, "attr", LAK_GROUP_MATCH_ATTR},
    {KEY_AUTH_METHOD, "custom", LAK_AUTH_METHOD_CUSTOM},
    {KEY_AUTH_METHOD, "fastbind", LAK_AUTH_METHOD_FASTBIND},
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Whether the n bytes at word begin a keyword: only such a word is quoted in
// a syntax error, since a line that is no keyword may be a value (a
// password on a line of its own).
bool begins_a_key(const char *word, int n) {
    for (const config_key &k : config_keys)
        if (strlen(k.name) >= static_cast<size_t>(n) && strncasecmp(k.name, word, n) == 0)
            return true;
    return false;
}

// What is wrong with a line whose key (key up to end) is not followed by ':'.
void syntax_problem(const char *key, const char *end, char *what, size_t size) {
    int n = static_cast<int>(end - key > 64 ? 64 : end - key);
    if (n == 0) {
        snprintf(what, size, "no key at the start of the line (letters, digits, '-' and '_')");
        return;
    }
    if (!begins_a_key(key, n)) {
        snprintf(what, size, "the line does not start with a known key followed by ':'");
        return;
    }
    const char *q = end;
    while (*q == ' ' || *q == '\t') ++q;
    if (q != end && *q == ':')
        snprintf(what, size, "a blank between the key \"%.*s\" and ':'", n, key);
    else if (!*end)
        snprintf(what, size, "missing ':' after the key \"%.*s\"", n, key);
    else if (*end == ' ' || *end == '\t')
        snprintf(what, size, "missing ':' after the key \"%.*s\" (found a blank)", n, key);
    else if (*end > 0x20 && *end < 0x7f)
        snprintf(what, size, "missing ':' after the key \"%.*s\" (found '%c')", n, key, *end);
    else
        snprintf(what, size, "missing ':' after the key \"%.*s\" (found byte 0x%02x)", n, key,
                 static_cast<unsigned char>(*end));
}

// False when a text value does not fit its field.
bool config_apply(lak_settings *conf, const config_key &key, const char *value) {
    char *base = reinterpret_cast<char *>(conf) + key.offset;
    switch (key.kind) {
        case KEY_TEXT:
            return copy_field(base, key.width, value);
        case KEY_INT:
            *reinterpret_cast<int32_t *>(base) = lak_config_int(value);
            return true;
        case KEY_SWITCH:
            *reinterpret_cast<int32_t *>(base) = lak_config_switch(value);
            return true;
        case KEY_TIMEOUT: {
            // 0 would mean waiting for ever: it, and a negative value, keep the default.
            int seconds = lak_config_int(value);
            conf->timeout.tv_sec = seconds > 0 ? seconds : LAK_DEFAULT_TIMEOUT;
            conf->timeout.tv_usec = 0;
            return true;
        }
        default:
            break;
    }
    for (const auto &w : config_words) {
        if (w.kind != key.kind || strcasecmp(w.word, value) != 0) continue;
        if (key.kind == KEY_AUTH_METHOD)
            *reinterpret_cast<int8_t *>(base) = static_cast<int8_t>(w.value);
        else
            *reinterpret_cast<int32_t *>(base) = w.value;
        return true;
    }
    // An unknown word leaves the field as it was.
    return true;
}

void config_close(lak_settings *conf) {
    if (conf->version != LDAP_VERSION3 && (conf->use_sasl || conf->start_tls))
        conf->version = LDAP_VERSION3;
    if (conf->use_sasl && conf->auth_method == LAK_AUTH_METHOD_BIND)
        conf->auth_method = LAK_AUTH_METHOD_FASTBIND;
    if (conf->group_filter[0] && conf->search_base[0] && !conf->group_search_base[0])
        copy_field(conf->group_search_base, conf->search_base);
}

// ---- connection -----------------------------------------------------------

void set_global_text(int option, const char *value, const char *name) {
    if (!value[0]) return;
    int rc = ldap_set_option(nullptr, option, value);
    if (rc != LDAP_OPT_SUCCESS)
        syslog(LOG_LAK | LOG_WARNING, "Unable to set %s (%s).", name, ldap_err2string(rc));
}

// Copies a library default for a SASL setting into field when it is empty;
// one too long for the field is not taken.
template <size_t N>
void sasl_default(LDAP *ld, int option, char (&field)[N]) {
    if (field[0]) return;
    char *value = nullptr;
    if (ldap_get_option(ld, option, &value) == LDAP_OPT_SUCCESS && value &&
        !copy_field(field, value))
        syslog(LOG_LAK | LOG_WARNING,
               "Library SASL default (option 0x%x) longer than %zu bytes; "
               "not used",
               option, N - 1);
    if (value) ldap_memfree(value);
}

constexpr const char *SERVER_SEPARATORS = " \t,";
constexpr size_t MAX_SERVERS = 128;  // more than 1023 characters can hold

// The URIs of ldap_servers, each with its tag in the page of failed servers.
struct server_list {
    size_t n = 0;
    const char *uri[MAX_SERVERS];
    size_t len[MAX_SERVERS];
    uint64_t tag[MAX_SERVERS];
    std::string name(int i) const {
        return i >= 0 && static_cast<size_t>(i) < n ? std::string(uri[i], len[i]) : "?";
    }
    // The same, escaped for a log line.
    std::string shown(int i) const {
        char esc[ESC_BUF_LEN];
        return escape_ctl(name(i), esc, sizeof esc);
    }
};

void split_servers(const char *servers, server_list &list) {
    list.n = 0;
    for (const char *p = servers + strspn(servers, SERVER_SEPARATORS); *p && list.n < MAX_SERVERS;
         p += strspn(p, SERVER_SEPARATORS)) {
        size_t len = strcspn(p, SERVER_SEPARATORS);
        list.uri[list.n] = p;
        list.len[list.n] = len;
        list.tag[list.n] = lak_failover_tag(p, len);
        ++list.n;
        p += len;
    }
}

bool is_link_failure(int rc) {
    return rc == LDAP_TIMEOUT || rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR;
}

// The library's text for rc and the server's own message when it sent one,
// escaped for a log line.
std::string server_text(LDAP *ld, int rc) {
    std::string text = ldap_err2string(rc);
    char *diag = nullptr;
    if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
        if (diag[0]) text += std::string(": ") + diag;
        ldap_memfree(diag);
    }
    char esc[ESC_BUF_LEN];
    return escape_ctl(text, esc, sizeof esc);
}

const char *scope_name(int scope) {
    switch (scope) {
        case LDAP_SCOPE_BASE:
            return "base";
        case LDAP_SCOPE_ONELEVEL:
            return "one level";
        case LDAP_SCOPE_SUBTREE:
            return "subtree";
        default:
            return "unknown";
    }
}

// Escapes a value from outside (a DN, a filter built from a login) for a
// cause line; each call has its own buffer.
struct escaped {
    char buf[ESC_BUF_LEN];
    explicit escaped(const char *s) { escape_ctl(s ? s : "", buf, sizeof buf); }
    const char *c_str() const { return buf; }
};

// The server index and connect time kept for ld, one of the handle's two
// connections.
int &server_of(lak_handle *handle, const LDAP *ld) {
    return ld && ld == handle->user_connection ? handle->user_server : handle->server;
}
int64_t &connected_of(lak_handle *handle, const LDAP *ld) {
    return ld && ld == handle->user_connection ? handle->user_connected_ms : handle->connected_ms;
}

// A link failure on ld, an established connection: both connections are
// dropped and the next request connects again. Only a time-out marks the
// server failed for every process; a server that closed the connection (a
// restart, an idle close that the check before use missed) is connected to
// again at once.
void drop_link(lak_handle *handle, LDAP *ld, int rc, const char *what) {
    lak_settings *s = handle->settings;
    server_list list;
    split_servers(s->servers, list);
    int server = server_of(handle, ld);
    std::string uri = list.shown(server);
    bool timed_out = rc == LDAP_TIMEOUT || !lak_time_left(handle, nullptr);
    // Only a server that had at least half of the request's time is held
    // down: one reached with what another left over, or not asked at all
    // because no time was left, did not fail.
    int64_t since = std::max(handle->started_ms, connected_of(handle, ld));
    bool had_its_time =
        lak_failover_now() - since >= lak_hold_down_ms(s) / LAK_FAILOVER_HOLD_FACTOR / 2;
    if (timed_out && had_its_time) {
        if (server >= 0 && static_cast<size_t>(server) < list.n)
            lak_failover_failed(static_cast<size_t>(server), list.tag[server]);
        lak_set_cause(handle, LOG_ERR, CAUSE_BACKEND,
                      "time-out: no answer within ldap_timeout (%ld s) from %s at %s; it is "
                      "passed over for %lld s",
                      static_cast<long>(s->timeout.tv_sec), uri.c_str(), what,
                      static_cast<long long>(lak_hold_down_ms(s) / 1000));
    } else if (timed_out) {
        lak_set_cause(handle, LOG_ERR, CAUSE_BACKEND,
                      "time-out: no answer within ldap_timeout (%ld s) from %s at %s, which "
                      "had only the rest of the request's time",
                      static_cast<long>(s->timeout.tv_sec), uri.c_str(), what);
    } else {
        lak_set_cause(handle, LOG_ERR, CAUSE_BACKEND, "the connection to %s broke at %s (%s)",
                      uri.c_str(), what, ldap_err2string(rc));
    }
    lak_unbind(handle);
}

// Gives the library's two bounds what is left of the request: every
// synchronous call, and a connect. False when no time is left.
bool arm(lak_handle *handle, LDAP *ld) {
    struct timeval left;
    if (!lak_time_left(handle, &left)) return false;
    if (!ld) return true;
    if (ldap_set_option(ld, LDAP_OPT_TIMEOUT, &left) != LDAP_OPT_SUCCESS)
        syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_TIMEOUT %d.%d.",
               static_cast<int>(left.tv_sec), static_cast<int>(left.tv_usec));
    if (ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &left) != LDAP_OPT_SUCCESS)
        syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_NETWORK_TIMEOUT %d.%d.",
               static_cast<int>(left.tv_sec), static_cast<int>(left.tv_usec));
    return true;
}

// The status that says whether ld, one of the handle's two connections, may
// be used again.
uint8_t &status_of(lak_handle *handle, const LDAP *ld) {
    return ld && ld == handle->user_connection ? handle->user_status : handle->status;
}

void close_connection(lak_handle *handle, LDAP **ld) {
    if (handle->current == *ld) handle->current = nullptr;
    if (*ld) ldap_unbind(*ld);
    *ld = nullptr;
}

// ---- patterns -------------------------------------------------------------

using escape_fn = int (*)(const char *, size_t, char **);

size_t len_of(const char *s) { return s ? strlen(s) : 0; }
bool present(const char *s) { return s && s[0]; }

// The piece of domain that label n names (from the right), without escaping.
int domain_label(const char *domain, int n, const char **start, size_t *length) {
    if (n < 1 || n > 9 || !domain) return generic_error;
    int dots = 0;
    for (const char *p = domain; *p; ++p)
        if (*p == '.') ++dots;
    if (n > dots + 1) return generic_error;
    // Dots are counted but empty pieces skipped, so "a..b" shifts its labels.
    int want = dots + 1 - n;
    int index = 0;
    const char *p = domain;
    while (*p) {
        while (*p == '.') ++p;
        if (!*p) break;
        const char *end = strchr(p, '.');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (index == want) {
            *start = p;
            *length = len;
            return success;
        }
        ++index;
        p += len;
    }
    return generic_error;
}

// Appends the escaped value at *out; inserts nothing when escaping fails.
void put_escaped(char **out, const char *value, size_t length, escape_fn escape) {
    char *esc = nullptr;
    if (escape(value, length, &esc) != success) return;
    size_t n = strlen(esc);
    memcpy(*out, esc, n);
    *out += n;
    free(esc);
}

int expand(const char *pattern, const char *username, const char *service, const char *realm,
           const char *dn, escape_fn escape, bool dn_verbatim, char **result) {
    *result = nullptr;
    if (!pattern) {
        syslog(LOG_LAK | LOG_ERR, "filter pattern not setup");
        return generic_error;
    }
    size_t m = len_of(username);
    if (len_of(service) > m) m = len_of(service);
    if (len_of(realm) + 1 > m) m = len_of(realm) + 1;
    if (len_of(dn) > m) m = len_of(dn);
    size_t percents = 0;
    for (const char *p = pattern; *p; ++p)
        if (*p == '%') ++percents;
    size_t size = strlen(pattern) + percents * 3 * m + 1;
    char *buf = static_cast<char *>(malloc(size));
    if (!buf) return out_of_memory;

    // The domain is the login's part after its first "@", else the realm.
    const char *at = username ? strchr(username, '@') : nullptr;
    const char *domain = (at && at[1]) ? at + 1 : (present(realm) ? realm : nullptr);

    char *out = buf;
    const char *p = pattern;
    while (*p) {
        if (*p != '%') {
            *out++ = *p++;
            continue;
        }
        if (!p[1]) {
            syslog(LOG_LAK | LOG_DEBUG, "Incomplete lookup substitution format");
            *out++ = '%';
            break;
        }
        char token = p[1];
        p += 2;
        switch (token) {
            case '%':
                *out++ = '%';
                break;
            case 'u':
            case 'U':
                if (!present(username)) {
                    syslog(LOG_LAK | LOG_DEBUG, "Username not available.");
                    break;
                }
                put_escaped(
                    &out, username,
                    (token == 'U' && at) ? static_cast<size_t>(at - username) : strlen(username),
                    escape);
                break;
            case 'd':
                if (!domain) {
                    syslog(LOG_LAK | LOG_DEBUG, "Domain/Realm not available.");
                    break;
                }
                put_escaped(&out, domain, strlen(domain), escape);
                break;
            case 'r':
            case 'R':
                if (!present(realm)) {
                    syslog(LOG_LAK | LOG_DEBUG, "Domain/Realm not available.");
                    break;
                }
                if (token == 'R') *out++ = '@';
                put_escaped(&out, realm, strlen(realm), escape);
                break;
            case 's':
                if (!present(service)) {
                    syslog(LOG_LAK | LOG_DEBUG, "Service not available.");
                    break;
                }
                put_escaped(&out, service, strlen(service), escape);
                break;
            case 'D':
                if (!present(dn)) {
                    syslog(LOG_LAK | LOG_DEBUG, "User DN not available.");
                    break;
                }
                if (dn_verbatim) {
                    size_t n = strlen(dn);
                    memcpy(out, dn, n);
                    out += n;
                } else {
                    put_escaped(&out, dn, strlen(dn), escape);
                }
                break;
            default:
                if (token >= '1' && token <= '9') {
                    if (!domain) {
                        syslog(LOG_LAK | LOG_DEBUG, "Domain/Realm not available.");
                        break;
                    }
                    const char *label = nullptr;
                    size_t label_len = 0;
                    if (domain_label(domain, token - '0', &label, &label_len) == success)
                        put_escaped(&out, label, label_len, escape);
                }
                // Any other token is dropped.
                break;
        }
    }
    *out = '\0';
    *result = buf;
    return success;
}

// Marks the connection untrusted after a search that points to a broken link.
// A result that says the server could not serve now, not a verdict.
bool server_busy(int rc) {
    return rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_BUSY || rc == LDAP_UNAVAILABLE;
}

int search_failure(lak_handle *handle, LDAP *ld, int rc, const char *what) {
    syslog(LOG_LAK | LOG_ERR, "%s ldap_search_st() failed: %s", what, ldap_err2string(rc));
    if (!is_link_failure(rc))
        lak_set_cause(handle, LOG_ERR, server_busy(rc) ? CAUSE_BACKEND : CAUSE_INTERNAL,
                      "%s search failed (%s)", what, server_text(ld, rc).c_str());
    if (server_busy(rc) || rc == LDAP_INSUFFICIENT_ACCESS) return 0;
    status_of(handle, ld) = not_bound;
    if (is_link_failure(rc))
        drop_link(handle, ld, rc, strcmp(what, "user") == 0 ? "user search" : "group search");
    return retry_condition;
}

// Frees a library search result on every path.
struct msg_holder {
    LDAPMessage *msg = nullptr;
    ~msg_holder() {
        if (msg) ldap_msgfree(msg);
    }
};

// Frees malloc'd text on every path.
struct text_holder {
    char *text = nullptr;
    ~text_holder() { free(text); }
};

// The value of the head node without its list; the list is released.
char *take_head_value(lak_result *list) {
    char *value = list->value;
    list->value = nullptr;
    lak_result_free(list);
    return value;
}

void free_secret(char *s, size_t length) {
    if (!s) return;
    wipe(s, length);
    free(s);
}

}  // namespace

// ---- settings file --------------------------------------------------------

int lak_config_int(const char *value) {
    if (!value) return 0;
    bool digit = isdigit(static_cast<unsigned char>(value[0]));
    bool negative = value[0] == '-' && isdigit(static_cast<unsigned char>(value[1]));
    if (!digit && !negative) return 0;
    errno = 0;
    long v = strtol(value, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int lak_config_switch(const char *value) {
    if (!value) return 0;
    switch (value[0]) {
        case '1':
        case 'y':
        case 't':
            return 1;
        case 'o':
            return value[1] == 'n' ? 1 : 0;
        default:
            return 0;
    }
}

int lak_config_read(lak_settings *conf, const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) {
        syslog(LOG_LAK | LOG_ERR, "Could not open credgated config file: %s (%m)", path);
        return -1;
    }
    // The file may hold the bind password: stdio reads it into a buffer of
    // ours, wiped after the close, not one freed as it is.
    char iobuf[BUFSIZ];
    setvbuf(f, iobuf, _IOFBF, sizeof iobuf);
    char buf[4096];
    int line = 0;
    int rc = 0;
    bool comment_tail = false;
    while (fgets(buf, sizeof buf, f)) {
        size_t len = strlen(buf);
        bool whole = (len && buf[len - 1] == '\n') || feof(f);
        // The rest of a long comment is still comment, not a line of its own.
        if (comment_tail) {
            comment_tail = !whole;
            continue;
        }
        ++line;
        if (len && buf[len - 1] == '\n') buf[--len] = '\0';
        char *p = buf;
        while (is_space(*p)) ++p;
        if (!*p || *p == '#') {
            comment_tail = !whole;
            continue;
        }
        // Its tail would be read as a line of its own; no value is this long.
        if (!whole) {
            syslog(LOG_LAK | LOG_ERR, "Line too long in credgated config file %s, line %d", path,
                   line);
            rc = -1;
            break;
        }
        char *key = p;
        while (is_key_char(*p)) {
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            ++p;
        }
        // A syntax error drops the whole file; say where and what, or every
        // login is refused with nothing to show why.
        if (*p != ':') {
            char what[160];
            syntax_problem(key, p, what, sizeof what);
            syslog(LOG_LAK | LOG_ERR, "Syntax error in credgated config file %s, line %d: %s", path,
                   line, what);
            rc = -1;
            break;
        }
        *p++ = '\0';
        while (is_space(*p)) ++p;
        if (!*p) {
            syslog(LOG_LAK | LOG_ERR,
                   "Syntax error in credgated config file %s, line %d: no value after \"%.64s:\"",
                   path, line, key);
            rc = -1;
            break;
        }
        for (const auto &k : config_keys) {
            if (strcasecmp(k.name, key) != 0) continue;
            if (!config_apply(conf, k, p)) {
                // Never the value: it may be the service password.
                syslog(LOG_LAK | LOG_ERR,
                       "Value of %s too long in credgated config file %s, line %d (at most %zu "
                       "bytes)",
                       k.name, path, line, k.width - 1);
                rc = -1;
            }
            break;
        }
        if (rc != 0) break;
    }
    // A failed read (a directory, an I/O error) ends fgets as the end of the
    // file does: a file read in part is not taken for the whole.
    if (rc == 0 && ferror(f)) {
        syslog(LOG_LAK | LOG_ERR, "Could not read credgated config file: %s (%s)", path,
               strerror(errno));
        rc = -1;
    }
    wipe(buf, sizeof buf);
    if (rc == 0) config_close(conf);
    fclose(f);
    wipe(iobuf, sizeof iobuf);
    return rc;
}

int lak_config(const char *path, lak_settings **result) {
    auto *conf = static_cast<lak_settings *>(calloc(1, sizeof(lak_settings)));
    if (!conf) return out_of_memory;
    if (!copy_field(conf->path, path)) {
        syslog(LOG_LAK | LOG_ERR, "credgated config file path too long (at most %zu bytes)",
               sizeof conf->path - 1);
        free(conf);
        return generic_error;
    }
    copy_field(conf->servers, LAK_DEFAULT_SERVERS);
    conf->version = LDAP_VERSION3;
    conf->timeout.tv_sec = LAK_DEFAULT_TIMEOUT;
    conf->timeout.tv_usec = 0;
    conf->size_limit = 1;
    conf->time_limit = 5;
    conf->deref = LDAP_DEREF_NEVER;
    conf->referrals = 0;
    conf->restart = 1;
    conf->scope = LDAP_SCOPE_SUBTREE;
    copy_field(conf->filter, "(uid=%u)");
    copy_field(conf->password_attr, "userPassword");
    copy_field(conf->group_attr, "uniqueMember");
    conf->group_scope = LDAP_SCOPE_SUBTREE;
    conf->group_match_method = LAK_GROUP_MATCH_ATTR;
    conf->auth_method = LAK_AUTH_METHOD_BIND;
    int rc = lak_config_read(conf, path);
    if (rc != 0) {
        lak_config_free(conf);
        return rc;
    }
    *result = conf;
    return 0;
}

void lak_config_free(lak_settings *conf) {
    if (!conf) return;
    wipe(conf, sizeof *conf);
    free(conf);
}

// ---- identities and the connection ----------------------------------------

const char *lak_error(int code) {
    switch (code) {
        case success:
            return "Success";
        case generic_error:
            return "Generic error";
        case out_of_memory:
            return "Out of memory";
        case retry_condition:
            return "Retry condition (ldap server connection reset or broken)";
        case group_check_failed:
            return "Group member check failed";
        case invalid_password:
            return "Invalid password";
        case user_not_found:
            return "User not found";
        case bind_failed:
            return "Bind to ldap server failed (invalid user/password or insufficient access)";
        case connect_failed:
            return "Cannot connect to ldap server (configuration error)";
        default:
            return "Unknow error";
    }
}

int lak_user(const char *bind_dn, const char *id, const char *authz_id, const char *mech,
             const char *realm, const char *password, lak_user_rec **result) {
    auto *u = static_cast<lak_user_rec *>(calloc(1, sizeof(lak_user_rec)));
    *result = u;
    if (!u) return out_of_memory;
    struct {
        const char *name;
        char *field;
        size_t width;
        const char *value;
    } fields[] = {
        {"bind DN", u->bind_dn, sizeof u->bind_dn, bind_dn},
        {"authentication id", u->id, sizeof u->id, id},
        {"authorization id", u->authz_id, sizeof u->authz_id, authz_id},
        {"mechanism list", u->mech, sizeof u->mech, mech},
        {"realm", u->realm, sizeof u->realm, realm},
        {"password", u->password, sizeof u->password, password},
    };
    for (const auto &f : fields) {
        if (!present(f.value) || copy_field(f.field, f.width, f.value)) continue;
        syslog(LOG_LAK | LOG_ERR, "lak_user: %s of %zu bytes does not fit (at most %zu)", f.name,
               strlen(f.value), f.width - 1);
        lak_user_free(u);
        *result = nullptr;
        return generic_error;
    }
    return success;
}

int lak_user_cmp(const lak_user_rec *a, const lak_user_rec *b) {
    if (!a || !b) return -1;
    return memcmp(a, b, sizeof *a) == 0 ? 0 : -1;
}

int lak_user_copy(lak_user_rec **dst, const lak_user_rec *src) {
    if (!src) return generic_error;
    if (!*dst) {
        *dst = static_cast<lak_user_rec *>(malloc(sizeof(lak_user_rec)));
        if (!*dst) return out_of_memory;
    }
    memcpy(*dst, src, sizeof *src);
    return success;
}

void lak_user_free(lak_user_rec *user) {
    if (!user) return;
    wipe(user, sizeof *user);
    free(user);
}

void lak_deadline_start(lak_handle *handle) {
    struct timeval t = handle->settings->timeout;
    if (t.tv_sec <= 0 && t.tv_usec <= 0) t = {LAK_DEFAULT_TIMEOUT, 0};
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    handle->started_ms = lak_failover_now();
    handle->deadline.tv_sec = now.tv_sec + t.tv_sec;
    handle->deadline.tv_nsec = now.tv_nsec + static_cast<long>(t.tv_usec) * 1000;
    if (handle->deadline.tv_nsec >= 1000000000L) {
        handle->deadline.tv_sec += 1;
        handle->deadline.tv_nsec -= 1000000000L;
    }
}

void lak_deadline_clear(lak_handle *handle) { handle->deadline = {0, 0}; }

void lak_set_cause(lak_handle *handle, int priority, auth_cause cls, const char *format, ...) {
    if (!handle || handle->cause[0]) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(handle->cause, sizeof handle->cause, format, ap);
    va_end(ap);
    handle->cause_priority = priority;
    handle->cause_class = cls;
}

int64_t lak_hold_down_ms(const lak_settings *settings) {
    int64_t t = settings->timeout.tv_sec > 0 ? settings->timeout.tv_sec : LAK_DEFAULT_TIMEOUT;
    return LAK_FAILOVER_HOLD_FACTOR * t * 1000;
}

bool lak_time_left(const lak_handle *handle, struct timeval *left) {
    if (handle->deadline.tv_sec == 0 && handle->deadline.tv_nsec == 0) {
        if (left) *left = handle->settings->timeout;
        return true;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = static_cast<long long>(handle->deadline.tv_sec - now.tv_sec) * 1000000000LL +
                   (handle->deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) {
        if (left) *left = {0, 0};
        return false;
    }
    if (left) {
        left->tv_sec = static_cast<time_t>(ns / 1000000000LL);
        left->tv_usec = static_cast<suseconds_t>((ns % 1000000000LL) / 1000);
        if (!left->tv_sec && !left->tv_usec) left->tv_usec = 1;
    }
    return true;
}

int lak_init(const char *config_path, lak_handle **handle) {
    if (*handle) return success;
    auto *h = static_cast<lak_handle *>(calloc(1, sizeof(lak_handle)));
    if (!h) return out_of_memory;
    h->status = not_bound;
    h->user_status = not_bound;
    int rc = lak_config(config_path, &h->settings);
    if (rc != success) {
        free(h);
        return rc;
    }
    // The hashed password schemes look their digests up by name.
    OpenSSL_add_all_digests();
    *handle = h;
    return success;
}

void lak_close(lak_handle *handle) {
    if (!handle) return;
    lak_config_free(handle->settings);
    handle->settings = nullptr;
    lak_unbind(handle);
    free(handle);
    EVP_cleanup();
}

void lak_unbind(lak_handle *handle) {
    if (!handle) return;
    lak_user_free(handle->bound_user);
    handle->bound_user = nullptr;
    close_connection(handle, &handle->connection);
    close_connection(handle, &handle->user_connection);
    handle->status = not_bound;
    handle->user_status = not_bound;
    handle->current = nullptr;
}

namespace {

// Sets the options of a new connection. connect_failed when the protocol
// version that SASL or StartTLS needs cannot be set.
int configure(lak_settings *s, LDAP *ld) {
    if (s->debug) {
        int level = s->debug;
        if (ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level) != LDAP_OPT_SUCCESS)
            syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_DEBUG_LEVEL %x.", level);
    }
    int version = s->version;
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS) {
        if (s->use_sasl || s->start_tls) {
            syslog(LOG_LAK | LOG_ERR,
                   "Failed to set LDAP_OPT_PROTOCOL_VERSION %d, required for ldap_start_tls and "
                   "ldap_use_sasl.",
                   s->version);
            return connect_failed;
        }
        syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_PROTOCOL_VERSION %d.", s->version);
        s->version = LDAP_VERSION2;
    }
    int value = s->time_limit;
    if (ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &value) != LDAP_OPT_SUCCESS)
        syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_TIMELIMIT %d.", s->time_limit);
    value = s->deref;
    if (ldap_set_option(ld, LDAP_OPT_DEREF, &value) != LDAP_OPT_SUCCESS)
        syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_DEREF %d.", s->deref);
    if (ldap_set_option(ld, LDAP_OPT_REFERRALS, s->referrals ? LDAP_OPT_ON : LDAP_OPT_OFF) !=
        LDAP_OPT_SUCCESS)
        syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_REFERRALS.");
    value = s->size_limit;
    if (ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &value) != LDAP_OPT_SUCCESS)
        syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_SIZELIMIT %d.", s->size_limit);
    if (ldap_set_option(ld, LDAP_OPT_RESTART, s->restart ? LDAP_OPT_ON : LDAP_OPT_OFF) !=
        LDAP_OPT_SUCCESS)
        syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_RESTART.");
    return success;
}

// Opens and configures a new connection into *slot, one of the handle's two.
// Each server of ldap_servers has a connection of its own, so that which one
// answered is known: the servers are tried in the order of the failover page,
// each connect with a share of what is left of the request, and one that
// cannot be reached is marked failed for every process. A failure leaves
// *slot empty.
int connect_into(lak_handle *handle, LDAP **slot) {
    lak_settings *s = handle->settings;
    int rc;

    // Library-wide, so they apply to the connection made next.
    set_global_text(LDAP_OPT_X_TLS_CACERTFILE, s->tls_cacert_file, "LDAP_OPT_X_TLS_CACERTFILE");
    set_global_text(LDAP_OPT_X_TLS_CACERTDIR, s->tls_cacert_dir, "LDAP_OPT_X_TLS_CACERTDIR");
    if (s->tls_check_peer) {
        int hard = LDAP_OPT_X_TLS_HARD;
        rc = ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &hard);
        if (rc != LDAP_OPT_SUCCESS)
            syslog(LOG_LAK | LOG_WARNING, "Unable to set LDAP_OPT_X_TLS_REQUIRE_CERT (%s).",
                   ldap_err2string(rc));
    }
    set_global_text(LDAP_OPT_X_TLS_CIPHER_SUITE, s->tls_ciphers, "LDAP_OPT_X_TLS_CIPHER_SUITE");
    set_global_text(LDAP_OPT_X_TLS_CERTFILE, s->tls_cert, "LDAP_OPT_X_TLS_CERTFILE");
    set_global_text(LDAP_OPT_X_TLS_KEYFILE, s->tls_key, "LDAP_OPT_X_TLS_KEYFILE");

    server_list list;
    split_servers(s->servers, list);
    if (list.n == 0) {
        syslog(LOG_LAK | LOG_ERR, "ldap_initialize failed (%s)", s->servers);
        lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL, "ldap_servers names no server");
        return connect_failed;
    }
    int order[MAX_SERVERS];
    size_t k = lak_failover_order(list.tag, list.n, lak_hold_down_ms(s), order);
    std::string tried;  // "URI (what happened), ..." for the one cause line
    bool connect_tried = false, timed_out = false;
    for (size_t t = 0; t < k; ++t) {
        int i = order[t];
        std::string uri = list.name(i);
        struct timeval left;
        if (!lak_time_left(handle, &left)) {
            timed_out = true;
            break;
        }
        LDAP *ld = nullptr;
        rc = ldap_initialize(&ld, uri.c_str());
        if (rc != LDAP_SUCCESS) {
            syslog(LOG_LAK | LOG_ERR, "ldap_initialize failed (%s)", list.shown(i).c_str());
            tried += (tried.empty() ? "" : ", ") + list.shown(i) + " (" + ldap_err2string(rc) + ")";
            continue;
        }
        *slot = ld;
        if (configure(s, ld) != success) {
            close_connection(handle, slot);
            lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL,
                          "protocol version 3 cannot be set, and SASL or StartTLS needs it");
            return connect_failed;
        }
        arm(handle, ld);
        // Each server left to try gets its share of the time for the connect
        // itself, so that one that drops packets leaves time for the next.
        long long us = (static_cast<long long>(left.tv_sec) * 1000000 + left.tv_usec) /
                       static_cast<long long>(k - t);
        struct timeval share = {static_cast<time_t>(us / 1000000),
                                static_cast<suseconds_t>(us % 1000000)};
        if (!share.tv_sec && !share.tv_usec) share.tv_usec = 1;
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &share);
        connect_tried = true;
        rc = ldap_connect(ld);
        if (rc == LDAP_SUCCESS && s->start_tls) {
            rc = ldap_start_tls_s(ld, nullptr, nullptr);
            if (rc != LDAP_SUCCESS) {
                syslog(LOG_LAK | LOG_ERR, "start tls failed (%s).", ldap_err2string(rc));
                if (!is_link_failure(rc) && lak_time_left(handle, nullptr)) {
                    lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL, "StartTLS failed at %s (%s)",
                                  list.shown(i).c_str(), server_text(ld, rc).c_str());
                    close_connection(handle, slot);
                    return connect_failed;
                }
            }
        }
        if (rc != LDAP_SUCCESS) {
            close_connection(handle, slot);
            lak_failover_failed(static_cast<size_t>(i), list.tag[i]);
            bool late = rc == LDAP_TIMEOUT || !lak_time_left(handle, nullptr);
            timed_out = timed_out || late;
            tried += (tried.empty() ? "" : ", ") + list.shown(i) + " (" +
                     (late ? std::string("no answer in time") : ldap_err2string(rc)) + ")";
            continue;
        }
        if (s->use_sasl) {
            sasl_default(ld, LDAP_OPT_X_SASL_MECH, s->mech);
            sasl_default(ld, LDAP_OPT_X_SASL_REALM, s->realm);
            if (s->sasl_secprops[0] && ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS,
                                                       s->sasl_secprops) != LDAP_OPT_SUCCESS) {
                syslog(LOG_LAK | LOG_ERR, "Unable to set LDAP_OPT_X_SASL_SECPROPS.");
                lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL, "ldap_sasl_secprops cannot be set");
                close_connection(handle, slot);
                return connect_failed;
            }
        }
        server_of(handle, ld) = i;
        connected_of(handle, ld) = lak_failover_now();
        return success;
    }
    *slot = nullptr;
    if (!connect_tried && !timed_out)
        lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL, "ldap_servers cannot be used: %s",
                      tried.c_str());
    else
        lak_set_cause(handle, LOG_ERR, CAUSE_BACKEND, "%s: %s",
                      timed_out ? "time-out: no directory server answered within ldap_timeout"
                                : "directory server unreachable",
                      tried.empty() ? "no time left to try one" : tried.c_str());
    return connect_failed;
}

// True when user is the settings' own service identity.
bool is_service_identity(const lak_settings *s, const lak_user_rec *user) {
    lak_user_holder service;
    if (lak_user(s->bind_dn, s->id, s->authz_id, s->mech, s->realm, s->password, &service.user) !=
        success)
        return false;
    return lak_user_cmp(service.user, user) == 0;
}

// Binds *slot, a configured connection, as user and maps the result. The
// service connection remembers its identity; the users' does not.
int bind_on(lak_handle *handle, LDAP **slot, const lak_user_rec *user, bool service) {
    uint8_t &status = status_of(handle, *slot);
    if (!arm(handle, *slot)) {
        drop_link(handle, *slot, LDAP_TIMEOUT, service ? "the service bind" : "the user's bind");
        return retry_condition;
    }
    int rc;
    if (handle->settings->use_sasl) {
        rc = ldap_sasl_interactive_bind_s(*slot, user->bind_dn, user->mech, nullptr, nullptr,
                                          LDAP_SASL_QUIET, lak_sasl_interact,
                                          const_cast<lak_user_rec *>(user));
    } else {
        rc = ldap_simple_bind_s(*slot, user->bind_dn, user->password);
    }

    switch (rc) {
        case LDAP_SUCCESS: {
            if (service) {
                int copied = lak_user_copy(&handle->bound_user, user);
                if (copied != success) {
                    status = not_bound;
                    return copied;
                }
            }
            status = bound;
            handle->current = *slot;
            // It answers: whatever held it down is over.
            server_list list;
            split_servers(handle->settings->servers, list);
            int server = server_of(handle, *slot);
            if (server >= 0 && static_cast<size_t>(server) < list.n)
                lak_failover_answered(static_cast<size_t>(server), list.tag[server]);
            return success;
        }
        case LDAP_INVALID_DN_SYNTAX:
        case LDAP_INVALID_CREDENTIALS:
        case LDAP_INSUFFICIENT_ACCESS:
        case LDAP_OTHER: {
            // Who could not bind is the whole difference between a wrong
            // user password and a broken service account.
            escaped who(user->bind_dn[0] ? user->bind_dn : user->id);
            if (service)
                lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL,
                              "the service identity \"%s\" could not bind (%s); check "
                              "ldap_bind_dn and ldap_bind_pw",
                              who.c_str(), server_text(*slot, rc).c_str());
            else
                lak_set_cause(handle, LOG_INFO, CAUSE_DENIED,
                              "the directory refused the bind as \"%s\" (%s)", who.c_str(),
                              server_text(*slot, rc).c_str());
            status = not_bound;
            return bind_failed;
        }
        default:
            syslog(LOG_LAK | LOG_DEBUG, "%s() failed %d (%s).",
                   handle->settings->use_sasl ? "ldap_sasl_interactive_bind" : "ldap_simple_bind",
                   rc, ldap_err2string(rc));
            status = not_bound;
            if (is_link_failure(rc) || !lak_time_left(handle, nullptr)) {
                drop_link(handle, *slot, rc, service ? "the service bind" : "the user's bind");
            } else {
                escaped who(user->bind_dn[0] ? user->bind_dn : user->id);
                lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL, "bind as \"%s\" failed (%s)",
                              who.c_str(), server_text(*slot, rc).c_str());
            }
            return retry_condition;
    }
}

}  // namespace

int lak_connect(lak_handle *handle) { return connect_into(handle, &handle->connection); }

namespace {
// Whether ld, a connection kept from an earlier request, may serve this one.
// Not when the failover page says to leave its server (it failed since, or
// a server before it is back), nor when the server has closed it or sent
// something unasked (an idle close, a notice of disconnection): nothing is
// outstanding between requests, so any event on the socket means the
// server is done with it. Either way the caller connects again at once,
// without a failure.
bool still_usable(lak_handle *handle, LDAP *ld) {
    if (!ld) return false;
    lak_settings *s = handle->settings;
    server_list list;
    split_servers(s->servers, list);
    int server = server_of(handle, ld);
    if (server >= 0 && static_cast<size_t>(server) < list.n &&
        lak_failover_leave(list.tag, list.n, static_cast<size_t>(server), connected_of(handle, ld),
                           lak_hold_down_ms(s))) {
        if (verbose())
            syslog(LOG_LAK | LOG_DEBUG, "leaving the connection to %s for a server before it",
                   list.shown(server).c_str());
        return false;
    }
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return false;
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 0) return true;
    if (verbose())
        syslog(LOG_LAK | LOG_DEBUG, "%s closed the connection while it was idle; connecting again",
               list.shown(server).c_str());
    return false;
}
}  // namespace

int lak_bind(lak_handle *handle, const lak_user_rec *user) {
    if (!user) return generic_error;
    lak_settings *s = handle->settings;
    // A version 2 connection is never re-bound; it is made anew.
    bool v2 = s->version == LDAP_VERSION2;
    if (is_service_identity(s, user)) {
        if (handle->status == bound && !still_usable(handle, handle->connection))
            handle->status = not_bound;
        // The service identity's binding is kept between requests.
        if (handle->status == bound && lak_user_cmp(user, handle->bound_user) == 0) {
            handle->current = handle->connection;
            return success;
        }
        lak_user_free(handle->bound_user);
        handle->bound_user = nullptr;
        if (v2) handle->status = not_bound;
        if (handle->status == not_bound) {
            close_connection(handle, &handle->connection);
            int rc = lak_connect(handle);
            if (rc != success) return rc;
        }
        return bind_on(handle, &handle->connection, user, true);
    }
    // Users bind on a connection of their own, every time: the directory
    // proves each password, and the service connection keeps its binding, so
    // a request costs no re-bind as the service identity.
    if (v2) handle->user_status = not_bound;
    if (handle->user_status == bound && !still_usable(handle, handle->user_connection))
        handle->user_status = not_bound;
    if (handle->user_status == not_bound) {
        close_connection(handle, &handle->user_connection);
        int rc = connect_into(handle, &handle->user_connection);
        if (rc != success) return rc;
    }
    return bind_on(handle, &handle->user_connection, user, false);
}

extern "C" int lak_sasl_interact(struct ldap *ld, unsigned, void *defaults, void *interact) {
    // Library defaults must outlive the callback: the library reads the
    // answers after it returns.
    static char default_authcid[128];
    static char default_authzid[128];
    const auto *user = static_cast<const lak_user_rec *>(defaults);
    for (auto *in = static_cast<lak_sasl_interact_rec *>(interact); in && in->id != 0; ++in) {
        const char *value = nullptr;
        switch (in->id) {
            case LAK_SASL_CB_AUTHNAME:
                value = user ? user->id : nullptr;
                if (!present(value)) {
                    default_authcid[0] = '\0';
                    sasl_default(ld, LDAP_OPT_X_SASL_AUTHCID, default_authcid);
                    value = default_authcid;
                }
                break;
            case LAK_SASL_CB_USER:
                value = user ? user->authz_id : nullptr;
                if (!present(value)) {
                    default_authzid[0] = '\0';
                    sasl_default(ld, LDAP_OPT_X_SASL_AUTHZID, default_authzid);
                    value = default_authzid;
                }
                break;
            case LAK_SASL_CB_PASS:
                value = user ? user->password : nullptr;
                break;
            case LAK_SASL_CB_GETREALM:
                value = user ? user->realm : nullptr;
                break;
            default:
                break;
        }
        if (!present(value)) value = "";
        in->result = value;
        in->len = static_cast<unsigned>(strlen(value));
    }
    return LDAP_SUCCESS;
}

// ---- patterns -------------------------------------------------------------

int lak_escape(const char *s, size_t length, char **result) {
    *result = nullptr;
    if (!s || length > strlen(s)) return generic_error;
    char *buf = static_cast<char *>(malloc(3 * length + 1));
    if (!buf) return out_of_memory;
    char *out = buf;
    for (size_t i = 0; i < length; ++i) {
        char c = s[i];
        if (c == '*' || c == '(' || c == ')' || c == '\\') {
            static const char hex[] = "0123456789abcdef";
            unsigned char u = static_cast<unsigned char>(c);
            *out++ = '\\';
            *out++ = hex[u >> 4];
            *out++ = hex[u & 0xf];
        } else {
            *out++ = c;
        }
    }
    *out = '\0';
    *result = buf;
    return success;
}

int lak_escape_dn(const char *s, size_t length, char **result) {
    *result = nullptr;
    if (!s || length > strlen(s)) return generic_error;
    char *buf = static_cast<char *>(malloc(3 * length + 1));
    if (!buf) return out_of_memory;
    char *out = buf;
    for (size_t i = 0; i < length; ++i) {
        char c = s[i];
        bool special = strchr("\"+,;<>\\=", c) != nullptr;
        bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == length && c == ' ');
        if (special || edge) *out++ = '\\';
        *out++ = c;
    }
    *out = '\0';
    *result = buf;
    return success;
}

int lak_tokenize_domains(const char *domain, int n, char **result) {
    *result = nullptr;
    const char *start = nullptr;
    size_t length = 0;
    int rc = domain_label(domain, n, &start, &length);
    if (rc != success) return rc;
    return lak_escape(start, length, result);
}

int lak_expand_tokens(const char *pattern, const char *username, const char *service,
                      const char *realm, const char *dn, char **result) {
    return expand(pattern, username, service, realm, dn, lak_escape, false, result);
}

int lak_expand_dn(const char *pattern, const char *username, const char *service, const char *realm,
                  const char *dn, char **result) {
    return expand(pattern, username, service, realm, dn, lak_escape_dn, true, result);
}

// ---- entries and groups ---------------------------------------------------

int lak_result_add(const char *attribute, const char *value, size_t length, lak_result **list) {
    auto *node = static_cast<lak_result *>(calloc(1, sizeof(lak_result)));
    if (!node) return out_of_memory;
    node->attribute = strdup(attribute);
    node->value = static_cast<char *>(malloc(length + 1));
    if (!node->attribute || !node->value) {
        free(node->attribute);
        free(node->value);
        free(node);
        return out_of_memory;
    }
    memcpy(node->value, value, length);
    node->value[length] = '\0';
    node->length = length;
    node->next = *list;
    *list = node;
    return success;
}

void lak_result_free(lak_result *list) {
    while (list) {
        lak_result *next = list->next;
        if (list->attribute) free_secret(list->attribute, strlen(list->attribute));
        free_secret(list->value, list->length);
        wipe(list, sizeof *list);
        free(list);
        list = next;
    }
}

int lak_retrieve(lak_handle *handle, const char *username, const char *service, const char *realm,
                 const char *const *attrs, lak_result **result) {
    *result = nullptr;
    if (!handle) {
        syslog(LOG_LAK | LOG_ERR, "lak_init did not run.");
        return generic_error;
    }
    if (!present(username)) return generic_error;
    lak_settings *s = handle->settings;
    if (!present(realm)) realm = s->default_realm;

    lak_user_holder service_user;
    int rc = lak_user(s->bind_dn, s->id, s->authz_id, s->mech, s->realm, s->password,
                      &service_user.user);
    if (rc != success) return rc;
    rc = lak_bind(handle, service_user.user);
    if (rc != success) return rc;

    text_holder filter, base;
    rc = lak_expand_tokens(s->filter, username, service, realm, nullptr, &filter.text);
    if (rc != success) return rc;
    rc = lak_expand_dn(s->search_base, username, service, realm, nullptr, &base.text);
    if (rc != success) return rc;

    msg_holder res;
    struct timeval tv;
    if (!lak_time_left(handle, &tv)) {
        drop_link(handle, handle->connection, LDAP_TIMEOUT, "user search");
        return retry_condition;
    }
    rc = ldap_search_st(handle->connection, base.text, s->scope, filter.text,
                        const_cast<char **>(attrs), 0, &tv, &res.msg);
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
        int code = search_failure(handle, handle->connection, rc, "user");
        return code ? code : user_not_found;
    }

    char esc[ESC_BUF_LEN];
    int count = ldap_count_entries(handle->connection, res.msg);
    if (count != 1) {
        syslog(LOG_LAK | LOG_DEBUG,
               count == 0 ? "Entry not found (%s)." : "Duplicate entries found (%s).",
               escape_ctl(filter.text, esc, sizeof esc));
        escaped e_base(base.text), e_filter(filter.text);
        if (rc == LDAP_NO_SUCH_OBJECT)
            lak_set_cause(handle, LOG_ERR, CAUSE_DENIED,
                          "the search base \"%s\" does not exist (%s); check ldap_search_base",
                          e_base.c_str(), server_text(handle->connection, rc).c_str());
        else if (count == 0)
            lak_set_cause(handle, LOG_INFO, CAUSE_DENIED,
                          "unknown user: no entry matches %s under \"%s\" (scope %s)",
                          e_filter.c_str(), e_base.c_str(), scope_name(s->scope));
        else
            lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL,
                          "%d entries match %s under \"%s\" (scope %s); a login must match one",
                          count, e_filter.c_str(), e_base.c_str(), scope_name(s->scope));
        return user_not_found;
    }

    rc = generic_error;
    LDAPMessage *entry = ldap_first_entry(handle->connection, res.msg);
    if (!entry) return rc;
    lak_result *list = nullptr;
    for (const char *const *a = attrs; a && *a; ++a) {
        if (strcmp(*a, "dn") != 0) continue;
        char *dn = ldap_get_dn(handle->connection, entry);
        if (!dn) {
            lak_result_free(list);
            return generic_error;
        }
        int added = lak_result_add("dn", dn, strlen(dn), &list);
        ldap_memfree(dn);
        if (added != success) {
            lak_result_free(list);
            return out_of_memory;
        }
        rc = success;
    }
    BerElement *ber = nullptr;
    for (char *attr = ldap_first_attribute(handle->connection, entry, &ber); attr;
         attr = ldap_next_attribute(handle->connection, entry, ber)) {
        struct berval **values = ldap_get_values_len(handle->connection, entry, attr);
        bool failed = false;
        for (int i = 0; values && values[i]; ++i) {
            if (lak_result_add(attr, values[i]->bv_val, values[i]->bv_len, &list) != success) {
                failed = true;
                break;
            }
            rc = success;
        }
        if (values) {
            for (int i = 0; values[i]; ++i) wipe(values[i]->bv_val, values[i]->bv_len);
            ldap_value_free_len(values);
        }
        ldap_memfree(attr);
        if (failed) {
            if (ber) ber_free(ber, 0);
            lak_result_free(list);
            return out_of_memory;
        }
    }
    if (ber) ber_free(ber, 0);
    if (rc == success) {
        *result = list;
    } else {
        lak_result_free(list);
        char *dn = ldap_get_dn(handle->connection, entry);
        escaped e_dn(dn), e_attr(attrs && attrs[0] ? attrs[0] : "");
        if (dn) ldap_memfree(dn);
        lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL,
                      "the entry \"%s\" has no value of %s that the service identity may read",
                      e_dn.c_str(), e_attr.c_str());
    }
    return rc;
}

int lak_group_member(lak_handle *handle, const char *username, const char *service,
                     const char *realm, const char *dn) {
    lak_settings *s = handle->settings;
    text_holder user_dn;
    if (present(dn)) {
        user_dn.text = strdup(dn);
        if (!user_dn.text) return out_of_memory;
    } else if (s->use_sasl) {
        struct berval *authzid = nullptr;
        LDAP *ld = handle->current ? handle->current : handle->connection;
        if (!arm(handle, ld)) {
            drop_link(handle, ld, LDAP_TIMEOUT, "who-am-I");
            return group_check_failed;
        }
        int rc = ldap_whoami_s(ld, &authzid, nullptr, nullptr);
        if (rc != LDAP_SUCCESS || !authzid || !authzid->bv_val || authzid->bv_len == 0) {
            if (authzid) ber_bvfree(authzid);
            syslog(LOG_LAK | LOG_ERR, "ldap_whoami_s() failed.");
            if (!is_link_failure(rc))
                lak_set_cause(handle, LOG_ERR, CAUSE_INTERNAL,
                              "the server did not say who the user is (%s)",
                              rc == LDAP_SUCCESS ? "empty answer" : server_text(ld, rc).c_str());
            if (is_link_failure(rc) || !lak_time_left(handle, nullptr))
                drop_link(handle, ld, rc, "who-am-I");
            return group_check_failed;
        }
        // The answer is an authorization identity ("dn:" and a DN, or "u:"
        // and a name); only the DN form names an entry.
        const char *text = authzid->bv_val;
        size_t len = authzid->bv_len;
        if (len > 3 && strncasecmp(text, "dn:", 3) == 0) {
            text += 3;
            len -= 3;
        }
        user_dn.text = strndup(text, len);
        ber_bvfree(authzid);
        if (!user_dn.text) return out_of_memory;
    } else {
        static const char *const dn_attr[] = {"dn", nullptr};
        lak_result *list = nullptr;
        int rc = lak_retrieve(handle, username, service, realm, dn_attr, &list);
        if (rc != success) return rc;
        user_dn.text = take_head_value(list);
    }

    // The check runs as whoever the last bind made the connection: the user
    // after bind and fastbind, the service identity after custom.
    LDAP *ld = handle->current ? handle->current : handle->connection;
    if (s->group_match_method == LAK_GROUP_MATCH_ATTR) {
        text_holder group_dn;
        int rc = lak_expand_dn(s->group_dn, username, service, realm, nullptr, &group_dn.text);
        if (rc != success) return rc;
        if (!arm(handle, ld)) {
            drop_link(handle, ld, LDAP_TIMEOUT, "group compare");
            return group_check_failed;
        }
        rc = ldap_compare_s(ld, group_dn.text, s->group_attr, user_dn.text);
        if (rc == LDAP_COMPARE_FALSE) {
            escaped e_user(user_dn.text), e_group(group_dn.text), e_attr(s->group_attr);
            lak_set_cause(handle, LOG_INFO, CAUSE_DENIED,
                          "not in the group: \"%s\" is not a %s of \"%s\"", e_user.c_str(),
                          e_attr.c_str(), e_group.c_str());
        } else if (rc != LDAP_COMPARE_TRUE && !is_link_failure(rc)) {
            escaped e_group(group_dn.text);
            // A group that does not exist is a verdict; a busy server or a
            // schema without the attribute is not, and is never remembered.
            lak_set_cause(handle, LOG_ERR,
                          server_busy(rc)             ? CAUSE_BACKEND
                          : rc == LDAP_NO_SUCH_OBJECT ? CAUSE_DENIED
                                                      : CAUSE_INTERNAL,
                          "the group check on \"%s\" failed (%s)", e_group.c_str(),
                          server_text(ld, rc).c_str());
        }
        // Last: dropping the link frees ld, which the cause above reads.
        if (is_link_failure(rc) || (rc != LDAP_COMPARE_TRUE && !lak_time_left(handle, nullptr)))
            drop_link(handle, ld, rc, "group compare");
        return rc == LDAP_COMPARE_TRUE ? success : group_check_failed;
    }
    if (s->group_match_method == LAK_GROUP_MATCH_FILTER) {
        text_holder filter, base;
        int rc = lak_expand_tokens(s->group_filter, username, service, realm, user_dn.text,
                                   &filter.text);
        if (rc != success) return rc;
        rc =
            lak_expand_dn(s->group_search_base, username, service, realm, user_dn.text, &base.text);
        if (rc != success) return rc;
        static const char *const no_attrs[] = {"1.1", nullptr};
        msg_holder res;
        struct timeval tv;
        if (!lak_time_left(handle, &tv)) {
            drop_link(handle, ld, LDAP_TIMEOUT, "group search");
            return group_check_failed;
        }
        rc = ldap_search_st(ld, base.text, s->group_scope, filter.text,
                            const_cast<char **>(no_attrs), 0, &tv, &res.msg);
        if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
            int code = search_failure(handle, ld, rc, "group");
            return code ? code : group_check_failed;
        }
        if (ldap_count_entries(ld, res.msg) > 0) return success;
        escaped e_filter(filter.text), e_base(base.text);
        lak_set_cause(handle, LOG_INFO, CAUSE_DENIED,
                      "not in the group: no group matches %s under \"%s\"", e_filter.c_str(),
                      e_base.c_str());
        return group_check_failed;
    }
    syslog(LOG_LAK | LOG_WARNING, "Unknown ldap_group_match_method value.");
    return generic_error;
}
