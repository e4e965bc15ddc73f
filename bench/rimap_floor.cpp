// The least a password check by IMAP LOGIN can cost: C threads of one
// process, each repeating what the rimap mechanism does for one request (a new
// connection, the greeting, one LOGIN, the tagged answer, close) for D seconds,
// with nothing around it.
//
//   credgated-rimap-floor -P PORT -u USER -p PASSWORD [-h ADDRESS] [-c CLIENTS] [-d SECONDS]
//
// Prints one line in the load generator's format:
//   requests=N errors=N seconds=S rps=R p50_us=A p99_us=B p999_us=C
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "run_clients.h"
#include "stats.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
    std::string address = "127.0.0.1", user, password;
    int port = 0, clients = 1;
    double seconds = 3;
};

// The first line the server sends from now on (without its line end), or ""
// after 10 s or on a closed connection.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || recv(fd, &c, 1, 0) != 1) return "";
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// One login; true when the server answered the tagged OK.
bool one_login(const sockaddr_in &addr, const std::string &command) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
              read_line(fd).rfind("* OK", 0) == 0 &&
              send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(command.size());
    if (ok) {
        std::string answer;
        do answer = read_line(fd);
        while (answer.rfind("* ", 0) == 0);
        ok = answer.rfind("a OK", 0) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    if (!bench::parse_options(argc, argv,
                              {
                                  {'h', &s.address},
                                  {'P', &s.port},
                                  {'u', &s.user},
                                  {'p', &s.password},
                                  {'c', &s.clients},
                                  {'d', &s.seconds},
                              })) {
        fprintf(stderr,
                "usage: %s -P PORT -u USER -p PASSWORD [-h ADDRESS] [-c CLIENTS] "
                "[-d SECONDS]\n",
                argv[0]);
        return 2;
    }
    if (s.port <= 0 || s.user.empty() || s.password.empty() || s.clients < 1) {
        fprintf(stderr, "%s: -P, -u and -p are required\n", argv[0]);
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port));
    if (inet_pton(AF_INET, s.address.c_str(), &addr.sin_addr) != 1) return 2;
    // The same command the mechanism sends (quoted strings), with a short tag.
    const std::string command = "a LOGIN \"" + s.user + "\" \"" + s.password + "\"\r\n";

    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(s.clients));
    std::atomic<long> errors{0};
    const auto start = clock_type::now();
    const auto end = bench::after(start, s.seconds);
    // Only the logins answered OK are timed and counted as requests.
    double secs = bench::run_threads(s.clients, start, [&](int i) {
        while (clock_type::now() < end) {
            auto t0 = clock_type::now();
            bool ok = one_login(addr, command);
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0)
                          .count();
            if (ok)
                lat[static_cast<size_t>(i)].push_back(static_cast<uint32_t>(us));
            else
                ++errors;
        }
    });
    bench::print_summary(lat, errors.load(), secs);
    printf("\n");
    return 0;
}
