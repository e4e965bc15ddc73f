#include "auth_rimap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime.h"
#include "utils.h"

namespace {

char *r_host = nullptr;
struct addrinfo *ai = nullptr;
// Set when the service is the IMAP-over-TLS one; built once, inherited by forks.
SSL_CTX *tls_ctx = nullptr;

constexpr char LOGIN_CMD[] = "credgated LOGIN ";
constexpr size_t LOGIN_CMD_LEN = sizeof LOGIN_CMD - 1;
constexpr unsigned REPLY_TIMEOUT = 30;  // seconds, first read of a reply and the command write
constexpr int GATHER_WAIT_MS = 1000;
constexpr int TLS_PORT = 993;
// Escaped form of a reply line: each byte may become \xNN.
constexpr size_t LINE_ESC_LEN = 4 * RIMAP_REPLY_MAX + 1;

// Arms the alarm; cancels it on every way out of the scope.
struct alarm_guard {
    explicit alarm_guard(unsigned seconds) { alarm(seconds); }
    ~alarm_guard() { alarm(0); }
    alarm_guard(const alarm_guard &) = delete;
    alarm_guard &operator=(const alarm_guard &) = delete;
};

// A quoted copy of a secret: wiped over its whole length, then freed.
struct quoted {
    char *p = nullptr;
    ~quoted() { release(); }
    void release() {
        if (!p) return;
        wipe(p, strlen(p));
        free(p);
        p = nullptr;
    }
};

// The connection of one verification; closed (and the TLS session freed) on every path.
struct connection {
    unique_fd fd;
    SSL *ssl = nullptr;
    ~connection() { close(); }
    void close() {
        if (ssl) {
            // close_notify after a finished handshake; the socket is non-blocking.
            if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        fd.reset();
    }
    rimap_link link() const { return {fd.fd, ssl}; }
};

const char *display_name() { return ai && ai->ai_canonname ? ai->ai_canonname : r_host; }

// Numeric address and port of an entry; both "unknown" when they cannot be rendered.
void render_addr(const struct addrinfo *a, char (&host)[1025], char (&serv)[32]) {
    if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        snprintf(host, sizeof host, "unknown");
        snprintf(serv, sizeof serv, "unknown");
    }
}

int entry_port(const struct addrinfo *a) {
    if (a->ai_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_port);
    if (a->ai_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_port);
    return -1;
}

void install_sig_null() {
    struct sigaction act {};
    act.sa_handler = sig_null;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no restart: the alarm must cut a blocked read short
    sigaction(SIGALRM, &act, nullptr);
    sigaction(SIGPIPE, &act, nullptr);
    // A mask inherited from the caller must not hold the alarm back.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
}

// Waits until fd is ready for events; -1 with errno (EINTR when the alarm
// fired, ETIMEDOUT after ms) otherwise.
int wait_fd(int fd, short events, int ms) {
    struct pollfd p {
        fd, events, 0
    };
    int r = poll(&p, 1, ms);
    if (r == 0) errno = ETIMEDOUT;
    return r > 0 ? 0 : -1;
}

// Text of the failure the TLS layer just reported, for a log line.
const char *tls_reason(SSL *ssl, int ret, char *buf, size_t len) {
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) return X509_verify_cert_error_string(vr);
    unsigned long e = ERR_peek_last_error();
    if (e) {
        ERR_error_string_n(e, buf, len);
        return buf;
    }
    if (SSL_get_error(ssl, ret) == SSL_ERROR_SYSCALL && errno) return strerror(errno);
    return "connection closed during the handshake";
}

// Drives one TLS call on the non-blocking socket until it completes; -1 with
// errno (EINTR when the alarm fired) when it fails or the wait ends.
// Returns the call's result otherwise (0 for end of stream on a read).
template <typename Call>
int tls_drive(SSL *ssl, int fd, Call call, bool once = false) {
    for (;;) {
        ERR_clear_error();
        int r = call();
        if (r > 0) return r;
        switch (SSL_get_error(ssl, r)) {
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_WANT_READ:
                if (once) {
                    errno = EAGAIN;
                    return -1;
                }
                if (wait_fd(fd, POLLIN, REPLY_TIMEOUT * 1000) != 0) return -1;
                break;
            case SSL_ERROR_WANT_WRITE:
                if (wait_fd(fd, POLLOUT, REPLY_TIMEOUT * 1000) != 0) return -1;
                break;
            case SSL_ERROR_SYSCALL:
                if (errno == 0) errno = ECONNRESET;
                return -1;
            default:
                errno = EPROTO;
                return -1;
        }
    }
}

