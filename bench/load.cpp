// Load generator for the daemon's protocol: C concurrent clients, each
// connecting, sending one request (four counted strings), reading the one
// counted reply and closing, for D seconds or N requests in all.
//
//   credgated-load -S SOCKET [-c CLIENTS] [-d SECONDS | -N REQUESTS]
//                  [-u USER] [-p PASSWORD] [-U COUNT] [-s SERVICE] [-r REALM]
//                  [-e EXPECTED] [-Z SILENT] [-T TRICKLING] [-w TIMEOUT_MS]
//                  [-R ROUNDS]
//   credgated-load -H PREFIX PASSWORD     (prints a crypt(3) hash, for set-up)
//
// -Z and -T keep that many silent clients (connected, sending nothing) and
// trickling clients (one byte a second of a request that never completes in
// time) connected beside the measured ones, reconnecting each that the server
// drops; they connect with non-blocking sockets. -w gives each measured
// request that long (connect, send and reply; non-blocking sockets, polled),
// counting one that runs out as an error; without it measured clients use
// blocking sockets and wait as long as it takes.
//
// With -U, USER, PASSWORD and SERVICE are printf formats taking the user number
// (0 .. COUNT-1), and requests walk the users in turn from a random one (so
// that runs one after the other do not start on the same users). With -R as
// well, the walk is ROUNDS times as long: round r (0 ..) gives PASSWORD the
// round number instead, so every user is tried with one password, then all
// with the next (a spray of guesses, each pair new). A reply that does not
// begin with EXPECTED (default "OK"), a failed connection or a short reply
// counts as an error. Prints one line:
//   requests=N errors=N seconds=S rps=R p50_us=A p99_us=B p999_us=C
#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
    std::string socket_path, user = "bench", password = "bench", service = "imap", realm;
    std::string expected = "OK";
    int clients = 8;
    double seconds = 3;
    long total = 0;   // when > 0, a request count instead of a duration
    long users = 0;   // when > 0, USER and PASSWORD are formats
    long rounds = 0;  // when > 0, PASSWORD takes the round number
    int silent = 0, trickling = 0;
    int timeout_ms = 0;  // per measured request; 0: blocking, no limit
};

void put_counted(std::string &out, const std::string &s) {
    out += static_cast<char>((s.size() >> 8) & 0xff);
    out += static_cast<char>(s.size() & 0xff);
    out += s;
}

bool read_all(int fd, char *buf, size_t n) {
    while (n) {
        ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One request on a fresh connection; true when the reply begins as expected.
bool one_request(const sockaddr_un &addr, const std::string &req, const std::string &expected) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
        write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        unsigned char hdr[2];
        char reply[1024];
        if (read_all(fd, reinterpret_cast<char *>(hdr), 2)) {
            size_t n = (static_cast<size_t>(hdr[0]) << 8) | hdr[1];
            if (n <= sizeof reply && read_all(fd, reply, n))
                ok = n >= expected.size() && memcmp(reply, expected.data(), expected.size()) == 0;
        }
    }
    close(fd);
    return ok;
}

// The same with a time limit: non-blocking socket, connect retried while the
// backlog is full, each step polled against the deadline.
bool one_request_limited(const sockaddr_un &addr, const std::string &req,
                         const std::string &expected, int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    auto left = [&] {
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        return static_cast<int>(std::max<long>(0, ms.count()));
    };
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = false;
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) break;
        if (errno != EAGAIN || left() == 0) {
            close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::string got;
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left()) <= 0) break;
            char buf[1100];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (got.size() >= 2) {
                size_t want = 2 + ((static_cast<size_t>(static_cast<unsigned char>(got[0])) << 8) |
                                   static_cast<unsigned char>(got[1]));
                if (got.size() >= want) {
                    ok = want - 2 >= expected.size() &&
                         got.compare(2, expected.size(), expected) == 0;
                    break;
                }
            }
        }
    }
    close(fd);
    return ok;
}

