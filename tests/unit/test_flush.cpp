// Flushing the credential cache in-process: a real table in a temporary run
// directory, the slot locks, and the generation that keeps a check begun
// before a flush from storing its verdict after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache.h"
#include "flush.h"
#include "runtime.h"
#include "testkit.h"
#include "utils.h"

namespace {

struct Key {
    std::string user, realm, service;
};

struct FlushTest : ::testing::Test {
    testkit::TempDir dir{"cft"};
    uint32_t saved_flags = flags;
    void SetUp() override {
        free(run_path);
        run_path = strdup(dir.path.c_str());
        flags = FLAG_CACHE;
        table_size = 3;  // every key shares one of three slots with others
        table_timeout = 0;
        ASSERT_EQ(cache_init(), 0);
    }
    void TearDown() override {
        flags = FLAG_CACHE;
        cache_cleanup_lock();
        cache_cleanup_mm();
        flags = saved_flags;
        table_size = 0;
    }
    void store(const Key &k) {
        cache_result r;
        ASSERT_NE(cache_lookup(k.user.c_str(), k.realm.c_str(), k.service.c_str(), "pw", &r),
                  CACHE_HIT);
        cache_commit(&r);
    }
    bool cached(const Key &k) {
        cache_result r;
        return cache_lookup(k.user.c_str(), k.realm.c_str(), k.service.c_str(), "pw", &r) ==
               CACHE_HIT;
    }
};

flush_target target(const char *user, const char *realm = nullptr, const char *service = nullptr) {
    flush_target t;
    t.user = user;
    t.realm = realm;
    t.service = service;
    return t;
}

}  // namespace

// Each scope removes its keys and only those: names that share a prefix, a
// slot or a concatenation with the target's stay.
TEST_F(FlushTest, EachScopeRemovesExactlyItsKeys) {
    const std::vector<Key> keys = {
        {"alice", "", "imap"},  {"alice", "", "smtp"}, {"alice", "EX", "imap"},
        {"alicex", "", "imap"}, {"ali", "ce", "imap"}, {"bob", "", "imap"},
        {"bob", "EX", "smtp"},
    };
    struct Case {
        flush_target t;
        std::vector<size_t> removed;  // indexes into keys
    };
    flush_target all;
    all.all = true;
    const Case cases[] = {
        {target("alice"), {0, 1, 2}},
        {target("alice", ""), {0, 1}},
        {target("alice", "EX"), {2}},
        {target("alice", "", "smtp"), {1}},
        {target("alice", "EX", "imap"), {2}},
        {target("alice", "EX", "smtp"), {}},
        {target("ali"), {4}},
        {target("nobody"), {}},
        {all, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.t.user ? c.t.user : "(all)") + " " +
                     (c.t.realm ? c.t.realm : "*") + " " + (c.t.service ? c.t.service : "*"));
        for (const Key &k : keys) store(k);
        EXPECT_EQ(flush_run(c.t), static_cast<long>(c.removed.size()));
        for (size_t i = 0; i < keys.size(); i++) {
            bool gone = std::find(c.removed.begin(), c.removed.end(), i) != c.removed.end();
            EXPECT_EQ(cached(keys[i]), !gone) << keys[i].user << "/" << keys[i].realm;
        }
        EXPECT_EQ(cache_count_entries(), static_cast<long>(keys.size() - c.removed.size()));
        flush_target everything;
        everything.all = true;
        flush_run(everything);
    }
}

// Under -r the table holds the joined name; the user alone, or with its
// realm, finds it. Without -r a joined-looking name is a name of its own.
TEST_F(FlushTest, JoinedEntriesAreFoundByTheirUser) {
    const Key joined{"carol@EX", "EX", "imap"};
    struct Case {
        bool join;
        flush_target t;
        long removed;
    } const cases[] = {
        {true, target("carol"), 1},
        {true, target("carol", "EX"), 1},
        {true, target("carol", "EX", "imap"), 1},
        {true, target("carol", "OTHER"), 0},
        {true, target("carol@EX"), 1},
        {false, target("carol"), 0},
        {false, target("carol@EX"), 1},
    };
    for (const Case &c : cases) {
        flags = FLAG_CACHE | (c.join ? FLAG_JOIN_REALM : 0);
        store(joined);
        EXPECT_EQ(flush_run(c.t), c.removed) << c.t.user << " " << (c.t.realm ? c.t.realm : "*");
        EXPECT_EQ(cached(joined), c.removed == 0);
        flush_target all;
        all.all = true;
        flush_run(all);
    }
}

// A lookup that missed before a flush stores nothing after it, whatever the
// flush's scope; the next lookup after the flush stores again.
TEST_F(FlushTest, CommitAfterAFlushStoresNothing) {
    for (const flush_target &t : {target("alice"), target("bob"), target("alice", "", "imap")}) {
        cache_result r;
        ASSERT_EQ(cache_lookup("alice", "", "imap", "pw", &r), CACHE_MISS);
        flush_run(t);
        cache_commit(&r);
        EXPECT_FALSE(cached({"alice", "", "imap"}));
        EXPECT_EQ(r.status, CACHE_COMMIT_NONE);
    }
    store({"alice", "", "imap"});
    EXPECT_TRUE(cached({"alice", "", "imap"}));
    // Nor does a changed password's update of a bucket flushed meanwhile come back.
    cache_result r;
    ASSERT_EQ(cache_lookup("alice", "", "imap", "new", &r), CACHE_MISS);
    EXPECT_EQ(r.status, CACHE_COMMIT_UPDATE);
    flush_run(target("alice"));
    cache_commit(&r);
    EXPECT_FALSE(cached({"alice", "", "imap"}));
    EXPECT_EQ(cache_lookup("alice", "", "imap", "new", &r), CACHE_MISS);
}

TEST_F(FlushTest, NothingToDoWithoutTheCache) {
    store({"alice", "", "imap"});
    flags = 0;
    EXPECT_EQ(cache_flush(target("alice")), 0);
    EXPECT_EQ(cache_count_entries(), 0);
    flags = FLAG_CACHE;
    EXPECT_TRUE(cached({"alice", "", "imap"}));
}
