// The credential cache: a hash table in a shared file mapping, keyed by user,
// realm and service, holding a keyed digest of the password for a while.
// Every entry point is inert while FLAG_CACHE is off.
#pragma once

#include <cstdint>

constexpr int CACHE_HIT = 0;
constexpr int CACHE_MISS = 1;
constexpr int CACHE_KEY_TOO_LONG = 2;

constexpr int32_t CACHE_COMMIT_NONE = 0;
constexpr int32_t CACHE_COMMIT_UPDATE = 1;
constexpr int32_t CACHE_COMMIT_REPLACE = 2;

constexpr unsigned CACHE_BUCKETS_PER_SLOT = 6;
constexpr unsigned CACHE_KEY_DATA_LEN = 60;

struct cache_stats {
    uint32_t hits;
    uint32_t misses;
    uint32_t lock_failures;
    uint32_t lookups;
    uint32_t slot_count;
    uint32_t buckets_per_slot;
    uint32_t bucket_bytes;
    uint32_t total_bytes;
    uint32_t timeout_seconds;
};
static_assert(sizeof(cache_stats) == 36);

struct cache_bucket {
    char key_data[CACHE_KEY_DATA_LEN];
    uint32_t user_offset;
    uint32_t realm_offset;
    uint32_t service_offset;
    unsigned char password_digest[16];
    int64_t created;
};
static_assert(sizeof(cache_bucket) == 96);

struct cache_result {
    cache_bucket entry;
    cache_bucket *match;
    uint32_t slot;
    int32_t status;
    // The flush generation when the lookup missed: a commit that finds it
    // changed (a flush came in between) stores nothing.
    uint64_t generation;
};

extern uint32_t table_size;
extern uint32_t table_timeout;
// The header and slot 0 inside the shared mapping; null until cache_init.
extern cache_stats *table_stats;
extern cache_bucket *table;

// Option handlers for -s (kilobytes) and -t (seconds); a bad value exits 1.
void cache_set_table_size(const char *arg);
void cache_set_timeout(const char *arg);
// Smallest odd prime above n.
uint32_t cache_get_next_prime(uint32_t n);

// 0 when ready or caching is off; -1 (logged) on failure.
int cache_init();
// CACHE_HIT, CACHE_MISS or CACHE_KEY_TOO_LONG; fills result when caching is on.
int cache_lookup(const char *user, const char *realm, const char *service, const char *password,
                 cache_result *result);
void cache_commit(cache_result *result);
// Takes back the count of the miss just looked up: its request was not
// checked now and will look again (one request, one lookup counted).
void cache_forget_miss();
void cache_cleanup_lock();
void cache_cleanup_mm();
// Adds this process's hits not yet counted to the header: the listener calls
// it before a process waits for work or ends (hits are counted per process).
void cache_flush_counts();

struct flush_target;
// Removes the entries of the target from the table, each slot under its
// write lock: one slot when user, realm and service are all given, else a
// scan of every slot. Under -r a user given without its realm also matches
// its joined entries ("user@realm" with realm "realm"). The count removed.
// Registered with the flush entry point by cache_init.
long cache_flush(const flush_target &t);
// Entries that would still answer a lookup now (for the counters).
long cache_count_entries();

// Pieces of the table, open to tests.
// Slot of a NUL-terminated key (PJW hash modulo table_size).
uint32_t cache_pjwhash(const char *key);
// Creates, zero-fills and maps "cache.mmap" of len bytes; its address or null.
void *cache_alloc_mm(uint32_t len);
// Creates "cache.flock" and keeps it open; 0 or -1.
int cache_init_lock();
// Read lock, write lock, release on one slot's lock byte; 0 or -1.
int cache_get_rlock(uint32_t slot);
int cache_get_wlock(uint32_t slot);
int cache_un_lock(uint32_t slot);
// A slot's sequence counter around a change, under the slot's write lock:
// begin makes it odd (and empties the slot when a writer died mid-write, its
// counter left odd), end makes it even. Lookups read a slot without a lock
// and keep what they read only when its counter was even and unchanged.
void cache_write_begin(uint32_t slot);
void cache_write_end(uint32_t slot);
