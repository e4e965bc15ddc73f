#include "ipc_unix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "credgated-main.h"
#include "utils.h"

namespace {
char *accept_file = nullptr;
int accept_fd = -1;
char *sock_file = nullptr;
int sock_fd = -1;
struct sockaddr_un server;
struct sockaddr_un client;
socklen_t len;

// Two LOG_ERR lines for a failed call in ipc_init, then the start-up failure.
[[noreturn]] void init_fail(const char *what, const char *arg, const char *call, int err) {
    if (arg)
        logger(LOG_ERR, "ipc_init", what, arg);
    else
        logger(LOG_ERR, "ipc_init", "%s", what);
    logger(LOG_ERR, "ipc_init", "%s: %s", call, strerror(err));
    startup_fail();
}

int lock_call(void *arg) { return fcntl(accept_fd, F_SETLKW, static_cast<struct flock *>(arg)); }

int accept_call(void *) {
    return accept4(sock_fd, reinterpret_cast<sockaddr *>(&client), &len, SOCK_CLOEXEC);
}

// One byte at offset 0 of the accept file, locked or unlocked in waiting mode.
// EINTR is repeated unless a shutdown is pending.
int accept_lock_op(short type, const char *fn, const char *failure, const char *done) {
    if (!(flags & FLAG_ACCEPT_LOCK)) return 0;
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    errno = 0;
    int r;
    if (type == F_UNLCK) {
        while ((r = fcntl(accept_fd, F_SETLKW, &l)) != 0 && errno == EINTR) {
        }
    } else {
        while ((r = interruptible(lock_call, &l)) != 0 && errno == EINTR)
            if (shutdown_pending()) return -1;
    }
    if (r != 0) {
        int err = errno;
        logger(LOG_ERR, fn, "%s", failure);
        logger(LOG_ERR, fn, "fcntl: %s", strerror(err));
        return -1;
    }
    if (verbose()) logger(LOG_DEBUG, fn, "%s", done);
    return 0;
}

// Sends text as one counted string; true when both parts went out whole.
bool send_counted(int conn, const char *text, size_t n) {
    unsigned char hdr[2] = {static_cast<unsigned char>((n >> 8) & 0xff),
                            static_cast<unsigned char>(n & 0xff)};
    if (tx_rec(conn, hdr, 2) != 2) return false;
    return tx_rec(conn, text, n) == static_cast<ssize_t>(n);
}

void log_response(const char *fn, const char *reply) {
    if (!verbose()) return;
    char esc[ESC_BUF_LEN];
    logger(LOG_DEBUG, fn, "response: %s", escape_ctl(reply, esc, sizeof esc));
}

// Bounds how long a client may keep a serving process waiting.
void set_timeouts(int conn) {
    struct timeval tv {
        REQUEST_TIMEOUT_SECONDS, 0
    };
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Serves one connection with SIGCHLD held off, so a child's end cannot cut a
// read or write of the request short.
void serve(int conn) {
    sigset_t s, old;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    sigprocmask(SIG_BLOCK, &s, &old);
    set_timeouts(conn);
    do_request(conn);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}
}  // namespace

void ipc_init() {
    if (num_procs == 0) flags &= ~FLAG_ACCEPT_LOCK;
    if (flags & FLAG_ACCEPT_LOCK) {
        accept_file = path_in_run("ipc_init", "/mux.accept");
        if (!accept_file) exit(1);
        accept_fd = open(accept_file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (accept_fd < 0) {
            int err = errno;
            logger(LOG_ERR, "ipc_init", "could not open accept lock file: %s", accept_file);
            logger(LOG_ERR, "ipc_init", "open: %s", strerror(err));
            exit(1);
        }
        if (verbose()) logger(LOG_DEBUG, "ipc_init", "using accept lock file: %s", accept_file);
    }

    detach_tty();

    sock_file = path_in_run("ipc_init", "/mux");
    if (!sock_file) startup_fail();
    unlink(sock_file);
    memset(&server, 0, sizeof server);
    server.sun_family = AF_UNIX;
    size_t plen = strlen(sock_file);
    if (plen >= sizeof server.sun_path) {
        logger(LOG_ERR, "ipc_init", "socket path too long: %s", sock_file);
        startup_fail();
    }
    memcpy(server.sun_path, sock_file, plen + 1);

    sock_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_fd < 0) init_fail("could not create socket", nullptr, "socket", errno);
    umask(0);
    if (bind(sock_fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0)
        init_fail("could not bind to socket: %s", sock_file, "bind", errno);
    if (chmod(sock_file, 0777) != 0)
        init_fail("could not chmod socket: %s", sock_file, "chmod", errno);
    fchmod(sock_fd, 0777);
    umask(077);
    if (listen(sock_fd, 32) != 0)
        init_fail("could not listen on socket: %s", sock_file, "listen", errno);
    logger(LOG_INFO, "ipc_init", "listening on socket: %s", sock_file);
    if (num_procs != 0) flags |= FLAG_WORKER_POOL;
    startup_report(0);
}

int get_accept_lock() {
    return accept_lock_op(F_WRLCK, "get_accept_lock", "could not acquire accept lock",
                          "acquired accept lock");
}

int rel_accept_lock() {
    return accept_lock_op(F_UNLCK, "rel_accept_lock", "could not release accept lock",
                          "released accept lock");
}

void ipc_loop() {
    for (;;) {
        reaped_log();
        shutdown_check();
        len = sizeof client;
        if (get_accept_lock() != 0) {
            shutdown_check();
            sleep(5);
            continue;
        }
        int conn = interruptible(accept_call, nullptr);
        int err = errno;
        rel_accept_lock();
        if (conn < 0) {
            if (err == EINTR) continue;
            logger(LOG_ERR, "ipc_loop", "socket accept failure");
            logger(LOG_ERR, "ipc_loop", "accept: %s", strerror(err));
            sleep(5);
            continue;
        }
        if (num_procs != 0) {
            serve(conn);
            close(conn);
            continue;
        }
        if (flags & FLAG_DETACH) {
            if (have_baby() == 0) {
                close(sock_fd);
                serve(conn);
                close(conn);
                exit(0);
            }
            close(conn);
        } else {
            serve(conn);
            close(conn);
        }
    }
}

void ipc_cleanup() {
    if (flags & FLAG_ACCEPT_LOCK) {
        struct flock l {};
        l.l_type = F_UNLCK;
        l.l_whence = SEEK_SET;
        l.l_len = 1;
        fcntl(accept_fd, F_SETLK, &l);
        close(accept_fd);
        if (accept_file) {
            unlink(accept_file);
            if (verbose())
                logger(LOG_DEBUG, "ipc_cleanup", "accept lock file removed: %s", accept_file);
        }
    }
    close(sock_fd);
    if (sock_file) {
        unlink(sock_file);
        if (verbose()) logger(LOG_DEBUG, "ipc_cleanup", "socket removed: %s", sock_file);
    }
}

namespace {
// The request's fields; the password buffer is wiped whole on every way out.
struct request {
    char login[MAX_REQ_LEN + 1];
    char password[MAX_REQ_LEN + 1];
    char service[MAX_REQ_LEN + 1];
    char realm[MAX_REQ_LEN + 1];
    ~request() { wipe(password, sizeof password); }
};

// Reads one field; -1 when the request ended early, -2 when it was too long.
int read_field(int conn, char *buf, const char *name) {
    unsigned char hdr[2];
    if (rx_rec(conn, hdr, 2) != 2) return -1;
    size_t n = (static_cast<size_t>(hdr[0]) << 8) | hdr[1];
    if (n > MAX_REQ_LEN) {
        logger(LOG_ERR, "do_request", "%s exceeded MAX_REQ_LEN: %d", name, MAX_REQ_LEN);
        return -2;
    }
    if (rx_rec(conn, buf, n) != static_cast<ssize_t>(n)) return -1;
    buf[n] = '\0';
    return 0;
}
}  // namespace

void do_request(int conn) {
    request req;
    char *fields[] = {req.login, req.password, req.service, req.realm};
    const char *names[] = {"login", "password", "service", "realm"};
    for (int i = 0; i < 4; ++i) {
        int r = read_field(conn, fields[i], names[i]);
        if (r == -1) return;
        if (r == -2) {
            send_no(conn, "");
            return;
        }
    }
    if (!req.login[0]) {
        logger(LOG_ERR, "do_request", "NULL login received");
        send_no(conn, "NULL login received");
        return;
    }
    if (!req.password[0]) {
        logger(LOG_ERR, "do_request", "NULL password received");
        send_no(conn, "NULL password received");
        return;
    }
    char *verdict = do_auth(req.login, req.password, req.service, req.realm);
    wipe(req.password, sizeof req.password);
    if (!verdict) {
        send_no(conn, "NULL response from mechanism");
        return;
    }
    size_t n = strlen(verdict);
    if (n > 0xffff) {
        // The length field holds 16 bits: refuse rather than send a wrong length.
        logger(LOG_ERR, "do_request", "mechanism response too long: %zu bytes", n);
        wipe(verdict, n);
        free(verdict);
        send_no(conn, "response too long");
        return;
    }
    if (send_counted(conn, verdict, n)) log_response("do_request", verdict);
    wipe(verdict, n);
    free(verdict);
}

void send_no(int conn, const char *text) {
    char buf[1024];
    int n = snprintf(buf, sizeof buf, "NO %.1020s", text);
    if (n < 0) return;
    if (send_counted(conn, buf, static_cast<size_t>(n))) log_response("send_no", buf);
}
