#include "cache.h"

#include <cstdlib>
#include <cstring>

#include "utils.h"

uint32_t table_size = 0;
uint32_t table_timeout = 0;

namespace {
// Leading decimal number of the text, as a signed 32-bit value; no digits give 0.
int32_t leading_number(const char *arg) {
    return static_cast<int32_t>(strtol(arg, nullptr, 10));
}
}  // namespace

uint32_t cache_get_next_prime(uint32_t n) {
    uint64_t limit = static_cast<uint64_t>(n) + 10000;
    size_t bytes = static_cast<size_t>(limit / 16) + 1;
    auto *sieve = static_cast<unsigned char *>(calloc(bytes, 1));
    if (!sieve) {
        logger(LOG_ERR, "cache_get_next_prime", "could not allocate memory");
        exit(1);
    }
    auto marked = [&](uint64_t i) { return sieve[i / 16] & (1u << ((i % 16) / 2)); };
    for (uint64_t i = 3; i < limit; i += 2) {
        if (marked(i)) continue;
        if (i > n) {
            free(sieve);
            return static_cast<uint32_t>(i);
        }
        for (uint64_t m = 3 * i; m < limit; m += 2 * i) sieve[m / 16] |= 1u << ((m % 16) / 2);
    }
    free(sieve);
    return n;
}

void cache_set_table_size(const char *arg) {
    int32_t k = leading_number(arg);
    if (k <= 0) {
        logger(LOG_ERR, "cache_set_table_size", "cache size must be positive and non zero");
        exit(1);
    }
    uint32_t bytes = static_cast<uint32_t>(k) * 1024u;
    uint32_t slots = cache_get_next_prime(bytes / 576);
    while (static_cast<uint64_t>(slots) * 576 < bytes) slots = cache_get_next_prime(slots);
    table_size = slots;
}

void cache_set_timeout(const char *arg) {
    int32_t t = leading_number(arg);
    if (t <= 0) {
        logger(LOG_ERR, "cache_set_timeout", "cache timeout must be positive");
        exit(1);
    }
    table_timeout = static_cast<uint32_t>(t);
}

// The shared table itself is not built yet: with -c the daemon runs uncached.
int cache_init() { return 0; }

int cache_lookup(const char *, const char *, const char *, const char *, cache_result *) {
    return CACHE_MISS;
}

void cache_commit(cache_result *) {}
void cache_cleanup_lock() {}
void cache_cleanup_mm() {}
