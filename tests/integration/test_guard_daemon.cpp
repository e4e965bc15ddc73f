// What wrong passwords cost, through the real daemon: the failure delay
// served while the same process answers others, the per-login penalty, the
// negative cache counted at a real slapd, and the admission of uncached
// checks (one login's many connections, one uid's flood beside another).
// The daemon's settings file sits at its built-in path, so each daemon runs
// in a private mount namespace with a directory of the test's own over it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "slapd.h"
#include "testkit.h"

using namespace testkit;

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

const std::string kGuardFile = CREDGATED_TEST_GUARD_FILE;
const std::string kGuardDir = kGuardFile.substr(0, kGuardFile.rfind('/'));

// Runs d with `settings` as its daemon settings file.
void with_settings(Daemon &d, const std::string &settings) {
    std::string over = d.dir.file("etc");
    mkdir(over.c_str(), 0755);
    write_file(over + "/" + kGuardFile.substr(kGuardDir.size() + 1), settings, 0644);
    d.prefix = bind_mount_prefix(over, kGuardDir);
}

struct Timed {
    std::string reply;
    long ms = 0;
};

Timed timed(const std::string &sock, const std::string &user, const std::string &pw) {
    auto t0 = clock_type::now();
    Timed t;
    t.reply = query(sock, user, pw, "imap", "", 20000);
    t.ms = ms_since(t0);
    return t;
}

// Reads one counted reply from fd; "<none>" when the daemon closed first.
std::string reply_on(int fd, int timeout_ms) {
    std::string got;
    auto t0 = clock_type::now();
    while (ms_since(t0) < timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[600];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() < 2) continue;
        size_t want = (static_cast<size_t>(static_cast<unsigned char>(got[0])) << 8) |
                      static_cast<unsigned char>(got[1]);
        if (got.size() >= 2 + want) return got.substr(2, want);
    }
    return "<none>";
}

struct GuardDaemon : ::testing::Test {
    TempDir acc{"cga"};
    NssFiles nss{acc.path};
    static void SetUpTestSuite() { become_subreaper(); }
    void SetUp() override {
        struct stat st;
        if (stat(kGuardDir.c_str(), &st) != 0) GTEST_SKIP() << kGuardDir << " does not exist";
    }
    bool start(Daemon &d, const std::string &settings, std::vector<std::string> args) {
        with_settings(d, settings);
        d.env = nss.env();
        std::vector<std::string> a = {"-a", "getpwent"};
        a.insert(a.end(), args.begin(), args.end());
        return d.start(a);
    }
};

}  // namespace

