#include "testcredgated.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "credgated_config.h"
#include "utils.h"

// Loops over short reads until count bytes have arrived. End of file before that is an error, even
// after some bytes, so a caller sees count or -1 and never a partial count.
ssize_t retry_read(int fd, void *buf, size_t count) {
    if (count == 0) return 0;
    size_t got = 0;
    auto *p = static_cast<char *>(buf);
    while (got < count) {
        ssize_t n = read(fd, p + got, count - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (n == 0) return -1;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

namespace {
constexpr size_t REQ_BUF_LEN = 8192;
constexpr size_t REPLY_MAX = 1024;

void usage(const char *prog) {
    fprintf(stderr,
            "%s: usage: %s -u username -p password\n"
            "              [-r realm] [-s servicename]\n"
            "              [-f socket path] [-R repeatnum] [-v]\n",
            prog, prog);
}

// Appends one counted string; false when it does not fit the request buffer.
bool put_counted(char *buf, size_t &used, const char *s) {
    size_t n = strlen(s);
    // Two bytes of length come before the text, so in an empty buffer the longest string that fits
    // is 8190 bytes. Nothing is written when the check fails, and used keeps its value.
    if (n > 0xffff || used + 2 + n > REQ_BUF_LEN) return false;
    // The length goes high byte first: "alice" becomes 00 05 and five letters with no NUL, and
    // used grows by 7.
    buf[used++] = static_cast<char>((n >> 8) & 0xff);
    buf[used++] = static_cast<char>(n & 0xff);
    memcpy(buf + used, s, n);
    used += n;
    return true;
}

// The request for user/password/service/realm, or false when it does not fit.
bool build_request(char *buf, size_t &used, const char *user, const char *password,
                   const char *service, const char *realm) {
    used = 0;
    // The order of the four fields is the wire format. The chain stops at the first field that
    // does not fit, which can leave the password already in buf, so callers wipe buf whatever the
    // result.
    return put_counted(buf, used, user) && put_counted(buf, used, password) &&
           put_counted(buf, used, service) && put_counted(buf, used, realm);
}

// With -v a failure first ends the "%d: " line, so each message has a line of its own.
void end_number_line(bool show) {
    if (!show) return;
    printf("\n");
    // stdout is buffered and stderr is not, so without the flush the error text could appear
    // before the newline.
    fflush(stdout);
}

// After a failed connect: one line naming the socket and what most likely
// helps, so the bare system error does not leave the caller guessing.
void connect_hint(const char *sock_path, int err) {
    char esc[4 * sizeof(sockaddr_un::sun_path) + 1];
    const char *shown = escape_ctl(sock_path, esc, sizeof esc);
    if (err == ENOENT || err == ECONNREFUSED) {
        fprintf(stderr,
                "testcredgated: no daemon listens on %s: start credgated, or name its socket "
                "with -f\n",
                shown);
        return;
    }
    if (err != EACCES) {
        fprintf(stderr, "testcredgated: cannot connect to %s\n", shown);
        return;
    }
    // The daemon's socket directory admits its group: name that group.
    std::string dir(sock_path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    char dir_esc[sizeof esc];
    const char *dir_shown = escape_ctl(dir.c_str(), dir_esc, sizeof dir_esc);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        fprintf(stderr, "testcredgated: no access to %s: run as a member of the daemon's group\n",
                shown);
        return;
    }
    const struct group *gr = getgrgid(st.st_gid);
    std::string name = gr ? gr->gr_name : std::to_string(st.st_gid);
    char name_esc[ESC_BUF_LEN];
    fprintf(stderr,
            "testcredgated: no access to %s: join the group %s (the group of %s), or run as "
            "root\n",
            shown, escape_ctl(name.c_str(), name_esc, sizeof name_esc), dir_shown);
}

// One request, as credgated_verify_password; show (-v) adds the reply line
// and ends the number line before an error.
int verify_one(const char *path, const char *user, const char *password, const char *service,
               const char *realm, bool show) {
    if (!user || !password) return -1;
    if (!service) service = "imap";
    if (!realm) realm = "";

    char sock_path[sizeof(sockaddr_un::sun_path)];
    const char *p = path ? path : CREDGATED_RUN_PATH "/mux";
    size_t plen = strlen(p);
    if (plen >= sizeof sock_path) {
        end_number_line(show);
        fprintf(stderr, "socket path too long: at most %zu bytes\n", sizeof sock_path - 1);
        return -1;
    }
    memcpy(sock_path, p, plen + 1);

    char req[REQ_BUF_LEN];
    size_t used = 0;
    if (!build_request(req, used, user, password, service, realm)) {
        wipe(req, sizeof req);
        end_number_line(show);
        fprintf(stderr, "request too long: at most %zu bytes in all\n", REQ_BUF_LEN);
        return -1;
    }

    unique_fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) {
        wipe(req, sizeof req);
        end_number_line(show);
        perror("socket() ");
        return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, sock_path, plen + 1);
    if (connect(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        int err = errno;
        wipe(req, sizeof req);
        if (show) {
            end_number_line(show);
            fprintf(stderr, "connect(%s): %s\n", sock_path, strerror(err));
        } else {
            errno = err;
            perror("connect() ");
        }
        connect_hint(sock_path, err);
        return -1;
    }
    iovec iov{req, used};
    ssize_t w = retry_writev(s.fd, &iov, 1);
    wipe(req, sizeof req);
    if (w == -1) {
        end_number_line(show);
        fprintf(stderr, "write failed\n");
        return -1;
    }
    unsigned char lenbuf[2];
    if (retry_read(s.fd, lenbuf, 2) < 2) {
        end_number_line(show);
        fprintf(stderr, "size read failed\n");
        return -1;
    }
    size_t len = (static_cast<size_t>(lenbuf[0]) << 8) | lenbuf[1];
    if (len < 2) {
        end_number_line(show);
        fprintf(stderr, "bad response from credgated\n");
        return -1;
    }
    char reply[REPLY_MAX + 1];
    size_t want = len < REPLY_MAX ? len : REPLY_MAX;
    if (retry_read(s.fd, reply, want) < static_cast<ssize_t>(want)) {
        end_number_line(show);
        fprintf(stderr, "read failed\n");
        return -1;
    }
    reply[want] = '\0';
    bool ok = reply[0] == 'O' && reply[1] == 'K';
    printf(ok ? "OK \"Success.\"\n" : "NO \"authentication failed\"\n");
    if (show) {
        // The reply is the daemon's (or a stranger's): no control byte reaches the terminal.
        char esc[4 * REPLY_MAX + 1];
        printf("reply: %s\n", escape_ctl(std::string_view(reply, want), esc, sizeof esc));
    }
    return ok ? 0 : -1;
}
}  // namespace

int credgated_verify_password(const char *path, const char *user, const char *password,
                              const char *service, const char *realm) {
    return verify_one(path, user, password, service, realm, false);
}

int testcredgated_main(int argc, char **argv) {
    const char *prog = argc > 0 ? argv[0] : "testcredgated";
    const char *user = nullptr, *service = nullptr, *realm = nullptr, *path = nullptr;
    std::string password;
    // Kept apart from the string so that an empty password given with -p "" counts as given.
    bool have_password = false;
    long repeat = 1;
    bool show = false;
    int c;
    opterr = 1;
    while ((c = getopt(argc, argv, "p:u:r:s:f:R:v")) != -1) {
        switch (c) {
            case 'p':
                password = optarg;
                have_password = true;
                // Hide it from ps once copied.
                wipe(optarg, strlen(optarg));
                break;
            case 'u':
                user = optarg;
                break;
            case 'r':
                realm = optarg;
                break;
            case 's':
                service = optarg;
                break;
            case 'f':
                path = optarg;
                break;
            case 'v':
                show = true;
                break;
            case 'R': {
                // Text without a leading number reads as 0, which is later raised to one attempt;
                // a negative count is refused.
                repeat = strtol(optarg, nullptr, 10);
                if (repeat < 0) {
                    usage(prog);
                    wipe(password.data(), password.size());
                    return 1;
                }
                break;
            }
            default:
                usage(prog);
                wipe(password.data(), password.size());
                return 1;
        }
    }
    if (!user || !have_password) {
        usage(prog);
        wipe(password.data(), password.size());
        return 1;
    }
    if (path && strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        fprintf(stderr, "%s: socket path too long: at most %zu bytes\n", prog,
                sizeof(sockaddr_un::sun_path) - 1);
        wipe(password.data(), password.size());
        return 1;
    }
    {
        // A trial build, thrown away at once: oversized arguments end the run here with status 1
        // instead of failing in every repeat. The defaults must match those in verify_one, since
        // "imap" and the empty realm take up 6 and 2 bytes of the buffer.
        char req[REQ_BUF_LEN];
        size_t used = 0;
        bool fits = build_request(req, used, user, password.c_str(), service ? service : "imap",
                                  realm ? realm : "");
        wipe(req, sizeof req);
        if (!fits) {
            fprintf(stderr, "%s: arguments too long for one request (%zu bytes at most)\n", prog,
                    REQ_BUF_LEN);
            wipe(password.data(), password.size());
            return 1;
        }
    }
    if (repeat == 0) repeat = 1;
    int result = -1;
    for (long i = 0; i < repeat; ++i) {
        printf("%ld: ", i);
        // Shows the attempt's number before verify_one may block on the socket.
        fflush(stdout);
        result = verify_one(path, user, password.c_str(), service, realm, show);
        fflush(stdout);
    }
    wipe(password.data(), password.size());
    // The status follows the last attempt: 0 for OK, 255 for anything else, which keeps it
    // distinct from the 1 used for bad arguments.
    return result == 0 ? 0 : 255;
}
