// Soak driver for the daemon: N requests from C concurrent clients, mixing
// right and wrong passwords and malformed requests, while S silent and S
// trickling clients hold connections open beside them. Every reply is
// checked. The serving processes' memory and descriptors (the master PID
// and its children) are sampled after warm-up and at the end.
//
//   credgated-soak -S SOCKET -P MASTER_PID -u USER -p PASSWORD [-N REQUESTS]
//                  [-c CLIENTS] [-s SLOW_CLIENTS]
//
// Prints one line:
//   requests=N wrong=N rss_warm_kb=A rss_end_kb=B fds_warm=C fds_end=D
// and exits 1 when any reply was wrong.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string socket_path, user, password;
pid_t master = 0;

int dial() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, socket_path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string counted(const std::string &s) {
    std::string out;
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 0xff));
    return out + s;
}

// Sends bytes, reads one counted reply; "<none>" when the daemon closed
// without one, "<error>" when the connection failed.
// A request that ends early is followed by the end of the connection.
std::string ask(const std::string &bytes, bool then_end) {
    int fd = dial();
    if (fd < 0) return "<error>";
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        return "<error>";
    }
    if (then_end) shutdown(fd, SHUT_WR);
    std::string got;
    char buf[1100];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 15000) != 1) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() >= 2) {
            size_t want = static_cast<size_t>(static_cast<unsigned char>(got[0])) << 8 |
                          static_cast<unsigned char>(got[1]);
            if (got.size() >= 2 + want) break;
        }
    }
    close(fd);
    if (got.size() < 2) return "<none>";
    return got.substr(2);
}

struct kind {
    std::string bytes, expected;
};

std::vector<kind> kinds() {
    auto req = [](const std::string &u, const std::string &p, const std::string &s,
                  const std::string &r) {
        return counted(u) + counted(p) + counted(s) + counted(r);
    };
    std::string full = req(user, password, "imap", "");
    return {
        {full, "OK"},
        {full, "OK"},
        {req(user, password, "smtp", "lab"), "OK"},
        {req(user, password + "x", "imap", ""), "NO Incorrect password"},
        {req("nosuchuser", password, "imap", ""), "NO Invalid username"},
        {counted(std::string(300, 'u')), "NO "},
        {req("", password, "", ""), "NO NULL login received"},
        {full.substr(0, 11), "<none>"},  // ends early
    };
}

long sum_status(pid_t pid, const char *field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return strtol(line.c_str() + strlen(field), nullptr, 10);
    return 0;
}

int fd_count(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return 0;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

std::vector<pid_t> serving() {
    std::vector<pid_t> out{master};
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
        char *end;
        long p = strtol(e->d_name, &end, 10);
        if (*end || p <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        std::istringstream is(stat.substr(rp + 2));
        char state;
        long ppid;
        is >> state >> ppid;
        if (ppid == master && state != 'Z') out.push_back(static_cast<pid_t>(p));
    }
    closedir(d);
    return out;
}

void sample(long *rss, int *fds) {
    *rss = 0;
    *fds = 0;
    for (pid_t p : serving()) {
        *rss += sum_status(p, "VmRSS:");
        *fds += fd_count(p);
    }
}

}  // namespace

int main(int argc, char **argv) {
    long total = 1000000;
    int clients = 8, slow = 20, c;
    while ((c = getopt(argc, argv, "S:P:u:p:N:c:s:")) != -1) {
        switch (c) {
            case 'S':
                socket_path = optarg;
                break;
            case 'P':
                master = static_cast<pid_t>(atol(optarg));
                break;
            case 'u':
                user = optarg;
                break;
            case 'p':
                password = optarg;
                break;
            case 'N':
                total = atol(optarg);
                break;
            case 'c':
                clients = atoi(optarg);
                break;
            case 's':
                slow = atoi(optarg);
                break;
            default:
                fprintf(stderr, "usage: see the source\n");
                return 2;
        }
    }
    if (socket_path.empty() || master <= 0 || user.empty() || password.empty()) return 2;
    const std::vector<kind> mix = kinds();
    std::atomic<long> next{0}, wrong{0};
    std::atomic<bool> done{false};

    // Silent clients connect and send nothing; trickling ones send a byte at
    // a time, slower than the deadline allows. Each is replaced when dropped.
    std::vector<std::thread> idlers;
    for (int i = 0; i < 2 * slow; ++i)
        idlers.emplace_back([&, i] {
            const std::string bytes = mix[0].bytes;
            while (!done) {
                int fd = dial();
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                for (size_t k = 0; !done; ++k) {
                    if (i % 2 == 1 && k < bytes.size() && send(fd, &bytes[k], 1, MSG_NOSIGNAL) < 0)
                        break;
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 700) == 1) break;  // dropped (or answered)
                }
                close(fd);
            }
        });

    long rss_warm = 0, rss_end = 0;
    int fds_warm = 0, fds_end = 0;
    std::atomic<bool> warm{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < clients; ++t)
        workers.emplace_back([&] {
            for (;;) {
                long i = next++;
                if (i >= total) return;
                const kind &k = mix[static_cast<size_t>(i) % mix.size()];
                std::string r = ask(k.bytes, k.expected == "<none>");
                if (r != k.expected) {
                    if (wrong++ < 10)
                        fprintf(stderr, "request %ld: got \"%s\", wanted \"%s\"\n", i, r.c_str(),
                                k.expected.c_str());
                }
                if (i == total / 10 && !warm.exchange(true)) sample(&rss_warm, &fds_warm);
            }
        });
    for (auto &w : workers) w.join();
    sample(&rss_end, &fds_end);
    done = true;
    for (auto &t : idlers) t.join();
    printf("requests=%ld wrong=%ld rss_warm_kb=%ld rss_end_kb=%ld fds_warm=%d fds_end=%d\n", total,
           wrong.load(), rss_warm, rss_end, fds_warm, fds_end);
    return wrong == 0 ? 0 : 1;
}