// One read; blocks (the caller's alarm bounds it) unless once is set, when
// a TLS read that finds only a partial record fails with EAGAIN.
ssize_t link_read(const rimap_link &l, char *buf, size_t len, bool once) {
    if (!l.ssl) return read(l.fd, buf, len);
    return tls_drive(
        l.ssl, l.fd, [&] { return SSL_read(l.ssl, buf, static_cast<int>(len)); }, once);
}

// TLS handshake over the connected socket, the server's certificate checked
// against the system trust store and its name against the -O host.
bool tls_start(connection &c, const struct addrinfo *a) {
    char host[1025], serv[32], why[256];
    c.ssl = SSL_new(tls_ctx);
    bool ok = c.ssl && fcntl(c.fd.fd, F_SETFL, fcntl(c.fd.fd, F_GETFL) | O_NONBLOCK) == 0 &&
              SSL_set_fd(c.ssl, c.fd.fd) == 1;
    if (ok) {
        unsigned char probe[sizeof(struct in6_addr)];
        bool literal =
            inet_pton(AF_INET, r_host, probe) == 1 || inet_pton(AF_INET6, r_host, probe) == 1;
        X509_VERIFY_PARAM *param = SSL_get0_param(c.ssl);
        if (literal) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, r_host) == 1;
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = SSL_set_tlsext_host_name(c.ssl, r_host) == 1 && SSL_set1_host(c.ssl, r_host) == 1;
        }
    }
    if (!ok) {
        render_addr(a, host, serv);
        syslog(LOG_WARNING, "auth_rimap: TLS set-up for %s[%s]/%s failed", display_name(), host,
               serv);
        return false;
    }
    int r;
    {
        alarm_guard guard(REPLY_TIMEOUT);
        r = tls_drive(c.ssl, c.fd.fd, [&] { return SSL_connect(c.ssl); });
    }
    if (r == 1) return true;
    int err = errno;
    const char *reason = r < 0 && (err == EINTR || err == ETIMEDOUT)
                             ? "timed out"
                             : tls_reason(c.ssl, r, why, sizeof why);
    render_addr(a, host, serv);
    syslog(LOG_WARNING, "auth_rimap: TLS handshake with %s[%s]/%s failed: %s", display_name(), host,
           serv, reason);
    return false;
}

// Sends the command; TLS writes it as one record from a buffer that is wiped.
ssize_t send_command(const rimap_link &l, struct iovec *iov, int n) {
    alarm_guard guard(REPLY_TIMEOUT);
    if (!l.ssl) return retry_writev(l.fd, iov, n);
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += iov[i].iov_len;
    auto *buf = static_cast<char *>(malloc(total));
    if (!buf) return -1;
    size_t o = 0;
    for (int i = 0; i < n; ++i) {
        memcpy(buf + o, iov[i].iov_base, iov[i].iov_len);
        o += iov[i].iov_len;
    }
    int r = tls_drive(l.ssl, l.fd, [&] { return SSL_write(l.ssl, buf, static_cast<int>(total)); });
    int err = errno;
    wipe(buf, total);
    free(buf);
    errno = err;
    return r > 0 ? r : -1;
}

// Overwrites every copy of the password (raw or quoted) that a reply line
// echoes, so a server that repeats the command cannot put it in the log.
void mask_password(char *line, const char *password) {
    quoted q;
    q.p = qstring(password);
    struct {
        const char *p;
        size_t len;
    } forms[] = {{password, strlen(password)},
                 {q.p ? q.p + 1 : nullptr, q.p ? strlen(q.p) - 2 : 0}};
    size_t line_len = strlen(line);
    for (const auto &f : forms) {
        if (!f.p || f.len == 0) continue;
        char *at = line;
        while (void *hit = memmem(at, line_len - static_cast<size_t>(at - line), f.p, f.len)) {
            memset(hit, '*', f.len);
            at = static_cast<char *>(hit) + f.len;
        }
    }
}

[[noreturn]] void null_argument(const char *what) {
    fprintf(stderr, "auth_rimap: assertion failed: %s\n", what);
    abort();
}

}  // namespace

void sig_null(int) {}

