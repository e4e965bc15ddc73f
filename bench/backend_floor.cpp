// The floor of the uncached getpwent, shadow and pam rows, in two forms.
//
// A server of the daemon's protocol (-S DIR): the daemon's socket, backlog and
// process model (floor_server.h; the rows run it as the daemon, -n 5 -l), one
// read of the whole request, the back end's own calls on its fields as they
// lie in the buffer, one write of "OK" or "NO". No server of the protocol
// that asks the same back end can do with less:
//   getpwent  getpwnam and endpwent, then crypt_r of the password against pw_passwd
//   shadow    the same, then getspnam, crypt_r against sp_pwdp, endspent
//   pam       pam_start (the request's service), pam_authenticate and
//             pam_acct_mgmt (the password given to each hidden prompt), pam_end
//
//   credgated-backend-floor -S DIR -m getpwent|shadow|pam [-n PROCS] [-l]
//
// The library alone, a reference no server of the protocol can reach: C
// processes (as the daemon's, and since the NSS wrapper is not safe across
// threads) each repeating the same calls for the next user, with no socket
// and no server around them, for D seconds.
//
//   credgated-backend-floor -m getpwent|shadow|pam [-c CLIENTS] [-d SECONDS]
//                           [-U COUNT] [-u USER] [-p PASSWORD] [-s SERVICE]
// -U, -u and -p as for credgated-load. Prints credgated-load's summary line
// and the processes' CPU per check: ... cpu_us=N
//
// The PAM wrapper picks a /tmp/pam.X directory at a process's first
// pam_start, and two processes picking at once can take the same name or
// remove each other's as stale, after which every check of one of them fails.
// So the processes make their first (uncounted) check one after another: the
// library's start one by one, each before the next is forked, and measure
// together once all are ready, ending with exit() so the wrapper removes its
// directory; the server's under a lock on DIR/pam.start.
#include <crypt.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "floor_server.h"
#include "options.h"
#include "stats.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
    std::string mode, user = "bench", password = "bench", service = "imap";
    int clients = 1;
    double seconds = 3;
    long users = 0;
    floor_server::settings server;  // with a DIR: the server
    bool no_lock = false;
};

bool matches(const char *password, const char *stored, crypt_data &cd) {
    if (!stored || !*stored) return false;
    const char *h = crypt_r(password, stored, &cd);
    return h && strcmp(h, stored) == 0;
}

// The mechanisms' own calls: each lookup closes its database again, so that
// a changed file is read afresh.
bool check_passwd(const char *user, const char *password, bool shadow, crypt_data &cd) {
    passwd *pw = getpwnam(user);
    endpwent();
    if (!pw) return false;
    if (!shadow) return matches(password, pw->pw_passwd, cd);
    spwd *sp = getspnam(user);
    bool ok = sp && matches(password, sp->sp_pwdp, cd);
    endspent();
    return ok;
}

extern "C" int answer_password(int n, const pam_message **msg, pam_response **resp, void *data) {
    auto *r = static_cast<pam_response *>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
    if (!r) return PAM_BUF_ERR;
    for (int i = 0; i < n; ++i)
        if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF)
            r[i].resp = strdup(static_cast<const char *>(data));
    *resp = r;
    return PAM_SUCCESS;
}

bool check_pam(const char *user, const char *password, const char *service) {
    pam_conv conv{answer_password, const_cast<char *>(password)};
    pam_handle_t *h = nullptr;
    int rc = pam_start(service, user, &conv, &h);
    if (rc == PAM_SUCCESS) rc = pam_authenticate(h, PAM_SILENT);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, PAM_SILENT);
    if (h) pam_end(h, rc);
    return rc == PAM_SUCCESS;
}

bool check(const settings &s, const std::pair<std::string, std::string> &c, crypt_data &cd) {
    return s.mode == "pam"
               ? check_pam(c.first.c_str(), c.second.c_str(), s.service.c_str())
               : check_passwd(c.first.c_str(), c.second.c_str(), s.mode == "shadow", cd);
}

// ---- the server -------------------------------------------------------------

settings served;  // fixed before the fork
crypt_data process_cd;

// The first check of this serving process, one process at a time (see the top).
void start_process() {
    if (served.mode != "pam") return;
    std::string lock = served.server.dir + "/pam.start";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) flock(fd, LOCK_EX);
    (void)check_pam("nobody", "-", served.service.c_str());
    if (fd >= 0) close(fd);  // and with it the lock
}

void serve(int conn) {
    unsigned char buf[floor_server::MAX_REQUEST];
    size_t have = floor_server::read_request(conn, buf);
    std::string_view f[4];
    if (have == 0 || !floor_server::fields(buf, have, f)) return;
    // As the daemon: no field may hold a NUL, nor login and password be empty.
    bool ok = !f[0].empty() && !f[1].empty();
    for (std::string_view v : f) ok = ok && v.find('\0') == std::string_view::npos;
    if (ok) {
        // Each of these is followed by the next field's length, read
        // already: a NUL there makes it a C string where it lies.
        char *login = const_cast<char *>(f[0].data()), *password = const_cast<char *>(f[1].data()),
             *service = const_cast<char *>(f[2].data());
        login[f[0].size()] = password[f[1].size()] = service[f[2].size()] = '\0';
        ok = served.mode == "pam"
                 ? check_pam(login, password, service)
                 : check_passwd(login, password, served.mode == "shadow", process_cd);
    }
    floor_server::reply(conn, ok ? "OK" : "NO");
    explicit_bzero(buf, have);
}

