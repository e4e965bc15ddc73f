#include "auth_krb5.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfile.h"
#include "credgated_config.h"
#include "kdc_transport.h"
#include "krbtf.h"
#include "mechanisms.h"
#include "outcome.h"
#include "runtime.h"
#include "utils.h"

namespace {

constexpr char DEFAULT_VERIFY_PRINCIPAL[] = "host";
constexpr krb5_deltat TICKET_LIFETIME = 15 * 60;
constexpr char INTERNAL_ERROR[] = "NO credgated internal error";
constexpr int DEFAULT_TIMEOUT = 10;  // seconds for both KDC exchanges of a verification
constexpr int MAX_TIMEOUT = 300;
using steady = std::chrono::steady_clock;

// Kept for the life of the process: the instance keywords are read per request.
cfile *config = nullptr;
const char *keytabname = nullptr;  // null: the library's default keytab
const char *verify_principal = DEFAULT_VERIFY_PRINCIPAL;
int timeout_seconds = DEFAULT_TIMEOUT;

// Owns one library object released by Release with the context it came from.
template <typename T, void (*Release)(krb5_context, T)>
struct k5_holder {
    krb5_context ctx;
    T obj = nullptr;
    explicit k5_holder(krb5_context c) : ctx(c) {}
    k5_holder(const k5_holder &) = delete;
    k5_holder &operator=(const k5_holder &) = delete;
    ~k5_holder() { reset(); }
    void reset() {
        if (obj) Release(ctx, obj);
        obj = nullptr;
    }
};

void destroy_ccache(krb5_context c, krb5_ccache cc) { krb5_cc_destroy(c, cc); }
void close_keytab(krb5_context c, krb5_keytab kt) { krb5_kt_close(c, kt); }
void free_auth_context(krb5_context c, krb5_auth_context ac) { krb5_auth_con_free(c, ac); }

using k5_principal = k5_holder<krb5_principal, krb5_free_principal>;
using k5_ccache = k5_holder<krb5_ccache, destroy_ccache>;  // destroyed, not just closed
using k5_keytab = k5_holder<krb5_keytab, close_keytab>;
using k5_keyblock = k5_holder<krb5_keyblock *, krb5_free_keyblock>;
using k5_auth_context = k5_holder<krb5_auth_context, free_auth_context>;
using k5_init_opt = k5_holder<krb5_get_init_creds_opt *, krb5_get_init_creds_opt_free>;
using k5_init_creds = k5_holder<krb5_init_creds_context, krb5_init_creds_free>;
using k5_tkt_creds = k5_holder<krb5_tkt_creds_context, krb5_tkt_creds_free>;

struct k5_context {
    krb5_context ctx = nullptr;
    k5_context() = default;
    k5_context(const k5_context &) = delete;
    k5_context &operator=(const k5_context &) = delete;
    ~k5_context() {
        if (ctx) krb5_free_context(ctx);
    }
};

// Credential contents hold the session key: freed only once filled in.
struct k5_creds {
    krb5_context ctx;
    krb5_creds creds;
    bool filled = false;
    explicit k5_creds(krb5_context c) : ctx(c) { memset(&creds, 0, sizeof creds); }
    k5_creds(const k5_creds &) = delete;
    k5_creds &operator=(const k5_creds &) = delete;
    ~k5_creds() {
        if (filled) krb5_free_cred_contents(ctx, &creds);
    }
};

struct k5_message {
    krb5_context ctx;
    const char *text;
    k5_message(krb5_context c, krb5_error_code code)
        : ctx(c), text(krb5_get_error_message(c, code)) {}
    k5_message(const k5_message &) = delete;
    k5_message &operator=(const k5_message &) = delete;
    ~k5_message() { krb5_free_error_message(ctx, text); }
};

struct k5_data {
    krb5_context ctx;
    krb5_data data;
    explicit k5_data(krb5_context c) : ctx(c) { memset(&data, 0, sizeof data); }
    k5_data(const k5_data &) = delete;
    k5_data &operator=(const k5_data &) = delete;
    ~k5_data() { krb5_free_data_contents(ctx, &data); }
};

// Logs a missed deadline once per verification.
void log_timeout(bool timed_out) {
    if (timed_out)
        syslog(LOG_ERR, "auth_krb5: no answer from the KDC within %d s", timeout_seconds);
}

// The library's text for a failure, "" for none.
std::string error_text(krb5_context ctx, krb5_error_code rc) {
    if (rc == 0) return "";
    k5_message msg(ctx, rc);
    return msg.text ? msg.text : "";
}

// Codes that mean no KDC gave an answer at all.
bool no_kdc_answer(krb5_error_code rc) {
    return rc == KRB5_KDC_UNREACH || rc == KRB5_REALM_UNKNOWN || rc == KRB5_REALM_CANT_RESOLVE;
}

// Codes that mean the KDC itself refused the user or the password.
bool denied(krb5_error_code rc) {
    switch (rc) {
        case KRB5KDC_ERR_PREAUTH_FAILED:
        case KRB5KRB_AP_ERR_BAD_INTEGRITY:
        case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
        case KRB5KDC_ERR_CLIENT_REVOKED:
        case KRB5KDC_ERR_KEY_EXP:
        case KRB5KDC_ERR_NAME_EXP:
        case KRB5KDC_ERR_POLICY:
            return true;
        default:
            return false;
    }
}

// The class of a refusal with library code rc.
auth_cause cause_of(krb5_error_code rc, bool timed_out) {
    if (timed_out || no_kdc_answer(rc) || rc == KRB5KDC_ERR_SVC_UNAVAILABLE) return CAUSE_BACKEND;
    return denied(rc) ? CAUSE_DENIED : CAUSE_INTERNAL;
}

// One initial-ticket request for user with password over route; on 0 the
// ticket is in creds. Through the library's own sending when way says so
// (its one-call form, which also asks the primary again itself).
krb5_error_code initial_ticket(krb5_context ctx, krb5_principal user, const char *password,
                               kdc_way way, kdc_route &route, steady::time_point deadline,
                               k5_creds &creds) {
    k5_init_opt opts(ctx);
    k5_init_creds icc(ctx);
    krb5_error_code rc = krb5_get_init_creds_opt_alloc(ctx, &opts.obj);
    if (rc) {
        opts.obj = nullptr;
        return rc;
    }
    krb5_get_init_creds_opt_set_tkt_life(opts.obj, TICKET_LIFETIME);
    if (way == KDC_LIBRARY) {
        rc = krb5_get_init_creds_password(ctx, &creds.creds, user, password, nullptr, nullptr, 0,
                                          nullptr, opts.obj);
        creds.filled = rc == 0;
        return rc;
    }
    rc = krb5_init_creds_init(ctx, user, nullptr, nullptr, 0, opts.obj, &icc.obj);
    if (rc == 0) rc = krb5_init_creds_set_password(ctx, icc.obj, password);
    if (rc == 0)
        rc = kdc_drive(
            ctx,
            [&](krb5_data *in, krb5_data *out, krb5_data *realm, unsigned int *fl) {
                return krb5_init_creds_step(ctx, icc.obj, in, out, realm, fl);
            },
            route, deadline);
    if (rc == 0) rc = krb5_init_creds_get_creds(ctx, icc.obj, &creds.creds);
    creds.filled = rc == 0;
    return rc;
}

// Chooses the file to read: the -O path, else the default path when anything
// is there (a dangling link or an unreadable entry is an error, not "missing").
const char *config_path() {
    if (mech_option) return mech_option;
    struct stat st;
    if (lstat(CREDGATED_CONF_FILE, &st) != 0 && errno == ENOENT) return nullptr;
    return CREDGATED_CONF_FILE;
}

char *reply(const char *text) { return strdup(text); }

// Start-up check of what every verification needs: the host key in the
// keytab. A warning only: the keytab may be put in place after the start.
void warn_without_host_key() {
    k5_context context;
    if (krb5_init_context(&context.ctx)) {
        context.ctx = nullptr;
        return;
    }
    krb5_context ctx = context.ctx;
    char ktname[1024] = "";
    if (keytabname)
        snprintf(ktname, sizeof ktname, "%s", keytabname);
    else if (krb5_kt_default_name(ctx, ktname, sizeof ktname) != 0)
        snprintf(ktname, sizeof ktname, "(the default keytab)");
    k5_principal server(ctx);
    krb5_error_code rc =
        krb5_sname_to_principal(ctx, nullptr, verify_principal, KRB5_NT_SRV_HST, &server.obj);
    char *name = nullptr;
    // A host principal without a realm of its own takes the realm from the
    // host's mapping; it is named without the empty "@".
    if (rc == 0)
        rc = krb5_unparse_name_flags(
            ctx, server.obj, server.obj->realm.length ? 0 : KRB5_PRINCIPAL_UNPARSE_NO_REALM, &name);
    if (rc == 0) {
        k5_keyblock key(ctx);
        rc = krb5_kt_read_service_key(ctx, const_cast<char *>(keytabname), server.obj, 0, 0,
                                      &key.obj);
    }
    if (rc) {
        k5_message msg(ctx, rc);
        char esc[ESC_BUF_LEN];
        syslog(LOG_WARNING,
               "auth_krb5_init: keytab %s holds no usable key for %s: %s; every login will be "
               "refused until it does",
               ktname, name ? name : verify_principal,
               escape_ctl(msg.text ? msg.text : "", esc, sizeof esc));
    }
    if (name) krb5_free_unparsed_name(ctx, name);
}

// Back to the state before auth_krb5_init.
void forget_settings() {
    cfile_free(config);
    config = nullptr;
    keytabname = nullptr;
    verify_principal = DEFAULT_VERIFY_PRINCIPAL;
    timeout_seconds = DEFAULT_TIMEOUT;
    kdc_forget();
}

}  // namespace

