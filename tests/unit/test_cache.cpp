// The credential cache in-process: a real table file in a temporary run
// directory, real record locks, forked processes for the lock waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "cache.h"
#include "md5.h"
#include "runtime.h"
#include "testkit.h"
#include "utils.h"

using testkit::TempDir;

namespace {

constexpr size_t SLOT_BYTES = 576;

struct CacheTest : ::testing::Test {
    TempDir dir{"cct"};
    uint32_t saved_flags = flags;

    void SetUp() override {
        free(run_path);
        run_path = strdup(dir.path.c_str());
        flags = FLAG_CACHE;
        table_size = 0;
        table_timeout = 0;
    }
    void TearDown() override {
        flags = FLAG_CACHE;
        cache_cleanup_lock();
        cache_cleanup_mm();
        flags = saved_flags;
        table_size = 0;
        table_timeout = 0;
    }
    void init(uint32_t slots = 0, uint32_t timeout = 0) {
        table_size = slots;
        table_timeout = timeout;
        ASSERT_EQ(cache_init(), 0);
    }
    std::string file() const { return dir.file("cache.mmap"); }

    // Lookup followed by the commit an "OK" from the mechanism would bring.
    int login_ok(const char *user, const char *realm, const char *service, const char *pw) {
        cache_result r;
        int rc = cache_lookup(user, realm, service, pw, &r);
        cache_commit(&r);
        return rc;
    }
    cache_bucket *row(uint32_t slot) { return table + slot * CACHE_BUCKETS_PER_SLOT; }
    uint32_t slot_of(const std::string &u, const std::string &r, const std::string &s) {
        return cache_pjwhash((u + r + s).c_str());
    }
    // Index in its slot of the bucket holding this key, or -1.
    int index_of(const char *user, const char *realm, const char *service) {
        cache_bucket *b = row(slot_of(user, realm, service));
        for (int i = 0; i < 6; i++)
            if (strcmp(b[i].key_data + b[i].user_offset, user) == 0 &&
                strcmp(b[i].key_data + b[i].realm_offset, realm) == 0 &&
                strcmp(b[i].key_data + b[i].service_offset, service) == 0 && b[i].created)
                return i;
        return -1;
    }
    cache_bucket *bucket(const char *user, const char *realm, const char *service) {
        int i = index_of(user, realm, service);
        return i < 0 ? nullptr : row(slot_of(user, realm, service)) + i;
    }
};

std::string bytes_of(const void *p, size_t n) {
    return std::string(static_cast<const char *>(p), n);
}

// Users u<k> whose key (user + "" + "imap") hashes to `slot`.
std::vector<std::string> users_in_slot(uint32_t slot, size_t count) {
    std::vector<std::string> out;
    for (int k = 0; out.size() < count; k++) {
        std::string u = "u" + std::to_string(k);
        if (cache_pjwhash((u + "imap").c_str()) == slot) out.push_back(u);
    }
    return out;
}

// Runs fn while no second boundary passes, so a test can reason about "now".
template <class Fn>
void within_one_second(Fn fn) {
    for (int tries = 0; tries < 5; tries++) {
        time_t before = time(nullptr);
        bool ok = fn(before);
        if (time(nullptr) == before) {
            EXPECT_TRUE(ok);
            return;
        }
    }
    FAIL() << "clock kept crossing second boundaries";
}

}  // namespace

