// Counted-string transfers, the daemon's logger, and small helpers shared by
// credgated and testcredgated.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The longest field of a request, in bytes.
constexpr int MAX_REQ_LEN = 256;

// Bits of the option word `flags`.
constexpr uint32_t FLAG_VERBOSE = 0x002;
constexpr uint32_t FLAG_SYSLOG = 0x004;
constexpr uint32_t FLAG_STDERR = 0x008;
constexpr uint32_t FLAG_MASTER = 0x010;
constexpr uint32_t FLAG_ACCEPT_LOCK = 0x020;
constexpr uint32_t FLAG_DETACH = 0x040;
constexpr uint32_t FLAG_CACHE = 0x080;
constexpr uint32_t FLAG_WORKER_POOL = 0x100;
constexpr uint32_t FLAG_JOIN_REALM = 0x200;

extern uint32_t flags;

inline bool verbose() { return (flags & FLAG_VERBOSE) != 0; }

// Logs one line to stderr and/or the system log, as the FLAG_STDERR and
// FLAG_SYSLOG bits say. The message is cut to 1022 characters.
void logger(int priority, const char *function, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The same line, never held back by the repeat limit below: for the one
// audit line per request ("auth failure"), which is how refusals are counted.
void logger_always(int priority, const char *function, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The repeat limit. A line a client can make the daemon repeat (a back end
// that cannot be reached, a client that closes early) is logged, per kind
// (its function and format, never text from outside) and across all the
// daemon's processes, in a burst of at most LOG_LIMIT_BURST lines and then
// one every LOG_LIMIT_INTERVAL_MS. The rest are counted, and one line gives
// their number once the kind may log again ("lines not logged: N more like
// \"FORMAT\""). LOG_DEBUG lines, which only -V or -d turn on, are never held
// back: that mode asks for every line.
constexpr int LOG_LIMIT_BURST = 10;
constexpr int LOG_LIMIT_INTERVAL_MS = 1000;
// Puts the limit's table in a shared anonymous mapping and turns the limit
// on; called once, when the socket listens, before any serving process is
// forked. False (limit per process) when no mapping could be had.
bool logger_limit_start();
// Whether a line of this kind may go out now; a line held back is counted.
// For a failure logged as several lines (a sentence, then the call): one
// admission, then logger_always for each line.
bool logger_admit(int priority, const char *function, const char *key);
// Logs the counts that are due; returns the milliseconds until the next one
// is, or -1 when none is pending (then one relaxed load).
int logger_limit_report();

// While a detached master still holds its caller's standard error, only
// lines up to this priority (LOG_WARNING) are copied there; the rest go to
// the system log only. Default: every line.
void logger_stderr_up_to(int priority);
// Lines of at most 4096 bytes go to standard error only when it can take
// them now (poll, no wait): one that nobody reads never stalls a process.
// The lines dropped are counted, and the count precedes the next line that
// gets through. Returns this process's count of lines dropped so far.
long logger_stderr_dropped();

// The mechanisms call syslog(3) directly. The daemon is linked with
// --wrap=syslog (credgated/CMakeLists.txt), so those calls pass
// through here first: while FLAG_STDERR is set (until the master detaches,
// always with -d) each line is also written to standard error, like the
// logger's, under the name given here (the selected mechanism's). The
// wrapper drops LOG_DEBUG lines unless -V or -d is given, and applies the
// repeat limit above to the others.
void logger_set_direct_name(const char *name);

// Forget that the system log was opened (tests only).
void logger_reset_for_tests();

// Write / read exactly count bytes. Returns count, -1 on a failed call
// (EINTR included, after logging two lines), or the bytes moved before 0.
ssize_t tx_rec(int fd, const void *buf, size_t count);
ssize_t rx_rec(int fd, void *buf, size_t count);

// Writes every vector with writev; consumes the array. Total bytes or -1.
ssize_t retry_writev(int fd, struct iovec *iov, int iovcnt);

// Overwrites a buffer that held a secret; the compiler may not drop it.
void wipe(void *buf, size_t len);

// Milliseconds on the monotonic clock, which every process of the host shares.
int64_t now_ms();

// Milliseconds from now to deadline, for poll: 0 once it has passed.
int ms_until(std::chrono::steady_clock::time_point deadline);

// The daemon's name for ctlescape_into (common/ctlescape.h): `in` into `out`
// with backslash and every byte outside printable ASCII written as \xNN, so
// a value from outside cannot forge a log line. Always NUL-terminates.
constexpr size_t ESC_BUF_LEN = 4 * 512 + 1;
const char *escape_ctl(std::string_view in, char *out, size_t outsize);

// How an option's value differs from the number strtol read from it (end is
// strtol's end pointer): "not a number" (taken as 0), "trailing text ignored",
// or null when the value is that number alone. For the option's warning line.
const char *option_number_note(const char *arg, const char *end);

// Owns a descriptor; closes it on scope exit.
struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    unique_fd &operator=(unique_fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~unique_fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
    explicit operator bool() const { return fd >= 0; }
};
