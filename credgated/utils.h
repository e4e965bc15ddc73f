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

// The mechanisms call syslog(3) directly. The daemon is linked with
// --wrap=syslog (credgated/CMakeLists.txt), so those calls pass
// through here first: while FLAG_STDERR is set (until the master detaches,
// always with -d) each line is also written to standard error, like the
// logger's, under the name given here (the selected mechanism's).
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
