// The floor server: speaks the daemon's protocol and answers every request
// "OK" at once, with the daemon's process model (a pool of N processes with or
// without the accept lock, or one child per connection) and its listen
// backlog, doing the least a server of the protocol can: one read of the
// whole request once it has arrived, one write of the reply. What it reaches
// is the best any daemon could do here.
//
//   credgated-floor -m DIR [-n PROCS] [-l] [-F]
// -F reads field by field and writes the reply in two parts instead: a second
// reference only, the pattern of a naive server.
// Creates DIR/mux, serves until SIGTERM or SIGINT, then stops its processes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "floor_server.h"
#include "utils.h"

namespace {

using floor_server::MAX_FIELD;

// A naive server: a length, then the bytes, for each field; two writes.
void serve_fields(int conn) {
    char fields[4][MAX_FIELD + 1];
    for (auto &f : fields) {
        unsigned char hdr[2];
        if (rx_rec(conn, hdr, 2) != 2) return;
        size_t n = (static_cast<size_t>(hdr[0]) << 8) | hdr[1];
        if (n > MAX_FIELD) return;
        if (rx_rec(conn, f, n) != static_cast<ssize_t>(n)) return;
        f[n] = '\0';
    }
    static const unsigned char len[2] = {0, 2};
    if (tx_rec(conn, len, 2) == 2) tx_rec(conn, "OK", 2);
}

// The least work: the whole request, then "OK" in one write.
void serve(int conn) {
    unsigned char buf[floor_server::MAX_REQUEST];
    if (floor_server::read_request(conn, buf) == 0) return;
    floor_server::reply(conn, "OK");
}

}  // namespace

int main(int argc, char **argv) {
    floor_server::settings s;
    bool by_field = false;
    int c;
    while ((c = getopt(argc, argv, "m:n:lF")) != -1) {
        switch (c) {
            case 'm':
                s.dir = optarg;
                break;
            case 'n':
                s.procs = atoi(optarg);
                break;
            case 'l':
                s.use_lock = false;
                break;
            case 'F':
                by_field = true;
                break;
            default:
                fprintf(stderr, "usage: credgated-floor -m DIR [-n PROCS] [-l] [-F]\n");
                return 1;
        }
    }
    if (s.dir.empty() || s.procs < 0) {
        fprintf(stderr, "usage: credgated-floor -m DIR [-n PROCS] [-l] [-F]\n");
        return 1;
    }
    flags = FLAG_STDERR;
    return floor_server::run(s, by_field ? serve_fields : serve);
}
