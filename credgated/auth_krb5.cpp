#include "auth_krb5.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <profile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfile.h"
#include "credgated_config.h"
#include "krbtf.h"
#include "mechanisms.h"
#include "runtime.h"
#include "utils.h"

namespace {

constexpr char DEFAULT_VERIFY_PRINCIPAL[] = "host";
constexpr krb5_deltat TICKET_LIFETIME = 15 * 60;
constexpr char INTERNAL_ERROR[] = "NO credgated internal error";
constexpr int DEFAULT_TIMEOUT = 10;  // seconds for both KDC exchanges of a verification
constexpr int MAX_TIMEOUT = 300;
constexpr char DEFAULT_KDC_PORT[] = "88";
constexpr int DEFAULT_UDP_LIMIT = 1465;  // the library's own default
constexpr int HARD_UDP_LIMIT = 32700;
constexpr size_t MAX_KDC_REPLY = 1 << 20;
constexpr int MAX_EXCHANGES = 32;  // steps of one ticket request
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

// --- Our own transport to the KDCs, so that one deadline bounds every wait.

struct k5_profile {
    profile_t p = nullptr;
    k5_profile() = default;
    k5_profile(const k5_profile &) = delete;
    k5_profile &operator=(const k5_profile &) = delete;
    ~k5_profile() {
        if (p) profile_release(p);
    }
};

struct kdc_addr {
    sockaddr_storage ss;
    socklen_t len;
    bool operator==(const kdc_addr &o) const { return len == o.len && !memcmp(&ss, &o.ss, len); }
};

// The KDC that answered last in this process: asked first next time, so a
// stalled KDC early in the list costs its second once, not on every request.
kdc_addr last_answer{};

// Splits a profile "kdc" value: "host", "host:port", "[v6]", "[v6]:port" or
// a bare IPv6 address. False for a form this transport does not speak (a URL).
bool split_kdc(const char *value, std::string &host, std::string &port) {
    std::string v(value);
    if (v.find("://") != std::string::npos) return false;
    port = DEFAULT_KDC_PORT;
    if (!v.empty() && v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string::npos) return false;
        host = v.substr(1, close - 1);
        if (close + 1 < v.size()) {
            if (v[close + 1] != ':') return false;
            port = v.substr(close + 2);
        }
    } else if (std::count(v.begin(), v.end(), ':') == 1) {
        size_t colon = v.find(':');
        host = v.substr(0, colon);
        port = v.substr(colon + 1);
    } else {
        host = v;
    }
    return !host.empty() && !port.empty();
}

// The addresses of the KDCs the profile names for realm, in its order: its
// "kdc" entries, or with primary its "primary_kdc" (else "master_kdc") ones.
std::vector<kdc_addr> kdc_addresses(krb5_context ctx, const krb5_data &realm, bool primary,
                                    int &udp_limit) {
    std::vector<kdc_addr> out;
    udp_limit = DEFAULT_UDP_LIMIT;
    k5_profile prof;
    if (krb5_get_profile(ctx, &prof.p) != 0) return out;
    profile_get_integer(prof.p, "libdefaults", "udp_preference_limit", nullptr, DEFAULT_UDP_LIMIT,
                        &udp_limit);
    udp_limit = std::min(udp_limit, HARD_UDP_LIMIT);
    std::string rname(realm.data, realm.length);
    char **values = nullptr;
    bool found = false;
    static constexpr const char *ordinary[] = {"kdc", nullptr};
    static constexpr const char *primaries[] = {"primary_kdc", "master_kdc", nullptr};
    for (const char *const *rel = primary ? primaries : ordinary; *rel; ++rel) {
        const char *names[] = {"realms", rname.c_str(), *rel, nullptr};
        if ((found = profile_get_values(prof.p, names, &values) == 0)) break;
    }
    if (!found) return out;
    for (char **v = values; *v; ++v) {
        std::string host, port;
        if (!split_kdc(*v, host, port)) {
            // The realm comes from the login.
            char esc[ESC_BUF_LEN], erealm[ESC_BUF_LEN];
            syslog(LOG_ERR, "auth_krb5: KDC \"%s\" of %s skipped: not host[:port]",
                   escape_ctl(*v, esc, sizeof esc), escape_ctl(rname, erealm, sizeof erealm));
            continue;
        }
        struct addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) continue;
        for (struct addrinfo *a = res; a; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            kdc_addr k{};
            memcpy(&k.ss, a->ai_addr, a->ai_addrlen);
            k.len = a->ai_addrlen;
            out.push_back(k);
        }
        freeaddrinfo(res);
    }
    profile_free_list(values);
    return out;
}

