#include "dispatch.h"

#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "stats.h"
#include "utils.h"

const mech_entry *auth_mech = nullptr;

namespace {
// Counted before the reply goes out, so a process killed right after its
// reply has counted it.
void count_verdict(const auth_note *note) {
    stats_add(STATS_REQUESTS);
    stats_add(note->cause == CAUSE_NONE ? STATS_OK : stats_refusal(note->cause));
}
}  // namespace

// ---------------------------------------------------------------- dispatch

char *do_auth_noted(const char *login, const char *password, const char *service, const char *realm,
                    auth_note *note) {
    note->kind = 0;
    note->cause = CAUSE_NONE;
    note->cached = false;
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
    if (cache_lookup(user, realm, service, password, &lookup) == CACHE_HIT) {
        verdict = strdup("OK");
        cached = true;
        stats_add(STATS_CACHE_HITS);
    } else {
        if (flags & FLAG_CACHE) stats_add(STATS_CACHE_MISSES);
        auth_take_cause();
        int64_t began = stats_clock_ns();
        verdict = auth_mech->verify(user, password, service, realm);
        stats_note_check(stats_clock_ns() - began);
        note->cause = auth_take_cause();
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
        logger(LOG_INFO, "do_auth",
               "auth failure: [user=%s] [service=%s] [realm=%s] [mech=%s] [reason=%s]", eu, es, er,
               auth_mech->name, ereason);
    } else if (note->kind == 2) {
        logger(LOG_ERR, "do_auth", "mechanism returned unknown response: %s", auth_mech->name);
    }
    note->kind = 0;
}
