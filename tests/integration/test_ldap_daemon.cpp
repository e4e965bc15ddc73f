// The ldap mechanism through the real daemon against a real slapd: the three
// methods, logins with domains and realms, groups, StartTLS, the retry after
// a restarted server, duplicates, a broken or missing settings file and the
// reuse of one connection per serving process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "slapd.h"
#include "testkit.h"

using namespace testkit;

namespace {

// "NO" for any refusal, whatever its reason; other replies as they are. The
// reasons of each class are held by EachRefusalLogsItsCause.
std::string verdict_of(const std::string &reply) {
    return reply.rfind("NO ", 0) == 0 ? "NO" : reply;
}

// Starts the credgated daemon with "-a ldap" and checks both the replies its clients get and the
// lines left in the logs. The tests share one fixture: settings() builds the configuration text,
// start() writes it and launches a Daemon, and check() sends logins one after another. The
// directory comes from slapd::shared(), but a test that changes entries, pauses a directory or
// needs TLS sets up a slapd::Server of its own. Counts of daemon log lines are taken after stop().
// The last part crosses a table of group settings with the three authentication methods.
struct Subreaper : ::testing::Environment {
    void SetUp() override { become_subreaper(); }
};
// The initializer runs before main, so the environment is registered in time for RUN_ALL_TESTS and
// its SetUp runs ahead of the first test. GoogleTest owns the object from here on, so nothing here
// may delete it.
const auto *subreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

// expect_secret_free looks for exactly these strings. The wrong guess is listed as well, so a
// refused password that reaches a log fails a test just as an accepted one does. A new password
// used in these tests counts only once it is added here.
const std::vector<std::string> SECRETS = {slapd::READER_PW, slapd::ALICE_PW, slapd::BOB_PW,
                                          slapd::CAROL_PW,  slapd::DAVE_PW,  slapd::ERIN_PW,
                                          slapd::FRANK_PW,  slapd::BOSS_PW,  "Wrong-Guess-0"};

class LdapDaemon : public ::testing::Test {
  protected:
    // Borrowed from slapd::shared(): the fixture neither frees nor stops it. A test that stops it
    // has to start it again itself.
    slapd::Server *server = nullptr;
    void SetUp() override {
        server = slapd::shared();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so tests may use
        // server without a null check.
        ASSERT_NE(server, nullptr) << "slapd did not start";
    }

    // Settings for the test server and the service account, plus extra lines.
    std::string settings(const std::string &extra, const slapd::Server *s = nullptr) const {
        if (!s) s = server;
        return "ldap_servers: " + s->uri() + "\nldap_bind_dn: " + slapd::READER_DN +
               "\nldap_bind_pw: " + slapd::READER_PW + "\nldap_search_base: dc=example,dc=com\n" +
               extra;
    }
    // Starts a daemon reading conf; args after the ones every test needs.
    static bool start(Daemon &d, const std::string &conf, std::vector<std::string> args = {}) {
        std::string path = d.dir.file("credgated.conf");
        write_file(path, conf, 0600);
        d.env = {"LDAPNOINIT=1"};
        // -V: the mechanism's LOG_DEBUG lines, which some tests read, need it.
        std::vector<std::string> all = {"-a", "ldap", "-O", path, "-V"};
        all.insert(all.end(), args.begin(), args.end());
        if (std::find(args.begin(), args.end(), "-n") == args.end()) {
            all.push_back("-n");
            all.push_back("2");
        }
        return d.start(all);
    }
    static void expect_secret_free(const Daemon &d) {
        std::string logs = d.syslog_text() + d.stderr_text() + read_file(d.log_out());
        for (const auto &s : SECRETS) EXPECT_EQ(logs.find(s), std::string::npos) << s;
    }

    // The start-up check warns once, at LOG_WARNING.
    static void expect_one_warning(const std::string &log, const std::string &path) {
        std::string needle = "auth_ldap_init: LDAP settings file " + path + " cannot be used";
        EXPECT_EQ(count_lines(log, needle), 1) << log;
        size_t at = log.find(needle);
        // The count above has already failed in this case. Returning keeps npos from being used as
        // a position below.
        if (at == std::string::npos) return;
        // Each log line begins with its numeric priority, and LOG_WARNING is 4. In "6 a\n4
        // auth_ldap_init" the newline before the needle is at 3, so the two characters from 4 on
        // are "4 ". Without a newline the needle is on the first line and the text starts at 0.
        size_t line = log.rfind('\n', at);
        EXPECT_EQ(log.substr(line == std::string::npos ? 0 : line + 1, 2), "4 ");
    }

    struct Case {
        const char *user, *password, *want;
        const char *realm = "";
    };
    static void check(const Daemon &d, const std::vector<Case> &cases) {
        for (const auto &c : cases)
            EXPECT_EQ(verdict_of(query(d.socket(), c.user, c.password, "imap", c.realm)), c.want)
                << c.user << " / " << c.password << " / " << c.realm;
    }
};

TEST_F(LdapDaemon, BindMethod) {
    Daemon d;
    ASSERT_TRUE(start(d, settings(""))) << d.stderr_text();
    // testcredgated against it once, as a user would.
    RunResult r = run(
        {build_path("TESTCREDGATED_BIN"), "-u", "alice", "-p", slapd::ALICE_PW, "-f", d.socket()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "0: OK \"Success.\"\n");
    // "a*" is sent with alice's password. If the login reached the search filter unescaped, the
    // star would match her entry and the bind would pass, so "NO" shows that it is taken
    // literally.
    check(d, {{"alice", slapd::ALICE_PW, "OK"},
              {"alice", "Wrong-Guess-0", "NO"},
              {"carol", slapd::CAROL_PW, "OK"},
              {"frank", slapd::FRANK_PW, "OK"},
              {"boss", slapd::BOSS_PW, "OK"},  // anywhere under the base
              {"nobody", "Wrong-Guess-0", "NO"},
              {"a*", slapd::ALICE_PW, "NO"},
              {"nopw", "Wrong-Guess-0", "NO"}});
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d);
}

TEST_F(LdapDaemon, CustomMethodComparesEveryScheme) {
    Daemon d;
    ASSERT_TRUE(start(d, settings("ldap_auth_method: custom\n"))) << d.stderr_text();
    // Here the daemon fetches userPassword and compares it itself. The entry "multi" holds two
    // values, and lak_retrieve returns the last one at the head of its list. Only that one counts,
    // so "second-value" passes and "first-value" does not. In the slapd log, method=128 marks a
    // simple bind, which this method must not make for a user.
    check(d, {{"alice", slapd::ALICE_PW, "OK"},
              {"alice", "Wrong-Guess-0", "NO"},
              {"bob", slapd::BOB_PW, "OK"},
              {"bob", "Bob-Hill-23", "NO"},
              {"carol", slapd::CAROL_PW, "OK"},
              {"carol", "carol-fen-33", "NO"},
              {"dave", slapd::DAVE_PW, "OK"},
              {"erin", slapd::ERIN_PW, "OK"},
              {"erin", slapd::DAVE_PW, "NO"},
              {"frank", slapd::FRANK_PW, "OK"},
              {"multi", "second-value", "OK"},
              {"multi", "first-value", "NO"},
              {"nopw", "Wrong-Guess-0", "NO"}});
    // The users' passwords never went to the directory.
    EXPECT_EQ(count_lines(server->log(), "uid=alice,ou=people,dc=example,dc=com\" method=128"), 0);
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d);
}

