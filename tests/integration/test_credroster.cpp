// credroster2 on the command line, against real Berkeley DB files; lines
// that reach only the system log are read through the preloaded shim.
#include "mechkit_test_support.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mktest::key_of;
using mktest::raw_put;

const char *NOTICE =
    "\nThis product includes software developed by the credgated project\n"
    "and its contributors (the credgated authors).\n\n";

std::string usage_text(bool unrecognized) {
    std::string t = std::string(NOTICE) +
                    "credroster2: usage: credroster2 [-v] [[-f] credvault]\n"
                    "\t-f credvault\tuse given file as credvault\n"
                    "\t-v\tprint version numbers and exit\n";
    if (unrecognized) t += "Unrecognized command line option\n";
    return t;
}

// Gives each test its own directory, database path and log file. dir must be declared first, as db
// and syslog are built from it. The database itself is not created here; a test that needs one
// calls fill, raw_put or raw_create.
struct Roster {
    testkit::TempDir dir{"crt"};
    std::string db = dir.file("credvault2");
    std::string syslog = dir.file("syslog");

    testkit::RunResult run(std::vector<std::string> args) {
        std::vector<std::string> argv = {testkit::build_path("CREDROSTER_BIN")};
        argv.insert(argv.end(), args.begin(), args.end());
        // The preloaded shim puts system log lines into the file that log() reads, and the plug-in
        // path points at the test plug-ins from the build.
        return testkit::run(
            argv, {"LD_PRELOAD=" + testkit::build_path("SYSLOG_SHIM_LIB"),
                   "CREDGATED_SYSLOG_FILE=" + syslog,
                   "MECHKIT_PLUGIN_PATH=" + testkit::build_path("MECHKIT_TEST_PLUGIN_DIR")});
    }
    std::string log() const { return testkit::read_file(syslog); }
};

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Covers two properties of one user, one user in two realms, and an empty realm. The values begin
// with VALUE, so a search for that word shows whether one has leaked into a listing.
void fill(const std::string &db) {
    raw_put(db, key_of("alice", "lab", "userPassword"), "VALUE-one");
    raw_put(db, key_of("alice", "lab", "krosaslsecretPLAIN"), "VALUE-two");
    raw_put(db, key_of("alice", "other", "userPassword"), "VALUE-three");
    raw_put(db, key_of("bob", "", "userPassword"), "VALUE-four");
}

// Must stay in sorted order, since it is compared with the result of sorted_lines.
const std::vector<std::string> FILLED = {"alice@lab: krosaslsecretPLAIN", "alice@lab: userPassword",
                                         "alice@other: userPassword", "bob@: userPassword"};

TEST(Credroster, ListsEveryRecordInEitherArgumentForm) {
    Roster r;
    fill(r.db);
    for (auto args : {std::vector<std::string>{r.db}, std::vector<std::string>{"-f", r.db}}) {
        auto res = r.run(args);
        EXPECT_EQ(res.code, 0) << res.err;
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(sorted_lines(res.out), FILLED);
        EXPECT_EQ(res.out.find("VALUE"), std::string::npos);  // never a value
    }
    // The order is the file's cursor order.
    auto res = r.run({r.db});
    std::string expect;
    for (const auto &rec : mktest::raw_records(r.db)) {
        const std::string &k = rec.first;
        // Splits a stored key at its two NULs: for alice, lab and userPassword a is 5 and b is 9,
        // so the realm is the 3 bytes from 6 and the property starts at 10.
        size_t a = k.find('\0'), b = k.find('\0', a + 1);
        expect += k.substr(0, a) + "@" + k.substr(a + 1, b - a - 1) + ": " + k.substr(b + 1) + "\n";
    }
    EXPECT_EQ(res.out, expect);
}

TEST(Credroster, UsageErrorsAndHelp) {
    Roster r;
    fill(r.db);
    // Every case must end with status 1 and the whole usage text on standard error; the flag tells
    // whether the line about an unrecognized option is expected at its end.
    struct Case {
        std::vector<std::string> args;
        bool unrecognized;
    } cases[] = {
        {{"a", "b"}, false},  // leftovers
        {{"-f", r.db, "extra"}, false},
        {{"-h"}, false},
        {{"-x"}, true},
        {{"-?"}, true},
        {{"-x", "-h"}, false},  // -h clears the flag
        {{"-h", "-x"}, true},   // the later of the two decides
        {{"-f"}, true},         // missing argument
        {{"-"}, false},         // one argument, but it begins with "-"
    };
    for (const auto &c : cases) {
        auto res = r.run(c.args);
        EXPECT_EQ(res.code, 1) << c.args[0];
        EXPECT_EQ(res.err, usage_text(c.unrecognized)) << c.args[0];
        EXPECT_EQ(res.out, "");
    }
}

