#include "ctl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch.h"
#include "flush.h"
#include "runfiles.h"
#include "runtime.h"
#include "stats.h"
#include "utils.h"

namespace {

char *ctl_path = nullptr;
int ctl_fd = -1;
runfile_id ctl_id;
pid_t ctl_pid = -1;
int64_t ctl_started_at = 0;  // monotonic ms
bool ctl_given_up = false;

std::string esc(std::string_view v) {
    char buf[ESC_BUF_LEN];
    return escape_ctl(v, buf, sizeof buf);
}

// ---------------------------------------------------------------- commands

std::string cmd_stats(const ctl_request &) {
    stats_sum s;
    stats_read(&s);
    return "OK\n" + stats_format_table(s, auth_mech ? auth_mech->name : "none");
}

std::string cmd_prometheus(const ctl_request &) {
    stats_sum s;
    stats_read(&s);
    return "OK\n" + stats_format_prometheus(s, auth_mech ? auth_mech->name : "none");
}

std::string flushed_text(long n) {
    char buf[96];
    snprintf(buf, sizeof buf, "OK\nflushed %ld entr%s%s\n", n, n == 1 ? "y" : "ies",
             (flags & FLAG_CACHE) ? "" : " (the credential cache is off: no -c)");
    return buf;
}

std::string cmd_flush(const ctl_request &r) {
    std::string user(r.argv[1]), realm, service;
    flush_target t;
    t.user = user.c_str();
    if (r.argc > 2) {
        realm.assign(r.argv[2]);
        t.realm = realm.c_str();
    }
    if (r.argc > 3) {
        service.assign(r.argv[3]);
        t.service = service.c_str();
    }
    long n = flush_run(t);
    logger(LOG_INFO, "ctl_flush", "flushed %ld: [user=%s] [realm=%s] [service=%s]", n,
           esc(user).c_str(), r.argc > 2 ? esc(realm).c_str() : "(any)",
           r.argc > 3 ? esc(service).c_str() : "(any)");
    return flushed_text(n);
}

std::string cmd_flush_all(const ctl_request &) {
    flush_target t;
    t.all = true;
    long n = flush_run(t);
    logger(LOG_INFO, "ctl_flush", "flushed %ld: all", n);
    return flushed_text(n);
}

struct ctl_command {
    const char *name;
    int min_args, max_args;  // besides the command
    std::string (*run)(const ctl_request &);
};
const ctl_command ctl_commands[] = {
    {"stats", 0, 0, cmd_stats},
    {"prometheus", 0, 0, cmd_prometheus},
    {"flush", 1, 3, cmd_flush},
    {"flush-all", 0, 0, cmd_flush_all},
};

// ---------------------------------------------------------------- the process

// Reads a request until it is whole, malformed or CTL_TIMEOUT_MS have passed.
int read_request(int fd, unsigned char *buf, size_t cap, size_t *have, ctl_request *r) {
    int64_t deadline = now_ms() + CTL_TIMEOUT_MS;
    for (;;) {
        int st = ctl_parse(buf, *have, r);
        if (st != 0 || *have == cap) return st == 0 ? -1 : st;
        int64_t left = deadline - now_ms();
        if (left <= 0) return 0;
        struct pollfd p {
            fd, POLLIN, 0
        };
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = read(fd, buf + *have, cap - *have);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return 0;
        *have += static_cast<size_t>(n);
    }
}

void write_reply(int fd, const std::string &text) {
    int64_t deadline = now_ms() + CTL_TIMEOUT_MS;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        int64_t left = deadline - now_ms();
        if (n < 0 && errno == EAGAIN && left > 0) {
            struct pollfd p {
                fd, POLLOUT, 0
            };
            poll(&p, 1, static_cast<int>(left));
            continue;
        }
        return;
    }
}

// The request is read whole before any answer, a refusal included: a reply
// sent over unread bytes would reach the client as a reset.
void serve_one(int fd) {
    unsigned char buf[1 + CTL_MAX_ARGS * (2 + CTL_MAX_ARG)];
    size_t have = 0;
    ctl_request r;
    int st = read_request(fd, buf, sizeof buf, &have, &r);
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != geteuid())) {
        write_reply(fd, "NO permission denied: only root may read the counters or flush\n");
        logger(LOG_NOTICE, "ctl_serve", "control request refused to uid %ld",
               static_cast<long>(static_cast<int>(cred.uid)));
    } else if (st < 0) {
        write_reply(fd, "NO malformed request\n");
    } else if (st > 0) {
        write_reply(fd, ctl_answer(r));
    }
    wipe(buf, have);
}

