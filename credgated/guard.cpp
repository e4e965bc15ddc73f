#include "guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfile.h"
#include "flush.h"
#include "md5.h"
#include "runtime.h"
#include "stats.h"
#include "utils.h"

guard_settings guard;

namespace {

// A lock word shared between processes: 0 free, else the holder's pid. A
// holder killed while holding it (it holds it for a few stores) is found
// dead by the next taker, which takes the lock over.
struct pid_lock {
    std::atomic<int32_t> owner{0};
};
static_assert(std::atomic<int32_t>::is_always_lock_free);

void lock_take(pid_lock &l) {
    int32_t me = static_cast<int32_t>(getpid());
    for (long spins = 0;; ++spins) {
        int32_t expect = 0;
        if (l.owner.compare_exchange_weak(expect, me, std::memory_order_acquire)) return;
        if (spins > 0 && spins % 4096 == 0 && expect != 0 && kill(expect, 0) != 0 &&
            errno == ESRCH &&
            l.owner.compare_exchange_strong(expect, me, std::memory_order_acquire))
            return;
        if (spins % 64 == 63) sched_yield();
    }
}

void lock_give(pid_lock &l) { l.owner.store(0, std::memory_order_release); }

struct lock_hold {
    pid_lock &l;
    explicit lock_hold(pid_lock &lk) : l(lk) { lock_take(l); }
    ~lock_hold() { lock_give(l); }
    lock_hold(const lock_hold &) = delete;
    lock_hold &operator=(const lock_hold &) = delete;
};

// ------------------------------------------------------------ the tables

constexpr unsigned NEG_SLOTS = 2048;
constexpr unsigned NEG_WAYS = 4;
constexpr size_t NEG_REASON_LEN = 40;

struct neg_entry {
    uint64_t user_tag;            // keyed digests of the user, and of user and realm,
    uint64_t realm_tag;           // so a flush finds a user's entries
    uint64_t tag;                 // keyed digest of user, realm and service: who
    unsigned char digest[16];     // keyed digest of all four, domain-separated: what
    int64_t expires;              // ms, monotonic; 0 empty
    char reason[NEG_REASON_LEN];  // the refusal's text, so a repeat reads the same
};

struct neg_slot {
    pid_lock lock;
    neg_entry e[NEG_WAYS];
};

constexpr unsigned PEN_ENTRIES = 1024;
constexpr unsigned PEN_PROBE = 8;
struct pen_entry {
    uint64_t tag;  // keyed digest of user and realm; 0 empty
    int64_t last;  // ms of the last failure
    uint32_t delay;
};

// A serving process's check in flight and the uids whose requests it holds
// waiting, for admission. Indexed by a hash of the pid, probed.
constexpr unsigned PROC_RECORDS = 256;
constexpr unsigned WAIT_UIDS = 4;
struct proc_record {
    int32_t pid;  // 0 free
    bool active;
    uid_t uid;
    uint64_t login;
    uid_t wait_uid[WAIT_UIDS];
    uint32_t wait_count[WAIT_UIDS];
};

// Uids that asked for uncached checks lately: while only one has, a uid over
// its share is let in at once (nobody else to make room for).
constexpr unsigned RECENT_UIDS = 8;
constexpr int64_t RECENT_MS = 10000;
struct recent_uid {
    uid_t uid;
    int64_t last;  // ms; 0 unused
};

struct shared_page {
    recent_uid recent[RECENT_UIDS];
    pid_lock pen_lock;
    pen_entry pen[PEN_ENTRIES];
    pid_lock adm_lock;
    proc_record procs[PROC_RECORDS];
    neg_slot neg[NEG_SLOTS];
};

shared_page *page = nullptr;
hmac_md5_key key_who, key_what, key_login;
int my_record = -1;
int32_t my_record_pid = 0;

bool draw_key(hmac_md5_key *k) {
    unsigned char raw[64];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            explicit_bzero(raw, sizeof raw);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    hmac_md5_prepare(k, raw, sizeof raw);
    explicit_bzero(raw, sizeof raw);
    return true;
}

// The strings joined with NUL separators (each at most MAX_REQ_LEN, as the
// listener guarantees), digested under k. The buffer is wiped.
void digest_of(const hmac_md5_key *k, const char *const *parts, int n, unsigned char out[16]) {
    unsigned char buf[5 * (MAX_REQ_LEN + 1) + 16];
    size_t len = 0;
    for (int i = 0; i < n; ++i) {
        size_t l = strnlen(parts[i], MAX_REQ_LEN * 2 + 1);
        if (len + l + 1 > sizeof buf) l = sizeof buf - len - 1;
        memcpy(buf + len, parts[i], l);
        len += l;
        buf[len++] = 0;
    }
    hmac_md5(k, buf, static_cast<uint32_t>(len), out);
    explicit_bzero(buf, len);
}

uint64_t tag_of(const hmac_md5_key *k, const char *const *parts, int n) {
    unsigned char d[16];
    digest_of(k, parts, n, d);
    uint64_t t;
    memcpy(&t, d, sizeof t);
    explicit_bzero(d, sizeof d);
    return t ? t : 1;  // 0 marks an empty entry
}

uint64_t login_tag(const char *user, const char *realm) {
    const char *parts[2] = {user, realm ? realm : ""};
    return tag_of(&key_login, parts, 2);
}

bool parse_setting(const cfile *cf, const char *key, unsigned max, unsigned *out, char *err,
                   size_t errlen) {
    const char *v = cfile_getstring(cf, key, nullptr);
    if (!v) return true;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    if (v[0] < '0' || v[0] > '9' || errno != 0 || *end != '\0' || n > max) {
        snprintf(err, errlen, "%s: not a whole number from 0 to %u", key, max);
        return false;
    }
    *out = static_cast<unsigned>(n);
    return true;
}

proc_record *record_of_me() {
    int32_t me = static_cast<int32_t>(getpid());
    if (my_record >= 0 && my_record_pid == me) return &page->procs[my_record];
    // A fresh process (the fork inherits the parent's index): take a free
    // record, or one whose process is gone. Under the admission lock.
    unsigned start = static_cast<unsigned>(me) % PROC_RECORDS;
    for (unsigned k = 0; k < PROC_RECORDS; ++k) {
        proc_record &r = page->procs[(start + k) % PROC_RECORDS];
        if (r.pid == 0 || (r.pid != me && kill(r.pid, 0) != 0 && errno == ESRCH)) {
            r = proc_record{};
            r.pid = me;
            my_record = static_cast<int>((start + k) % PROC_RECORDS);
            my_record_pid = me;
            return &r;
        }
    }
    return nullptr;
}

bool record_live(const proc_record &r) {
    if (r.pid == 0) return false;
    if (r.pid == static_cast<int32_t>(getpid())) return true;
    return kill(r.pid, 0) == 0 || errno != ESRCH;
}

// Serving processes that may run checks at once.
unsigned serving_processes() { return num_procs == 0 ? 128u : static_cast<unsigned>(num_procs); }

}  // namespace