TEST_F(LdapDaemon, FastbindMethod) {
    Daemon d;
    ASSERT_TRUE(start(d, settings("ldap_auth_method: fastbind\n"
                                  "ldap_filter: uid=%U,ou=people,dc=example,dc=com\n")))
        << d.stderr_text();
    check(d, {{"alice", slapd::ALICE_PW, "OK"},
              {"alice", "Wrong-Guess-0", "NO"},
              {"alice@example.com", slapd::ALICE_PW, "OK"},
              {"carol", slapd::CAROL_PW, "OK"},
              // A login cannot steer the DN to another entry.
              {"boss,ou=admins", slapd::BOSS_PW, "NO"},
              {"boss", slapd::BOSS_PW, "NO"}});
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d);
}

// The whole password goes to the directory or to the comparison, however
// long the request allows it to be, and no prefix or extension of it passes.
TEST_F(LdapDaemon, LongPasswordsAreProvedWhole) {
    const struct {
        const char *name, *lines;
    } methods[] = {
        {"bind", ""},
        {"fastbind",
         "ldap_auth_method: fastbind\nldap_filter: uid=%U,ou=people,dc=example,dc=com\n"},
        {"custom", "ldap_auth_method: custom\n"},
    };
    for (const auto &m : methods) {
        SCOPED_TRACE(m.name);
        Daemon d;
        ASSERT_TRUE(start(d, settings(m.lines), {"-n", "1"})) << d.stderr_text();
        // Each length has its own entry, named after it: 128 would be the user "len128". The
        // lengths must be at least 1, since the code below takes the last character and n - 1.
        for (size_t n : slapd::LONG_PASSWORD_LENGTHS) {
            const std::string user = "len" + std::to_string(n), pw = slapd::long_password(n);
            std::string other_last = pw;
            // The replacement must differ from the original, so a password that already ends in
            // 'z' gets 'y'. The length stays the same and only the last character is wrong, which
            // a comparison that stops early would miss.
            other_last.back() = other_last.back() == 'z' ? 'y' : 'z';
            std::string prefix = pw.substr(0, n - 1), longer = pw + "Z", cut = pw.substr(0, 127);
            check(d, {{user.c_str(), pw.c_str(), "OK"},
                      {user.c_str(), other_last.c_str(), "NO"},
                      {user.c_str(), prefix.c_str(), "NO"}});
            // Up to 127 characters the cut is the whole password and would rightly pass. From 128
            // on it is a true prefix, and "OK" would mean that something truncates at 127.
            if (n > 127) check(d, {{user.c_str(), cut.c_str(), "NO"}});
            // At 255 the longer password has 256 characters and is still sent. At 256 it would
            // have 257, so that length is left out.
            if (n < 256) check(d, {{user.c_str(), longer.c_str(), "NO"}});
        }
        EXPECT_EQ(d.stop(), 0);
    }
}

// A password changed in the directory, or an entry deleted, counts from the
// next request on, while the serving process keeps its connection.
// Entries whose userPassword the directory's own tool hashed with today's
// schemes (slappasswd with Debian's slapd modules), read by custom: the
// password logs in, the stored text typed as one does not, and a scheme the
// daemon does not know refuses even its own text.
TEST_F(LdapDaemon, CustomMethodTakesTodaysHashes) {
    const std::string pw = "Sea-Glass-41";
    struct Scheme {
        const char *user, *module, *scheme;
    } schemes[] = {
        {"sha512", "pw-sha2.so", "{SSHA512}"},
        {"sha256", "pw-sha2.so", "{SHA256}"},
        {"pbkdf2", "pw-pbkdf2.so", "{PBKDF2-SHA512}"},
        {"argon2", "argon2.so", "{ARGON2}"},
        {"apr1", "pw-apr1.so", "{APR1}"},  // a scheme the daemon does not know
    };
    std::string ldif = slapd::standard_ldif();
    std::vector<std::pair<std::string, std::string>> stored;
    for (const auto &sc : schemes) {
        auto r =
            run({"/usr/sbin/slappasswd", "-o",
                 std::string("module-load=/usr/lib/ldap/") + sc.module, "-h", sc.scheme, "-s", pw});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string value = r.out.substr(0, r.out.find('\n'));
        ASSERT_EQ(value.rfind(sc.scheme, 0), 0u) << value;
        stored.emplace_back(sc.user, value);
        ldif += std::string("dn: uid=") + sc.user + ",ou=people,dc=example,dc=com\n" +
                "objectClass: inetOrgPerson\nuid: " + sc.user + "\ncn: " + sc.user +
                "\nsn: " + sc.user + "\nuserPassword:: " + slapd::base64(value) + "\n\n";
    }
    slapd::Server own;
    ASSERT_TRUE(own.setup(ldif));
    Daemon d;
    ASSERT_TRUE(start(d, settings("ldap_auth_method: custom\n", &own))) << d.stderr_text();
    for (const auto &[user, value] : stored) {
        bool known = user != "apr1";
        check(d, {{user.c_str(), pw.c_str(), known ? "OK" : "NO"},
                  {user.c_str(), (pw + "x").c_str(), "NO"},
                  {user.c_str(), value.c_str(), "NO"}});
    }
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d);
}