TEST(Credroster, VersionIsActedOnInOrder) {
    Roster r;
    const std::string version = std::string(NOTICE) +
                                "Built against SASL API version 1.0.0\n"
                                "LibMechkit version 1.0.0 by \"the credgated project\"\n";
    // -v acts as soon as it is reached: an -x before it has not yet ended the run, and what
    // follows it no longer matters. So all four forms give the same text and status 0.
    for (auto args :
         {std::vector<std::string>{"-v"}, std::vector<std::string>{"-x", "-v"},
          std::vector<std::string>{"-v", "-x"}, std::vector<std::string>{"-v", "a", "b"}}) {
        auto res = r.run(args);
        EXPECT_EQ(res.code, 0);
        EXPECT_EQ(res.err, version);
        EXPECT_EQ(res.out, "");
    }
}

TEST(Credroster, EmptyAndMissingDatabases) {
    Roster r;
    mktest::raw_create(r.db);
    auto res = r.run({r.db});
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");

    // Files that are no database, said as credscribe2 says it, with no name
    // of the layer's insides; the file as it was.
    testkit::write_file(r.dir.file("junk"), "not a database\n");
    testkit::write_file(r.dir.file("empty"), "");
    testkit::write_file(r.dir.file("bad\nname"), "not a database either\n");
    struct Case {
        std::string path, err;
    } cases[] = {
        {r.dir.file("missing"), "credroster2: cannot read " + r.dir.file("missing") +
                                    ": No such file or directory\nlistusers failed\n"},
        {r.dir.file("junk"), "credroster2: " + r.dir.file("junk") +
                                 " is not a user database (a Berkeley DB hash file): "},
        {r.dir.file("empty"),
         "credroster2: " + r.dir.file("empty") + " is empty, not a user database\n"},
        {r.dir.path, "credroster2: " + r.dir.path + " is a directory, not a user database\n"},
        // A value from outside (here the path) is escaped.
        {r.dir.file("bad\nname"), "credroster2: " + r.dir.path +
                                      "/bad\\x0aname is not a user database (a Berkeley DB "
                                      "hash file): "},
        {r.dir.file("gone\nname"), "credroster2: cannot read " + r.dir.path +
                                       "/gone\\x0aname: No such file or directory\n"
                                       "listusers failed\n"},
    };
    for (const auto &c : cases) {
        std::string before =
            testkit::path_exists(c.path) && c.path != r.dir.path ? testkit::read_file(c.path) : "";
        res = r.run({c.path});
        EXPECT_EQ(res.code, 1) << c.path;
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err.rfind(c.err, 0), 0u) << res.err;
        EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'),
                  std::count(c.err.begin(), c.err.end(), '\n') + (c.err.back() == '\n' ? 0 : 1))
            << res.err;
        EXPECT_EQ(res.err.find("_credvault"), std::string::npos) << res.err;
        if (c.path != r.dir.path && testkit::path_exists(c.path)) {
            EXPECT_EQ(testkit::read_file(c.path), before);
        }
    }
    EXPECT_FALSE(testkit::path_exists(r.dir.file("missing")));
    EXPECT_EQ(testkit::count_lines(r.log(), "looking for plug-ins"), 0);
}

TEST(Credroster, MalformedKeysAreLoggedAndSkipped) {
    Roster r;
    fill(r.db);
    // The length is needed because a string made from the literal alone would end at the first
    // NUL. This key has one NUL and the next has three, where a valid key has two; hence the two
    // Bad Key lines expected below.
    raw_put(r.db, std::string("only\0one", 8), "x");
    raw_put(r.db, std::string("a\0b\0c\0d", 7), "x");
    // This key is refused by _credvault_parse_key, after it has been fetched, so only this record
    // is skipped and the walk goes on.
    raw_put(r.db, key_of(std::string(16384, 'u'), "lab", "p"), "x");
    raw_put(r.db, key_of("evil\nuser", "lab\x1b[0m", "p"), "x");
    auto res = r.run({r.db});
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(testkit::count_lines(res.err, "credroster2: Bad Key in _credvault_parse_key"), 2);
    auto lines = sorted_lines(res.out);
    std::vector<std::string> expect = FILLED;
    // A stored line feed or escape sequence cannot forge or hide a line.
    expect.push_back("evil\\x0auser@lab\\x1b[0m: p");
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(lines, expect);
    std::string log = r.log();
    for (const auto &line : sorted_lines(log))
        EXPECT_EQ(line.rfind("3 ", 0), 0u) << line;  // LOG_ERR
    EXPECT_EQ(testkit::count_lines(log, "Bad Key in _credvault_parse_key"), 2);
    EXPECT_EQ(testkit::count_lines(log, "Key is too large in _credvault_parse_key"), 1);
}

