// credscribe2 from a pipe, against real credvault files: what it stores,
// what credroster2 then lists, which mechanisms then authenticate the user
// through the library, and its usage and failure exits.
#include "mechkit_test_support.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using mktest::key_of;

const char *const MECHS[] = {"PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"};

class Credscribe : public ::testing::Test {
  protected:
    testkit::TempDir dir{"csc"};
    std::string db = dir.file("credvault2");
    std::vector<std::string> env = {"MECHKIT_PLUGIN_PATH=" +
                                    testkit::build_path("MECHKIT_TEST_PLUGIN_DIR")};

    testkit::RunResult scribe(std::vector<std::string> args, const std::string &input = "") {
        std::vector<std::string> argv = {testkit::build_path("CREDSCRIBE_BIN")};
        argv.insert(argv.end(), args.begin(), args.end());
        return testkit::run(argv, env, 20000, input);
    }
    std::set<std::string> keys() {
        std::set<std::string> k;
        if (!testkit::path_exists(db)) return k;
        for (const auto &r : mktest::raw_records(db)) k.insert(r.first);
        return k;
    }
    // The mechanisms with which the library now authenticates user.
    std::set<std::string> works(const std::string &user, const std::string &pass) {
        mktest::App app;
        app.plugin_path = testkit::build_path("MECHKIT_TEST_PLUGIN_DIR");
        app.credvault_path = db;
        std::set<std::string> ok;
        EXPECT_EQ(sasl_server_init(app.list(), "credscribe"), MECHKIT_OK);
        EXPECT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
        mechkit_conn *server = nullptr;
        EXPECT_EQ(sasl_server_new("imap", "h", "lab", nullptr, nullptr, nullptr, 0, &server),
                  MECHKIT_OK);
        for (const char *m : MECHS) {
            auto o = mktest::exchange(server, m, user, pass);
            if (o.server == MECHKIT_OK) {
                EXPECT_EQ(o.user, user);
                ok.insert(m);
            }
        }
        sasl_dispose(&server);
        sasl_done();
        return ok;
    }
};

