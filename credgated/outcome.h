// Why a request was refused, in a few classes shared by the counters, the
// negative cache and the failure delay. A mechanism names the class of each
// "NO" it returns just before returning it; one it does not name counts as
// CAUSE_INTERNAL, which nothing treats as the back end's own verdict.
#pragma once

enum auth_cause : int {
    CAUSE_NONE = 0,  // no refusal: the verdict was "OK"
    // The back end's own verdict on the password or the user: a wrong
    // password, an unknown user, an account it refuses. Only this class is
    // definite enough to remember or to delay.
    CAUSE_DENIED,
    // The request itself was refused before any back end saw it: a field too
    // long, a value the mechanism cannot send safely, an unusable service.
    CAUSE_INPUT,
    // The back end could not be reached or did not answer in time.
    CAUSE_BACKEND,
    // Anything else: a failure of ours, or a refusal nobody classed.
    CAUSE_INTERNAL,
    CAUSE_COUNT
};

// The class's short name for counters and log lines ("denied", "input",
// "backend", "internal"; "ok" for CAUSE_NONE).
const char *auth_cause_name(auth_cause c);

// Names the class of the refusal about to be returned by this process's
// current check. The last call before the verdict wins.
void auth_set_cause(auth_cause c);

// The class named since the last call (CAUSE_INTERNAL when none was), and
// forgets it. do_auth calls it once per mechanism check.
auth_cause auth_take_cause();

// A delay the back end itself asked for before a refusal is answered (PAM's
// failure delay), in milliseconds; the largest asked since the last take
// wins. The serving process applies it without sleeping in the check.
void auth_set_delay_hint(unsigned ms);
// The delay asked since the last call (0 when none), and forgets it.
unsigned auth_take_delay_hint();
