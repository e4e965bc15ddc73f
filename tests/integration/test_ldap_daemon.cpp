// The ldap mechanism through the real daemon against a real slapd: the three
// methods, logins with domains and realms, groups, StartTLS, the retry after
// a restarted server, duplicates, a broken or missing settings file and the
// reuse of one connection per serving process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "slapd.h"
#include "testkit.h"

using namespace testkit;

namespace {

struct Subreaper : ::testing::Environment {
    void SetUp() override { become_subreaper(); }
};
const auto *subreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

const std::vector<std::string> SECRETS = {slapd::READER_PW, slapd::ALICE_PW, slapd::BOB_PW,
                                          slapd::CAROL_PW,  slapd::DAVE_PW,  slapd::ERIN_PW,
                                          slapd::FRANK_PW,  slapd::BOSS_PW,  "Wrong-Guess-0"};

class LdapDaemon : public ::testing::Test {
  protected:
    slapd::Server *server = nullptr;
    void SetUp() override {
        server = slapd::shared();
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
        if (at == std::string::npos) return;
        size_t line = log.rfind('\n', at);
        EXPECT_EQ(log.substr(line == std::string::npos ? 0 : line + 1, 2), "4 ");
    }

    struct Case {
        const char *user, *password, *want;
        const char *realm = "";
    };
    static void check(const Daemon &d, const std::vector<Case> &cases) {
        for (const auto &c : cases)
            EXPECT_EQ(query(d.socket(), c.user, c.password, "imap", c.realm), c.want)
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
        for (size_t n : slapd::LONG_PASSWORD_LENGTHS) {
            const std::string user = "len" + std::to_string(n), pw = slapd::long_password(n);
            std::string other_last = pw;
            other_last.back() = other_last.back() == 'z' ? 'y' : 'z';
            std::string prefix = pw.substr(0, n - 1), longer = pw + "Z", cut = pw.substr(0, 127);
            check(d, {{user.c_str(), pw.c_str(), "OK"},
                      {user.c_str(), other_last.c_str(), "NO"},
                      {user.c_str(), prefix.c_str(), "NO"}});
            if (n > 127) check(d, {{user.c_str(), cut.c_str(), "NO"}});
            if (n < 256) check(d, {{user.c_str(), longer.c_str(), "NO"}});
        }
        EXPECT_EQ(d.stop(), 0);
    }
}

// A password changed in the directory, or an entry deleted, counts from the
// next request on, while the serving process keeps its connection.
TEST_F(LdapDaemon, ChangedPasswordAndDeletedEntryCountAtOnce) {
    slapd::Server own;
    ASSERT_TRUE(own.setup(slapd::standard_ldif()));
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
        check(d, {{m.user, m.password, "OK"}, {m.user, m.password, "OK"}});
        ASSERT_TRUE(own.set_password(dn, changed));
        check(d, {{m.user, m.password, "NO"}, {m.user, changed.c_str(), "OK"}});
        ASSERT_TRUE(own.remove(dn));
        check(d, {{m.user, changed.c_str(), "NO"}});
        EXPECT_EQ(d.stop(), 0);
    }
}

// Milliseconds one request takes, and its reply.
std::string timed_query(const Daemon &d, const char *user, const char *password, long *ms) {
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
        EXPECT_EQ(replies[i], "NO") << i;
        EXPECT_LT(ms[i], 5000) << i;
    }
    check(d, {{"alice", slapd::ALICE_PW, "OK"}});
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(d.syslog_text().find("timed out (ldap_timeout 2 s for the request)"),
              std::string::npos)
        << d.syslog_text();
    EXPECT_EQ(count_lines(d.syslog_text(),
                          "refused alice: time-out: no answer within ldap_timeout (2 s)"),
              5)
        << d.syslog_text();
}

// Two servers: the library passes over one that refuses connections by
// itself; one that accepts and stalls costs the process one request, after
// which its connections start with the next server.
TEST_F(LdapDaemon, FailoverToTheSecondServer) {
    slapd::Server first, second;
    ASSERT_TRUE(first.setup(slapd::standard_ldif()));
    ASSERT_TRUE(second.setup(slapd::standard_ldif()));
    std::string conf = settings("ldap_timeout: 2\n", &first) + "ldap_servers: " + first.uri() +
                       " " + second.uri() + "\n";
    long ms = 0;
    {
        SCOPED_TRACE("first down");
        first.stop();
        Daemon d;
        ASSERT_TRUE(start(d, conf, {"-n", "1"})) << d.stderr_text();
        for (const char *user : {"alice", "carol"}) {
            const char *pw = std::string(user) == "alice" ? slapd::ALICE_PW : slapd::CAROL_PW;
            EXPECT_EQ(timed_query(d, user, pw, &ms), "OK") << user;
            EXPECT_LT(ms, 1500) << user;
        }
        EXPECT_EQ(d.stop(), 0);
    }
    {
        SCOPED_TRACE("first stopped");
        ASSERT_TRUE(first.start());
        first.pause();
        Daemon d;
        ASSERT_TRUE(start(d, conf, {"-n", "1"})) << d.stderr_text();
        EXPECT_EQ(timed_query(d, "alice", slapd::ALICE_PW, &ms), "NO");
        EXPECT_LT(ms, 3500);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(timed_query(d, "alice", slapd::ALICE_PW, &ms), "OK") << i;
            EXPECT_LT(ms, 1500) << i;
        }
        first.resume();
        EXPECT_EQ(d.stop(), 0);
        EXPECT_NE(d.syslog_text().find("the next starts with " + second.uri()), std::string::npos)
            << d.syslog_text();
    }
}

