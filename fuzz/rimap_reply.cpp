// The rimap reply reader over a connection that holds arbitrary server bytes:
// it must return exactly the first line of what arrived (cut at CR, LF or
// NUL), never more than the reply limit, NUL-terminated.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "auth_rimap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One write must fit the socket buffer, so nothing blocks.
    if (size > 8192) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    if (size && write(sv[1], data, size) != static_cast<ssize_t>(size)) abort();
    close(sv[1]);
    char buf[RIMAP_REPLY_MAX + 1];
    memset(buf, 'z', sizeof buf);
    ssize_t n = rimap_read_reply({sv[0], nullptr}, buf,
                                 std::chrono::steady_clock::now() + std::chrono::seconds(5));
    close(sv[0]);

    std::string_view in(reinterpret_cast<const char *>(data),
                        size < RIMAP_REPLY_MAX ? size : RIMAP_REPLY_MAX);
    size_t cut = in.find_first_of(std::string_view("\r\n\0", 3));
    if (cut == std::string_view::npos) cut = in.size();
    if (n != static_cast<ssize_t>(cut) || memcmp(buf, data, cut) != 0 || buf[cut] != '\0') abort();
    return 0;
}
