// The LDAP toolkit in process against a real slapd: binding and its reuse,
// finding entries, group checks, StartTLS failure and the one retry.
#include <gtest/gtest.h>
#include <ldap.h>
#include <stdlib.h>

#include <string>

#include "auth_ldap.h"
#include "lak.h"
#include "slapd.h"
#include "testkit.h"
#include "utils.h"

using namespace testkit;

namespace {

const std::string PEOPLE = ",ou=people,dc=example,dc=com";

class LakServer : public ::testing::Test {
  protected:
    slapd::Server *server = nullptr;

    TempDir dir{"lkt"};
    std::string syslog_path = dir.file("syslog");
    lak_handle *h = nullptr;

    void SetUp() override {
        server = slapd::shared();
        ASSERT_NE(server, nullptr) << "slapd did not start";
        setenv("CREDGATED_SYSLOG_FILE", syslog_path.c_str(), 1);
        // The library's LOG_DEBUG lines, which some tests read, need -V.
        flags |= FLAG_VERBOSE;
    }
    void TearDown() override {
        lak_close(h);
        unsetenv("CREDGATED_SYSLOG_FILE");
        flags &= ~FLAG_VERBOSE;
    }
    // A handle whose settings are the server, the service account and extra lines.
    void open(const std::string &extra = "") {
        std::string conf = "ldap_servers: " + server->uri() +
                           "\nldap_bind_dn: " + slapd::READER_DN +
                           "\nldap_bind_pw: " + slapd::READER_PW +
                           "\nldap_search_base: dc=example,dc=com\n" + extra;
        write_file(dir.file("ldap.conf"), conf);
        ASSERT_EQ(lak_init(dir.file("ldap.conf").c_str(), &h), success);
    }
    std::string syslog() const { return read_file(syslog_path); }
    lak_user_rec *user(const std::string &dn, const std::string &pw) {
        lak_user_rec *u = nullptr;
        EXPECT_EQ(lak_user(dn.c_str(), nullptr, nullptr, nullptr, nullptr, pw.c_str(), &u),
                  success);
        return u;
    }
    // The server has logged everything up to an operation sent after this.
    void sync_log() {
        int before = count_lines(server->log(), " SRCH base=");
        LDAP *ld = nullptr;
        ldap_initialize(&ld, server->uri().c_str());
        int v3 = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
        LDAPMessage *res = nullptr;
        ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                          nullptr, 0, &res);
        ldap_msgfree(res);
        ldap_unbind_ext(ld, nullptr, nullptr);
        EXPECT_TRUE(wait_until([&] { return count_lines(server->log(), " SRCH base=") > before; }));
    }
};

TEST_F(LakServer, BindIsReusedAndRemadeAfterFailure) {
    open();
    lak_user_rec *reader = user(slapd::READER_DN, slapd::READER_PW);
    lak_user_rec *alice = user("uid=alice" + PEOPLE, slapd::ALICE_PW);
    lak_user_rec *wrong = user("uid=alice" + PEOPLE, "not-her-password");
    sync_log();
    int conns = server->connections(), binds = server->binds();

    ASSERT_EQ(lak_bind(h, reader), success);
    EXPECT_EQ(h->status, bound);
    ASSERT_EQ(lak_bind(h, reader), success);  // the service identity again: nothing sent
    sync_log();
    EXPECT_EQ(server->binds(), binds + 1);
    // A user binds on a connection of its own, every time: the directory
    // proves the password, and the service binding stays.
    ASSERT_EQ(lak_bind(h, alice), success);
    ASSERT_EQ(lak_bind(h, alice), success);
    EXPECT_EQ(lak_user_cmp(h->bound_user, reader), 0);
    EXPECT_EQ(h->status, bound);
    EXPECT_EQ(h->user_status, bound);
    EXPECT_EQ(h->current, h->user_connection);
    ASSERT_EQ(lak_bind(h, reader), success);  // still nothing sent
    EXPECT_EQ(h->current, h->connection);
    sync_log();
    EXPECT_EQ(server->connections(), conns + 4);  // our two and two of sync_log's
    EXPECT_EQ(server->binds(), binds + 3);

    // A failed user bind leaves the service connection alone; the next user
    // bind opens a fresh connection of its own.
    EXPECT_EQ(lak_bind(h, wrong), bind_failed);
    EXPECT_EQ(h->user_status, not_bound);
    EXPECT_EQ(h->status, bound);
    ASSERT_EQ(lak_bind(h, alice), success);
    sync_log();
    EXPECT_EQ(server->connections(), conns + 6);

    lak_user_rec *anonymous = user("", "");
    EXPECT_EQ(lak_bind(h, anonymous), success);
    EXPECT_EQ(lak_bind(h, nullptr), generic_error);
    for (auto *u : {reader, alice, wrong, anonymous}) lak_user_free(u);
    EXPECT_EQ(syslog().find(slapd::READER_PW), std::string::npos);
}

