#include "ipc_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache.h"
#include "ctl.h"
#include "dispatch.h"
#include "guard.h"
#include "runfiles.h"
#include "runtime.h"
#include "stats.h"
#include "utils.h"

const char *const ipc_field_names[4] = {"login", "password", "service", "realm"};

ipc_parse_status ipc_parse_request(const unsigned char *buf, size_t len, ipc_request *out) {
    *out = ipc_request{};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (len - pos < 2) return IPC_PARSE_INCOMPLETE;
        size_t n = (static_cast<size_t>(buf[pos]) << 8) | buf[pos + 1];
        if (n > static_cast<size_t>(MAX_REQ_LEN)) {
            out->bad = i;
            return IPC_PARSE_TOO_LONG;
        }
        pos += 2;
        if (len - pos < n) return IPC_PARSE_INCOMPLETE;
        out->field[i] = std::string_view(reinterpret_cast<const char *>(buf + pos), n);
        pos += n;
    }
    for (int i = 0; i < 2; ++i) {
        if (out->field[i].empty()) {
            out->bad = i;
            return IPC_PARSE_EMPTY;
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (out->field[i].find('\0') != std::string_view::npos) {
            out->bad = i;
            return IPC_PARSE_NUL;
        }
    }
    return IPC_PARSE_COMPLETE;
}

namespace {
char *accept_file = nullptr;
int accept_fd = -1;
char *sock_file = nullptr;
int sock_fd = -1;
runfile_id sock_id;
struct sockaddr_un server;

// Reply writes give up at this time (monotonic ms); 0 means no limit.
int64_t reply_deadline = 0;

// Milliseconds left until deadline, for poll: at least 0.
int ms_left(int64_t deadline) {
    int64_t left = deadline - now_ms();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Two LOG_ERR lines for a failed call in ipc_init, then the start-up failure.
[[noreturn]] void init_fail(const char *what, const char *arg, const char *call, int err) {
    if (arg)
        logger(LOG_ERR, "ipc_init", what, arg);
    else
        logger(LOG_ERR, "ipc_init", "%s", what);
    logger(LOG_ERR, "ipc_init", "%s: %s", call, strerror(err));
    startup_fail();
}

struct flock accept_byte(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    return l;
}

int lock_call(void *arg) { return fcntl(accept_fd, F_SETLKW, static_cast<struct flock *>(arg)); }

void lock_failed(const char *fn, const char *failure, int err) {
    logger(LOG_ERR, fn, "%s", failure);
    logger(LOG_ERR, fn, "fcntl: %s", strerror(err));
}

// Takes the accept lock without waiting: 1 when taken, 0 when another process
// holds it, -1 on a failure (logged).
int try_accept_lock() {
    struct flock l = accept_byte(F_WRLCK);
    if (fcntl(accept_fd, F_SETLK, &l) == 0) {
        if (verbose()) logger(LOG_DEBUG, "get_accept_lock", "acquired accept lock");
        return 1;
    }
    if (errno == EAGAIN || errno == EACCES || errno == EINTR) return 0;
    lock_failed("get_accept_lock", "could not acquire accept lock", errno);
    return -1;
}

// A reply that cannot be written is a client that closed before its answer,
// which any local user can repeat as fast as the daemon answers: the pair
// of lines goes through the logger's repeat limit as one.
void write_failed(int err) {
    if (!logger_admit(LOG_ERR, "tx_rec", "write failure")) return;
    logger_always(LOG_ERR, "tx_rec", "write failure");
    logger_always(LOG_ERR, "tx_rec", "write: %s", strerror(err));
}

// Writes all of the vectors before reply_deadline; the socket may be
// non-blocking. Logs a failed write as the transfer routines do (bounded by
// the repeat limit).
bool write_all(int conn, struct iovec *iov, int iovcnt) {
    for (;;) {
        while (iovcnt > 0 && iov[0].iov_len == 0) {
            ++iov;
            --iovcnt;
        }
        if (iovcnt == 0) return true;
        ssize_t n =
            iovcnt == 1 ? write(conn, iov[0].iov_base, iov[0].iov_len) : writev(conn, iov, iovcnt);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd p {
                    conn, POLLOUT, 0
                };
                if (poll(&p, 1, reply_deadline ? ms_left(reply_deadline) : -1) > 0) continue;
                return false;  // the client did not take its reply in time
            }
            if (errno == EINTR) continue;
            write_failed(errno);
            return false;
        }
        size_t left = static_cast<size_t>(n);
        for (; iovcnt > 0 && left > 0; ++iov, --iovcnt) {
            if (left < iov[0].iov_len) {
                iov[0].iov_base = static_cast<char *>(iov[0].iov_base) + left;
                iov[0].iov_len -= left;
                break;
            }
            left -= iov[0].iov_len;
            iov[0].iov_len = 0;
        }
    }
}

// Sends text as one counted string in one write; true when it all went out.
// A usual reply is copied behind its length, which is cheaper than gathering.
bool send_counted(int conn, const char *text, size_t n) {
    unsigned char hdr[2] = {static_cast<unsigned char>((n >> 8) & 0xff),
                            static_cast<unsigned char>(n & 0xff)};
    unsigned char one[2 + 256];
    if (n <= sizeof one - 2) {
        memcpy(one, hdr, 2);
        memcpy(one + 2, text, n);
        struct iovec iov[1] = {{one, 2 + n}};
        bool ok = write_all(conn, iov, 1);
        wipe(one, 2 + n);
        return ok;
    }
    struct iovec iov[2] = {{hdr, 2}, {const_cast<char *>(text), n}};
    return write_all(conn, iov, 2);
}

