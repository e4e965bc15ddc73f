// Load generator for two other local password-check protocols, so that other
// authentication daemons can be measured beside ours with the same figures
// (benchmark tool only; scripts/bench starts those daemons).
//
//   credgated-peer-load -P lines|tabs -S SOCKET [-c CLIENTS] [-d SECONDS | -N REQUESTS]
//                       [-u USER] [-p PASSWORD] [-U COUNT] [-s SERVICE] [-R]
//
// lines: one connection per request, "AUTH <length>\n" and then the service,
//   "login", the user and the password, one a line; the reply is a block of
//   NAME=value lines closed by a line holding "." (accepted) or "FAIL".
// tabs: one connection per client kept for the run (-R: a new one for every
//   request), opened with "VERSION\t1\t2" and "CPID\t<id>" and the server's
//   hand-shake up to "DONE"; each request is
//   "AUTH\t<id>\tPLAIN\tservice=<service>\tresp=<base64 of NUL user NUL password>"
//   and its reply one line, "OK\t<id>..." when accepted.
// -U, -u and -p as for credgated-load. Prints credgated-load's summary line.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "run_clients.h"
#include "stats.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
    std::string protocol, socket_path, user = "bench", password = "bench", service = "imap";
    int clients = 8;
    double seconds = 3;
    long total = 0, users = 0;
    bool reconnect = false;
};

std::string base64(const std::string &in) {
    static const char d[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += d[(v >> 18) & 63];
        out += d[(v >> 12) & 63];
        out += i + 1 < in.size() ? d[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? d[v & 63] : '=';
    }
    return out;
}

int connect_to(const sockaddr_un &addr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A server that stops answering fails the request instead of holding the run.
    timeval limit{10, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads into buf until done(buf) holds; false on end of stream or error.
template <typename Done>
bool read_until(int fd, std::string &buf, Done done) {
    char chunk[2048];
    while (!done(buf)) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

bool lines_request(const sockaddr_un &addr, const std::string &body) {
    int fd = connect_to(addr);
    if (fd < 0) return false;
    std::string buf;
    bool ok = send_all(fd, "AUTH " + std::to_string(body.size()) + "\n" + body) &&
              read_until(fd, buf,
                         [](const std::string &b) {
                             return b.rfind("FAIL\n", 0) == 0 || b == ".\n" ||
                                    (b.size() >= 3 && b.compare(b.size() - 3, 3, "\n.\n") == 0);
                         }) &&
              buf.rfind("FAIL", 0) != 0;
    close(fd);
    return ok;
}

// A tabs connection after its hand-shake, or -1.
int tabs_open(const sockaddr_un &addr, unsigned cpid) {
    int fd = connect_to(addr);
    if (fd < 0) return -1;
    std::string buf;
    if (!send_all(fd, "VERSION\t1\t2\nCPID\t" + std::to_string(cpid) + "\n") ||
        !read_until(fd, buf, [](const std::string &b) {
            return b.rfind("DONE\n", 0) == 0 || b.find("\nDONE\n") != std::string::npos;
        })) {
        close(fd);
        return -1;
    }
    return fd;
}

bool tabs_request(int fd, unsigned id, const std::string &resp, const std::string &service) {
    std::string buf, ids = std::to_string(id);
    return send_all(fd, "AUTH\t" + ids + "\tPLAIN\tservice=" + service + "\tresp=" + resp + "\n") &&
           read_until(fd, buf,
                      [](const std::string &b) { return b.find('\n') != std::string::npos; }) &&
           buf.rfind("OK\t" + ids, 0) == 0;
}

int usage() {
    fprintf(stderr,
            "usage: credgated-peer-load -P lines|tabs -S SOCKET [-c CLIENTS] [-d SECONDS | -N "
            "REQUESTS]\n"
            "                           [-u USER] [-p PASSWORD] [-U COUNT] [-s SERVICE] [-R]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    // A server that drops a connection is an error to count, not the end of the run.
    signal(SIGPIPE, SIG_IGN);
    settings s;
    if (!bench::parse_options(argc, argv,
                              {
                                  {'P', &s.protocol},
                                  {'S', &s.socket_path},
                                  {'c', &s.clients},
                                  {'d', &s.seconds},
                                  {'N', &s.total},
                                  {'u', &s.user},
                                  {'p', &s.password},
                                  {'U', &s.users},
                                  {'s', &s.service},
                                  {'R', &s.reconnect},
                              }))
        return usage();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    bool tabs = s.protocol == "tabs";
    if ((!tabs && s.protocol != "lines") || s.socket_path.empty() ||
        s.socket_path.size() >= sizeof addr.sun_path || s.clients < 1 ||
        (s.total <= 0 && s.seconds <= 0))
        return usage();
    memcpy(addr.sun_path, s.socket_path.c_str(), s.socket_path.size() + 1);

    // Each request's bytes, made before the clock starts.
    std::vector<std::string> requests;
    for (const auto &[u, p] : bench::credentials(s.users, s.user, s.password))
        requests.push_back(tabs ? base64(std::string(1, '\0') + u + '\0' + p)
                                : s.service + "\nlogin\n" + u + "\n" + p + "\n");
    long first = 0;
    if (s.users > 1 && s.total <= 0)
        first = static_cast<long>(std::random_device{}() % static_cast<unsigned long>(s.users));
    std::atomic<long> next{first}, errors{0};
    std::atomic<unsigned> cpids{static_cast<unsigned>(getpid()) * 1000u};
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(s.clients));
    const auto start = clock_type::now();
    const auto deadline = bench::after(start, s.total > 0 ? 3600 : s.seconds);
    double secs = bench::run_threads(s.clients, start, [&](int t) {
        auto &mine = lat[static_cast<size_t>(t)];
        mine.reserve(1 << 16);
        int fd = -1;
        unsigned id = 0;
        bench::numbered(next, first, s.total, deadline, mine, errors, [&](long n) {
            const std::string &req = requests[static_cast<size_t>(n) % requests.size()];
            if (!tabs) return lines_request(addr, req);
            if (fd < 0) fd = tabs_open(addr, cpids++);
            bool ok = fd >= 0 && tabs_request(fd, ++id, req, s.service);
            if (!ok || s.reconnect) {
                if (fd >= 0) close(fd);
                fd = -1;
            }
            return ok;
        });
        if (fd >= 0) close(fd);
    });
    bench::print_summary(lat, errors.load(), secs);
    printf("\n");
    return 0;
}
