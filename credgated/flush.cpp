#include "flush.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "utils.h"

namespace {
uint64_t own_gen = 0;  // until flush_init: a process of its own (unit tests)
constexpr int MAX_TABLES = 4;
flush_table_fn tables[MAX_TABLES];
int table_count = 0;
}  // namespace

uint64_t *flush_gen = &own_gen;

int flush_init() {
    if (flush_gen != &own_gen) return 0;
    void *p =
        mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        logger(LOG_ERR, "flush_init", "could not map the flush generation");
        logger(LOG_ERR, "flush_init", "mmap: %s", strerror(err));
        return -1;
    }
    flush_gen = static_cast<uint64_t *>(p);
    return 0;
}

void flush_register(flush_table_fn fn) {
    for (int i = 0; i < table_count; i++)
        if (tables[i] == fn) return;
    if (table_count < MAX_TABLES) tables[table_count++] = fn;
}

long flush_run(const flush_target &t) {
    // First, so that a store racing with the clearing below finds it raised.
    std::atomic_ref<uint64_t>(*flush_gen).fetch_add(1, std::memory_order_seq_cst);
    long removed = 0;
    for (int i = 0; i < table_count; i++) removed += tables[i](t);
    return removed;
}