// A password changed in the directory, or an entry deleted, counts from the
// next request on, while the serving process keeps its connection.
TEST_F(LdapDaemon, ChangedPasswordAndDeletedEntryCountAtOnce) {
    // A private directory, because the test changes passwords and deletes entries that other tests
    // need in the shared one.
    slapd::Server own;
    ASSERT_TRUE(own.setup(slapd::standard_ldif()));
    // Each method gets a user of its own: the loop ends by deleting the entry, so a user named
    // twice would already be gone in the second round.
    const struct {
        const char *name, *lines, *user, *password;
    } methods[] = {
        {"bind", "", "carol", slapd::CAROL_PW},
        {"fastbind",
         "ldap_auth_method: fastbind\nldap_filter: uid=%U,ou=people,dc=example,dc=com\n", "dave",
         slapd::DAVE_PW},
        {"custom", "ldap_auth_method: custom\n", "erin", slapd::ERIN_PW},
    };
    for (const auto &m : methods) {
        SCOPED_TRACE(m.name);
        const std::string dn = std::string("uid=") + m.user + ",ou=people,dc=example,dc=com";
        const std::string changed = std::string(m.password) + "-new";
        Daemon d;
        ASSERT_TRUE(start(d, settings(m.lines, &own), {"-n", "1"})) << d.stderr_text();
        // With -n 1 the same process serves every request. The second "OK" shows the connection in
        // use before the directory changes under it.
        check(d, {{m.user, m.password, "OK"}, {m.user, m.password, "OK"}});
        ASSERT_TRUE(own.set_password(dn, changed));
        // The old password must fail first and the new one pass on the same daemon. A result or
        // password value kept from the requests above would turn both answers round.
        check(d, {{m.user, m.password, "NO"}, {m.user, changed.c_str(), "OK"}});
        ASSERT_TRUE(own.remove(dn));
        check(d, {{m.user, changed.c_str(), "NO"}});
        EXPECT_EQ(d.stop(), 0);
    }
}

// Milliseconds one request takes, and its reply.
std::string timed_query(const Daemon &d, const char *user, const char *password, long *ms) {
    // steady_clock never jumps when the system time is set, so the limits checked by callers hold.
    // The result is cut to whole milliseconds and written through ms, which must not be null.
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = query(d.socket(), user, password, "imap", "", 20000);
    *ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    return reply;
}

// A directory that accepts and never answers (SIGSTOP): every request is
// answered "NO" within ldap_timeout, five at once too, and the first after
// SIGCONT is served again.
TEST_F(LdapDaemon, StalledServerIsBoundedByTheDeadline) {
    slapd::Server own;
    ASSERT_TRUE(own.setup(slapd::standard_ldif()));
    Daemon d;
    ASSERT_TRUE(start(d, settings("ldap_timeout: 2\n", &own), {"-n", "5"})) << d.stderr_text();
    check(d, {{"alice", slapd::ALICE_PW, "OK"}});
    own.pause();
    std::vector<std::string> replies(5);
    std::vector<long> ms(5);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back(
            [&, i] { replies[i] = timed_query(d, "alice", slapd::ALICE_PW, &ms[i]); });
    for (auto &t : clients) t.join();
    own.resume();
    // A worker may have taken two of the connections before their requests
    // arrived; it then answers the second after two deadlines.
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(verdict_of(replies[i]), "NO") << i;
        EXPECT_LT(ms[i], 5000) << i;
    }
    check(d, {{"alice", slapd::ALICE_PW, "OK"}});
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(count_lines(d.syslog_text(),
                          "refused alice: time-out: no answer within ldap_timeout "
                          "(2 s) from " +
                              own.uri()),
              5)
        << d.syslog_text();
}

// Two servers, the first refusing connections: every request is answered
// by the second at once, with nothing refused. The replies show it: no
// bound on time, which a loaded machine would break.
TEST_F(LdapDaemon, FailoverToTheSecondServer) {
    slapd::Server first, second;
    ASSERT_TRUE(first.setup(slapd::standard_ldif()));
    ASSERT_TRUE(second.setup(slapd::standard_ldif()));
    std::string conf =
        settings("", &first) + "ldap_servers: " + first.uri() + " " + second.uri() + "\n";
    first.stop();
    for (const char *model : {"1", "0"}) {
        SCOPED_TRACE(model);
        int searches = second.searches();
        Daemon d;
        ASSERT_TRUE(start(d, conf, {"-n", model})) << d.stderr_text();
        check(d, {{"alice", slapd::ALICE_PW, "OK"},
                  {"carol", slapd::CAROL_PW, "OK"},
                  {"alice", "Wrong-Guess-0", "NO"}});
        EXPECT_EQ(d.stop(), 0);
        EXPECT_TRUE(wait_until([&] { return second.searches() >= searches + 3; }));
        EXPECT_EQ(count_lines(d.syslog_text(),
                              "lak_authenticate: refused alice: the directory "
                              "refused the bind"),
                  1)
            << d.syslog_text();
    }
}

// Milliseconds since t0.
long since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

// The first of two servers stalls (SIGSTOP: the kernel takes connections,
// nobody answers). The request that finds it so waits out ldap_timeout and
// is refused; from then on every process of the daemon, per-connection
// children and pool workers that still hold a connection to it alike,
// passes it over for the hold-down (twelve times ldap_timeout), and the
// replies show it: a request that tried the stalled server would be refused.
// After the hold-down one request tries it again, and it serves again.
class LdapStalledFirst : public LdapDaemon, public ::testing::WithParamInterface<const char *> {};