TEST_F(LakServer, VersionTwoReconnectsForEveryNewIdentity) {
    open("ldap_version: 2\n");
    lak_user_rec *reader = user(slapd::READER_DN, slapd::READER_PW);
    lak_user_rec *alice = user("uid=alice" + PEOPLE, slapd::ALICE_PW);
    sync_log();
    int conns = server->connections();
    ASSERT_EQ(lak_bind(h, reader), success);
    ASSERT_EQ(lak_bind(h, reader), success);  // still bound: kept
    ASSERT_EQ(lak_bind(h, alice), success);
    ASSERT_EQ(lak_bind(h, alice), success);
    ASSERT_EQ(lak_bind(h, reader), success);
    sync_log();
    EXPECT_EQ(server->connections(), conns + 3 + 1);
    lak_user_free(reader);
    lak_user_free(alice);
}

TEST_F(LakServer, Retrieve) {
    open("ldap_size_limit: 0\n");
    const char *dn_attr[] = {"dn", nullptr};
    const char *pw_attr[] = {"userPassword", nullptr};
    lak_result *r = nullptr;

    ASSERT_EQ(lak_retrieve(h, "alice", "imap", "", dn_attr, &r), success);
    EXPECT_STREQ(r->attribute, "dn");
    EXPECT_EQ(std::string(r->value), "uid=alice" + PEOPLE);
    EXPECT_EQ(r->next, nullptr);
    lak_result_free(r);

    // Every value, the last one returned at the head.
    ASSERT_EQ(lak_retrieve(h, "multi", "", "", pw_attr, &r), success);
    ASSERT_NE(r->next, nullptr);
    EXPECT_STREQ(r->value, "second-value");
    EXPECT_EQ(r->length, 12u);
    EXPECT_STREQ(r->next->value, "first-value");
    lak_result_free(r);

    struct Case {
        const char *user;
        const char *const *attrs;
        int want;
        const char *logged;
    } cases[] = {
        {"nobody", dn_attr, user_not_found, "Entry not found ((uid=nobody))."},
        {"dup", dn_attr, user_not_found, "Duplicate entries found ((uid=dup))."},
        {"nopw", pw_attr, generic_error, nullptr},
        {"*", dn_attr, user_not_found, "Entry not found ((uid=\\x5c2a))."},
        {"", dn_attr, generic_error, nullptr},
    };
    for (const auto &c : cases) {
        r = reinterpret_cast<lak_result *>(1);
        EXPECT_EQ(lak_retrieve(h, c.user, "", "", c.attrs, &r), c.want) << c.user;
        EXPECT_EQ(r, nullptr);
        if (c.logged) {
            EXPECT_NE(syslog().find(c.logged), std::string::npos) << syslog();
        }
    }
    EXPECT_EQ(lak_retrieve(nullptr, "alice", "", "", dn_attr, &r), generic_error);
    EXPECT_NE(syslog().find("lak_init did not run."), std::string::npos);
}

