#include "dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "flush.h"
#include "guard.h"
#include "stats.h"
#include "utils.h"

const mech_entry *auth_mech = nullptr;

namespace {
// Counted before the reply goes out, so a process killed right after its
// reply has counted it.
void count_verdict(const auth_note *note) {
    stats_add(STATS_REQUESTS);
    stats_add(note->cause == CAUSE_NONE ? STATS_OK : stats_refusal(note->cause));
    if (note->negative) stats_add(STATS_NEGATIVE_HITS);
    if (note->delay_ms > 0) stats_add(STATS_DELAYED);
}
}  // namespace

// ---------------------------------------------------------------- dispatch

char *do_auth_noted(const char *login, const char *password, const char *service, const char *realm,
                    auth_note *note, const auth_gate *gate) {
    note->kind = 0;
    note->cause = CAUSE_NONE;
    note->cached = false;
    note->negative = false;
    note->deferred = false;
    note->delay_ms = 0;
    char joined[513];
    const char *user = login;
    if ((flags & FLAG_JOIN_REALM) && realm && realm[0]) {
        size_t ll = strlen(login), rl = strlen(realm);
        if (ll + 1 + rl > 512) {
            char el[ESC_BUF_LEN];
            logger(LOG_ERR, "do_auth", "login and realm too long to join: [user=%s]",
                   escape_ctl(login, el, sizeof el));
            note->cause = CAUSE_INPUT;
            count_verdict(note);
            return strdup("NO login and realm too long");
        }
        memcpy(joined, login, ll);
        joined[ll] = '@';
        memcpy(joined + ll + 1, realm, rl + 1);
        user = joined;
    }

    char eu[ESC_BUF_LEN], es[ESC_BUF_LEN], er[ESC_BUF_LEN];
    auto esc_all = [&] {
        escape_ctl(user, eu, sizeof eu);
        escape_ctl(service, es, sizeof es);
        escape_ctl(realm, er, sizeof er);
    };

    cache_result lookup{};
    bool cached = false;
    char *verdict = nullptr;
    char negreason[64];
    unsigned hint = 0;
    uint64_t generation = 0;
    int looked = cache_lookup(user, realm, service, password, &lookup);
    if (looked == CACHE_HIT) {
        verdict = strdup("OK");
        cached = true;
        stats_add(STATS_CACHE_HITS);
    } else if (guard_negative_lookup(user, realm, service, password, negreason,
                                     sizeof negreason)) {
        // The same refusal again, without asking the mechanism.
        note->negative = true;
        note->cause = CAUSE_DENIED;
        if (asprintf(&verdict, "NO %s", negreason) < 0) verdict = nullptr;
    } else {
        if (gate && !gate->admit(gate->ctx, user, realm)) {
            note->deferred = true;
            if (looked == CACHE_MISS) cache_forget_miss();
            wipe(&lookup, sizeof lookup);
            return nullptr;
        }
        // Counted once the check runs: a deferred request looks again.
        if (flags & FLAG_CACHE) stats_add(STATS_CACHE_MISSES);
        auth_take_cause();
        auth_take_delay_hint();
        int64_t began = stats_clock_ns();
        generation = flush_generation();
        verdict = auth_mech->verify(user, password, service, realm);
        stats_note_check(stats_clock_ns() - began);
        note->cause = auth_take_cause();
        hint = auth_take_delay_hint();
        if (gate) guard_done();
        if (!verdict) {
            note->cause = CAUSE_INTERNAL;
            logger(LOG_ERR, "do_auth", "internal mechanism failure: %s", auth_mech->name);
            verdict = strdup("NO internal mechanism failure");
        }
    }
    if (!verdict) {
        note->cause = CAUSE_INTERNAL;
        count_verdict(note);
        wipe(&lookup, sizeof lookup);
        return nullptr;
    }

    note->cached = cached;
    if (strncmp(verdict, "OK", 2) == 0) {
        note->cause = CAUSE_NONE;
        cache_commit(&lookup);
        if (!cached) guard_success(user, realm);
        if (verbose()) {
            esc_all();
            if (cached)
                logger(LOG_DEBUG, "do_auth",
                       "auth success (cached): [user=%s] [service=%s] [realm=%s]", eu, es, er);
            else
                logger(LOG_DEBUG, "do_auth",
                       "auth success: [user=%s] [service=%s] [realm=%s] [mech=%s]", eu, es, er,
                       auth_mech->name);
        }
    } else if (strncmp(verdict, "NO", 2) == 0) {
        note->kind = 1;
        size_t ul = strlen(user);
        memcpy(note->user, user, ul + 1);
        note->service = service;
        note->realm = realm;
        note->reason = strlen(verdict) >= 4 ? verdict + 3 : "Unknown";
        // A definite refusal waits out the failure delay (raised by the
        // login's penalty, unless it is a repeat from the negative cache), or
        // the back end's own delay when that is longer: never their sum.
        unsigned delay = 0;
        if (note->cause == CAUSE_DENIED) {
            delay = guard_failure(user, realm, !note->negative);
            if (!note->negative)
                guard_negative_store(user, realm, service, password,
                                     strlen(verdict) >= 3 ? verdict + 3 : "", generation);
        }
        note->delay_ms = std::min(std::max(delay, hint), GUARD_DELAY_CAP_MS);
    } else {
        note->kind = 2;
        note->cause = CAUSE_INTERNAL;
        wipe(verdict, strlen(verdict));
        free(verdict);
        verdict = strdup("NO internal mechanism failure");
    }
    wipe(&lookup, sizeof lookup);
    count_verdict(note);
    return verdict;
}

char *do_auth(const char *login, const char *password, const char *service, const char *realm) {
    auth_note note;
    char *verdict = do_auth_noted(login, password, service, realm, &note);
    // Must precede the return, since the reason may point into the verdict the caller will free.
    auth_note_log(&note);
    return verdict;
}

void auth_note_log(auth_note *note) {
    if (note->kind == 1) {
        char eu[ESC_BUF_LEN], es[ESC_BUF_LEN], er[ESC_BUF_LEN], ereason[1024];
        escape_ctl(note->user, eu, sizeof eu);
        escape_ctl(note->service, es, sizeof es);
        escape_ctl(note->realm, er, sizeof er);
        escape_ctl(note->reason, ereason, sizeof ereason);
        // The audit line of every refusal: never held back by the repeat limit.
        logger_always(LOG_INFO, "do_auth",
                      "auth failure: [user=%s] [service=%s] [realm=%s] [mech=%s] [reason=%s]", eu,
                      es, er, auth_mech->name, ereason);
    } else if (note->kind == 2) {
        logger(LOG_ERR, "do_auth", "mechanism returned unknown response: %s", auth_mech->name);
    }
    note->kind = 0;
}
