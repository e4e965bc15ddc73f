// The library's global life cycle, the utility record, logging and error
// texts, and connection contexts.
#include "core.h"
#include "credgated_config.h"
#include "ctlescape.h"

#include "loader.h"
#include "propctx.h"

#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// One record serves the whole process: server and client have separate active flags and callback
// lists in it, but share the plug-in and connection lists. The functions here change it without
// taking a lock, so calls that start or stop the library, or open or dispose of connections, must
// not overlap.
mechkit_global mechkit_state;
// Points at the utility record from the first init call until sasl_done, and is null outside that
// span.
const mechkit_utils *sasl_global_utils = nullptr;

namespace {

// Longer messages are cut, not refused: vsnprintf writes at most 2047 characters and a terminating
// NUL.
constexpr size_t MESSAGE_MAX = 2048;

// A request for zero bytes still asks for one, so a null result can only mean that memory ran out.
// The block comes from malloc, which is why mechkit_free_secret_str may release it with plain
// free.
void *utils_alloc(size_t size) { return malloc(size ? size : 1); }
void *utils_zalloc(size_t size) { return calloc(1, size ? size : 1); }
void utils_free(void *ptr) { free(ptr); }

// Library defaults for callbacks the application did not give.
int default_getopt(void *, const char *, const char *, const char **, unsigned *) {
    // The failure code makes mechkit_option return null, which its callers here take as "not set"
    // before applying their own default.
    return MECHKIT_ERROR;
}

int default_log(void *, int level, const char *message) {
    int priority;
    switch (level) {
        case MECHKIT_LOG_ERROR:
        case MECHKIT_LOG_DENIED:
            priority = LOG_ERR;
            break;
        case MECHKIT_LOG_WARNING:
            priority = LOG_WARNING;
            break;
        case MECHKIT_LOG_NOTICE:
            priority = LOG_NOTICE;
            break;
        default:
            return MECHKIT_OK;  // debug detail stays out of the system log
    }
    // The message is an argument of a fixed format, so percent signs inside it are not read as
    // conversions.
    syslog(LOG_AUTH | priority, "%s", message);
    return MECHKIT_OK;
}

// A variable that is set but empty counts as unset, so the default directory is used in that case
// too.
int default_getpath(void *, const char **path) {
    if (!path) return MECHKIT_BAD_ARGUMENT;
    // secure_getenv: a set-user-id program must not be steered to foreign code.
    const char *env = secure_getenv(MECHKIT_PLUGIN_ENV);
    *path = (env && *env) ? env : mechkit_default_plugin_dir();
    return MECHKIT_OK;
}

int default_verifyfile(void *, const char *, int) { return MECHKIT_OK; }

// A null list is allowed and the first match wins. The walk stops only at MECHKIT_CB_END, so a
// list without that entry would be read past its end. An entry whose fn is null is returned like
// any other; mechkit_find_callback deals with it.
const mechkit_callback *find_in(const mechkit_callback *list, unsigned long id) {
    for (; list && list->id != MECHKIT_CB_END; ++list)
        if (list->id == id) return list;
    return nullptr;
}

int utils_prop_set(mechkit_propset *ctx, const char *name, const char *value, int vallen) {
    return prop_set(ctx, name, value, vallen);
}
const mechkit_prop *utils_prop_get(mechkit_propset *ctx) { return prop_get(ctx); }
mechkit_propset *utils_prop_new(unsigned estimate) { return prop_new(estimate); }
int utils_prop_request(mechkit_propset *ctx, const char **names) {
    return prop_request(ctx, names);
}
void utils_prop_dispose(mechkit_propset **ctx) { prop_dispose(ctx); }

struct code_text {
    int code;
    const char *text;
};
// A code without a row here is reported by sasl_errstring as unknown, so a new result code needs
// its text added.
constexpr code_text CODE_TEXTS[] = {
    {MECHKIT_OK, "success"},
    {MECHKIT_CONTINUE, "the exchange needs another step"},
    {MECHKIT_INTERACT, "the client must answer prompts"},
    {MECHKIT_ERROR, "the operation failed"},
    {MECHKIT_NO_MEMORY, "out of memory"},
    {MECHKIT_TOO_SMALL, "a buffer is too small for the data"},
    {MECHKIT_NO_MECHANISM, "no suitable mechanism or plug-in is available"},
    {MECHKIT_PROTOCOL_ERROR, "the peer did not follow the mechanism's protocol"},
    {MECHKIT_UNFINISHED, "the exchange has not finished yet"},
    {MECHKIT_BAD_ARGUMENT, "an argument is not valid"},
    {MECHKIT_TOO_WEAK, "the mechanism is weaker than required"},
    {MECHKIT_REJECTED, "the credentials were not accepted"},
    {MECHKIT_NO_CALLBACK, "the application did not provide a needed callback"},
    {MECHKIT_NOT_STARTED, "that side of the library has not been started"},
    {MECHKIT_ACCOUNT_DISABLED, "the account is disabled"},
    {MECHKIT_UNAVAILABLE, "a service the mechanism needs is unavailable"},
    {MECHKIT_USER_EXISTS, "the user already exists"},
    {MECHKIT_NO_USER, "no such user"},
};

}  // namespace

