// What wrong passwords cost: the daemon's own settings file, the negative
// cache (definite refusals remembered for a while), the failure delay and a
// per-login penalty that grows with repeated failures, and the admission of
// uncached checks so that one login or one local user cannot take the pool.
// Every table lives in an anonymous shared mapping made before the first
// fork, so all serving processes see the same figures.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct guard_settings {
    unsigned negative_lifetime = 0;  // seconds a definite refusal is remembered (with -c); 0 off
    unsigned failure_delay = 0;      // ms before a definite "NO" goes out; 0 off
    unsigned penalty_window = 900;   // seconds within which failures of a login add up
    unsigned penalty_max = 0;        // ms the penalty may grow to; 0: no penalty
    unsigned login_checks = 4;       // uncached checks of one login at once, daemon-wide
    unsigned uid_share = 50;         // % of the serving processes one peer uid may hold
                                     // while another uid's checks wait
};
extern guard_settings guard;

// The longest delay a reply can be given: well inside the request's deadline.
constexpr unsigned GUARD_DELAY_CAP_MS = 8000;

// Reads the settings file (absent: the defaults above, as before it existed)
// and maps the shared tables. Before the first fork. A file that cannot be
// read or that holds a bad value stops the start: returns -1 after logging.
int guard_init(const char *path);

// The negative cache. All three are inert without -c or a lifetime.
// True when (user, realm, service, password) was refused within the lifetime
// and not flushed since; copies the refusal's text (without "NO ") to reason.
bool guard_negative_lookup(const char *user, const char *realm, const char *service,
                           const char *password, char *reason, size_t reason_len);
// generation: flush_generation() before the check began; a flush since
// then drops the store.
void guard_negative_store(const char *user, const char *realm, const char *service,
                          const char *password, const char *reason, uint64_t generation);
// Forgets the entries of user (null: every entry), of realm and service when
// given (null: any). Returns how many were dropped.
long guard_negative_flush(const char *user, const char *realm, const char *service);

// The delay, in ms, owed before the definite refusal of (user, realm) goes
// out. raise: a fresh refusal by the mechanism, which doubles the login's
// penalty within the window; a repeat from the negative cache does not.
unsigned guard_failure(const char *user, const char *realm, bool raise);
// A success forgets the login's penalty.
void guard_success(const char *user, const char *realm);

// Admission of an uncached check. guard_admit returns true when the check
// may run now (then guard_done must follow it), false when the request must
// wait: too many checks of its login are running, or its uid holds its share
// while another uid waits. A waiting request is counted as waiting for its
// uid until guard_unwait. waited_ms: how long the request has waited so far;
// a uid over its share with no other uid waiting is let in after a short
// grace, in which free processes take up what else is queued, so a uid alone
// on the daemon still gets every process.
constexpr int64_t GUARD_SHARE_GRACE_MS = 10;
bool guard_admit(uid_t uid, const char *user, const char *realm, int64_t waited_ms);
void guard_done();
void guard_wait(uid_t uid);
void guard_unwait(uid_t uid);

// Figures shown with the counters (read when shown): live negative entries,
// logins whose delay a penalty has raised.
long guard_negative_entries();
long guard_penalised_logins();
