// A mechanism's server stopped and started again while clients keep asking:
// no wrong "OK", no client left hanging, and the daemon answers right again
// once the server is back. Against a real slapd and a real MIT KDC.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kdc.h"
#include "slapd.h"
#include "testkit.h"

using namespace testkit;

namespace {

// Six clients, half with the right password, while the server goes away
// (stop) and comes back (start).
void outage_under_load(const Daemon &d, const std::string &user, const std::string &right_pw,
                       const std::function<void()> &stop_server,
                       const std::function<bool()> &start_server) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, refused_right{0}, accepted_right{0}, wrong_ok{0}, slow{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c)
        clients.emplace_back([&, c] {
            const bool right = c % 2 == 0;
            while (!stop) {
                auto t0 = std::chrono::steady_clock::now();
                std::string r =
                    query(d.socket(), user, right ? right_pw : "Wrong-Guess-0", "imap", "", 20000);
                if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(15)) ++slow;
                ++answered;
                if (!right && r.rfind("OK", 0) == 0) ++wrong_ok;
                if (right && r == "OK") ++accepted_right;
                if (right && r != "OK") ++refused_right;
            }
        });
    EXPECT_TRUE(wait_until([&] { return answered > 100; }, 30000));
    stop_server();
    // The outage is seen: the right password is refused, quickly.
    EXPECT_TRUE(wait_until([&] { return refused_right > 10; }, 20000));
    EXPECT_TRUE(start_server());
    const int before = accepted_right;
    EXPECT_TRUE(wait_until([&] { return accepted_right > before + 30; }, 30000));
    stop = true;
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong_ok, 0);
    EXPECT_EQ(slow, 0);
}

struct Subreaper : ::testing::Environment {
    void SetUp() override { become_subreaper(); }
};
const auto *subreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

}  // namespace

TEST(ServerRestart, LdapServerStoppedAndStartedMidLoad) {
    slapd::Server server;
    ASSERT_TRUE(server.setup(slapd::standard_ldif())) << server.log();
    Daemon d;
    const std::string conf = d.dir.file("credgated.conf");
    write_file(conf,
               "ldap_servers: " + server.uri() + "\nldap_bind_dn: " + slapd::READER_DN +
                   "\nldap_bind_pw: " + slapd::READER_PW +
                   "\nldap_search_base: dc=example,dc=com\n",
               0600);
    d.env = {"LDAPNOINIT=1"};
    ASSERT_TRUE(d.start({"-a", "ldap", "-O", conf, "-n", "3"})) << d.stderr_text();
    ASSERT_EQ(query(d.socket(), "alice", slapd::ALICE_PW), "OK") << d.syslog_text();
    outage_under_load(
        d, "alice", slapd::ALICE_PW, [&] { server.stop(); }, [&] { return server.start(); });
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(dir_entries(d.run_path).empty());
}

TEST(ServerRestart, KdcStoppedAndStartedMidLoad) {
    Kdc kdc;
    kdc.add_user("alice", "Alice-Kdc-Pass-1");
    ASSERT_TRUE(kdc.start()) << read_file(kdc.dir.file("kdc.err"));
    ASSERT_EQ(kdc.prove_own(), "");
    Daemon d;
    d.env = kdc.env();
    const std::string conf = d.dir.file("credgated.conf");
    write_file(conf, "# all defaults\n");
    ASSERT_TRUE(d.start({"-a", "kerberos5", "-n", "3", "-O", conf})) << d.stderr_text();
    ASSERT_EQ(query(d.socket(), "alice", "Alice-Kdc-Pass-1"), "OK") << d.syslog_text();
    // The KDC comes back on the same port.
    outage_under_load(
        d, "alice", "Alice-Kdc-Pass-1", [&] { kdc.stop(); }, [&] { return kdc.start(); });
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(dir_entries(d.run_path).empty());
}
