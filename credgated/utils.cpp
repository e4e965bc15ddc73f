/*
 * Logs lines, moves bytes over descriptors and provides a few small helpers. The option word flags
 * decides where a line goes: logger formats it once for standard error, the system log or both,
 * while the two syslog wrappers add a standard-error copy to lines sent straight to syslog(3).
 * Both routes share open_log, which opens the system log at most once until it is reset. The
 * transfer functions differ on interruption: move_all reports EINTR as a failure, retry_writev
 * tries again.
 */
#include "utils.h"

#include "ctlescape.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

uint32_t flags = 0;

namespace {
bool syslog_open = false;
// Holds the caller's pointer, not a copy, so a name passed to logger_set_direct_name must stay
// valid while lines are logged.
const char *direct_name = "syslog";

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

void stderr_line(const char *name, const char *msg) {
    fprintf(stderr, "credgated[%d] :%-16s: %s\n", static_cast<int>(getpid()), name, msg);
}

// The standard-error copy of a line a mechanism sent to syslog(3) itself;
// errno is kept for the caller's %m.
__attribute__((format(printf, 1, 0))) void direct_to_stderr(const char *fmt, va_list ap) {
    if (!(flags & FLAG_STDERR)) return;
    int err = errno;
    char buf[1024];
    va_list copy;
    // The wrapper still needs ap for the real syslog call, and formatting uses up a va_list, so
    // this works on a copy.
    va_copy(copy, ap);
    vsnprintf(buf, 1023, fmt, copy);
    va_end(copy);
    size_t n = strlen(buf);
    // stderr_line adds its own newline; one already in the message would leave a blank line.
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    stderr_line(direct_name, buf);
    errno = err;
}
}  // namespace

void logger_set_direct_name(const char *name) { direct_name = name; }

// The wrapped syslog(3) and its fortified form; they go on to the C library's
// own (or a preloaded one) through the v-forms, which are not wrapped.
extern "C" {
void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap);

void __wrap_syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    direct_to_stderr(fmt, ap);
    open_log();
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

void __wrap___syslog_chk(int priority, int flag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    direct_to_stderr(fmt, ap);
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
    // With neither destination set, the message is not even formatted.
    if (!(flags & (FLAG_STDERR | FLAG_SYSLOG))) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, 1023, fmt, ap);
    va_end(ap);
    if (flags & FLAG_STDERR) stderr_line(function, buf);
    if (flags & FLAG_SYSLOG) {
        open_log();
        unwrapped_syslog(priority, "%-16s: %s", function, buf);
    }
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
            // Logging may change errno, so it is saved for the message and restored for the
            // caller.
            int err = errno;
            logger(LOG_ERR, fn, "%s", what);
            logger(LOG_ERR, fn, "%s: %s", call, strerror(err));
            errno = err;
            return -1;
        }
        // Reports what was moved so far: for a count of 10, a read of 4 followed by end of file
        // returns 4, so callers must compare the result with count.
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
