// Revoking remembered verdicts across every process at once. One generation
// word lives in a mapping shared by all the daemon's processes: a flush
// raises it before it clears any table; a lookup that misses records it, and
// a store that finds it raised since is dropped. So a check that began
// before a flush never stores its verdict after it. Each table that
// remembers verdicts registers the function that clears its matching
// entries, and compares the generation around its own stores.
#pragma once

#include <atomic>
#include <cstdint>

// What a flush removes. realm and service null: any; all: everything.
struct flush_target {
    const char *user = nullptr;
    const char *realm = nullptr;
    const char *service = nullptr;
    bool all = false;
};

// Clears a table's entries that match; how many it removed.
using flush_table_fn = long (*)(const flush_target &t);

// Maps the shared generation word; before the first fork. 0, or -1 (logged).
int flush_init();

extern uint64_t *flush_gen;
inline uint64_t flush_generation() {
    return std::atomic_ref<uint64_t>(*flush_gen).load(std::memory_order_acquire);
}

// Adds a table that flushes clear (at start-up; a table registered twice counts once).
void flush_register(flush_table_fn fn);

// Raises the generation, then clears every registered table; the entries removed.
long flush_run(const flush_target &t);