TEST(Credroster, OverlongKeyEndsTheWalkWithStatusZero) {
    Roster r;
    // At 40000 bytes the failure comes from _credvault_getnextkey, before there is a key to parse,
    // so the walk stops instead of skipping the record. The status stays 0 all the same.
    raw_put(r.db, std::string(40000, 'k'), "x");
    auto res = r.run({r.db});
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.err, "credroster2: Key is too large in _credvault_getnextkey\n");
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(testkit::count_lines(r.log(), "Key is too large in _credvault_getnextkey"), 1);
}

// The plug-in directory from the environment is honoured in an ordinary
// program and ignored in a set-group-id one. A shared object named like a
// plug-in shows whether the loader opened it (its constructor leaves a file).
TEST(Credroster, PluginEnvironmentIgnoredWhenSetGroupId) {
    Roster r;
    mktest::raw_create(r.db);
    testkit::TempDir pdir{"crp"};
    testkit::write_file(pdir.file("mechkit-probe.so"),
                        testkit::read_file(testkit::build_path("MECHKIT_FOREIGN_LIB")), 0755);
    std::string touch = r.dir.file("probe-loaded");
    std::string prog = r.dir.file("credroster2");
    // Works on a copy, since group and mode are changed below and the built program must keep its
    // own.
    testkit::write_file(prog, testkit::read_file(testkit::build_path("CREDROSTER_BIN")), 0755);
    std::vector<std::string> env = {"LD_PRELOAD=", "MECHKIT_PLUGIN_PATH=" + pdir.path,
                                    "MECHKIT_FOREIGN_TOUCH=" + touch};

    // The ordinary run comes first to prove that the probe does leave its file when opened;
    // without that, the absence checked at the end would mean nothing.
    auto res = testkit::run({prog, r.db}, env);
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_TRUE(testkit::path_exists(touch));
    // Left in place, the file from the first run would look like a load in the second.
    unlink(touch.c_str());

    // The set-group-id bit changes nothing for a process whose group is already 65534, so that
    // case is skipped. chown goes before chmod because changing a file's group can clear the bit.
    if (getegid() == 65534 || chown(prog.c_str(), static_cast<uid_t>(-1), 65534) != 0 ||
        chmod(prog.c_str(), 02755) != 0)
        GTEST_SKIP() << "cannot make a set-group-id copy here";
    res = testkit::run({prog, r.db}, env);
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_FALSE(testkit::path_exists(touch));
}

}  // namespace

// A damaged file is refused whole, with status 1, before any key is walked:
// a file cut short as a failed copy leaves it, and one with a page overwritten.
TEST(Credroster, DamagedFilesAreRefusedBeforeTheWalk) {
    Roster r;
    for (int i = 0; i < 300; ++i)
        raw_put(r.db, key_of("user" + std::to_string(i), "lab", "userPassword"), "VALUE");
    const std::string good = testkit::read_file(r.db);
    ASSERT_GT(good.size(), 3 * 4096u);
    std::string overwritten = good;
    for (size_t i = 4096; i < 4096 + 64; ++i) overwritten[i] = '\xff';
    const struct {
        std::string bytes;
        std::string line;
    } cases[] = {
        // Cut short: Berkeley DB will not even open it.
        {good.substr(0, good.size() - 1000),
         "credroster2: " + r.db + " is not a user database (a Berkeley DB hash file): "},
        {overwritten, "credroster2: credvault " + r.db + " is damaged: "},
    };
    for (const auto &c : cases) {
        testkit::write_file(r.db, c.bytes, 0600);
        auto res = r.run({r.db});
        EXPECT_EQ(res.code, 1);
        EXPECT_EQ(res.out, "");
        EXPECT_NE(res.err.find(c.line), std::string::npos) << res.err;
    }
    EXPECT_NE(r.run({r.db}).err.find("credroster2: the file is damaged; nothing listed\n"),
              std::string::npos);
    testkit::write_file(r.db, good, 0600);
    EXPECT_EQ(r.run({r.db}).code, 0);
}
