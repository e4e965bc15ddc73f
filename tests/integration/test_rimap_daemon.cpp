// The rimap mechanism through the real daemon and testcredgated against a
// real IMAP server (dovecot), in plain text on loopback and over TLS on port
// 993 of a loopback address of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "imap_server.h"
#include "testkit.h"

using namespace testkit;

namespace {

struct Subreaper : ::testing::Environment {
    void SetUp() override { become_subreaper(); }
};
const auto *subreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

const std::string PW = "Harbor-Lamp-31";
const std::string ODD_PW = "q\"uo\\te-9";
const std::string UTF8_PW =
    "Gr\xc3\xbc\xc3\x9f"
    "e-Lamp-7";  // sent as a literal
const char *const OK = "OK remote authentication successful";
const char *const REJECTED = "NO remote server rejected your credentials";
const char *const NO_CONTACT = "NO [ALERT] Couldn't contact remote authentication server";

// Names for the daemon's resolver, through the NSS wrapper.
std::vector<std::string> resolver_env(const TempDir &dir, const std::string &hosts) {
    write_file(dir.file("hosts"), hosts);
    return {"LD_PRELOAD=" + build_path("NSS_WRAPPER_LIB") + ":" + build_path("SYSLOG_SHIM_LIB"),
            "NSS_WRAPPER_HOSTS=" + dir.file("hosts")};
}

void expect_secret_free(const Daemon &d, const std::vector<std::string> &secrets) {
    std::string logs = d.syslog_text() + d.stderr_text() + read_file(d.log_out());
    for (const auto &s : secrets) EXPECT_EQ(logs.find(s), std::string::npos) << "logged: " << s;
}

TEST(RimapDaemon, VerifiesAgainstDovecot) {
    Dovecot imap;
    ASSERT_TRUE(
        imap.start({{"alice", PW}, {"odd", ODD_PW}, {"carol@example.org", PW}, {"utf", UTF8_PW}}))
        << imap.log();
    Daemon d;
    ASSERT_TRUE(
        d.start({"-a", "rimap", "-O", "127.0.0.1/" + std::to_string(imap.port), "-V", "-n", "2"}))
        << d.stderr_text() << d.syslog_text();

    RunResult ok =
        run({build_path("TESTCREDGATED_BIN"), "-u", "alice", "-p", PW, "-f", d.socket()});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "0: OK \"Success.\"\n");
    // Each read ends with the first whole line, not at a pause of the server:
    // a login takes milliseconds (it took two idle seconds before).
    // Timed before any failed login, which the server answers late.
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(query(d.socket(), "alice", PW), OK);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(query(d.socket(), "alice", "Harbor-Lamp-32"), REJECTED);
    EXPECT_EQ(query(d.socket(), "odd", ODD_PW), OK);
    EXPECT_EQ(query(d.socket(), "utf", UTF8_PW), OK) << imap.log();
    EXPECT_EQ(query(d.socket(), "utf",
                    "Gr\xc3\xbc\xc3\x9f"
                    "e-Lamp-8"),
              REJECTED);
    // Without -r the realm is not joined.
    EXPECT_EQ(query(d.socket(), "carol", PW, "imap", "example.org"), REJECTED);
    EXPECT_GE(count_lines(imap.log(), "Login: user=<odd>"), 1) << imap.log();

    // An alarm never ends a serving process, before or after a verification.
    for (pid_t p : d.children()) kill(p, SIGALRM);
    kill(d.master, SIGALRM);
    EXPECT_EQ(query(d.socket(), "alice", PW), OK);
    EXPECT_EQ(d.children().size(), 1u);

    EXPECT_TRUE(d.syslog_has("[mech=rimap] [reason=remote server rejected your credentials]"));
    std::string log = d.syslog_text();
    EXPECT_GE(count_lines(log, "auth_rimap: sending credgated LOGIN \"odd\""), 1) << log;
    EXPECT_GE(count_lines(log,
                          "auth failure: [user=alice] [service=imap] [realm=] [mech=rimap] "
                          "[reason=remote server rejected your credentials]"),
              1);
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d, {PW, "Harbor-Lamp-32", "uo\\\\te", "uo\\te", UTF8_PW, "e-Lamp-8"});
}