TEST_F(LakServer, RetrieveSearchBaseAndLimits) {
    const char *dn_attr[] = {"dn", nullptr};
    lak_result *r = nullptr;
    // A base that does not exist is no entry, not a broken link.
    open("ldap_search_base: ou=missing,dc=example,dc=com\n");
    EXPECT_EQ(lak_retrieve(h, "alice", "", "", dn_attr, &r), user_not_found);
    EXPECT_EQ(h->status, bound);
    lak_close(h);
    h = nullptr;

    // The default size limit of 1 ends a search with two matches early.
    open();
    EXPECT_EQ(lak_retrieve(h, "dup", "", "", dn_attr, &r), retry_condition);
    EXPECT_EQ(h->status, not_bound);
    EXPECT_NE(syslog().find("user ldap_search_st() failed: Size limit exceeded"),
              std::string::npos);
    lak_close(h);
    h = nullptr;

    // The base takes its domain from the login, escaped for a DN.
    open(
        "ldap_search_base: ou=%d,dc=example,dc=com\nldap_filter: (uid=%U)\n"
        "ldap_default_realm: staff\n");
    ASSERT_EQ(lak_retrieve(h, "dup@people", "", "", dn_attr, &r), success);
    EXPECT_EQ(std::string(r->value), "uid=dup" + PEOPLE);
    lak_result_free(r);
    ASSERT_EQ(lak_retrieve(h, "dup", "", "", dn_attr, &r), success);  // default realm
    EXPECT_EQ(std::string(r->value), "uid=dup,ou=staff,dc=example,dc=com");
    lak_result_free(r);
    EXPECT_EQ(lak_retrieve(h, "boss@admins,ou=people", "", "", dn_attr, &r), user_not_found);
}

TEST_F(LakServer, GroupMembership) {
    const std::string alice = "uid=alice" + PEOPLE, carol = "uid=carol" + PEOPLE;
    open("ldap_group_dn: cn=mail,ou=groups,dc=example,dc=com\n");
    lak_user_rec *reader = user(slapd::READER_DN, slapd::READER_PW);
    ASSERT_EQ(lak_bind(h, reader), success);
    EXPECT_EQ(lak_group_member(h, "alice", "", "", alice.c_str()), success);
    EXPECT_EQ(lak_group_member(h, "carol", "", "", carol.c_str()), group_check_failed);
    EXPECT_EQ(h->status, bound);  // compare-false leaves the connection alone
    EXPECT_EQ(lak_group_member(h, "bob", "", "", nullptr), success);  // DN looked up
    EXPECT_EQ(lak_group_member(h, "nobody", "", "", nullptr), user_not_found);

    // After a simple bind as the user, the server says who that is.
    lak_user_rec *as_alice = user(alice, slapd::ALICE_PW);
    ASSERT_EQ(lak_bind(h, as_alice), success);
    h->settings->use_sasl = 1;
    EXPECT_EQ(lak_group_member(h, "ignored", "", "", nullptr), success);
    h->settings->use_sasl = 0;
    lak_close(h);
    h = nullptr;

    open(
        "ldap_group_match_method: filter\nldap_group_filter: (&(cn=vpn)(member=%D))\n"
        "ldap_group_search_base: ou=groups,dc=example,dc=com\n");
    ASSERT_EQ(lak_bind(h, reader), success);
    EXPECT_EQ(lak_group_member(h, "carol", "", "", carol.c_str()), success);
    EXPECT_EQ(lak_group_member(h, "bob", "", "", ("uid=bob" + PEOPLE).c_str()), group_check_failed);
    lak_close(h);
    h = nullptr;

    // alice is in two groups that match: too many for the default size limit.
    for (const char *limit : {"1", "0"}) {
        open(std::string("ldap_group_match_method: filter\nldap_group_filter: (member=%D)\n") +
             "ldap_size_limit: " + limit + "\n");
        EXPECT_EQ(h->settings->group_search_base, std::string("dc=example,dc=com"));
        ASSERT_EQ(lak_bind(h, reader), success);
        EXPECT_EQ(lak_group_member(h, "alice", "", "", alice.c_str()),
                  std::string(limit) == "1" ? retry_condition : success)
            << limit;
        lak_close(h);
        h = nullptr;
    }
    lak_user_free(reader);
    lak_user_free(as_alice);
}

