// Counters of the serving processes. Each process adds to a block of its own
// in a mapping shared by all of them (made before the first fork), with plain
// stores to its own cache lines; a reader sums the blocks. So the figures are
// current, outlive a killed process, and cost a request no system call and
// no store to a line that another process writes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "outcome.h"

// What a serving process counts. A new counter takes the next number here
// and a row in stats.cpp's table (which names it for both outputs); the
// block has room for STATS_ROOM of them.
enum stats_counter : int {
    STATS_REQUESTS,  // requests answered
    STATS_OK,
    STATS_NO_DENIED,  // "NO" by auth_cause, in the order of the enum
    STATS_NO_INPUT,
    STATS_NO_BACKEND,
    STATS_NO_INTERNAL,
    STATS_CACHE_HITS,
    STATS_CACHE_MISSES,  // lookups with -c that went to the mechanism
    // Connections closed without a reply.
    STATS_DROP_CLOSED,    // the client left, or a read failed, before a whole request
    STATS_DROP_TIMEOUT,   // the request or its reply missed its deadline
    STATS_DROP_FULL,      // pushed out of a full connection set
    STATS_DROP_RETIRING,  // still arriving when its process retired
    // Serving processes that ended, as the master reaped them.
    STATS_END_RETIRED,  // at their request count (replaced)
    STATS_END_KILLED,   // by a signal
    STATS_END_FAILED,   // with a failure status
    // What wrong passwords cost.
    STATS_NEGATIVE_HITS,  // refusals answered from the negative cache
    STATS_DELAYED,        // refusals answered after a failure delay
    STATS_DEFERRED,       // checks that waited for admission (per login, per uid)
    STATS_COUNTERS
};
constexpr int STATS_ROOM = 40;
static_assert(STATS_COUNTERS <= STATS_ROOM);

// Upper bounds of the check-duration histogram, in seconds; a last bucket
// (+Inf) takes the rest.
constexpr double STATS_BOUNDS[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                   0.1,    0.25,  0.5,    1,     2.5,  5,     10};
constexpr int STATS_BUCKETS = sizeof STATS_BOUNDS / sizeof STATS_BOUNDS[0] + 1;

struct alignas(64) stats_block {
    int32_t owner;  // pid of the process writing it; 0 free; -1 the master's
    uint64_t count[STATS_ROOM];
    uint64_t check_bucket[STATS_BUCKETS];
    uint64_t check_ns;  // sum of the checks' durations
};

// The figures of every block added up.
struct stats_sum {
    uint64_t count[STATS_ROOM] = {};
    uint64_t check_bucket[STATS_BUCKETS] = {};
    uint64_t check_ns = 0;
};

// This process's block; null before stats_init (nothing is counted).
extern stats_block *stats_mine;
// Set when no block of its own was free: the process then adds atomically to
// a block that several share.
extern bool stats_mine_shared;

// Maps blocks for at most `processes` serving processes alive at once (more
// end up sharing one); the calling process takes the master's block. Before
// the first fork; 0, or -1 (logged).
int stats_init(int processes);
// In a forked serving process, before it serves: takes a free block.
void stats_claim_block();
// In the master, for each child it reaps: frees the child's block (whose
// figures stay in the sums) and counts how a serving process ended. retired:
// it ended at its request count.
void stats_child_ended(pid_t pid, int status, bool retired);
// A child that is no serving process (the control process): its end is
// noted for stats_exempt_ended, not counted.
void stats_exempt_child(pid_t pid);
// Whether the exempt child has ended since the last call.
bool stats_exempt_ended();

// Adds n to a field of this process's block: a plain store when the block
// is its own, an atomic add when several share it.
inline void stats_bump(uint64_t *field, uint64_t n) {
    std::atomic_ref<uint64_t> v(*field);
    if (stats_mine_shared)
        v.fetch_add(n, std::memory_order_relaxed);
    else
        v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline void stats_add(stats_counter c, uint64_t n = 1) {
    if (stats_mine) stats_bump(&stats_mine->count[c], n);
}
// The counter of a refusal's class.
stats_counter stats_refusal(auth_cause c);
// Monotonic clock in nanoseconds (no system call: the vDSO's).
int64_t stats_clock_ns();
// One mechanism check of ns nanoseconds into the histogram.
void stats_note_check(int64_t ns);

// Sums every block.
void stats_read(stats_sum *out);

// Values that are read when the figures are shown rather than counted (the
// cache's entries): name without the "credgated_" prefix, help text, and the
// function that gives the value. At start-up, before the first fork.
void stats_add_gauge(const char *name, const char *label, const char *help, long (*value)());

// The figures as a short table a person reads, or in the Prometheus text
// format 0.0.4; every sample carries mech="MECH".
std::string stats_format_table(const stats_sum &s, const char *mech);
std::string stats_format_prometheus(const stats_sum &s, const char *mech);