// With -r the login goes out joined with the realm; with -c a repeated login is
// answered without a connection, so it still succeeds once the server is gone
// (one process per connection: the cache is shared between them).
TEST(RimapDaemon, JoinedRealmAndCacheWithoutServer) {
    Dovecot imap;
    ASSERT_TRUE(imap.start({{"carol@example.org", PW}})) << imap.log();
    Daemon d;
    ASSERT_TRUE(d.start(
        {"-a", "rimap", "-O", "127.0.0.1/" + std::to_string(imap.port), "-r", "-c", "-n", "0"}))
        << d.stderr_text();
    EXPECT_EQ(query(d.socket(), "carol", PW, "imap", "example.org"), OK);
    imap.stop();
    EXPECT_EQ(query(d.socket(), "carol", PW, "imap", "example.org"), "OK");
    EXPECT_EQ(query(d.socket(), "carol", "Harbor-Lamp-32", "imap", "example.org"), NO_CONTACT);
    EXPECT_GE(count_lines(d.syslog_text(), "auth_rimap: couldn't connect to 127.0.0.1/"), 1);
    EXPECT_EQ(d.stop(), 0);
}

TEST(RimapDaemon, StartupFailures) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-a", "rimap"}, "rimap_init: no hostname specified"},
        {{"-a", "rimap", "-O", "no-such-host.test/imap"},
         "auth_rimap_init: getaddrinfo no-such-host.test/imap: "},
        {{"-a", "rimap", "-O", "[::1/993"},
         "auth_rimap_init: no closing \"]\" before the end or a \"/\" in -O [::1/993"},
    };
    for (const auto &c : cases) {
        Daemon d;
        d.env = resolver_env(d.dir, "127.0.0.1 known.test\n");
        EXPECT_FALSE(d.start(c.args));
        EXPECT_EQ(d.first_status, 1);
        std::string log = d.syslog_text();
        EXPECT_EQ(count_lines(log, c.line), 1) << log;
        EXPECT_EQ(count_lines(log, "failed to initialize mechanism rimap"), 1) << log;
    }
}