TEST_P(LdapStalledFirst, OthersPassItOverUntilTheHoldDownEnds) {
    slapd::Server first, second;
    ASSERT_TRUE(first.setup(slapd::standard_ldif()));
    ASSERT_TRUE(second.setup(slapd::standard_ldif()));
    // ldap_timeout 2, not 1: on a loaded host a warm-up connect must not
    // miss it and hold the first server down before the test begins.
    const long hold_ms = 12 * 2000;
    std::string conf = settings("ldap_auth_method: custom\nldap_timeout: 2\n", &first) +
                       "ldap_servers: " + first.uri() + " " + second.uri() + "\n";
    Daemon d;
    ASSERT_TRUE(start(d, conf, {"-n", GetParam()})) << d.stderr_text();
    // Every serving process holds a connection to the first server.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < 3; ++i)
            clients.emplace_back([&] { check(d, {{"alice", slapd::ALICE_PW, "OK"}}); });
        for (auto &c : clients) c.join();
    }
    const int second_searches = second.searches();
    // carol's searches show the first server serving again: alice's that
    // were under way when it stopped may still be logged after it resumes.
    const auto carol_at = [](const slapd::Server &s) {
        return count_lines(s.log(), "filter=\"(uid=carol)\"");
    };

    first.pause();
    // The first request that reaches the stalled server waits out
    // ldap_timeout and is refused. On a loaded host a pool process may hold
    // its connection to the second server already (a warm-up connect that
    // came late): its answers come first and are right.
    int before_refusal = 0;
    std::string reply;
    while ((reply = query(d.socket(), "alice", slapd::ALICE_PW, "imap", "", 20000)) == "OK" &&
           before_refusal < 3)
        ++before_refusal;
    EXPECT_EQ(reply, "NO directory server unreachable or not answering");
    if (GetParam() == std::string("0")) {
        EXPECT_EQ(before_refusal, 0);
    }
    const auto marked = std::chrono::steady_clock::now();
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(query(d.socket(), "alice", slapd::ALICE_PW, "imap", "", 20000), "OK") << i;
    EXPECT_TRUE(wait_until([&] { return second.searches() >= second_searches + 9; }));
    if (HasFailure()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ADD_FAILURE() << d.syslog_text();
    }
    first.resume();

    // Requests until one reaches the first server again.
    bool back = wait_until(
        [&] {
            EXPECT_EQ(query(d.socket(), "carol", slapd::CAROL_PW, "imap", "", 20000), "OK");
            return carol_at(first) > 0;
        },
        static_cast<int>(hold_ms) + 20000);
    long after = since(marked);
    EXPECT_TRUE(back) << "the first server was never tried again";
    EXPECT_GE(after, hold_ms - 500);
    check(d, {{"alice", slapd::ALICE_PW, "OK"}, {"alice", "Wrong-Guess-0", "NO"}});
    EXPECT_EQ(d.stop(), 0);
    std::string log = d.syslog_text();
    EXPECT_EQ(count_lines(log, "lak_authenticate: refused"), 2) << log;
    EXPECT_EQ(
        count_lines(log, "refused alice: time-out: no answer within ldap_timeout (2 s) from " +
                             first.uri()),
        1)
        << log;
}

INSTANTIATE_TEST_SUITE_P(PerConnectionAndPool, LdapStalledFirst, ::testing::Values("0", "3"));

// slapd closes connections idle for idletimeout seconds. The process then
// connects again to the same, first, server: an idle close is no failure,
// so nothing moves to the second server and nothing is logged as an error,
// however many idle periods pass. The pauses wait for slapd's own log of
// each idle close.
TEST_F(LdapDaemon, IdleClosesKeepTheFirstServer) {
    slapd::Server first, second;
    first.idletimeout = second.idletimeout = 3;
    ASSERT_TRUE(first.setup(slapd::standard_ldif()));
    ASSERT_TRUE(second.setup(slapd::standard_ldif()));
    std::string conf =
        settings("", &first) + "ldap_servers: " + first.uri() + " " + second.uri() + "\n";
    for (const char *model : {"1", "2"}) {
        SCOPED_TRACE(model);
        Daemon d;
        ASSERT_TRUE(start(d, conf, {"-n", model, "-V"})) << d.stderr_text();
        for (int period = 0; period < 3; ++period) {
            SCOPED_TRACE(period);
            check(d, {{"alice", slapd::ALICE_PW, "OK"},
                      {"carol", slapd::CAROL_PW, "OK"},
                      {"alice", "Wrong-Guess-0", "NO"}});
            if (period == 2) break;
            // Every connection the daemon holds is closed for being idle.
            int closes = first.idle_closes();
            ASSERT_TRUE(wait_until(
                [&] { return first.idle_closes() > closes && first.open_connections() == 0; },
                20000))
                << first.log();
        }
        EXPECT_EQ(d.stop(), 0);
        EXPECT_EQ(second.binds(), 0) << d.syslog_text();
        std::string log = d.syslog_text();
        for (const char *level : {"\n0 ", "\n1 ", "\n2 ", "\n3 "})
            EXPECT_EQ(log.find(level), std::string::npos) << log;
        EXPECT_EQ(count_lines(log, "Retrying authentication"), 0) << log;
        EXPECT_GE(count_lines(log, "closed the connection while it was idle"), 2) << log;
    }
}

// The retry after a broken connection has what is left of the request's
// ldap_timeout, not a new one: the relay answers the first bind late and
// cuts the connection at the search, and the retry's connection stalls. A
// fresh deadline for the retry would end the request 1.2 s later.
TEST_F(LdapDaemon, RetryTakesWhatIsLeftOfTheDeadline) {
    slapd::Relay relay(server->port, {{slapd::Relay::CUT, 1200}, {slapd::Relay::STALL}});
    Daemon d;
    ASSERT_TRUE(
        start(d, settings("ldap_timeout: 2\nldap_servers: " + relay.uri() + "\n"), {"-n", "1"}))
        << d.stderr_text();
    long ms = 0;
    EXPECT_EQ(timed_query(d, "alice", slapd::ALICE_PW, &ms),
              "NO directory server unreachable or not answering");
    EXPECT_EQ(relay.accepted(), 2);  // the retry was made
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 2800);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(count_lines(d.syslog_text(), "Retrying authentication"), 1) << d.syslog_text();
}