TEST_F(CacheTest, FileLayoutOnDisk) {
    cache_set_table_size("1");
    ASSERT_EQ(table_size, 3u);
    init(table_size, 600);
    std::string f = testkit::read_file(file());
    const size_t mapped = 292 + SLOT_BYTES * 3;
    ASSERT_EQ(f.size(), 2048u);  // two whole blocks
    EXPECT_EQ(f.substr(0, 64), std::string("CREDGATED_CACHE_MAGIC") + std::string(43, '\0'));
    cache_stats h;
    memcpy(&h, f.data() + 64, sizeof h);
    EXPECT_EQ(h.hits + h.misses + h.lock_failures + h.lookups, 0u);
    EXPECT_EQ(h.slot_count, 3u);
    EXPECT_EQ(h.buckets_per_slot, 6u);
    EXPECT_EQ(h.bucket_bytes, 96u);
    EXPECT_EQ(h.total_bytes, mapped);
    EXPECT_EQ(h.timeout_seconds, 600u);
    EXPECT_EQ(f.substr(100), std::string(f.size() - 100, '\0'));
    EXPECT_EQ(static_cast<void *>(table_stats),
              static_cast<void *>(reinterpret_cast<char *>(table) - 128));

    // A committed entry, read back from the file: key, offsets, digest, time.
    time_t before = time(nullptr);
    ASSERT_EQ(login_ok("alice", "", "imap", "pw"), CACHE_MISS);
    f = testkit::read_file(file());
    uint32_t slot = slot_of("alice", "", "imap");
    cache_bucket b;
    memcpy(&b, f.data() + 192 + slot * SLOT_BYTES, sizeof b);  // empty slot: bucket 0
    EXPECT_EQ(bytes_of(b.key_data, 60), std::string("alice\0\0imap", 11) + std::string(49, '\0'));
    EXPECT_EQ(b.user_offset, 0u);
    EXPECT_EQ(b.realm_offset, 6u);
    EXPECT_EQ(b.service_offset, 7u);
    EXPECT_GE(b.created, before);
    EXPECT_LE(b.created, time(nullptr));
    // The stored digest is keyed: not the plain MD5 of the password.
    md5_context c;
    unsigned char plain[16];
    _credgated_MD5Init(&c);
    _credgated_MD5Update(&c, reinterpret_cast<const unsigned char *>("pw"), 2);
    _credgated_MD5Final(plain, &c);
    EXPECT_NE(bytes_of(b.password_digest, 16), bytes_of(plain, 16));
    EXPECT_NE(bytes_of(b.password_digest, 16), std::string(16, '\0'));
    memcpy(&h, f.data() + 64, sizeof h);
    EXPECT_EQ(h.lookups, 1u);
    EXPECT_EQ(h.misses, 1u);
    // Nothing beyond the table was touched.
    EXPECT_EQ(f.substr(mapped - 100), std::string(f.size() - (mapped - 100), '\0'));
}

TEST_F(CacheTest, DefaultsAndSizes) {
    init();
    EXPECT_EQ(table_size, 1711u);
    EXPECT_EQ(table_timeout, 28800u);
    const size_t mapped = 292 + SLOT_BYTES * 1711;
    EXPECT_EQ(table_stats->total_bytes, mapped);
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), (mapped / 1024 + 1) * 1024);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.file("cache.flock").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheTest, KeyLengthLimitIsSixtyBytes) {
    init(3);
    const std::string user60(60 - 3 - 4 - 5, 'u');  // + "realm" + "imap" + 3 NULs = 60
    const std::string user61 = user60 + "x";
    EXPECT_EQ(login_ok(user60.c_str(), "realm", "imap", "pw"), CACHE_MISS);
    EXPECT_EQ(login_ok(user60.c_str(), "realm", "imap", "pw"), CACHE_HIT);
    cache_bucket *b = bucket(user60.c_str(), "realm", "imap");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->key_data[59], '\0');
    EXPECT_EQ(b->service_offset, 55u);

    uint32_t lookups = table_stats->lookups;
    cache_result r;
    memset(&r, 0x5a, sizeof r);
    EXPECT_EQ(cache_lookup(user61.c_str(), "realm", "imap", "pw", &r), CACHE_KEY_TOO_LONG);
    EXPECT_EQ(r.status, CACHE_COMMIT_NONE);
    EXPECT_EQ(r.match, nullptr);
    cache_commit(&r);
    EXPECT_EQ(table_stats->lookups, lookups);  // nothing counted
    EXPECT_EQ(cache_lookup(user61.c_str(), "realm", "imap", "pw", &r), CACHE_KEY_TOO_LONG);
}