TEST_F(LakServer, StartTlsFailureLeavesNoConnection) {
    open("ldap_start_tls: on\n");
    // Without ldap_tls_check_peer the library's own certificate rule stays.
    int allow = LDAP_OPT_X_TLS_ALLOW, demand = LDAP_OPT_X_TLS_DEMAND, now = -1;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &allow), LDAP_OPT_SUCCESS);
    lak_user_rec *reader = user(slapd::READER_DN, slapd::READER_PW);
    EXPECT_EQ(lak_bind(h, reader), connect_failed);
    ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &now);
    EXPECT_EQ(now, LDAP_OPT_X_TLS_ALLOW);
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    EXPECT_EQ(h->connection, nullptr);
    EXPECT_EQ(h->status, not_bound);
    EXPECT_NE(syslog().find("start tls failed ("), std::string::npos) << syslog();
    lak_user_free(reader);

    lak_close(h);
    h = nullptr;
    open("ldap_servers: not a uri\n");
    reader = user(slapd::READER_DN, slapd::READER_PW);
    EXPECT_EQ(lak_bind(h, reader), connect_failed);
    EXPECT_NE(syslog().find("ldap_initialize failed (not)"), std::string::npos) << syslog();
    lak_user_free(reader);
}

TEST_F(LakServer, FastbindBuildsTheDnWithoutSearching) {
    open("ldap_auth_method: fastbind\nldap_filter: uid=%U,ou=people,dc=example,dc=com\n");
    sync_log();
    int searches = count_lines(server->log(), " SRCH base=");
    EXPECT_EQ(lak_auth_fastbind(h, "alice", "", "", slapd::ALICE_PW), success);
    EXPECT_EQ(lak_auth_fastbind(h, "alice", "", "", "wrong"), bind_failed);
    // The login cannot name an entry further down.
    EXPECT_EQ(lak_auth_fastbind(h, "boss,ou=admins", "", "", slapd::BOSS_PW), bind_failed);
    sync_log();
    EXPECT_EQ(count_lines(server->log(), " SRCH base="), searches + 1);  // sync_log's own
    lak_close(h);
    h = nullptr;

    // Nothing to bind as: no bind at all.
    open("ldap_auth_method: fastbind\nldap_filter: %s\n");
    sync_log();
    int binds = server->binds();
    EXPECT_EQ(lak_auth_fastbind(h, "alice", "", "", slapd::ALICE_PW), generic_error);
    sync_log();
    EXPECT_EQ(server->binds(), binds);
}

