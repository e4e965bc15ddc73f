#include "runtime.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runfiles.h"
#include "stats.h"
#include "utils.h"

int num_procs = 5;
char *run_path = nullptr;
char *mech_option = nullptr;

pid_t master_pid = 0;
int startup_pipe[2] = {-1, -1};
char *pid_file = nullptr;
int pid_fd = -1;
char *pid_file_lock = nullptr;
int pid_file_lock_fd = -1;

namespace {

// --- Signal state. The handlers touch only these.
volatile sig_atomic_t shutdown_signal = 0;
volatile sig_atomic_t in_wait = 0;
sigjmp_buf wait_jmp;

// Workers of the pool, so a shutdown in debug mode signals them by pid rather
// than the caller's process group. An entry becomes 0 once reaped.
pid_t *worker_pids = nullptr;
volatile sig_atomic_t worker_count = 0;
// Workers that ended at their request count, not yet replaced.
int retired_workers = 0;
// The master serves connections itself (until it retires at its count).
bool master_serves = true;

// Set by the SIGCHLD handler, which runs only while the master waits for the
// accept lock (SIGCHLD is blocked in the master otherwise).
volatile sig_atomic_t chld_signal = 0;

// Set in the detached child until it has reported its start-up status.
bool status_pending = false;
// /dev/null for the detached child's standard error, which keeps the caller's
// until the status is out: a failure before it reaches whoever started the
// daemon, not only a system log that may not exist.
int stderr_null = -1;

void term_handler(int) {
    shutdown_signal = 1;
    if (in_wait) {
        in_wait = 0;
        siglongjmp(wait_jmp, 1);
    }
}

void block_signals(sigset_t *old, bool with_term) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    if (with_term) {
        sigaddset(&s, SIGTERM);
        sigaddset(&s, SIGINT);
    }
    sigprocmask(SIG_BLOCK, &s, old);
}

// What the master's shutdown releases besides the pid files (set by main).
void (*exit_cleanup)() = nullptr;

}  // namespace

char *path_in_run(const char *fn, const char *name) {
    size_t len = strlen(run_path) + strlen(name) + 1;
    auto *p = static_cast<char *>(malloc(len));
    if (!p) {
        logger(LOG_ERR, fn, "could not allocate memory");
        return nullptr;
    }
    snprintf(p, len, "%s%s", run_path, name);
    return p;
}

// ---------------------------------------------------------------- signals

bool shutdown_pending() { return shutdown_signal != 0; }

void shutdown_check() {
    if (shutdown_signal) server_exit(0);
}

int interruptible(int (*call)(void *), void *arg) {
    // The mask is not saved: a jump out of a handler leaves SIGCHLD blocked,
    // which both callers want (shutdown follows, or SIGCHLD stays blocked).
    if (sigsetjmp(wait_jmp, 0)) {
        // The handlers block one another, so a SIGTERM or SIGINT that came
        // while SIGCHLD's handler ran is still pending: let it in now.
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTERM);
        sigaddset(&s, SIGINT);
        sigprocmask(SIG_UNBLOCK, &s, nullptr);
        errno = EINTR;
        return -1;
    }
    in_wait = 1;
    if (shutdown_signal || chld_signal) {
        in_wait = 0;
        errno = EINTR;
        return -1;
    }
    int r = call(arg);
    int err = errno;
    in_wait = 0;
    errno = err;
    return r;
}

void handle_sigchld(int) {
    chld_signal = 1;
    if (in_wait) {
        in_wait = 0;
        siglongjmp(wait_jmp, 1);
    }
}

bool chld_pending() { return chld_signal != 0; }

void workers_init() {
    if (num_procs <= 0) return;
    worker_pids = static_cast<pid_t *>(calloc(static_cast<size_t>(num_procs), sizeof(pid_t)));
    if (!worker_pids) {
        logger(LOG_ERR, "main", "could not allocate memory");
        exit(1);
    }
}

long worker_max_requests = WORKER_MAX_REQUESTS;

void serving_limits_init() {
    // Tests lower the count to see processes retire without 10 000 requests
    // each; it is never raised.
    const char *v = getenv("CREDGATED_TEST_RETIRE_AFTER");
    if (!v || !*v) return;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end || n < 1 || n > WORKER_MAX_REQUESTS) {
        logger(LOG_WARNING, "main", "CREDGATED_TEST_RETIRE_AFTER ignored: not 1 to %ld",
               WORKER_MAX_REQUESTS);
        return;
    }
    worker_max_requests = n;
}