// Every refusal is a bare "NO" to the client and one line in the log that
// says what happened, at LOG_INFO when it is the user's doing and LOG_ERR
// when the directory or the settings need a look.
TEST_F(LdapDaemon, EachRefusalLogsItsCause) {
    const std::string people = ",ou=people,dc=example,dc=com";
    const struct {
        const char *name, *lines, *user, *password;
        std::string cause;
        char priority;
    } cases[] = {
        {"wrong password", "", "alice", "Wrong-Guess-0",
         "refused alice: the directory refused the bind as \"uid=alice" + people +
             "\" (Invalid credentials)",
         '6'},
        {"wrong password, custom", "ldap_auth_method: custom\n", "alice", "Wrong-Guess-0",
         "refused alice: wrong password: it does not match the stored userPassword", '6'},
        {"unknown user", "", "nobody", "Wrong-Guess-0",
         "refused nobody: unknown user: no entry matches (uid=nobody) under "
         "\"dc=example,dc=com\" (scope subtree)",
         '6'},
        {"missing base", "ldap_search_base: ou=missing,dc=example,dc=com\n", "alice",
         slapd::ALICE_PW,
         "refused alice: the search base \"ou=missing,dc=example,dc=com\" does not exist (No "
         "such object)",
         '3'},
        {"two entries", "ldap_size_limit: 0\n", "dup", slapd::DUP_PW,
         "refused dup: 2 entries match (uid=dup) under \"dc=example,dc=com\" (scope subtree)", '3'},
        {"service password", "ldap_bind_pw: Wrong-Guess-0\n", "alice", slapd::ALICE_PW,
         "refused alice: the service identity \"cn=reader,dc=example,dc=com\" could not bind "
         "(Invalid credentials); check ldap_bind_dn and ldap_bind_pw",
         '3'},
        {"not in group", "ldap_group_dn: cn=mail,ou=groups,dc=example,dc=com\n", "carol",
         slapd::CAROL_PW,
         "refused carol: not in the group: \"uid=carol" + people +
             "\" is not a uniqueMember of \"cn=mail,ou=groups,dc=example,dc=com\"",
         '6'},
        {"server unreachable", "ldap_servers: ldap://127.0.0.1:1/\n", "alice", slapd::ALICE_PW,
         "refused alice: directory server unreachable at the service bind (Can't contact LDAP "
         "server)",
         '3'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        ASSERT_TRUE(start(d, settings(c.lines), {"-n", "1"})) << d.stderr_text();
        EXPECT_EQ(query(d.socket(), c.user, c.password), "NO");
        EXPECT_TRUE(d.syslog_has("lak_authenticate: refused"));
        EXPECT_EQ(d.stop(), 0);
        std::string log = d.syslog_text();
        EXPECT_EQ(count_lines(log, "lak_authenticate: refused"), 1) << log;
        size_t at = log.find("lak_authenticate: " + c.cause);
        ASSERT_NE(at, std::string::npos) << log;
        size_t line = log.rfind('\n', at);
        EXPECT_EQ(log[line == std::string::npos ? 0 : line + 1], c.priority) << log;
        expect_secret_free(d);
    }
}

TEST_F(LdapDaemon, DomainsAndRealms) {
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
        ASSERT_TRUE(start(d, settings(tls_lines, &tls))) << d.stderr_text();
        check(d, {{"alice", slapd::ALICE_PW, "OK"}, {"alice", "Wrong-Guess-0", "NO"}});
        EXPECT_EQ(d.stop(), 0);
        EXPECT_GE(count_lines(tls.log(), "STARTTLS"), 1);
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

TEST_F(LdapDaemon, RestartedServerIsRetriedOnce) {
    Daemon d;
    ASSERT_TRUE(start(d, settings(""), {"-n", "1"})) << d.stderr_text();
    check(d, {{"alice", slapd::ALICE_PW, "OK"}});
    server->stop();
    ASSERT_TRUE(server->start());
    check(d, {{"alice", slapd::ALICE_PW, "OK"}, {"carol", slapd::CAROL_PW, "OK"}});
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(count_lines(d.syslog_text(), "Retrying authentication"), 1) << d.syslog_text();
}

// The service identity's connection and the users' stay open across
// requests, and the service identity is bound once.
TEST_F(LdapDaemon, ConnectionsLastForTheServingProcess) {
    Daemon d;
    ASSERT_TRUE(start(d, settings(""), {"-n", "1"})) << d.stderr_text();
    int before = server->connections(), binds = server->binds();
    for (int i = 0; i < 15; ++i)
        check(d, {{"alice", slapd::ALICE_PW, "OK"}, {"carol", slapd::CAROL_PW, "OK"}});
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(server->connections(), before + 2);
    EXPECT_EQ(server->binds(), binds + 1 + 30);
}

// A process forked after the master has served (the replacement of a worker
// at its request count) must not share the master's connection to the
// directory: the two would read each other's answers, and a request whose
// answer the other process took waits out ldap_timeout and is refused.
TEST_F(LdapDaemon, ReplacedWorkersOpenTheirOwnConnections) {
    Daemon d;
    ASSERT_TRUE(start(d, settings("ldap_auth_method: custom\nldap_timeout: 2\n")))
        << d.stderr_text();
    const auto both_serve = [&](int each) {
        std::vector<std::thread> clients;
        std::vector<std::string> bad(4);
        for (size_t t = 0; t < bad.size(); ++t)
            clients.emplace_back([&, t] {
                for (int i = 0; i < each && bad[t].empty(); ++i) {
                    long ms = 0;
                    std::string reply = timed_query(d, "alice", slapd::ALICE_PW, &ms);
                    if (reply != "OK" || ms > 1500)
                        bad[t] = reply + " after " + std::to_string(ms) + " ms, request " +
                                 std::to_string(i);
                }
            });
        for (auto &c : clients) c.join();
        for (const auto &b : bad) EXPECT_EQ(b, "");
    };
    // Both processes hold a connection, then reach their count on requests
    // that never reach the directory (an empty login).
    both_serve(25);
    const std::vector<pid_t> first = d.children();
    ASSERT_EQ(first.size(), 1u);
    for (int i = 0; i < 30000; ++i) {
        ASSERT_EQ(query(d.socket(), "", "x"), "NO NULL login received") << i;
        if (i % 500 == 0 && i > 0) {
            auto now = d.children();
            if (std::find(now.begin(), now.end(), first[0]) == now.end()) break;
        }
    }
    auto now = d.children();
    ASSERT_EQ(std::find(now.begin(), now.end(), first[0]), now.end()) << "the worker never retired";
    both_serve(100);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(count_lines(d.syslog_text(), "timed out"), 0);
}

TEST_F(LdapDaemon, Duplicates) {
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
        EXPECT_EQ(count_lines(log, d.dir.file("credgated.conf") + ", line 5"), 2) << log;
        expect_one_warning(log, d.dir.file("credgated.conf"));
    }
}

TEST_F(LdapDaemon, RelativeSettingsPathIsKeptAbsolute) {
    Daemon d;
    write_file(d.dir.file("rel.conf"), settings(""), 0600);
    d.env = {"LDAPNOINIT=1"};
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.dir.path.c_str()), 0);
    bool started = d.start({"-a", "ldap", "-O", "rel.conf", "-n", "1"});
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(started) << d.stderr_text();
    check(d, {{"alice", slapd::ALICE_PW, "OK"}});
    EXPECT_EQ(d.stop(), 0);
}