// A connection that breaks in the middle of a request is retried once; a
// server that closed the connection between requests (a restart, an idle
// close) is connected to again before use, with no failure; a server that
// cannot be reached fails the connect, which is not retried.
TEST_F(LakServer, OneRetryAfterABrokenConnection) {
    {
        // The relay passes the service bind's answer on, then cuts the
        // connection at the search; the second connection is whole. A break
        // is no reason to move to the next server: the retry, and the user's
        // bind, go to the relay again.
        slapd::Relay relay(server->port, {{slapd::Relay::CUT}, {slapd::Relay::PASS}});
        open("ldap_servers: " + relay.uri() + " " + server->uri() + "\n");
        ASSERT_EQ(lak_authenticate(h, "alice", "", "", slapd::ALICE_PW), 0);
        EXPECT_EQ(count_lines(syslog(), "Retrying authentication"), 1) << syslog();
        EXPECT_EQ(relay.accepted(), 3);  // the cut one, the service's again, the user's
        lak_close(h);
        h = nullptr;
    }
    {
        slapd::Relay relay(server->port, {{slapd::Relay::CUT}});
        open("ldap_servers: " + relay.uri() + "\n");
        EXPECT_EQ(lak_authenticate(h, "alice", "", "", slapd::ALICE_PW), -1);
        EXPECT_EQ(count_lines(syslog(), "Retrying authentication"), 2);
        EXPECT_NE(syslog().find("Authentication failed for alice: Retry condition "
                                "(ldap server connection reset or broken) (-3)"),
                  std::string::npos)
            << syslog();
        lak_close(h);
        h = nullptr;
    }
    open("ldap_default_realm: EXAMPLE.ORG\n");
    ASSERT_EQ(lak_authenticate(h, "alice", "", "", slapd::ALICE_PW), 0);
    server->stop();
    ASSERT_TRUE(server->start());
    ASSERT_EQ(lak_authenticate(h, "alice", "", "", slapd::ALICE_PW), 0);
    EXPECT_EQ(count_lines(syslog(), "Retrying authentication"), 2);

    server->stop();
    EXPECT_EQ(lak_authenticate(h, "alice", "imap", "", slapd::ALICE_PW), -1);
    EXPECT_EQ(count_lines(syslog(), "Retrying authentication"), 2);
    EXPECT_NE(syslog().find("Authentication failed for alice/EXAMPLE.ORG: Cannot connect to ldap "
                            "server (configuration error) (-8)"),
              std::string::npos)
        << syslog();
    EXPECT_EQ(h->refusal, CAUSE_BACKEND);
    ASSERT_TRUE(server->start());
    EXPECT_EQ(lak_authenticate(h, "alice", "", "", slapd::ALICE_PW), 0);

    lak_close(h);
    h = nullptr;
    open();
    EXPECT_EQ(lak_authenticate(h, "nobody", "", "", "pw"), -1);
    EXPECT_NE(syslog().find("Authentication failed for nobody: User not found (-6)"),
              std::string::npos);
    EXPECT_EQ(h->refusal, CAUSE_DENIED);
    EXPECT_EQ(syslog().find(slapd::ALICE_PW), std::string::npos);
}

// A failed group check is the directory's verdict (so a negative cache may
// remember it and a penalty count it) only when the user is not a member or
// the group does not exist; a compare the schema cannot make is not.
TEST_F(LakServer, GroupRefusalsAreClassed) {
    const struct {
        const char *lines, *user, *password, *service;
        int cls;
    } cases[] = {
        {"ldap_group_dn: cn=%s,ou=groups,dc=example,dc=com\n", "carol", slapd::CAROL_PW, "mail",
         CAUSE_DENIED},
        {"ldap_group_dn: cn=%s,ou=groups,dc=example,dc=com\n", "alice", slapd::ALICE_PW, "nosuch",
         CAUSE_DENIED},
        {"ldap_group_dn: cn=mail,ou=groups,dc=example,dc=com\nldap_group_attr: noSuchType\n",
         "alice", slapd::ALICE_PW, "imap", CAUSE_INTERNAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.lines) + c.service);
        open(c.lines);
        EXPECT_EQ(lak_authenticate(h, c.user, c.service, "", c.password), -1);
        EXPECT_EQ(h->refusal, c.cls);
        lak_close(h);
        h = nullptr;
    }
}

