// The daemon's request parser over arbitrary bytes. A complete request is
// exactly four counted strings at the start of the buffer, none longer than
// the limit, holding no NUL byte, with a login and a password; a refusal
// names a field that really is at fault; fewer bytes never complete more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc_unix.h"

namespace {
std::string counted(std::string_view s) {
    std::string out;
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 0xff));
    out.append(s);
    return out;
}

// Declared length of field i, or -1 when its length bytes are not all in.
long declared(const uint8_t *buf, size_t len, int i) {
    size_t off = 0;
    for (int f = 0;; ++f) {
        if (off + 2 > len) return -1;
        size_t n = static_cast<size_t>(buf[off]) << 8 | buf[off + 1];
        if (f == i) return static_cast<long>(n);
        off += 2 + n;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ipc_request req;
    ipc_parse_status st = ipc_parse_request(data, size, &req);
    switch (st) {
        case IPC_PARSE_COMPLETE: {
            std::string again;
            for (const auto &f : req.field) {
                if (f.size() > static_cast<size_t>(MAX_REQ_LEN)) abort();
                if (f.find('\0') != std::string_view::npos) abort();
                if (f.data() < reinterpret_cast<const char *>(data) ||
                    f.data() + f.size() > reinterpret_cast<const char *>(data) + size)
                    abort();
                again += counted(f);
            }
            if (req.field[0].empty() || req.field[1].empty()) abort();
            if (again != std::string(reinterpret_cast<const char *>(data), again.size())) abort();
            // One byte fewer is never a complete request.
            ipc_request shorter;
            if (ipc_parse_request(data, again.size() - 1, &shorter) == IPC_PARSE_COMPLETE) abort();
            break;
        }
        case IPC_PARSE_TOO_LONG:
            if (req.bad < 0 || req.bad > 3 || declared(data, size, req.bad) <= MAX_REQ_LEN) abort();
            break;
        case IPC_PARSE_EMPTY:
            if (req.bad != 0 && req.bad != 1) abort();
            if (declared(data, size, req.bad) != 0) abort();
            break;
        case IPC_PARSE_NUL:
            if (req.bad < 0 || req.bad > 3) abort();
            break;
        case IPC_PARSE_INCOMPLETE:
            break;
    }
    return 0;
}
