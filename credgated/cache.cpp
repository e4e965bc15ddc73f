#include "cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "flush.h"
#include "md5.h"
#include "runfiles.h"
#include "runtime.h"
#include "stats.h"
#include "utils.h"

uint32_t table_size = 0;
uint32_t table_timeout = 0;
cache_stats *table_stats = nullptr;
cache_bucket *table = nullptr;

namespace {

constexpr char CACHE_MAGIC[] = "CREDGATED_CACHE_MAGIC";
constexpr uint32_t MAGIC_LEN = 64;
constexpr uint32_t STATS_OFFSET = 64;
constexpr uint32_t TABLE_OFFSET = 192;
constexpr uint32_t SLOT_BYTES = CACHE_BUCKETS_PER_SLOT * sizeof(cache_bucket);
constexpr uint32_t FILE_BLOCK = 1024;
constexpr uint32_t DEFAULT_SLOTS = 1711;
constexpr uint32_t DEFAULT_TIMEOUT = 28800;
// The mapped length is a 32-bit figure that must stay below 2 GiB.
constexpr uint64_t MAX_MAPPED = 0x80000000ull;
constexpr size_t DIGEST_KEY_LEN = 64;

struct {
    void *addr = nullptr;
    uint32_t len = 0;
    char *path = nullptr;
    runfile_id id;
} mm;

struct {
    char *path = nullptr;
    int fd = -1;
} lock;

// One sequence counter per slot, in an anonymous shared mapping beside the
// table (the file's layout has no room for them). A writer makes its slot's
// counter odd, under the write lock, while it changes the slot; a lookup takes
// a copy of the slot without a lock and keeps it only when the counter was
// even and unchanged around it.
struct {
    uint64_t *count = nullptr;
    size_t len = 0;
} seq;

// Lock-free tries of a lookup before it waits for the read lock.
constexpr int SEQ_TRIES = 32;

// Hits of this process not yet in the header: a hit costs no write to the
// shared header line. Folded at every FOLD_EVERY, when the process waits for
// work or ends (cache_flush_counts), and before a fork.
constexpr uint32_t FOLD_EVERY = 64;
uint32_t pending_hits = 0;

// The password digests are keyed by this; it is drawn at start-up, before any
// fork, and lives only in the processes' memory, never in the cache file.
hmac_md5_key digest_key;

uint64_t mapped_length(uint64_t slots) { return static_cast<uint64_t>(SLOT_BYTES) * slots + 292; }

// Counters are statistics only; atomic adds keep concurrent increments.
inline void bump(uint32_t *counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

constexpr size_t BUCKET_WORDS = sizeof(cache_bucket) / sizeof(uint64_t);
static_assert(sizeof(cache_bucket) % sizeof(uint64_t) == 0 &&
              alignof(cache_bucket) >= std::atomic_ref<uint64_t>::required_alignment);

inline std::atomic_ref<uint64_t> seq_of(uint32_t slot) {
    return std::atomic_ref<uint64_t>(seq.count[slot]);
}

inline uint64_t *words_of(const cache_bucket *b) {
    return reinterpret_cast<uint64_t *>(const_cast<cache_bucket *>(b));
}

// A bucket of the table copied out in 8-byte acquire loads: the counter read
// after them is ordered after every word.
// Word by word into the caller's copy, which the caller wipes: no other
// copy of a digest is left on the stack.
void bucket_load(const cache_bucket *src, cache_bucket *dst) {
    uint64_t *s = words_of(src);
    auto *d = reinterpret_cast<unsigned char *>(dst);
    for (size_t i = 0; i < BUCKET_WORDS; i++) {
        uint64_t v = std::atomic_ref<uint64_t>(s[i]).load(std::memory_order_acquire);
        memcpy(d + i * sizeof v, &v, sizeof v);
    }
}

void bucket_store(cache_bucket *dst, const cache_bucket *src) {
    uint64_t w[BUCKET_WORDS];
    memcpy(w, src, sizeof w);
    uint64_t *d = words_of(dst);
    for (size_t i = 0; i < BUCKET_WORDS; i++)
        std::atomic_ref<uint64_t>(d[i]).store(w[i], std::memory_order_relaxed);
    explicit_bzero(w, sizeof w);
}

inline cache_bucket *row_of(uint32_t slot) {
    return table + static_cast<size_t>(slot) * CACHE_BUCKETS_PER_SLOT;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void fold_before_fork() { cache_flush_counts(); }

const char *esc(const char *s, char *buf) { return escape_ctl(s, buf, ESC_BUF_LEN); }

bool draw_digest_key() {
    unsigned char key[DIGEST_KEY_LEN];
    size_t got = 0;
    while (got < sizeof key) {
        ssize_t n = getrandom(key + got, sizeof key - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            logger(LOG_ERR, "cache_init", "could not draw the cache digest key");
            logger(LOG_ERR, "cache_init", "getrandom: %s", strerror(err));
            explicit_bzero(key, sizeof key);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    hmac_md5_prepare(&digest_key, key, sizeof key);
    explicit_bzero(key, sizeof key);
    return true;
}

struct lock_request {
    int fd;
    struct flock fl;
};

int set_lock_waiting(void *arg) {
    auto *r = static_cast<lock_request *>(arg);
    return fcntl(r->fd, F_SETLKW, &r->fl);
}

// One byte at offset `slot` of the lock file, locked or released in waiting
// mode. EINTR is repeated unless a shutdown is pending, then the wait is
// abandoned (-1, nothing logged). A free slot is taken at once without the
// cost of a wait that a shutdown can cut short; an unlock never waits.
int slot_lock_op(uint32_t slot, short type, const char *fn, const char *attempt,
                 const char *failure) {
    lock_request r{lock.fd, {}};
    r.fl.l_type = type;
    r.fl.l_whence = SEEK_SET;
    r.fl.l_start = static_cast<off_t>(slot);
    r.fl.l_len = 1;
    errno = 0;
    if (verbose()) logger(LOG_DEBUG, fn, attempt, static_cast<int>(slot));
    if (type == F_UNLCK) {
        while (set_lock_waiting(&r) != 0) {
            if (errno != EINTR) goto failed;
            if (verbose()) logger(LOG_DEBUG, fn, attempt, static_cast<int>(slot));
        }
        return 0;
    }
    if (fcntl(r.fd, F_SETLK, &r.fl) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) goto failed;
    // Held by another process: wait for it, unless a shutdown cuts the wait.
    while (interruptible(set_lock_waiting, &r) != 0) {
        if (errno != EINTR) goto failed;
        if (shutdown_pending()) return -1;
        if (verbose()) logger(LOG_DEBUG, fn, attempt, static_cast<int>(slot));
    }
    return 0;
failed:
    int err = errno;
    logger(LOG_ERR, fn, failure, static_cast<int>(slot));
    logger(LOG_ERR, fn, "fcntl: %s", strerror(err));
    return -1;
}

// The bucket's key part at `off` equals s (len bytes): bounded to key_data,
// whatever the offset says.
inline bool part_equal(const cache_bucket &b, uint32_t off, const char *s, size_t len) {
    return off < CACHE_KEY_DATA_LEN && len < CACHE_KEY_DATA_LEN - off &&
           memcmp(b.key_data + off, s, len + 1) == 0;
}

inline bool key_equal(const cache_bucket &b, const char *user, size_t ul, const char *realm,
                      size_t rl, const char *service, size_t sl) {
    return part_equal(b, b.user_offset, user, ul) && part_equal(b, b.realm_offset, realm, rl) &&
           part_equal(b, b.service_offset, service, sl);
}

// Copies the slot's buckets from index 0 into *found until one holds the
// key: its index, or -1. The copy may be torn unless the counter vouches.
int scan_slot(uint32_t slot, const char *user, size_t ul, const char *realm, size_t rl,
              const char *service, size_t sl, cache_bucket *found) {
    const cache_bucket *row = row_of(slot);
    for (unsigned i = 0; i < CACHE_BUCKETS_PER_SLOT; i++) {
        bucket_load(row + i, found);
        if (key_equal(*found, user, ul, realm, rl, service, sl)) return static_cast<int>(i);
    }
    return -1;
}

inline bool digest_equal(const unsigned char *a, const unsigned char *b) {
    unsigned char diff = 0;
    for (size_t i = 0; i < MD5_DIGEST_LEN; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void log_match(const char *user, const char *service, const char *realm, const char *outcome) {
    char eu[ESC_BUF_LEN], es[ESC_BUF_LEN], er[ESC_BUF_LEN];
    logger(LOG_DEBUG, "cache_lookup", "[login=%s] [service=%s] [realm=%s]: %s", esc(user, eu),
           esc(service, es), esc(realm, er), outcome);
}

}  // namespace

// ---------------------------------------------------------------- settings

namespace {
// Leading decimal number of the text; no digits give 0.
// The leading decimal number of an option's value; a value that is more (or
// less) than a number is taken so, with a warning naming what it became.
long leading_number(const char *fn, const char *opt, const char *arg, const char *unit) {
    char *end = nullptr;
    long n = strtol(arg, &end, 10);
    if (const char *why = option_number_note(arg, end)) {
        char e[ESC_BUF_LEN];
        logger(LOG_WARNING, fn, "%s %s: %s, %ld %s", opt, esc(arg, e), why, n, unit);
    }
    return n;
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
    long k = leading_number("cache_set_table_size", "-s", arg, "kilobytes");
    if (k <= 0) {
        logger(LOG_ERR, "cache_set_table_size", "cache size must be positive and non zero");
        exit(1);
    }
    // The table is mapped with a 32-bit length below 2 GiB: refuse before the
    // kilobyte figure can wrap.
    uint64_t bytes = static_cast<uint64_t>(k) * 1024u;
    uint32_t slots = 0;
    if (bytes < MAX_MAPPED) {
        slots = cache_get_next_prime(static_cast<uint32_t>(bytes / SLOT_BYTES));
        while (static_cast<uint64_t>(slots) * SLOT_BYTES < bytes)
            slots = cache_get_next_prime(slots);
    }
    if (bytes >= MAX_MAPPED || mapped_length(slots) >= MAX_MAPPED) {
        logger(LOG_ERR, "cache_set_table_size",
               "cache size too large: %ld kilobytes, the table must stay below 2 GiB", k);
        exit(1);
    }
    table_size = slots;
}

void cache_set_timeout(const char *arg) {
    long t = leading_number("cache_set_timeout", "-t", arg, "seconds");
    if (t <= 0) {
        logger(LOG_ERR, "cache_set_timeout", "cache timeout must be positive");
        exit(1);
    }
    if (t > INT32_MAX) {
        logger(LOG_ERR, "cache_set_timeout", "cache timeout too large: at most %d seconds",
               INT32_MAX);
        exit(1);
    }
    table_timeout = static_cast<uint32_t>(t);
}

// ---------------------------------------------------------------- table

uint32_t cache_pjwhash(const char *key) {
    uint32_t h = 0;
    for (const char *p = key; *p; ++p) {
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        if (h >= 0x10000000u) h = (h ^ ((h >> 28) << 4)) & 0xfffffffu;
    }
    return h % table_size;
}

void *cache_alloc_mm(uint32_t len) {
    char e[ESC_BUF_LEN];
    mm.len = len;
    char *path = path_in_run("cache_alloc_mm", "/cache.mmap");
    if (!path) return nullptr;
    free(mm.path);
    mm.path = path;

    // Never through a symbolic link: the file is truncated, and a planted link
    // would have root truncate whatever it points at.
    unique_fd fd(runfile_open(path, RUNFILE_TRUNCATE, 0600, &mm.id));
    if (!fd) {
        int err = errno;
        logger(LOG_ERR, "cache_alloc_mm", "could not open mmap file: %s", esc(path, e));
        logger(LOG_ERR, "cache_alloc_mm", "open: %s", runfile_strerror(err));
        return nullptr;
    }
    runfile_created(path, mm.id);
    // Reserved in one call, so a large cache starts at once and a full disk
    // is still refused here; zero writes where the file system cannot reserve.
    off_t file_len = static_cast<off_t>(len / FILE_BLOCK + 1) * FILE_BLOCK;
    int fa = posix_fallocate(fd.fd, 0, file_len);
    if (fa == EINVAL || fa == EOPNOTSUPP) {
        static const char zeros[FILE_BLOCK] = {};
        for (uint32_t i = 0; i < len / FILE_BLOCK + 1; i++) {
            if (tx_rec(fd.fd, zeros, FILE_BLOCK) != static_cast<ssize_t>(FILE_BLOCK)) {
                fa = -1;
                break;
            }
        }
        if (fa != -1) fa = 0;
    }
    if (fa != 0) {
        logger(LOG_ERR, "cache_alloc_mm", "failed while writing to mmap file: %s", esc(path, e));
        // The zero-filling writes log their own cause.
        if (fa > 0) logger(LOG_ERR, "cache_alloc_mm", "posix_fallocate: %s", strerror(fa));
        return nullptr;
    }
    void *addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (addr == MAP_FAILED) {
        int err = errno;
        logger(LOG_ERR, "cache_alloc_mm", "could not mmap shared memory segment");
        logger(LOG_ERR, "cache_alloc_mm", "mmap: %s", strerror(err));
        return nullptr;
    }
    fd.reset();
    mm.addr = addr;
    if (verbose())
        logger(LOG_DEBUG, "cache_alloc_mm", "mmaped shared memory segment on file: %s",
               esc(path, e));
    return addr;
}

int cache_init_lock() {
    char e[ESC_BUF_LEN];
    char *path = path_in_run("cache_init_lock", "/cache.flock");
    if (!path) return -1;
    free(lock.path);
    lock.path = path;
    if (lock.fd >= 0) close(lock.fd);
    runfile_id id;
    lock.fd = runfile_open(path, RUNFILE_TRUNCATE, 0600, &id);
    if (lock.fd < 0) {
        int err = errno;
        logger(LOG_ERR, "cache_init_lock", "could not open flock file: %s", esc(path, e));
        logger(LOG_ERR, "cache_init_lock", "open: %s", runfile_strerror(err));
        return -1;
    }
    runfile_created(path, id);
    if (verbose()) logger(LOG_DEBUG, "cache_init_lock", "flock file opened at %s", esc(path, e));
    return 0;
}

int cache_get_rlock(uint32_t slot) {
    return slot_lock_op(slot, F_RDLCK, "cache_get_rlock", "attempting a read lock on slot: %d",
                        "could not acquire a read lock on slot: %d\n");
}

int cache_get_wlock(uint32_t slot) {
    return slot_lock_op(slot, F_WRLCK, "cache_get_wlock", "attempting a write lock on slot: %d",
                        "could not acquire a write lock on slot: %d\n");
}

int cache_un_lock(uint32_t slot) {
    return slot_lock_op(slot, F_UNLCK, "cache_un_lock", "attempting to release lock on slot: %d",
                        "could not release lock on slot: %d\n");
}

void cache_write_begin(uint32_t slot) {
    std::atomic_ref<uint64_t> c = seq_of(slot);
    uint64_t v = c.load(std::memory_order_relaxed);
    if ((v & 1) == 0) c.store(v + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    if (v & 1) {
        // Its last writer died mid-write (its record lock went with it): any
        // bucket of the slot may be torn, so the slot starts empty again.
        static const cache_bucket empty{};
        cache_bucket *row = row_of(slot);
        for (unsigned i = 0; i < CACHE_BUCKETS_PER_SLOT; i++) bucket_store(row + i, &empty);
        if (verbose())
            logger(LOG_DEBUG, "cache_commit", "slot %d emptied: its last writer ended mid-write",
                   static_cast<int>(slot));
    }
}

void cache_write_end(uint32_t slot) {
    std::atomic_ref<uint64_t> c = seq_of(slot);
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void cache_flush_counts() {
    if (pending_hits == 0 || !table_stats) return;
    __atomic_add_fetch(&table_stats->hits, pending_hits, __ATOMIC_RELAXED);
    __atomic_add_fetch(&table_stats->lookups, pending_hits, __ATOMIC_RELAXED);
    pending_hits = 0;
}

int cache_init() {
    stats_add_gauge("cache_entries", "cache entries",
                    "Entries of the credential cache that would answer a lookup now.",
                    cache_count_entries);
    if (!(flags & FLAG_CACHE)) return 0;
    flush_register(cache_flush);

    char magic[MAGIC_LEN] = {};
    memcpy(magic, CACHE_MAGIC, sizeof CACHE_MAGIC - 1);

    if (table_size == 0) table_size = DEFAULT_SLOTS;
    if (mapped_length(table_size) >= MAX_MAPPED) {
        logger(LOG_ERR, "cache_init", "cache table too large: %u slots", table_size);
        return -1;
    }
    uint32_t len = SLOT_BYTES * table_size + 292;

    // Drawn before the file exists, so a failure leaves nothing behind.
    if (!draw_digest_key()) return -1;

    if (seq.count) munmap(seq.count, seq.len);
    seq.len = static_cast<size_t>(table_size) * sizeof(uint64_t);
    void *counts =
        mmap(nullptr, seq.len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (counts == MAP_FAILED) {
        int err = errno;
        seq.count = nullptr;
        logger(LOG_ERR, "cache_init", "could not map the slot sequence counters");
        logger(LOG_ERR, "cache_init", "mmap: %s", strerror(err));
        return -1;
    }
    seq.count = static_cast<uint64_t *>(counts);
    pending_hits = 0;
    // A process forks with nothing pending, so no hit is counted twice.
    static bool fork_hook = false;
    if (!fork_hook) fork_hook = pthread_atfork(fold_before_fork, nullptr, nullptr) == 0;

    if (mm.addr) {
        munmap(mm.addr, mm.len);
        mm.addr = nullptr;
    }
    auto *base = static_cast<unsigned char *>(cache_alloc_mm(len));
    if (!base) return -1;

    if (table_timeout == 0) table_timeout = DEFAULT_TIMEOUT;

    if (verbose()) {
        logger(LOG_DEBUG, "cache_init", "bucket size: %d bytes",
               static_cast<int>(sizeof(cache_bucket)));
        logger(LOG_DEBUG, "cache_init", "stats size : %d bytes",
               static_cast<int>(sizeof(cache_stats)));
        logger(LOG_DEBUG, "cache_init", "timeout    : %d seconds", static_cast<int>(table_timeout));
        logger(LOG_DEBUG, "cache_init", "cache table: %d total bytes", static_cast<int>(len));
        logger(LOG_DEBUG, "cache_init", "cache table: %d slots", static_cast<int>(table_size));
        logger(LOG_DEBUG, "cache_init", "cache table: %d buckets",
               static_cast<int>(CACHE_BUCKETS_PER_SLOT * table_size));
    }

    // The file was created empty and reserved: it reads as zeros already, so
    // only the header is written (no pass over the whole mapping).
    memcpy(base, magic, MAGIC_LEN);
    table_stats = reinterpret_cast<cache_stats *>(base + STATS_OFFSET);
    table_stats->slot_count = table_size;
    table_stats->buckets_per_slot = CACHE_BUCKETS_PER_SLOT;
    table_stats->bucket_bytes = sizeof(cache_bucket);
    table_stats->timeout_seconds = table_timeout;
    table_stats->total_bytes = len;
    table = reinterpret_cast<cache_bucket *>(base + TABLE_OFFSET);

    return cache_init_lock() == 0 ? 0 : -1;
}

int cache_lookup(const char *user, const char *realm, const char *service, const char *password,
                 cache_result *result) {
    if (!(flags & FLAG_CACHE)) return CACHE_MISS;
    memset(result, 0, sizeof *result);
    if (!table) return CACHE_MISS;

    size_t ul = strlen(user), rl = strlen(realm), sl = strlen(service);
    if ((ul + 1) + (rl + 1) + (sl + 1) > CACHE_KEY_DATA_LEN) return CACHE_KEY_TOO_LONG;

    int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t cutoff = now - static_cast<int64_t>(table_timeout);

    char key[CACHE_KEY_DATA_LEN];
    memcpy(key, user, ul);
    memcpy(key + ul, realm, rl);
    memcpy(key + ul + rl, service, sl);
    key[ul + rl + sl] = '\0';
    uint32_t slot = cache_pjwhash(key);

    unsigned char digest[MD5_DIGEST_LEN];
    hmac_md5(&digest_key, reinterpret_cast<const unsigned char *>(password),
             static_cast<uint32_t>(strlen(password)), digest);

    // Lock-free first: a copy is kept when the slot's counter was even and
    // the same after it, i.e. no writer touched the slot meanwhile.
    cache_bucket found;
    int idx = -1;
    bool read = false;
    for (int t = 0; t < SEQ_TRIES && !read; t++) {
        uint64_t before = seq_of(slot).load(std::memory_order_acquire);
        if (before & 1) {
            cpu_relax();
            continue;
        }
        idx = scan_slot(slot, user, ul, realm, rl, service, sl, &found);
        read = seq_of(slot).load(std::memory_order_relaxed) == before;
    }
    if (!read) {
        // A writer kept the slot busy: wait for it under the read lock.
        if (cache_get_rlock(slot) != 0) {
            bump(&table_stats->lookups);
            bump(&table_stats->misses);
            bump(&table_stats->lock_failures);
            explicit_bzero(digest, sizeof digest);
            return CACHE_MISS;
        }
        // No writer holds the slot now: an odd counter is a writer that died
        // mid-write, and the slot counts as empty until the next commit.
        idx = -1;
        if ((seq_of(slot).load(std::memory_order_acquire) & 1) == 0)
            idx = scan_slot(slot, user, ul, realm, rl, service, sl, &found);
        cache_un_lock(slot);
    }

    cache_bucket *match = idx < 0 ? nullptr : row_of(slot) + idx;
    if (match && found.created > cutoff) {
        if (digest_equal(found.password_digest, digest)) {
            if (verbose()) log_match(user, service, realm, "found with valid passwd");
            if (++pending_hits >= FOLD_EVERY || num_procs == 0) cache_flush_counts();
            explicit_bzero(digest, sizeof digest);
            explicit_bzero(&found, sizeof found);
            return CACHE_HIT;
        }
        if (verbose()) log_match(user, service, realm, "found with invalid passwd, update pending");
        result->status = CACHE_COMMIT_UPDATE;
    } else {
        if (verbose()) log_match(user, service, realm, "not found, update pending");
        result->status = CACHE_COMMIT_REPLACE;
    }
    explicit_bzero(&found, sizeof found);

    result->slot = slot;
    result->match = match;
    // Before the check: a flush from here on keeps its verdict out.
    result->generation = flush_generation();
    cache_bucket &e = result->entry;
    e.user_offset = 0;
    e.realm_offset = static_cast<uint32_t>(ul + 1);
    e.service_offset = static_cast<uint32_t>(ul + 1 + rl + 1);
    memcpy(e.key_data, user, ul + 1);
    memcpy(e.key_data + e.realm_offset, realm, rl + 1);
    memcpy(e.key_data + e.service_offset, service, sl + 1);
    memcpy(e.password_digest, digest, sizeof digest);
    e.created = now;

    bump(&table_stats->lookups);
    bump(&table_stats->misses);
    explicit_bzero(digest, sizeof digest);
    return CACHE_MISS;
}

void cache_forget_miss() {
    if (!(flags & FLAG_CACHE) || !table_stats || !table) return;
    __atomic_sub_fetch(&table_stats->lookups, 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&table_stats->misses, 1, __ATOMIC_RELAXED);
}

void cache_commit(cache_result *result) {
    if (!(flags & FLAG_CACHE) || result->status == CACHE_COMMIT_NONE) return;
    if (!table || result->slot >= table_size ||
        (result->status != CACHE_COMMIT_UPDATE && result->status != CACHE_COMMIT_REPLACE))
        return;

    if (cache_get_wlock(result->slot) != 0) {
        bump(&table_stats->lock_failures);
        explicit_bzero(&result->entry, sizeof result->entry);
        return;
    }
    // Read under the lock a flush takes for each slot after raising it: either
    // the flush finds this entry, or this commit finds the flush.
    if (result->generation != flush_generation()) {
        if (verbose()) logger(LOG_DEBUG, "cache_commit", "lookup not committed: flushed since");
        cache_un_lock(result->slot);
        explicit_bzero(&result->entry, sizeof result->entry);
        result->status = CACHE_COMMIT_NONE;
        return;
    }
    // First, so that a slot left torn is emptied before a bucket is chosen.
    cache_write_begin(result->slot);
    cache_bucket *row = row_of(result->slot);
    cache_bucket *target = nullptr;
    // Only ever a bucket of this slot, whatever the record says.
    if (result->status == CACHE_COMMIT_UPDATE && result->match >= row &&
        result->match < row + CACHE_BUCKETS_PER_SLOT)
        target = result->match;
    if (!target) {
        target = row;
        for (unsigned i = 1; i < CACHE_BUCKETS_PER_SLOT; i++)
            if (row[i].created < target->created) target = &row[i];
    }
    bucket_store(target, &result->entry);
    cache_write_end(result->slot);
    if (verbose()) logger(LOG_DEBUG, "cache_commit", "lookup committed");
    cache_un_lock(result->slot);

    explicit_bzero(&result->entry, sizeof result->entry);
    result->status = CACHE_COMMIT_NONE;
}

namespace {

// A key part of a bucket under the write lock: its text, or null when the
// offset or terminator lies outside key_data.
const char *part_of(const cache_bucket &b, uint32_t off) {
    if (off >= CACHE_KEY_DATA_LEN) return nullptr;
    if (!memchr(b.key_data + off, '\0', CACHE_KEY_DATA_LEN - off)) return nullptr;
    return b.key_data + off;
}

bool flush_matches(const cache_bucket &b, const flush_target &t) {
    if (b.created == 0) return false;
    if (t.all) return true;
    const char *user = part_of(b, b.user_offset), *realm = part_of(b, b.realm_offset),
               *service = part_of(b, b.service_offset);
    if (!user || !realm || !service) return true;  // not a key: nothing to keep
    if (t.realm && strcmp(realm, t.realm) != 0) return false;
    if (t.service && strcmp(service, t.service) != 0) return false;
    if (strcmp(user, t.user) == 0) return true;
    // Under -r the table holds "user@realm" as the user.
    size_t ul = strlen(t.user);
    return (flags & FLAG_JOIN_REALM) && realm[0] && strncmp(user, t.user, ul) == 0 &&
           user[ul] == '@' && strcmp(user + ul + 1, realm) == 0;
}

long flush_slot(uint32_t slot, const flush_target &t) {
    if (cache_get_wlock(slot) != 0) return 0;
    cache_bucket *row = row_of(slot);
    bool any = false;
    for (unsigned i = 0; i < CACHE_BUCKETS_PER_SLOT && !any; i++) any = flush_matches(row[i], t);
    long n = 0;
    if (any) {
        cache_write_begin(slot);
        static const cache_bucket empty{};
        for (unsigned i = 0; i < CACHE_BUCKETS_PER_SLOT; i++) {
            if (!flush_matches(row[i], t)) continue;
            bucket_store(row + i, &empty);
            n++;
        }
        cache_write_end(slot);
    }
    cache_un_lock(slot);
    return n;
}

// The slot of user, realm and service, or -1 when the key does not fit a bucket.
long key_slot(const char *user, const char *realm, const char *service) {
    size_t ul = strlen(user), rl = strlen(realm), sl = strlen(service);
    if ((ul + 1) + (rl + 1) + (sl + 1) > CACHE_KEY_DATA_LEN) return -1;
    char key[CACHE_KEY_DATA_LEN];
    memcpy(key, user, ul);
    memcpy(key + ul, realm, rl);
    memcpy(key + ul + rl, service, sl);
    key[ul + rl + sl] = '\0';
    return cache_pjwhash(key);
}

}  // namespace

long cache_flush(const flush_target &t) {
    if (!(flags & FLAG_CACHE) || !table || (!t.all && !t.user)) return 0;
    long n = 0;
    if (!t.all && t.realm && t.service) {
        // One key, in one slot; under -r also its joined form, in another.
        long s = key_slot(t.user, t.realm, t.service);
        if (s >= 0) n += flush_slot(static_cast<uint32_t>(s), t);
        if ((flags & FLAG_JOIN_REALM) && t.realm[0]) {
            std::string joined = std::string(t.user) + "@" + t.realm;
            long j = key_slot(joined.c_str(), t.realm, t.service);
            if (j >= 0 && j != s) n += flush_slot(static_cast<uint32_t>(j), t);
        }
        return n;
    }
    for (uint32_t slot = 0; slot < table_size; slot++) {
        if (shutdown_pending()) break;
        n += flush_slot(slot, t);
    }
    return n;
}

long cache_count_entries() {
    if (!(flags & FLAG_CACHE) || !table) return 0;
    int64_t cutoff = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(table_timeout);
    long n = 0;
    size_t buckets = static_cast<size_t>(table_size) * CACHE_BUCKETS_PER_SLOT;
    for (size_t i = 0; i < buckets; i++) {
        int64_t created =
            std::atomic_ref<int64_t>(table[i].created).load(std::memory_order_relaxed);
        if (created != 0 && created > cutoff) n++;
    }
    return n;
}

void cache_cleanup_lock() {
    if (!lock.path) return;
    // Only our own file: the name may be a newer daemon's by now.
    runfile_unlink_fd(lock.path, lock.fd);
    if (verbose()) {
        char e[ESC_BUF_LEN];
        logger(LOG_DEBUG, "cache_cleanup_lock", "flock file removed: %s", esc(lock.path, e));
    }
    free(lock.path);
    lock.path = nullptr;
}

void cache_cleanup_mm() {
    if (!mm.addr) return;
    cache_flush_counts();
    munmap(mm.addr, mm.len);
    mm.addr = nullptr;
    table = nullptr;
    table_stats = nullptr;
    if (seq.count) munmap(seq.count, seq.len);
    seq.count = nullptr;
    hmac_md5_forget(&digest_key);
    if (mm.path) {
        runfile_unlink(mm.path, mm.id);
        if (verbose()) {
            char e[ESC_BUF_LEN];
            logger(LOG_DEBUG, "cache_cleanup_mm", "cache mmap file removed: %s", esc(mm.path, e));
        }
        free(mm.path);
        mm.path = nullptr;
    }
}