// Port 993 runs the exchange over TLS: the certificate must chain to the trust
// store (SSL_CERT_FILE here) and name the -O host.
TEST(RimapDaemon, TlsOnTheImapsPort) {
    TestCa ca, stranger;
    ASSERT_TRUE(ca.make("imaps.test")) << read_file(ca.dir.file("openssl.log"));
    ASSERT_TRUE(stranger.make("imaps.test")) << read_file(stranger.dir.file("openssl.log"));
    std::string addr = free_loopback_address(993);
    ASSERT_FALSE(addr.empty());
    Dovecot imap;
    ASSERT_TRUE(imap.start({{"alice", PW}}, ca.server_cert, ca.server_key, addr)) << imap.log();
    const std::string hosts = addr + " imaps.test\n" + addr + " other.test\n";

    struct Case {
        const char *name, *option, *trust;
        bool good;
        std::string reason;  // in the handshake failure line
    } cases[] = {
        {"service name", "imaps.test/imaps", "ca", true, ""},
        {"port number", "imaps.test/993", "ca", true, ""},
        {"certificate for another name", "other.test/993", "ca", false, "hostname mismatch"},
        {"unknown CA", "imaps.test/imaps", "stranger", false, "unable to get local issuer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        d.env = resolver_env(d.dir, hosts);
        const TestCa &trust = std::string(c.trust) == "ca" ? ca : stranger;
        d.env.push_back("SSL_CERT_FILE=" + trust.ca_cert);
        d.env.push_back("SSL_CERT_DIR=" + d.dir.path);
        ASSERT_TRUE(d.start({"-a", "rimap", "-O", c.option, "-n", "1"})) << d.syslog_text();
        if (c.good) {
            EXPECT_EQ(query(d.socket(), "alice", PW), OK) << d.syslog_text();
            EXPECT_EQ(query(d.socket(), "alice", "Harbor-Lamp-32"), REJECTED);
        } else {
            EXPECT_EQ(query(d.socket(), "alice", PW), NO_CONTACT);
            std::string host = std::string(c.option).substr(0, std::string(c.option).find('/'));
            std::string log = d.syslog_text();
            EXPECT_EQ(count_lines(log, "auth_rimap: TLS handshake with " + host + "[" + addr +
                                           "]/993 failed: " + c.reason),
                      1)
                << log;
        }
        EXPECT_EQ(d.stop(), 0);
        expect_secret_free(d, {PW, "Harbor-Lamp-32"});
    }
    // The good logins really went over TLS.
    EXPECT_GE(count_lines(imap.log(), "Login: user=<alice>"), 2) << imap.log();
    EXPECT_GE(count_lines(imap.log(), "TLS"), 2) << imap.log();
}

// Dovecot refusing plain-text logins on its IMAP port, seen from another
// address (it listens on 127.0.0.2; the daemon connects from 127.0.0.1): it
// advertises LOGINDISABLED. With STARTTLS offered the daemon upgrades, with
// the checks of the TLS port, then logs in; without it the password is never
// sent. Trusting the daemon's address (login_trusted_networks) makes Dovecot
// count its connections as secured: no LOGINDISABLED, a plain-text login.
TEST(RimapDaemon, PlainTextLoginsForbidden) {
    TestCa ca, stranger;
    ASSERT_TRUE(ca.make("imap.test")) << read_file(ca.dir.file("openssl.log"));
    ASSERT_TRUE(stranger.make("imap.test")) << read_file(stranger.dir.file("openssl.log"));
    const std::string forbidden =
        "NO [ALERT] Remote authentication server forbids plain-text logins and offers no STARTTLS";
    struct Case {
        const char *name;
        bool starttls;
        const TestCa *trust;
        std::string trusted_net, host, want, line;
    } cases[] = {
        {"STARTTLS", true, &ca, "", "imap.test", OK, ""},
        {"STARTTLS, unknown CA", true, &stranger, "", "imap.test", NO_CONTACT,
         "failed: unable to get local issuer"},
        {"STARTTLS, certificate for another name", true, &ca, "", "other.test", NO_CONTACT,
         "failed: hostname mismatch"},
        {"no TLS at all", false, &ca, "", "imap.test", forbidden,
         "forbids plain-text logins (LOGINDISABLED) and offers no STARTTLS: the password is not "
         "sent"},
        {"the daemon's address trusted", false, &ca, "127.0.0.1/32", "imap.test", OK, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Dovecot imap;
        ASSERT_TRUE(imap.start_plaintext_disabled({{"alice", PW}}, "127.0.0.2",
                                                  c.starttls ? ca.server_cert : "",
                                                  c.starttls ? ca.server_key : "", c.trusted_net))
            << imap.log();
        Daemon d;
        d.env = resolver_env(d.dir, "127.0.0.2 imap.test\n127.0.0.2 other.test\n");
        d.env.push_back("SSL_CERT_FILE=" + c.trust->ca_cert);
        d.env.push_back("SSL_CERT_DIR=" + d.dir.path);
        const std::string server = c.host + "/" + std::to_string(imap.port);
        ASSERT_TRUE(d.start({"-a", "rimap", "-O", server, "-n", "1", "-V"})) << d.syslog_text();
        EXPECT_EQ(query(d.socket(), "alice", PW), c.want) << d.syslog_text();
        EXPECT_EQ(query(d.socket(), "alice", "Harbor-Lamp-32"),
                  c.want == OK ? std::string(REJECTED) : c.want);
        std::string log = d.syslog_text();
        EXPECT_EQ(count_lines(log, "auth_rimap: STARTTLS with " + c.host + "[127.0.0.2]/" +
                                       std::to_string(imap.port)),
                  c.starttls ? 2 : 0)
            << log;
        if (!c.line.empty()) {
            EXPECT_EQ(count_lines(log, c.line), 2) << log;
        }
        if (c.want == OK) {
            EXPECT_EQ(count_lines(imap.log(), "Login: user=<alice>"), 1) << imap.log();
            // The one login line says how the connection was secured.
            std::string ilog = imap.log();
            size_t at = ilog.find("Login: user=<alice>");
            std::string login =
                at == std::string::npos ? "" : ilog.substr(at, ilog.find('\n', at) - at);
            EXPECT_NE(login.find(c.starttls ? ", TLS" : ", secured"), std::string::npos) << ilog;
        } else {
            EXPECT_EQ(count_lines(imap.log(), "user=<alice>"), 0) << imap.log();
        }
        EXPECT_EQ(d.stop(), 0);
        expect_secret_free(d, {PW, "Harbor-Lamp-32"});
    }
}

}  // namespace