// Every refusal is "NO" and its class's reason to the client (a wrong
// password and an unknown user read alike), and one line in the log that
// says what happened, at LOG_INFO when it is the user's doing and LOG_ERR
// when the directory or the settings need a look; the daemon's "auth
// failure" line carries the reason.
TEST_F(LdapDaemon, EachRefusalLogsItsCause) {
    const std::string people = ",ou=people,dc=example,dc=com";
    const std::string denied = "NO authentication failed",
                      backend = "NO directory server unreachable or not answering",
                      internal = "NO directory settings or entry unusable",
                      input = "NO login cannot be used with the directory";
    const struct {
        const char *name, *lines, *user, *password;
        std::string cause;
        char priority;
        std::string reply;
    } cases[] = {
        {"wrong password", "", "alice", "Wrong-Guess-0",
         "refused alice: the directory refused the bind as \"uid=alice" + people +
             "\" (Invalid credentials)",
         '6', denied},
        {"wrong password, custom", "ldap_auth_method: custom\n", "alice", "Wrong-Guess-0",
         "refused alice: wrong password: it does not match the stored userPassword", '6', denied},
        {"unknown user", "", "nobody", "Wrong-Guess-0",
         "refused nobody: unknown user: no entry matches (uid=nobody) under "
         "\"dc=example,dc=com\" (scope subtree)",
         '6', denied},
        {"missing base", "ldap_search_base: ou=missing,dc=example,dc=com\n", "alice",
         slapd::ALICE_PW,
         "refused alice: the search base \"ou=missing,dc=example,dc=com\" does not exist (No "
         "such object)",
         '3', denied},
        {"two entries", "ldap_size_limit: 0\n", "dup", slapd::DUP_PW,
         "refused dup: 2 entries match (uid=dup) under \"dc=example,dc=com\" (scope subtree)", '3',
         internal},
        {"service password", "ldap_bind_pw: Wrong-Guess-0\n", "alice", slapd::ALICE_PW,
         "refused alice: the service identity \"cn=reader,dc=example,dc=com\" could not bind "
         "(Invalid credentials); check ldap_bind_dn and ldap_bind_pw",
         '3', internal},
        {"not in group", "ldap_group_dn: cn=mail,ou=groups,dc=example,dc=com\n", "carol",
         slapd::CAROL_PW,
         "refused carol: not in the group: \"uid=carol" + people +
             "\" is not a uniqueMember of \"cn=mail,ou=groups,dc=example,dc=com\"",
         '6', denied},
        {"servers unreachable", "ldap_servers: ldap://127.0.0.1:1/ ldap://127.0.0.1:2/\n", "alice",
         slapd::ALICE_PW,
         "refused alice: directory server unreachable: ldap://127.0.0.1:1/ (Can't contact LDAP "
         "server), ldap://127.0.0.1:2/ (Can't contact LDAP server)",
         '3', backend},
        {"login not text", "", "al\x01ice", slapd::ALICE_PW,
         "refused al\\x01ice: the login, service or realm is not UTF-8 text", '6', input},
        {"login not UTF-8", "", "al\xe9", slapd::ALICE_PW,
         "refused al\\xe9: the login, service or realm is not UTF-8 text", '6', input},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        ASSERT_TRUE(start(d, settings(c.lines), {"-n", "1"})) << d.stderr_text();
        EXPECT_EQ(query(d.socket(), c.user, c.password), c.reply);
        EXPECT_TRUE(d.syslog_has("auth failure:"));
        EXPECT_EQ(d.stop(), 0);
        std::string log = d.syslog_text();
        // One line of the mechanism's at LOG_INFO or above, and the daemon's.
        EXPECT_EQ(count_lines(log, "lak_authenticate: refused"), 1) << log;
        EXPECT_EQ(count_lines(log, "Retrying authentication"), 0) << log;
        EXPECT_EQ(count_lines(log, "[reason=" + c.reply.substr(3) + "]"), 1) << log;
        size_t at = log.find("lak_authenticate: " + c.cause);
        ASSERT_NE(at, std::string::npos) << log;
        size_t line = log.rfind('\n', at);
        EXPECT_EQ(log[line == std::string::npos ? 0 : line + 1], c.priority) << log;
        expect_secret_free(d);
    }
}

TEST_F(LdapDaemon, DomainsAndRealms) {
    // %1 is the last label of the domain and %2 the one before it, so example.com gives
    // dc=example,dc=com and other.org gives dc=other,dc=org, where alice has no entry. The second
    // ldap_search_base replaces the one from settings().
    const std::string conf = settings("ldap_filter: (uid=%U)\nldap_search_base: dc=%2,dc=%1\n");
    {
        Daemon d;
        ASSERT_TRUE(start(d, conf)) << d.stderr_text();
        check(d, {{"alice@example.com", slapd::ALICE_PW, "OK"},
                  {"alice@other.org", slapd::ALICE_PW, "NO"},
                  {"alice", slapd::ALICE_PW, "OK", "example.com"},  // domain from the realm
                  {"alice", slapd::ALICE_PW, "NO", "other.org"},
                  {"alice", slapd::ALICE_PW, "NO"}});
        EXPECT_EQ(d.stop(), 0);
    }
    {
        Daemon d;  // -r joins the realm to the login
        ASSERT_TRUE(start(d, conf, {"-r"})) << d.stderr_text();
        check(d, {{"alice", slapd::ALICE_PW, "OK", "example.com"},
                  {"alice", slapd::ALICE_PW, "NO", "other.org"},
                  {"alice", "Wrong-Guess-0", "NO", "example.com"}});
        EXPECT_EQ(d.stop(), 0);
        // The message prints login, slash, realm. The login already carries the joined realm, so
        // other.org appears twice.
        EXPECT_NE(d.syslog_text().find("Authentication failed for alice@other.org/other.org"),
                  std::string::npos)
            << d.syslog_text();
    }
}

