// The user database access layer against real Berkeley DB files.
#include "allockey.h"
#include "db_berkeley.h"
#include "mechkit_test_support.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

using mktest::key_of;
using mktest::raw_put;
using mktest::raw_records;

namespace {

// Gives each test its own database path, an initialised library and one connection. The database
// file does not exist yet: the first write creates it. Tests normally call check() first, because
// the data calls refuse to work until the database has been checked.
class Credvault : public ::testing::Test {
  protected:
    testkit::TempDir dir{"cvt"};
    // An empty directory, so that initialisation finds no plugins in the path it is given.
    testkit::TempDir no_plugins{"cvp"};
    mktest::App app;
    mechkit_conn *conn = nullptr;
    const mechkit_utils *utils = nullptr;
    std::string db;

    void SetUp() override {
        db = dir.file("credvault2");
        app.credvault_path = db;
        app.plugin_path = no_plugins.path;
        // A successful check lasts beyond the call that made it, so without this reset a test
        // could inherit the checked state of an earlier one.
        credvault_reset_check_for_tests();
        ASSERT_EQ(sasl_server_init(app.list(), "credvault-test"), MECHKIT_OK);
        ASSERT_EQ(sasl_server_new("credvault", "host.example", "lab", nullptr, nullptr, nullptr, 0,
                                  &conn),
                  MECHKIT_OK);
        // Read after sasl_server_init, since the tests take the global utilities from an
        // initialised library.
        utils = sasl_global_utils;
        ASSERT_NE(utils, nullptr);
        // Drops what initialisation logged, so that a test can ask for an empty log or count lines
        // from its own calls.
        app.log.clear();
    }
    // The connection goes first, while the library it belongs to is still up.
    void TearDown() override {
        sasl_dispose(&conn);
        sasl_done();
    }
    // ASSERT macros need a function returning void. A failure here is recorded but returns from
    // check() alone, so the calling test goes on.
    void check() { ASSERT_EQ(_sasl_check_db(utils, conn), MECHKIT_OK); }
    std::string error() const { return sasl_errdetail(conn); }
    // Returns an empty string for a failure as well as for an empty value, so callers must look at
    // *code to tell them apart. Values must fit 64 bytes with the terminator.
    std::string get(const char *user, const char *realm, const char *prop, int *code) {
        char buf[64];
        size_t len = 99;
        *code = _credvault_getdata(utils, conn, user, realm, prop, buf, sizeof buf, &len);
        if (*code != MECHKIT_OK) return "";
        // The record holds no terminator, so this one must have been added by the read.
        EXPECT_EQ(buf[len], '\0');
        return std::string(buf, len);
    }
};

TEST_F(Credvault, StoresTheDocumentedKeyAndReadsTheValueBack) {
    check();
    ASSERT_EQ(_credvault_putdata(utils, conn, "alice", "lab", "userPassword", "s3cret", 6),
              MECHKIT_OK);
    auto recs = raw_records(db);
    ASSERT_EQ(recs.size(), 1u);
    // 5 + 1 + 3 + 1 + 12 = 22: the three parts with a NUL between them and none at the end.
    EXPECT_EQ(recs[0].first.size(), 22u);
    // The explicit length is needed here, as a string built from the literal alone would end at
    // "alice".
    EXPECT_EQ(recs[0].first, std::string("alice\0lab\0userPassword", 22));
    EXPECT_EQ(recs[0].second, "s3cret");  // stored without terminator

    int code;
    EXPECT_EQ(get("alice", "lab", "userPassword", &code), "s3cret");
    EXPECT_EQ(code, MECHKIT_OK);
    // Another realm, user or property is another record.
    get("alice", "other", "userPassword", &code);
    EXPECT_EQ(code, MECHKIT_NO_USER);
    EXPECT_EQ(error(), "user: alice@other property: userPassword not found in credvault");
    EXPECT_FALSE(app.logged("not found"));  // set with the no-log flag
}

// An empty realm keeps its place in the key, 3 + 1 + 0 + 1 + 12 = 17 bytes, so the key still has
// its two separators and splits into three parts.
TEST_F(Credvault, EmptyRealmGivesAdjacentSeparators) {
    check();
    ASSERT_EQ(_credvault_putdata(utils, conn, "bob", "", "userPassword", "pw", 0), MECHKIT_OK);
    EXPECT_EQ(raw_records(db)[0].first, std::string("bob\0\0userPassword", 17));
    int code;
    EXPECT_EQ(get("bob", "", "userPassword", &code), "pw");
}

TEST_F(Credvault, LengthZeroMeansTextLengthAndPutReplaces) {
    check();
    ASSERT_EQ(_credvault_putdata(utils, conn, "alice", "lab", "p", "first value", 0), MECHKIT_OK);
    // The given length 3 wins over the text's 6, and the old 11-byte value is replaced as a whole,
    // not overwritten in part.
    ASSERT_EQ(_credvault_putdata(utils, conn, "alice", "lab", "p", "abcdef", 3), MECHKIT_OK);
    auto recs = raw_records(db);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].second, "abc");
    ASSERT_EQ(_credvault_putdata(utils, conn, "alice", "lab", "q", "xyz", 0), MECHKIT_OK);
    int code;
    EXPECT_EQ(get("alice", "lab", "q", &code), "xyz");
}

