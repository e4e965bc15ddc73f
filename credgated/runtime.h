// Process-wide run-time state below the entry module, the listener, the
// cache and the mechanisms: the settings, the signal state, detaching,
// forking the serving processes and the shutdown sequence.
#pragma once

#include <sys/types.h>

extern int num_procs;
extern char *run_path;
extern char *mech_option;

extern pid_t master_pid;
extern int startup_pipe[2];
extern char *pid_file;
extern int pid_fd;
extern char *pid_file_lock;
extern int pid_file_lock_fd;

// Option handlers of the settings above; a bad value ends the process (logged).
void set_max_procs(const char *arg);
void set_mech_option(const char *arg);
void set_run_path(const char *arg);

// malloc'd run_path + name, or null after logging under fn.
char *path_in_run(const char *fn, const char *name);

// Allocates the pool's worker table for num_procs workers; no memory ends the process.
void workers_init();
void signal_setup();
void detach_tty();
// Tells the waiting first process that the daemon is up (or failed, status != 0).
void startup_report(int status);
// Ends a start-up failure of the detached child: reports status 1, then exits.
[[noreturn]] void startup_fail();
// Forks a serving process: 0 in the child, its pid in the parent, -1 (logged)
// when the fork failed.
pid_t have_baby();
// The SIGCHLD handler: only wakes the master out of its accept-lock wait.
void handle_sigchld(int);
// A SIGCHLD woke the master's lock wait and its children are still to reap.
bool chld_pending();
// Collects every ended child (logging each when verbose, and a worker that
// ended otherwise than at its count always, with how many still serve);
// returns how many.
// known >= 0: there are at most that many children, so stop after as many.
int reap_children(int known = -1);

// A worker of the pool serves at most this many requests, then ends with
// WORKER_RETIRED and the master forks a fresh one in its place: libraries
// that leak a little per request (a failed pam_start leaks about 96 bytes
// in libpam) cannot grow a serving process without bound. The master, which
// serves too, stops serving at the same count and forks a worker for itself.
// While the master lives at least one process serves: a master that has
// retired forks a worker again (or serves again) once its last worker has
// gone, whatever ended it.
constexpr long WORKER_MAX_REQUESTS = 10000;
constexpr int WORKER_RETIRED = 3;
// The count in force: WORKER_MAX_REQUESTS, or lower for tests through the
// environment (CREDGATED_TEST_RETIRE_AFTER), read by serving_limits_init.
extern long worker_max_requests;
void serving_limits_init();
// Whether the master serves itself; for the line that names how many serve.
void set_master_serves(bool on);
// Workers of the pool alive (forked and not yet reaped).
int workers_alive();
// Workers reaped with WORKER_RETIRED since the last call, to be replaced.
int take_retired_workers();
// Records a replacement worker, so the shutdown reaches it.
void register_worker(pid_t pid);
// What the master's shutdown sequence releases besides the pid files: the
// layers above (listener, cache) hand it in, so this module needs neither.
void set_exit_cleanup(void (*fn)());
// The shutdown sequence; runs once, in normal context. status is the exit status.
[[noreturn]] void server_exit(int status);

// A shutdown signal has arrived and the sequence should run at the next safe point.
bool shutdown_pending();
// Runs the shutdown sequence now when a shutdown signal has arrived.
void shutdown_check();

// Runs a blocking call that a shutdown signal must be able to cut short: when a
// SIGTERM or SIGINT (or, in the master's lock wait, SIGCHLD) arrives before or
// during the call, it returns -1 with errno EINTR instead of waiting on.
int interruptible(int (*call)(void *), void *arg);
