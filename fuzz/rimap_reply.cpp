// The rimap line reader over a connection that holds arbitrary server bytes:
// it must return each line of what arrived in turn (ended by LF, CR LF, a
// lone CR or NUL), never more than the line limit of one, NUL-terminated, and
// then an empty line at the end of the stream.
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
    rimap_reader r({sv[0], nullptr});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);

    std::string_view in(reinterpret_cast<const char *>(data), size);
    char buf[RIMAP_REPLY_MAX + 1];
    for (bool more = true; more;) {
        // The next line as the reader must see it.
        size_t end = in.find_first_of(std::string_view("\r\n\0", 3));
        std::string_view line = in.substr(0, end);
        more = !in.empty();
        if (end == std::string_view::npos)
            in = {};
        else
            in.remove_prefix(
                end + (in[end] == '\r' && end + 1 < in.size() && in[end + 1] == '\n' ? 2 : 1));
        size_t want = line.size() < RIMAP_REPLY_MAX ? line.size() : RIMAP_REPLY_MAX;
        memset(buf, 'z', sizeof buf);
        bool cut = false;
        ssize_t n = rimap_read_line(r, buf, deadline, &cut);
        if (n != static_cast<ssize_t>(want) || (want && memcmp(buf, line.data(), want) != 0) ||
            buf[want] != '\0' || cut != (line.size() > RIMAP_REPLY_MAX))
            abort();
    }
    if (!r.closed) abort();
    close(sv[0]);
    return 0;
}
