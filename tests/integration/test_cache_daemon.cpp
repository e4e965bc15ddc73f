// The credential cache through the real daemon: accounts from the NSS
// wrapper, the table read back from the run directory's "cache.mmap".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "testkit.h"

using namespace testkit;

namespace {

// Reads the table file once into raw, so the header and the buckets come from the same reading
// while the daemon goes on writing. A file under 100 bytes leaves h all zero, so a caller waiting
// for a count simply polls again.
struct Table {
    std::string raw;
    cache_stats h{};
    explicit Table(const std::string &path) : raw(read_file(path)) {
        if (raw.size() >= 100) memcpy(&h, raw.data() + 64, sizeof h);
    }
    // Buckets start at byte 192, six to a slot and 96 bytes apiece: slot 1, bucket 2 is at 192 +
    // (1 * 6 + 2) * 96 = 960. Nothing checks the range, so the caller must know that the file
    // holds that slot.
    cache_bucket bucket(uint32_t slot, int i) const {
        cache_bucket b;
        memcpy(&b, raw.data() + 192 + (slot * 6 + i) * 96, sizeof b);
        return b;
    }
};

// acc_dir must stay ahead of nss, which is built from its path. d comes last, so the daemon object
// is destroyed before the account files it was given.
struct CacheDaemonTest : ::testing::Test {
    TempDir acc_dir{"cca"};
    NssFiles nss{acc_dir.path};
    std::unique_ptr<Daemon> d;
    static void SetUpTestSuite() { become_subreaper(); }
    void SetUp() override {
        nss.write({{"alice", crypt_hash("wonderland", "$1$"), ""},
                   {"bob", crypt_hash("builder", "$1$"), ""}});
    }
    bool start(const std::vector<std::string> &args) {
        d = std::make_unique<Daemon>();
        d->env = nss.env();
        std::vector<std::string> a = {"-a", "getpwent"};
        a.insert(a.end(), args.begin(), args.end());
        return d->start(a);
    }
    std::string q(const std::string &u, const std::string &p, const std::string &service = "imap",
                  const std::string &realm = "") {
        return query(d->socket(), u, p, service, realm);
    }
    Table table() const { return Table(d->run_path + "/cache.mmap"); }
    // The table once `lookups` lookups are in its header: a serving process
    // adds its hits there before it next waits for a connection.
    Table settled(uint32_t lookups) const {
        // The result of the wait is not checked: after 5 seconds the table is returned as it
        // stands, and the caller's own comparison of counts shows the shortfall.
        wait_until([&] { return table().h.lookups >= lookups; }, 5000);
        return table();
    }
    // Takes alice out of the account files: only the cache can say OK now.
    void remove_alice() {
        nss.write({{"bob", crypt_hash("builder", "$1$"), ""}});
        // The tests cache nothing under pop3, so this question must reach the mechanism and proves
        // that alice is gone. It also adds one lookup and one miss, which the totals in the tests
        // include.
        ASSERT_EQ(q("alice", "wonderland", "pop3"), "NO Invalid username");
    }
};

}  // namespace

TEST_F(CacheDaemonTest, RepeatedLoginIsAnsweredFromTheCacheInEveryProcessModel) {
    for (const std::vector<std::string> &model :
         {std::vector<std::string>{"-n", "1"}, {"-n", "5"}, {"-n", "0"}, {"-n", "3", "-l"}}) {
        SCOPED_TRACE(model[0] + " " + model[1]);
        // The previous round ended with alice removed, so the accounts are written afresh for each
        // model.
        SetUp();
        std::vector<std::string> args = {"-c"};
        args.insert(args.end(), model.begin(), model.end());
        ASSERT_TRUE(start(args)) << d->stderr_text();
        ASSERT_EQ(q("alice", "wonderland"), "OK");
        ASSERT_EQ(q("bob", "wrong"), "NO Incorrect password");  // a NO is never cached
        remove_alice();
        EXPECT_EQ(q("bob", "wrong"), "NO Incorrect password");
        // Served by whichever process accepts: each sees the shared table.
        for (int i = 0; i < 8; i++) EXPECT_EQ(q("alice", "wonderland"), "OK");
        EXPECT_EQ(q("alice", "wrong"), "NO Invalid username");  // the mechanism was asked
        EXPECT_EQ(q("alice", "wonderland", "smtp"), "NO Invalid username");        // other service
        EXPECT_EQ(q("alice", "wonderland", "imap", "EX"), "NO Invalid username");  // other realm
        // The 15 lookups are the first alice and bob logins, the pop3 question in remove_alice,
        // bob again, eight hits, and alice with a wrong password, another service and another
        // realm. Without the hits that leaves 1 + 1 + 1 + 1 + 3 = 7 misses.
        Table t = settled(15);
        EXPECT_EQ(t.h.hits, 8u);
        EXPECT_EQ(t.h.lookups, 15u);
        EXPECT_EQ(t.h.misses, 7u);
        EXPECT_EQ(t.h.lock_failures, 0u);
        EXPECT_EQ(d->stop(), 0);
        EXPECT_FALSE(path_exists(d->run_path + "/cache.mmap"));
        EXPECT_FALSE(path_exists(d->run_path + "/cache.flock"));
    }
}