void set_master_serves(bool on) { master_serves = on; }

int workers_alive() {
    int n = 0;
    for (sig_atomic_t i = 0; i < worker_count; ++i)
        if (worker_pids[i] > 0) ++n;
    return n;
}

int take_retired_workers() {
    int n = retired_workers;
    retired_workers = 0;
    return n;
}

void register_worker(pid_t pid) {
    for (sig_atomic_t i = 0; i < worker_count; ++i) {
        if (worker_pids[i] == 0) {
            worker_pids[i] = pid;
            return;
        }
    }
    if (worker_count < num_procs) {
        worker_pids[worker_count] = pid;
        worker_count = worker_count + 1;
    }
}

int reap_children(int known) {
    chld_signal = 0;
    int n = 0;
    while (known < 0 || n < known) {
        int status = 0;
        pid_t p = waitpid(-1, &status, WNOHANG);
        if (p <= 0) break;
        ++n;
        stats_child_ended(p, status, WIFEXITED(status) && WEXITSTATUS(status) == WORKER_RETIRED);
        bool worker = false;
        for (sig_atomic_t i = 0; i < worker_count; ++i) {
            if (worker_pids[i] != p) continue;
            worker_pids[i] = 0;
            worker = true;
        }
        if (verbose())
            logger(LOG_DEBUG, "handle_sigchld", "child exited: %lu", static_cast<unsigned long>(p));
        if (!worker) continue;
        // Only a worker that ended at its request count is replaced; one that
        // ended otherwise shrinks the pool, and says so.
        if (WIFEXITED(status) && WEXITSTATUS(status) == WORKER_RETIRED) {
            ++retired_workers;
            continue;
        }
        const int serving = workers_alive() + (master_serves ? 1 : 0);
        const char *tail = serving == 1 ? "process serves" : "processes serve";
        if (WIFSIGNALED(status))
            logger(LOG_WARNING, "handle_sigchld",
                   "worker %lu ended by signal %d (%s), not replaced: %d %s",
                   static_cast<unsigned long>(p), WTERMSIG(status), strsignal(WTERMSIG(status)),
                   serving, tail);
        else
            logger(LOG_WARNING, "handle_sigchld",
                   "worker %lu exited with status %d, not replaced: %d %s",
                   static_cast<unsigned long>(p), WEXITSTATUS(status), serving, tail);
    }
    return n;
}

void signal_setup() {
    struct {
        int sig;
        void (*handler)(int);
        const char *name;
    } const table[] = {
        {SIGCHLD, handle_sigchld, "SIGCHLD"}, {SIGALRM, SIG_IGN, "SIGALRM"},
        {SIGPIPE, SIG_IGN, "SIGPIPE"},        {SIGHUP, SIG_IGN, "SIGHUP"},
        {SIGTERM, term_handler, "SIGTERM"},   {SIGINT, term_handler, "SIGINT"},
    };
    for (const auto &row : table) {
        struct sigaction act {};
        act.sa_handler = row.handler;
        // A handler that jumps out of a wait must not run on top of another
        // one: the jump would discard the handler below it, signal and all.
        sigemptyset(&act.sa_mask);
        sigaddset(&act.sa_mask, SIGCHLD);
        sigaddset(&act.sa_mask, SIGTERM);
        sigaddset(&act.sa_mask, SIGINT);
        act.sa_flags = 0;
        if (sigaction(row.sig, &act, nullptr) != 0) {
            int err = errno;
            logger(LOG_ERR, "signal_setup", "failed to set sigaction for %s", row.name);
            logger(LOG_ERR, "signal_setup", "sigaction: %s", strerror(err));
            exit(1);
        }
    }
    // The master reads SIGCHLD through a descriptor between requests, so a
    // child's end never interrupts a request; children unblock it after fork.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    sigprocmask(SIG_BLOCK, &s, nullptr);
}

// ---------------------------------------------------------------- process model

void startup_report(int status) {
    if (status == 0) runfile_forget_created();
    if (!status_pending) return;
    status_pending = false;
    if (status == 0 && stderr_null >= 0) {
        fflush(stderr);
        flags &= ~FLAG_STDERR;
        dup2(stderr_null, 2);
        close(stderr_null);
        stderr_null = -1;
    }
    ssize_t w;
    do {
        w = write(startup_pipe[1], &status, sizeof status);
    } while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(sizeof status) && status == 0) {
        logger(LOG_ERR, "detach_tty", "could not write success result to startup pipe");
        exit(1);
    }
    close(startup_pipe[1]);
    startup_pipe[1] = -1;
    if (pid_file_lock_fd >= 0) {
        close(pid_file_lock_fd);
        pid_file_lock_fd = -1;
    }
}