// Filled by position: the order here must match the member order of mechkit_utils, or plug-ins
// would call the wrong function through the record.
const mechkit_utils mechkit_utils_record = {
    utils_alloc,         utils_zalloc,       utils_free,           mechkit_find_callback,
    mechkit_log,         mechkit_set_error,  mechkit_option,       utils_prop_set,
    utils_prop_get,      utils_prop_new,     utils_prop_request,   utils_prop_dispose,
    mechkit_user_lookup, mechkit_user_store, mechkit_client_value,
};

// On MECHKIT_OK the function stored in proc is not null; on MECHKIT_NO_CALLBACK both outputs are
// null; on a bad argument they are left untouched.
int mechkit_find_callback(mechkit_conn *conn, unsigned long id, mechkit_cb_fn *proc,
                          void **context) {
    if (!proc || !context || id == MECHKIT_CB_END) return MECHKIT_BAD_ARGUMENT;
    const mechkit_callback *cb = nullptr;
    if (conn) {
        cb = find_in(conn->callbacks, id);
        if (!cb)
            cb = find_in(conn->side == mechkit_side::server ? mechkit_state.server_callbacks
                                                            : mechkit_state.client_callbacks,
                         id);
    } else {
        cb = find_in(mechkit_state.server_callbacks, id);
        if (!cb) cb = find_in(mechkit_state.client_callbacks, id);
    }
    // An entry with a null fn ends the search but counts as no callback. Such an entry in a
    // connection's list therefore hides the global one, and just the defaults below remain.
    if (cb && cb->fn) {
        *proc = cb->fn;
        *context = cb->context;
        return MECHKIT_OK;
    }
    *context = nullptr;
    // These defaults take no context, hence the null above. An id without a default, such as
    // MECHKIT_CB_PASSWORD, yields MECHKIT_NO_CALLBACK, which sasl_client_start can answer with a
    // prompt.
    switch (id) {
        case MECHKIT_CB_OPTION:
            *proc = reinterpret_cast<mechkit_cb_fn>(default_getopt);
            break;
        case MECHKIT_CB_LOG:
            *proc = reinterpret_cast<mechkit_cb_fn>(default_log);
            break;
        case MECHKIT_CB_PLUGIN_PATH:
            *proc = reinterpret_cast<mechkit_cb_fn>(default_getpath);
            break;
        case MECHKIT_CB_CHECK_FILE:
            *proc = reinterpret_cast<mechkit_cb_fn>(default_verifyfile);
            break;
        default:
            *proc = nullptr;
            return MECHKIT_NO_CALLBACK;
    }
    return MECHKIT_OK;
}

