// The LDAP mechanism's toolkit: its settings file, one persistent connection
// per process with the identity it is bound as, %-token patterns, the user's
// entry and group checks. Every function returns one of the codes below.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "outcome.h"

// Result codes shared by the LDAP modules; lak_error gives their texts.
enum lak_code : int {
    success = 0,
    generic_error = -1,
    out_of_memory = -2,
    retry_condition = -3,
    group_check_failed = -4,
    invalid_password = -5,
    user_not_found = -6,
    bind_failed = -7,
    connect_failed = -8,
};

// One flat record so that it can be wiped in a single sweep: it holds the
// service password. A value longer than its field fails the read.
struct lak_settings {
    char path[1024];
    char servers[1024];
    char bind_dn[512];
    char password[128];
    int32_t version;
    struct timeval timeout;
    int32_t size_limit;
    int32_t time_limit;
    int32_t deref;
    int32_t referrals;
    int32_t restart;
    int32_t scope;
    char default_realm[128];
    char search_base[512];
    char filter[512];
    char password_attr[128];
    char group_dn[512];
    char group_attr[128];
    char group_filter[512];
    char group_search_base[512];
    int32_t group_scope;
    int32_t group_match_method;
    int8_t auth_method;
    int32_t use_sasl;
    char id[128];
    char authz_id[128];
    char mech[128];
    char realm[128];
    char sasl_secprops[128];
    int32_t start_tls;
    int32_t tls_check_peer;
    char tls_cacert_file[1024];
    char tls_cacert_dir[1024];
    char tls_ciphers[128];
    char tls_cert[1024];
    char tls_key[1024];
    int32_t debug;
};

// Used where no -O path is given and by the start-up check.
constexpr const char *LAK_DEFAULT_SERVERS = "ldap://localhost/";
// One request's whole time with the directory, in seconds, when
// "ldap_timeout" is absent, 0 or negative: there is no unbounded wait.
constexpr int LAK_DEFAULT_TIMEOUT = 5;

constexpr int LAK_AUTH_METHOD_BIND = 0;
constexpr int LAK_AUTH_METHOD_CUSTOM = 1;
constexpr int LAK_AUTH_METHOD_FASTBIND = 2;
constexpr int LAK_GROUP_MATCH_ATTR = 0;
constexpr int LAK_GROUP_MATCH_FILTER = 1;

// Allocates and reads the settings of path into *result (left untouched on
// failure). 0, or the reader's code; out_of_memory. Free with lak_config_free.
int lak_config(const char *path, lak_settings **result);
// 0, or -1 when the file cannot be opened or a line is malformed (logged).
int lak_config_read(lak_settings *conf, const char *path);
int lak_config_int(const char *value);
int lak_config_switch(const char *value);
// Wipes and frees; null is fine.
void lak_config_free(lak_settings *conf);

// The largest value of one request field, and of a login with the realm
// joined to it (-r): the daemon refuses anything longer before we see it.
constexpr size_t LAK_REQ_VALUE_MAX = 256;
constexpr size_t LAK_LOGIN_MAX = 2 * LAK_REQ_VALUE_MAX;
// A SASL authentication id: a joined login, or a login, "@" and a realm.
constexpr size_t LAK_ID_LEN = LAK_LOGIN_MAX + 2;
// A user's DN: from the directory, or a DN pattern (at most 511 characters)
// with a whole login escaped for a DN (each character may double).
constexpr size_t LAK_DN_LEN = 2048;

// The identity a connection is bound as. Zero-filled, so equal values mean
// equal bytes and whole-record comparison decides equality. The fields that
// take request values hold the longest request; the others come from the
// settings, whose widths they share.
struct lak_user_rec {
    char bind_dn[LAK_DN_LEN];
    char id[LAK_ID_LEN];
    char authz_id[128];
    char mech[128];
    char realm[128];
    char password[LAK_REQ_VALUE_MAX + 1];
};

enum lak_status : uint8_t { not_bound = 1, bound = 2 };

struct ldap;  // the OpenLDAP connection (LDAP)

// Two connections: the service identity's, which keeps its binding between
// requests, and one for the users' binds, bound anew for every request, so
// that neither a password nor a re-bind is saved on the wrong one.
struct lak_handle {
    struct ldap *connection;  // the service identity's
    uint8_t status;
    lak_user_rec *bound_user;  // the identity connection is bound as
    lak_settings *settings;
    struct ldap *user_connection;
    uint8_t user_status;   // bound: the last user bind succeeded
    struct ldap *current;  // the connection of the last bind: group checks run there
    // Why the current run of a request failed, in an administrator's words,
    // the priority to log it at and its class (auth_cause); the first cause
    // found counts.
    char cause[1024];
    int cause_priority;
    int cause_class;
    // End of the current request on the monotonic clock; zero when no
    // request runs, and then each operation gets the whole timeout.
    struct timespec deadline;
    int64_t started_ms;  // when the current request began (lak_failover_now)
    // The server (index in ldap_servers) each connection went to and when
    // (lak_failover_now), for the page of failed servers.
    int server;
    int64_t connected_ms;
    int user_server;
    int64_t user_connected_ms;
    // The class of the last request's refusal (CAUSE_NONE after a success).
    int refusal;
};

