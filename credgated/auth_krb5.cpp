#include "auth_krb5.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfile.h"
#include "credgated_config.h"
#include "krbtf.h"
#include "runtime.h"
#include "utils.h"

namespace {

constexpr char DEFAULT_VERIFY_PRINCIPAL[] = "host";
constexpr krb5_deltat TICKET_LIFETIME = 15 * 60;
constexpr char INTERNAL_ERROR[] = "NO credgated internal error";

// Kept for the life of the process: the instance keywords are read per request.
cfile *config = nullptr;
const char *keytabname = nullptr;  // null: the library's default keytab
const char *verify_principal = DEFAULT_VERIFY_PRINCIPAL;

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

// Chooses the file to read: the -O path, else the default path when anything
// is there (a dangling link or an unreadable entry is an error, not "missing").
const char *config_path() {
    if (mech_option) return mech_option;
    struct stat st;
    if (lstat(CREDGATED_CONF_FILE, &st) != 0 && errno == ENOENT) return nullptr;
    return CREDGATED_CONF_FILE;
}

char *reply(const char *text) { return strdup(text); }

}  // namespace

int auth_krb5_init() {
    krbtf_init();
    const char *path = config_path();
    if (!path) return 0;
    char err[1024];
    config = cfile_read(path, err, sizeof err);
    if (!config) {
        syslog(LOG_ERR, "auth_krb5_init %s", err);
        return -1;
    }
    keytabname = cfile_getstring(config, "krb5_keytab", nullptr);
    verify_principal = cfile_getstring(config, "krb5_verify_principal", DEFAULT_VERIFY_PRINCIPAL);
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
    k5_message msg(context, code);
    // The library's text may quote a principal built from the login.
    char esc[ESC_BUF_LEN];
    syslog(LOG_DEBUG, "auth_krb5: %s: %s (%d)\n", step,
           escape_ctl(msg.text ? msg.text : "", esc, sizeof esc), code);
}

int k5support_verify_tgt(krb5_context context, krb5_ccache ccache) {
    k5_principal server(context);
    krb5_error_code rc =
        krb5_sname_to_principal(context, nullptr, verify_principal, KRB5_NT_SRV_HST, &server.obj);
    if (rc) {
        k5support_log_err(context, rc, "krb5_sname_to_principal()");
        return 0;
    }

    k5_keytab keytab(context);
    if (keytabname) {
        rc = krb5_kt_resolve(context, keytabname, &keytab.obj);
        if (rc) {
            k5support_log_err(context, rc, "krb5_kt_resolve()");
            return 0;
        }
    }

    // Without the host key nothing below could prove the ticket.
    {
        k5_keyblock key(context);
        rc = krb5_kt_read_service_key(context, const_cast<char *>(keytabname), server.obj, 0, 0,
                                      &key.obj);
        if (rc) {
            k5support_log_err(context, rc, "krb5_kt_read_service_key()");
            return 0;
        }
    }

    char thishost[1024];
    if (gethostname(thishost, sizeof thishost) != 0) return 0;
    thishost[sizeof thishost - 1] = '\0';

    k5_data packet(context);
    {
        k5_auth_context ac(context);
        rc = krb5_mk_req(context, &ac.obj, 0, verify_principal, thishost, nullptr, ccache,
                         &packet.data);
        if (rc) {
            k5support_log_err(context, rc, "krb5_mk_req()");
            return 0;
        }
    }
    {
        k5_auth_context ac(context);
        rc = krb5_rd_req(context, &ac.obj, &packet.data, server.obj, keytab.obj, nullptr, nullptr);
        if (rc) {
            k5support_log_err(context, rc, "krb5_rd_req()");
            return 0;
        }
    }
    return 1;
}

char *auth_krb5(const char *login, const char *password, const char *service, const char *realm) {
    k5_context context;
    if (krb5_init_context(&context.ctx)) {
        context.ctx = nullptr;
        syslog(LOG_ERR, "auth_krb5: krb5_init_context");
        return reply(INTERNAL_ERROR);
    }
    krb5_context ctx = context.ctx;

    char principalbuf[2048];
    if (form_principal_name(login, service, realm, principalbuf, sizeof principalbuf) != 0) {
        syslog(LOG_ERR, "auth_krb5: form_principal_name");
        return reply("NO credgated principal name error");
    }
    k5_principal auth_user(ctx);
    if (krb5_parse_name(ctx, principalbuf, &auth_user.obj)) {
        auth_user.obj = nullptr;
        syslog(LOG_ERR, "auth_krb5: krb5_parse_name");
        return reply(INTERNAL_ERROR);
    }

    char tfname[2048];
    k5_ccache ccache(ctx);
    if (krbtf_name(tfname, sizeof tfname) != 0 || krb5_cc_resolve(ctx, tfname, &ccache.obj)) {
        ccache.obj = nullptr;
        syslog(LOG_ERR, "auth_krb5: krb5_cc_resolve");
        return reply(INTERNAL_ERROR);
    }
    if (krb5_cc_initialize(ctx, ccache.obj, auth_user.obj)) {
        syslog(LOG_ERR, "auth_krb5: krb5_cc_initialize");
        return reply(INTERNAL_ERROR);
    }

    k5_init_opt opts(ctx);
    k5_creds creds(ctx);
    krb5_error_code rc = krb5_get_init_creds_opt_alloc(ctx, &opts.obj);
    if (rc == 0) {
        krb5_get_init_creds_opt_set_tkt_life(opts.obj, TICKET_LIFETIME);
        rc = krb5_get_init_creds_password(ctx, &creds.creds, auth_user.obj, password, nullptr,
                                          nullptr, 0, nullptr, opts.obj);
    } else {
        opts.obj = nullptr;
    }
    if (rc) {
        syslog(LOG_ERR, "auth_krb5: krb5_get_init_creds_password: %d", rc);
        return reply(INTERNAL_ERROR);
    }
    creds.filled = true;

    if (krb5_cc_store_cred(ctx, ccache.obj, &creds.creds)) {
        syslog(LOG_ERR, "auth_krb5: krb5_cc_store_cred");
        return reply(INTERNAL_ERROR);
    }
    if (!k5support_verify_tgt(ctx, ccache.obj)) {
        syslog(LOG_ERR, "auth_krb5: k5support_verify_tgt");
        return reply(INTERNAL_ERROR);
    }
    return reply("OK");
}

const cfile *auth_krb5_config() { return config; }
const char *auth_krb5_keytab() { return keytabname; }
const char *auth_krb5_verify_principal() { return verify_principal; }

void auth_krb5_reset_for_tests() {
    cfile_free(config);
    config = nullptr;
    keytabname = nullptr;
    verify_principal = DEFAULT_VERIFY_PRINCIPAL;
}
