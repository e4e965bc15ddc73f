// The floor server: speaks the daemon's protocol and answers every request
// "OK" at once, with the daemon's process model (a pool of N processes with or
// without the accept lock, or one child per connection) and its listen
// backlog, doing the least a server of the protocol can: one read of the
// whole request once it has arrived, one write of the reply. What it reaches
// is the best any daemon could do here.
//
//   credgated-floor -m DIR [-n PROCS] [-l] [-F]
// -F reads field by field and writes the reply in two parts instead: a second
// reference only, the pattern of a naive server.
// Creates DIR/mux, serves until SIGTERM or SIGINT, then stops its processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils.h"

namespace {

constexpr size_t MAX_FIELD = 256;

int sock_fd = -1;
int accept_fd = -1;
bool use_lock = true;
bool by_field = false;
volatile sig_atomic_t stop = 0;  // master only

void on_term(int) { stop = 1; }
void on_chld(int) {
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

int accept_lock(short type) {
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

// A naive server: a length, then the bytes, for each field; two writes.
void serve_fields(int conn) {
    char fields[4][MAX_FIELD + 1];
    for (auto &f : fields) {
        unsigned char hdr[2];
        if (rx_rec(conn, hdr, 2) != 2) return;
        size_t n = (static_cast<size_t>(hdr[0]) << 8) | hdr[1];
        if (n > MAX_FIELD) return;
        if (rx_rec(conn, f, n) != static_cast<ssize_t>(n)) return;
        f[n] = '\0';
    }
    static const unsigned char len[2] = {0, 2};
    if (tx_rec(conn, len, 2) == 2) tx_rec(conn, "OK", 2);
}

// Bytes a request of four counted strings needs, given what has arrived:
// 0 when it is whole.
size_t missing(const unsigned char *buf, size_t have) {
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

// The least work: read until the request is whole (one read when it arrived
// in one piece), answer "OK" in one write.
void serve(int conn) {
    if (by_field) return serve_fields(conn);
    unsigned char buf[4 * (2 + MAX_FIELD)];
    size_t have = 0;
    do {
        ssize_t n = read(conn, buf + have, sizeof buf - have);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
    } while (missing(buf, have) != 0 && have < sizeof buf);
    static const char reply[4] = {0, 2, 'O', 'K'};
    ssize_t w = write(conn, reply, sizeof reply);
    (void)w;
}

[[noreturn]] void loop(int procs) {
    // A serving process has nothing to clean up: SIGTERM ends it wherever it is.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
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
            serve(conn);
            close(conn);
            _exit(0);
        }
        close(conn);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir;
    int procs = 5;
    int c;
    while ((c = getopt(argc, argv, "m:n:lF")) != -1) {
        switch (c) {
            case 'm':
                dir = optarg;
                break;
            case 'n':
                procs = atoi(optarg);
                break;
            case 'l':
                use_lock = false;
                break;
            case 'F':
                by_field = true;
                break;
            default:
                fprintf(stderr, "usage: credgated-floor -m DIR [-n PROCS] [-l] [-F]\n");
                return 1;
        }
    }
    if (dir.empty() || procs < 0) {
        fprintf(stderr, "usage: credgated-floor -m DIR [-n PROCS] [-l] [-F]\n");
        return 1;
    }
    flags = FLAG_STDERR;
    if (procs == 0) use_lock = false;

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_chld;
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string sock = dir + "/mux", lockf = dir + "/mux.accept";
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
    for (int i = 1; i < procs; i++) {
        pid_t p = fork();
        if (p == 0) loop(procs);
        if (p > 0) workers.push_back(p);
    }
    pid_t self = fork();
    if (self == 0) loop(procs);  // the serving master's share, in a child so we can clean up
    workers.push_back(self);
    while (!stop) sigsuspend(&old);
    for (pid_t p : workers) kill(p, SIGTERM);
    for (pid_t p : workers) waitpid(p, nullptr, 0);
    unlink(sock.c_str());
    if (use_lock) unlink(lockf.c_str());
    return 0;
}