char *qstring(const char *s) {
    size_t n = 0;
    for (const char *p = s; *p; ++p) n += (*p == '"' || *p == '\\') ? 2 : 1;
    auto *out = static_cast<char *>(malloc(n + 3));
    if (!out) return nullptr;
    char *o = out;
    *o++ = '"';
    for (const char *p = s; *p; ++p) {
        if (*p == '"' || *p == '\\') *o++ = '\\';
        *o++ = *p;
    }
    *o++ = '"';
    *o = '\0';
    return out;
}

void auth_rimap_reset() {
    if (ai) freeaddrinfo(ai);
    ai = nullptr;
    if (tls_ctx) SSL_CTX_free(tls_ctx);
    tls_ctx = nullptr;
    r_host = nullptr;
}

int auth_rimap_init() {
    if (!mech_option) {
        syslog(LOG_ERR, "rimap_init: no hostname specified");
        syslog(LOG_ERR, "auth_rimap_init: -O must be HOST[/PORT]");
        return -1;
    }
    r_host = mech_option;
    const char *service = "imap";
    if (char *slash = strchr(r_host, '/')) {
        *slash = '\0';
        service = slash + 1;
    }
    if (ai) freeaddrinfo(ai);
    ai = nullptr;
    if (tls_ctx) SSL_CTX_free(tls_ctx);
    tls_ctx = nullptr;

    struct addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int err = getaddrinfo(r_host, service, &hints, &ai);
    if (err != 0) {
        syslog(LOG_ERR, "auth_rimap_init: getaddrinfo %s/%s: %s", r_host, service,
               gai_strerror(err));
        syslog(LOG_ERR, "auth_rimap_init: -O must be HOST[/PORT]");
        ai = nullptr;
        return -1;
    }
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
        syslog(LOG_ERR, "auth_rimap_init: no IP address info for %s", display_name());
        freeaddrinfo(ai);
        ai = nullptr;
        return -1;
    }
    // A plain-text exchange could never work on the IMAP-over-TLS port.
    if (strcmp(service, "imaps") == 0 || entry_port(ai) == TLS_PORT) {
        tls_ctx = SSL_CTX_new(TLS_client_method());
        bool ok = tls_ctx && SSL_CTX_set_min_proto_version(tls_ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_default_verify_paths(tls_ctx) == 1;
        if (!ok) {
            char why[256] = "out of memory";
            if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, why, sizeof why);
            syslog(LOG_ERR, "auth_rimap_init: TLS set-up for %s: %s", display_name(), why);
            auth_rimap_reset();
            return -1;
        }
        SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_PEER, nullptr);
        // A server closing without close_notify ends the reply; it is not an error.
        SSL_CTX_set_options(tls_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (verbose()) syslog(LOG_DEBUG, "auth_rimap_init: %s/%s over TLS", r_host, service);
    }
    return 0;
}

ssize_t rimap_read_reply(const rimap_link &l, char *buf) {
    ssize_t n;
    {
        alarm_guard guard(REPLY_TIMEOUT);
        n = link_read(l, buf, RIMAP_REPLY_MAX, false);
    }
    if (n < 0) return -1;
    size_t total = static_cast<size_t>(n);
    // Gather what follows within a second. Each wake-up adds a byte or is a
    // partial TLS record, so a trickling server is bounded as well.
    for (size_t wakeups = 0; n > 0 && total < RIMAP_REPLY_MAX && wakeups < RIMAP_REPLY_MAX;
         ++wakeups) {
        // Data the TLS layer has already decrypted never shows on the socket.
        if (!(l.ssl && SSL_pending(l.ssl) > 0)) {
            if (wait_fd(l.fd, POLLIN, GATHER_WAIT_MS) != 0) {
                if (errno == ETIMEDOUT) break;
                return -1;
            }
        }
        n = link_read(l, buf + total, RIMAP_REPLY_MAX - total, true);
        if (n < 0) {
            if (errno == EAGAIN) {
                n = 1;
                continue;
            }
            return -1;
        }
        total += static_cast<size_t>(n);
    }
    buf[total] = '\0';
    size_t line = strcspn(buf, "\r\n");
    buf[line] = '\0';
    return static_cast<ssize_t>(line);
}