int accept_call(void *) { return accept4(ctl_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

[[noreturn]] void ctl_serve() {
    for (;;) {
        shutdown_check();
        int fd = interruptible(accept_call, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            int err = errno;
            logger(LOG_ERR, "ctl_serve", "control socket accept failure");
            logger(LOG_ERR, "ctl_serve", "accept: %s", strerror(err));
            poll(nullptr, 0, 1000);
            continue;
        }
        serve_one(fd);
        close(fd);
    }
}

}  // namespace

int ctl_parse(const unsigned char *buf, size_t len, ctl_request *out) {
    *out = ctl_request{};
    if (len < 1) return 0;
    int n = buf[0];
    if (n < 1 || n > CTL_MAX_ARGS) return -1;
    size_t pos = 1;
    for (int i = 0; i < n; i++) {
        if (len - pos < 2) return 0;
        size_t l = (static_cast<size_t>(buf[pos]) << 8) | buf[pos + 1];
        if (l > CTL_MAX_ARG) return -1;
        pos += 2;
        if (len - pos < l) return 0;
        out->argv[i] = std::string_view(reinterpret_cast<const char *>(buf + pos), l);
        if (out->argv[i].find('\0') != std::string_view::npos) return -1;
        pos += l;
    }
    out->argc = n;
    return pos == len ? 1 : -1;
}

std::string ctl_answer(const ctl_request &r) {
    for (const ctl_command &c : ctl_commands) {
        if (r.argv[0] != c.name) continue;
        if (r.argc - 1 < c.min_args || r.argc - 1 > c.max_args)
            return std::string("NO wrong number of arguments for ") + c.name + "\n";
        if (c.run == cmd_flush && r.argv[1].empty()) return "NO empty user name\n";
        return c.run(r);
    }
    return "NO unknown command: " + esc(r.argv[0]) + "\n";
}

namespace {
// Binds RUN/ctl; record: a file the start made (removed if it fails).
int bind_socket(bool record) {
    char e[ESC_BUF_LEN];
    if (!ctl_path) ctl_path = path_in_run("ctl_init", (std::string("/") + CTL_SOCKET_NAME).c_str());
    if (!ctl_path) return -1;
    unlink(ctl_path);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    size_t plen = strlen(ctl_path);
    if (plen >= sizeof a.sun_path) {
        logger(LOG_ERR, "ctl_init", "control socket path too long: %s",
               escape_ctl(ctl_path, e, sizeof e));
        return -1;
    }
    memcpy(a.sun_path, ctl_path, plen + 1);
    ctl_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ctl_fd < 0) {
        int err = errno;
        logger(LOG_ERR, "ctl_init", "could not create the control socket");
        logger(LOG_ERR, "ctl_init", "socket: %s", strerror(err));
        return -1;
    }
    auto fail = [&](const char *call) {
        int err = errno;
        logger(LOG_ERR, "ctl_init", "could not set up the control socket: %s",
               escape_ctl(ctl_path, e, sizeof e));
        logger(LOG_ERR, "ctl_init", "%s: %s", call, strerror(err));
        close(ctl_fd);
        ctl_fd = -1;
        return -1;
    };
    // Bound under the mask 077, then 0600: root's alone from the start.
    if (bind(ctl_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return fail("bind");
    if (runfile_id_of_path(ctl_path, &ctl_id) && record) runfile_created(ctl_path, ctl_id);
    if (fchmodat(AT_FDCWD, ctl_path, 0600, AT_SYMLINK_NOFOLLOW) != 0) return fail("chmod");
    if (listen(ctl_fd, 8) != 0) return fail("listen");
    if (verbose())
        logger(LOG_DEBUG, "ctl_init", "control socket: %s", escape_ctl(ctl_path, e, sizeof e));
    return 0;
}
}  // namespace

int ctl_init() { return bind_socket(true); }

void ctl_start(void (*in_child)()) {
    if (ctl_fd < 0) return;
    // The new process closes its end once it bears its name, which the parent
    // waits for (briefly): whoever lists the daemon's processes from then on
    // tells it from the serving ones.
    int named[2];
    if (pipe2(named, O_CLOEXEC) != 0) named[0] = named[1] = -1;
    pid_t pid = have_baby();
    if (pid < 0) {
        logger(LOG_ERR, "ctl_start", "no control process: credgatedctl cannot reach this daemon");
        for (int fd : named)
            if (fd >= 0) close(fd);
        return;
    }
    if (pid == 0) {
        prctl(PR_SET_NAME, "credgated-ctl");
        if (named[0] >= 0) {
            close(named[0]);
            close(named[1]);
        }
        if (in_child) in_child();
        ctl_serve();
    }
    if (named[0] >= 0) {
        close(named[1]);
        struct pollfd p {
            named[0], POLLIN, 0
        };
        poll(&p, 1, 1000);
        close(named[0]);
    }
    // The listening socket is the control process's alone: no serving process
    // forked from here on holds it.
    close(ctl_fd);
    ctl_fd = -1;
    ctl_pid = pid;
    ctl_started_at = now_ms();
    stats_exempt_child(pid);
}

bool ctl_reaped(void (*in_child)()) {
    if (!stats_exempt_ended()) return false;
    ctl_pid = -1;
    if (shutdown_pending() || ctl_given_up) return true;
    if (now_ms() - ctl_started_at < 1000) {
        // Ending as soon as it starts: another would do the same.
        ctl_given_up = true;
        logger(LOG_ERR, "ctl_start", "the control process keeps ending: not started again");
        return true;
    }
    logger(LOG_WARNING, "ctl_start", "the control process ended: starting another");
    if (bind_socket(false) == 0) ctl_start(in_child);
    return true;
}

bool ctl_running() { return ctl_pid > 0; }

void ctl_cleanup() {
    if (ctl_fd >= 0) close(ctl_fd);
    ctl_fd = -1;
    if (ctl_path) {
        runfile_unlink(ctl_path, ctl_id);
        if (verbose()) logger(LOG_DEBUG, "ctl_cleanup", "control socket removed: %s", ctl_path);
    }
}