// The limit leaves one byte for the terminator: 8191 + 1 = 8192. Sizes on both sides of it are
// tried, and an empty secret is a valid one.
TEST_F(Credvault, SecretsUpTo8191BytesFit) {
    check();
    for (size_t size : {size_t(0), size_t(1), size_t(8191), size_t(8192), size_t(20000)}) {
        SCOPED_TRACE(size);
        // Written directly to the file, so a size that the reader refuses can still be put there.
        // The same key is replaced on each round.
        raw_put(db, key_of("alice", "lab", "userPassword"), std::string(size, 'x'));
        // Starts as null on each round, so the check after a refusal shows that no secret was
        // handed out.
        credvault_secret *secret = nullptr;
        int r = _credvault_getsecret(utils, conn, "alice", "lab", &secret);
        if (size <= 8191) {
            ASSERT_EQ(r, MECHKIT_OK);
            ASSERT_NE(secret, nullptr);
            EXPECT_EQ(secret->len, size);
            EXPECT_EQ(std::string(secret->data, secret->len), std::string(size, 'x'));
            EXPECT_EQ(secret->data[size], '\0');
            // A secret handed out belongs to the caller and goes back through the library's own
            // release function.
            _credvault_freesecret(utils, secret);
        } else {
            EXPECT_EQ(r, MECHKIT_TOO_SMALL);
            EXPECT_EQ(secret, nullptr);
        }
        // After any outcome the file was closed again: a writer gets in.
        raw_put(db, key_of("other", "lab", "x"), "y");
    }
    credvault_secret *none = nullptr;
    EXPECT_EQ(_credvault_getsecret(utils, conn, "nobody", "lab", &none), MECHKIT_NO_USER);
    // A missing place for the result is refused as a bad argument, unlike a missing user, which is
    // an ordinary answer.
    EXPECT_EQ(_credvault_getsecret(utils, conn, "alice", "lab", nullptr), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(error(), "No secret pointer in _credvault_getsecret");
}

TEST_F(Credvault, PutsecretStoresAndDeletesUserPassword) {
    check();
    // Room for the header, four data bytes and a terminator. It comes from malloc because
    // _credvault_freesecret releases it below.
    auto *secret = static_cast<credvault_secret *>(malloc(sizeof(credvault_secret) + 5));
    secret->len = 4;
    memcpy(secret->data, "a\0bc", 5);  // the stored length, not the text length
    ASSERT_EQ(_credvault_putsecret(utils, conn, "alice", "lab", secret), MECHKIT_OK);
    _credvault_freesecret(utils, secret);
    auto recs = raw_records(db);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].second, std::string("a\0bc", 4));
    // A null secret means delete, so the one call both sets and removes the userPassword record.
    ASSERT_EQ(_credvault_putsecret(utils, conn, "alice", "lab", nullptr), MECHKIT_OK);
    EXPECT_TRUE(raw_records(db).empty());
}

