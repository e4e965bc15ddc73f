// Cost of the cache itself, in one process: a hit (one keyed digest, one
// hash, the bucket scan vouched for by the slot's sequence counter, no lock)
// and a miss followed by its commit, on a real table file in a temporary run
// directory.
//
//   credgated-lookup [-n ITERATIONS]
// Prints: hit_ns=N miss_commit_ns=N slot_locks_ns=N (the two record-lock
// calls that a hit took before it read without a lock: a read lock and its
// release on one slot)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache.h"
#include "runtime.h"
#include "utils.h"

int main(int argc, char **argv) {
    long n = 1000000;
    int c;
    while ((c = getopt(argc, argv, "n:")) != -1) {
        if (c == 'n')
            n = atol(optarg);
        else {
            fprintf(stderr, "usage: credgated-lookup [-n ITERATIONS]\n");
            return 1;
        }
    }
    char dir[] = "/tmp/cglookup.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    run_path = dir;
    flags = FLAG_CACHE | FLAG_STDERR;
    table_size = 1711;
    if (cache_init() != 0) return 1;

    using clk = std::chrono::steady_clock;
    cache_result r;
    cache_lookup("someuser", "EXAMPLE.ORG", "imap", "correct horse", &r);
    cache_commit(&r);
    auto t0 = clk::now();
    long hits = 0;
    for (long i = 0; i < n; i++)
        hits += cache_lookup("someuser", "EXAMPLE.ORG", "imap", "correct horse", &r) == CACHE_HIT;
    auto t1 = clk::now();
    char user[32];
    for (long i = 0; i < n; i++) {
        snprintf(user, sizeof user, "u%ld", i);
        cache_lookup(user, "EXAMPLE.ORG", "imap", "correct horse", &r);
        cache_commit(&r);
    }
    auto t2 = clk::now();
    std::string lockf = std::string(dir) + "/cache.flock";
    int lfd = open(lockf.c_str(), O_RDWR | O_CLOEXEC);
    struct flock l {};
    l.l_whence = SEEK_SET;
    l.l_start = 7;
    l.l_len = 1;
    for (long i = 0; i < n; i++) {
        l.l_type = F_RDLCK;
        fcntl(lfd, F_SETLKW, &l);
        l.l_type = F_UNLCK;
        fcntl(lfd, F_SETLKW, &l);
    }
    auto t3 = clk::now();
    if (lfd >= 0) close(lfd);
    auto ns = [&](clk::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
    };
    printf("hit_ns=%.0f miss_commit_ns=%.0f slot_locks_ns=%.0f hits=%ld\n", ns(t1 - t0),
           ns(t2 - t1), ns(t3 - t2), hits);
    cache_cleanup_lock();
    cache_cleanup_mm();
    rmdir(dir);
    return hits == n ? 0 : 1;
}