TEST_F(CacheTest, HitMissAndCounters) {
    init(3);
    cache_result r;
    EXPECT_EQ(cache_lookup("bob", "EX", "imap", "s3cret", &r), CACHE_MISS);
    EXPECT_EQ(r.status, CACHE_COMMIT_REPLACE);
    EXPECT_EQ(r.match, nullptr);
    EXPECT_EQ(r.slot, slot_of("bob", "EX", "imap"));
    cache_commit(&r);

    std::string before = bytes_of(table, SLOT_BYTES * 3);
    EXPECT_EQ(cache_lookup("bob", "EX", "imap", "s3cret", &r), CACHE_HIT);
    EXPECT_EQ(r.status, CACHE_COMMIT_NONE);
    cache_commit(&r);  // after a hit, the commit writes nothing
    EXPECT_EQ(bytes_of(table, SLOT_BYTES * 3), before);

    // Other service, other realm, empty parts: separate entries.
    EXPECT_EQ(cache_lookup("bob", "EX", "smtp", "s3cret", &r), CACHE_MISS);
    EXPECT_EQ(cache_lookup("bob", "", "imap", "s3cret", &r), CACHE_MISS);
    cache_commit(&r);
    cache_bucket *e = bucket("bob", "", "");
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(login_ok("bob", "", "", "s3cret"), CACHE_MISS);
    e = bucket("bob", "", "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bytes_of(e->key_data, 6), std::string("bob\0\0\0", 6));
    EXPECT_EQ(e->realm_offset, 4u);
    EXPECT_EQ(e->service_offset, 5u);
    EXPECT_EQ(login_ok("bob", "", "", "s3cret"), CACHE_HIT);
    EXPECT_EQ(cache_lookup("bob", "", "imap", "s3cret", &r), CACHE_HIT);

    // Hits reach the header when the process flushes them (before it waits);
    // the header adds up at every moment.
    EXPECT_EQ(table_stats->hits + table_stats->misses, table_stats->lookups);
    cache_flush_counts();
    EXPECT_EQ(table_stats->lookups, 7u);
    EXPECT_EQ(table_stats->hits, 3u);
    EXPECT_EQ(table_stats->misses, 4u);
    EXPECT_EQ(table_stats->lock_failures, 0u);
}

TEST_F(CacheTest, KeysThatConcatenateAlikeNeverMatch) {
    init(3);
    ASSERT_EQ(slot_of("ab", "c", "imap"), slot_of("a", "bc", "imap"));
    login_ok("ab", "c", "imap", "pw");
    cache_result r;
    EXPECT_EQ(cache_lookup("a", "bc", "imap", "pw", &r), CACHE_MISS);
    EXPECT_EQ(r.status, CACHE_COMMIT_REPLACE);
    EXPECT_EQ(r.match, nullptr);
    cache_commit(&r);
    EXPECT_EQ(login_ok("ab", "c", "imap", "pw"), CACHE_HIT);
    EXPECT_EQ(login_ok("a", "bc", "imap", "pw"), CACHE_HIT);
    EXPECT_NE(index_of("ab", "c", "imap"), index_of("a", "bc", "imap"));
}

TEST_F(CacheTest, ExpiresAtExactlyTheTimeout) {
    init(3, 10);
    login_ok("carol", "", "imap", "pw");
    cache_bucket *b = bucket("carol", "", "imap");
    ASSERT_NE(b, nullptr);
    // Made 9 seconds ago: still a hit.
    within_one_second([&](time_t now) {
        b->created = now - 9;
        cache_result r;
        return cache_lookup("carol", "", "imap", "pw", &r) == CACHE_HIT;
    });
    // Made exactly 10 seconds ago: expired, reported as not found with its match.
    within_one_second([&](time_t now) {
        b->created = now - 10;
        cache_result r;
        bool ok = cache_lookup("carol", "", "imap", "pw", &r) == CACHE_MISS &&
                  r.status == CACHE_COMMIT_REPLACE && r.match == b && r.entry.created == now;
        return ok;
    });
}

TEST_F(CacheTest, ChangedPasswordUpdatesTheSameBucketOnlyAfterOk) {
    init(3);
    const uint32_t slot = slot_of("dave", "", "imap");
    login_ok("dave", "", "imap", "old");
    const int idx = index_of("dave", "", "imap");
    ASSERT_GE(idx, 0);
    const std::string old_entry = bytes_of(row(slot) + idx, 96);

    // A wrong password that the mechanism refuses: no commit, entry untouched.
    cache_result r;
    EXPECT_EQ(cache_lookup("dave", "", "imap", "wrong", &r), CACHE_MISS);
    EXPECT_EQ(r.status, CACHE_COMMIT_UPDATE);
    EXPECT_EQ(r.match, row(slot) + idx);
    EXPECT_EQ(bytes_of(row(slot) + idx, 96), old_entry);
    EXPECT_EQ(login_ok("dave", "", "imap", "old"), CACHE_HIT);

    // A new password that the mechanism accepts replaces the digest in place.
    EXPECT_EQ(cache_lookup("dave", "", "imap", "new", &r), CACHE_MISS);
    EXPECT_EQ(r.status, CACHE_COMMIT_UPDATE);
    cache_commit(&r);
    EXPECT_EQ(index_of("dave", "", "imap"), idx);
    EXPECT_NE(bytes_of(row(slot)[idx].password_digest, 16), old_entry.substr(72, 16));
    EXPECT_EQ(login_ok("dave", "", "imap", "new"), CACHE_HIT);
    EXPECT_EQ(cache_lookup("dave", "", "imap", "old", &r), CACHE_MISS);
    int used = 0;
    for (int i = 0; i < 6; i++) used += row(slot)[i].created != 0;
    EXPECT_EQ(used, 1);
}

TEST_F(CacheTest, FullSlotReplacesTheOldestLowestIndexFirst) {
    init(3);
    const uint32_t slot = 1;
    auto users = users_in_slot(slot, 8);
    for (int i = 0; i < 6; i++) {
        login_ok(users[i].c_str(), "", "imap", "pw");
        EXPECT_EQ(index_of(users[i].c_str(), "", "imap"), i) << "empty buckets fill in order";
    }
    // All made in the same second or later ones: give them one time, a tie.
    for (int i = 0; i < 6; i++) row(slot)[i].created = 1000;
    login_ok(users[6].c_str(), "", "imap", "pw");
    EXPECT_EQ(index_of(users[6].c_str(), "", "imap"), 0);
    EXPECT_EQ(index_of(users[0].c_str(), "", "imap"), -1);

    row(slot)[4].created = 999;
    row(slot)[2].created = 999;
    login_ok(users[7].c_str(), "", "imap", "pw");
    EXPECT_EQ(index_of(users[7].c_str(), "", "imap"), 2);
    for (int i : {1, 3, 4, 5}) EXPECT_EQ(index_of(users[i].c_str(), "", "imap"), i);
}

TEST_F(CacheTest, InertWithoutTheFlag) {
    flags = 0;
    table_size = 3;
    EXPECT_EQ(cache_init(), 0);
    EXPECT_FALSE(testkit::path_exists(file()));
    EXPECT_FALSE(testkit::path_exists(dir.file("cache.flock")));
    cache_result r;
    memset(&r, 0x5a, sizeof r);
    const std::string before = bytes_of(&r, sizeof r);
    EXPECT_EQ(cache_lookup("eve", "", "imap", "pw", &r), CACHE_MISS);
    EXPECT_EQ(bytes_of(&r, sizeof r), before);
    cache_commit(&r);
}

TEST_F(CacheTest, VerboseLinesAndEscapedValues) {
    flags = FLAG_CACHE | FLAG_VERBOSE | FLAG_STDERR;
    testing::internal::CaptureStderr();
    init(3, 50);
    // Passwords no temporary path can hold, so a find below means a leak.
    login_ok("fr\nank", "", "imap", "pw#1");
    login_ok("fr\nank", "", "imap", "pw#1");
    login_ok("fr\nank", "", "imap", "other#2");
    cache_cleanup_lock();
    cache_cleanup_mm();
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < err.size()) {
        size_t nl = err.find('\n', p);
        std::string l = err.substr(p, nl - p);
        size_t c = l.find(": ", l.find(" :") + 2);
        if (c != std::string::npos) lines.push_back(l.substr(l.find(" :") + 2));
        p = nl + 1;
    }
    const uint32_t slot = cache_pjwhash("fr\nankimap");
    const std::string s = std::to_string(slot);
    const std::string who = "[login=fr\\x0aank] [service=imap] [realm=]: ";
    const std::vector<std::string> want = {
        "cache_init      : bucket size: 96 bytes",
        "cache_init      : stats size : 36 bytes",
        "cache_init      : timeout    : 50 seconds",
        "cache_init      : cache table: 2020 total bytes",
        "cache_init      : cache table: 3 slots",
        "cache_init      : cache table: 18 buckets",
        "cache_init_lock : flock file opened at " + dir.file("cache.flock"),
        // A lookup reads its slot without a lock while no writer is in it.
        "cache_lookup    : " + who + "not found, update pending",
        "cache_get_wlock : attempting a write lock on slot: " + s,
        "cache_commit    : lookup committed",
        "cache_un_lock   : attempting to release lock on slot: " + s,
        "cache_lookup    : " + who + "found with valid passwd",
        "cache_lookup    : " + who + "found with invalid passwd, update pending",
        "cache_get_wlock : attempting a write lock on slot: " + s,
        "cache_commit    : lookup committed",
        "cache_un_lock   : attempting to release lock on slot: " + s,
        "cache_cleanup_lock: flock file removed: " + dir.file("cache.flock"),
        "cache_cleanup_mm: cache mmap file removed: " + file(),
    };
    // The mapping line comes between the size lines' computation and the rest.
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "cache_alloc_mm  : mmaped shared memory segment on file: " + file());
    lines.erase(lines.begin());
    EXPECT_EQ(lines, want);
    EXPECT_FALSE(testkit::path_exists(file()));
    EXPECT_FALSE(testkit::path_exists(dir.file("cache.flock")));
    EXPECT_EQ(err.find("pw#1"), std::string::npos);
    EXPECT_EQ(err.find("other#2"), std::string::npos);
}