// Group checks that must not grant: a group that does not exist, a compare the
// server refuses or cannot make, a group search that fails or finds nothing.
// Each configuration also grants one request, so a refusal is the group's doing.
constexpr const char *GROUP_REFUSED = ": Group member check failed (-4)";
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
const char *const GROUP_METHODS[] = {
    "",
    "ldap_auth_method: custom\n",
    "ldap_auth_method: fastbind\nldap_filter: uid=%U,ou=people,dc=example,dc=com\n",
};

class LdapGroupRefusals : public LdapDaemon,
                          public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(LdapGroupRefusals, NoMembershipWithoutAMatch) {
    const auto &g = GROUP_SETTINGS[std::get<0>(GetParam())];
    const char *method = GROUP_METHODS[std::get<1>(GetParam())];
    SCOPED_TRACE(std::string(g.name) + " / " + method);
    Daemon d;
    ASSERT_TRUE(start(d, settings(std::string(method) + g.lines))) << d.stderr_text();
    for (const auto &c : g.cases)
        EXPECT_EQ(query(d.socket(), c.user, c.password, c.service, ""), c.want)
            << c.user << " / " << c.service;
    EXPECT_EQ(d.stop(), 0);
    long refused = std::count_if(g.cases.begin(), g.cases.end(),
                                 [](const GroupCase &c) { return std::string(c.want) == "NO"; });
    EXPECT_EQ(count_lines(d.syslog_text(), g.refusal), refused) << d.syslog_text();
    expect_secret_free(d);
}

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
            EXPECT_EQ(query(d.socket(), user, tried, "imap", ""), want) << user << " / " << tried;
    }
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d);
}

}  // namespace