int auth_krb5_init() {
    krbtf_init();
    if (const char *path = config_path()) {
        char err[1024];
        config = cfile_read(path, err, sizeof err);
        if (!config) {
            syslog(LOG_ERR, "auth_krb5_init %s", err);
            return -1;
        }
        keytabname = cfile_getstring(config, "krb5_keytab", nullptr);
        verify_principal =
            cfile_getstring(config, "krb5_verify_principal", DEFAULT_VERIFY_PRINCIPAL);
        if (const char *t = cfile_getstring(config, "krb5_timeout", nullptr)) {
            char *end = nullptr;
            errno = 0;
            long v = strtol(t, &end, 10);
            if (errno != 0 || end == t || *end != '\0' || v < 1 || v > MAX_TIMEOUT) {
                char esc[ESC_BUF_LEN];
                syslog(LOG_ERR,
                       "auth_krb5_init %s: krb5_timeout \"%s\": not a number of seconds from 1 "
                       "to %d",
                       path, escape_ctl(t, esc, sizeof esc), MAX_TIMEOUT);
                forget_settings();
                return -1;
            }
            timeout_seconds = static_cast<int>(v);
        }
    }
    warn_without_host_key();
    return 0;
}

int form_principal_name(const char *login, const char *service, const char *realm, char *out,
                        size_t outsize) {
    const char *instance = nullptr;
    if (config) {
        char keyword[1024];
        int n = snprintf(keyword, sizeof keyword, "krb5_%s_instance", service);
        // A cut keyword could name another service's instance.
        if (n < 0 || static_cast<size_t>(n) >= sizeof keyword) return -1;
        instance = cfile_getstring(config, keyword, nullptr);
    }
    bool add_instance = instance != nullptr;
    if (instance) {
        if (const char *slash = strchr(login, '/')) {
            if (strcmp(slash + 1, instance) != 0) return -1;
            add_instance = false;
        }
    }
    bool add_realm = realm[0] != '\0';
    int n = snprintf(out, outsize, "%s%s%s%s%s", login, add_instance ? "/" : "",
                     add_instance ? instance : "", add_realm ? "@" : "", add_realm ? realm : "");
    if (n <= 0 || static_cast<size_t>(n) >= outsize) return -1;
    return 0;
}