TEST_F(Credscribe, EndToEndCreateListAuthenticateAndDisable) {
    // Legacy secrets written beforehand, and another user who stays.
    for (const char *p : {"krosaslsecretCRAM-MD5", "krosaslsecretDIGEST-MD5", "krosaslsecretPLAIN"})
        mktest::raw_put(db, key_of("alice", "lab", p), "legacy");
    mktest::raw_put(db, key_of("zoe", "lab", "userPassword"), "zz");

    auto r = scribe({"-c", "-f", db, "-u", "lab", "alice"}, "open sesame\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");  // no prompt from a pipe
    EXPECT_EQ(keys(), (std::set<std::string>{key_of("alice", "lab", "userPassword"),
                                             key_of("alice", "lab", "mechkitSCRAM-SHA-1"),
                                             key_of("alice", "lab", "mechkitSCRAM-SHA-256"),
                                             key_of("zoe", "lab", "userPassword")}));
    for (const auto &rec : mktest::raw_records(db)) {
        if (rec.first == key_of("alice", "lab", "userPassword")) {
            EXPECT_EQ(rec.second, "open sesame");
        }
    }

    auto listed = testkit::run({testkit::build_path("CREDROSTER_BIN"), db}, env);
    ASSERT_EQ(listed.code, 0) << listed.err;
    for (const char *line : {"alice@lab: userPassword\n", "alice@lab: mechkitSCRAM-SHA-1\n",
                             "alice@lab: mechkitSCRAM-SHA-256\n"})
        EXPECT_NE(listed.out.find(line), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("krosaslsecret"), std::string::npos);

    const std::set<std::string> all(std::begin(MECHS), std::end(MECHS));
    EXPECT_EQ(works("alice", "open sesame"), all);
    EXPECT_TRUE(works("alice", "open sesame\n").empty());

    // Creating again fails with the library's text, and changes nothing.
    auto before = mktest::raw_records(db);
    r = scribe({"-c", "-f", db, "-u", "lab", "alice"}, "other\n");
    EXPECT_EQ(r.code, 14);
    EXPECT_EQ(r.err, "credscribe2: the user already exists\n");
    EXPECT_EQ(mktest::raw_records(db), before);

    // Without the plain copy: the old one goes, SCRAM works with the new one.
    r = scribe({"-n", "-f", db, "-u", "lab", "alice"}, "new one");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(keys().count(key_of("alice", "lab", "userPassword")));
    EXPECT_EQ(works("alice", "new one"), (std::set<std::string>{"SCRAM-SHA-1", "SCRAM-SHA-256"}));
    EXPECT_TRUE(works("alice", "open sesame").empty());

    // Disabling reads nothing and removes every secret.
    r = scribe({"-d", "-f", db, "-u", "lab", "alice"}, "ignored\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(keys(), std::set<std::string>{key_of("zoe", "lab", "userPassword")});
    EXPECT_TRUE(works("alice", "new one").empty());
    // Again: no such user (-20), after the legacy secrets were erased all the same.
    mktest::raw_put(db, key_of("alice", "lab", "krosaslsecretPLAIN"), "legacy");
    r = scribe({"-d", "-f", db, "-u", "lab", "alice"});
    EXPECT_EQ(r.code, 20);
    EXPECT_EQ(r.err, "credscribe2: no such user\n");
    EXPECT_EQ(keys(), std::set<std::string>{key_of("zoe", "lab", "userPassword")});
}

TEST_F(Credscribe, PipeInputIsReadToTheLineEnd) {
    auto stored = [&] {
        std::string got = "-";
        for (const auto &rec : mktest::raw_records(db))
            if (rec.first == key_of("bob", "lab", "userPassword")) got = rec.second;
        return got;
    };
    struct Case {
        std::string input, stored;
    } cases[] = {
        {"pw\n", "pw"},
        {"pw", "pw"},                                             // no newline at all
        {"pw\nmore\n", "pw"},                                     // the first line only
        {" pw \n", " pw "},                                       // nothing else is stripped
        {std::string(2048, 'x'), std::string(2048, 'x')},         // the longest
        {std::string(2048, 'y') + "\n", std::string(2048, 'y')},  // with its line end
    };
    for (const auto &c : cases) {
        auto r = scribe({"-p", "-f", db, "-u", "lab", "bob"}, c.input);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(stored(), c.stored) << c.input.size();
    }
    // Written in two parts with a pause between: still one password.
    auto r =
        testkit::run({"/bin/sh", "-c",
                      "(printf 'pa'; sleep .5; printf 'ss\\n') | \"$0\" -p -f \"$1\" -u lab bob",
                      testkit::build_path("CREDSCRIBE_BIN"), db},
                     env, 20000);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(stored(), "pass");
    // Too long is refused whole, never cut, and nothing is written.
    for (const std::string &input : {std::string(2049, 'z'), std::string(3000, 'z') + "\n"}) {
        r = scribe({"-p", "-f", db, "-u", "lab", "bob"}, input);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "credscribe2: the password is longer than 2048 bytes; aborting\n");
        EXPECT_EQ(stored(), "pass");
    }
}

