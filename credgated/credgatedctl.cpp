// credgatedctl: the daemon's control tool. Shows the counters of a running
// credgated and flushes its credential cache, through the control socket
// "ctl" in the run directory (see ctl.h for the exchange).
#include "credgatedctl.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "credgated_config.h"
#include "ctl.h"

namespace {

const char *progname = "credgatedctl";

// A flush of a very large table may take a few seconds.
constexpr int REPLY_TIMEOUT_SECONDS = 30;

void usage(FILE *to) {
    fprintf(to,
            "usage: %s [-m rundir] stats [--prometheus] [-o file]\n"
            "       %s [-m rundir] flush user [realm [service]]\n"
            "       %s [-m rundir] flush --all\n",
            progname, progname, progname);
}

[[noreturn]] void usage_error(const char *why) {
    fprintf(stderr, "%s: %s\n", progname, why);
    usage(stderr);
    exit(1);
}

// The request's bytes: the count, then each word as a counted string.
std::string request_bytes(const std::vector<std::string> &words) {
    std::string out(1, static_cast<char>(words.size()));
    for (const std::string &w : words) {
        out += static_cast<char>((w.size() >> 8) & 0xff);
        out += static_cast<char>(w.size() & 0xff);
        out += w;
    }
    return out;
}

// What to say after a failed connect, by its cause.
const char *connect_hint(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return "only root may read the counters or flush";
        case ENOENT:
        case ECONNREFUSED:
            return "no credgated with this run directory is running (see -m)";
        default:
            return nullptr;
    }
}

// Sends the request to RUN/ctl and returns the whole reply; exits 1 on failure.
std::string exchange(const std::string &run_dir, const std::string &request) {
    std::string path = run_dir + "/" + CTL_SOCKET_NAME;
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "%s: run directory path too long: %s\n", progname, run_dir.c_str());
        exit(1);
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "%s: socket: %s\n", progname, strerror(errno));
        exit(1);
    }
    // Before the connect: a connect to a full backlog waits as long as the
    // send time-out, so a stopped control process cannot hold the tool.
    struct timeval tv {
        REPLY_TIMEOUT_SECONDS, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int err = errno;
        const char *hint = connect_hint(err);
        fprintf(stderr, "%s: cannot connect to %s: %s%s%s\n", progname, path.c_str(), strerror(err),
                hint ? ": " : "", hint ? hint : "");
        exit(1);
    }
    size_t done = 0;
    while (done < request.size()) {
        ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fprintf(stderr, "%s: sending to %s: %s\n", progname, path.c_str(),
                    n < 0 ? strerror(errno) : "nothing written");
            exit(1);
        }
        done += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A reset after the reply is its end (the daemon may close first).
        if (n < 0 && errno == ECONNRESET && !reply.empty()) break;
        if (n < 0) {
            fprintf(stderr, "%s: reading from %s: %s\n", progname, path.c_str(),
                    errno == EAGAIN ? "no answer in time" : strerror(errno));
            exit(1);
        }
        if (n == 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// Writes text to file through a temporary file in its directory renamed over
// it, so a reader sees the old or the new text, never a part.
bool write_atomically(const std::string &file, const std::string &text) {
    std::string tmp = file + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        fprintf(stderr, "%s: cannot create a file beside %s: %s\n", progname, file.c_str(),
                strerror(errno));
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), file.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        fprintf(stderr, "%s: cannot write %s: %s\n", progname, file.c_str(), strerror(err));
        unlink(tmp.c_str());
    }
    return ok;
}

}  // namespace

int credgatedctl_main(int argc, char **argv) {
    if (argc > 0 && argv[0]) {
        const char *slash = strrchr(argv[0], '/');
        progname = slash ? slash + 1 : argv[0];
    }
    std::string run_dir = CREDGATED_RUN_PATH;
    const char *out_file = nullptr;
    bool prometheus = false, all = false;
    static const struct option longopts[] = {
        {"prometheus", no_argument, nullptr, 'P'},
        {"all", no_argument, nullptr, 'A'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "hm:o:", longopts, nullptr)) != -1) {
        switch (c) {
            case 'h':
                usage(stdout);
                return 0;
            case 'm':
                if (optarg[0] != '/') usage_error("-m requires an absolute pathname");
                run_dir = optarg;
                break;
            case 'o':
                out_file = optarg;
                break;
            case 'P':
                prometheus = true;
                break;
            case 'A':
                all = true;
                break;
            default:
                usage(stderr);
                return 1;
        }
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty()) usage_error("no command given");
    std::string cmd = args[0];
    std::vector<std::string> words;
    if (cmd == "stats") {
        if (args.size() != 1 || all) usage_error("stats takes no arguments but --prometheus");
        words = {prometheus ? "prometheus" : "stats"};
    } else if (cmd == "flush") {
        if (prometheus || out_file) usage_error("flush takes no --prometheus nor -o");
        if (all) {
            if (args.size() != 1) usage_error("flush --all takes no user");
            words = {"flush-all"};
        } else {
            if (args.size() < 2 || args.size() > 4)
                usage_error("flush takes a user, and optionally a realm and a service");
            if (args[1].empty()) usage_error("the user name is empty");
            words = args;
        }
    } else {
        usage_error(("unknown command: " + cmd).c_str());
    }
    for (const std::string &w : words)
        if (w.size() > CTL_MAX_ARG) usage_error("an argument is longer than 256 bytes");

    std::string reply = exchange(run_dir, request_bytes(words));
    if (reply.rfind("OK\n", 0) != 0) {
        std::string why = reply.rfind("NO ", 0) == 0 ? reply.substr(3) : "unexpected reply\n";
        if (why.empty() || why.back() != '\n') why += '\n';
        fprintf(stderr, "%s: %s", progname, why.c_str());
        return 1;
    }
    std::string body = reply.substr(3);
    if (out_file) return write_atomically(out_file, body) ? 0 : 1;
    if (fwrite(body.data(), 1, body.size(), stdout) != body.size() || fflush(stdout) != 0) {
        fprintf(stderr, "%s: writing the output: %s\n", progname, strerror(errno));
        return 1;
    }
    return 0;
}
