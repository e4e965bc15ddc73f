#include "credgated-main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache.h"
#include "credgated_config.h"
#include "ctl.h"
#include "dispatch.h"
#include "guard.h"
#include "flush.h"
#include "ipc_unix.h"
#include "mechanisms.h"
#include "runfiles.h"
#include "runtime.h"
#include "stats.h"
#include "trustpath.h"
#include "utils.h"

namespace {

void mkdir_failed(int err) {
    logger(LOG_ERR, "main", "can not mkdir: %s", run_path);
    logger(LOG_ERR, "main", "mkdir: %s", strerror(err));
    logger(LOG_ERR, "main", "Check to make sure the parent directory exists and is");
    logger(LOG_ERR, "main", "writeable by the user this process runs as.");
    exit(1);
}

// Whether another process holds a write lock on the file at path.
bool locked_by_other(const char *path) {
    unique_fd fd(open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(fd.fd, F_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

[[noreturn]] void refuse_second_instance() {
    logger(LOG_ERR, "main", "Cannot start credgated");
    logger(LOG_ERR, "main", "Another instance of credgated is currently running");
    exit(2);
}

// Descriptors 0-2 on /dev/null when closed, so nothing of ours lands there.
void ensure_std_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int n = open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

void server_exit_atexit() { server_exit((flags & FLAG_MASTER) ? 1 : 0); }

// A start that fails takes back the files it made in the run directory.
void startup_undo() { runfile_remove_created(); }

// Whoever can search the run directory can reach the socket (mode 0777) and
// have passwords checked: said at each start, also of the 0755 one made here.
void warn_open_run_dir(const char *real) {
    struct stat st;
    if (stat(real, &st) != 0 || !(st.st_mode & S_IXOTH)) return;
    logger(LOG_WARNING, "main",
           "run directory %s (mode %04o) can be searched by every local user: any local user can "
           "ask for password checks",
           real, static_cast<unsigned>(st.st_mode & 07777));
    logger(LOG_WARNING, "main",
           "to restrict it, give it a group the clients are in and mode 0710 (chgrp GROUP %s; "
           "chmod 0710 %s), as the service's tmpfiles entry does",
           real, real);
}

// The run directory must be ours alone, and so must the way to it: anyone
// who can write it could plant links or put a socket of their own at "mux".
void check_run_dir() {
    char real[PATH_MAX];
    if (!realpath(run_path, real)) {
        int err = errno;
        logger(LOG_ERR, "main", "could not resolve run directory: %s", run_path);
        logger(LOG_ERR, "main", "realpath: %s", strerror(err));
        exit(1);
    }
    std::string where;
    if (const char *why = trustpath_untrusted(real, 1, false, &where)) {
        logger(LOG_ERR, "main", "run directory not trusted: %s: %s", where.c_str(), why);
        logger(LOG_ERR, "main",
               "It must be owned by the user this process runs as and writable by");
        logger(LOG_ERR, "main", "no one else, in directories owned by root or that user.");
        exit(1);
    }
    warn_open_run_dir(real);
}

// A core file of a serving process would hold the passwords it was checking,
// in buffers of libraries out of our reach (PAM, Kerberos, LDAP, TLS): none
// is written, and no other user's process may trace ours. An administrator
// who needs a core to debug starts the daemon with CREDGATED_DUMPABLE=1.
void keep_passwords_out_of_cores() {
    const char *v = getenv("CREDGATED_DUMPABLE");
    if (v && strcmp(v, "1") == 0) {
        logger(LOG_WARNING, "main",
               "CREDGATED_DUMPABLE=1: a core file of this daemon may hold passwords");
        return;
    }
    if (prctl(PR_SET_DUMPABLE, 0) != 0) {
        int err = errno;
        logger(LOG_ERR, "main", "could not keep core files from being written");
        logger(LOG_ERR, "main", "prctl: %s", strerror(err));
        exit(1);
    }
}

// The listener's and the cache's part of the master's shutdown.
void release_listener_and_cache() {
    if (flags & FLAG_CACHE) {
        cache_cleanup_lock();
        cache_cleanup_mm();
    }
    ipc_cleanup();
    ctl_cleanup();
}

}  // namespace

// ---------------------------------------------------------------- options

void show_version() {
    fprintf(stderr, "credgated %s\nauthentication mechanisms:", CREDGATED_VERSION);
    for (const mech_entry *m = mechanisms; m->name; ++m) fprintf(stderr, " %s", m->name);
    fprintf(stderr, "\n\n");
    exit(0);
}

void show_usage(int status) {
    static const char *const lines[] = {
        "usage: credgated [options]\n\n",
        "option information:\n",
        "  -a <authmech>  Selects the authentication mechanism to use.\n",
        "  -c             Enable credential caching.\n",
        "  -d             Debugging (don't detach from tty, implies -V)\n",
        "  -r             Combine the realm with the login before passing to authentication "
        "mechanism\n",
        "                 Ex. login: \"foo\" realm: \"bar\" will get passed as login: "
        "\"foo@bar\"\n",
        "                 The realm name is passed untouched.\n",
        "  -O <option>    Optional argument to pass to the authentication\n",
        "                 mechanism.\n",
        "  -l             Disable accept() locking. Increases performance, but\n",
        "                 may not be compatible with some operating systems.\n",
        "  -m <path>      Alternate path for the credgated working directory,\n",
        "                 must be absolute.\n",
        "  -n <procs>     Number of worker processes to create.\n",
        "  -s <kilobytes> Size of the credential cache (in kilobytes)\n",
        "  -t <seconds>   Timeout for items in the credential cache (in seconds)\n",
        "  -v             Display version information and available mechs\n",
        "  -V             Enable verbose logging\n",
        "  -h             Display this message.\n\n",
    };
    for (const char *l : lines) fputs(l, stderr);
    fprintf(stderr, "credgated %s\nauthentication mechanisms:", CREDGATED_VERSION);
    for (const mech_entry *m = mechanisms; m->name; ++m) fprintf(stderr, " %s", m->name);
    fprintf(stderr, "\n\n");
    exit(status);
}

void set_auth_mech(const char *name) {
    mech_entry *m = mechanisms;
    for (; m->name; ++m)
        if (strcasecmp(m->name, name) == 0) break;
    if (!m->name) {
        char esc[ESC_BUF_LEN];
        logger(LOG_ERR, "set_auth_mech", "unknown authentication mechanism: %s",
               escape_ctl(name, esc, sizeof esc));
        std::string built;
        for (const mech_entry *b = mechanisms; b->name; ++b) built.append(" ").append(b->name);
        logger(LOG_ERR, "set_auth_mech", "built mechanisms:%s", built.c_str());
        exit(1);
    }
    // An empty -O (an unset variable of the service's environment file) would
    // pass for a file or host name and fail later, or not at all.
    if (m->option && mech_option && !mech_option[0]) {
        logger(LOG_ERR, "set_auth_mech", "-O is empty: the %s mechanism takes -O %s", m->name,
               m->option);
        exit(1);
    }
    // Only the chosen mechanism's module (and its libraries) is mapped, before
    // any fork: the ldap mechanism's fork handler is then in place for each.
    if (m->module && !mech_load(m)) exit(1);
    auth_mech = m;
    logger_set_direct_name(m->name);
    if (m->init && m->init() != 0) {
        logger(LOG_ERR, "set_auth_mech", "failed to initialize mechanism %s", m->name);
        exit(1);
    }
}

// ---------------------------------------------------------------- entry

int credgated_main(int argc, char **argv) {
    ensure_std_fds();
    // Standard error may be a pipe nobody reads or a terminal gone: that
    // costs its lines, never the start (signal_setup keeps both ignored).
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    set_exit_cleanup(release_listener_and_cache);
    flags |= FLAG_ACCEPT_LOCK;
    flags |= FLAG_DETACH;
    flags |= FLAG_SYSLOG;
    flags |= FLAG_STDERR;
    flags |= FLAG_MASTER;
    keep_passwords_out_of_cores();
    serving_limits_init();

    char *mech_name = nullptr;
    int c;
    while ((c = getopt(argc, argv, "a:cdhO:lm:n:rs:t:vV")) != -1) {
        switch (c) {
            case 'a':
                if (mech_name) show_usage(1);
                mech_name = strdup(optarg);
                if (!mech_name) {
                    logger(LOG_ERR, "main", "could not allocate memory");
                    exit(1);
                }
                break;
            case 'c':
                flags |= FLAG_CACHE;
                break;
            case 'd':
                flags |= FLAG_VERBOSE;
                flags &= ~FLAG_DETACH;
                break;
            case 'h':
                show_usage(0);
            case 'O':
                set_mech_option(optarg);
                break;
            case 'l':
                flags &= ~FLAG_ACCEPT_LOCK;
                break;
            case 'm':
                set_run_path(optarg);
                break;
            case 'n':
                set_max_procs(optarg);
                break;
            case 'r':
                flags |= FLAG_JOIN_REALM;
                break;
            case 's':
                cache_set_table_size(optarg);
                break;
            case 't':
                cache_set_timeout(optarg);
                break;
            case 'v':
                show_version();
            case 'V':
                flags |= FLAG_VERBOSE;
                break;
            default:
                show_usage(1);
        }
    }

    if (!run_path) set_run_path(CREDGATED_RUN_PATH);
    if (!mech_name) {
        logger(LOG_ERR, "main", "no authentication mechanism specified");
        show_usage(1);
    }
    // Only the socket's path must fit a socket address.
    if (strlen(run_path) + strlen("/mux") >= sizeof(sockaddr_un::sun_path)) {
        logger(LOG_ERR, "main",
               "run directory path too long for the socket (at most %zu bytes): %s",
               sizeof(sockaddr_un::sun_path) - 1 - strlen("/mux"), run_path);
        exit(1);
    }
    if (mkdir(run_path, 0755) != 0 && errno != EEXIST) mkdir_failed(errno);
    check_run_dir();

    set_auth_mech(mech_name);
    free(mech_name);

    if (verbose()) {
        logger(LOG_DEBUG, "main", "num_procs  : %d", num_procs);
        logger(LOG_DEBUG, "main", "mech_option: %s", mech_option ? mech_option : "NULL");
        logger(LOG_DEBUG, "main", "run_path   : %s", run_path);
        logger(LOG_DEBUG, "main", "auth_mech  : %s", auth_mech->name);
    }

    if (chdir(run_path) != 0) {
        int err = errno;
        logger(LOG_ERR, "main", "could not chdir to: %s", run_path);
        logger(LOG_ERR, "main", "chdir: %s", strerror(err));
        logger(LOG_ERR, "main", "Check to make sure the directory exists and is");
        logger(LOG_ERR, "main", "writeable by the user this process runs as.");
        exit(1);
    }
    umask(077);

    pid_file_lock = path_in_run("main", "/credgated.pid.lock");
    if (!pid_file_lock) exit(1);
    runfile_id lock_id;
    pid_file_lock_fd = runfile_open(pid_file_lock, RUNFILE_TRUNCATE, 0644, &lock_id);
    if (pid_file_lock_fd < 0) {
        int err = errno;
        logger(LOG_ERR, "main", "could not open pid lock file: %s", pid_file_lock);
        logger(LOG_ERR, "main", "open: %s", runfile_strerror(err));
        logger(LOG_ERR, "main", "Check to make sure the directory exists and is");
        logger(LOG_ERR, "main", "writeable by the user this process runs as.");
        exit(1);
    }
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(pid_file_lock_fd, F_SETLK, &l) != 0) {
        int err = errno;
        logger(LOG_ERR, "main", "could not lock pid lock file: %s", pid_file_lock);
        logger(LOG_ERR, "main", "fcntl: %s", strerror(err));
        if (err == EAGAIN || err == EACCES) refuse_second_instance();
        exit(1);
    }
    // Ours from here on; a failed start removes it and whatever follows.
    runfile_created(pid_file_lock, lock_id);
    atexit(startup_undo);
    // A detached daemon no longer holds the pid lock, but its master holds
    // the pid file's: stop here before touching its cache, lock file or socket.
    {
        char *pf = path_in_run("main", "/credgated.pid");
        if (!pf) exit(1);
        bool running = locked_by_other(pf);
        free(pf);
        // The pid lock file is ours here (we hold its lock): the exit removes it.
        if (running) refuse_second_instance();
    }

    if (pipe2(startup_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        logger(LOG_ERR, "main", "can't create startup pipe");
        logger(LOG_ERR, "main", "pipe: %s", strerror(err));
        exit(1);
    }
    signal_setup();
    // Shared by every process forked from here on: the counters (a block
    // for each serving process alive at once) and the flush generation.
    if (stats_init(num_procs > 0 ? num_procs : IPC_MAX_CHILDREN + 1) != 0 || flush_init() != 0)
        exit(1);
    if (cache_init() != 0) exit(1);
    if (guard_init(CREDGATED_GUARD_FILE) != 0) exit(1);
    if (ctl_init() != 0) exit(1);

    workers_init();

    ipc_init();
    atexit(server_exit_atexit);

    if (flags & FLAG_WORKER_POOL) {
        if (verbose()) logger(LOG_DEBUG, "main", "using process model");
        for (int i = 1; i < num_procs; ++i) {
            pid_t p = have_baby();
            if (p < 0) exit(1);  // the shutdown sequence stops the workers forked so far
            if (p == 0) break;
            register_worker(p);
        }
    }
    ipc_loop();
}