int guard_init(const char *path) {
    char err[512] = "";
    cfile *cf = nullptr;
    if (path && access(path, F_OK) == 0) {
        cf = cfile_read(path, err, sizeof err);
        if (!cf) {
            logger(LOG_ERR, "guard_init", "could not read the daemon settings file %s: %s", path,
                   err);
            return -1;
        }
    } else if (path && errno != ENOENT) {
        int e = errno;
        logger(LOG_ERR, "guard_init", "could not read the daemon settings file %s: %s", path,
               strerror(e));
        return -1;
    }
    if (cf) {
        bool ok =
            parse_setting(cf, "negative_lifetime", 86400, &guard.negative_lifetime, err,
                          sizeof err) &&
            parse_setting(cf, "failure_delay", GUARD_DELAY_CAP_MS, &guard.failure_delay, err,
                          sizeof err) &&
            parse_setting(cf, "penalty_window", 86400, &guard.penalty_window, err, sizeof err) &&
            parse_setting(cf, "penalty_max", GUARD_DELAY_CAP_MS, &guard.penalty_max, err,
                          sizeof err) &&
            parse_setting(cf, "login_checks", 1000, &guard.login_checks, err, sizeof err) &&
            parse_setting(cf, "uid_share", 100, &guard.uid_share, err, sizeof err);
        cfile_free(cf);
        if (!ok) {
            logger(LOG_ERR, "guard_init", "bad value in the daemon settings file %s: %s", path,
                   err);
            return -1;
        }
        if (guard.login_checks == 0) guard.login_checks = 1;
        if (guard.uid_share == 0) guard.uid_share = 1;
    }
    if (!draw_key(&key_who) || !draw_key(&key_what) || !draw_key(&key_login)) {
        int e = errno;
        logger(LOG_ERR, "guard_init", "could not draw the guard keys");
        logger(LOG_ERR, "guard_init", "getrandom: %s", strerror(e));
        return -1;
    }
    void *p = mmap(nullptr, sizeof(shared_page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        logger(LOG_ERR, "guard_init", "could not map the guard tables");
        logger(LOG_ERR, "guard_init", "mmap: %s", strerror(e));
        return -1;
    }
    page = new (p) shared_page;
    flush_register([](const flush_target &t) -> long {
        if (t.all) return guard_negative_flush(nullptr, nullptr, nullptr);
        return t.user ? guard_negative_flush(t.user, t.realm, t.service) : 0;
    });
    stats_add_gauge("negative_entries", "negative cache entries",
                    "Refusals the negative cache remembers now.", guard_negative_entries);
    stats_add_gauge("penalised_logins", "logins under a penalty",
                    "Logins whose failure delay repeated refusals have raised.",
                    guard_penalised_logins);
    if (verbose())
        logger(LOG_DEBUG, "guard_init",
               "negative_lifetime %u s, failure_delay %u ms, penalty_window %u s, penalty_max %u "
               "ms, login_checks %u, uid_share %u%%",
               guard.negative_lifetime, guard.failure_delay, guard.penalty_window,
               guard.penalty_max, guard.login_checks, guard.uid_share);
    return 0;
}

// ------------------------------------------------------------ negative cache

namespace {
bool negative_on() { return page && (flags & FLAG_CACHE) && guard.negative_lifetime > 0; }

neg_slot &neg_slot_of(uint64_t tag) { return page->neg[(tag >> 11) % NEG_SLOTS]; }

// The tag of (user, realm, service) and the digest of all four; the caller
// wipes d.
uint64_t negative_keys(const char *user, const char *realm, const char *service,
                       const char *password, unsigned char d[16]) {
    const char *who[3] = {user, realm, service};
    const char *what[4] = {user, realm, service, password};
    digest_of(&key_what, what, 4, d);
    return tag_of(&key_who, who, 3);
}
}  // namespace

bool guard_negative_lookup(const char *user, const char *realm, const char *service,
                           const char *password, char *reason, size_t reason_len) {
    if (!negative_on()) return false;
    unsigned char d[16];
    uint64_t tag = negative_keys(user, realm, service, password, d);
    int64_t now = now_ms();
    neg_slot &s = neg_slot_of(tag);
    bool hit = false;
    {
        lock_hold h(s.lock);
        for (neg_entry &e : s.e)
            if (e.tag == tag && e.expires > now && memcmp(e.digest, d, sizeof d) == 0) {
                snprintf(reason, reason_len, "%s", e.reason);
                hit = true;
                break;
            }
    }
    explicit_bzero(d, sizeof d);
    return hit;
}

void guard_negative_store(const char *user, const char *realm, const char *service,
                          const char *password, const char *reason, uint64_t generation) {
    if (!negative_on()) return;
    unsigned char d[16];
    uint64_t tag = negative_keys(user, realm, service, password, d);
    int64_t now = now_ms();
    neg_slot &s = neg_slot_of(tag);
    {
        lock_hold h(s.lock);
        // A flush since the check began: its verdict may be stale.
        if (generation != flush_generation()) {
            explicit_bzero(d, sizeof d);
            return;
        }
        // The same refusal again, else an empty or expired way, else the one
        // that expires first.
        neg_entry *pick = nullptr;
        for (neg_entry &e : s.e)
            if (e.tag == tag && memcmp(e.digest, d, sizeof d) == 0) pick = &e;
        if (!pick)
            for (neg_entry &e : s.e)
                if (e.expires <= now) {
                    pick = &e;
                    break;
                }
        if (!pick) {
            pick = &s.e[0];
            for (neg_entry &e : s.e)
                if (e.expires < pick->expires) pick = &e;
        }
        const char *u[1] = {user};
        const char *ur[2] = {user, realm};
        pick->user_tag = tag_of(&key_who, u, 1);
        pick->realm_tag = tag_of(&key_who, ur, 2);
        pick->tag = tag;
        memcpy(pick->digest, d, sizeof d);
        pick->expires = now + static_cast<int64_t>(guard.negative_lifetime) * 1000;
        snprintf(pick->reason, sizeof pick->reason, "%s", reason ? reason : "");
    }
    explicit_bzero(d, sizeof d);
}

long guard_negative_flush(const char *user, const char *realm, const char *service) {
    if (!page) return 0;
    long n = 0;
    uint64_t ut = 0, rt = 0, st = 0;
    if (user) {
        const char *u[1] = {user};
        ut = tag_of(&key_who, u, 1);
    }
    if (user && realm) {
        const char *ur[2] = {user, realm};
        rt = tag_of(&key_who, ur, 2);
    }
    if (user && realm && service) {
        const char *who[3] = {user, realm, service};
        st = tag_of(&key_who, who, 3);
    }
    for (neg_slot &s : page->neg) {
        if (st && &s != &neg_slot_of(st)) continue;
        lock_hold h(s.lock);
        for (neg_entry &e : s.e) {
            if (e.expires == 0) continue;
            if ((ut && e.user_tag != ut) || (rt && e.realm_tag != rt) || (st && e.tag != st))
                continue;
            explicit_bzero(&e, sizeof e);
            ++n;
        }
    }
    return n;
}

// ------------------------------------------------------------ delay and penalty

namespace {
// The entry of tag, or the one to reuse for it (empty, else the lowest
// penalty among the probed); under pen_lock.
pen_entry *pen_find(uint64_t tag, bool make) {
    unsigned start = static_cast<unsigned>(tag % PEN_ENTRIES);
    pen_entry *victim = nullptr;
    for (unsigned k = 0; k < PEN_PROBE; ++k) {
        pen_entry &e = page->pen[(start + k) % PEN_ENTRIES];
        if (e.tag == tag) return &e;
        if (!victim || (victim->tag != 0 && (e.tag == 0 || e.delay < victim->delay))) victim = &e;
    }
    if (!make) return nullptr;
    *victim = pen_entry{};
    victim->tag = tag;
    return victim;
}
}  // namespace

unsigned guard_failure(const char *user, const char *realm, bool raise) {
    unsigned base = guard.failure_delay;
    if (!page || guard.penalty_max == 0 || base == 0) return base;
    uint64_t tag = login_tag(user, realm);
    int64_t now = now_ms();
    int64_t window = static_cast<int64_t>(guard.penalty_window) * 1000;
    lock_hold h(page->pen_lock);
    pen_entry *e = pen_find(tag, raise);
    if (!e) return base;
    bool recent = now - e->last < window;
    if (!raise) return recent ? std::max(base, e->delay) : base;
    unsigned cap = std::max(base, guard.penalty_max);
    if (!recent || e->delay < base)
        e->delay = base;
    else
        e->delay = std::min(cap, e->delay * 2);
    e->last = now;
    return e->delay;
}

void guard_success(const char *user, const char *realm) {
    if (!page || guard.penalty_max == 0) return;
    uint64_t tag = login_tag(user, realm);
    lock_hold h(page->pen_lock);
    pen_entry *e = pen_find(tag, false);
    if (e) *e = pen_entry{};
}

// ------------------------------------------------------------ admission

bool guard_admit(uid_t uid, const char *user, const char *realm, int64_t waited_ms) {
    if (!page) return true;
    uint64_t tag = login_tag(user, realm);
    unsigned share = (serving_processes() * guard.uid_share + 99) / 100;
    if (share == 0) share = 1;
    lock_hold h(page->adm_lock);
    proc_record *me = record_of_me();
    if (!me) return true;  // no record to count it by: never refuse for it
    unsigned same_login = 0, same_uid = 0;
    bool others_wait = false;
    for (proc_record &r : page->procs) {
        if (r.pid == 0 || &r == me) continue;
        bool counts = r.active && (r.login == tag || r.uid == uid);
        bool waits = false;
        for (unsigned k = 0; k < WAIT_UIDS; ++k)
            if (r.wait_count[k] > 0 && r.wait_uid[k] != uid) waits = true;
        if (!counts && !waits) continue;
        // A process that ended mid-check no longer counts.
        if (!record_live(r)) {
            r = proc_record{};
            continue;
        }
        if (r.active && r.login == tag) ++same_login;
        if (r.active && r.uid == uid) ++same_uid;
        if (waits) others_wait = true;
    }
    for (unsigned k = 0; k < WAIT_UIDS; ++k)
        if (me->wait_count[k] > 0 && me->wait_uid[k] != uid) others_wait = true;
    int64_t now = now_ms();
    bool others_lately = false;
    recent_uid *mine = nullptr, *oldest = &page->recent[0];
    for (recent_uid &r : page->recent) {
        if (r.last != 0 && r.uid == uid) mine = &r;
        if (r.last != 0 && r.uid != uid && now - r.last < RECENT_MS) others_lately = true;
        if (r.last < oldest->last) oldest = &r;
    }
    if (!mine) {
        mine = oldest;
        mine->uid = uid;
    }
    mine->last = now;
    if (same_login >= guard.login_checks) return false;
    // Work-conserving: a uid alone on the daemon may use every process; with
    // other uids about, once the grace has shown that none is queued behind.
    if (same_uid >= share && (others_wait || (others_lately && waited_ms < GUARD_SHARE_GRACE_MS)))
        return false;
    me->active = true;
    me->uid = uid;
    me->login = tag;
    return true;
}

void guard_done() {
    if (!page) return;
    lock_hold h(page->adm_lock);
    proc_record *me = record_of_me();
    if (me) me->active = false;
}

namespace {
// This process's count of requests of uid waiting for admission, by delta
// (+1 or -1); a fifth uid waiting here at once is not counted.
void count_waiting(uid_t uid, int delta) {
    if (!page) return;
    lock_hold h(page->adm_lock);
    proc_record *me = record_of_me();
    if (!me) return;
    unsigned free_way = WAIT_UIDS;
    for (unsigned k = 0; k < WAIT_UIDS; ++k) {
        if (me->wait_count[k] > 0 && me->wait_uid[k] == uid) {
            me->wait_count[k] += delta;
            return;
        }
        if (me->wait_count[k] == 0 && free_way == WAIT_UIDS) free_way = k;
    }
    if (delta > 0 && free_way < WAIT_UIDS) {
        me->wait_uid[free_way] = uid;
        me->wait_count[free_way] = 1;
    }
}
}  // namespace

void guard_wait(uid_t uid) { count_waiting(uid, 1); }

void guard_unwait(uid_t uid) { count_waiting(uid, -1); }

// ------------------------------------------------------------ counts

long guard_negative_entries() {
    if (!page) return 0;
    long n = 0;
    int64_t now = now_ms();
    for (neg_slot &s : page->neg)
        for (neg_entry &e : s.e) n += e.expires > now;
    return n;
}

long guard_penalised_logins() {
    if (!page) return 0;
    long n = 0;
    int64_t now = now_ms();
    int64_t window = static_cast<int64_t>(guard.penalty_window) * 1000;
    for (pen_entry &e : page->pen)
        n += e.tag != 0 && e.delay > guard.failure_delay && now - e.last < window;
    return n;
}
