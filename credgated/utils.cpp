#include "utils.h"

#include "ctlescape.h"

#include <poll.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

uint32_t flags = 0;

namespace {
bool syslog_open = false;
const char *direct_name = "syslog";
int stderr_max_priority = LOG_DEBUG;
long stderr_drops = 0;        // lines standard error could not take, all told
long stderr_drops_shown = 0;  // of which the count has been written

// The daemon's ident, pid and facility for every line, also a mechanism's
// sent before the daemon's own first.
void open_log() {
    if (syslog_open || !(flags & FLAG_SYSLOG)) return;
    openlog("credgated", LOG_PID | LOG_NDELAY, LOG_AUTH);
    syslog_open = true;
}

// syslog(3) past the wrapper below: the logger writes its own stderr copy.
__attribute__((format(printf, 2, 3))) void unwrapped_syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

// One line to standard error in one write, only when the descriptor can take
// it now: a reader that stopped (a pipe, a terminal held with ^S) costs lines,
// never a stalled process. The flag O_NONBLOCK is never set on it: the open
// file is shared with the caller's shell.
void stderr_line(int priority, const char *name, const char *msg) {
    if ((priority & LOG_PRIMASK) > stderr_max_priority) return;
    int err = errno;
    char line[4096];
    size_t n = 0;
    int pid = static_cast<int>(getpid());
    if (stderr_drops > stderr_drops_shown) {
        const long dropped = stderr_drops - stderr_drops_shown;
        int k = snprintf(line, sizeof line,
                         "credgated[%d] :logger          : lines standard error could not take: "
                         "%ld\n",
                         pid, dropped);
        if (k > 0) n = static_cast<size_t>(k);
    }
    int k = snprintf(line + n, sizeof line - n, "credgated[%d] :%-16s: %s\n", pid, name, msg);
    if (k < 0) k = 0;
    n += static_cast<size_t>(k);
    if (n >= sizeof line) {  // cut, keeping the end of line
        n = sizeof line;
        line[n - 1] = '\n';
    }
    struct pollfd p {
        2, POLLOUT, 0
    };
    bool ready = poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & POLLERR);
    if (ready && write(2, line, n) == static_cast<ssize_t>(n))
        stderr_drops_shown = stderr_drops;
    else
        ++stderr_drops;
    errno = err;
}

// The standard-error copy of a line a mechanism sent to syslog(3) itself;
// errno is kept for the caller's %m.
__attribute__((format(printf, 2, 0))) void direct_to_stderr(int priority, const char *fmt,
                                                            va_list ap) {
    if (!(flags & FLAG_STDERR)) return;
    int err = errno;
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    vsnprintf(buf, 1023, fmt, copy);
    va_end(copy);
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    stderr_line(priority, direct_name, buf);
    errno = err;
}

// Formats and sends one line, as the two flag bits say.
__attribute__((format(printf, 3, 0))) void emit(int priority, const char *function, const char *fmt,
                                                va_list ap) {
    if (!(flags & (FLAG_STDERR | FLAG_SYSLOG))) return;
    char buf[1024];
    vsnprintf(buf, 1023, fmt, ap);
    if (flags & FLAG_STDERR) stderr_line(priority, function, buf);
    if (flags & FLAG_SYSLOG) {
        open_log();
        unwrapped_syslog(priority, "%-16s: %s", function, buf);
    }
}

__attribute__((format(printf, 3, 4))) void emit_line(int priority, const char *function,
                                                     const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(priority, function, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------- repeat limit

// One kind of line. The slot's key is a hash of the function and the format
// text (not their addresses, so the same text in two modules is one kind);
// the slot keeps a copy of both to name the kind in the count line, which
// another process may write.
struct limit_slot {
    std::atomic<uint64_t> key{0};
    std::atomic<bool> named{false};  // function and what are written
    char function[24];               // empty: a mechanism's own syslog line
    char what[104];
    std::atomic<int> priority{LOG_ERR};
    // When the kind's next line is due if lines come one per interval (ms,
    // monotonic): a line goes out while that is at most a burst ahead of now.
    std::atomic<int64_t> due{0};
    std::atomic<long> suppressed{0};  // lines held back, not yet in a count line
};
constexpr int LIMIT_SLOTS = 64;  // the last takes every kind the others have no room for
struct limit_table {
    std::atomic<long> pending{0};  // lines held back across all slots, for a cheap check
    limit_slot slot[LIMIT_SLOTS];
};
// Shared between processes: must need no lock.
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<long>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);
limit_table *limits = nullptr;  // null until the daemon serves: start-up lines are never held

uint64_t kind_hash(const char *function, const char *what) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (const char *s : {function ? function : "", "\n", what})
        for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ULL;
    return h ? h : 1;
}

