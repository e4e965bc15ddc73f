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

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mechanisms.h"
#include "outcome.h"
#include "runtime.h"
#include "utils.h"

namespace {

using steady = std::chrono::steady_clock;

char *r_host = nullptr;
struct addrinfo *ai = nullptr;
// Built once at start-up, inherited by forks: for the IMAP-over-TLS port and
// for STARTTLS.
SSL_CTX *tls_ctx = nullptr;
// The service is the IMAP-over-TLS one: TLS before the greeting.
bool tls_port = false;

constexpr char LOGIN_CMD[] = "credgated LOGIN ";
constexpr size_t LOGIN_CMD_LEN = sizeof LOGIN_CMD - 1;
constexpr char TAG[] = "credgated";
constexpr size_t TAG_LEN = sizeof TAG - 1;
// The commands before LOGIN have tags of their own, so that no answer to
// them can be taken for the verdict.
constexpr char CAPA_TAG[] = "cg1";
constexpr char CAPA_CMD[] = "cg1 CAPABILITY\r\n";
constexpr char TLS_TAG[] = "cg2";
constexpr char TLS_CMD[] = "cg2 STARTTLS\r\n";

constexpr char NO_CONTACT[] = "NO [ALERT] Couldn't contact remote authentication server";
constexpr char NO_SYNC[] = "NO [ALERT] error synchronizing with remote authentication server";
constexpr char NO_UNAVAILABLE[] =
    "NO [ALERT] The remote authentication server is currently unavailable";
constexpr char NO_UNEXPECTED[] = "NO [ALERT] Unexpected response from remote authentication server";
constexpr char NO_INTERNAL[] = "NO [ALERT] credgated internal error";
constexpr char NO_CLEAR_FORBIDDEN[] =
    "NO [ALERT] Remote authentication server forbids plain-text logins and offers no STARTTLS";
constexpr char NO_STARTTLS[] = "NO [ALERT] Remote authentication server refused STARTTLS";
constexpr int CONNECT_TIMEOUT_MS = 5000;    // each address
constexpr int EXCHANGE_TIMEOUT_MS = 30000;  // connect, greeting, command and answer together
int connect_timeout_ms = CONNECT_TIMEOUT_MS;
int exchange_timeout_ms = EXCHANGE_TIMEOUT_MS;
constexpr int TLS_PORT = 993;
// Escaped form of a reply line: each byte may become \xNN.
constexpr size_t LINE_ESC_LEN = 4 * RIMAP_REPLY_MAX + 1;
// The longest values that reach us: a password of one request field, and a
// login with the realm joined to it (-r), "@" included.
constexpr size_t PASSWORD_MAX = MAX_REQ_LEN;
constexpr size_t LOGIN_MAX = 2 * MAX_REQ_LEN;
// The command: tag and verb, the two values as escaped quoted strings (each
// byte may double, plus the quotes; longer than a literal's "{N}\r\n" and
// N bytes), the space between them and the line end.
constexpr size_t CMD_MAX = LOGIN_CMD_LEN + (2 * LOGIN_MAX + 2) + 1 + (2 * PASSWORD_MAX + 2) + 2;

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

// The LOGIN command as sent, with the places where a literal's length has
// been sent and the server's continuation must come before its bytes.
struct command {
    char buf[CMD_MAX];
    size_t len = 0;
    size_t breaks[2] = {};
    int nbreaks = 0;
    command() = default;
    command(const command &) = delete;
    command &operator=(const command &) = delete;
    ~command() { wipe(buf, sizeof buf); }
    void add(const char *p, size_t n) {
        memcpy(buf + len, p, n);  // sized for the largest values by CMD_MAX
        len += n;
    }
    // A value as a quoted string, or as a synchronizing literal.
    void add_value(const char *value, const char *quoted_form) {
        if (quoted_form) return add(quoted_form, strlen(quoted_form));
        char head[16];
        size_t vlen = strlen(value);
        int n = snprintf(head, sizeof head, "{%zu}\r\n", vlen);
        add(head, static_cast<size_t>(n));
        breaks[nbreaks++] = len;
        add(value, vlen);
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
    act.sa_flags = 0;
    sigaction(SIGALRM, &act, nullptr);
    sigaction(SIGPIPE, &act, nullptr);
}

// Waits until fd is ready for events; -1 with errno ETIMEDOUT once the
// deadline has passed, or the error of poll. A signal does not end the wait.
int wait_fd(int fd, short events, steady::time_point deadline) {
    for (;;) {
        struct pollfd p {
            fd, events, 0
        };
        int r = poll(&p, 1, ms_until(deadline));
        if (r > 0) return 0;
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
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
// errno (ETIMEDOUT at the deadline) when it fails. Returns the call's result
// otherwise (0 for end of stream on a read).
template <typename Call>
int tls_drive(SSL *ssl, int fd, Call call, steady::time_point deadline) {
    for (;;) {
        ERR_clear_error();
        int r = call();
        if (r > 0) return r;
        switch (SSL_get_error(ssl, r)) {
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_WANT_READ:
                if (wait_fd(fd, POLLIN, deadline) != 0) return -1;
                break;
            case SSL_ERROR_WANT_WRITE:
                if (wait_fd(fd, POLLOUT, deadline) != 0) return -1;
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

// One read of what has arrived, waiting for it until the deadline.
ssize_t link_read(const rimap_link &l, char *buf, size_t len, steady::time_point deadline) {
    if (l.ssl)
        return tls_drive(
            l.ssl, l.fd, [&] { return SSL_read(l.ssl, buf, static_cast<int>(len)); }, deadline);
    for (;;) {
        ssize_t n = read(l.fd, buf, len);
        if (n >= 0) return n;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (wait_fd(l.fd, POLLIN, deadline) != 0) return -1;
    }
}

// Writes all of buf before the deadline; -1 with errno otherwise.
int link_write(const rimap_link &l, const char *buf, size_t len, steady::time_point deadline) {
    if (len == 0) return 0;
    if (l.ssl)
        return tls_drive(
                   l.ssl, l.fd, [&] { return SSL_write(l.ssl, buf, static_cast<int>(len)); },
                   deadline) > 0
                   ? 0
                   : -1;
    for (size_t done = 0; done < len;) {
        ssize_t n = send(l.fd, buf + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (wait_fd(l.fd, POLLOUT, deadline) != 0) return -1;
    }
    return 0;
}

// Connects a non-blocking socket to one address within the connect bound and
// the deadline. The descriptor; -2 when no socket could be made; -1 with
// errno (ETIMEDOUT for no answer) when the connection failed.
int connect_one(const struct addrinfo *a, steady::time_point deadline) {
    unique_fd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) return -2;
    if (connect(fd.fd, a->ai_addr, a->ai_addrlen) == 0) return fd.release();
    if (errno != EINPROGRESS) return -1;
    auto bound = std::min(deadline, steady::now() + std::chrono::milliseconds(connect_timeout_ms));
    if (wait_fd(fd.fd, POLLOUT, bound) != 0) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return fd.release();
}

// TLS handshake over the connected socket, the server's certificate checked
// against the system trust store and its name against the -O host.
bool tls_start(connection &c, const struct addrinfo *a, steady::time_point deadline) {
    char host[1025], serv[32], why[256];
    c.ssl = SSL_new(tls_ctx);
    bool ok = c.ssl && SSL_set_fd(c.ssl, c.fd.fd) == 1;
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
    int r = tls_drive(
        c.ssl, c.fd.fd, [&] { return SSL_connect(c.ssl); }, deadline);
    if (r == 1) return true;
    int err = errno;
    const char *reason =
        r < 0 && err == ETIMEDOUT ? "timed out" : tls_reason(c.ssl, r, why, sizeof why);
    render_addr(a, host, serv);
    syslog(LOG_WARNING, "auth_rimap: TLS handshake with %s[%s]/%s failed: %s", display_name(), host,
           serv, reason);
    return false;
}

bool needs_literal(const char *s) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
        if (*p < 0x20 || *p >= 0x7f) return true;
    return false;
}

bool same_nocase(const char *a, const char *b, size_t n) { return strncasecmp(a, b, n) == 0; }

// The shortest start of a password that is masked inside a line; at the
// line's end (an echo the reply limit cut) any start is.
constexpr size_t MASK_MIN_CUT = 4;

// Overwrites with '*' every copy of form in line[0, len), whatever its case,
// and every copy of its beginning that a server cut short: one of at least
// MASK_MIN_CUT bytes, or one that ends the line.
void mask_form(char *line, size_t len, const char *form, size_t flen) {
    if (flen == 0) return;
    auto lower = [](char c) { return tolower(static_cast<unsigned char>(c)); };
    for (size_t i = 0; i < len;) {
        size_t j = 0;
        while (j < flen && i + j < len && lower(line[i + j]) == lower(form[j])) ++j;
        if (j > 0 && (j == flen || j >= MASK_MIN_CUT || i + j == len)) {
            memset(line + i, '*', j);
            i += j;
        } else {
            ++i;
        }
    }
}

// The copy of an answer line that may be logged, escaped into out: nothing
// after a repeat of the command's tag (the server echoing the command), and
// every whole or cut copy of the password, raw or quoted, in any case,
// overwritten. The answer itself is judged unchanged.
const char *loggable(const char *line, const char *password, char *out, size_t outsize) {
    char copy[RIMAP_REPLY_MAX + 1];
    size_t len = strlen(line);
    memcpy(copy, line, len + 1);
    for (size_t i = 1; i + TAG_LEN <= len; ++i)
        if (same_nocase(copy + i, TAG, TAG_LEN)) {
            len = i + TAG_LEN;
            break;
        }
    copy[len] = '\0';
    mask_form(copy, len, password, strlen(password));
    quoted q;
    q.p = qstring(password);
    if (q.p) mask_form(copy, len, q.p + 1, strlen(q.p) - 2);
    escape_ctl(std::string_view(copy, len), out, outsize);
    wipe(copy, sizeof copy);
    return out;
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
    tls_port = false;
    r_host = nullptr;
}

namespace {
// Splits mech_option in place into the host and the service: HOST[/SERVICE],
// or [ADDRESS][/SERVICE] for an IPv6 literal, whose brackets are dropped.
// The service; null when the brackets are not closed or stray text follows.
const char *split_option(char *option) {
    char *rest = option;
    if (option[0] == '[') {
        char *close = strchr(option, ']');
        if (!close || close == option + 1 || (close[1] != '\0' && close[1] != '/')) return nullptr;
        *close = '\0';
        rest = close + 1;
        memmove(option, option + 1, static_cast<size_t>(close - option));
    }
    if (char *slash = strchr(rest, '/')) {
        *slash = '\0';
        return slash + 1;
    }
    return "imap";
}
}  // namespace

int auth_rimap_init() {
    if (!mech_option) {
        syslog(LOG_ERR, "rimap_init: no hostname specified");
        syslog(LOG_ERR, "auth_rimap_init: -O must be HOST[/PORT] or [ADDRESS][/PORT]");
        return -1;
    }
    auth_rimap_reset();
    char esc[ESC_BUF_LEN];
    escape_ctl(mech_option, esc, sizeof esc);
    r_host = mech_option;
    const char *service = split_option(r_host);
    if (!service) {
        syslog(LOG_ERR, "auth_rimap_init: no closing \"]\" before the end or a \"/\" in -O %s",
               esc);
        syslog(LOG_ERR, "auth_rimap_init: -O must be HOST[/PORT] or [ADDRESS][/PORT]");
        r_host = nullptr;
        return -1;
    }

    struct addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int err = getaddrinfo(r_host, service, &hints, &ai);
    if (err != 0) {
        syslog(LOG_ERR, "auth_rimap_init: getaddrinfo %s/%s: %s", r_host, service,
               gai_strerror(err));
        syslog(LOG_ERR, "auth_rimap_init: -O must be HOST[/PORT] or [ADDRESS][/PORT]");
        ai = nullptr;
        return -1;
    }
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
        syslog(LOG_ERR, "auth_rimap_init: no IP address info for %s", display_name());
        freeaddrinfo(ai);
        ai = nullptr;
        return -1;
    }
    // A plain-text exchange could never work on the IMAP-over-TLS port; any
    // other port may need TLS too, when its server asks for STARTTLS.
    tls_port = strcmp(service, "imaps") == 0 || entry_port(ai) == TLS_PORT;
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
    if (tls_port && verbose())
        syslog(LOG_DEBUG, "auth_rimap_init: %s/%s over TLS", r_host, service);
    return 0;
}

void auth_rimap_set_bounds_for_tests(int connect_ms, int exchange_ms) {
    connect_timeout_ms = connect_ms > 0 ? connect_ms : CONNECT_TIMEOUT_MS;
    exchange_timeout_ms = exchange_ms > 0 ? exchange_ms : EXCHANGE_TIMEOUT_MS;
}

rimap_reader::~rimap_reader() { wipe(in, sizeof in); }

ssize_t rimap_read_line(rimap_reader &r, char *buf, std::chrono::steady_clock::time_point deadline,
                        bool *cut) {
    size_t kept = 0;
    bool over = false;
    auto done = [&](ssize_t ret) {
        buf[kept] = '\0';
        if (cut) *cut = over;
        return ret < 0 ? ret : static_cast<ssize_t>(kept);
    };
    for (;;) {
        while (r.head < r.tail) {
            char ch = r.in[r.head];
            if (ch == '\n' || ch == '\0') {
                ++r.head;
                return done(0);
            }
            if (ch == '\r') {
                if (r.head + 1 < r.tail) {
                    r.head += r.in[r.head + 1] == '\n' ? 2 : 1;
                    return done(0);
                }
                if (r.closed) {
                    ++r.head;
                    return done(0);
                }
                // Only the next byte tells whether an LF belongs to this
                // line; left behind, it would open the next one.
                break;
            }
            if (kept < RIMAP_REPLY_MAX)
                buf[kept++] = ch;
            else
                over = true;
            ++r.head;
        }
        if (r.closed) return done(0);
        size_t left = r.tail - r.head;  // nothing, or that CR
        memmove(r.in, r.in + r.head, left);
        r.head = 0;
        r.tail = left;
        ssize_t n = link_read(r.link, r.in + r.tail, sizeof r.in - r.tail, deadline);
        if (n < 0) return done(-1);
        if (n == 0) r.closed = true;
        r.tail += static_cast<size_t>(n);
    }
}

namespace {

// The refusal of one check: its class named, the reply copied.
char *refuse(auth_cause cause, const char *reply) {
    auth_set_cause(cause);
    return strdup(reply);
}

// Whether line is tag, a space and status, then a space or its end: the
// tagged answer, judged at the line's start alone.
bool tagged(const char *line, const char *tag, const char *status) {
    size_t t = strlen(tag), n = strlen(status);
    return strncmp(line, tag, t) == 0 && line[t] == ' ' && strncmp(line + t + 1, status, n) == 0 &&
           (line[t + 1 + n] == '\0' || line[t + 1 + n] == ' ');
}

bool untagged(const char *line) { return line[0] == '*' && line[1] == ' '; }

// Response codes of a tagged NO that speak of the server, not of the login:
// the password was not judged.
constexpr std::string_view SITE_CODES[] = {"UNAVAILABLE",     "SERVERBUG",  "INUSE",     "LIMIT",
                                           "PRIVACYREQUIRED", "CORRUPTION", "CLIENTBUG", "CANNOT"};

// Whether the text after a status holds one of the site's response codes.
bool site_code(const char *text) {
    while (*text == ' ') ++text;
    if (*text != '[') return false;
    ++text;
    size_t n = strcspn(text, " ]");
    for (std::string_view code : SITE_CODES)
        if (n == code.size() && strncasecmp(text, code.data(), n) == 0) return true;
    return false;
}

// What the server said it can do, as far as this mechanism cares.
struct capabilities {
    bool known = false;          // a list was seen
    bool overlong = false;       // a list was longer than a line is kept
    bool logindisabled = false;  // LOGIN must not be sent in clear
    bool starttls = false;
};

// Reads the space-separated names of list into k.
void caps_scan(std::string_view list, capabilities &k) {
    k.known = true;
    auto is = [](std::string_view word, std::string_view name) {
        return word.size() == name.size() &&
               strncasecmp(word.data(), name.data(), name.size()) == 0;
    };
    while (!list.empty()) {
        size_t sp = list.find(' ');
        std::string_view word = list.substr(0, sp);
        if (is(word, "LOGINDISABLED")) k.logindisabled = true;
        if (is(word, "STARTTLS")) k.starttls = true;
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
    }
}

// The list of an untagged "* CAPABILITY ..." line, when line is one.
bool caps_line(const char *line, bool cut, capabilities &k) {
    if (strncasecmp(line, "* CAPABILITY", 12) != 0 || (line[12] != ' ' && line[12] != '\0'))
        return false;
    if (cut) k.overlong = true;
    caps_scan(line + 12, k);
    return true;
}

// The list of a "[CAPABILITY ...]" response code opening text (a greeting's
// after "* OK"). A code whose "]" a cut removed counts as overlong.
void caps_code(const char *text, bool cut, capabilities &k) {
    while (*text == ' ') ++text;
    if (strncasecmp(text, "[CAPABILITY ", 12) != 0) return;
    const char *end = strchr(text, ']');
    if (!end) {
        if (cut) k.overlong = true;
        return;
    }
    caps_scan(std::string_view(text + 12, static_cast<size_t>(end - (text + 12))), k);
}

// One verification's connection, the server's lines, and the line last read.
struct session {
    connection c;
    const struct addrinfo *used = nullptr;
    rimap_reader rd{rimap_link{}};
    steady::time_point deadline;
    const char *password;
    // A line may echo the password.
    char line[RIMAP_REPLY_MAX + 1];
    bool cut = false;
    char esc[LINE_ESC_LEN];
    session(const char *pw, steady::time_point d) : deadline(d), password(pw) {}
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session() { wipe(line, sizeof line); }
    // The last line as it may be logged.
    const char *shown() { return loggable(line, password, esc, sizeof esc); }
};

enum class heard { line, failed, bye };

// Reads lines up to the first that is not untagged: untagged lines, which a
// server may send at any time, are skipped (shown masked when verbose),
// "* CAPABILITY" ones read into k when given. An untagged BYE ends the wait:
// the server is leaving.
heard next_answer(session &s, capabilities *k = nullptr) {
    for (;;) {
        if (rimap_read_line(s.rd, s.line, s.deadline, &s.cut) < 0) return heard::failed;
        if (!untagged(s.line)) return heard::line;
        if (!strncmp(s.line, "* BYE", 5)) return heard::bye;
        if (!(k && caps_line(s.line, s.cut, *k)) && verbose())
            syslog(LOG_DEBUG, "auth_rimap: untagged: %s", s.shown());
    }
}

// Sends one of the commands before LOGIN and reads to its tagged answer; a
// verdict when the check ends here, null when the answer is the tagged OK.
char *simple_command(session &s, const char *cmd, const char *tag, const char *what,
                     capabilities *k) {
    if (link_write(s.rd.link, cmd, strlen(cmd), s.deadline) != 0) {
        syslog(LOG_WARNING, "auth_rimap: write (%s): %m", what);
        return refuse(CAUSE_BACKEND, NO_SYNC);
    }
    heard h = next_answer(s, k);
    if (h == heard::failed) {
        syslog(LOG_WARNING, "auth_rimap: read (%s): %m", what);
        return refuse(CAUSE_BACKEND, NO_SYNC);
    }
    if (h == heard::bye) return refuse(CAUSE_BACKEND, NO_UNAVAILABLE);
    if (tagged(s.line, tag, "OK")) return nullptr;
    if (k) {
        syslog(LOG_WARNING, "auth_rimap: unexpected response to %s: %s", what, s.shown());
        return refuse(CAUSE_BACKEND, NO_UNEXPECTED);
    }
    syslog(LOG_WARNING, "auth_rimap: %s refused by %s: %s", what, display_name(), s.shown());
    return refuse(CAUSE_BACKEND, NO_STARTTLS);
}

// The greeting, and what a plain-text connection needs before LOGIN may be
// sent: the server's capabilities (from the greeting, or asked for), and TLS
// when it forbids plain-text logins. Null when LOGIN may go; a verdict when
// the check ends here.
char *greet(session &s) {
    if (rimap_read_line(s.rd, s.line, s.deadline, &s.cut) < 0) {
        syslog(LOG_WARNING, "auth_rimap: read (banner): %m");
        return refuse(CAUSE_BACKEND, NO_SYNC);
    }
    if (!strncmp(s.line, "* NO", 4) || !strncmp(s.line, "* BYE", 5))
        return refuse(CAUSE_BACKEND, NO_UNAVAILABLE);
    if (strncmp(s.line, "* OK", 4) != 0) {
        syslog(LOG_WARNING, "auth_rimap: unexpected response during initial handshake: %s",
               escape_ctl(s.line, s.esc, sizeof s.esc));
        return refuse(CAUSE_BACKEND, NO_UNEXPECTED);
    }
    if (s.c.ssl) return nullptr;  // nothing goes in clear

    capabilities k;
    caps_code(s.line + 4, s.cut, k);
    if (!k.known && !k.overlong)
        if (char *v = simple_command(s, CAPA_CMD, CAPA_TAG, "CAPABILITY", &k)) return v;
    if (k.overlong) {
        syslog(LOG_WARNING, "auth_rimap: capability list of %s longer than %zu bytes",
               display_name(), RIMAP_REPLY_MAX);
        return refuse(CAUSE_BACKEND, NO_UNEXPECTED);
    }
    if (!k.logindisabled) return nullptr;
    char host[1025], serv[32];
    render_addr(s.used, host, serv);
    if (!k.starttls) {
        syslog(LOG_WARNING,
               "auth_rimap: %s[%s]/%s forbids plain-text logins (LOGINDISABLED) and offers no "
               "STARTTLS: the password is not sent",
               display_name(), host, serv);
        return refuse(CAUSE_BACKEND, NO_CLEAR_FORBIDDEN);
    }
    if (verbose())
        syslog(LOG_DEBUG, "auth_rimap: STARTTLS with %s[%s]/%s", display_name(), host, serv);
    if (char *v = simple_command(s, TLS_CMD, TLS_TAG, "STARTTLS", nullptr)) return v;
    // The handshake starts with our hello: anything the server sent before it
    // came in clear, from the server or from someone in between.
    if (s.rd.pending() != 0) {
        syslog(LOG_WARNING,
               "auth_rimap: %s[%s]/%s sent %zu bytes in clear after its STARTTLS answer: refused",
               display_name(), host, serv, s.rd.pending());
        return refuse(CAUSE_BACKEND, NO_CONTACT);
    }
    if (!tls_start(s.c, s.used, s.deadline)) return refuse(CAUSE_BACKEND, NO_CONTACT);
    s.rd.link = s.c.link();
    return nullptr;
}

// Connects to the first address that answers; a verdict when none does.
char *connect_server(session &s) {
    char host[1025], serv[32];
    for (const struct addrinfo *a = ai; a; a = a->ai_next) {
        int fd = connect_one(a, s.deadline);
        if (fd >= 0) {
            s.c.fd.reset(fd);
            s.used = a;
            s.rd.link = s.c.link();
            return nullptr;
        }
        if (fd == -2) continue;
        int err = errno;
        render_addr(a, host, serv);
        errno = err;
        syslog(LOG_WARNING, "auth_rimap: connect %s[%s]/%s: %m", display_name(), host, serv);
    }
    if (!ai || getnameinfo(ai->ai_addr, ai->ai_addrlen, nullptr, 0, serv, sizeof serv,
                           NI_NUMERICSERV) != 0)
        snprintf(serv, sizeof serv, "unknown");
    syslog(LOG_WARNING, "auth_rimap: couldn't connect to %s/%s", display_name(), serv);
    return refuse(CAUSE_BACKEND, NO_CONTACT);
}

// Sends LOGIN and judges the tagged answer.
char *login_exchange(session &s, const char *login, const char *password) {
    char esc[ESC_BUF_LEN];
    // Control, DEL and 8-bit bytes have no place in a quoted string: such a
    // value goes as a literal.
    bool login_lit = needs_literal(login), pass_lit = needs_literal(password);
    quoted qlogin, qpass;
    if (!login_lit) qlogin.p = qstring(login);
    if (!pass_lit) qpass.p = qstring(password);
    if ((!login_lit && !qlogin.p) || (!pass_lit && !qpass.p)) {
        // Named before the release, which empties both.
        const char *what = !login_lit && !qlogin.p ? "auth_rimap: qstring(login) == NULL"
                                                   : "auth_rimap: qstring(password) == NULL";
        qpass.release();
        qlogin.release();
        s.c.close();
        syslog(LOG_WARNING, "%s", what);
        return refuse(CAUSE_INTERNAL, NO_INTERNAL);
    }
    command cmd;
    cmd.add(LOGIN_CMD, LOGIN_CMD_LEN);
    cmd.add_value(login, qlogin.p);
    size_t login_end = cmd.len;
    cmd.add(" ", 1);
    cmd.add_value(password, qpass.p);
    cmd.add("\r\n", 2);
    qlogin.release();
    qpass.release();
    if (verbose())
        syslog(LOG_DEBUG, "auth_rimap: sending %s%s", LOGIN_CMD,
               escape_ctl(std::string_view(cmd.buf + LOGIN_CMD_LEN, login_end - LOGIN_CMD_LEN), esc,
                          sizeof esc));

    // Each literal's bytes follow the server's go-ahead ("+"); any other
    // line but an untagged one in its place is the server's answer.
    bool answered = false;
    size_t from = 0;
    for (int i = 0; i <= cmd.nbreaks && !answered; ++i) {
        size_t to = i < cmd.nbreaks ? cmd.breaks[i] : cmd.len;
        if (link_write(s.rd.link, cmd.buf + from, to - from, s.deadline) != 0) {
            syslog(LOG_WARNING, "auth_rimap: writev: %m");
            return refuse(CAUSE_BACKEND, NO_INTERNAL);
        }
        from = to;
        if (i == cmd.nbreaks) break;
        heard h = next_answer(s);
        if (h == heard::failed) {
            syslog(LOG_WARNING, "auth_rimap: read (response): %m");
            return refuse(CAUSE_BACKEND, NO_INTERNAL);
        }
        if (h == heard::bye) return refuse(CAUSE_BACKEND, NO_UNAVAILABLE);
        answered = s.line[0] != '+';
    }
    if (!answered) {
        heard h = next_answer(s);
        if (h == heard::failed) {
            int err = errno;
            s.c.close();
            errno = err;
            syslog(LOG_WARNING, "auth_rimap: read (response): %m");
            return refuse(CAUSE_BACKEND, NO_INTERNAL);
        }
        if (h == heard::bye) return refuse(CAUSE_BACKEND, NO_UNAVAILABLE);
    }
    s.c.close();
    bool ok = tagged(s.line, TAG, "OK");
    if (ok || tagged(s.line, TAG, "NO")) {
        if (verbose())
            syslog(LOG_DEBUG, "auth_rimap: [%s] %s", escape_ctl(login, esc, sizeof esc), s.shown());
        if (ok) return strdup("OK remote authentication successful");
        bool site = site_code(s.line + TAG_LEN + 3);
        if (site)
            syslog(LOG_WARNING, "auth_rimap: [%s] refused for the server's own reasons: %s",
                   escape_ctl(login, esc, sizeof esc), s.shown());
        return refuse(site ? CAUSE_BACKEND : CAUSE_DENIED,
                      "NO remote server rejected your credentials");
    }
    syslog(LOG_WARNING, "auth_rimap: unexpected response to auth request: %s", s.shown());
    return refuse(CAUSE_BACKEND, NO_UNEXPECTED);
}

}  // namespace

char *auth_rimap(const char *login, const char *password, const char *, const char *) {
    if (!login) null_argument("login != NULL");
    if (!password) null_argument("password != NULL");
    char esc[ESC_BUF_LEN];

    // A line break would end the command early and let the rest run as commands.
    if (strpbrk(login, "\r\n") || strpbrk(password, "\r\n")) {
        syslog(LOG_WARNING, "auth_rimap: CR or LF in the login or password of [%s], not sent",
               escape_ctl(login, esc, sizeof esc));
        return refuse(CAUSE_INPUT, "NO login or password holds a CR or LF byte");
    }

    // The command buffer is sized for these; nothing longer comes from a request.
    if (strlen(login) > LOGIN_MAX || strlen(password) > PASSWORD_MAX) {
        syslog(LOG_WARNING, "auth_rimap: login or password of [%s] too long, not sent",
               escape_ctl(login, esc, sizeof esc));
        return refuse(CAUSE_INPUT, "NO login or password too long");
    }

    session s(password, steady::now() + std::chrono::milliseconds(exchange_timeout_ms));
    if (char *v = connect_server(s)) return v;
    install_sig_null();
    if (tls_port) {
        if (!tls_start(s.c, s.used, s.deadline)) return refuse(CAUSE_BACKEND, NO_CONTACT);
        s.rd.link = s.c.link();
    }
    if (char *v = greet(s)) return v;
    return login_exchange(s, login, password);
}

// The entry mech_load looks up when this mechanism is a module.
extern "C" const mech_funcs credgated_mech_rimap = {auth_rimap_init, auth_rimap};