void startup_fail() {
    startup_report(1);
    exit(1);
}

namespace {
// A failure of the detaching child: log, report status, end with it.
[[noreturn]] void child_fail(int status, const char *fmt, const char *a = nullptr,
                             const char *b = nullptr) {
    logger(LOG_ERR, "detach_tty", fmt, a, b);
    startup_report(status);
    exit(status);
}

[[noreturn]] void first_process_wait(pid_t child) {
    (void)child;
    // Our own copy of the write end would keep us waiting if the child died.
    close(startup_pipe[1]);
    startup_pipe[1] = -1;
    int status = 0;
    size_t got = 0;
    auto *p = reinterpret_cast<char *>(&status);
    while (got < sizeof status) {
        ssize_t n = read(startup_pipe[0], p + got, sizeof status - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != sizeof status) {
        logger(LOG_ERR, "detach_tty", "Cannot start credgated");
        logger(LOG_ERR, "detach_tty", "could not read from startup_pipe");
        exit(1);
    }
    if (status == 0) {
        // The master owns the run directory's files now.
        runfile_forget_created();
        runfile_unlink_fd(pid_file_lock, pid_file_lock_fd);
        exit(0);
    }
    logger(LOG_ERR, "detach_tty", "Cannot start credgated");
    if (status == 2)
        logger(LOG_ERR, "detach_tty", "Another instance of credgated is currently running");
    else
        logger(LOG_ERR, "detach_tty", "Check syslog for errors");
    exit(status);
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void detach_tty() {
    if (!(flags & FLAG_DETACH)) {
        master_pid = getpid();
        logger(LOG_INFO, "detach_tty", "master pid is: %lu",
               static_cast<unsigned long>(master_pid));
        return;
    }
    pid_t pid = -1;
    int err = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        pid = fork();
        if (pid >= 0) break;
        err = errno;
        if (err != EAGAIN) break;
        logger(LOG_ERR, "detach_tty", "fork failed, retrying");
        sleep(5);
    }
    if (pid < 0) {
        logger(LOG_ERR, "detach_tty", "Cannot start credgated");
        logger(LOG_ERR, "detach_tty", "credgated master fork failed: %s", strerror(err));
        exit(1);
    }
    if (pid > 0) first_process_wait(pid);

    status_pending = true;
    // The caller's standard error is still ours until the status goes out:
    // it gets warnings and errors (a failed start's causes), not our news.
    logger_stderr_up_to(LOG_WARNING);
    close(startup_pipe[0]);
    startup_pipe[0] = -1;
    if (setsid() < 0) child_fail(1, "failed to set session id: %s", strerror(errno));
    // Descriptors 0 to 2 are open (main sees to it), so this lands above them.
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) child_fail(1, "failed to open /dev/null: %s", strerror(errno));
    dup2(devnull, 0);
    dup2(devnull, 1);
    stderr_null = devnull;  // onto 2 when the start-up status goes out

    pid_file = path_in_run("detach_tty", "/credgated.pid");
    if (!pid_file) child_fail(1, "could not allocate memory");
    // Not emptied before its lock is ours: it may be a running daemon's.
    runfile_id pid_id;
    pid_fd = runfile_open(pid_file, 0, 0644, &pid_id);
    if (pid_fd < 0)
        child_fail(1, "could not open pid file %s: %s", pid_file, runfile_strerror(errno));
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(pid_fd, F_SETLK, &l) != 0)
        child_fail(2, "could not lock pid file %s: %s", pid_file, strerror(errno));
    runfile_created(pid_file, pid_id);
    int fdflags = fcntl(pid_fd, F_GETFD);
    if (fdflags < 0 || fcntl(pid_fd, F_SETFD, fdflags | FD_CLOEXEC) < 0)
        child_fail(1, "unable to set close-on-exec for pidfile");
    master_pid = getpid();
    char buf[100];
    int len = snprintf(buf, sizeof buf, "%lu\n", static_cast<unsigned long>(master_pid));
    if (lseek(pid_fd, 0, SEEK_SET) < 0 || ftruncate(pid_fd, 0) < 0 ||
        write(pid_fd, buf, static_cast<size_t>(len)) != len)
        child_fail(1, "could not write to pid file %s: %s", pid_file, strerror(errno));
    fsync(pid_fd);
    // The status word goes out once the socket listens (ipc_init).
    logger(LOG_INFO, "detach_tty", "master pid is: %lu", static_cast<unsigned long>(master_pid));
}
#pragma GCC diagnostic pop