char *auth_rimap(const char *login, const char *password, const char *, const char *) {
    if (!login) null_argument("login != NULL");
    if (!password) null_argument("password != NULL");
    char esc[ESC_BUF_LEN];
    char line_esc[LINE_ESC_LEN];
    char host[1025], serv[32];

    // A line break would end the command early and let the rest run as commands.
    if (strpbrk(login, "\r\n") || strpbrk(password, "\r\n")) {
        syslog(LOG_WARNING, "auth_rimap: CR or LF in the login or password of [%s], not sent",
               escape_ctl(login, esc, sizeof esc));
        return strdup("NO login or password holds a CR or LF byte");
    }

    connection c;
    const struct addrinfo *used = nullptr;
    for (const struct addrinfo *a = ai; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            c.fd.reset(fd);
            used = a;
            break;
        }
        int err = errno;
        close(fd);
        render_addr(a, host, serv);
        errno = err;
        syslog(LOG_WARNING, "auth_rimap: connect %s[%s]/%s: %m", display_name(), host, serv);
    }
    if (!used) {
        if (!ai || getnameinfo(ai->ai_addr, ai->ai_addrlen, nullptr, 0, serv, sizeof serv,
                               NI_NUMERICSERV) != 0)
            snprintf(serv, sizeof serv, "unknown");
        syslog(LOG_WARNING, "auth_rimap: couldn't connect to %s/%s", display_name(), serv);
        return strdup("NO [ALERT] Couldn't contact remote authentication server");
    }

    install_sig_null();
    if (tls_ctx && !tls_start(c, used))
        return strdup("NO [ALERT] Couldn't contact remote authentication server");

    char reply[RIMAP_REPLY_MAX + 1];
    if (rimap_read_reply(c.link(), reply) < 0) {
        syslog(LOG_WARNING, "auth_rimap: read (banner): %m");
        return strdup("NO [ALERT] error synchronizing with remote authentication server");
    }
    if (!strncmp(reply, "* NO", 4) || !strncmp(reply, "* BYE", 5))
        return strdup("NO [ALERT] The remote authentication server is currently unavailable");
    if (strncmp(reply, "* OK", 4) != 0) {
        syslog(LOG_WARNING, "auth_rimap: unexpected response during initial handshake: %s",
               escape_ctl(reply, line_esc, sizeof line_esc));
        return strdup("NO [ALERT] Unexpected response from remote authentication server");
    }

    quoted qlogin, qpass;
    qlogin.p = qstring(login);
    qpass.p = qstring(password);
    if (!qlogin.p || !qpass.p) {
        // Named before the release, which empties both.
        const char *what = !qlogin.p ? "auth_rimap: qstring(login) == NULL"
                                     : "auth_rimap: qstring(password) == NULL";
        qpass.release();
        qlogin.release();
        c.close();
        syslog(LOG_WARNING, "%s", what);
        return strdup("NO [ALERT] credgated internal error");
    }
    if (verbose())
        syslog(LOG_DEBUG, "auth_rimap: sending %s%s", LOGIN_CMD,
               escape_ctl(qlogin.p, esc, sizeof esc));

    struct iovec iov[5] = {
        {const_cast<char *>(LOGIN_CMD), LOGIN_CMD_LEN},
        {qlogin.p, strlen(qlogin.p)},
        {const_cast<char *>(" "), 1},
        {qpass.p, strlen(qpass.p)},
        {const_cast<char *>("\r\n"), 2},
    };
    ssize_t sent = send_command(c.link(), iov, 5);
    int err = errno;
    qlogin.release();
    qpass.release();
    if (sent < 0) {
        errno = err;
        syslog(LOG_WARNING, "auth_rimap: writev: %m");
        return strdup("NO [ALERT] credgated internal error");
    }

    ssize_t n = rimap_read_reply(c.link(), reply);
    err = errno;
    c.close();
    if (n < 0) {
        errno = err;
        syslog(LOG_WARNING, "auth_rimap: read (response): %m");
        return strdup("NO [ALERT] credgated internal error");
    }
    mask_password(reply, password);
    bool ok = !strncmp(reply, "credgated OK", 12);
    if (ok || !strncmp(reply, "credgated NO", 12)) {
        if (verbose())
            syslog(LOG_DEBUG, "auth_rimap: [%s] %s", escape_ctl(login, esc, sizeof esc),
                   escape_ctl(reply, line_esc, sizeof line_esc));
        return strdup(ok ? "OK remote authentication successful"
                         : "NO remote server rejected your credentials");
    }
    syslog(LOG_WARNING, "auth_rimap: unexpected response to auth request: %s",
           escape_ctl(reply, line_esc, sizeof line_esc));
    return strdup("NO [ALERT] Unexpected response from remote authentication server");
}
