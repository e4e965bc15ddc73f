#include "credscribe.h"

#include "credgated_config.h"
#include "ctlescape.h"
#include "db_berkeley.h"
#include "goodopt.h"

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace {

const char *progname = "credscribe";
char myhostname[1025];

constexpr size_t PASSWORD_MAX = 2048;
const char *const LEGACY_SECRETS[] = {"krosaslsecretCRAM-MD5", "krosaslsecretDIGEST-MD5",
                                      "krosaslsecretPLAIN", nullptr};

void usage() {
    goodopt_print_notice(stderr);
    fprintf(stderr,
            "%s: usage: %s [-v] [-c [-p] [-n]] [-d] [-a appname] [-f credvault] [-u DOM] userid\n"
            "\t-p\tpipe mode -- no prompt, password read on stdin\n"
            "\t-c\tcreate -- ask mechs to create the account\n"
            "\t-d\tdisable -- ask mechs to disable/delete the account\n"
            "\t-n\tno userPassword -- don't set plaintext userPassword property\n"
            "\t  \t                   (only set mechanism-specific secrets)\n"
            "\t-f credvault\tuse given file as credvault\n"
            "\t-a appname\tuse appname as application name\n"
            "\t-u DOM\tuse DOM for user domain\n"
            "\t-v\tprint version numbers and exit\n",
            progname, progname);
    exit(1);
}

// Prints the library's text for code (and detail), and exits with |code|.
[[noreturn]] void exit_sasl(int code, const char *detail) {
    const char *text = sasl_errstring(code, nullptr, nullptr);
    if (detail)
        fprintf(stderr, "%s: %s: %s\n", progname, text, detail);
    else
        fprintf(stderr, "%s: %s\n", progname, text);
    exit(code < 0 ? -code : code);
}

// The terminal settings while echo is off, for the signal handler to put back.
struct termios saved_tty;
volatile sig_atomic_t tty_changed = 0;

// The first reading while the confirmation is read, so that every way out
// of that reading (a failure, a signal) wipes it too.
char *volatile held_password = nullptr;
volatile size_t held_len = 0;

void wipe_held() {
    if (held_password) explicit_bzero(held_password, held_len);
}

[[noreturn]] void exit_wiping(int code) {
    wipe_held();
    exit(code);
}

extern "C" void restore_and_die(int sig) {
    wipe_held();
    if (tty_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty);
    signal(sig, SIG_DFL);
    raise(sig);
}

const int TTY_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void wipe_free(char *p, size_t len) {
    if (!p) return;
    explicit_bzero(p, len);
    free(p);
}

// Reads one password, up to a line end or the end of input: from the
// terminal without echo after prompt, or as it comes in pipe mode, however
// many reads that takes. Ends the process on any failure, and on a password
// over PASSWORD_MAX bytes. The caller wipes and frees the copy (length + 1
// bytes).
void read_password(const char *prompt, bool pipe_mode, char **out, size_t *outlen) {
    struct sigaction old_actions[std::size(TTY_SIGNALS)];
    if (!pipe_mode) {
        fputs(prompt, stdout);
        fflush(stdout);
        if (tcgetattr(STDIN_FILENO, &saved_tty) == 0) {
            struct termios quiet = saved_tty;
            quiet.c_lflag &=
                ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHOCTL | ECHOPRT | ECHOKE);
            quiet.c_lflag |= ICANON | ECHONL;
            // An interrupted prompt must not leave the terminal silent.
            struct sigaction sa {};
            sa.sa_handler = restore_and_die;
            sigemptyset(&sa.sa_mask);
            for (size_t i = 0; i < std::size(TTY_SIGNALS); ++i)
                sigaction(TTY_SIGNALS[i], &sa, &old_actions[i]);
            tty_changed = 1;
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    // A terminal hands over one line per read, or what came before an
    // end-of-file key; a pipe hands over whatever has been written so far.
    const bool terminal = isatty(STDIN_FILENO) == 1;
    char buf[PASSWORD_MAX + 1];  // room for the line end after a full-length password
    size_t len = 0;
    bool line_end = false;
    int err = 0;
    while (len < sizeof buf) {
        ssize_t n = read(STDIN_FILENO, buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        const void *nl = memchr(buf + len, '\n', static_cast<size_t>(n));
        if (nl) {
            len = static_cast<size_t>(static_cast<const char *>(nl) - buf);
            line_end = true;
            break;
        }
        len += static_cast<size_t>(n);
        if (terminal) break;
    }
    // The rest of an over-long line would stay queued on the terminal, for
    // the shell to read as a command line once we exit: drop it.
    if (terminal && !line_end && len == sizeof buf) tcflush(STDIN_FILENO, TCIFLUSH);
    if (!pipe_mode && tty_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty);
        tty_changed = 0;
        for (size_t i = 0; i < std::size(TTY_SIGNALS); ++i)
            sigaction(TTY_SIGNALS[i], &old_actions[i], nullptr);
    }
    if (err) {
        explicit_bzero(buf, sizeof buf);
        errno = err;
        perror(progname);
        exit_wiping(1);
    }
    if (!pipe_mode && !line_end && len > 0) {
        fputs("\n", stdout);
        fflush(stdout);
    }
    if (!line_end && len > PASSWORD_MAX) {
        explicit_bzero(buf, sizeof buf);
        fprintf(stderr, "%s: the password is longer than %zu bytes; aborting\n", progname,
                PASSWORD_MAX);
        exit_wiping(1);
    }
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) {
        explicit_bzero(buf, sizeof buf);
        perror(progname);
        exit_wiping(1);
    }
    memcpy(copy, buf, len);
    copy[len] = '\0';
    explicit_bzero(buf, sizeof buf);
    *out = copy;
    *outlen = len;
}

// Asks the auxprop plug-ins to erase the legacy secrets; never fails the tool.
void erase_legacy_secrets(mechkit_conn *conn, const char *userid) {
    mechkit_propset *ctx = prop_new(0);
    if (!ctx) return;
    if (prop_request(ctx, const_cast<const char **>(LEGACY_SECRETS)) == MECHKIT_OK) {
        for (const char *const *name = LEGACY_SECRETS; *name; ++name)
            prop_set(ctx, *name, nullptr, 0);
        sasl_auxprop_store(conn, ctx, userid);
    }
    prop_dispose(&ctx);
}

// The file the library's user-database plug-in writes: the same rule as its own.
const char *database_path() {
    return credvault_path && *credvault_path ? credvault_path : CREDVAULT_PATH;
}

// Says why the database cannot be used, after progname, and exits 1.
[[noreturn]] void refuse_database(const std::string &why) {
    fprintf(stderr, "%s: %s\n", progname, why.c_str());
    exit(1);
}

// Refuses, before a password is read or anything written, a database the
// library could not use or would write into although it is damaged; says
// which file and why in an administrator's words, and exits 1. A missing file
// is made by the write, unless disabling (then there is nothing to remove).
void check_database(const char *path, bool disable) {
    const std::string shown = ctlescape(path);
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        if (err != ENOENT) refuse_database("cannot use " + shown + ": " + strerror(err));
        if (disable) return;
        std::string dir(path);
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (stat(dir.c_str(), &st) != 0 || access(dir.c_str(), W_OK | X_OK) != 0)
            refuse_database("cannot create " + shown + ": " + ctlescape(dir.c_str()) + ": " +
                            strerror(errno));
        return;
    }
    if (S_ISDIR(st.st_mode)) refuse_database(shown + " is a directory, not a user database");
    if (!S_ISREG(st.st_mode)) refuse_database(shown + " is not a regular file");
    if (access(path, R_OK | W_OK) != 0)
        refuse_database("cannot write " + shown + ": " + strerror(errno));
    // Whoever owns the file reads every secret in it, the plain copies too: a
    // password is never handed to another user that way, root's included.
    if (!disable && st.st_uid != geteuid()) {
        const struct passwd *pw = getpwuid(st.st_uid);
        std::string owner =
            pw ? "user " + ctlescape(pw->pw_name) + " (uid " + std::to_string(st.st_uid) + ")"
               : "uid " + std::to_string(st.st_uid);
        refuse_database(shown + " belongs to " + owner +
                        ", who would read the secrets written into it; nothing was written "
                        "(run this as that user, or make the file yours)");
    }
    // Emptiness is judged under the file's lock: a file another run is making
    // is empty only while that run holds it.
    char why[256];
    switch (_credvault_check_file(path, why, sizeof why)) {
        case CREDVAULT_FILE_EMPTY:
            refuse_database(shown +
                            " is empty, not a user database (remove it, and a new one is made)");
        case CREDVAULT_FILE_BUSY:
            refuse_database(shown + " is busy: " + why + " for " +
                            std::to_string(CREDVAULT_LOCK_WAIT_MS / 1000) +
                            " s; nothing was written");
        case CREDVAULT_FILE_UNUSABLE:
            refuse_database(shown + " is not a user database (a Berkeley DB hash file): " + why);
        case CREDVAULT_FILE_DAMAGED:
            refuse_database(shown + " is damaged (" + why + "); nothing was written");
        default:
            break;
    }
}