TEST_F(CacheTest, StartUpFailuresLeaveNothingAndReturnMinusOne) {
    flags = FLAG_CACHE | FLAG_STDERR;
    // Run directory missing: the table file cannot be opened.
    free(run_path);
    run_path = strdup(dir.file("missing").c_str());
    table_size = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_init(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not open mmap file: " + dir.file("missing") + "/cache.mmap"),
              std::string::npos);
    EXPECT_NE(err.find("open: No such file or directory"), std::string::npos);

    // The lock file's name is taken by a directory.
    free(run_path);
    run_path = strdup(dir.path.c_str());
    ASSERT_EQ(mkdir(dir.file("cache.flock").c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_init(), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not open flock file: " + dir.file("cache.flock")), std::string::npos);
    EXPECT_NE(err.find("open: Is a directory"), std::string::npos);
    rmdir(dir.file("cache.flock").c_str());

    // A symbolic link planted in place of either file is not followed, and
    // its target keeps its content.
    for (const char *name : {"cache.mmap", "cache.flock"}) {
        const std::string victim = dir.file("victim");
        testkit::write_file(victim, "keep me");
        unlink(dir.file(name).c_str());
        ASSERT_EQ(symlink(victim.c_str(), dir.file(name).c_str()), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cache_init(), -1) << name;
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("open: Too many levels of symbolic links"), std::string::npos) << err;
        EXPECT_EQ(testkit::read_file(victim), "keep me");
        unlink(dir.file(name).c_str());
    }
}

TEST(CacheOptions, BadValuesExitWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t saved = flags;
    flags = FLAG_STDERR;
    const struct {
        bool size;
        const char *arg, *message;
    } cases[] = {
        {true, "abc", "cache size must be positive and non zero"},
        // The mapped length must stay below 2 GiB, and the kilobyte figure
        // must not wrap around 32 bits to a small table.
        {true, "2097152", "cache size too large"},
        {true, "4194305", "cache size too large"},
        {true, "99999999999999999999", "cache size too large"},
        {false, "-3", "cache timeout must be positive"},
        {false, "4294967297", "cache timeout too large"},
    };
    for (const auto &c : cases) {
        if (c.size)
            EXPECT_EXIT(cache_set_table_size(c.arg), testing::ExitedWithCode(1), c.message)
                << c.arg;
        else
            EXPECT_EXIT(cache_set_timeout(c.arg), testing::ExitedWithCode(1), c.message) << c.arg;
    }
    flags = saved;
}

TEST(CacheOptions, LargestSizesStayBelowTwoGiB) {
    // Close to the limit: accepted sizes map less than 2 GiB.
    for (const char *arg : {"2000000", "2096000", "2097000"}) {
        table_size = 0;
        cache_set_table_size(arg);
        EXPECT_GT(576ull * table_size, 1024ull * strtoull(arg, nullptr, 10)) << arg;
        EXPECT_LT(292ull + 576ull * table_size, 0x80000000ull) << arg;
    }
    table_size = 0;
}

// ---------------------------------------------------------------- lock waits

namespace {

// Another process's lock on one slot byte of the lock file.
struct ForeignLock {
    int fd;
    explicit ForeignLock(const std::string &path, uint32_t slot) {
        fd = open(path.c_str(), O_RDWR);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = slot;
        l.l_len = 1;
        EXPECT_EQ(fcntl(fd, F_SETLK, &l), 0);
    }
    ~ForeignLock() { release(); }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// True while pid waits for a record lock (a blocked entry in /proc/locks).
bool waiting_for_lock(pid_t pid) {
    std::string locks = testkit::read_file("/proc/locks");
    size_t p = 0;
    const std::string needle = " " + std::to_string(pid) + " ";
    while ((p = locks.find("->", p)) != std::string::npos) {
        size_t end = locks.find('\n', p);
        if (locks.substr(p, end - p).find(needle) != std::string::npos) return true;
        p = end;
    }
    return false;
}

}  // namespace

struct CacheLockWait : CacheTest {
    // Forks a child that takes the signal dispositions of the daemon and runs
    // body; its exit code is body's result. Its hits are flushed before it
    // ends, as a serving process does.
    pid_t child(const std::function<int()> &body) {
        pid_t pid = fork();
        if (pid == 0) {
            signal_setup();
            int rc = body();
            cache_flush_counts();
            _exit(rc);
        }
        return pid;
    }
    int reap(pid_t pid) { return testkit::exit_code(testkit::wait_exit(pid, 10000)); }
};

TEST_F(CacheLockWait, OtherSignalsKeepWaitingShutdownGivesUp) {
    init(3);
    login_ok("gina", "", "imap", "pw");
    const uint32_t slot = slot_of("gina", "", "imap");
    // A lookup that must wait for the slot, held by a writer in mid-write;
    // SIGCHLD interrupts the wait but the lookup still completes once the
    // writer is done.
    {
        ForeignLock held(dir.file("cache.flock"), slot);
        cache_write_begin(slot);
        pid_t pid = child([] {
            cache_result r;
            return cache_lookup("gina", "", "imap", "pw", &r) == CACHE_HIT ? 0 : 1;
        });
        ASSERT_TRUE(testkit::wait_until([&] { return waiting_for_lock(pid); }));
        kill(pid, SIGCHLD);
        ASSERT_TRUE(testkit::wait_until([&] { return waiting_for_lock(pid); }));
        EXPECT_TRUE(testkit::process_alive(pid));
        cache_write_end(slot);
        held.release();
        EXPECT_EQ(reap(pid), 0);
    }
    EXPECT_EQ(table_stats->hits, 1u);
    EXPECT_EQ(table_stats->lock_failures, 0u);

    // A shutdown during the wait: the lookup gives up as a miss, counted.
    {
        ForeignLock held(dir.file("cache.flock"), slot);
        cache_write_begin(slot);
        pid_t pid = child([] {
            cache_result r;
            int rc = cache_lookup("gina", "", "imap", "pw", &r);
            return rc == CACHE_MISS && r.status == CACHE_COMMIT_NONE ? 0 : 1;
        });
        ASSERT_TRUE(testkit::wait_until([&] { return waiting_for_lock(pid); }));
        kill(pid, SIGTERM);
        EXPECT_EQ(reap(pid), 0);
        cache_write_end(slot);
    }
    EXPECT_EQ(table_stats->lock_failures, 1u);
    EXPECT_EQ(table_stats->misses, 2u);  // the first login's and the abandoned one
    EXPECT_EQ(table_stats->hits, 1u);
}

TEST_F(CacheLockWait, ShutdownDuringCommitDropsTheEntry) {
    init(3);
    const uint32_t slot = slot_of("hank", "", "imap");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int looked[2];
    ASSERT_EQ(pipe(looked), 0);
    pid_t pid = child([&] {
        cache_result r;
        if (cache_lookup("hank", "", "imap", "pw", &r) != CACHE_MISS) return 1;
        char c = 'x';
        if (write(looked[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 1;
        cache_commit(&r);
        return 0;
    });
    char c;
    ASSERT_EQ(read(looked[0], &c, 1), 1);
    {
        ForeignLock held(dir.file("cache.flock"), slot);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        ASSERT_TRUE(testkit::wait_until([&] { return waiting_for_lock(pid); }));
        kill(pid, SIGTERM);
        EXPECT_EQ(reap(pid), 0);
    }
    for (int fd : {go[0], go[1], looked[0], looked[1]}) close(fd);
    EXPECT_EQ(table_stats->lock_failures, 1u);
    EXPECT_EQ(index_of("hank", "", "imap"), -1);
}

// Many processes on overlapping keys, right and wrong passwords mixed, each
// doing what the dispatcher does: a hit is only ever the right password, and
// no bucket is torn.
TEST_F(CacheLockWait, ConcurrentProcessesKeepTheTableWellFormed) {
    init(3, 3600);
    constexpr int PROCS = 8, ROUNDS = 1500, USERS = 24;
    auto user = [](int k) { return "user" + std::to_string(k); };
    auto right = [](int k) { return "right-" + std::to_string(k); };
    std::vector<pid_t> kids;
    for (int p = 0; p < PROCS; p++) {
        kids.push_back(child([&, p] {
            unsigned seed = 77u + static_cast<unsigned>(p);
            for (int i = 0; i < ROUNDS; i++) {
                int k = static_cast<int>(rand_r(&seed) % USERS);
                bool good = rand_r(&seed) % 3 != 0;
                std::string u = user(k), pw = good ? right(k) : "wrong" + std::to_string(i);
                cache_result r;
                int rc = cache_lookup(u.c_str(), "", "imap", pw.c_str(), &r);
                if (rc == CACHE_HIT && !good) return 2;
                if (good) cache_commit(&r);
            }
            return 0;
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(reap(k), 0);

    std::set<std::string> names;
    for (int k = 0; k < USERS; k++) names.insert(user(k));
    int filled = 0;
    for (uint32_t s = 0; s < table_size; s++) {
        for (int i = 0; i < 6; i++) {
            const cache_bucket &b = row(s)[i];
            if (b.created == 0) {
                EXPECT_EQ(bytes_of(&b, 96), std::string(96, '\0'));
                continue;
            }
            filled++;
            std::string u(b.key_data);
            ASSERT_TRUE(names.count(u)) << u;
            EXPECT_EQ(b.user_offset, 0u);
            EXPECT_EQ(b.realm_offset, u.size() + 1);
            EXPECT_EQ(b.service_offset, u.size() + 2);
            EXPECT_STREQ(b.key_data + b.service_offset, "imap");
            EXPECT_EQ(slot_of(u, "", "imap"), s);
        }
    }
    EXPECT_EQ(filled, 18);
    // Every stored digest is its user's right password.
    for (uint32_t s = 0; s < table_size; s++)
        for (int i = 0; i < 6; i++) {
            std::string u(row(s)[i].key_data);
            int k = std::stoi(u.substr(4));
            cache_result r;
            EXPECT_EQ(cache_lookup(u.c_str(), "", "imap", right(k).c_str(), &r), CACHE_HIT) << u;
        }
    EXPECT_EQ(table_stats->lock_failures, 0u);
    EXPECT_EQ(table_stats->hits + table_stats->misses, table_stats->lookups);
}

// Two keys in one slot that differ in a single part: neither answers for the
// other, whichever part it is. Same password on both, so only the key decides.
TEST_F(CacheTest, SameSlotKeysDifferingInOnePartStayApart) {
    init(3);
    struct Key {
        std::string user, realm, service;
    };
    // The first variant of the base key, changing only part `which`, that lands
    // in the base key's slot.
    auto neighbour = [&](const Key &base, std::string Key::*which) {
        for (int k = 0;; k++) {
            Key other = base;
            other.*which = base.*which + std::to_string(k);
            if (slot_of(other.user, other.realm, other.service) ==
                slot_of(base.user, base.realm, base.service))
                return other;
        }
    };
    struct Case {
        const char *part;
        std::string Key::*which;
    } cases[] = {
        {"user", &Key::user},
        {"realm", &Key::realm},
        {"service", &Key::service},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        const Key a{std::string("ann-") + c.part, "EX", "imap"};
        const Key b = neighbour(a, c.which);
        ASSERT_EQ(slot_of(b.user, b.realm, b.service), slot_of(a.user, a.realm, a.service));
        ASSERT_EQ(login_ok(a.user.c_str(), a.realm.c_str(), a.service.c_str(), "pw"), CACHE_MISS);
        cache_result r;
        EXPECT_EQ(cache_lookup(b.user.c_str(), b.realm.c_str(), b.service.c_str(), "pw", &r),
                  CACHE_MISS);
        EXPECT_EQ(r.match, nullptr);
        cache_commit(&r);
        EXPECT_EQ(login_ok(a.user.c_str(), a.realm.c_str(), a.service.c_str(), "pw"), CACHE_HIT);
        EXPECT_EQ(login_ok(b.user.c_str(), b.realm.c_str(), b.service.c_str(), "pw"), CACHE_HIT);
        EXPECT_NE(index_of(a.user.c_str(), a.realm.c_str(), a.service.c_str()),
                  index_of(b.user.c_str(), b.realm.c_str(), b.service.c_str()));
    }
}

namespace {

// Counts shared by the processes of the race below.
struct race_counts {
    std::atomic<long> hits{0}, wrong{0};
};

}  // namespace

// Writers and lock-free readers over one slot, with writers killed at random
// and, on purpose, killed in mid-write: a hit is only ever the user's own
// password, whatever torn bucket a reader met.
TEST_F(CacheLockWait, RacingWritersAndReadersOnOneSlotNeverTakeATornBucket) {
    init(3, 3600);
    constexpr uint32_t SLOT = 1;
    constexpr int USERS = 7, READERS = 6, WRITERS = 4, ROUNDS = 200000;
    const std::vector<std::string> users = users_in_slot(SLOT, USERS);
    auto pw = [](int user) { return "pw-" + std::to_string(user); };
    auto lookup = [&](int u, const std::string &p, cache_result *r) {
        return cache_lookup(users[u].c_str(), "", "imap", p.c_str(), r);
    };
    // A writer that dies after the key words of user `over`'s entry went
    // over the bucket of user `under`: that bucket is user `over` with user
    // `under`'s digest.
    auto killed_in_mid_write = [&](int over, int under) {
        return child([&, over, under] {
            cache_result r;
            lookup(over, pw(over), &r);
            int i = index_of(users[under].c_str(), "", "imap");
            if (i < 0 || cache_get_wlock(SLOT) != 0) return 1;
            cache_write_begin(SLOT);
            memcpy(row(SLOT) + i, &r.entry, offsetof(cache_bucket, password_digest));
            raise(SIGKILL);
            return 1;
        });
    };

    // Alone first: the torn bucket is no hit, and the slot counts as empty
    // until the next commit empties it for real.
    ASSERT_EQ(login_ok(users[1].c_str(), "", "imap", pw(1).c_str()), CACHE_MISS);
    ASSERT_EQ(login_ok(users[2].c_str(), "", "imap", pw(2).c_str()), CACHE_MISS);
    ASSERT_EQ(reap(killed_in_mid_write(0, 1)), 128 + SIGKILL);
    cache_result r;
    EXPECT_EQ(lookup(0, pw(1), &r), CACHE_MISS);
    EXPECT_EQ(r.status, CACHE_COMMIT_REPLACE);
    EXPECT_EQ(lookup(2, pw(2), &r), CACHE_MISS);
    cache_commit(&r);
    EXPECT_EQ(lookup(2, pw(2), &r), CACHE_HIT);
    EXPECT_EQ(lookup(0, pw(1), &r), CACHE_MISS);
    const int kept = index_of(users[2].c_str(), "", "imap");
    for (int i = 0; i < 6; i++) {
        if (i != kept) {
            EXPECT_EQ(bytes_of(row(SLOT) + i, 96), std::string(96, '\0')) << i;
        }
    }

    // Then all at once. Buckets 1 to 5 hold users 2 to 6, made "in the
    // future" so they are never the oldest: users 0 and 1 take turns in
    // bucket 0, and a torn copy of it is one user's key with the other's
    // digest. Readers ask for either with either password.
    auto seed = [&] {
        ASSERT_EQ(cache_get_wlock(SLOT), 0);
        cache_write_begin(SLOT);
        memset(row(SLOT), 0, 6 * sizeof(cache_bucket));
        for (int u = 2; u < USERS; u++) {
            cache_result e;
            lookup(u, pw(u), &e);
            e.entry.created = INT64_MAX / 2;
            memcpy(row(SLOT) + u - 1, &e.entry, sizeof e.entry);
        }
        cache_write_end(SLOT);
        cache_un_lock(SLOT);
    };
    seed();
    void *shared = mmap(nullptr, sizeof(race_counts), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto *counts = new (shared) race_counts;
    auto writer = [&] {
        return child([&] {
            for (;;)
                for (int u = 0; u < 2; u++) {
                    cache_result w;
                    if (lookup(u, pw(u), &w) == CACHE_MISS) cache_commit(&w);
                }
            return 0;
        });
    };
    std::vector<pid_t> writers, readers;
    for (int w = 0; w < WRITERS; w++) writers.push_back(writer());
    for (int k = 0; k < READERS; k++)
        readers.push_back(child([&, k] {
            unsigned s = 500u + static_cast<unsigned>(k);
            for (int i = 0; i < ROUNDS; i++) {
                int u = static_cast<int>(rand_r(&s) % 2);
                int owner = rand_r(&s) % 4 ? 1 - u : u;
                cache_result q;
                if (lookup(u, pw(owner), &q) == CACHE_HIT) {
                    counts->hits++;
                    if (owner != u) counts->wrong++;
                }
            }
            return 0;
        }));
    unsigned s = 9;
    for (int round = 0; std::any_of(readers.begin(), readers.end(), testkit::process_alive);
         round++) {
        usleep(2000);
        pid_t &victim = writers[rand_r(&s) % WRITERS];
        kill(victim, SIGKILL);
        reap(victim);
        victim = writer();
        if (round % 10 == 5) {
            // Only when user 1 is in the slot at that moment; either way it
            // ends, and the slot is seeded again.
            reap(killed_in_mid_write(0, 1));
            seed();
        }
    }
    for (pid_t k : readers) EXPECT_EQ(reap(k), 0);
    for (pid_t &w : writers) {
        kill(w, SIGKILL);
        reap(w);
    }
    EXPECT_EQ(counts->wrong.load(), 0);
    EXPECT_GT(counts->hits.load(), 0);
    munmap(shared, sizeof(race_counts));

    // The slot is whole: after a commit (which empties it if a writer died
    // mid-write), every entry in it is its user's password.
    cache_result fresh;
    if (lookup(0, pw(0), &fresh) == CACHE_MISS) cache_commit(&fresh);
    for (int i = 0; i < 6; i++) {
        const cache_bucket &b = row(SLOT)[i];
        if (b.created == 0) continue;
        auto it = std::find(users.begin(), users.end(), std::string(b.key_data));
        ASSERT_NE(it, users.end());
        int u = static_cast<int>(it - users.begin());
        EXPECT_EQ(lookup(u, pw(u), &r), CACHE_HIT) << users[u];
    }
}
