#include "outcome.h"

namespace {
// One check at a time per process: no threads.
auth_cause pending = CAUSE_COUNT;
}  // namespace

const char *auth_cause_name(auth_cause c) {
    switch (c) {
        case CAUSE_NONE: return "ok";
        case CAUSE_DENIED: return "denied";
        case CAUSE_INPUT: return "input";
        case CAUSE_BACKEND: return "backend";
        case CAUSE_INTERNAL: return "internal";
        case CAUSE_COUNT: break;
    }
    return "internal";
}

void auth_set_cause(auth_cause c) { pending = c; }

auth_cause auth_take_cause() {
    auth_cause c = pending == CAUSE_COUNT ? CAUSE_INTERNAL : pending;
    pending = CAUSE_COUNT;
    return c;
}

namespace {
unsigned delay_hint = 0;
}  // namespace

void auth_set_delay_hint(unsigned ms) {
    if (ms > delay_hint) delay_hint = ms;
}

unsigned auth_take_delay_hint() {
    unsigned ms = delay_hint;
    delay_hint = 0;
    return ms;
}
