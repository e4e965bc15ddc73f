// The serving half of every floor server: the daemon's socket, listen backlog
// and process model (a pool of N processes with or without the accept lock,
// or one child per connection), one request per connection. A floor supplies
// what it does with a connection, and what each serving process sets up for
// itself once it has been forked.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace floor_server {

constexpr size_t MAX_FIELD = 256;
// A whole request of four counted strings at their longest.
constexpr size_t MAX_REQUEST = 4 * (2 + MAX_FIELD);

struct settings {
    std::string dir;  // the socket is DIR/mux
    int procs = 5;    // 0: one child per connection
    bool use_lock = true;
};

using serve_fn = void (*)(int conn);
using start_fn = void (*)();

namespace detail {

inline int sock_fd = -1;
inline int accept_fd = -1;
inline bool use_lock = true;
inline volatile sig_atomic_t stop = 0;  // master only

inline void on_term(int) { stop = 1; }
inline void on_chld(int) {
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

inline int accept_lock(short type) {
    if (!use_lock) return 0;
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_len = 1;
    int r;
    while ((r = fcntl(accept_fd, F_SETLKW, &l)) != 0 && errno == EINTR) {
    }
    return r;
}

[[noreturn]] inline void loop(int procs, serve_fn serve, start_fn start) {
    // A serving process has nothing to clean up: SIGTERM ends it wherever it is.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (procs != 0 && start) start();
    for (;;) {
        if (accept_lock(F_WRLCK) != 0) continue;
        int conn = accept4(sock_fd, nullptr, nullptr, SOCK_CLOEXEC);
        accept_lock(F_UNLCK);
        if (conn < 0) continue;
        if (procs != 0) {
            serve(conn);
            close(conn);
            continue;
        }
        pid_t p = fork();
        if (p == 0) {
            signal(SIGCHLD, SIG_DFL);
            close(sock_fd);
            if (start) start();
            serve(conn);
            close(conn);
            _exit(0);
        }
        close(conn);
    }
}

}  // namespace detail

// Bytes a request of four counted strings needs, given what has arrived:
// 0 when it is whole (or cannot be, a field being over-long).
inline size_t missing(const unsigned char *buf, size_t have) {
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (have < pos + 2) return pos + 2 - have;
        size_t n = (static_cast<size_t>(buf[pos]) << 8) | buf[pos + 1];
        if (n > MAX_FIELD) return 0;
        pos += 2 + n;
        if (have < pos) return pos - have;
    }
    return 0;
}

// The least work: reads until the request is whole (one read when it arrived
// in one piece). Returns the bytes read, 0 when the client went away first.
inline size_t read_request(int conn, unsigned char (&buf)[MAX_REQUEST]) {
    size_t have = 0;
    do {
        ssize_t n = read(conn, buf + have, sizeof buf - have);
        if (n <= 0) return 0;
        have += static_cast<size_t>(n);
    } while (missing(buf, have) != 0 && have < sizeof buf);
    return have;
}

// The four fields of a whole request; false when it is malformed.
inline bool fields(const unsigned char *buf, size_t have, std::string_view (&out)[4]) {
    size_t pos = 0;
    for (auto &f : out) {
        if (have < pos + 2) return false;
        size_t n = (static_cast<size_t>(buf[pos]) << 8) | buf[pos + 1];
        if (n > MAX_FIELD || have < pos + 2 + n) return false;
        f = std::string_view(reinterpret_cast<const char *>(buf) + pos + 2, n);
        pos += 2 + n;
    }
    return true;
}

// The reply as one counted string, in one write.
inline void reply(int conn, std::string_view text) {
    char out[2 + 64];
    size_t n = std::min(text.size(), sizeof out - 2);
    out[0] = static_cast<char>(n >> 8);
    out[1] = static_cast<char>(n & 0xff);
    memcpy(out + 2, text.data(), n);
    ssize_t w = write(conn, out, n + 2);
    (void)w;
}

// Creates DIR/mux, serves with s.procs processes until SIGTERM or SIGINT,
// then stops them. start runs in each serving process before its first
// connection (in each child with one process per connection). Returns the
// exit status for main.
inline int run(const settings &s, serve_fn serve, start_fn start = nullptr) {
    using namespace detail;
    use_lock = s.use_lock && s.procs != 0;

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_chld;
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string sock = s.dir + "/mux", lockf = s.dir + "/mux.accept";
    if (use_lock) {
        accept_fd = open(lockf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (accept_fd < 0) {
            perror("open accept lock file");
            return 1;
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "socket path too long: %s\n", sock.c_str());
        return 1;
    }
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    unlink(sock.c_str());
    sock_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_fd < 0 || bind(sock_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(sock_fd, 32) != 0) {
        perror("socket");
        return 1;
    }
    chmod(sock.c_str(), 0777);

    // Held off until the master waits for them, so none can slip past it.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    sigprocmask(SIG_BLOCK, &term, &old);
    std::vector<pid_t> workers;
    for (int i = 1; i < s.procs; i++) {
        pid_t p = fork();
        if (p == 0) loop(s.procs, serve, start);
        if (p > 0) workers.push_back(p);
    }
    pid_t self = fork();
    if (self == 0) loop(s.procs, serve, start);  // the serving master's share, in a child
    workers.push_back(self);
    while (!stop) sigsuspend(&old);
    for (pid_t p : workers) kill(p, SIGTERM);
    for (pid_t p : workers) waitpid(p, nullptr, 0);
    unlink(sock.c_str());
    if (use_lock) unlink(lockf.c_str());
    return 0;
}

}  // namespace floor_server