const char *lak_error(int code);

// Any argument may be null or empty. success; out_of_memory, or
// generic_error when a value does not fit its field (logged by field name,
// never cut), with *result null.
int lak_user(const char *bind_dn, const char *id, const char *authz_id, const char *mech,
             const char *realm, const char *password, lak_user_rec **result);
// 0 when both exist and are byte-for-byte equal, else -1.
int lak_user_cmp(const lak_user_rec *a, const lak_user_rec *b);
// Allocates *dst when null. generic_error for a null src.
int lak_user_copy(lak_user_rec **dst, const lak_user_rec *src);
void lak_user_free(lak_user_rec *user);

// Frees an identity record on every path.
struct lak_user_holder {
    lak_user_rec *user = nullptr;
    ~lak_user_holder() { lak_user_free(user); }
};

// One deadline for all the directory work of a request, the retry included:
// every library call gets what is left of the settings' timeout.
void lak_deadline_start(lak_handle *handle);
void lak_deadline_clear(lak_handle *handle);
// True while the current request has time left; *left (when given) is that
// time, or the whole timeout when no request runs.
bool lak_time_left(const lak_handle *handle, struct timeval *left);

// Records why the request fails, and the refusal's class, unless a cause is
// already there; values in it must be escaped by the caller and never hold
// a password.
void lak_set_cause(lak_handle *handle, int priority, auth_cause cls, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// How long a server that failed is passed over, in milliseconds.
int64_t lak_hold_down_ms(const lak_settings *settings);

// Creates the process's handle in *handle unless one is there already.
int lak_init(const char *config_path, lak_handle **handle);
void lak_close(lak_handle *handle);
// Connects to the first server of ldap_servers that answers, in the order
// of the shared page of failed servers (lak_failover); a server that cannot
// be reached is marked there and the next one tried within the request's
// time. success or connect_failed (the cause names every server tried).
int lak_connect(lak_handle *handle);
void lak_unbind(lak_handle *handle);
// Makes the connection bound as user. Binding again as the service identity
// the connection is bound as costs nothing; any other identity is bound
// every time. success, generic_error, out_of_memory, connect_failed,
// bind_failed or retry_condition.
int lak_bind(lak_handle *handle, const lak_user_rec *user);

// One interaction request as the OpenLDAP library hands it to the callback;
// a list of them ends with id 0.
struct lak_sasl_interact_rec {
    unsigned long id;
    const char *challenge;
    const char *prompt;
    const char *defresult;
    const void *result;
    unsigned len;
};
constexpr unsigned long LAK_SASL_CB_USER = 0x4001;
constexpr unsigned long LAK_SASL_CB_AUTHNAME = 0x4002;
constexpr unsigned long LAK_SASL_CB_PASS = 0x4004;
constexpr unsigned long LAK_SASL_CB_GETREALM = 0x4008;

// Answers every request of the list from the lak_user_rec in defaults; never
// prompts; returns 0.
extern "C" int lak_sasl_interact(struct ldap *ld, unsigned flags, void *defaults, void *interact);

// Escapes the first length characters for an LDAP search filter into a new
// string (*result, freed by the caller).
int lak_escape(const char *s, size_t length, char **result);
// The same for a DN attribute value: a login such as "bob,ou=admins" stays
// one value.
int lak_escape_dn(const char *s, size_t length, char **result);
// The escaped n-th label from the right of domain, n in 1..9.
int lak_tokenize_domains(const char *domain, int n, char **result);
// Fills in the %-tokens of pattern; values escaped for a search filter.
int lak_expand_tokens(const char *pattern, const char *username, const char *service,
                      const char *realm, const char *dn, char **result);
// The same for a pattern that names a DN: values escaped for a DN, "%D"
// (already a DN) inserted as it is.
int lak_expand_dn(const char *pattern, const char *username, const char *service, const char *realm,
                  const char *dn, char **result);

struct lak_result {
    char *attribute;
    char *value;
    size_t length;
    lak_result *next;
};

// New node at the head of *list.
int lak_result_add(const char *attribute, const char *value, size_t length, lak_result **list);
// Wipes and frees every node.
void lak_result_free(lak_result *list);

// Frees a result list on every path.
struct lak_result_holder {
    lak_result *list = nullptr;
    ~lak_result_holder() { lak_result_free(list); }
};

// Finds the user's single entry (searching as the service identity) and
// lists the requested attributes; *result holds a list only on success.
int lak_retrieve(lak_handle *handle, const char *username, const char *service, const char *realm,
                 const char *const *attrs, lak_result **result);
// success when the user belongs to the configured group.
int lak_group_member(lak_handle *handle, const char *username, const char *service,
                     const char *realm, const char *dn);
