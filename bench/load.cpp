// Load generator for the daemon's protocol: C concurrent clients, each
// connecting, sending one request (four counted strings), reading the one
// counted reply and closing, for D seconds or N requests in all.
//
//   credgated-load -S SOCKET [-c CLIENTS] [-d SECONDS | -N REQUESTS]
//                  [-u USER] [-p PASSWORD] [-U COUNT] [-s SERVICE] [-r REALM]
//                  [-e EXPECTED]
//   credgated-load -H PREFIX PASSWORD     (prints a crypt(3) hash, for set-up)
//
// With -U, USER and PASSWORD are printf formats taking the user number
// (0 .. COUNT-1), and requests walk the users in turn from a random one (so
// that runs one after the other do not start on the same users). A reply that does not
// begin with EXPECTED (default "OK"), a failed connection or a short reply
// counts as an error. Prints one line:
//   requests=N errors=N seconds=S rps=R p50_us=A p99_us=B p999_us=C
#include <crypt.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
    std::string socket_path, user = "bench", password = "bench", service = "imap", realm;
    std::string expected = "OK";
    int clients = 8;
    double seconds = 3;
    long total = 0;  // when > 0, a request count instead of a duration
    long users = 0;  // when > 0, USER and PASSWORD are formats
};

void put_counted(std::string &out, const std::string &s) {
    out += static_cast<char>((s.size() >> 8) & 0xff);
    out += static_cast<char>(s.size() & 0xff);
    out += s;
}

std::string format_with(const std::string &fmt, long n) {
    char buf[512];
    snprintf(buf, sizeof buf, fmt.c_str(), n);
    return buf;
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

int usage() {
    fprintf(stderr,
            "usage: credgated-load -S SOCKET [-c CLIENTS] [-d SECONDS | -N REQUESTS] [-u USER]\n"
            "                      [-p PASSWORD] [-U COUNT] [-s SERVICE] [-r REALM] [-e EXPECTED]\n"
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
    settings s;
    int c;
    while ((c = getopt(argc, argv, "S:c:d:N:u:p:U:s:r:e:")) != -1) {
        switch (c) {
            case 'S':
                s.socket_path = optarg;
                break;
            case 'c':
                s.clients = atoi(optarg);
                break;
            case 'd':
                s.seconds = atof(optarg);
                break;
            case 'N':
                s.total = atol(optarg);
                break;
            case 'u':
                s.user = optarg;
                break;
            case 'p':
                s.password = optarg;
                break;
            case 'U':
                s.users = atol(optarg);
                break;
            case 's':
                s.service = optarg;
                break;
            case 'r':
                s.realm = optarg;
                break;
            case 'e':
                s.expected = optarg;
                break;
            default:
                return usage();
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s.socket_path.empty() || s.socket_path.size() >= sizeof addr.sun_path || s.clients < 1 ||
        (s.total <= 0 && s.seconds <= 0))
        return usage();
    memcpy(addr.sun_path, s.socket_path.c_str(), s.socket_path.size() + 1);

    // Every request's bytes, built before the clock starts.
    std::vector<std::string> requests;
    for (long i = 0; i < std::max(1L, s.users); i++) {
        std::string r;
        put_counted(r, s.users ? format_with(s.user, i) : s.user);
        put_counted(r, s.users ? format_with(s.password, i) : s.password);
        put_counted(r, s.service);
        put_counted(r, s.realm);
        requests.push_back(r);
    }

    long first = 0;
    if (s.users > 1 && s.total <= 0)
        first = static_cast<long>(std::random_device{}() % static_cast<unsigned long>(s.users));
    std::atomic<long> next{first}, errors{0};
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(s.clients));
    const auto start = clock_type::now();
    const auto deadline =
        start + std::chrono::duration_cast<clock_type::duration>(
                    std::chrono::duration<double>(s.total > 0 ? 3600 : s.seconds));
    std::vector<std::thread> threads;
    for (int t = 0; t < s.clients; t++) {
        threads.emplace_back([&, t] {
            auto &mine = lat[static_cast<size_t>(t)];
            mine.reserve(1 << 16);
            for (;;) {
                long n = next.fetch_add(1, std::memory_order_relaxed);
                if (s.total > 0 && n - first >= s.total) break;
                auto t0 = clock_type::now();
                if (s.total <= 0 && t0 >= deadline) break;
                const std::string &req = requests[static_cast<size_t>(n) % requests.size()];
                if (!one_request(addr, req, s.expected)) errors++;
                auto us =
                    std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0);
                mine.push_back(static_cast<uint32_t>(us.count()));
            }
        });
    }
    for (auto &th : threads) th.join();
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();

    std::vector<uint32_t> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) -> uint32_t {
        if (all.empty()) return 0;
        size_t i = static_cast<size_t>(p * static_cast<double>(all.size() - 1) + 0.5);
        return all[std::min(i, all.size() - 1)];
    };
    printf("requests=%zu errors=%ld seconds=%.2f rps=%.0f p50_us=%u p99_us=%u p999_us=%u\n",
           all.size(), errors.load(), secs, static_cast<double>(all.size()) / secs, pct(0.50),
           pct(0.99), pct(0.999));
    return 0;
}