void k5support_log_err(krb5_context context, krb5_error_code code, const char *step) {
    if (!(flags & FLAG_VERBOSE)) return;
    k5_message msg(context, code);
    // The library's text may quote a principal built from the login.
    char esc[ESC_BUF_LEN];
    syslog(LOG_DEBUG, "auth_krb5: %s: %s (%d)", step,
           escape_ctl(msg.text ? msg.text : "", esc, sizeof esc), code);
}

namespace {

// Records and reports the step of the host-key check that failed; 0.
int verify_failed(krb5_context context, krb5_error_code code, const char *step,
                  krb5_verify_failure *why) {
    k5support_log_err(context, code, step);
    if (why) {
        why->step = step;
        why->code = code;
        why->text = error_text(context, code);
    }
    return 0;
}

}  // namespace

int k5support_verify_tgt(krb5_context context, krb5_ccache ccache,
                         std::chrono::steady_clock::time_point deadline, kdc_way way,
                         krb5_verify_failure *why) {
    k5_principal server(context);
    krb5_error_code rc =
        krb5_sname_to_principal(context, nullptr, verify_principal, KRB5_NT_SRV_HST, &server.obj);
    if (rc) return verify_failed(context, rc, "krb5_sname_to_principal()", why);

    k5_keytab keytab(context);
    if (keytabname) {
        rc = krb5_kt_resolve(context, keytabname, &keytab.obj);
        if (rc) return verify_failed(context, rc, "krb5_kt_resolve()", why);
    }

    // Without the host key nothing below could prove the ticket.
    {
        k5_keyblock key(context);
        rc = krb5_kt_read_service_key(context, const_cast<char *>(keytabname), server.obj, 0, 0,
                                      &key.obj);
        if (rc) return verify_failed(context, rc, "krb5_kt_read_service_key()", why);
    }

    char thishost[1024];
    if (gethostname(thishost, sizeof thishost) != 0) return 0;
    thishost[sizeof thishost - 1] = '\0';

    // What krb5_mk_req does, with the service ticket taken through our own
    // bounded transport: the ticket for verify_principal on this host, then
    // the request made with it.
    k5_data packet(context);
    {
        k5_principal target(context);
        k5_principal client(context);
        rc = krb5_sname_to_principal(context, thishost, verify_principal, KRB5_NT_SRV_HST,
                                     &target.obj);
        if (rc == 0) rc = krb5_cc_get_principal(context, ccache, &client.obj);
        k5_tkt_creds tkt(context);
        if (rc == 0) {
            krb5_creds in_creds;
            memset(&in_creds, 0, sizeof in_creds);
            in_creds.client = client.obj;
            in_creds.server = target.obj;
            rc = krb5_tkt_creds_init(context, ccache, &in_creds, 0, &tkt.obj);
        }
        kdc_route route;
        if (rc == 0 && way == KDC_LIBRARY)
            rc = krb5_tkt_creds_get(context, tkt.obj);
        else if (rc == 0)
            rc = kdc_drive(
                context,
                [&](krb5_data *in, krb5_data *out, krb5_data *realm, unsigned int *fl) {
                    return krb5_tkt_creds_step(context, tkt.obj, in, out, realm, fl);
                },
                route, deadline);
        log_timeout(route.timed_out);
        if (why) why->timed_out = route.timed_out || no_kdc_answer(rc);
        k5_creds service(context);
        if (rc == 0) {
            rc = krb5_tkt_creds_get_creds(context, tkt.obj, &service.creds);
            service.filled = rc == 0;
        }
        k5_auth_context ac(context);
        if (rc == 0)
            rc = krb5_mk_req_extended(context, &ac.obj, 0, nullptr, &service.creds, &packet.data);
        if (rc) return verify_failed(context, rc, "krb5_mk_req()", why);
    }
    {
        k5_auth_context ac(context);
        rc = krb5_rd_req(context, &ac.obj, &packet.data, server.obj, keytab.obj, nullptr, nullptr);
        if (rc) return verify_failed(context, rc, "krb5_rd_req()", why);
    }
    return 1;
}