// Copies text into a slot's field, cut to fit (a longer format ends in "...").
template <size_t N>
void copy_name(char (&field)[N], const char *text) {
    size_t n = strlen(text);
    if (n < N) {
        memcpy(field, text, n + 1);
        return;
    }
    memcpy(field, text, N - 4);
    memcpy(field + N - 4, "...", 4);
}

void name_slot(limit_slot &s, int priority, const char *function, const char *what) {
    copy_name(s.function, function ? function : "");
    copy_name(s.what, what);
    s.priority.store(priority);
    s.named.store(true, std::memory_order_release);
}

limit_slot &slot_of(int priority, const char *function, const char *what) {
    uint64_t h = kind_hash(function, what);
    for (int probe = 0; probe < LIMIT_SLOTS - 1; ++probe) {
        limit_slot &s = limits->slot[(h + static_cast<uint64_t>(probe)) % (LIMIT_SLOTS - 1)];
        uint64_t k = s.key.load(std::memory_order_acquire);
        if (k == 0 && s.key.compare_exchange_strong(k, h)) {
            name_slot(s, priority, function, what);
            return s;
        }
        if (k == h) return s;
    }
    limit_slot &other = limits->slot[LIMIT_SLOTS - 1];
    uint64_t k = 0;
    if (other.key.compare_exchange_strong(k, 1))
        name_slot(other, LOG_WARNING, nullptr, "(kinds past the table's room)");
    return other;
}

// The count line of a slot whose lines were held back.
void limit_count_line(limit_slot &s) {
    if (!s.named.load(std::memory_order_acquire)) return;  // its claimer is naming it
    long n = s.suppressed.exchange(0);
    if (n <= 0) return;
    limits->pending.fetch_sub(n);
    char esc[ESC_BUF_LEN];
    escape_ctl(s.what, esc, sizeof esc);
    emit_line(s.priority.load(), s.function[0] ? s.function : direct_name,
              "lines not logged: %ld more like \"%s\"", n, esc);
}

constexpr int64_t LIMIT_AHEAD_MS =
    static_cast<int64_t>(LOG_LIMIT_BURST - 1) * LOG_LIMIT_INTERVAL_MS;

// Takes the kind's turn for one line; false when it has had its burst.
bool limit_take(limit_slot &s, int64_t now) {
    int64_t d = s.due.load();
    for (;;) {
        int64_t from = d < now ? now : d;
        if (from - now > LIMIT_AHEAD_MS) return false;
        if (s.due.compare_exchange_weak(d, from + LOG_LIMIT_INTERVAL_MS)) return true;
    }
}

// Milliseconds until the kind may log again (0: now).
int64_t limit_wait(const limit_slot &s, int64_t now) {
    int64_t w = s.due.load() - LIMIT_AHEAD_MS - now;
    return w < 0 ? 0 : w;
}
}  // namespace

bool logger_limit_start() {
    void *page = mmap(nullptr, sizeof(limit_table), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        static limit_table own;
        limits = &own;
        return false;
    }
    limits = new (page) limit_table;
    return true;
}

bool logger_admit(int priority, const char *function, const char *key) {
    if (!limits || (priority & LOG_PRIMASK) >= LOG_DEBUG) return true;
    int err = errno;  // a mechanism's %m comes after this
    limit_slot &s = slot_of(priority, function, key);
    bool pass = limit_take(s, now_ms());
    if (pass) {
        // The count of what was held back comes before the line that follows.
        if (s.suppressed.load(std::memory_order_relaxed) > 0) limit_count_line(s);
    } else {
        s.suppressed.fetch_add(1);
        limits->pending.fetch_add(1);
    }
    errno = err;
    return pass;
}

int logger_limit_report() {
    if (!limits || limits->pending.load(std::memory_order_relaxed) <= 0) return -1;
    int64_t now = now_ms();
    int64_t due = -1;
    for (limit_slot &s : limits->slot) {
        if (s.suppressed.load(std::memory_order_relaxed) <= 0) continue;
        int64_t left = limit_wait(s, now);
        if (left == 0) {
            limit_count_line(s);
            continue;
        }
        if (due < 0 || left < due) due = left;
    }
    return static_cast<int>(due);
}

void logger_stderr_up_to(int priority) { stderr_max_priority = priority; }

long logger_stderr_dropped() { return stderr_drops; }

void logger_set_direct_name(const char *name) { direct_name = name; }

// The wrapped syslog(3) and its fortified form; they go on to the C library's
// own (or a preloaded one) through the v-forms, which are not wrapped.
// LOG_DEBUG detail only with -V or -d, whichever mechanism sends it.
extern "C" {
void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap);