pid_t have_baby() {
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        logger(LOG_ERR, "have_baby", "could not fork child process");
        logger(LOG_ERR, "have_baby", "fork: %s", strerror(err));
        return -1;
    }
    if (pid == 0) {
        flags &= ~FLAG_MASTER;
        // No children of ours here: a helper forked by a mechanism (a PAM
        // module) must be waitable, so SIGCHLD is back to its default.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGCHLD, &dfl, nullptr);
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        sigprocmask(SIG_UNBLOCK, &s, nullptr);
        // End with the master; it may have gone before the signal was set.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != master_pid) _exit(0);
        stats_claim_block();
        return 0;
    }
    if (verbose())
        logger(LOG_DEBUG, "have_baby", "forked child: %lu", static_cast<unsigned long>(pid));
    return pid;
}

void set_exit_cleanup(void (*fn)()) { exit_cleanup = fn; }

void server_exit(int status) {
    if (!(flags & FLAG_MASTER)) {
        if (verbose())
            logger(LOG_DEBUG, "server_exit", "child exited: %d", static_cast<int>(getpid()));
        _exit(0);
    }
    static bool running = false;
    if (running) _exit(status);
    running = true;
    sigset_t old;
    block_signals(&old, true);

    if (flags & FLAG_DETACH) {
        kill(0, SIGTERM);
    } else {
        // Debug mode: our group is the caller's, so signal only our own.
        for (sig_atomic_t i = 0; i < worker_count; ++i)
            if (worker_pids[i] > 0) kill(worker_pids[i], SIGTERM);
    }

    if (flags & FLAG_DETACH) {
        if (pid_file) {
            // Only our own: the run directory may have been made anew under us.
            if (getpid() == master_pid) runfile_unlink_fd(pid_file, pid_fd);
            close(pid_fd);
            if (verbose()) logger(LOG_DEBUG, "server_exit", "pid file removed: %s", pid_file);
            free(pid_file);
            pid_file = nullptr;
        }
    } else if (pid_file_lock) {
        runfile_unlink_fd(pid_file_lock, pid_file_lock_fd);
        close(pid_file_lock_fd);
        if (verbose()) logger(LOG_DEBUG, "server_exit", "pid file lock removed: %s", pid_file_lock);
        free(pid_file_lock);
        pid_file_lock = nullptr;
    }
    if (exit_cleanup) exit_cleanup();
    logger(LOG_INFO, "server_exit", "master exited: %d", static_cast<int>(master_pid));
    _exit(status);
}

// ---------------------------------------------------------------- settings

void set_max_procs(const char *arg) {
    errno = 0;
    char *end = nullptr;
    long n = strtol(arg, &end, 10);
    if (n < 0 || n > INT_MAX || errno == ERANGE) {
        logger(LOG_ERR, "set_max_procs", "invalid number of worker processes defined");
        exit(1);
    }
    // Taken as read, but said: "-n abc" quietly forks per connection.
    if (const char *why = option_number_note(arg, end)) {
        char esc[ESC_BUF_LEN];
        logger(LOG_WARNING, "set_max_procs", "-n %s: %s, %ld process%s%s",
               escape_ctl(arg, esc, sizeof esc), why, n, n == 1 ? "" : "es",
               n == 0 ? ": one per connection" : "");
    }
    num_procs = static_cast<int>(n);
}

namespace {
// Replaces *setting with a copy of arg; no memory ends the process.
void store_copy(char **setting, const char *arg, const char *fn) {
    char *copy = strdup(arg);
    if (!copy) {
        logger(LOG_ERR, fn, "could not allocate memory");
        exit(1);
    }
    free(*setting);
    *setting = copy;
}
}  // namespace

void set_mech_option(const char *arg) { store_copy(&mech_option, arg, "set_mech_option"); }

void set_run_path(const char *arg) {
    if (arg[0] != '/') {
        logger(LOG_ERR, "set_run_path", "-m requires an absolute pathname");
        exit(1);
    }
    store_copy(&run_path, arg, "set_run_path");
}
