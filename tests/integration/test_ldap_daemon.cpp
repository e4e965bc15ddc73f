// The ldap mechanism through the real daemon against a real slapd: the three
// methods, logins with domains and realms, groups, StartTLS, the retry after
// a restarted server, duplicates, a broken or missing settings file and the
// reuse of one connection per serving process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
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
        std::vector<std::string> all = {"-a", "ldap", "-O", path};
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

TEST_F(LdapDaemon, OneConnectionPerServingProcess) {
    Daemon d;
    ASSERT_TRUE(start(d, settings(""), {"-n", "1"})) << d.stderr_text();
    int before = server->connections();
    for (int i = 0; i < 15; ++i)
        check(d, {{"alice", slapd::ALICE_PW, "OK"}, {"carol", slapd::CAROL_PW, "OK"}});
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(server->connections(), before + 1);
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