namespace {
// The "log_level" option: digits only, capped at the most detailed level;
// anything else (or no answer) means errors only.
int configured_log_level(mechkit_conn *conn) {
    const char *v = mechkit_option(conn, nullptr, "log_level");
    if (!v || !*v) return MECHKIT_LOG_ERROR;
    int level = 0;
    for (const char *p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return MECHKIT_LOG_ERROR;
        // Capping after each digit keeps the product small, so a long row of digits cannot
        // overflow. With a cap of 7, "12" would go to 1 and then to min(12, 7) = 7.
        level = std::min(level * 10 + (*p - '0'), MECHKIT_LOG_DETAIL);
    }
    return level;
}

// Both mechkit_log and mechkit_set_error end here. The level option is asked for again with each
// message, so a changed answer takes effect at once. A message that cannot be delivered is
// dropped, as the callers have no result to report it with.
void log_text(mechkit_conn *conn, int level, const char *text) {
    if (level > configured_log_level(conn)) return;
    mechkit_cb_fn proc;
    void *context;
    if (mechkit_find_callback(conn, MECHKIT_CB_LOG, &proc, &context) != MECHKIT_OK) return;
    std::string safe;
    try {
        safe = ctlescape(text);
    } catch (const std::bad_alloc &) {
        return;
    }
    // The callback borrows the text: it is destroyed when this function returns, so a callback
    // that wants to keep it must copy it.
    reinterpret_cast<mechkit_log_fn>(proc)(context, level, safe.c_str());
}
}  // namespace