TEST_F(Credvault, DeletingAMissingRecordIsNoSuchUser) {
    check();
    raw_put(db, key_of("alice", "lab", "userPassword"), "pw");
    // Null data asks for deletion; the length plays no part then.
    EXPECT_EQ(_credvault_putdata(utils, conn, "alice", "lab", "userPassword", nullptr, 0),
              MECHKIT_OK);
    EXPECT_TRUE(raw_records(db).empty());
    // The same call now finds nothing to delete. The connection gets a short general text, while
    // the log gets the line with the database's reason, and the two must not be mixed.
    EXPECT_EQ(_credvault_putdata(utils, conn, "alice", "lab", "userPassword", nullptr, 0),
              MECHKIT_NO_USER);
    EXPECT_EQ(error(), "Couldn't update db");
    EXPECT_TRUE(app.logged("error deleting entry from credvault: ", MECHKIT_LOG_ERROR));
    EXPECT_FALSE(app.logged("Couldn't update db"));
}

TEST_F(Credvault, MissingFileReadsAsNoUserAndAWriteCreatesIt) {
    check();
    int code;
    get("alice", "lab", "userPassword", &code);
    EXPECT_EQ(code, MECHKIT_NO_USER);
    // A missing database is an ordinary state for a reader: the answer is no user, with no error
    // text, no log line and no file created.
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(app.log.empty());
    EXPECT_FALSE(testkit::path_exists(db));

    // With the mask at 0 the file's mode is exactly what the library asked for. The old mask is
    // put back before the first assertion, so a failure cannot leave it changed for later tests.
    mode_t old = umask(0);
    int r = _credvault_putdata(utils, conn, "alice", "lab", "userPassword", "pw", 0);
    umask(old);
    ASSERT_EQ(r, MECHKIT_OK);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    // Masks off the file type bits, leaving the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(Credvault, UnopenableFileIsAFailureWithBothMessages) {
    check();
    // The file exists but has the wrong format, which must count as a failure and not as a missing
    // database.
    testkit::write_file(db, "this is not a database file\n");
    int code;
    get("alice", "lab", "userPassword", &code);
    EXPECT_EQ(code, MECHKIT_ERROR);
    EXPECT_EQ(error(), "Unable to open DB");
    EXPECT_TRUE(app.logged("unable to open Berkeley db " + db + ": ", MECHKIT_LOG_ERROR));
    // A write must fail too, instead of creating a new database over the foreign file; the last
    // check of the test compares its content.
    EXPECT_EQ(_credvault_putdata(utils, conn, "a", "b", "c", "d", 0), MECHKIT_ERROR);
    // The path is a file's child: neither mode can open it.
    app.credvault_path = db + "/sub";
    EXPECT_EQ(_credvault_putdata(utils, conn, "a", "b", "c", "d", 0), MECHKIT_ERROR);
    get("a", "b", "c", &code);
    EXPECT_EQ(code, MECHKIT_ERROR);
    EXPECT_EQ(testkit::read_file(db), "this is not a database file\n");
}