// Keeps the silent and trickling clients connected until stop is set.
void slow_clients(const sockaddr_un &addr, int silent, int trickling, std::atomic<bool> &stop,
                  std::atomic<long> &drops) {
    struct slow {
        int fd = -1;
        bool trickles = false;
        size_t sent = 0;
        clock_type::time_point next;
    };
    // A login of 256 bytes: at a byte a second the request never completes in time.
    std::string req;
    put_counted(req, std::string(256, 't'));
    put_counted(req, "pw");
    put_counted(req, "imap");
    put_counted(req, "");
    std::vector<slow> all(static_cast<size_t>(silent + trickling));
    for (size_t i = 0; i < all.size(); ++i) all[i].trickles = i >= static_cast<size_t>(silent);
    while (!stop.load()) {
        auto now = clock_type::now();
        for (auto &c : all) {
            if (c.fd < 0) {
                c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (connect(c.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
                    close(c.fd);  // backlog full: again on the next round
                    c.fd = -1;
                    continue;
                }
                c.sent = 0;
                c.next = now + std::chrono::seconds(1);
                continue;
            }
            char b[64];
            ssize_t n = recv(c.fd, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                close(c.fd);
                c.fd = -1;
                drops++;
                continue;
            }
            if (c.trickles && now >= c.next && c.sent < req.size()) {
                if (send(c.fd, &req[c.sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
                c.next = now + std::chrono::seconds(1);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto &c : all)
        if (c.fd >= 0) close(c.fd);
}

int usage() {
    fprintf(stderr,
            "usage: credgated-load -S SOCKET [-c CLIENTS] [-d SECONDS | -N REQUESTS] [-u USER]\n"
            "                      [-p PASSWORD] [-U COUNT] [-s SERVICE] [-r REALM] [-e EXPECTED]\n"
            "                      [-Z SILENT] [-T TRICKLING] [-w TIMEOUT_MS] [-R ROUNDS]\n"
            "       credgated-load -H PREFIX PASSWORD\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "-H") == 0) {
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        struct crypt_data data {};
        if (!crypt_gensalt_rn(argv[2], 0, nullptr, 0, setting, sizeof setting)) return 1;
        const char *h = crypt_r(argv[3], setting, &data);
        if (!h || h[0] == '*') return 1;
        printf("%s\n", h);
        return 0;
    }
    // A server that closes a connection early is an error to count, not a
    // reason to end the run.
    signal(SIGPIPE, SIG_IGN);
    settings s;
    if (!bench::parse_options(argc, argv,
                              {
                                  {'S', &s.socket_path},
                                  {'c', &s.clients},
                                  {'d', &s.seconds},
                                  {'N', &s.total},
                                  {'u', &s.user},
                                  {'p', &s.password},
                                  {'U', &s.users},
                                  {'s', &s.service},
                                  {'r', &s.realm},
                                  {'e', &s.expected},
                                  {'Z', &s.silent},
                                  {'T', &s.trickling},
                                  {'w', &s.timeout_ms},
                                  {'R', &s.rounds},
                              }))
        return usage();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s.socket_path.empty() || s.socket_path.size() >= sizeof addr.sun_path || s.clients < 1 ||
        (s.total <= 0 && s.seconds <= 0))
        return usage();
    memcpy(addr.sun_path, s.socket_path.c_str(), s.socket_path.size() + 1);

    // Every request's bytes, built before the clock starts.
    std::vector<std::string> requests;
    auto add = [&](const std::string &user, const std::string &password,
                   const std::string &service) {
        std::string r;
        put_counted(r, user);
        put_counted(r, password);
        put_counted(r, service);
        put_counted(r, s.realm);
        requests.push_back(r);
    };
    if (s.rounds > 0 && s.users > 0) {
        auto pairs = bench::credentials(s.users, s.user, s.user);
        for (long r = 0; r < s.rounds; ++r) {
            char pw[512];
            snprintf(pw, sizeof pw, s.password.c_str(), r);
            for (const auto &p : pairs) add(p.first, pw, s.service);
        }
    } else {
        auto pairs = bench::credentials(s.users, s.user, s.password);
        auto services = bench::credentials(s.users, s.service, s.service);
        for (size_t i = 0; i < pairs.size(); ++i)
            add(pairs[i].first, pairs[i].second, services[i].first);
    }

    long first = 0;
    if (s.users > 1 && s.total <= 0)
        first = static_cast<long>(std::random_device{}() % static_cast<unsigned long>(s.users));
    std::atomic<long> next{first}, errors{0}, drops{0};
    std::atomic<bool> stop_slow{false};
    std::thread slow_thread;
    if (s.silent + s.trickling > 0) {
        slow_thread = std::thread(slow_clients, std::cref(addr), s.silent, s.trickling,
                                  std::ref(stop_slow), std::ref(drops));
        // Let them connect and settle before measuring.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(s.clients));
    const auto start = clock_type::now();
    const auto deadline = bench::after(start, s.total > 0 ? 3600 : s.seconds);
    bench::run_threads(s.clients, start, [&](int t) {
        auto &mine = lat[static_cast<size_t>(t)];
        mine.reserve(1 << 16);
        bench::numbered(next, first, s.total, deadline, mine, errors, [&](long n) {
            const std::string &req = requests[static_cast<size_t>(n) % requests.size()];
            return s.timeout_ms > 0 ? one_request_limited(addr, req, s.expected, s.timeout_ms)
                                    : one_request(addr, req, s.expected);
        });
    });
    stop_slow = true;
    if (slow_thread.joinable()) slow_thread.join();
    bench::print_summary(lat, errors.load(), bench::seconds_since(start));
    printf(" slow_drops=%ld\n", drops.load());
    return 0;
}