void log_response(const char *fn, const char *reply) {
    if (!verbose()) return;
    char esc[ESC_BUF_LEN];
    logger(LOG_DEBUG, fn, "response: %s", escape_ctl(reply, esc, sizeof esc));
}

// The request's fields; the password buffer is wiped whole on every way out.
struct request {
    char login[MAX_REQ_LEN + 1];
    char password[MAX_REQ_LEN + 1];
    char service[MAX_REQ_LEN + 1];
    char realm[MAX_REQ_LEN + 1];
    ~request() { wipe(password, sizeof password); }
};

void copy_field(char *dst, std::string_view v) {
    memcpy(dst, v.data(), v.size());
    dst[v.size()] = '\0';
}

int64_t deadline_of(const ipc_conn &c);
uid_t peer_uid(ipc_conn &c);
int parked_of(uid_t uid);

// Lets an uncached check run, or records that its request waits.
bool admit_conn(void *ctx, const char *user, const char *realm) {
    ipc_conn &c = *static_cast<ipc_conn *>(ctx);
    uid_t uid = peer_uid(c);
    int64_t now = now_ms();
    // A uid with its parked replies at the bound here gets no further check
    // until one has gone out: a wide spray waits its delays instead of
    // pushing the oldest reply out early.
    if (parked_of(uid) < IPC_PARKED_PER_UID &&
        guard_admit(uid, user, realm, c.deferred ? now - c.deferred_since : 0)) {
        if (c.deferred) guard_unwait(uid);
        c.deferred = false;
        return true;
    }
    if (!c.deferred) {
        guard_wait(uid);
        stats_add(STATS_DEFERRED);
        c.deferred_since = now;
    }
    c.deferred = true;
    return false;
}

// How long a deferred check waits before it asks for admission again (ms).
constexpr int64_t DEFER_RETRY_MS = 10;

enum serve_outcome { SERVE_DONE, SERVE_PARKED };

// Answers a request as ipc_parse_request found it. Every "NO" goes out
// before its log line, so a slow system log never delays a client. A reply
// owed a delay, or a check that must wait for admission, is left in the
// connection (SERVE_PARKED: c.parked or c.deferred, due at c.release_at).
serve_outcome serve_request(ipc_conn &c) {
    int conn = c.fd;
    const ipc_parse_status st = c.st;
    const ipc_request &r = c.req;
    char text[64];
    switch (st) {
        case IPC_PARSE_INCOMPLETE:
            return SERVE_DONE;
        case IPC_PARSE_TOO_LONG:
            stats_add(STATS_REQUESTS);
            stats_add(STATS_NO_INPUT);
            send_no(conn, "");
            logger(LOG_ERR, "do_request", "%s exceeded MAX_REQ_LEN: %d", ipc_field_names[r.bad],
                   MAX_REQ_LEN);
            return SERVE_DONE;
        case IPC_PARSE_EMPTY:
        case IPC_PARSE_NUL:
            stats_add(STATS_REQUESTS);
            stats_add(STATS_NO_INPUT);
            if (st == IPC_PARSE_EMPTY)
                snprintf(text, sizeof text, "NULL %s received", ipc_field_names[r.bad]);
            else
                snprintf(text, sizeof text, "NUL byte in %s received", ipc_field_names[r.bad]);
            send_no(conn, text);
            logger(LOG_ERR, "do_request", "%s", text);
            return SERVE_DONE;
        case IPC_PARSE_COMPLETE:
            break;
    }
    request req;
    copy_field(req.login, r.field[0]);
    copy_field(req.password, r.field[1]);
    copy_field(req.service, r.field[2]);
    copy_field(req.realm, r.field[3]);
    auth_note note;
    auth_gate gate{admit_conn, &c};
    char *verdict = do_auth_noted(req.login, req.password, req.service, req.realm, &note, &gate);
    wipe(req.password, sizeof req.password);
    if (note.deferred) {
        c.release_at = now_ms() + DEFER_RETRY_MS;
        return SERVE_PARKED;
    }
    if (!verdict) {
        send_no(conn, "NULL response from mechanism");
        return SERVE_DONE;
    }
    size_t n = strlen(verdict);
    serve_outcome out = SERVE_DONE;
    if (n > 0xffff) {
        // The length field holds 16 bits: refuse rather than send a wrong length.
        send_no(conn, "response too long");
        logger(LOG_ERR, "do_request", "mechanism response too long: %zu bytes", n);
    } else if (note.delay_ms > 0 && n <= sizeof c.reply) {
        // Held back, not slept on: the process serves its other connections
        // meanwhile. Always out before the request's deadline.
        memcpy(c.reply, verdict, n);
        c.reply_len = static_cast<uint16_t>(n);
        c.release_at = std::min(now_ms() + note.delay_ms, deadline_of(c) - 500);
        c.parked = true;
        out = SERVE_PARKED;
    } else if (send_counted(conn, verdict, n)) {
        log_response("do_request", verdict);
    }
    auth_note_log(&note);
    wipe(verdict, n);
    free(verdict);
    return out;
}