TEST_F(LdapDaemon, GroupChecks) {
    {
        Daemon d;
        ASSERT_TRUE(start(d, settings("ldap_group_dn: cn=mail,ou=groups,dc=example,dc=com\n")))
            << d.stderr_text();
        // carol's password is right, so her "NO" comes from the group check alone. alice is a
        // member, so hers comes from the password.
        check(d, {{"alice", slapd::ALICE_PW, "OK"},
                  {"bob", slapd::BOB_PW, "OK"},
                  {"carol", slapd::CAROL_PW, "NO"},
                  {"alice", "Wrong-Guess-0", "NO"}});
        EXPECT_EQ(d.stop(), 0);
    }
    {
        Daemon d;
        ASSERT_TRUE(start(d, settings("ldap_auth_method: custom\n"
                                      "ldap_group_match_method: filter\n"
                                      "ldap_group_filter: (&(cn=vpn)(member=%D))\n")))
            << d.stderr_text();
        check(d, {{"carol", slapd::CAROL_PW, "OK"},
                  {"alice", slapd::ALICE_PW, "OK"},
                  {"frank", slapd::FRANK_PW, "NO"},
                  {"carol", "Wrong-Guess-0", "NO"}});
        EXPECT_EQ(d.stop(), 0);
        // Four requests, two refusals, one line for each cause: frank has the right password but
        // is not in the group, and carol is in the group but sends a wrong password.
        EXPECT_EQ(count_lines(d.syslog_text(), "Group member check failed (-4)"), 1);
        EXPECT_EQ(count_lines(d.syslog_text(), "Invalid password (-5)"), 1);
    }
}

TEST_F(LdapDaemon, StartTls) {
    slapd::Server tls;
    ASSERT_TRUE(tls.setup(slapd::standard_ldif(), true));
    const std::string tls_lines =
        "ldap_start_tls: on\nldap_tls_check_peer: on\nldap_tls_cacert_file: " + tls.ca_file() +
        "\n";
    {
        Daemon d;
        ASSERT_TRUE(start(d, settings(tls_lines, &tls), {"-n", "1"})) << d.stderr_text();
        int before = tls.connections();
        check(d, {{"alice", slapd::ALICE_PW, "OK"}, {"alice", "Wrong-Guess-0", "NO"}});
        // Kept TLS connections are not taken for closed ones before each use.
        for (int i = 0; i < 5; ++i) check(d, {{"alice", slapd::ALICE_PW, "OK"}});
        EXPECT_EQ(d.stop(), 0);
        EXPECT_GE(count_lines(tls.log(), "STARTTLS"), 1);
        // The service connection, and the users' twice: a wrong password
        // makes the next user bind connect anew.
        EXPECT_EQ(tls.connections(), before + 3) << d.syslog_text();
    }
    {
        Daemon d;  // a server without TLS
        ASSERT_TRUE(start(d, settings(tls_lines))) << d.stderr_text();
        check(d, {{"alice", slapd::ALICE_PW, "NO"}});
        EXPECT_EQ(d.stop(), 0);
        EXPECT_NE(d.syslog_text().find("start tls failed ("), std::string::npos);
    }
    {
        Daemon d;  // a certificate nobody vouches for
        ASSERT_TRUE(start(d, settings("ldap_start_tls: on\nldap_tls_check_peer: on\n", &tls)))
            << d.stderr_text();
        check(d, {{"alice", slapd::ALICE_PW, "NO"}});
        EXPECT_EQ(d.stop(), 0);
    }
}

// A restarted server has closed the connections the process keeps: they are
// made again before use, with no failure, retry or error line.
TEST_F(LdapDaemon, RestartedServerIsConnectedToAgain) {
    Daemon d;
    ASSERT_TRUE(start(d, settings(""), {"-n", "1"})) << d.stderr_text();
    check(d, {{"alice", slapd::ALICE_PW, "OK"}});
    server->stop();
    ASSERT_TRUE(server->start());
    check(d, {{"alice", slapd::ALICE_PW, "OK"}, {"carol", slapd::CAROL_PW, "OK"}});
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(count_lines(d.syslog_text(), "Retrying authentication"), 0) << d.syslog_text();
    EXPECT_EQ(count_lines(d.syslog_text(), "lak_authenticate: refused"), 0) << d.syslog_text();
}

// The service identity's connection and the users' stay open across
// requests, and the service identity is bound once.
TEST_F(LdapDaemon, ConnectionsLastForTheServingProcess) {
    Daemon d;
    ASSERT_TRUE(start(d, settings(""), {"-n", "1"})) << d.stderr_text();
    // The server is shared, so its counters may already be above zero. Only the differences from
    // here on mean anything.
    int before = server->connections(), binds = server->binds();
    for (int i = 0; i < 15; ++i)
        check(d, {{"alice", slapd::ALICE_PW, "OK"}, {"carol", slapd::CAROL_PW, "OK"}});
    EXPECT_EQ(d.stop(), 0);
    // One connection belongs to the service identity and one to the users.
    EXPECT_EQ(server->connections(), before + 2);
    // One service bind, then 15 rounds of two users with one bind each: 1 + 30. Fewer would mean
    // that a password was accepted without asking the directory.
    EXPECT_EQ(server->binds(), binds + 1 + 30);
}