// What may be a password: refused ones exit 7 with the reason and change
// nothing; kept ones work for every mechanism, SCRAM included.
TEST_F(Credscribe, PasswordsThatAreRefusedAndPasswordsThatWork) {
    ASSERT_EQ(scribe({"-c", "-f", db, "-u", "lab", "bob"}, "before\n").code, 0);
    const std::set<std::string> all(std::begin(MECHS), std::end(MECHS));
    struct Case {
        std::string input, why;  // why empty: accepted
        std::string typed;       // what a client types to get in, when accepted
    } cases[] = {
        {"", "the password is empty (disable the account to lock it)", ""},
        {"\n", "the password is empty (disable the account to lock it)", ""},
        {std::string("a\0b\n", 4), "the password holds a NUL byte", ""},
        {" pw \r\n", "it holds a prohibited character", ""},
        {"caf\xe9\n", "it is not UTF-8", ""},
        {"\xc2\xad\n", "it holds only characters that prepare to nothing", ""},
        {"norm\n", "", "norm"},
        {"p\xc3\xa4ss w\xc3\xb6rd\n", "", "p\xc3\xa4ss w\xc3\xb6rd"},
        {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c\n", "",
         "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"},
    };
    std::string current = "before";
    for (const auto &c : cases) {
        for (const char *mode : {"", "-n"}) {
            std::vector<std::string> args = {"-f", db, "-u", "lab", "bob"};
            if (*mode) args.insert(args.begin(), mode);
            auto before = mktest::raw_records(db);
            auto r = scribe(args, c.input);
            if (!c.why.empty()) {
                EXPECT_EQ(r.code, 7) << testing::PrintToString(c.input);
                EXPECT_EQ(r.err.rfind("credscribe2: an argument is not valid: ", 0), 0u) << r.err;
                EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
                EXPECT_EQ(mktest::raw_records(db), before) << testing::PrintToString(c.input);
                continue;
            }
            ASSERT_EQ(r.code, 0) << r.err;
            current = c.typed;
            const std::set<std::string> scram_only = {"SCRAM-SHA-1", "SCRAM-SHA-256"};
            EXPECT_EQ(works("bob", current), *mode ? scram_only : all)
                << testing::PrintToString(current);
        }
    }
    // A UTF-8 name too.
    const std::string name = "j\xc3\xbcrgen";
    ASSERT_EQ(scribe({"-c", "-f", db, "-u", "lab", name}, "gr\xc3\xbc\xc3\x9f\n").code, 0);
    EXPECT_EQ(works(name, "gr\xc3\xbc\xc3\x9f"), all);
    // The empty answer opens nothing.
    EXPECT_TRUE(works("bob", "").empty());
    EXPECT_TRUE(works("bob", std::string("a\0b", 3)).empty());
}

// Writers beside each other and beside a looping credroster2, starting with
// no file: without the file locks, writers working from their own copies of
// the pages lost entries in most rounds and left items on the wrong pages in
// some. Every write must succeed, every entry be there, the file verify, and
// the reader never see damage.
TEST_F(Credscribe, WritersAndAReaderAtOnceLoseNothing) {
    const std::string script = R"(
        db=$1; scribe=$2; roster=$3; rounds=$4
        ( while [ ! -e "$db.stop" ]; do
            "$roster" "$db" >/dev/null 2>>"$db.reader" || true
          done ) &
        reader=$!
        i=0
        while [ $i -lt "$rounds" ]; do
          j=0
          writers=
          while [ $j -lt 10 ]; do
            ( echo "pw$i.$j" | "$scribe" -c -p -f "$db" -u lab "u$i.$j" 2>>"$db.writers" ||
              echo "u$i.$j failed" >>"$db.writers" ) &
            writers="$writers $!"
            j=$((j + 1))
          done
          wait $writers
          i=$((i + 1))
        done
        touch "$db.stop"
        wait $reader
    )";
    const int rounds = 12;
    auto r = testkit::run({"/bin/sh", "-c", script, "sh", db, testkit::build_path("CREDSCRIBE_BIN"),
                           testkit::build_path("CREDROSTER_BIN"), std::to_string(rounds)},
                          env, 240000);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(testkit::path_exists(db + ".writers") ? testkit::read_file(db + ".writers") : "", "");
    const std::string reader =
        testkit::path_exists(db + ".reader") ? testkit::read_file(db + ".reader") : "";
    EXPECT_EQ(reader.find("damaged"), std::string::npos) << reader;
    EXPECT_EQ(reader.find("empty"), std::string::npos) << reader;
    auto v = testkit::run({"/usr/bin/db5.3_verify", db});
    EXPECT_EQ(v.code, 0) << v.out << v.err;
    std::set<std::string> want;
    for (int i = 0; i < rounds; ++i)
        for (int j = 0; j < 10; ++j)
            want.insert(
                key_of("u" + std::to_string(i) + "." + std::to_string(j), "lab", "userPassword"));
    std::set<std::string> got;
    for (const std::string &k : keys())
        if (k.find("userPassword") != std::string::npos) got.insert(k);
    EXPECT_EQ(got, want);
    EXPECT_EQ(keys().size(), want.size() * 3);  // and both SCRAM secrets of each
}