// Sends a parked connection's reply now; the caller drops the connection.
void release_reply(ipc_conn &c) {
    if (!c.parked) return;
    if (send_counted(c.fd, c.reply, c.reply_len)) {
        if (verbose()) {
            char esc[ESC_BUF_LEN];
            c.reply[std::min<size_t>(c.reply_len, sizeof c.reply - 1)] = '\0';
            logger(LOG_DEBUG, "do_request", "response: %s", escape_ctl(c.reply, esc, sizeof esc));
        }
    }
    wipe(c.reply, sizeof c.reply);
    c.parked = false;
}

// ---------------------------------------------------------------- the loop

ipc_conn slots[IPC_MAX_CONNS];
int slots_used = 0;
uint64_t accepts = 0;  // connections this process has taken: the next one's order

constexpr uint64_t TAG_LISTEN = ~0ULL;
constexpr uint64_t TAG_SIGNAL = ~1ULL;

int ep_conns = -1;   // connections (and the SIGCHLD descriptor in the master)
int ep_holder = -1;  // the same plus the listening socket: the accept lock holder's set
int sig_fd = -1;     // SIGCHLD, master only
bool lock_mode = false;
bool have_lock = false;
bool listen_watched = false;  // the listening socket is in ep_conns (no accept lock)
int64_t accept_resume = 0;    // accepting pauses until then (ms)
int children = 0;             // per-connection children alive
// Without the accept lock, a process holding connections accepts from the
// blocking listening socket under this timer, which cuts short an accept4 that
// lost its connection to another process.
timer_t accept_timer;
bool have_accept_timer = false;
constexpr long GUARDED_ACCEPT_NS = 10 * 1000 * 1000;
// A request that has not arrived with its connection is waited for this long
// by a process holding nothing else, before it joins the connection set.
constexpr int FRESH_WAIT_MS = 5;
// An idle pool process's accept4 returns this often, so the master reaps.
constexpr int IDLE_ACCEPT_SECONDS = 1;
// How often, at most, a busy master looks for ended children (ms).
constexpr int64_t SIGNAL_CHECK_MS = 100;
long served = 0;        // requests this serving process has answered
bool retiring = false;  // at its count: takes no new connections
bool replaced = false;  // the master, retired, has forked its replacement
int64_t retire_at = 0;  // a retiring process waits for held requests until then (ms)
// Long enough for a request whose client has just connected to arrive.
constexpr int64_t RETIRE_GRACE_MS = 200;

int64_t deadline_of(const ipc_conn &c) {
    return c.accepted + static_cast<int64_t>(REQUEST_TIMEOUT_SECONDS) * 1000;
}

