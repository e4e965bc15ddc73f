// Remote IMAP mechanism: a login is good when an IMAP server, named by -O
// host[/service], accepts it in a LOGIN command on a fresh connection. The
// service "imaps" or port 993 runs the same exchange over verified TLS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

struct ssl_st;

// Resolves the server named by mech_option (splitting it in place at the first
// "/"). 0 when an IPv4 or IPv6 address was found, -1 after logging otherwise.
int auth_rimap_init();

// Returns a malloc'd verdict ("OK ..." or "NO ...") that the caller frees; null
// only when the verdict cannot be allocated. Service and realm are unused.
char *auth_rimap(const char *login, const char *password, const char *service, const char *realm);

// Malloc'd IMAP quoted string of s (double quote and backslash escaped), or
// null when memory runs out. The caller wipes it when it held a secret.
char *qstring(const char *s);

// The SIGALRM and SIGPIPE handler installed by a verification: does nothing,
// so neither signal ends the serving process.
void sig_null(int);

// Reply text kept by one read of the server's reply.
constexpr size_t RIMAP_REPLY_MAX = 1000;

// A connection to the server: the descriptor and, over TLS, its session.
struct rimap_link {
    int fd = -1;
    ssl_st *ssl = nullptr;
};

// Reads one reply into buf (RIMAP_REPLY_MAX + 1 bytes) until its first line
// is whole or the server closes, waiting no later than deadline; of a longer
// line the rest is read and dropped. buf ends up holding the first line alone, NUL-terminated. Returns
// its length, or -1 with errno set (ETIMEDOUT at the deadline).
ssize_t rimap_read_reply(const rimap_link &link, char *buf,
                         std::chrono::steady_clock::time_point deadline);

// Sets the connect bound of each address and the deadline of a whole
// verification, in milliseconds; 0 restores the defaults (5 s, 30 s). Tests.
void auth_rimap_set_bounds_for_tests(int connect_ms, int exchange_ms);

// Forgets the resolved server and the TLS context (tests).
void auth_rimap_reset();
