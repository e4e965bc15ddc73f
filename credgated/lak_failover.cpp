#include "lak_failover.h"

#include <sys/mman.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cstring>

namespace {

struct slot {
    std::atomic<uint64_t> tag;
    std::atomic<int64_t> failed_ms;  // 0: not held down
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the page is shared by processes");

// Plain stores and one compare-and-swap: a lost update only holds a server
// down a little longer or shorter, so no lock is taken.
slot local_page[LAK_FAILOVER_SLOTS];
slot *page = local_page;

int64_t failed_at(size_t i, uint64_t tag) {
    if (i >= LAK_FAILOVER_SLOTS || page[i].tag.load(std::memory_order_relaxed) != tag) return 0;
    return page[i].failed_ms.load(std::memory_order_relaxed);
}

bool held(int64_t failed, int64_t now, int64_t hold_ms) {
    return failed != 0 && now - failed < hold_ms;
}

}  // namespace

void lak_failover_map() {
    if (page != local_page) return;
    void *p = mmap(nullptr, sizeof(slot) * LAK_FAILOVER_SLOTS, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        syslog(LOG_AUTH | LOG_ERR,
               "lak_failover_map: cannot map the shared server page (%m); each process keeps "
               "its own");
        return;
    }
    // An anonymous mapping starts zero-filled: every server is up.
    page = static_cast<slot *>(p);
}

int64_t lak_failover_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Never 0, which means "not held down".
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;
}

uint64_t lak_failover_tag(const char *uri, size_t length) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(uri[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

size_t lak_failover_order(const uint64_t *tags, size_t n, int64_t hold_ms, int *order) {
    int64_t now = lak_failover_now();
    size_t k = 0;
    bool before_up = true;  // only servers that would be tried first are claimed
    bool late[LAK_FAILOVER_SLOTS] = {};
    for (size_t i = 0; i < n; ++i) {
        if (i >= LAK_FAILOVER_SLOTS) {
            order[k++] = static_cast<int>(i);
            continue;
        }
        int64_t f = failed_at(i, tags[i]);
        if (f == 0) {
            order[k++] = static_cast<int>(i);
            before_up = false;
            continue;
        }
        if (!held(f, now, hold_ms) && before_up &&
            page[i].failed_ms.compare_exchange_strong(f, now, std::memory_order_relaxed)) {
            // Ours to try again; the others pass over it meanwhile.
            order[k++] = static_cast<int>(i);
            continue;
        }
        late[i] = true;
    }
    for (size_t i = 0; i < n && i < LAK_FAILOVER_SLOTS; ++i)
        if (late[i]) order[k++] = static_cast<int>(i);
    return k;
}

void lak_failover_failed(size_t i, uint64_t tag) {
    if (i >= LAK_FAILOVER_SLOTS) return;
    page[i].tag.store(tag, std::memory_order_relaxed);
    page[i].failed_ms.store(lak_failover_now(), std::memory_order_relaxed);
}

void lak_failover_answered(size_t i, uint64_t tag) {
    if (i >= LAK_FAILOVER_SLOTS || failed_at(i, tag) == 0) return;
    page[i].failed_ms.store(0, std::memory_order_relaxed);
}

bool lak_failover_leave(const uint64_t *tags, size_t n, size_t i, int64_t connected_ms,
                        int64_t hold_ms) {
    if (failed_at(i, tags[i]) >= connected_ms) return true;
    int64_t now = lak_failover_now();
    for (size_t j = 0; j < i && j < n; ++j)
        if (!held(failed_at(j, tags[j]), now, hold_ms)) return true;
    return false;
}

int64_t lak_failover_failed_at(size_t i, uint64_t tag) { return failed_at(i, tag); }