void __wrap_syslog(int priority, const char *fmt, ...) {
    if ((priority & LOG_PRIMASK) == LOG_DEBUG && !verbose()) return;
    if (!logger_admit(priority, nullptr, fmt)) return;
    va_list ap;
    va_start(ap, fmt);
    direct_to_stderr(priority, fmt, ap);
    open_log();
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

void __wrap___syslog_chk(int priority, int flag, const char *fmt, ...) {
    if ((priority & LOG_PRIMASK) == LOG_DEBUG && !verbose()) return;
    if (!logger_admit(priority, nullptr, fmt)) return;
    va_list ap;
    va_start(ap, fmt);
    direct_to_stderr(priority, fmt, ap);
    open_log();
    __vsyslog_chk(priority, flag, fmt, ap);
    va_end(ap);
}
}

void logger_reset_for_tests() {
    if (syslog_open) closelog();
    syslog_open = false;
}

void logger(int priority, const char *function, const char *fmt, ...) {
    if (!(flags & (FLAG_STDERR | FLAG_SYSLOG))) return;
    if (!logger_admit(priority, function, fmt)) return;
    va_list ap;
    va_start(ap, fmt);
    emit(priority, function, fmt, ap);
    va_end(ap);
}

void logger_always(int priority, const char *function, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(priority, function, fmt, ap);
    va_end(ap);
}

namespace {
// The body of tx_rec and rx_rec: `io` is write or read.
template <class Io, class Buf>
ssize_t move_all(int fd, Buf *buf, size_t count, Io io, const char *fn, const char *what,
                 const char *call) {
    if (count == 0) return 0;
    size_t remaining = count;
    Buf *cursor = buf;
    while (remaining > 0) {
        ssize_t n = io(fd, cursor, remaining);
        if (n < 0) {
            int err = errno;
            if (logger_admit(LOG_ERR, fn, what)) {
                logger_always(LOG_ERR, fn, "%s", what);
                logger_always(LOG_ERR, fn, "%s: %s", call, strerror(err));
            }
            errno = err;
            return -1;
        }
        if (n == 0) return static_cast<ssize_t>(count - remaining);
        cursor += n;
        remaining -= static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(count);
}
}  // namespace

ssize_t tx_rec(int fd, const void *buf, size_t count) {
    return move_all(fd, static_cast<const char *>(buf), count, ::write, "tx_rec", "write failure",
                    "write");
}

ssize_t rx_rec(int fd, void *buf, size_t count) {
    return move_all(fd, static_cast<char *>(buf), count, ::read, "rx_rec", "read failure", "read");
}

ssize_t retry_writev(int fd, struct iovec *iov, int iovcnt) {
    int limit = 8192;
    ssize_t total = 0;
    for (;;) {
        // Drops finished and empty vectors from the front; when none remain, everything has been
        // written.
        while (iovcnt > 0 && iov[0].iov_len == 0) {
            ++iov;
            --iovcnt;
        }
        if (iovcnt <= 0) return total;
        ssize_t n = ::writev(fd, iov, iovcnt < limit ? iovcnt : limit);
        if (n < 0) {
            // EINVAL can mean too many vectors for one call, so the limit is halved and the call
            // repeated: 8192, 4096 and so on down to 8, where a further EINVAL is returned as an
            // error.
            if (errno == EINVAL && limit > 10) {
                limit /= 2;
                continue;
            }
            if (errno == EINTR) continue;
            return -1;
        }
        total += n;
        size_t left = static_cast<size_t>(n);
        int i = 0;
        // Takes the n written bytes off the vectors. With lengths 5 and 10 and n = 8, the first
        // drops to 0 and the second moves on by 3 with 7 left, so the next writev resumes at the
        // exact byte.
        for (; i < iovcnt; ++i) {
            if (iov[i].iov_len <= left) {
                left -= iov[i].iov_len;
                iov[i].iov_len = 0;
            } else {
                iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + left;
                iov[i].iov_len -= left;
                break;
            }
        }
        if (i == iovcnt) return total;
    }
}

const char *option_number_note(const char *arg, const char *end) {
    // strtol leaves end at arg when it found no digits, which covers an empty value too; "12x"
    // gives the trailing-text note and "12" gives null.
    if (end == arg) return "not a number";
    return *end ? "trailing text ignored" : nullptr;
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    // The cast drops fractions, so less than one millisecond left also gives 0. A negative result
    // must not get out, because poll takes it as waiting forever.
    if (ms <= 0) return 0;
    return ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
}

void wipe(void *buf, size_t len) {
    if (buf && len) explicit_bzero(buf, len);
}

const char *escape_ctl(std::string_view in, char *out, size_t outsize) {
    return ctlescape_into(in, out, outsize);
}
