// Daemon entry, settings, dispatch (do_auth) and the process model: signals,
// detaching, forking the serving processes and the shutdown sequence.
#pragma once

#include <sys/types.h>

#include "mechanisms.h"

extern int num_procs;
extern char *run_path;
extern char *mech_option;
extern const mech_entry *auth_mech;

extern pid_t master_pid;
extern int startup_pipe[2];
extern char *pid_file;
extern int pid_fd;
extern char *pid_file_lock;
extern int pid_file_lock_fd;

int credgated_main(int argc, char **argv);

// malloc'd run_path + name, or null after logging under fn.
char *path_in_run(const char *fn, const char *name);

// One request to one verdict (malloc'd; the caller sends and frees it).
char *do_auth(const char *login, const char *password, const char *service, const char *realm);

// A refusal's log line, held back so the reply can go out first. It points at
// the request's service and realm and at the verdict: log it before freeing them.
struct auth_note {
    int kind = 0;  // 0 nothing, 1 "auth failure", 2 "unknown response"
    char user[513];
    const char *service = nullptr;
    const char *realm = nullptr;
    const char *reason = nullptr;
};
// do_auth without its refusal line, which goes into *note instead.
char *do_auth_noted(const char *login, const char *password, const char *service, const char *realm,
                    auth_note *note);
// Writes the line held in *note, if any.
void auth_note_log(auth_note *note);

void set_auth_mech(const char *name);
void set_max_procs(const char *arg);
void set_mech_option(const char *arg);
void set_run_path(const char *arg);
[[noreturn]] void show_version();
[[noreturn]] void show_usage(int status);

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
// Collects every ended child (logging each when verbose); returns how many.
// known >= 0: there are at most that many children, so stop after as many.
int reap_children(int known = -1);

// A worker of the pool serves at most this many requests, then ends with
// WORKER_RETIRED and the master forks a fresh one in its place: libraries
// that leak a little per request (a failed pam_start leaks about 96 bytes
// in libpam) cannot grow a serving process without bound. The master, which
// serves too, stops serving at the same count and forks a worker for itself.
constexpr long WORKER_MAX_REQUESTS = 10000;
constexpr int WORKER_RETIRED = 3;
// Workers reaped with WORKER_RETIRED since the last call, to be replaced.
int take_retired_workers();
// Records a replacement worker, so the shutdown reaches it.
void register_worker(pid_t pid);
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