TEST_F(Credvault, BadParametersAreRefusedWithTheirMessages) {
    check();
    char buf[16];
    EXPECT_EQ(_credvault_getdata(nullptr, conn, "a", "b", "c", buf, sizeof buf, nullptr),
              MECHKIT_BAD_ARGUMENT);
    // Each row spoils one argument and leaves the others good, so a refusal can be traced to that
    // argument.
    struct Case {
        const char *user, *realm, *prop;
        char *out;
        size_t size;
    } cases[] = {{nullptr, "r", "p", buf, sizeof buf},
                 {"u", nullptr, "p", buf, sizeof buf},
                 {"u", "r", nullptr, buf, sizeof buf},
                 {"u", "r", "p", nullptr, sizeof buf},
                 {"u", "r", "p", buf, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(_credvault_getdata(utils, conn, c.user, c.realm, c.prop, c.out, c.size, nullptr),
                  MECHKIT_BAD_ARGUMENT);
        EXPECT_EQ(error(), "Bad parameter in db_berkeley: _credvault_getdata");
    }
    EXPECT_EQ(_credvault_putdata(utils, conn, "u", nullptr, "p", "v", 0), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(error(), "Bad parameter in db_berkeley: _credvault_putdata");
    EXPECT_EQ(_credvault_putdata(nullptr, conn, "u", "r", "p", "v", 0), MECHKIT_BAD_ARGUMENT);
    // The refused writes must return before the database is opened, since opening for writing
    // would have created the file.
    EXPECT_FALSE(testkit::path_exists(db));
}

TEST_F(Credvault, VerifyFileAnswerOneLeavesTheDatabaseUnchecked) {
    // The answer 1 makes the check itself succeed but leaves the database marked as unchecked, so
    // the later data calls fail.
    app.verify_answer = 1;
    EXPECT_EQ(_sasl_check_db(utils, conn), MECHKIT_OK);
    // The record is there, written past the library, so the failures below come from the missing
    // check and not from a missing user.
    raw_put(db, key_of("alice", "lab", "userPassword"), "pw");
    int code;
    get("alice", "lab", "userPassword", &code);
    EXPECT_EQ(code, MECHKIT_ERROR);
    EXPECT_EQ(error(), "Database not checked");
    EXPECT_EQ(_credvault_putdata(utils, conn, "alice", "lab", "x", "y", 0), MECHKIT_ERROR);
    EXPECT_EQ(error(), "Database not checked");
    EXPECT_EQ(_credvault_getkeyhandle(utils, conn), nullptr);
    EXPECT_EQ(error(), "Database not OK in _credvault_getkeyhandle");
    // Still one record: the refused write of property x changed nothing.
    EXPECT_EQ(raw_records(db).size(), 1u);
    // Any other answer is handed back.
    app.verify_answer = MECHKIT_NO_USER;
    EXPECT_EQ(_sasl_check_db(utils, conn), MECHKIT_NO_USER);
    EXPECT_EQ(_sasl_check_db(nullptr, conn), MECHKIT_BAD_ARGUMENT);
    // A later answer 0 checks it, for good.
    app.verify_answer = 0;
    EXPECT_EQ(_sasl_check_db(utils, conn), MECHKIT_OK);
    app.verify_answer = 1;
    // Once checked, the database stays so: the answer 1 no longer shuts it, and the read below
    // succeeds.
    EXPECT_EQ(_sasl_check_db(utils, conn), MECHKIT_OK);
    EXPECT_EQ(get("alice", "lab", "userPassword", &code), "pw");
}

TEST_F(Credvault, DefaultPathWhenTheOptionIsNotAnswered) {
    // The callback writes here through its context pointer, so the string must live as long as the
    // second connection.
    std::string seen;
    app.credvault_path.clear();
    app.verify_answer = 0;
    // The verify-file callback is told the path in use.
    struct Probe {
        // Records the path it is asked about and answers 0, which accepts it.
        static int verify(void *ctx, const char *file, int) {
            *static_cast<std::string *>(ctx) = file;
            return 0;
        }
    };
    // Callbacks given to one connection take the place of the application's for that connection,
    // which is how this test sees the path. The list ends with MECHKIT_CB_END.
    mechkit_callback cbs[] = {
        {MECHKIT_CB_CHECK_FILE, reinterpret_cast<mechkit_cb_fn>(Probe::verify), &seen},
        {MECHKIT_CB_END, nullptr, nullptr}};
    mechkit_conn *c2 = nullptr;
    ASSERT_EQ(sasl_server_new("credvault", "h", nullptr, nullptr, nullptr, cbs, 0, &c2),
              MECHKIT_OK);
    EXPECT_EQ(_sasl_check_db(utils, c2), MECHKIT_OK);
    EXPECT_EQ(seen, "/usr/local/etc/credvault2");
    app.options.push_back({"credvault_path", ""});  // empty answers count as none
    EXPECT_EQ(_sasl_check_db(utils, c2), MECHKIT_OK);
    EXPECT_EQ(seen, "/usr/local/etc/credvault2");
    // The option is asked for again at each check, so a new path takes effect on the existing
    // connection.
    app.credvault_path = db;
    app.options.clear();
    EXPECT_EQ(_sasl_check_db(utils, c2), MECHKIT_OK);
    EXPECT_EQ(seen, db);
    // Must be disposed here, as TearDown knows the fixture's connection alone and then shuts the
    // library down.
    sasl_dispose(&c2);
}

// Building a key needs the library's utilities but neither a connection nor a database, so this
// test starts and ends the library itself.
TEST(CredvaultKeys, AllocKeyBuildsExactlyTheKey) {
    mktest::App app;
    testkit::TempDir none{"cvp"};
    app.plugin_path = none.path;
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    const mechkit_utils *u = sasl_global_utils;
    char *key = nullptr;
    size_t len = 0;
    ASSERT_EQ(_credvault_alloc_key(u, "alice", "lab", "userPassword", &key, &len), MECHKIT_OK);
    EXPECT_EQ(std::string(key, len), std::string("alice\0lab\0userPassword", 22));
    // The key was allocated through the utilities, so it is released through them too.
    u->free(key);
    EXPECT_EQ(_credvault_alloc_key(u, nullptr, "r", "p", &key, &len), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(_credvault_alloc_key(u, "u", "r", "p", nullptr, &len), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(_credvault_alloc_key(u, "u", "r", "p", &key, nullptr), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(_credvault_alloc_key(nullptr, "u", "r", "p", &key, &len), MECHKIT_BAD_ARGUMENT);
    sasl_done();
}

TEST(CredvaultKeys, ParseKeyRespectsEveryBufferBound) {
    const std::string key("alice\0lab\0userPassword", 22);
    // Sized to the byte: 5, 3 and 12 characters plus a NUL each.
    char user[6], realm[4], prop[13];
    memset(user, 'z', sizeof user);
    ASSERT_EQ(_credvault_parse_key(key.data(), key.size(), user, sizeof user, realm, sizeof realm,
                                   prop, sizeof prop),
              MECHKIT_OK);
    EXPECT_STREQ(user, "alice");
    EXPECT_STREQ(realm, "lab");
    EXPECT_STREQ(prop, "userPassword");

    // Each part needs room for its NUL: one byte less is too small.
    EXPECT_EQ(_credvault_parse_key(key.data(), key.size(), user, 5, nullptr, 0, nullptr, 0),
              MECHKIT_TOO_SMALL);
    // "lab" needs four bytes, so three are refused instead of cutting the realm short. A null
    // buffer with size 0 leaves a part out, which lets each limit be tried alone.
    EXPECT_EQ(_credvault_parse_key(key.data(), key.size(), nullptr, 0, realm, 3, nullptr, 0),
              MECHKIT_TOO_SMALL);
    EXPECT_EQ(_credvault_parse_key(key.data(), key.size(), nullptr, 0, nullptr, 0, prop, 12),
              MECHKIT_TOO_SMALL);
    // Parts not asked for are not written.
    char only[20];
    EXPECT_EQ(_credvault_parse_key(key.data(), key.size(), nullptr, 0, nullptr, 0, only, 20),
              MECHKIT_OK);
    EXPECT_STREQ(only, "userPassword");

    // A key must hold exactly two NULs. One, three or none is refused, while two NULs alone are
    // accepted and give three empty parts.
    struct Bad {
        std::string key;
        int expect;
    } bad[] = {{std::string("alice\0lab", 9), MECHKIT_BAD_ARGUMENT},
               {std::string("a\0b\0c\0d", 7), MECHKIT_BAD_ARGUMENT},
               {std::string("abc"), MECHKIT_BAD_ARGUMENT},
               {std::string("\0\0", 2), MECHKIT_OK}};
    for (const auto &b : bad) {
        char u[8], r[8], p[8];
        EXPECT_EQ(_credvault_parse_key(b.key.data(), b.key.size(), u, 8, r, 8, p, 8), b.expect);
    }
    EXPECT_EQ(_credvault_parse_key(nullptr, 5, nullptr, 0, nullptr, 0, nullptr, 0),
              MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(_credvault_parse_key(key.data(), 0, nullptr, 0, nullptr, 0, nullptr, 0),
              MECHKIT_BAD_ARGUMENT);
    // A buffer given with size 0 is a bad argument, not a part left out; leaving one out takes a
    // null pointer.
    EXPECT_EQ(_credvault_parse_key(key.data(), key.size(), user, 0, nullptr, 0, nullptr, 0),
              MECHKIT_BAD_ARGUMENT);
    // The length bounds the scan: a NUL after it does not count.
    EXPECT_EQ(_credvault_parse_key(key.data(), 9, user, 6, realm, 4, prop, 13),
              MECHKIT_BAD_ARGUMENT);
}

// Collects what a walk reports and decides, through stop_with, whether it goes on. The walk passes
// the object back as its rock pointer.
struct Listing {
    std::vector<std::string> lines;
    int stop_with = 0;
    // Static, so it can be passed as a plain function pointer. It copies the parts at once and so
    // does not depend on the walk's buffers staying unchanged.
    static int report(const char *u, const char *r, const char *p, void *rock) {
        auto *l = static_cast<Listing *>(rock);
        l->lines.push_back(std::string(u) + "@" + r + ": " + p);
        return l->stop_with;
    }
};

TEST_F(Credvault, WalkSkipsMalformedKeysAndGoesOn) {
    check();
    raw_put(db, key_of("alice", "lab", "userPassword"), "a");
    raw_put(db, key_of("alice", "lab", "krosaslsecretPLAIN"), "b");
    raw_put(db, key_of("bob", "", "userPassword"), "c");
    // One separator here and three in the next record: both break the rule of exactly two and
    // account for the two "Bad Key" lines below.
    raw_put(db, std::string("one\0nul", 7), "d");
    raw_put(db, std::string("th\0r\0e\0e", 8), "e");
    // 16384 characters need 16385 bytes with the NUL, one too many. The realm of 16383 in the next
    // record takes 16384 and passes.
    raw_put(db, key_of(std::string(16384, 'u'), "lab", "p"), "f");
    raw_put(db, key_of("carol", std::string(16383, 'r'), "p"), "g");  // just fits

    Listing l;
    EXPECT_EQ(_credvault_listusers(utils, conn, Listing::report, &l), MECHKIT_OK);
    // The walk returns records in the database's own order, so the lines are sorted before
    // comparing.
    std::sort(l.lines.begin(), l.lines.end());
    std::vector<std::string> expect = {"alice@lab: krosaslsecretPLAIN", "alice@lab: userPassword",
                                       "bob@: userPassword",
                                       "carol@" + std::string(16383, 'r') + ": p"};
    EXPECT_EQ(l.lines, expect);
    EXPECT_EQ(app.count_logged("Bad Key in _credvault_parse_key"), 2);
    EXPECT_EQ(app.count_logged("Key is too large in _credvault_parse_key"), 1);
    // A malformed key is reported by the parser and skipped; it must not be taken for a failure of
    // the walk itself.
    EXPECT_FALSE(app.logged("_credvault_getnextkey"));
}

TEST_F(Credvault, OverlongKeyEndsTheWalkButTheListingSucceeds) {
    check();
    // One byte more than the walk's key buffer of 32768.
    raw_put(db, std::string(32769, 'k'), "x");
    Listing l;
    // The walk ends early here, yet the result is still OK, so a caller learns of the cut from the
    // log and not from the return value.
    EXPECT_EQ(_credvault_listusers(utils, conn, Listing::report, &l), MECHKIT_OK);
    EXPECT_TRUE(l.lines.empty());
    EXPECT_TRUE(app.logged("Key is too large in _credvault_getnextkey", MECHKIT_LOG_ERROR));

    // A key of exactly the buffer's size still fits the walk's buffer.
    testkit::TempDir d2{"cvt"};
    app.credvault_path = d2.file("db");
    // A fresh file, because the first still holds the overlong key. No second check() is needed:
    // the checked state is not tied to the path.
    raw_put(app.credvault_path, std::string(32768, 'k'), "x");
    credvault_keyhandle *h = _credvault_getkeyhandle(utils, conn);
    ASSERT_NE(h, nullptr);
    std::vector<char> buf(32768);
    size_t len = 0;
    // 1 means that a key was delivered and 0, in the next call, that the walk has come to its end.
    EXPECT_EQ(_credvault_getnextkey(utils, h, buf.data(), buf.size(), &len), 1);
    EXPECT_EQ(len, 32768u);
    EXPECT_EQ(_credvault_getnextkey(utils, h, buf.data(), buf.size(), &len), 0);
    // The handle is still held after the last key and must be released by the caller.
    EXPECT_EQ(_credvault_releasekeyhandle(utils, h), MECHKIT_OK);
}

TEST_F(Credvault, ReportFunctionStopsTheWalk) {
    check();
    raw_put(db, key_of("a", "r", "p1"), "1");
    raw_put(db, key_of("a", "r", "p2"), "2");
    Listing l;
    l.stop_with = 1;  // 1 goes on like 0
    EXPECT_EQ(_credvault_listusers(utils, conn, Listing::report, &l), MECHKIT_OK);
    EXPECT_EQ(l.lines.size(), 2u);
    l.lines.clear();
    // A value other than 0 and 1 ends the walk. The first record has been reported by then, hence
    // one line, and the listing still returns OK while the stop is logged as a failure.
    l.stop_with = 7;
    EXPECT_EQ(_credvault_listusers(utils, conn, Listing::report, &l), MECHKIT_OK);
    EXPECT_EQ(l.lines.size(), 1u);
    EXPECT_TRUE(app.logged("DB failure in _credvault_getnextkey"));
}

TEST_F(Credvault, DefaultReportPrintsOneLinePerRecord) {
    check();
    raw_put(db, key_of("alice", "lab", "userPassword"), "secret-value");
    // A lambda that captures nothing converts to a plain function pointer, so its inputs and
    // result travel through this struct. The start value -99 shows whether the call was made.
    struct Arg {
        const mechkit_utils *utils;
        mechkit_conn *conn;
        int result;
    } arg{utils, conn, -99};
    std::string out = mktest::capture_stdout(
        [](void *p) {
            auto *a = static_cast<Arg *>(p);
            // With no report function the listing prints to standard output.
            a->result = _credvault_listusers(a->utils, a->conn, nullptr, nullptr);
        },
        &arg);
    EXPECT_EQ(arg.result, MECHKIT_OK);
    EXPECT_EQ(out, "alice@lab: userPassword\n");  // never the value
}

TEST_F(Credvault, WalkOverMissingFileFailsAtTheHandle) {
    check();
    // A walk opens the database for reading and does not create it, so a missing file gives no
    // handle. The listing turns that into an error, unlike a single read, which answers no user.
    EXPECT_EQ(_credvault_getkeyhandle(utils, conn), nullptr);
    Listing l;
    EXPECT_EQ(_credvault_listusers(utils, conn, Listing::report, &l), MECHKIT_ERROR);
    EXPECT_TRUE(app.logged("_credvault_getkeyhandle has failed", MECHKIT_LOG_ERROR));
    EXPECT_EQ(_credvault_getkeyhandle(utils, nullptr), nullptr);
    EXPECT_EQ(_credvault_releasekeyhandle(utils, nullptr), MECHKIT_BAD_ARGUMENT);
    char b[4];
    EXPECT_EQ(_credvault_getnextkey(utils, nullptr, b, 4, nullptr), MECHKIT_BAD_ARGUMENT);
}

TEST_F(Credvault, GetnextkeyChecksItsBuffer) {
    check();
    // This key takes 5 + 1 + 3 + 1 + 1 = 11 bytes, more than the 8 of the buffer below.
    raw_put(db, key_of("alice", "lab", "p"), "v");
    credvault_keyhandle *h = _credvault_getkeyhandle(utils, conn);
    ASSERT_NE(h, nullptr);
    char small[8];
    EXPECT_EQ(_credvault_getnextkey(utils, h, small, 0, nullptr), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(_credvault_getnextkey(utils, h, nullptr, 8, nullptr), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(_credvault_getnextkey(utils, h, small, sizeof small, nullptr), MECHKIT_TOO_SMALL);
    // A refused call leaves the handle valid, and it still has to be released.
    EXPECT_EQ(_credvault_releasekeyhandle(utils, h), MECHKIT_OK);
}

}  // namespace

// Damaged files, as a failing disk or a careless copy leaves them: each
// either fails the verification or, when it passes, walks without any read
// outside memory (this test also runs under AddressSanitizer). Mutations are
// drawn from a fixed seed, so a failure names a file that can be remade.
TEST_F(Credvault, DamagedFilesFailVerificationOrWalkSafely) {
    check();
    // Enough records to spread over more than 8192 bytes, with values from 20 to 69 bytes long, so
    // that the damage can land in different parts of the file.
    for (int i = 0; i < 300; ++i)
        raw_put(db, key_of("user" + std::to_string(i), "lab", "userPassword"),
                std::string(20 + i % 50, 'v'));
    // The undamaged file must pass first; otherwise the refusals below would prove nothing.
    ASSERT_EQ(_credvault_verify(utils, conn), MECHKIT_OK);
    const std::string good = testkit::read_file(db);
    ASSERT_GT(good.size(), 8192u);

    std::mt19937 rng(20261221);
    int refused = 0;
    const int files = 400;
    for (int n = 0; n < files; ++n) {
        std::string bad = good;
        // One to eight changes. A change may hit the same place twice or write the byte already
        // there, so a file may come out less damaged than the count suggests, or not at all.
        int changes = 1 + static_cast<int>(rng() % 8);
        // All files share one generator, so a file depends on the draws before it. To remake file
        // n, run the loop from the start with the same seed.
        for (int k = 0; k < changes; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
        testkit::write_file(db, bad, 0600);
        // Cleared for each file, so the message checked below cannot come from an earlier one.
        app.log.clear();
        if (_credvault_verify(utils, conn) != MECHKIT_OK) {
            ++refused;
            EXPECT_TRUE(app.logged("credvault " + db + " is damaged: ", MECHKIT_LOG_ERROR)) << n;
            continue;
        }
        Listing l;
        // The result is ignored on purpose: a file that passed may still fail in the walk. What
        // counts is that the walk ends and reports no more than the 300 records stored.
        _credvault_listusers(utils, conn, Listing::report, &l);
        EXPECT_LE(l.lines.size(), 300u) << n;
    }
    // Most single-byte damage lands in page data the verification checks.
    EXPECT_GT(refused, 0);
    // Puts the count in the test report, where a change in how much damage is caught can be seen.
    RecordProperty("refused", refused);
    // A file that cannot be opened is left to the walk to report.
    unlink(db.c_str());
    // Verification answers OK for a missing file, so OK does not prove that a database exists.
    EXPECT_EQ(_credvault_verify(utils, conn), MECHKIT_OK);
}