TEST_F(CacheDaemonTest, NewPasswordReplacesTheCachedOneAtOnce) {
    ASSERT_TRUE(start({"-c", "-n", "2"}));
    ASSERT_EQ(q("alice", "wonderland"), "OK");
    nss.write({{"alice", crypt_hash("looking-glass", "$1$"), ""}});
    EXPECT_EQ(q("alice", "looking-glass"), "OK");                  // the mechanism accepts it
    // If the old password had kept an entry beside the new one, the cache would still answer OK
    // here.
    EXPECT_EQ(q("alice", "wonderland"), "NO Incorrect password");  // the old one is gone
    remove_alice();
    EXPECT_EQ(q("alice", "looking-glass"), "OK");
    // Five lookups: wonderland, looking-glass, wonderland again, the pop3 question in
    // remove_alice, and the last login, which is the one hit.
    EXPECT_EQ(settled(5).h.hits, 1u);
    EXPECT_EQ(d->stop(), 0);
}

TEST_F(CacheDaemonTest, EntriesExpireAfterTheTimeout) {
    ASSERT_TRUE(start({"-c", "-t", "3"}));
    // The second in which the entry is made is known only to lie between before and after. If they
    // are 100 and 101, a hit is certain before 103 and expiry from 104 on; at 103 either answer
    // would be right.
    time_t before = time(nullptr);
    ASSERT_EQ(q("alice", "wonderland"), "OK");
    time_t after = time(nullptr);
    remove_alice();
    // Made at or after `before`: a hit while now < before + 3.
    if (time(nullptr) < before + 3) {
        EXPECT_EQ(q("alice", "wonderland"), "OK");
    }
    // Made at or before `after`: expired once now >= after + 3.
    ASSERT_TRUE(wait_until([&] { return time(nullptr) >= after + 3; }, 10000));
    EXPECT_EQ(q("alice", "wonderland"), "NO Invalid username");
    EXPECT_EQ(table().h.timeout_seconds, 3u);
    EXPECT_EQ(d->stop(), 0);
}

TEST_F(CacheDaemonTest, TableGeometryFilesAndShutdownLines) {
    ASSERT_TRUE(start({"-c", "-s", "1", "-V"})) << d->stderr_text();
    struct stat st;
    ASSERT_EQ(stat((d->run_path + "/cache.mmap").c_str(), &st), 0);
    // Three slots of six 96-byte buckets end at 192 + 18 * 96 = 1920, inside both the file and the
    // 2020 bytes that the header records.
    EXPECT_EQ(st.st_size, 2048);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((d->run_path + "/cache.flock").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    Table t = table();
    // The length 22 takes in the NUL after the 21 visible characters; a string made from the
    // literal alone would leave it out.
    EXPECT_EQ(t.raw.substr(0, 22), std::string("CREDGATED_CACHE_MAGIC\0", 22));
    EXPECT_EQ(t.h.slot_count, 3u);
    EXPECT_EQ(t.h.total_bytes, 2020u);
    EXPECT_EQ(t.h.timeout_seconds, 28800u);
    ASSERT_EQ(q("alice", "wonderland"), "OK");
    ASSERT_EQ(q("alice", "wonderland"), "OK");
    ASSERT_TRUE(wait_until(
        [&] { return d->syslog_text().find("auth success (cached)") != std::string::npos; }));
    std::string log = d->syslog_text();
    EXPECT_NE(log.find("cache_init      : cache table: 3 slots"), std::string::npos);
    EXPECT_NE(log.find("cache_init      : cache table: 18 buckets"), std::string::npos);
    EXPECT_NE(
        log.find(
            "cache_lookup    : [login=alice] [service=imap] [realm=]: found with valid passwd"),
        std::string::npos);
    // The password must stay out of the log even when login, service and realm are written there.
    EXPECT_EQ(log.find("wonderland"), std::string::npos);
    EXPECT_EQ(d->stop(), 0);
    log = d->syslog_text();
    size_t pid = log.find("pid file removed");
    size_t flock = log.find("flock file removed: " + d->run_path + "/cache.flock");
    size_t mmap = log.find("cache mmap file removed: " + d->run_path + "/cache.mmap");
    size_t accept = log.find("accept lock file removed");
    ASSERT_NE(flock, std::string::npos) << log;
    EXPECT_LT(pid, flock);
    EXPECT_LT(flock, mmap);
    EXPECT_LT(mmap, accept);

    // Without -s: 1711 slots.
    ASSERT_TRUE(start({"-c"}));
    EXPECT_EQ(table().h.slot_count, 1711u);
    EXPECT_EQ(d->stop(), 0);
}

TEST_F(CacheDaemonTest, OversizedTableIsRefusedAtStart) {
    // dd is not started; it only lends its run directory. The program goes through run instead,
    // which gives the exit code and standard error of the refused start.
    Daemon dd;
    dd.env = nss.env();
    RunResult r = run(
        {build_path("CREDGATED_BIN"), "-m", dd.run_path, "-a", "getpwent", "-c", "-s", "2097152"},
        nss.env());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cache size too large"), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(dd.run_path + "/cache.mmap"));
}

TEST_F(CacheDaemonTest, SecondStartLeavesTheRunningCacheAlone) {
    ASSERT_TRUE(start({"-c", "-s", "8"}));
    ASSERT_EQ(q("alice", "wonderland"), "OK");
    const std::string path = d->run_path + "/cache.mmap";
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Compared byte for byte further down, so nothing may query the daemon between the two
    // readings: a lookup would change the counts in the header.
    const std::string content = read_file(path);
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"-d"}}) {
        std::vector<std::string> argv = {
            build_path("CREDGATED_BIN"), "-m", d->run_path, "-a", "getpwent", "-c", "-s", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        RunResult r = run(argv, d->env);
        EXPECT_EQ(r.code, 2) << r.err;
    }
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The same inode rules out a replaced file and the same size a resized one: the second start
    // asks for -s 1, while the running table was made with -s 8.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(read_file(path), content);
    EXPECT_TRUE(path_exists(d->run_path + "/cache.flock"));
    remove_alice();
    EXPECT_EQ(q("alice", "wonderland"), "OK");  // the entry survived
    EXPECT_EQ(d->stop(), 0);
}