int ep_add(int ep, int fd, uint64_t tag, uint32_t events) {
    struct epoll_event ev {};
    ev.events = events;
    ev.data.u64 = tag;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

void watch(int i) {
    ipc_conn &c = slots[i];
    if (c.watched) return;
    ep_add(ep_conns, c.fd, static_cast<uint64_t>(i), EPOLLIN);
    if (ep_holder >= 0) ep_add(ep_holder, c.fd, static_cast<uint64_t>(i), EPOLLIN);
    c.watched = true;
}

// Forgets a connection: no reply, buffer wiped, descriptor closed.
void drop(int i) {
    ipc_conn &c = slots[i];
    if (c.watched) {
        // A forked child may still share the descriptor: unregister explicitly.
        epoll_ctl(ep_conns, EPOLL_CTL_DEL, c.fd, nullptr);
        if (ep_holder >= 0) epoll_ctl(ep_holder, EPOLL_CTL_DEL, c.fd, nullptr);
    }
    close(c.fd);
    wipe(c.buf, c.have);
    if (c.deferred) guard_unwait(c.uid);
    if (c.parked) wipe(c.reply, sizeof c.reply);
    c.fd = -1;
    c.have = 0;
    c.watched = false;
    c.waiting = false;
    c.parked = false;
    c.deferred = false;
    --slots_used;
}

void set_listen_watched(bool on) {
    if (on == listen_watched) return;
    if (on)
        ep_add(ep_conns, sock_fd, TAG_LISTEN,
               EPOLLIN | (num_procs != 0 ? static_cast<uint32_t>(EPOLLEXCLUSIVE) : 0u));
    else
        epoll_ctl(ep_conns, EPOLL_CTL_DEL, sock_fd, nullptr);
    listen_watched = on;
}

void release_lock() {
    if (!have_lock) return;
    rel_accept_lock();
    have_lock = false;
}

// In a child forked from the loop that serves none of these connections.
void close_held() {
    for (ipc_conn &c : slots)
        if (c.fd >= 0) close(c.fd);
}

void reap() {
    // With -n 0 the only children are the per-connection ones: once all of
    // them are reaped there is no need to ask again.
    // The control process may be among them, but is none of the children.
    int n = reap_children(
        num_procs == 0 && (flags & FLAG_DETACH) ? children + (ctl_running() ? 1 : 0) : -1);
    if (ctl_reaped(close_held)) --n;
    children = n > children ? 0 : children - n;
}

// Forks a child for a complete request (-n 0 when detached). A failed fork
// costs this connection only, and accepting pauses for a moment. Either way
// the connection is the parent's to drop; false when the fork failed.
bool hand_to_child(ipc_conn &c) {
    pid_t pid = have_baby();
    if (pid < 0) {
        accept_resume = now_ms() + 100;
        return false;
    }
    if (pid == 0) {
        // The event sets and the SIGCHLD descriptor are left to the exit: the
        // child never waits on them. Other clients' connections are not its own.
        close(sock_fd);
        for (ipc_conn &other : slots)
            if (&other != &c && other.fd >= 0) close(other.fd);
        reply_deadline = deadline_of(c);
        // This process serves only c: it may sleep out a delay or a wait.
        while (serve_request(c) == SERVE_PARKED) {
            int64_t left = std::min(c.release_at, deadline_of(c)) - now_ms();
            if (left > 0) {
                struct timespec ts {
                    static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000
                };
                nanosleep(&ts, nullptr);
            }
            if (c.parked) {
                release_reply(c);
                break;
            }
            if (shutdown_pending() || now_ms() >= deadline_of(c)) break;
        }
        wipe(c.buf, c.have);
        close(c.fd);
        // The child path of the shutdown sequence, without the libraries' exit
        // work (which only costs page faults in a process about to end).
        server_exit(0);
    }
    ++children;
    return true;
}

[[noreturn]] void serve_as_new_worker();

// Forks the pool's replacements: for each worker that retired, and once for
// the master itself when it has retired. A failed fork shrinks the pool.
void replace_retired(bool for_master) {
    int n = take_retired_workers() + (for_master ? 1 : 0);
    for (; n > 0; --n) {
        pid_t pid = have_baby();
        if (pid < 0) return;
        if (pid == 0) serve_as_new_worker();
        register_worker(pid);
    }
}

void on_readable(int i, bool fresh = false);
uid_t peer_uid(ipc_conn &c);

// Keeps a uid's parked replies in this process to IPC_PARKED_PER_UID: the
// oldest of them goes out at once, so one uid cannot fill the set.
void bound_parked(int i) {
    uid_t u = peer_uid(slots[i]);
    int count = 0, oldest = -1;
    for (int j = 0; j < IPC_MAX_CONNS; ++j) {
        ipc_conn &o = slots[j];
        if (o.fd < 0 || !o.parked || peer_uid(o) != u) continue;
        ++count;
        if (oldest < 0 || o.order < slots[oldest].order) oldest = j;
    }
    if (count > IPC_PARKED_PER_UID && oldest >= 0) {
        release_reply(slots[oldest]);
        drop(oldest);
    }
}

// Replies of uid held back in this process.
int parked_of(uid_t uid) {
    int n = 0;
    for (ipc_conn &o : slots)
        if (o.fd >= 0 && o.parked && peer_uid(o) == uid) ++n;
    return n;
}

// One more request answered by this pool process: at its count it retires.
void count_served() {
    if (num_procs != 0 && ++served >= worker_max_requests && !retiring) {
        retiring = true;
        retire_at = now_ms() + RETIRE_GRACE_MS;
    }
}

// Ends a process at its request count, once its held connections are
// served or the grace has passed. Requests still arriving then are dropped,
// as when the connection set is full: waiting for their deadlines would hold
// this process's place in the pool, and the whole pool reaches its count at
// about the same time.
void retire() {
    for (int i = 0; i < IPC_MAX_CONNS; ++i) {
        if (slots[i].fd < 0) continue;
        if (slots[i].parked) {
            release_reply(slots[i]);  // early rather than never
            drop(i);
        } else if (!slots[i].deferred) {
            on_readable(i);
        }
    }
    for (int i = 0; i < IPC_MAX_CONNS; ++i)
        if (slots[i].fd >= 0) {
            stats_add(STATS_DROP_RETIRING);
            drop(i);
        }
    release_lock();
    if (!(flags & FLAG_MASTER)) {
        if (verbose()) logger(LOG_DEBUG, "ipc_loop", "worker retired after %ld requests", served);
        cache_flush_counts();
        _exit(WORKER_RETIRED);
    }
    if (verbose()) logger(LOG_DEBUG, "ipc_loop", "master stops serving after %ld requests", served);
    replaced = true;
    set_master_serves(false);
    replace_retired(true);
}

// A retired master whose last worker has gone, however it ended: a fresh
// worker serves, or, when none can be forked, the master itself again.
void serve_again() {
    pid_t pid = have_baby();
    if (pid == 0) serve_as_new_worker();
    if (pid > 0) {
        register_worker(pid);
        logger(LOG_WARNING, "ipc_loop", "no process served: forked worker %lu",
               static_cast<unsigned long>(pid));
        return;
    }
    logger(LOG_WARNING, "ipc_loop",
           "no process served and no worker could be forked: the master serves again");
    retiring = replaced = false;
    served = 0;
    set_master_serves(true);
}

// Takes one step of connection i's request (do_request) and does what it
// leaves to the connection set.
void on_readable(int i, bool fresh) {
    ipc_conn &c = slots[i];
    switch (do_request(c, fresh)) {
        case IPC_STEP_MORE:
            watch(i);
            return;
        case IPC_STEP_HELD:
            // At the bound: the request waits (unwatched) until a child ends.
            if (c.watched) {
                epoll_ctl(ep_conns, EPOLL_CTL_DEL, c.fd, nullptr);
                c.watched = false;
            }
            c.waiting = true;
            return;
        case IPC_STEP_PARKED:
            if (c.watched) {
                epoll_ctl(ep_conns, EPOLL_CTL_DEL, c.fd, nullptr);
                if (ep_holder >= 0) epoll_ctl(ep_holder, EPOLL_CTL_DEL, c.fd, nullptr);
                c.watched = false;
            }
            if (c.parked) bound_parked(i);
            return;
        case IPC_STEP_GONE:
            stats_add(STATS_DROP_CLOSED);
            drop(i);
            return;
        case IPC_STEP_DONE:
            drop(i);
            return;
    }
}

// A delayed reply or a deferred check that is due: the reply goes out, the
// check is tried again (the cache first).
void on_due(int i) {
    ipc_conn &c = slots[i];
    if (c.parked) {
        release_reply(c);
        drop(i);
        return;
    }
    reply_deadline = deadline_of(c);
    if (serve_request(c) == SERVE_DONE) {
        drop(i);
        count_served();
    } else if (c.parked) {
        count_served();
        bound_parked(i);
    }
}

// The peer's uid of connection c, asked of the kernel once. A connection
// whose uid cannot be had counts as one user's (uid -1).
uid_t peer_uid(ipc_conn &c) {
    if (!c.uid_known) {
        struct ucred cred {};
        socklen_t len = sizeof cred;
        c.uid = getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
                    ? cred.uid
                    : static_cast<uid_t>(-1);
        c.uid_known = true;
    }
    return c.uid;
}

// The connection a full set drops for a new one: the oldest incomplete
// connection of the local user that holds the most incomplete ones (of two
// such users, the one whose oldest is older). Peer uids are asked for only
// here, so a set that never fills costs no system call for them. A set of
// whole requests held for a child (-n 0) drops its oldest.
int crowded_slot() {
    // Per uid, kept at the index of its first connection: how many, and the oldest.
    int count[IPC_MAX_CONNS] = {};
    int oldest[IPC_MAX_CONNS];
    for (int i = 0; i < IPC_MAX_CONNS; ++i) {
        if (slots[i].fd < 0 || slots[i].waiting || slots[i].parked || slots[i].deferred) continue;
        uid_t u = peer_uid(slots[i]);
        int first = i;
        for (int j = 0; j < i; ++j)
            if (count[j] > 0 && slots[j].uid == u) {
                first = j;
                break;
            }
        if (count[first]++ == 0 || slots[i].order < slots[oldest[first]].order) oldest[first] = i;
    }
    int best = -1, best_count = 0;
    for (int i = 0; i < IPC_MAX_CONNS; ++i)
        if (count[i] > best_count || (count[i] > 0 && count[i] == best_count &&
                                      slots[oldest[i]].order < slots[best].order)) {
            best = oldest[i];
            best_count = count[i];
        }
    if (best >= 0) return best;
    for (int i = 0; i < IPC_MAX_CONNS; ++i)
        if (slots[i].fd >= 0 && (best < 0 || slots[i].order < slots[best].order)) best = i;
    return best;
}

int accept_call(void *) {
    // The peer's address is of no use: a client of this socket has none.
    return accept4(sock_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void arm_accept_timer(long ns) {
    struct itimerspec t {};
    t.it_value.tv_nsec = ns;
    timer_settime(accept_timer, 0, &t, nullptr);
}

// How accept_one may wait: not at all (the listening socket said it has a
// connection for this process alone), as long as it takes (an idle process),
// or briefly (a process holding connections, without the accept lock).
enum accept_wait { ACCEPT_READY, ACCEPT_BLOCK, ACCEPT_GUARDED };

// Accepts one connection and reads what it has sent; false when none was taken.
bool accept_one(accept_wait how) {
    int fd;
    if (how == ACCEPT_READY) {
        fd = accept_call(nullptr);
    } else if (how == ACCEPT_BLOCK) {
        fd = interruptible(accept_call, nullptr);
    } else {
        arm_accept_timer(GUARDED_ACCEPT_NS);
        fd = interruptible(accept_call, nullptr);
        int err = errno;
        arm_accept_timer(0);
        errno = err;
    }
    if (fd < 0) {
        // Another process took it, or the client left: back to waiting.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return false;
        int err = errno;
        logger(LOG_ERR, "ipc_loop", "socket accept failure");
        logger(LOG_ERR, "ipc_loop", "accept: %s", strerror(err));
        // Held connections are still served meanwhile; the lock goes to another.
        accept_resume = now_ms() + 5000;
        release_lock();
        return false;
    }
    // The next process may accept while this one reads and serves.
    release_lock();
    if (slots_used == IPC_MAX_CONNS) {
        int v = crowded_slot();
        if (!slots[v].parked) stats_add(STATS_DROP_FULL);
        release_reply(slots[v]);  // a parked reply goes out early, never lost
        drop(v);
    }
    int i = 0;
    while (slots[i].fd >= 0) ++i;
    slots[i].fd = fd;
    slots[i].have = 0;
    slots[i].accepted = now_ms();
    slots[i].order = accepts++;
    slots[i].uid_known = false;
    slots[i].watched = false;
    slots[i].waiting = false;
    slots[i].st = IPC_PARSE_INCOMPLETE;
    ++slots_used;
    on_readable(i, true);
    return true;
}

void on_accept_timer(int) {}  // only ends an accept4 with EINTR

// A pool process holding no connection waits for the next one blocked in
// accept4 (after the accept lock, when there is one): the kernel wakes one
// such waiter per connection, and nothing else is paid. The master lets
// SIGCHLD in for the lock wait alone, so that a worker's end is seen when it
// happens; a jump out of that wait at worst leaves the lock taken, which the
// next try finds. Its accept4 keeps SIGCHLD out, as a jump there could lose a
// connection just accepted: the listening socket's receive time-out ends that
// wait each IDLE_ACCEPT_SECONDS instead.
void idle_accept() {
    cache_flush_counts();  // this process's hits reach the header before it waits
    if (lock_mode && !have_lock) {
        bool master = (flags & FLAG_MASTER) && num_procs > 1;
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        if (master) sigprocmask(SIG_UNBLOCK, &s, nullptr);
        int r = get_accept_lock();
        if (master) sigprocmask(SIG_BLOCK, &s, nullptr);
        if (r != 0) {
            if (!shutdown_pending() && !chld_pending())
                accept_resume = now_ms() + 5000;  // a failed lock pauses accepting
            return;
        }
        have_lock = true;
    }
    accept_one(ACCEPT_BLOCK);
}

struct wait_args {
    int ep;
    struct epoll_event *events;
    int max;
    int timeout;
};
int wait_call(void *arg) {
    auto *a = static_cast<wait_args *>(arg);
    return epoll_wait(a->ep, a->events, a->max, a->timeout);
}

// Empties the SIGCHLD descriptor (SIGCHLD does not queue: one read does it);
// true when a signal was there.
bool signal_read() {
    struct signalfd_siginfo si;
    return read(sig_fd, &si, sizeof si) > 0;
}

void loop_setup() {
    lock_mode = (flags & FLAG_ACCEPT_LOCK) != 0;
    ep_conns = epoll_create1(EPOLL_CLOEXEC);
    if (lock_mode) {
        ep_holder = epoll_create1(EPOLL_CLOEXEC);
        if (ep_holder >= 0) ep_add(ep_holder, sock_fd, TAG_LISTEN, EPOLLIN);
    }
    if (ep_conns < 0 || (lock_mode && ep_holder < 0)) {
        int err = errno;
        logger(LOG_ERR, "ipc_loop", "could not create the connection set");
        logger(LOG_ERR, "ipc_loop", "epoll_create1: %s", strerror(err));
        exit(1);
    }
    if (flags & FLAG_MASTER) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        sig_fd = signalfd(-1, &s, SFD_NONBLOCK | SFD_CLOEXEC);
        if (sig_fd >= 0) {
            ep_add(ep_conns, sig_fd, TAG_SIGNAL, EPOLLIN);
            if (ep_holder >= 0) ep_add(ep_holder, sig_fd, TAG_SIGNAL, EPOLLIN);
        }
        reap();  // anything that ended before the descriptor existed
    }
    if (num_procs != 0 && !lock_mode && !have_accept_timer) {
        struct sigaction act {};
        act.sa_handler = on_accept_timer;
        sigemptyset(&act.sa_mask);
        sigaction(SIGRTMIN, &act, nullptr);
        struct sigevent ev {};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGRTMIN;
        if (timer_create(CLOCK_MONOTONIC, &ev, &accept_timer) != 0) {
            int err = errno;
            logger(LOG_ERR, "ipc_loop", "could not create the accept timer");
            logger(LOG_ERR, "ipc_loop", "timer_create: %s", strerror(err));
            exit(1);
        }
        have_accept_timer = true;
    }
}
}  // namespace

void ipc_init() {
    if (num_procs == 0) flags &= ~FLAG_ACCEPT_LOCK;
    if (flags & FLAG_ACCEPT_LOCK) {
        accept_file = path_in_run("ipc_init", "/mux.accept");
        if (!accept_file) exit(1);
        // Made afresh: a process of an earlier daemon that has not ended yet may
        // still hold the lock on the old file, and must not block this one.
        runfile_id id;
        accept_fd = runfile_open(accept_file, RUNFILE_FRESH, 0600, &id);
        if (accept_fd < 0) {
            int err = errno;
            logger(LOG_ERR, "ipc_init", "could not open accept lock file: %s", accept_file);
            logger(LOG_ERR, "ipc_init", "open: %s", runfile_strerror(err));
            exit(1);
        }
        runfile_created(accept_file, id);
        if (verbose()) logger(LOG_DEBUG, "ipc_init", "using accept lock file: %s", accept_file);
    }

    detach_tty();
    // Named before the socket exists, so whoever sees the socket sees it named.
    ctl_start(nullptr);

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

    // A pool's idle processes wait for connections blocked in accept4. With
    // -n 0 the master alone accepts, from its connection set.
    sock_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (num_procs == 0 ? SOCK_NONBLOCK : 0), 0);
    if (sock_fd < 0) init_fail("could not create socket", nullptr, "socket", errno);
    umask(0);
    if (bind(sock_fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0)
        init_fail("could not bind to socket: %s", sock_file, "bind", errno);
    if (runfile_id_of_path(sock_file, &sock_id)) runfile_created(sock_file, sock_id);
    // Never through a link put in its place since the bind.
    if (fchmodat(AT_FDCWD, sock_file, 0777, AT_SYMLINK_NOFOLLOW) != 0)
        init_fail("could not chmod socket: %s", sock_file, "chmod", errno);
    fchmod(sock_fd, 0777);
    umask(077);
    if (num_procs != 0) {
        struct timeval tv {
            IDLE_ACCEPT_SECONDS, 0
        };
        setsockopt(sock_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    if (listen(sock_fd, 32) != 0)
        init_fail("could not listen on socket: %s", sock_file, "listen", errno);
    logger(LOG_INFO, "ipc_init", "listening on socket: %s", sock_file);
    if (num_procs != 0) flags |= FLAG_WORKER_POOL;
    // Shared by every process forked from here on.
    logger_limit_start();
    startup_report(0);
}

int get_accept_lock() {
    if (!(flags & FLAG_ACCEPT_LOCK)) return 0;
    struct flock l = accept_byte(F_WRLCK);
    errno = 0;
    int r;
    while ((r = interruptible(lock_call, &l)) != 0 && errno == EINTR)
        if (shutdown_pending() || chld_pending()) return -1;
    if (r != 0) {
        lock_failed("get_accept_lock", "could not acquire accept lock", errno);
        return -1;
    }
    if (verbose()) logger(LOG_DEBUG, "get_accept_lock", "acquired accept lock");
    return 0;
}

int rel_accept_lock() {
    if (!(flags & FLAG_ACCEPT_LOCK)) return 0;
    struct flock l = accept_byte(F_UNLCK);
    errno = 0;
    int r;
    while ((r = fcntl(accept_fd, F_SETLKW, &l)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        lock_failed("rel_accept_lock", "could not release accept lock", errno);
        return -1;
    }
    if (verbose()) logger(LOG_DEBUG, "rel_accept_lock", "released accept lock");
    return 0;
}

void ipc_loop() {
    loop_setup();
    struct epoll_event events[IPC_MAX_CONNS + 2];
    int64_t next_signal_check = 0;
    for (;;) {
        shutdown_check();
        if (chld_pending()) reap();
        int64_t now = now_ms();
        const int report_due = logger_limit_report();
        // A master that goes from one accept4 to the next never waits on the
        // SIGCHLD descriptor: it looks at it now and then.
        if (sig_fd >= 0 && now >= next_signal_check) {
            next_signal_check = now + SIGNAL_CHECK_MS;
            if (signal_read()) reap();
        }
        if (num_procs == 0 && slots_used > 0)
            for (int i = 0; i < IPC_MAX_CONNS && children < IPC_MAX_CHILDREN; ++i)
                if (slots[i].fd >= 0 && slots[i].waiting) {
                    hand_to_child(slots[i]);
                    drop(i);
                }
        if (flags & FLAG_MASTER) replace_retired(false);
        if ((flags & FLAG_MASTER) && replaced && workers_alive() == 0 && !shutdown_pending())
            serve_again();
        if (retiring && !replaced && (slots_used == 0 || now >= retire_at)) retire();
        if (slots_used > 0)
            for (int i = 0; i < IPC_MAX_CONNS; ++i) {
                ipc_conn &c = slots[i];
                if (c.fd >= 0 && !c.parked && !c.deferred && deadline_of(c) <= now) {
                    stats_add(STATS_DROP_TIMEOUT);
                    drop(i);
                }
            }

        bool paused = accept_resume > now;
        bool full_of_children =
            num_procs == 0 && (flags & FLAG_DETACH) && children >= IPC_MAX_CHILDREN;
        // A pool process holding deferred checks takes a few more, to find
        // another uid's request queued behind them, and then leaves the rest
        // of the queue to the other processes, so a burst is still spread.
        int deferred_here = 0;
        if (num_procs != 0 && slots_used > 0)
            for (const ipc_conn &c : slots) deferred_here += c.fd >= 0 && c.deferred;
        bool hoarding = deferred_here >= IPC_DEFERRED_AHEAD;
        bool accepting = !paused && !full_of_children && !retiring && !hoarding;
        if (num_procs != 0 && slots_used == 0 && accepting) {
            set_listen_watched(false);
            idle_accept();
            continue;
        }
        if (!lock_mode) set_listen_watched(accepting);

        int timeout = -1;
        if (lock_mode && !have_lock && accepting) {
            if (try_accept_lock() > 0)
                have_lock = true;
            else
                timeout = 100;  // try the lock again soon
        }
        if (retiring && !replaced) {
            int left = static_cast<int>(std::max<int64_t>(0, retire_at - now));
            if (timeout < 0 || left < timeout) timeout = left;
        }
        if (paused) {
            int left = static_cast<int>(accept_resume - now);
            if (timeout < 0 || left < timeout) timeout = left;
        }
        // Counts of lines held back are due when their window is over.
        if (report_due >= 0 && (timeout < 0 || report_due < timeout)) timeout = report_due;
        for (int i = 0; i < IPC_MAX_CONNS; ++i) {
            if (slots[i].fd < 0) continue;
            int64_t due = deadline_of(slots[i]);
            if (slots[i].parked || slots[i].deferred) due = std::min(due, slots[i].release_at);
            int left = static_cast<int>(due - now);
            if (left < 0) left = 0;
            if (timeout < 0 || left < timeout) timeout = left;
        }

        wait_args a{(lock_mode && have_lock) ? ep_holder : ep_conns, events, IPC_MAX_CONNS + 2,
                    timeout};
        int n = interruptible(wait_call, &a);
        for (int k = 0; k < n; ++k) {
            uint64_t tag = events[k].data.u64;
            if (tag == TAG_LISTEN) {
                // Only the holder of the accept lock takes connections; without
                // the lock, another process may have taken this one.
                if ((!lock_mode || have_lock) && accept_resume <= now_ms())
                    accept_one(num_procs != 0 && !lock_mode ? ACCEPT_GUARDED : ACCEPT_READY);
            } else if (tag == TAG_SIGNAL) {
                signal_read();
                reap();
            } else if (tag < IPC_MAX_CONNS && slots[tag].fd >= 0) {
                on_readable(static_cast<int>(tag));
            }
        }
        // After the new requests: a uid that has just shown up registers as
        // waiting before the deferred checks ask for admission again.
        if (slots_used > 0) {
            int64_t t = now_ms();
            for (int i = 0; i < IPC_MAX_CONNS; ++i) {
                ipc_conn &c = slots[i];
                if (c.fd < 0 || !(c.parked || c.deferred)) continue;
                if (c.deferred && deadline_of(c) <= t) {
                    stats_add(STATS_DROP_TIMEOUT);
                    drop(i);
                } else if (c.release_at <= t)
                    on_due(i);
            }
        }
    }
}

namespace {
// A replacement forked from the master's loop: it drops the master's
// connections and event sets (shared over the fork) and starts its own loop.
void serve_as_new_worker() {
    for (ipc_conn &c : slots) {
        if (c.fd < 0) continue;
        close(c.fd);
        wipe(c.buf, c.have);
        c = ipc_conn{};
    }
    slots_used = 0;
    for (int *fd : {&ep_conns, &ep_holder, &sig_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    // A timer is not inherited over a fork: this process makes its own.
    have_lock = listen_watched = retiring = replaced = have_accept_timer = false;
    accept_resume = 0;
    children = 0;
    served = 0;
    ipc_loop();
}
}  // namespace

void ipc_cleanup() {
    if (flags & FLAG_ACCEPT_LOCK) {
        struct flock l {};
        l.l_type = F_UNLCK;
        l.l_whence = SEEK_SET;
        l.l_len = 1;
        fcntl(accept_fd, F_SETLK, &l);
        if (accept_file) {
            runfile_unlink_fd(accept_file, accept_fd);
            if (verbose())
                logger(LOG_DEBUG, "ipc_cleanup", "accept lock file removed: %s", accept_file);
        }
        close(accept_fd);
    }
    close(sock_fd);
    if (sock_file) {
        runfile_unlink(sock_file, sock_id);
        if (verbose()) logger(LOG_DEBUG, "ipc_cleanup", "socket removed: %s", sock_file);
    }
}

ipc_step do_request(ipc_conn &c, bool fresh) {
    ssize_t n = read(c.fd, c.buf + c.have, sizeof c.buf - c.have);
    // A fresh connection in a pool process that holds no other is given a
    // moment for its request, which usually follows the connect at once: it
    // then costs one poll instead of joining and leaving the connection set.
    if (n < 0 && errno == EAGAIN && fresh && num_procs != 0 && slots_used == 1) {
        struct pollfd p {
            c.fd, POLLIN, 0
        };
        if (poll(&p, 1, FRESH_WAIT_MS) > 0) n = read(c.fd, c.buf + c.have, sizeof c.buf - c.have);
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IPC_STEP_MORE;
        int err = errno;
        if (logger_admit(LOG_ERR, "rx_rec", "read failure")) {
            logger_always(LOG_ERR, "rx_rec", "read failure");
            logger_always(LOG_ERR, "rx_rec", "read: %s", strerror(err));
        }
        return IPC_STEP_GONE;
    }
    if (n == 0) return IPC_STEP_GONE;  // ended early: no reply
    c.have += static_cast<size_t>(n);
    c.st = ipc_parse_request(c.buf, c.have, &c.req);
    if (c.st == IPC_PARSE_INCOMPLETE) return IPC_STEP_MORE;

    // Whole, or refused on its lengths.
    release_lock();  // nothing is verified while holding the accept lock
    if (num_procs == 0 && (flags & FLAG_DETACH)) {
        if (children >= IPC_MAX_CHILDREN) return IPC_STEP_HELD;
        return hand_to_child(c) ? IPC_STEP_DONE : IPC_STEP_GONE;
    }
    reply_deadline = deadline_of(c);
    if (serve_request(c) == SERVE_PARKED) {
        if (c.parked) count_served();
        return IPC_STEP_PARKED;
    }
    count_served();
    return IPC_STEP_DONE;
}

void send_no(int conn, const char *text) {
    char buf[1024];
    int n = snprintf(buf, sizeof buf, "NO %.1020s", text);
    if (n < 0) return;
    if (send_counted(conn, buf, static_cast<size_t>(n))) log_response("send_no", buf);
}