// One attempt at one KDC over one transport.
struct kdc_try {
    const kdc_addr *addr = nullptr;
    bool tcp = false;
    unique_fd fd;
    bool connecting = false;
    size_t sent = 0;                 // TCP: bytes of the framed request written
    std::vector<unsigned char> in;   // TCP: the framed reply so far
    steady::time_point resend_at{};  // UDP: when to send the datagram again
    std::chrono::milliseconds resend_gap{1000};
    bool failed = false;
};

// Opens the socket of an attempt and sends what can be sent at once.
void kdc_start(kdc_try &t, const krb5_data &req) {
    t.fd.reset(socket(t.addr->ss.ss_family,
                      (t.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!t.fd ||
        (connect(t.fd.fd, reinterpret_cast<const sockaddr *>(&t.addr->ss), t.addr->len) != 0 &&
         errno != EINPROGRESS)) {
        t.failed = true;
        return;
    }
    if (t.tcp) {
        t.connecting = true;
        return;
    }
    if (send(t.fd.fd, req.data, req.length, MSG_NOSIGNAL) < 0) t.failed = true;
    t.resend_at = steady::now() + t.resend_gap;
}

// Handles readiness of one attempt; true when reply holds the KDC's answer.
bool kdc_progress(kdc_try &t, const std::vector<unsigned char> &framed,
                  std::vector<unsigned char> &reply) {
    if (!t.tcp) {
        reply.resize(65536);
        ssize_t n = recv(t.fd.fd, reply.data(), reply.size(), 0);
        if (n > 0) {
            reply.resize(static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) t.failed = true;  // refused
        return false;
    }
    if (t.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(t.fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            t.failed = true;
            return false;
        }
        t.connecting = false;
    }
    if (t.sent < framed.size()) {
        ssize_t n = send(t.fd.fd, framed.data() + t.sent, framed.size() - t.sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) t.failed = true;
        if (n > 0) t.sent += static_cast<size_t>(n);
        return false;
    }
    unsigned char buf[8192];
    ssize_t n = recv(t.fd.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        t.failed = true;
        return false;
    }
    if (n < 0) return false;
    t.in.insert(t.in.end(), buf, buf + n);
    if (t.in.size() < 4) return false;
    size_t want =
        (size_t{t.in[0]} << 24) | (size_t{t.in[1]} << 16) | (size_t{t.in[2]} << 8) | t.in[3];
    if (want > MAX_KDC_REPLY || t.in.size() > 4 + want) {
        t.failed = true;
        return false;
    }
    if (t.in.size() < 4 + want) return false;
    reply.assign(t.in.begin() + 4, t.in.end());
    return true;
}

// A KRB-ERROR "service unavailable": a KDC that cannot serve the request
// (a replica without its database, say); the next KDC is asked instead.
bool svc_unavailable(krb5_context ctx, const std::vector<unsigned char> &reply) {
    // A KRB-ERROR is [APPLICATION 30]: tag 0x7e.
    if (reply.empty() || reply[0] != 0x7e) return false;
    krb5_data d{};
    d.data = const_cast<char *>(reinterpret_cast<const char *>(reply.data()));
    d.length = static_cast<unsigned int>(reply.size());
    krb5_error *err = nullptr;
    if (krb5_rd_error(ctx, &d, &err) != 0) return false;
    // The message holds the protocol's number, the library's code less its base.
    bool unavailable = err->error == KRB5KDC_ERR_SVC_UNAVAILABLE - ERROR_TABLE_BASE_krb5;
    krb5_free_error(ctx, err);
    return unavailable;
}

// The KDCs asked for one request and which of them answered.
struct kdc_route {
    bool primary = false;   // only the realm's primary KDCs
    bool tcp_only = false;  // the answer over UDP was too big
    kdc_addr answered{};
};

// Sends one request to the KDCs of realm and takes the first answer, as the
// library would: UDP first for a request within udp_preference_limit (TCP
// after it), TCP first otherwise, a new KDC every second while the earlier
// ones may still answer (at once when none may), UDP sent again at growing
// gaps; a "service unavailable" answer counts as no answer. Every wait ends
// at the deadline. 0 with reply filled; KRB5_REALM_UNKNOWN when the profile
// names no KDC; KRB5_KDC_UNREACH when every KDC failed or time ran out
// (timed_out then set). When each KDC that answered was unavailable, that
// answer is the reply.
krb5_error_code kdc_send(krb5_context ctx, const krb5_data &realm, const krb5_data &req,
                         kdc_route &route, steady::time_point deadline,
                         std::vector<unsigned char> &reply, bool &timed_out) {
    int udp_limit = DEFAULT_UDP_LIMIT;
    std::vector<kdc_addr> addrs = kdc_addresses(ctx, realm, route.primary, udp_limit);
    if (addrs.empty()) {
        char esc[ESC_BUF_LEN];
        if (!route.primary)
            syslog(LOG_ERR, "auth_krb5: no KDC address for realm %s in the Kerberos profile",
                   escape_ctl(std::string_view(realm.data, realm.length), esc, sizeof esc));
        return KRB5_REALM_UNKNOWN;
    }
    // The primary is asked only after another KDC's refusal: it does not
    // become the one asked first.
    auto known = std::find(addrs.begin(), addrs.end(), last_answer);
    if (!route.primary && known != addrs.end()) std::rotate(addrs.begin(), known, known + 1);
    const bool tcp_only = route.tcp_only;
    bool udp_first = !tcp_only && req.length <= static_cast<unsigned>(udp_limit);
    std::vector<kdc_try> tries;
    for (int pass = 0; pass < 2; ++pass) {
        bool tcp = udp_first ? pass == 1 : pass == 0;
        if (!tcp && tcp_only) continue;
        for (const auto &a : addrs) {
            kdc_try t;
            t.addr = &a;
            t.tcp = tcp;
            tries.push_back(std::move(t));
        }
    }
    std::vector<unsigned char> framed(4 + req.length);
    framed[0] = static_cast<unsigned char>(req.length >> 24);
    framed[1] = static_cast<unsigned char>(req.length >> 16);
    framed[2] = static_cast<unsigned char>(req.length >> 8);
    framed[3] = static_cast<unsigned char>(req.length);
    memcpy(framed.data() + 4, req.data, req.length);

    std::vector<unsigned char> unavailable;  // the last "service unavailable" answer
    size_t started = 0;
    steady::time_point next_start = steady::now();
    std::vector<struct pollfd> pfds;
    std::vector<size_t> which;
    for (;;) {
        steady::time_point now = steady::now();
        if (now >= deadline) {
            timed_out = true;
            return KRB5_KDC_UNREACH;
        }
        bool active = false;
        for (size_t i = 0; i < started; ++i) active |= !tries[i].failed;
        if (started < tries.size() && (now >= next_start || !active)) {
            kdc_start(tries[started++], req);
            next_start = now + std::chrono::seconds(1);
            continue;
        }
        if (!active) {
            if (unavailable.empty()) return KRB5_KDC_UNREACH;
            reply = std::move(unavailable);
            return 0;
        }
        steady::time_point wake = deadline;
        if (started < tries.size()) wake = std::min(wake, next_start);
        pfds.clear();
        which.clear();
        for (size_t i = 0; i < started; ++i) {
            kdc_try &t = tries[i];
            if (t.failed) continue;
            if (!t.tcp && now >= t.resend_at) {
                send(t.fd.fd, req.data, req.length, MSG_NOSIGNAL);
                t.resend_gap *= 2;
                t.resend_at = now + t.resend_gap;
            }
            if (!t.tcp) wake = std::min(wake, t.resend_at);
            short ev = t.tcp && (t.connecting || t.sent < framed.size()) ? POLLOUT : POLLIN;
            pfds.push_back({t.fd.fd, ev, 0});
            which.push_back(i);
        }
        int r = poll(pfds.data(), pfds.size(), ms_until(wake));
        if (r < 0 && errno != EINTR) return KRB5_KDC_UNREACH;
        for (size_t k = 0; r > 0 && k < pfds.size(); ++k) {
            if (pfds[k].revents == 0) continue;
            kdc_try &t = tries[which[k]];
            if (!kdc_progress(t, framed, reply)) continue;
            if (svc_unavailable(ctx, reply)) {
                t.failed = true;
                unavailable = std::move(reply);
                continue;
            }
            route.answered = *t.addr;
            if (!route.primary) last_answer = *t.addr;
            return 0;
        }
    }
}

static_assert(KRB5_INIT_CREDS_STEP_FLAG_CONTINUE == KRB5_TKT_CREDS_STEP_FLAG_CONTINUE);

// Runs a ticket request of the step interface to its end, each request
// through kdc_send, all before the one deadline. The step's own result.
template <typename Step>
krb5_error_code kdc_drive(krb5_context ctx, Step step, kdc_route &route,
                          steady::time_point deadline, bool &timed_out) {
    std::vector<unsigned char> reply;
    krb5_data in{}, out{}, realm{};
    for (int round = 0; round < MAX_EXCHANGES; ++round) {
        unsigned int step_flags = 0;
        krb5_error_code rc = step(&in, &out, &realm, &step_flags);
        if (rc == KRB5KRB_ERR_RESPONSE_TOO_BIG && !route.tcp_only) {
            route.tcp_only = true;  // the step handed back the same request
        } else if (rc != 0 || !(step_flags & KRB5_INIT_CREDS_STEP_FLAG_CONTINUE)) {
            krb5_free_data_contents(ctx, &out);
            krb5_free_data_contents(ctx, &realm);
            return rc;
        }
        rc = kdc_send(ctx, realm, out, route, deadline, reply, timed_out);
        krb5_free_data_contents(ctx, &out);
        krb5_free_data_contents(ctx, &realm);
        if (rc) return rc;
        in.data = reinterpret_cast<char *>(reply.data());
        in.length = static_cast<unsigned int>(reply.size());
    }
    return KRB5_KDC_UNREACH;
}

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

// Whether the realm names primary KDCs and the answer in hand, from the KDC
// at answered, came from none of them.
bool ask_primary(krb5_context ctx, const krb5_data &realm, const kdc_addr &answered) {
    if (answered.len == 0) return false;
    int udp_limit = 0;
    std::vector<kdc_addr> primaries = kdc_addresses(ctx, realm, true, udp_limit);
    return !primaries.empty() &&
           std::find(primaries.begin(), primaries.end(), answered) == primaries.end();
}

// One initial-ticket request for user with password over route; on 0 the
// ticket is in creds.
krb5_error_code initial_ticket(krb5_context ctx, krb5_principal user, const char *password,
                               kdc_route &route, steady::time_point deadline, k5_creds &creds,
                               bool &timed_out) {
    k5_init_opt opts(ctx);
    k5_init_creds icc(ctx);
    krb5_error_code rc = krb5_get_init_creds_opt_alloc(ctx, &opts.obj);
    if (rc) {
        opts.obj = nullptr;
        return rc;
    }
    krb5_get_init_creds_opt_set_tkt_life(opts.obj, TICKET_LIFETIME);
    rc = krb5_init_creds_init(ctx, user, nullptr, nullptr, 0, opts.obj, &icc.obj);
    if (rc == 0) rc = krb5_init_creds_set_password(ctx, icc.obj, password);
    if (rc == 0)
        rc = kdc_drive(
            ctx,
            [&](krb5_data *in, krb5_data *out, krb5_data *realm, unsigned int *fl) {
                return krb5_init_creds_step(ctx, icc.obj, in, out, realm, fl);
            },
            route, deadline, timed_out);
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
    last_answer = {};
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
    k5_message msg(context, code);
    // The library's text may quote a principal built from the login.
    char esc[ESC_BUF_LEN];
    syslog(LOG_ERR, "auth_krb5: %s: %s (%d)", step,
           escape_ctl(msg.text ? msg.text : "", esc, sizeof esc), code);
}

int k5support_verify_tgt(krb5_context context, krb5_ccache ccache,
                         std::chrono::steady_clock::time_point deadline) {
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
        bool timed_out = false;
        kdc_route route;
        if (rc == 0)
            rc = kdc_drive(
                context,
                [&](krb5_data *in, krb5_data *out, krb5_data *realm, unsigned int *fl) {
                    return krb5_tkt_creds_step(context, tkt.obj, in, out, realm, fl);
                },
                route, deadline, timed_out);
        log_timeout(timed_out);
        k5_creds service(context);
        if (rc == 0) {
            rc = krb5_tkt_creds_get_creds(context, tkt.obj, &service.creds);
            service.filled = rc == 0;
        }
        k5_auth_context ac(context);
        if (rc == 0)
            rc = krb5_mk_req_extended(context, &ac.obj, 0, nullptr, &service.creds, &packet.data);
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
    // One deadline for every KDC exchange of this verification.
    const auto deadline = steady::now() + std::chrono::seconds(timeout_seconds);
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

    k5_creds creds(ctx);
    bool timed_out = false;
    kdc_route route;
    krb5_error_code rc =
        initial_ticket(ctx, auth_user.obj, password, route, deadline, creds, timed_out);
    // The library's text for the code, taken now: another request would
    // replace the context's message.
    std::string why = error_text(ctx, rc);
    // A replica may not have a password changed a moment ago: as the library
    // does, ask the realm's primary KDC once more unless it gave the answer.
    if (rc && !no_kdc_answer(rc) && ask_primary(ctx, auth_user.obj->realm, route.answered)) {
        kdc_route primary;
        primary.primary = true;
        k5_creds again(ctx);
        bool primary_timed_out = false;
        krb5_error_code rc2 = initial_ticket(ctx, auth_user.obj, password, primary, deadline, again,
                                             primary_timed_out);
        if (primary_timed_out)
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
        log_timeout(timed_out);
        syslog(LOG_ERR, "auth_krb5: krb5_get_init_creds_password: %d", rc);
        char esc[ESC_BUF_LEN];
        syslog(LOG_ERR, "auth_krb5: krb5_get_init_creds_password: %s",
               escape_ctl(why, esc, sizeof esc));
        return reply(INTERNAL_ERROR);
    }

    if (krb5_cc_store_cred(ctx, ccache.obj, &creds.creds)) {
        syslog(LOG_ERR, "auth_krb5: krb5_cc_store_cred");
        return reply(INTERNAL_ERROR);
    }
    if (!k5support_verify_tgt(ctx, ccache.obj, deadline)) {
        syslog(LOG_ERR, "auth_krb5: k5support_verify_tgt");
        return reply(INTERNAL_ERROR);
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
