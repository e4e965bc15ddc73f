// Remote IMAP mechanism: a login is good when an IMAP server, named by -O
// HOST[/SERVICE] or [ADDRESS][/SERVICE], accepts it in a LOGIN command on a
// fresh connection. The service "imaps" or port 993 runs the same exchange
// over verified TLS; a server that forbids plain-text logins (LOGINDISABLED)
// is asked for STARTTLS first, with the same checks, or refused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

struct ssl_st;

// Resolves the server named by mech_option (splitting it in place, so that it
// holds the host alone). 0 when an IPv4 or IPv6 address was found, -1 after
// logging otherwise.
int auth_rimap_init();

// Returns a malloc'd verdict ("OK ..." or "NO ...") that the caller frees; null
// only when the verdict cannot be allocated. Service and realm are unused.
// Each "NO" names its class (auth_set_cause).
char *auth_rimap(const char *login, const char *password, const char *service, const char *realm);

// Malloc'd IMAP quoted string of s (double quote and backslash escaped), or
// null when memory runs out. The caller wipes it when it held a secret.
char *qstring(const char *s);

// The SIGALRM and SIGPIPE handler installed by a verification: does nothing,
// so neither signal ends the serving process.
void sig_null(int);

// Text kept of one line of the server's.
constexpr size_t RIMAP_REPLY_MAX = 1000;

// A connection to the server: the descriptor and, over TLS, its session.
struct rimap_link {
    int fd = -1;
    ssl_st *ssl = nullptr;
};

// The server's lines over one connection. What a read brings beyond the line
// asked for waits in here for the next call; wiped at the end, since the
// server may have echoed the password.
struct rimap_reader {
    rimap_link link;
    char in[2048];
    size_t head = 0, tail = 0;  // in[head, tail) is not yet taken
    bool closed = false;        // the server has ended the stream
    explicit rimap_reader(rimap_link l) : link(l) {}
    rimap_reader(const rimap_reader &) = delete;
    rimap_reader &operator=(const rimap_reader &) = delete;
    ~rimap_reader();
    size_t pending() const { return tail - head; }
};

// Reads the server's next line into buf (RIMAP_REPLY_MAX + 1 bytes), waiting
// no later than deadline. A line ends at LF, CR LF, a CR before another byte,
// or a NUL; of a longer line the first RIMAP_REPLY_MAX bytes are kept and the
// rest is read and dropped (*cut is set). At end of stream the line is what
// came, empty once nothing is left. Returns the kept length, NUL-terminated
// in buf, or -1 with errno set (ETIMEDOUT at the deadline).
ssize_t rimap_read_line(rimap_reader &r, char *buf, std::chrono::steady_clock::time_point deadline,
                        bool *cut = nullptr);

// Sets the connect bound of each address and the deadline of a whole
// verification, in milliseconds; 0 restores the defaults (5 s, 30 s). Tests.
void auth_rimap_set_bounds_for_tests(int connect_ms, int exchange_ms);

// Forgets the resolved server and the TLS context (tests).
void auth_rimap_reset();