namespace {

// A refusal of class cause with text.
char *refuse(auth_cause cause, const char *text) {
    auth_set_cause(cause);
    return reply(text);
}

}  // namespace

char *auth_krb5(const char *login, const char *password, const char *service, const char *realm) {
    // One deadline for every KDC and DNS exchange of this verification.
    const auto deadline = steady::now() + std::chrono::seconds(timeout_seconds);
    k5_context context;
    if (krb5_init_context(&context.ctx)) {
        context.ctx = nullptr;
        syslog(LOG_ERR, "auth_krb5: krb5_init_context");
        return refuse(CAUSE_INTERNAL, INTERNAL_ERROR);
    }
    krb5_context ctx = context.ctx;

    char principalbuf[2048];
    if (form_principal_name(login, service, realm, principalbuf, sizeof principalbuf) != 0) {
        syslog(LOG_ERR, "auth_krb5: form_principal_name");
        return refuse(CAUSE_INPUT, "NO credgated principal name error");
    }
    k5_principal auth_user(ctx);
    if (krb5_parse_name(ctx, principalbuf, &auth_user.obj)) {
        auth_user.obj = nullptr;
        syslog(LOG_ERR, "auth_krb5: krb5_parse_name");
        return refuse(CAUSE_INPUT, INTERNAL_ERROR);
    }

    char tfname[2048];
    k5_ccache ccache(ctx);
    if (krbtf_name(tfname, sizeof tfname) != 0 || krb5_cc_resolve(ctx, tfname, &ccache.obj)) {
        ccache.obj = nullptr;
        syslog(LOG_ERR, "auth_krb5: krb5_cc_resolve");
        return refuse(CAUSE_INTERNAL, INTERNAL_ERROR);
    }
    if (krb5_cc_initialize(ctx, ccache.obj, auth_user.obj)) {
        syslog(LOG_ERR, "auth_krb5: krb5_cc_initialize");
        return refuse(CAUSE_INTERNAL, INTERNAL_ERROR);
    }

    k5_creds creds(ctx);
    kdc_route route;
    const kdc_way way = kdc_realm_way(ctx, auth_user.obj->realm, route, deadline);
    krb5_error_code rc = initial_ticket(ctx, auth_user.obj, password, way, route, deadline, creds);
    // The library's text for the code, taken now: another request would
    // replace the context's message.
    std::string why = error_text(ctx, rc);
    // A replica may not have a password changed a moment ago: as the library
    // does, ask the realm's primary KDC once more unless it gave the answer,
    // within what is left of the deadline.
    if (rc && way == KDC_OWN && !no_kdc_answer(rc) &&
        kdc_ask_primary(ctx, auth_user.obj->realm, route, deadline)) {
        kdc_route primary;
        primary.primary = true;
        k5_creds again(ctx);
        krb5_error_code rc2 =
            initial_ticket(ctx, auth_user.obj, password, way, primary, deadline, again);
        if (primary.timed_out)
            syslog(LOG_ERR, "auth_krb5: no answer from the primary KDC within %d s",
                   timeout_seconds);
        // An unreachable primary leaves the replica's answer standing.
        if (!no_kdc_answer(rc2)) {
            rc = rc2;
            why = error_text(ctx, rc);
            std::swap(creds.creds, again.creds);
            std::swap(creds.filled, again.filled);
        }
    }
    if (rc) {
        log_timeout(route.timed_out);
        syslog(LOG_ERR, "auth_krb5: krb5_get_init_creds_password: %d", rc);
        char esc[ESC_BUF_LEN];
        syslog(LOG_ERR, "auth_krb5: krb5_get_init_creds_password: %s",
               escape_ctl(why, esc, sizeof esc));
        return refuse(cause_of(rc, route.timed_out), INTERNAL_ERROR);
    }

    if (krb5_cc_store_cred(ctx, ccache.obj, &creds.creds)) {
        syslog(LOG_ERR, "auth_krb5: krb5_cc_store_cred");
        return refuse(CAUSE_INTERNAL, INTERNAL_ERROR);
    }
    krb5_verify_failure failure;
    if (!k5support_verify_tgt(ctx, ccache.obj, deadline, way, &failure)) {
        char esc[ESC_BUF_LEN];
        if (failure.step)
            syslog(LOG_ERR, "auth_krb5: k5support_verify_tgt: %s: %s (%d)", failure.step,
                   escape_ctl(failure.text, esc, sizeof esc), failure.code);
        else
            syslog(LOG_ERR, "auth_krb5: k5support_verify_tgt");
        return refuse(failure.timed_out ? CAUSE_BACKEND : CAUSE_INTERNAL, INTERNAL_ERROR);
    }
    return reply("OK");
}

const cfile *auth_krb5_config() { return config; }
const char *auth_krb5_keytab() { return keytabname; }
const char *auth_krb5_verify_principal() { return verify_principal; }
int auth_krb5_timeout() { return timeout_seconds; }

void auth_krb5_reset_for_tests() { forget_settings(); }

// The entry mech_load looks up when this mechanism is a module.
extern "C" const mech_funcs credgated_mech_kerberos5 = {auth_krb5_init, auth_krb5};