void mechkit_log(mechkit_conn *conn, int level, const char *fmt, ...) {
    if (!fmt || level == MECHKIT_LOG_NONE) return;
    char msg[MESSAGE_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    log_text(conn, level, msg);
}

// Replaces the previous error text of conn; with a null conn the message can only reach the log.
// MECHKIT_ERR_QUIET keeps it out of the log, for failures the caller reports through its result
// code.
void mechkit_set_error(mechkit_conn *conn, unsigned flags, const char *fmt, ...) {
    if (!fmt) return;
    // Formatting into a local buffer first lets an argument point into conn->error itself, which
    // is overwritten further down.
    char msg[MESSAGE_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (conn) {
        try {
            conn->error = msg;
        } catch (const std::bad_alloc &) {
            // An older text would describe the wrong failure, so none is kept when the new one
            // cannot be stored.
            conn->error.clear();
        }
    }
    if (!(flags & MECHKIT_ERR_QUIET)) log_text(conn, MECHKIT_LOG_ERROR, msg);
}

// Null covers a missing option, a failing callback and a callback that succeeds without setting a
// value. The string stays the callback's property, and its reported length is dropped, so callers
// rely on the terminating NUL.
const char *mechkit_option(mechkit_conn *conn, const char *plugin_name, const char *option) {
    mechkit_cb_fn proc;
    void *context;
    if (!option || mechkit_find_callback(conn, MECHKIT_CB_OPTION, &proc, &context) != MECHKIT_OK)
        return nullptr;
    const char *value = nullptr;
    unsigned len = 0;
    if (reinterpret_cast<mechkit_option_fn>(proc)(context, plugin_name, option, &value, &len) !=
        MECHKIT_OK)
        return nullptr;
    return value;
}

bool mechkit_name_in_list(const char *list, const char *name) {
    if (!list || !name) return false;
    size_t n = strlen(name);
    const char *p = list;
    while (*p) {
        while (*p == ' ' || *p == ',' || *p == '\t') ++p;
        const char *start = p;
        while (*p && *p != ' ' && *p != ',' && *p != '\t') ++p;
        // Comparing lengths first stops a prefix from matching: "PLAIN" is not found in "PLAINER".
        // In "PLAIN, LOGIN" the name "login" fails on the first word, which also has 5 letters,
        // and matches the second. The n > 0 test matters for trailing separators, which leave an
        // empty word at the end.
        if (static_cast<size_t>(p - start) == n && n > 0 && strncasecmp(start, name, n) == 0)
            return true;
    }
    return false;
}

void mechkit_wipe_string(std::string &s) {
    // The bytes must go before clear(), which sets the size to zero but leaves the old content in
    // the buffer. explicit_bzero is used because a plain memset before a release may be optimized
    // away.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// Each value is wiped first, because clearing the vector alone would release the strings with
// their content intact.
void mechkit_clear_client_values(mechkit_conn *conn) {
    for (auto &v : conn->client_values) mechkit_wipe_string(v.second);
    conn->client_values.clear();
}

void mechkit_free_secret_str(char *s) {
    if (!s) return;
    explicit_bzero(s, strlen(s));
    free(s);
}

// A second call while the server side is active succeeds but ignores its arguments. The callback
// list is kept by pointer, so it must stay valid until sasl_done.
extern "C" int sasl_server_init(const mechkit_callback *callbacks, const char *appname) {
    if (mechkit_state.server_active) return MECHKIT_OK;
    try {
        mechkit_state.server_callbacks = callbacks;
        mechkit_state.appname = appname ? appname : "";
        // Set before the loading, so that sasl_done in the handler below finds something to undo
        // instead of returning early. The callbacks are in place by then as well, for lookups made
        // during loading.
        mechkit_state.server_active = true;
        sasl_global_utils = &mechkit_utils_record;
        mechkit_loader_load(MECHKIT_LOAD_SERVER | MECHKIT_LOAD_AUXPROP);
    } catch (const std::bad_alloc &) {
        sasl_done();
        return MECHKIT_NO_MEMORY;
    }
    return MECHKIT_OK;
}

extern "C" int sasl_client_init(const mechkit_callback *callbacks) {
    if (mechkit_state.client_active) return MECHKIT_OK;
    try {
        mechkit_state.client_callbacks = callbacks;
        mechkit_state.client_active = true;
        sasl_global_utils = &mechkit_utils_record;
        mechkit_loader_load(MECHKIT_LOAD_CLIENT);
    } catch (const std::bad_alloc &) {
        // Undoes more than this call: sasl_done stops both sides.
        sasl_done();
        return MECHKIT_NO_MEMORY;
    }
    return MECHKIT_OK;
}

// Does nothing when neither side is active and nothing is loaded, so repeated calls are harmless.
// One call ends both sides, however many init calls came before.
extern "C" void sasl_done(void) {
    if (!mechkit_state.server_active && !mechkit_state.client_active &&
        mechkit_state.loaded.empty())
        return;
    // A connection may outlive the library; its plug-in code may not outlive
    // its exchange.
    for (mechkit_conn *c : mechkit_state.conns) mechkit_conn_reset_exchange(c);
    // Must follow the resets above, since the finish functions they call live in the objects
    // unloaded here. The connections stay in conns until sasl_dispose removes them.
    mechkit_loader_unload_all();
    mechkit_state.server_active = mechkit_state.client_active = false;
    mechkit_state.server_callbacks = mechkit_state.client_callbacks = nullptr;
    mechkit_state.appname.clear();
    sasl_global_utils = nullptr;
}

extern "C" const char *sasl_errstring(int code, const char *, const char **outlang) {
    if (outlang) *outlang = "en-us";
    for (const auto &c : CODE_TEXTS)
        if (c.code == code) return c.text;
    return "unknown result code";
}

// The text belongs to the connection and is valid until its error changes or it is disposed of.
extern "C" const char *sasl_errdetail(mechkit_conn *conn) {
    if (!conn) return "";
    return conn->error.c_str();
}

extern "C" void sasl_version(const char **implementation, int *version) {
    if (implementation) *implementation = "the credgated project";
    // Major takes the bits from 24 up, minor bits 16 to 23 and step the low 16: parts 1, 2 and 3
    // would give 0x01020003.
    if (version)
        *version =
            (MECHKIT_VERSION_MAJOR << 24) | (MECHKIT_VERSION_MINOR << 16) | MECHKIT_VERSION_STEP;
}

namespace {
// The records hold raw pointers into the connection's strings, so this has to run again after such
// a string changes; otherwise plug-ins could read released memory.
void refresh_params(mechkit_conn *c) {
    const char *realm = c->realm.c_str();
    if (c->side == mechkit_side::server) {
        c->sparams = mechkit_server_params{&mechkit_utils_record,
                                           c,
                                           c->service.c_str(),
                                           c->server_name.c_str(),
                                           realm,
                                           mechkit_state.appname.c_str(),
                                           c->props,
                                           c->external_strength,
                                           c->has_external_id ? c->external_id.c_str() : nullptr};
    } else {
        c->cparams = mechkit_client_params{
            &mechkit_utils_record, c,
            c->service.c_str(),    c->server_name.c_str(),
            c->external_strength,  c->has_external_id ? c->external_id.c_str() : nullptr};
    }
}

int conn_new(mechkit_side side, const char *service, const char *server_name, const char *realm,
             const char *iplocal, const char *ipremote, const mechkit_callback *callbacks,
             unsigned flags, mechkit_conn **pconn) {
    if (!pconn) return MECHKIT_BAD_ARGUMENT;
    *pconn = nullptr;
    if (!service || !*service || flags != 0) return MECHKIT_BAD_ARGUMENT;
    if (side == mechkit_side::server ? !mechkit_state.server_active : !mechkit_state.client_active)
        return MECHKIT_NOT_STARTED;
    mechkit_conn *c = new (std::nothrow) mechkit_conn{};
    if (!c) return MECHKIT_NO_MEMORY;
    try {
        c->side = side;
        c->service = service;
        if (server_name && *server_name) {
            c->server_name = server_name;
        } else {
            char host[1025] = {0};
            // The size passed leaves out the last byte, which the initializer set to zero, so even
            // a cut host name is terminated.
            if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
            c->server_name = host;
        }
        // Without a realm the server name stands in. Client connections take this path every time,
        // as sasl_client_new passes null.
        c->realm = realm ? realm : c->server_name;
        c->iplocal = iplocal ? iplocal : "";
        c->ipremote = ipremote ? ipremote : "";
        c->callbacks = callbacks;
        if (side == mechkit_side::server) {
            // The last step that can fail in this block, so the handler below has no property set
            // to release. Client connections keep props null.
            c->props = prop_new(0);
            if (!c->props) throw std::bad_alloc();
        }
    } catch (const std::bad_alloc &) {
        delete c;
        return MECHKIT_NO_MEMORY;
    }
    try {
        // Registered so that sasl_done can end this connection's exchange before unloading
        // plug-ins.
        mechkit_state.conns.push_back(c);
    } catch (const std::bad_alloc &) {
        prop_dispose(&c->props);
        delete c;
        return MECHKIT_NO_MEMORY;
    }
    refresh_params(c);
    *pconn = c;
    return MECHKIT_OK;
}
}  // namespace

// Leaves conn->error alone, so callers can record the reason for a failure first and reset
// afterwards.
void mechkit_conn_reset_exchange(mechkit_conn *c) {
    if (c->mech_context) {
        // finish needs the context and the plug-in, so both are dropped only after it ran. A start
        // that failed never set server_mech or client_mech, so finish is not called for it.
        if (c->server_mech && c->server_mech->finish)
            c->server_mech->finish(c->mech_context, &mechkit_utils_record);
        if (c->client_mech && c->client_mech->finish)
            c->client_mech->finish(c->mech_context, &mechkit_utils_record);
    }
    c->mech_context = nullptr;
    c->server_mech = nullptr;
    c->client_mech = nullptr;
    // The outcome owns these two strings and they are released with free, so a mechanism must
    // allocate them through utils->alloc.
    mechkit_free_secret_str(c->outcome.authz_id);
    mechkit_free_secret_str(c->outcome.authn_id);
    c->outcome = mechkit_outcome{nullptr, nullptr, 0};
    c->authenticated = false;
    mechkit_clear_client_values(c);
    c->prompts.clear();
    c->pending_mech = nullptr;
}

extern "C" int sasl_server_new(const char *service, const char *server_name, const char *realm,
                               const char *iplocalport, const char *ipremoteport,
                               const mechkit_callback *callbacks, unsigned flags,
                               mechkit_conn **pconn) {
    return conn_new(mechkit_side::server, service, server_name, realm, iplocalport, ipremoteport,
                    callbacks, flags, pconn);
}

extern "C" int sasl_client_new(const char *service, const char *server_name,
                               const char *iplocalport, const char *ipremoteport,
                               const mechkit_callback *callbacks, unsigned flags,
                               mechkit_conn **pconn) {
    return conn_new(mechkit_side::client, service, server_name, nullptr, iplocalport, ipremoteport,
                    callbacks, flags, pconn);
}

extern "C" void sasl_dispose(mechkit_conn **pconn) {
    if (!pconn || !*pconn) return;
    mechkit_conn *c = *pconn;
    mechkit_conn_reset_exchange(c);
    auto &conns = mechkit_state.conns;
    // Taken out of the list before the delete, or sasl_done would later reset a freed connection.
    conns.erase(std::remove(conns.begin(), conns.end(), c), conns.end());
    prop_dispose(&c->props);
    delete c;
    *pconn = nullptr;
}

extern "C" int sasl_setprop(mechkit_conn *conn, int propnum, const void *value) {
    if (!conn) return MECHKIT_BAD_ARGUMENT;
    switch (propnum) {
        case MECHKIT_PROP_EXTERNAL_STRENGTH:
            if (!value) return MECHKIT_BAD_ARGUMENT;
            conn->external_strength = *static_cast<const unsigned *>(value);
            break;
        case MECHKIT_PROP_SECURITY: {
            if (!value) return MECHKIT_BAD_ARGUMENT;
            const auto *sp = static_cast<const mechkit_security *>(value);
            // Names and values are the caller's; they are not kept.
            conn->security = mechkit_security{sp->min_strength, sp->max_strength, sp->max_buffer,
                                              sp->flags,        nullptr,          nullptr};
            break;
        }
        case MECHKIT_PROP_EXTERNAL_ID:
            try {
                // A null value withdraws the identity; an empty string sets one that is present
                // but names nobody.
                conn->has_external_id = value != nullptr;
                conn->external_id = value ? static_cast<const char *>(value) : "";
            } catch (const std::bad_alloc &) {
                conn->has_external_id = false;
                return MECHKIT_NO_MEMORY;
            }
            break;
        default:
            return MECHKIT_BAD_ARGUMENT;
    }
    // Assigning external_id may have moved its buffer, and external_strength is copied into the
    // records, so both need refreshing.
    refresh_params(conn);
    return MECHKIT_OK;
}

// The results point into the connection and are not copies: a later sasl_setprop, reset or dispose
// can change or release them.
extern "C" int sasl_getprop(mechkit_conn *conn, int propnum, const void **pvalue) {
    if (!conn || !pvalue) return MECHKIT_BAD_ARGUMENT;
    switch (propnum) {
        case MECHKIT_PROP_USER:
            // Before a successful end the outcome may be empty or half filled, so it is not handed
            // out.
            if (!conn->authenticated) return MECHKIT_UNFINISHED;
            *pvalue = conn->outcome.authz_id;
            return MECHKIT_OK;
        case MECHKIT_PROP_EXTERNAL_STRENGTH:
            *pvalue = &conn->external_strength;
            return MECHKIT_OK;
        case MECHKIT_PROP_SECURITY:
            *pvalue = &conn->security;
            return MECHKIT_OK;
        case MECHKIT_PROP_EXTERNAL_ID:
            *pvalue = conn->has_external_id ? conn->external_id.c_str() : nullptr;
            return MECHKIT_OK;
        default:
            return MECHKIT_BAD_ARGUMENT;
    }
}