// Another program holding the file: the wait is bounded and said, and nothing
// is written; once it lets go, the same command works.
TEST_F(Credscribe, ALockHeldElsewhereIsWaitedForWithinABound) {
    ASSERT_EQ(scribe({"-c", "-f", db, "-u", "lab", "bob"}, "pw\n").code, 0);
    auto before = mktest::raw_records(db);
    struct Case {
        const char *lock;  // what the other program holds
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        // Readable, so the check passes; the writes wait, and so does putting back.
        {"-s",
         {testkit::build_path("CREDSCRIBE_BIN"), "-f", db, "-u", "lab", "bob"},
         "credscribe2: a service the mechanism needs is unavailable: credvault is busy\n"},
        {"-x",
         {testkit::build_path("CREDSCRIBE_BIN"), "-f", db, "-u", "lab", "bob"},
         "credscribe2: " + db + " is busy"},
        {"-x",
         {testkit::build_path("CREDROSTER_BIN"), db},
         "credroster2: " + db +
             " is busy: another program kept it locked for 5 s; nothing listed\n"},
    };
    for (const auto &c : cases) {
        // flock(1) keeps the lock while its command runs.
        pid_t holder = testkit::spawn({"/usr/bin/flock", c.lock, db, "/bin/sleep", "60"}, {},
                                      "/dev/null", "/dev/null");
        ASSERT_GT(holder, 0);
        ASSERT_TRUE(testkit::wait_until([&] {
            return testkit::run(
                       {"/usr/bin/flock", "-n", c.lock[1] == 's' ? "-x" : "-s", db, "true"})
                       .code != 0;
        }));
        auto start = std::chrono::steady_clock::now();
        auto r = testkit::run(c.argv, env, 20000, "new\n");
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_NE(r.code, 0) << c.argv[0];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_GE(waited, std::chrono::milliseconds(4500));
        EXPECT_LT(waited, std::chrono::seconds(20));
        EXPECT_EQ(mktest::raw_records(db), before);
        testkit::kill_hard(holder);  // its group: flock and the sleep that holds the lock too
    }
    auto r = scribe({"-f", db, "-u", "lab", "bob"}, "new\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(works("bob", "new").size(), std::size(MECHS));
}

// A file another user owns gets no secrets, whoever runs the tool (root too):
// its owner would read them. Disabling writes none and stays possible.
TEST_F(Credscribe, RefusesToWriteSecretsIntoAnotherUsersFile) {
    ASSERT_EQ(scribe({"-c", "-f", db, "-u", "lab", "bob"}, "pw\n").code, 0);
    if (chown(db.c_str(), 65534, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "cannot give the file away here";
    const std::string nobody = getpwuid(65534) ? getpwuid(65534)->pw_name : "";
    struct Case {
        uid_t owner;
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {65534,
         {"-f", db, "-u", "lab", "bob"},
         1,
         "credscribe2: " + db + " belongs to user " + nobody + " (uid 65534), who would read"},
        {65534, {"-c", "-n", "-f", db, "-u", "lab", "carol"}, 1, " belongs to user " + nobody},
        {4242424, {"-f", db, "-u", "lab", "bob"}, 1, " belongs to uid 4242424, who would read"},
        {65534, {"-d", "-f", db, "-u", "lab", "bob"}, 0, ""},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(db.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        auto before = mktest::raw_records(db);
        auto r = scribe(c.args, "secret\n");
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(mktest::raw_records(db), before);
        }
    }
    // Made the caller's again, it is written as before.
    ASSERT_EQ(chown(db.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(scribe({"-f", db, "-u", "lab", "bob"}, "again\n").code, 0);
    EXPECT_EQ(works("bob", "again").size(), std::size(MECHS));
}

// Killed while it holds a password (here waiting for it), it leaves no core
// file, where a program that does not protect itself leaves one.
TEST_F(Credscribe, LeavesNoCoreFile) {
    // clang-format off
    const std::string script = R"sh(
        cd "$1" || exit 2
        ulimit -c unlimited 2>/dev/null || exit 3
        kill_when_waiting() {
            pid=$1; exe=$2; n=0
            while [ "$(readlink /proc/$pid/exe)" != "$exe" ] ||
                  ! grep -q '^State:.*S' /proc/$pid/status; do
                n=$((n + 1)); [ $n -gt 500 ] && return 1
                sleep 0.01
            done
            kill -SEGV $pid; wait $pid
        }
        mkdir control; cd control
        /usr/bin/sleep 30 &
        kill_when_waiting $! /usr/bin/sleep
        cd ..; mkdir tool; cd tool
        mkfifo ../input
        "$2" -c -p -f "$3" bob <../input &
        pid=$!
        exec 4>../input
        kill_when_waiting $pid "$2"
        exec 4>&-
        exit 0
    )sh";
    // clang-format on
    auto r = testkit::run(
        {"/bin/sh", "-c", script, "sh", dir.path, testkit::build_path("CREDSCRIBE_BIN"), db}, env,
        30000);
    ASSERT_EQ(r.code, 0) << r.err;
    if (testkit::dir_entries(dir.file("control")).empty())
        GTEST_SKIP() << "this host writes no core files where the program runs";
    EXPECT_TRUE(testkit::dir_entries(dir.file("tool")).empty());
}

TEST_F(Credscribe, WarnsWhenEveryUserMayReadTheSecrets) {
    const std::string warning = "credscribe2: warning: " + db + " is readable by every user";
    // A file it creates itself is never, whatever the umask.
    mode_t old = umask(0);
    auto r = scribe({"-c", "-f", db, "-u", "lab", "bob"}, "pw\n");
    umask(old);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct Case {
        mode_t mode;
        std::vector<std::string> args;
        bool warns;
    } cases[] = {
        {0644, {"-f", db, "-u", "lab", "bob"}, true},
        {0604, {"-n", "-f", db, "-u", "lab", "bob"}, true},  // SCRAM secrets alone too
        {0640, {"-f", db, "-u", "lab", "bob"}, false},
        {0644, {"-d", "-f", db, "-u", "lab", "bob"}, false},  // disabling writes no secret
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chmod(db.c_str(), c.mode), 0);
        r = scribe(c.args, "pw2\n");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find(warning), c.warns ? 0u : std::string::npos) << r.err;
        if (c.warns) {
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_NE(r.err.find(std::string("(mode ") + mode + ")"), std::string::npos) << r.err;
        }
    }
    // The file's name comes from the caller: escaped, it cannot forge a line.
    const std::string odd = db + "\nforged";
    r = scribe({"-c", "-f", odd, "-u", "lab", "bob"}, "pw\n");
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(chmod(odd.c_str(), 0644), 0);
    r = scribe({"-f", odd, "-u", "lab", "bob"}, "pw2\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("credscribe2: warning: " + db + "\\x0aforged is readable by every user"),
              0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A database the library cannot use, or would write into although it is
// damaged, is refused before a password is read: the file and the cause in
// one line, status 1, and the file as it was.
TEST_F(Credscribe, UnusableDatabaseIsRefusedBeforeWriting) {
    auto r = scribe({"-f", db, "-u", "lab", "bob"}, "pw\n");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string good = testkit::read_file(db);
    ASSERT_GT(good.size(), 4096u);
    testkit::write_file(dir.file("file"), "");
    testkit::write_file(dir.file("empty"), "");
    testkit::write_file(dir.file("random"), std::string(5000, '\x5a'));
    testkit::write_file(dir.file("truncated"), good.substr(0, 4096));
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    struct Case {
        std::string path;
        bool disable;
        std::string line;  // what stderr begins with
    } cases[] = {
        {dir.file("nodir/credvault2"), false,
         "cannot create " + dir.file("nodir/credvault2") + ": " + dir.file("nodir") +
             ": No such file or directory\n"},
        {dir.file("file/credvault2"), false,
         "cannot use " + dir.file("file/credvault2") + ": Not a directory\n"},
        {dir.file("dir"), false, dir.file("dir") + " is a directory, not a user database\n"},
        {dir.file("empty"), false, dir.file("empty") + " is empty, not a user database"},
        {dir.file("random"), false,
         dir.file("random") + " is not a user database (a Berkeley DB hash file): "},
        {dir.file("truncated"), false, dir.file("truncated") + " is damaged ("},
        {dir.file("truncated"), true, dir.file("truncated") + " is damaged ("},
    };
    for (const auto &c : cases) {
        std::string before = testkit::path_exists(c.path) ? testkit::read_file(c.path) : "-";
        std::vector<std::string> args = {"-f", c.path, "-u", "lab", "bob"};
        if (c.disable) args.insert(args.begin(), "-d");
        r = scribe(args, "pw\n");
        EXPECT_EQ(r.code, 1) << c.path;
        EXPECT_EQ(r.err.rfind("credscribe2: " + c.line, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("_credvault"), std::string::npos) << r.err;
        if (c.line.find("damaged") != std::string::npos) {
            EXPECT_NE(r.err.find("); nothing was written\n"), std::string::npos) << r.err;
        }
        EXPECT_EQ(testkit::path_exists(c.path) ? testkit::read_file(c.path) : "-", before)
            << c.path;
    }
}

// A write the system refuses while the file is written out (here the file
// size limit, with SIGXFSZ ignored as a full disk would be) is a failure that
// names the file and the cause, never a success.
TEST_F(Credscribe, FailedWriteIsNeverASuccess) {
    auto r = scribe({"-f", db, "-u", "lab", "bob"}, "pw\n");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string size = std::to_string(testkit::read_file(db).size());
    r = testkit::run({"/bin/sh", "-c",
                      "trap '' XFSZ; exec prlimit --fsize=\"$1\" \"$0\" -f \"$2\" -u lab \"$3\"",
                      testkit::build_path("CREDSCRIBE_BIN"), size, db, std::string(200, 'u')},
                     env, 20000, std::string(2000, 'p') + "\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("credscribe2: error writing out credvault " + db + ": File too large\n"),
              std::string::npos)
        << r.err;
}

TEST_F(Credscribe, UsageErrorsAndOtherExits) {
    const std::string usage_head = "credscribe2: usage: credscribe2 [-v] [-c [-p] [-n]] [-d]";
    const std::vector<std::vector<std::string>> bad = {
        {"-c", "-d", "u"}, {"-d", "-c", "u"}, {}, {"u", "v"}, {"-h", "u"}, {"-x", "u"},
    };
    for (const auto &args : bad) {
        auto r = scribe(args);
        EXPECT_EQ(r.code, 1) << args.size();
        EXPECT_NE(r.err.find(usage_head), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\t-v\tprint version numbers and exit\n"), std::string::npos);
    }
    EXPECT_FALSE(testkit::path_exists(db));
    auto r = scribe({"-c", "-c", "-f", db, "-u", "lab", "u"}, "pw");
    EXPECT_EQ(r.code, 0) << r.err;
    r = scribe({"-a", "x/y", "-f", db, "u"}, "pw");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "appname must not contain /\n");
    r = scribe({"-v"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("LibMechkit version 1.0.0"), std::string::npos) << r.err;
    // Without -u the realm is the host's name.
    r = scribe({"-f", db, "hostuser"}, "pw");
    ASSERT_EQ(r.code, 0) << r.err;
    bool found = false;
    for (const auto &k : keys()) found = found || k.rfind(std::string("hostuser") + '\0', 0) == 0;
    EXPECT_TRUE(found);
}

}  // namespace