// Secrets were just written to path: say so when every user may read them.
// The file this tool creates never is (0660 less the umask); an older one may be.
void warn_if_world_readable(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0 || !(st.st_mode & S_IROTH)) return;
    fprintf(stderr,
            "%s: warning: %s is readable by every user (mode %04o), secrets included; "
            "chmod o-r it\n",
            progname, ctlescape(path).c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

int credscribe_main(int argc, char **argv) {
    // It holds passwords: no core file, and no tracing by processes of the same uid.
    prctl(PR_SET_DUMPABLE, 0);
    progname = goodopt_progname(argc, argv, "credscribe");
    memset(myhostname, 0, sizeof myhostname);
    if (gethostname(myhostname, sizeof myhostname - 1) != 0)
        exit_sasl(MECHKIT_ERROR, "gethostname");

    bool pipe_mode = false, create = false, disable = false, no_plain = false;
    const char *user_domain = nullptr, *appname = "credscribe";
    int c;
    while ((c = getopt(argc, argv, "vpcdnf:u:a:h?")) != -1) {
        switch (c) {
            case 'v':
                goodopt_print_version(stderr);
                exit(0);
            case 'p':
                pipe_mode = true;
                break;
            case 'c':
                if (disable) usage();
                create = true;
                break;
            case 'd':
                if (create) usage();
                disable = true;
                break;
            case 'n':
                no_plain = true;
                break;
            case 'f':
                credvault_path = optarg;
                break;
            case 'u':
                user_domain = optarg;
                break;
            case 'a':
                if (strchr(optarg, '/')) {
                    fputs("appname must not contain /\n", stderr);
                    exit(1);
                }
                appname = optarg;
                break;
            default:
                usage();
        }
    }
    if (optind != argc - 1) usage();
    const char *userid = argv[optind];

    int r = sasl_server_init(goodsasl_cb, appname);
    if (r != MECHKIT_OK) exit_sasl(r, nullptr);
    mechkit_conn *conn = nullptr;
    r = sasl_server_new("credvault", myhostname, user_domain, nullptr, nullptr, nullptr, 0, &conn);
    if (r != MECHKIT_OK) exit_sasl(r, nullptr);

    if (!pipe_mode && !isatty(STDIN_FILENO)) pipe_mode = true;
    check_database(database_path(), disable);

    char *password = nullptr;
    size_t passlen = 0;
    if (!disable) {
        read_password("Password: ", pipe_mode, &password, &passlen);
        if (!pipe_mode) {
            char *again = nullptr;
            size_t againlen = 0;
            held_len = passlen;
            held_password = password;
            read_password("Again (for verification): ", pipe_mode, &again, &againlen);
            held_password = nullptr;
            bool same = passlen == againlen && memcmp(password, again, passlen) == 0;
            wipe_free(again, againlen);
            if (!same) {
                wipe_free(password, passlen);
                fprintf(stderr, "%s: passwords don't match; aborting\n", progname);
                exit(7);
            }
        }
    }

    unsigned flags = (create ? MECHKIT_PASS_CREATE : 0) | (disable ? MECHKIT_PASS_DISABLE : 0) |
                     (no_plain ? MECHKIT_PASS_NO_PLAIN : 0);
    r = sasl_setpass(conn, userid, password, static_cast<unsigned>(passlen), nullptr, 0, flags);
    wipe_free(password, passlen);
    // A refused password, or a file that stayed busy, says why: the code's
    // text alone would leave the user guessing.
    if ((r == MECHKIT_BAD_ARGUMENT || r == MECHKIT_UNAVAILABLE) && !disable &&
        *sasl_errdetail(conn))
        exit_sasl(r, sasl_errdetail(conn));
    if (r != MECHKIT_OK && !disable) exit_sasl(r, nullptr);

    if (!disable) warn_if_world_readable(database_path());

    erase_legacy_secrets(conn, userid);
    if (r != MECHKIT_OK) exit_sasl(r, nullptr);

    sasl_dispose(&conn);
    sasl_done();
    return 0;
}
