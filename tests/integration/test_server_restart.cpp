// A mechanism's server stopped and started again while clients keep asking:
// no wrong "OK", no client left hanging, and the daemon answers right again
// once the server is back. LDAP, against a real slapd.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "slapd.h"
#include "testkit.h"

using namespace testkit;

TEST(ServerRestart, LdapServerStoppedAndStartedMidLoad) {
    become_subreaper();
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

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, refused_right{0}, accepted_right{0}, wrong_ok{0}, slow{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c)
        clients.emplace_back([&, c] {
            const bool right = c % 2 == 0;
            while (!stop) {
                auto t0 = std::chrono::steady_clock::now();
                std::string r = query(d.socket(), "alice",
                                      right ? slapd::ALICE_PW : "Wrong-Guess-0", "imap", "", 20000);
                if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(15)) ++slow;
                ++answered;
                if (!right && r.rfind("OK", 0) == 0) ++wrong_ok;
                if (right && r == "OK") ++accepted_right;
                if (right && r != "OK") ++refused_right;
            }
        });
    ASSERT_TRUE(wait_until([&] { return answered > 200; }, 30000));
    server.stop();
    // The outage is seen: the right password is refused, quickly.
    EXPECT_TRUE(wait_until([&] { return refused_right > 20; }, 20000));
    ASSERT_TRUE(server.start()) << server.log();
    const int before = accepted_right;
    EXPECT_TRUE(wait_until([&] { return accepted_right > before + 50; }, 30000));
    stop = true;
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong_ok, 0);
    EXPECT_EQ(slow, 0);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(dir_entries(d.run_path).empty());
}