// The inodes of pid's TCP sockets connected to port on the loopback address.
std::set<std::string> sockets_to(pid_t pid, int port) {
    char remote[32];
    snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::set<std::string> to_port, held;
    std::istringstream tcp(read_file("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, rem, st, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (rem == remote) to_port.insert(inode);
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &fd : dir_entries(fds)) {
        char target[128];
        ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string t = target;
        if (t.rfind("socket:[", 0) != 0) continue;
        std::string inode = t.substr(8, t.size() - 9);
        if (to_port.count(inode)) held.insert(inode);
    }
    return held;
}

// A process forked after the master has served (the replacement of a worker
// at its request count, or of the master itself) must not share the
// master's connection to the directory: the two would read each other's
// answers. Freshly forked, and before it has served a request of the
// directory's, the replacement holds no socket to the directory at all; the
// master held one when it forked. Both are seen in /proc, not guessed from
// timing.
TEST_F(LdapDaemon, ReplacedWorkersOpenTheirOwnConnections) {
    Daemon d;
    ASSERT_TRUE(start(d, settings("ldap_auth_method: custom\n"))) << d.stderr_text();
    ASSERT_TRUE(wait_until(
        [&] {
            EXPECT_EQ(query(d.socket(), "alice", slapd::ALICE_PW), "OK");
            return !sockets_to(d.master, server->port).empty();
        },
        20000))
        << "the master never served";
    const std::vector<pid_t> first = d.children();
    ASSERT_EQ(first.size(), 1u);
    // Requests that never reach the directory (an empty login), until one
    // process reaches its count and the master forks a replacement.
    pid_t fresh = -1;
    for (int i = 0; i < 30000 && fresh < 0; ++i) {
        ASSERT_EQ(query(d.socket(), "", "x"), "NO NULL login received") << i;
        if (i % 250 != 0) continue;
        for (pid_t p : d.children())
            if (std::find(first.begin(), first.end(), p) == first.end()) fresh = p;
    }
    ASSERT_GT(fresh, 0) << "no process reached its count";
    EXPECT_EQ(sockets_to(fresh, server->port), std::set<std::string>{});

    // Everyone serves the directory's requests again, side by side.
    std::vector<std::thread> clients;
    std::vector<int> bad(4, 0);
    for (size_t t = 0; t < bad.size(); ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                if (query(d.socket(), "alice", slapd::ALICE_PW, "imap", "", 20000) != "OK")
                    ++bad[t];
        });
    for (auto &c : clients) c.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(LdapDaemon, Duplicates) {
    // With 0 the server returns both entries and the daemon sees the duplicate. With 1 the server
    // stops the search with an error, which is handled like a broken connection and retried once.
    // Either way "dup" is refused, even with the right password, and alice is still served
    // afterwards.
    for (const char *limit : {"0", "1"}) {
        SCOPED_TRACE(limit);
        Daemon d;
        ASSERT_TRUE(start(d, settings(std::string("ldap_size_limit: ") + limit + "\n")))
            << d.stderr_text();
        check(d, {{"dup", slapd::DUP_PW, "NO"}, {"alice", slapd::ALICE_PW, "OK"}});
        EXPECT_EQ(d.stop(), 0);
        std::string log = d.syslog_text();
        if (std::string(limit) == "0") {
            EXPECT_NE(log.find("Duplicate entries found ((uid=dup))."), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("user ldap_search_st() failed: Size limit exceeded"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("Retrying authentication"), std::string::npos);
        }
    }
}

TEST_F(LdapDaemon, BrokenOrMissingSettingsFile) {
    {
        Daemon d;  // missing: every request refused, and each reads again
        d.env = {"LDAPNOINIT=1"};
        std::string missing = d.dir.file("nowhere.conf");
        ASSERT_TRUE(d.start({"-a", "ldap", "-O", missing, "-n", "0"})) << d.stderr_text();
        check(d, {{"alice", slapd::ALICE_PW, "NO"},
                  {"alice", slapd::ALICE_PW, "NO"},
                  {"alice", slapd::ALICE_PW, "NO"}});
        EXPECT_EQ(d.stop(), 0);
        std::string log = d.syslog_text();
        EXPECT_EQ(count_lines(log, "Could not open credgated config file: " + missing), 4) << log;
        expect_one_warning(log, missing);
    }
    {
        Daemon d;  // a directory opens but cannot be read: as if missing, with the cause
        d.env = {"LDAPNOINIT=1"};
        ASSERT_TRUE(d.start({"-a", "ldap", "-O", d.dir.path, "-n", "0"})) << d.stderr_text();
        check(d, {{"alice", slapd::ALICE_PW, "NO"}, {"alice", slapd::ALICE_PW, "NO"}});
        EXPECT_EQ(d.stop(), 0);
        std::string log = d.syslog_text();
        EXPECT_EQ(count_lines(log, "Could not read credgated config file: " + d.dir.path +
                                       " (Is a directory)"),
                  3)
            << log;
        expect_one_warning(log, d.dir.path);
    }
    {
        Daemon d;  // a syntax error names its line, at start and per request
        ASSERT_TRUE(start(d, settings("ldap_filter (uid=%u)\n"))) << d.stderr_text();
        check(d, {{"alice", slapd::ALICE_PW, "NO"}});
        EXPECT_EQ(d.stop(), 0);
        std::string log = d.syslog_text();
        const std::string what = d.dir.file("credgated.conf") +
                                 ", line 5: missing ':' after the key \"ldap_filter\" (found a "
                                 "blank)";
        EXPECT_EQ(count_lines(log, what), 2) << log;
        expect_one_warning(log, d.dir.file("credgated.conf"));
        // At start, where the administrator who started it sees it.
        EXPECT_EQ(count_lines(d.stderr_text(), what), 1) << d.stderr_text();
    }
}

TEST_F(LdapDaemon, RelativeSettingsPathIsKeptAbsolute) {
    Daemon d;
    write_file(d.dir.file("rel.conf"), settings(""), 0600);
    d.env = {"LDAPNOINIT=1"};
    // The working directory belongs to the whole test process, so it is saved here and restored
    // before another test can run.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.dir.path.c_str()), 0);
    bool started = d.start({"-a", "ldap", "-O", "rel.conf", "-n", "1"});
    // Go back before looking at started: an assertion that failed first would leave the later
    // tests in the daemon's directory.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(started) << d.stderr_text();
    check(d, {{"alice", slapd::ALICE_PW, "OK"}});
    EXPECT_EQ(d.stop(), 0);
}

// Group checks that must not grant: a group that does not exist, a compare the
// server refuses or cannot make, a group search that fails or finds nothing.
// Each configuration also grants one request, so a refusal is the group's doing.
constexpr const char *GROUP_REFUSED = ": Group member check failed (-4)";
// The server answers a filter it cannot parse with an error, and that is logged as a broken
// search. A search base that does not exist only finds nothing, so it stays an ordinary group
// failure.
constexpr const char *GROUP_SEARCH_BROKEN =
    ": Retry condition (ldap server connection reset or broken) (-3)";
struct GroupCase {
    const char *user, *password, *service, *want;
};
struct GroupSetting {
    const char *name, *lines;
    std::vector<GroupCase> cases;
    // The failure line each refusal of this setting logs.
    const char *refusal = GROUP_REFUSED;
};
// Tests pick rows by index, so a new row is covered without further changes. %s is the service of
// the request: "mail" gives cn=mail,ou=groups,dc=example,dc=com. Cases marked "NO" must carry the
// right password, otherwise the refusal is logged as a password failure and the count in the test
// is short.
const GroupSetting GROUP_SETTINGS[] = {
    {"group named by the service",
     "ldap_group_dn: cn=%s,ou=groups,dc=example,dc=com\n",
     {{"alice", slapd::ALICE_PW, "mail", "OK"},
      {"carol", slapd::CAROL_PW, "mail", "NO"},    // compare false
      {"alice", slapd::ALICE_PW, "nosuch", "NO"},  // no such group
      {"alice", slapd::ALICE_PW, "vpn", "NO"}}},   // group without uniqueMember
    {"group outside the directory",
     "ldap_group_dn: cn=mail,dc=other,dc=org\n",
     {{"alice", slapd::ALICE_PW, "imap", "NO"}}},
    {"member attribute the schema lacks",
     "ldap_group_dn: cn=mail,ou=groups,dc=example,dc=com\nldap_group_attr: noSuchType\n",
     {{"alice", slapd::ALICE_PW, "imap", "NO"}}},
    {"group filter named by the service",
     "ldap_group_match_method: filter\nldap_group_filter: (&(cn=%s)(member=%D))\n",
     {{"carol", slapd::CAROL_PW, "vpn", "OK"},
      {"carol", slapd::CAROL_PW, "ops", "NO"},       // not a member
      {"alice", slapd::ALICE_PW, "nosuch", "NO"}}},  // no such group
    {"group search base that does not exist",
     "ldap_group_match_method: filter\nldap_group_filter: (&(cn=vpn)(member=%D))\n"
     "ldap_group_search_base: ou=missing,dc=example,dc=com\n",
     {{"alice", slapd::ALICE_PW, "imap", "NO"}}},
    {"group filter the server cannot parse",
     "ldap_group_match_method: filter\nldap_group_filter: (&(cn=vpn)(member=%D)\n",
     {{"alice", slapd::ALICE_PW, "imap", "NO"}},
     GROUP_SEARCH_BROKEN},
};
// These lines are placed before those of the group setting. The empty entry leaves the default,
// the bind method.
const char *const GROUP_METHODS[] = {
    "",
    "ldap_auth_method: custom\n",
    "ldap_auth_method: fastbind\nldap_filter: uid=%U,ou=people,dc=example,dc=com\n",
};

// LdapDaemon already derives from ::testing::Test, so only the parameter interface is added:
// TestWithParam would bring in a second Test base. The parameters are indexes into GROUP_SETTINGS
// and GROUP_METHODS, in that order.
class LdapGroupRefusals : public LdapDaemon,
                          public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(LdapGroupRefusals, NoMembershipWithoutAMatch) {
    const auto &g = GROUP_SETTINGS[std::get<0>(GetParam())];
    const char *method = GROUP_METHODS[std::get<1>(GetParam())];
    SCOPED_TRACE(std::string(g.name) + " / " + method);
    Daemon d;
    ASSERT_TRUE(start(d, settings(std::string(method) + g.lines))) << d.stderr_text();
    for (const auto &c : g.cases)
        EXPECT_EQ(verdict_of(query(d.socket(), c.user, c.password, c.service, "")), c.want)
            << c.user << " / " << c.service;
    EXPECT_EQ(d.stop(), 0);
    long refused = std::count_if(g.cases.begin(), g.cases.end(),
                                 [](const GroupCase &c) { return std::string(c.want) == "NO"; });
    EXPECT_EQ(count_lines(d.syslog_text(), g.refusal), refused) << d.syslog_text();
    expect_secret_free(d);
}

// Six settings times three methods make 18 tests. The ranges follow the sizes of the tables.
INSTANTIATE_TEST_SUITE_P(GroupsAndMethods, LdapGroupRefusals,
                         ::testing::Combine(::testing::Range(0, int(std::size(GROUP_SETTINGS))),
                                            ::testing::Range(0, int(std::size(GROUP_METHODS)))));

// The custom method's comparison through the daemon: one character more or
// one less than the stored password is refused, whatever its scheme.
TEST_F(LdapDaemon, CustomMethodRefusesNearMisses) {
    Daemon d;
    ASSERT_TRUE(start(d, settings("ldap_auth_method: custom\n"))) << d.stderr_text();
    const std::pair<const char *, std::string> users[] = {
        {"alice", slapd::ALICE_PW}, {"bob", slapd::BOB_PW},   {"carol", slapd::CAROL_PW},
        {"dave", slapd::DAVE_PW},   {"erin", slapd::ERIN_PW}, {"frank", slapd::FRANK_PW},
    };
    for (const auto &[user, pw] : users) {
        const std::pair<std::string, const char *> tries[] = {
            {pw, "OK"}, {pw + "0", "NO"}, {pw.substr(0, pw.size() - 1), "NO"}};
        for (const auto &[tried, want] : tries)
            EXPECT_EQ(verdict_of(query(d.socket(), user, tried, "imap", "")), want)
                << user << " / " << tried;
    }
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d);
}

}  // namespace