// Many clients against several serving processes on a small table, right and
// wrong passwords mixed: every answer is the mechanism's, no bucket is torn.
TEST_F(CacheDaemonTest, ConcurrentClientsOnOverlappingKeys) {
    constexpr int USERS = 12, CLIENTS = 8, ROUNDS = 150;
    std::vector<NssAccount> accounts;
    for (int k = 0; k < USERS; k++)
        accounts.push_back(
            {"user" + std::to_string(k), crypt_hash("pw" + std::to_string(k), "$1$"), ""});
    nss.write(accounts);
    for (const std::vector<std::string> &model :
         {std::vector<std::string>{"-n", "5"}, {"-n", "8", "-l"}, {"-n", "0"}}) {
        SCOPED_TRACE(model[0] + " " + model[1]);
        std::vector<std::string> args = {"-c", "-s", "1"};
        args.insert(args.end(), model.begin(), model.end());
        ASSERT_TRUE(start(args)) << d->stderr_text();
        std::atomic<int> wrong_answers{0}, oks{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; c++)
            clients.emplace_back([&, c] {
                // Fixed seeds give each client the same series of questions on every run, though
                // the way the clients interleave still varies.
                unsigned seed = 1234u + static_cast<unsigned>(c);
                for (int i = 0; i < ROUNDS; i++) {
                    int k = static_cast<int>(rand_r(&seed) % USERS);
                    bool good = rand_r(&seed) % 3 != 0;
                    std::string reply =
                        query(d->socket(), "user" + std::to_string(k),
                              good ? "pw" + std::to_string(k) : "bad" + std::to_string(i));
                    if (reply != (good ? "OK" : "NO Incorrect password")) wrong_answers++;
                    if (reply == "OK") oks++;
                }
            });
        for (auto &t : clients) t.join();
        EXPECT_EQ(wrong_answers.load(), 0);
        EXPECT_TRUE(process_alive(d->master));
        EXPECT_EQ(q("user1", "pw1"), "OK");

        // The clients ask 8 * 150 = 1200 questions and the user1 login adds one, so 1201 lookups
        // are expected.
        Table t = settled(CLIENTS * ROUNDS + 1);
        EXPECT_EQ(t.h.lookups, static_cast<uint32_t>(CLIENTS * ROUNDS + 1));
        EXPECT_EQ(t.h.hits + t.h.misses, t.h.lookups);
        EXPECT_GT(t.h.hits, 0u);
        EXPECT_EQ(t.h.lock_failures, 0u);
        // cache_pjwhash is called in the test process here, so table_size is set to the daemon's
        // three slots to make its result comparable with s. It goes back to 0 after the loop.
        table_size = 3;
        for (uint32_t s = 0; s < 3; s++)
            for (int i = 0; i < 6; i++) {
                cache_bucket b = t.bucket(s, i);
                if (b.created == 0) continue;
                std::string u(b.key_data, strnlen(b.key_data, 60));
                ASSERT_EQ(u.rfind("user", 0), 0u) << u;
                EXPECT_EQ(b.user_offset, 0u);
                // The key holds user, realm and service one after another, each ended by a NUL,
                // and the realm is empty. For user10 the name fills bytes 0 to 5, the realm is the
                // lone NUL at 7 and the service starts at 8.
                EXPECT_EQ(b.realm_offset, u.size() + 1);
                EXPECT_EQ(b.service_offset, u.size() + 2);
                EXPECT_EQ(std::string(b.key_data + b.service_offset), "imap");
                // An entry must lie in the slot its key hashes to, or a lookup would search the
                // wrong six buckets. The hashed text has no separators: "user10imap".
                EXPECT_EQ(cache_pjwhash((u + "imap").c_str()), s) << u;
            }
        table_size = 0;
        EXPECT_EQ(d->stop(), 0);
    }
}
