// One request to one verdict: the realm join, the cache, the selected
// mechanism, and the outcome's log line. Above the cache and the mechanisms,
// below the listener.
#pragma once

#include "mechanisms.h"
#include "outcome.h"

// The mechanism selected at start-up.
extern const mech_entry *auth_mech;

// One request to one verdict (malloc'd; the caller sends and frees it).
char *do_auth(const char *login, const char *password, const char *service, const char *realm);

// A refusal's log line, held back so the reply can go out first. It points at
// the request's service and realm and at the verdict: log it before freeing them.
struct auth_note {
    int kind = 0;  // 0 nothing, 1 "auth failure", 2 "unknown response"
    // The verdict's class: CAUSE_NONE for an "OK", else why it was refused.
    auth_cause cause = CAUSE_NONE;
    bool cached = false;    // answered from the cache
    bool negative = false;  // refused from the negative cache
    bool deferred = false;  // not checked: its admission must wait (no verdict)
    unsigned delay_ms = 0;  // how long the reply waits before it goes out
    char user[513];
    const char *service = nullptr;
    const char *realm = nullptr;
    const char *reason = nullptr;
};
// Asked before an uncached check whether it may run now (the listener's
// admission, which learns the peer's uid only then); null admits all.
struct auth_gate {
    bool (*admit)(void *ctx, const char *user, const char *realm);
    void *ctx;
};
// do_auth without its refusal line, which goes into *note instead. With a
// gate that does not admit the check, returns null with note->deferred set:
// ask again later (the cache is looked in again then).
char *do_auth_noted(const char *login, const char *password, const char *service, const char *realm,
                    auth_note *note, const auth_gate *gate = nullptr);
// Writes the line held in *note, if any.
void auth_note_log(auth_note *note);