// A compare that cannot be made (no such group, an attribute the group lacks
// or the schema does not know, a group outside the directory) is no
// membership, and unlike a broken link it leaves the binding as it was. With
// no DN given, who the server says the connection is bound as decides, not
// the login.
TEST_F(LakServer, FailedCompareIsNoMembership) {
    const std::string alice = "uid=alice" + PEOPLE, carol = "uid=carol" + PEOPLE;
    const std::string mail = "cn=mail,ou=groups,dc=example,dc=com";
    lak_user_rec *reader = user(slapd::READER_DN, slapd::READER_PW);
    lak_user_rec *as_alice = user(alice, slapd::ALICE_PW);
    lak_user_rec *as_carol = user(carol, slapd::CAROL_PW);
    struct Case {
        std::string group_dn;
        const char *group_attr, *dn;
        lak_user_rec *bound_as;
        int want;
    } cases[] = {
        {mail, "uniqueMember", alice.c_str(), reader, success},
        {"cn=nosuch,ou=groups,dc=example,dc=com", "uniqueMember", alice.c_str(), reader,
         group_check_failed},
        {"cn=vpn,ou=groups,dc=example,dc=com", "uniqueMember", alice.c_str(), reader,
         group_check_failed},
        {mail, "noSuchType", alice.c_str(), reader, group_check_failed},
        {"cn=mail,dc=other,dc=org", "uniqueMember", alice.c_str(), reader, group_check_failed},
        {mail, "uniqueMember", "not a dn", reader, group_check_failed},
        {mail, "uniqueMember", carol.c_str(), reader, group_check_failed},
        {mail, "uniqueMember", nullptr, as_alice, success},
        {mail, "uniqueMember", nullptr, as_carol, group_check_failed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group_dn + " " + c.group_attr + " " + (c.dn ? c.dn : "(bound identity)"));
        open("ldap_group_dn: " + c.group_dn + "\nldap_group_attr: " + c.group_attr + "\n");
        ASSERT_EQ(lak_bind(h, c.bound_as), success);
        h->settings->use_sasl = c.dn ? 0 : 1;  // asks the server who the connection is
        EXPECT_EQ(lak_group_member(h, "alice", "", "", c.dn), c.want);
        // The connection the check ran on keeps its binding.
        if (c.bound_as == reader) {
            EXPECT_EQ(h->status, bound);
            EXPECT_EQ(lak_user_cmp(h->bound_user, c.bound_as), 0);
        } else {
            EXPECT_EQ(h->user_status, bound);
            EXPECT_EQ(h->current, h->user_connection);
        }
        lak_close(h);
        h = nullptr;
    }
    for (auto *u : {reader, as_alice, as_carol}) lak_user_free(u);
}

}  // namespace

// A directory that takes a bind with a DN and no password as an anonymous
// one would prove nothing: the methods that bind as the user refuse an empty
// password themselves, and the right one still passes.
TEST_F(LakServer, EmptyPasswordIsNeverAnUnauthenticatedBind) {
    slapd::Server lax;
    lax.unauthenticated_binds = true;
    ASSERT_TRUE(lax.setup(slapd::standard_ldif()));
    {
        LDAP *ld = nullptr;
        ASSERT_EQ(ldap_initialize(&ld, lax.uri().c_str()), LDAP_SUCCESS);
        int v3 = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
        berval none{0, const_cast<char *>("")};
        EXPECT_EQ(ldap_sasl_bind_s(ld, ("uid=alice" + PEOPLE).c_str(), LDAP_SASL_SIMPLE, &none,
                                   nullptr, nullptr, nullptr),
                  LDAP_SUCCESS)
            << "the directory refuses unauthenticated binds: the case shows nothing";
        ldap_unbind_ext(ld, nullptr, nullptr);
    }
    const char *methods[] = {"ldap_auth_method: bind\n",
                             "ldap_auth_method: fastbind\nldap_filter: uid=%u,ou=people,"
                             "dc=example,dc=com\n"};
    for (const char *method : methods) {
        SCOPED_TRACE(method);
        write_file(dir.file("lax.conf"), "ldap_servers: " + lax.uri() +
                                             "\nldap_bind_dn: " + slapd::READER_DN +
                                             "\nldap_bind_pw: " + slapd::READER_PW +
                                             "\nldap_search_base: dc=example,dc=com\n" + method);
        ASSERT_EQ(lak_init(dir.file("lax.conf").c_str(), &h), success);
        EXPECT_EQ(lak_authenticate(h, "alice", "imap", "", ""), -1);
        EXPECT_EQ(lak_authenticate(h, "alice", "imap", "", slapd::ALICE_PW), 0);
        lak_close(h);
        h = nullptr;
    }
    EXPECT_EQ(count_lines(syslog(),
                          "lak_authenticate: refused alice: empty password: a bind "
                          "without one proves nothing"),
              2)
        << syslog();
}