// A definite refusal waits out the delay while the same serving process
// answers another connection at once: in a pool of one, and with -n 0.
TEST_F(GuardDaemon, FailureDelayHoldsNoProcess) {
    nss.write({{"alice", crypt_hash("wonderland", "$1$"), ""},
               {"bob", crypt_hash("builder", "$1$"), ""}});
    for (const std::vector<std::string> &model :
         {std::vector<std::string>{"-n", "1"}, {"-n", "0"}}) {
        SCOPED_TRACE(model[1]);
        Daemon d;
        ASSERT_TRUE(start(d, "failure_delay: 800\n", model)) << d.stderr_text();
        Timed wrong, right, unknown;
        std::thread a([&] { wrong = timed(d.socket(), "alice", "guess"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        right = timed(d.socket(), "bob", "builder");
        unknown = timed(d.socket(), "nobody-here", "x");
        a.join();
        EXPECT_EQ(wrong.reply, "NO Incorrect password");
        EXPECT_GE(wrong.ms, 780);
        EXPECT_LT(wrong.ms, 3000);
        EXPECT_EQ(right.reply, "OK");
        EXPECT_LT(right.ms, 500) << "the delay held the serving process";
        EXPECT_EQ(unknown.reply, "NO Invalid username");  // an unknown user waits too
        EXPECT_GE(unknown.ms, 780);
        EXPECT_EQ(d.stop(), 0);
    }
}

// Repeated failures of one login double its delay up to the cap; a success
// resets it; a repeat of a password already refused (a negative-cache hit)
// is answered after the current delay without raising it; other logins keep
// the base delay.
TEST_F(GuardDaemon, PenaltyDoublesUpToItsCapAndResets) {
    nss.write({{"alice", crypt_hash("wonderland", "$1$"), ""},
               {"bob", crypt_hash("builder", "$1$"), ""}});
    Daemon d;
    ASSERT_TRUE(start(d,
                      "failure_delay: 100\npenalty_max: 800\npenalty_window: 60\n"
                      "negative_lifetime: 60\n",
                      {"-n", "2", "-c"}))
        << d.stderr_text();
    struct Step {
        const char *user, *password;
        long delay;  // ms the reply is expected to wait; 0 for "OK"
    } steps[] = {
        {"alice", "w1", 100}, {"alice", "w2", 200},       {"alice", "w3", 400},
        {"alice", "w4", 800}, {"alice", "w5", 800},       {"bob", "b1", 100},
        {"alice", "w5", 800},  // a repeat: no raise
        {"alice", "w6", 800}, {"alice", "wonderland", 0}, {"alice", "w7", 100},
        {"alice", "w7", 100},  // a repeat again
        {"alice", "w8", 200},
    };
    for (const Step &s : steps) {
        Timed t = timed(d.socket(), s.user, s.password);
        SCOPED_TRACE(std::string(s.user) + "/" + s.password);
        if (s.delay == 0) {
            EXPECT_EQ(t.reply, "OK");
            EXPECT_LT(t.ms, 90);
        } else {
            EXPECT_EQ(t.reply, "NO Incorrect password");
            EXPECT_GE(t.ms, s.delay - 10);
            EXPECT_LT(t.ms, s.delay + 400);
        }
    }
    EXPECT_EQ(d.stop(), 0);
}

// A uid's parked replies in one process are bounded: beyond the bound its
// further checks wait until a reply has gone out, so a wide spray waits out
// every delay; every connection still gets its refusal within its deadline,
// and another uid is served meanwhile.
TEST_F(GuardDaemon, ParkedRepliesAreBoundedPerUid) {
    nss.write({{"alice", crypt_hash("wonderland", "$1$"), ""}});
    Daemon d;
    ASSERT_TRUE(start(d, "failure_delay: 2000\n", {"-n", "1"})) << d.stderr_text();
    ASSERT_EQ(chmod(d.dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(d.run_path.c_str(), 0755), 0);
    constexpr int N = 24;  // beyond the 16 one uid may park in one process
    std::vector<Timed> out(N);
    std::vector<std::thread> ts;
    for (int i = 0; i < N; ++i)
        ts.emplace_back([&, i] {
            out[static_cast<size_t>(i)] = timed(d.socket(), "alice", "w" + std::to_string(i));
        });
    // Another uid, meanwhile: answered at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int fd = connect_as(54323, d.socket());
    ASSERT_GE(fd, 0);
    auto t0 = clock_type::now();
    std::string req = request_bytes("alice", "wonderland", "imap", "");
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(reply_on(fd, 10000), "OK");
    EXPECT_LT(ms_since(t0), 1000);
    close(fd);
    for (auto &t : ts) t.join();
    int first_wave = 0, second_wave = 0;
    for (const Timed &t : out) {
        EXPECT_EQ(t.reply, "NO Incorrect password");
        if (t.ms >= 1900 && t.ms < 3500) ++first_wave;
        if (t.ms >= 3800 && t.ms < 9600) ++second_wave;
    }
    EXPECT_EQ(first_wave, 16);
    EXPECT_EQ(second_wave, N - 16);
    EXPECT_EQ(d.stop(), 0);
}

// With no settings file the daemon answers as it always has: no delay.
TEST_F(GuardDaemon, NoSettingsNoDelay) {
    nss.write({{"alice", crypt_hash("wonderland", "$1$"), ""}});
    Daemon d;
    d.env = nss.env();
    ASSERT_TRUE(d.start({"-a", "getpwent", "-n", "1", "-c"})) << d.stderr_text();
    for (int i = 0; i < 3; ++i) {
        Timed t = timed(d.socket(), "alice", "guess");
        EXPECT_EQ(t.reply, "NO Incorrect password");
        EXPECT_LT(t.ms, 300);
    }
    EXPECT_EQ(d.stop(), 0);
}

// A settings file with a bad value stops the start with a clear line.
TEST_F(GuardDaemon, BadSettingStopsTheStart) {
    struct {
        const char *content, *line;
    } cases[] = {
        {"failure_delay: soon\n", "failure_delay: not a whole number from 0 to 8000"},
        {"penalty_max: 90000\n", "penalty_max: not a whole number from 0 to 8000"},
        {"failure_delay 100\n", "could not read the daemon settings file"},
    };
    for (const auto &c : cases) {
        Daemon d;
        EXPECT_FALSE(start(d, c.content, {"-n", "1"})) << c.content;
        EXPECT_EQ(d.first_status, 1) << c.content;
        EXPECT_NE(d.stderr_text().find(c.line), std::string::npos) << d.stderr_text();
    }
}

// A password changed at its source works once the negative lifetime is
// over, and not before: the refusal is remembered, never beyond it.
TEST_F(GuardDaemon, ChangedPasswordWorksAfterTheNegativeLifetime) {
    nss.write({{"alice", crypt_hash("wonderland", "$1$"), ""}});
    Daemon d;
    ASSERT_TRUE(start(d, "negative_lifetime: 2\n", {"-n", "2", "-c"})) << d.stderr_text();
    EXPECT_EQ(query(d.socket(), "alice", "new-secret"), "NO Incorrect password");
    auto t0 = clock_type::now();
    nss.write({{"alice", crypt_hash("new-secret", "$1$"), ""}});
    EXPECT_EQ(query(d.socket(), "alice", "new-secret"), "NO Incorrect password");
    EXPECT_TRUE(wait_until([&] { return query(d.socket(), "alice", "new-secret") == "OK"; }, 6000));
    EXPECT_GE(ms_since(t0), 1500);
    EXPECT_EQ(query(d.socket(), "alice", "wonderland"), "NO Incorrect password");
    EXPECT_EQ(d.stop(), 0);
}

namespace {
// A figure of `credgatedctl stats`: the number ending the line that starts
// with label; -1 when there is none.
long ctl_figure(const Daemon &d, const std::string &label) {
    RunResult r = run({build_path("CREDGATEDCTL_BIN"), "-m", d.run_path, "stats"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(label, 0) == 0) return std::stol(line.substr(line.find_last_of(' ') + 1));
    return -1;
}
}  // namespace

// A flush forgets remembered refusals too, so a password just made right
// works at once; the counters show the negative hits and the delays.
TEST_F(GuardDaemon, FlushForgetsRefusalsAndTheCountersShowThem) {
    nss.write({{"alice", crypt_hash("wonderland", "$1$"), ""}});
    Daemon d;
    ASSERT_TRUE(start(d, "negative_lifetime: 600\nfailure_delay: 50\n", {"-n", "2", "-c"}))
        << d.stderr_text();
    EXPECT_EQ(query(d.socket(), "alice", "new-secret"), "NO Incorrect password");
    nss.write({{"alice", crypt_hash("new-secret", "$1$"), ""}});
    EXPECT_EQ(query(d.socket(), "alice", "new-secret"), "NO Incorrect password");
    EXPECT_EQ(ctl_figure(d, "negative cache hits"), 1);
    EXPECT_EQ(ctl_figure(d, "delayed replies"), 2);
    EXPECT_EQ(ctl_figure(d, "negative cache entries"), 1);
    RunResult f = run({build_path("CREDGATEDCTL_BIN"), "-m", d.run_path, "flush", "alice"});
    EXPECT_EQ(f.code, 0) << f.out << f.err;
    EXPECT_EQ(ctl_figure(d, "negative cache entries"), 0);
    EXPECT_EQ(query(d.socket(), "alice", "new-secret"), "OK");
    EXPECT_EQ(d.stop(), 0);
}

namespace {
struct GuardLdap : GuardDaemon {
    slapd::Server server;
    void SetUp() override {
        GuardDaemon::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(server.setup(slapd::standard_ldif()));
    }
    bool start_ldap(Daemon &d, const std::string &settings, const std::string &conf,
                    std::vector<std::string> args) {
        with_settings(d, settings);
        std::string path = d.dir.file("credgated.conf");
        write_file(path,
                   "ldap_servers: " + server.uri() + "\nldap_bind_dn: " + slapd::READER_DN +
                       "\nldap_bind_pw: " + slapd::READER_PW +
                       "\nldap_search_base: dc=example,dc=com\n" + conf,
                   0600);
        d.env = {"LDAPNOINIT=1"};
        std::vector<std::string> a = {"-a", "ldap", "-O", path};
        a.insert(a.end(), args.begin(), args.end());
        return d.start(a);
    }
};
}  // namespace

// The negative cache, counted at the directory: a repeated wrong password
// binds once per lifetime, a right one still binds and passes beside it, a
// wrong one is never taken for right, and a time-out is not remembered.
TEST_F(GuardLdap, RepeatedWrongPasswordReachesTheDirectoryOnce) {
    Daemon d;
    ASSERT_TRUE(start_ldap(d, "negative_lifetime: 60\n", "ldap_timeout: 1\n", {"-n", "3", "-c"}))
        << d.stderr_text();
    // The user's own binds: the directory's own count of password checks.
    auto binds = [&] {
        return count_lines(server.log(),
                           "BIND dn=\"uid=alice,ou=people,dc=example,dc=com\" method=128");
    };
    int binds0 = binds();
    struct {
        const char *user, *password, *reply;
        int new_binds;
    } steps[] = {
        {"alice", "Wrong-Guess-0", "NO", 1}, {"alice", "Wrong-Guess-0", "NO", 0},
        {"alice", "Wrong-Guess-0", "NO", 0}, {"alice", slapd::ALICE_PW, "OK", 1},
        {"alice", "Wrong-Guess-0", "NO", 0}, {"alice", slapd::ALICE_PW, "OK", 0},
        {"alice", "Wrong-Guess-1", "NO", 1}, {"alice", "Wrong-Guess-1", "NO", 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.user) + "/" + s.password);
        std::string r = query(d.socket(), s.user, s.password);
        EXPECT_EQ(r.substr(0, 2), s.reply) << r;
        // A bind shows in slapd's log a moment after its answer.
        EXPECT_TRUE(wait_until([&] { return binds() >= binds0 + s.new_binds; }, 3000));
        EXPECT_EQ(binds(), binds0 + s.new_binds);
        binds0 = binds();
    }
    // A refusal for want of an answer is not the directory's verdict.
    server.pause();
    EXPECT_EQ(query(d.socket(), "carol", slapd::CAROL_PW).substr(0, 2), "NO");
    server.resume();
    EXPECT_EQ(query(d.socket(), "carol", slapd::CAROL_PW), "OK");
    EXPECT_EQ(d.stop(), 0);
}

// At most a few uncached checks of one login run at once: of eight requests
// of one login against a stalled directory, four wait for a second time-out,
// while eight of eight different logins are answered in one.
TEST_F(GuardLdap, OneLoginsConnectionsTakeTurns) {
    Daemon d;
    ASSERT_TRUE(start_ldap(d, "login_checks: 4\n", "ldap_timeout: 2\n", {"-n", "8"}))
        << d.stderr_text();
    ASSERT_EQ(query(d.socket(), "alice", slapd::ALICE_PW), "OK");
    server.pause();
    auto wave = [&](bool one_login) {
        std::vector<Timed> out(8);
        std::vector<std::thread> ts;
        const char *users[] = {"alice", "bob", "carol", "dave", "erin", "frank", "boss", "dup"};
        for (size_t i = 0; i < out.size(); ++i)
            ts.emplace_back([&, i] {
                out[i] = timed(d.socket(), one_login ? "alice" : users[i], "Any-Pass-1");
            });
        for (auto &t : ts) t.join();
        int late = 0;
        for (const Timed &t : out) {
            EXPECT_EQ(t.reply.substr(0, 2), "NO");
            if (t.ms > 3000) ++late;
        }
        return late;
    };
    // A process that took two connections answers its second after two
    // time-outs: allow for one or two such.
    EXPECT_GE(wave(true), 4);
    EXPECT_LE(wave(false), 2);
    server.resume();
    EXPECT_EQ(d.stop(), 0);
}

// One local user's flood of slow uncached checks does not make another
// user's request wait behind it: the other uid is served next, well before
// the flood is through. A uid alone still has every process.
TEST_F(GuardDaemon, OneUidsFloodBesideAnother) {
    // About 100 ms of CPU a check.
    const std::string slow = crypt_hash("right", "$5$", 400000);
    std::vector<NssAccount> accounts;
    for (int i = 0; i < 24; ++i) accounts.push_back({"u" + std::to_string(i), slow, ""});
    accounts.push_back({"other", slow, ""});
    nss.write(accounts);
    Daemon d;
    ASSERT_TRUE(start(d, "", {"-n", "4"})) << d.stderr_text();
    ASSERT_EQ(chmod(d.dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(d.run_path.c_str(), 0755), 0);
    // Unloaded: one check of the other uid.
    int fd = connect_as(54322, d.socket());
    ASSERT_GE(fd, 0);
    auto t0 = clock_type::now();
    std::string req = request_bytes("other", "right", "imap", "");
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_EQ(reply_on(fd, 10000), "OK");
    long alone = ms_since(t0);
    close(fd);

    // The flood: 24 wrong passwords from this uid at once, then the other's.
    std::vector<Timed> flood(24);
    std::vector<std::thread> ts;
    auto f0 = clock_type::now();
    for (size_t i = 0; i < flood.size(); ++i)
        ts.emplace_back([&, i] { flood[i] = timed(d.socket(), "u" + std::to_string(i), "wrong"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fd = connect_as(54322, d.socket());
    ASSERT_GE(fd, 0);
    t0 = clock_type::now();
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string other = reply_on(fd, 10000);
    long beside = ms_since(t0);
    close(fd);
    for (auto &t : ts) t.join();
    long flood_ms = ms_since(f0);
    EXPECT_EQ(other, "OK");
    for (const Timed &t : flood) EXPECT_EQ(t.reply, "NO Incorrect password");
    // Served next, not behind the flood (the bench measures it beside its
    // unloaded time; here the host's load would blur that).
    EXPECT_LT(beside, flood_ms / 2) << "alone " << alone << " ms, flood " << flood_ms << " ms";
    EXPECT_EQ(d.stop(), 0);
}