// ---- the library alone --------------------------------------------------------

// One process's share: one check, a byte on ready, then (when go reaches its
// end) checks the users from first on, one after another, for the run's
// seconds; writes its errors and latencies to out.
[[noreturn]] void client(const settings &s,
                         const std::vector<std::pair<std::string, std::string>> &creds,
                         size_t first, int ready, int go, int out) {
    std::vector<uint32_t> lat;
    lat.reserve(1 << 14);
    uint32_t errors = 0;
    crypt_data cd{};
    (void)check(s, creds[first % creds.size()], cd);
    char b = 1;
    if (write(ready, &b, 1) != 1) exit(1);
    close(ready);
    pollfd w{go, POLLIN, 0};
    // A byte, not the end, when the parent gave up.
    if (poll(&w, 1, 60000) != 1 || read(go, &b, 1) != 0) exit(1);
    bench::until(
        bench::after(clock_type::now(), s.seconds), static_cast<long>(first), lat, errors,
        [&](long n) { return check(s, creds[static_cast<size_t>(n) % creds.size()], cd); });
    uint32_t n = static_cast<uint32_t>(lat.size());
    bool ok = write(out, &errors, 4) == 4 && write(out, &n, 4) == 4;
    const char *p = reinterpret_cast<const char *>(lat.data());
    for (size_t left = lat.size() * 4; ok && left;) {
        ssize_t w = write(out, p, left);
        ok = w > 0;
        if (ok) {
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    exit(ok ? 0 : 1);
}

bool read_all(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int usage() {
    fprintf(stderr,
            "usage: credgated-backend-floor -S DIR -m getpwent|shadow|pam [-n PROCS] [-l]\n"
            "       credgated-backend-floor -m getpwent|shadow|pam [-c CLIENTS] [-d SECONDS]\n"
            "                               [-U COUNT] [-u USER] [-p PASSWORD] [-s SERVICE]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    if (!bench::parse_options(argc, argv,
                              {
                                  {'m', &s.mode},
                                  {'c', &s.clients},
                                  {'d', &s.seconds},
                                  {'U', &s.users},
                                  {'u', &s.user},
                                  {'p', &s.password},
                                  {'s', &s.service},
                                  {'S', &s.server.dir},
                                  {'n', &s.server.procs},
                                  {'l', &s.no_lock},
                              }))
        return usage();
    if ((s.mode != "getpwent" && s.mode != "shadow" && s.mode != "pam") || s.clients < 1 ||
        s.seconds <= 0 || s.server.procs < 0)
        return usage();
    if (!s.server.dir.empty()) {
        s.server.use_lock = !s.no_lock;
        served = s;
        return floor_server::run(s.server, serve, start_process);
    }
    const auto creds = bench::credentials(s.users, s.user, s.password);
    size_t first = 0;
    if (s.users > 1) first = std::random_device{}() % static_cast<unsigned long>(s.users);
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(s.clients));
    std::vector<int> pipes;
    long errors = 0;
    int go[2];
    if (pipe(go) != 0) return 1;
    for (int t = 0; t < s.clients; t++) {
        int fds[2], ready[2];
        if (pipe(fds) != 0 || pipe(ready) != 0) return 1;
        // Each process starts on its own stretch of the users.
        size_t from =
            first + static_cast<size_t>(t) * creds.size() / static_cast<size_t>(s.clients);
        pid_t p = fork();
        if (p < 0) return 1;
        if (p == 0) {
            close(fds[0]);
            close(ready[0]);
            close(go[1]);
            for (int fd : pipes) close(fd);
            client(s, creds, from, ready[1], go[0], fds[1]);
        }
        close(fds[1]);
        close(ready[1]);
        pipes.push_back(fds[0]);
        // Its first check made before the next process starts.
        pollfd r{ready[0], POLLIN, 0};
        char b = 0;
        bool up = poll(&r, 1, 30000) == 1 && read(ready[0], &b, 1) == 1;
        close(ready[0]);
        if (!up) {
            fprintf(stderr, "credgated-backend-floor: process %d made no first check\n", t + 1);
            // A byte on go for each: the others stop.
            std::string stop(static_cast<size_t>(t), '\0');
            if (write(go[1], stop.data(), stop.size()) < 0) return 1;
            return 1;
        }
    }
    close(go[0]);
    const auto start = clock_type::now();
    close(go[1]);  // all start
    for (size_t t = 0; t < pipes.size(); ++t) {
        uint32_t e = 0, n = 0;
        if (read_all(pipes[t], &e, 4) && read_all(pipes[t], &n, 4)) {
            lat[t].resize(n);
            if (!read_all(pipes[t], lat[t].data(), size_t{n} * 4)) lat[t].clear();
        }
        errors += e;
        close(pipes[t]);
    }
    while (wait(nullptr) > 0) {
    }
    double secs = bench::seconds_since(start);
    double cpu = bench::cpu_seconds(RUSAGE_CHILDREN);
    std::vector<uint32_t> all = bench::print_summary(lat, errors, secs);
    printf(" cpu_us=%.1f\n", all.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(all.size()));
    return 0;
}
