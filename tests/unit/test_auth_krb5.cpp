// The kerberos5 mechanism in process: its settings, principal names, and
// every path of a verification against a real KDC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <cstdlib>
#include <cstring>
#include <string>

#include <krb5.h>

#include "auth_krb5.h"
#include "cfile.h"
#include "kdc.h"
#include "kdc_transport.h"
#include "krbtf.h"
#include "outcome.h"
#include "runtime.h"
#include "testkit.h"

using namespace testkit;

namespace {

long ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

struct Krb5Settings : ::testing::Test {
    TempDir dir;
    void TearDown() override {
        auth_krb5_reset_for_tests();
        free(mech_option);
        mech_option = nullptr;
    }
    // Runs the initialiser on a file of the given text.
    int init_with(const std::string &text) {
        write_file(dir.file("credgated.conf"), text);
        set_mech_option(dir.file("credgated.conf").c_str());
        return auth_krb5_init();
    }
    static std::string principal(const char *login, const char *service, const char *realm,
                                 size_t size = 2048) {
        char out[2048];
        memset(out, 'x', sizeof out);
        if (form_principal_name(login, service, realm, out, size) != 0) return "<refused>";
        return out;
    }
};

TEST_F(Krb5Settings, NamesWithoutConfiguration) {
    ASSERT_EQ(auth_krb5_config(), nullptr);
    EXPECT_EQ(principal("alice", "imap", "TESTREALM"), "alice@TESTREALM");
    EXPECT_EQ(principal("alice", "imap", ""), "alice");
    EXPECT_EQ(principal("alice/admin", "imap", "TESTREALM"), "alice/admin@TESTREALM");
    // The name must fit with its NUL: "alice@R" needs 8 bytes.
    EXPECT_EQ(principal("alice", "imap", "R", 8), "alice@R");
    EXPECT_EQ(principal("alice", "imap", "R", 7), "<refused>");
    EXPECT_EQ(principal(std::string(2047, 'a').c_str(), "imap", ""), std::string(2047, 'a'));
    EXPECT_EQ(principal(std::string(2048, 'a').c_str(), "imap", ""), "<refused>");
}

TEST_F(Krb5Settings, ServiceInstances) {
    ASSERT_EQ(init_with("krb5_imap_instance: mail\nKRB5_Pop_Instance: post\n"), 0);
    struct Case {
        const char *login, *service, *realm, *want;
    } cases[] = {
        {"alice", "imap", "TESTREALM", "alice/mail@TESTREALM"},
        {"alice", "imap", "", "alice/mail"},
        {"alice/mail", "imap", "TESTREALM", "alice/mail@TESTREALM"},
        {"alice/admin", "imap", "TESTREALM", "<refused>"},
        {"alice/mail/x", "imap", "TESTREALM", "<refused>"},
        {"alice/", "imap", "TESTREALM", "<refused>"},
        {"alice", "IMAP", "TESTREALM", "alice@TESTREALM"},  // keywords are matched as formed
        {"alice", "pop", "TESTREALM", "alice/post@TESTREALM"},
        {"alice", "smtp", "TESTREALM", "alice@TESTREALM"},
        {"alice", "", "TESTREALM", "alice@TESTREALM"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(principal(c.login, c.service, c.realm), c.want) << c.login << " " << c.service;
    // A service name too long for the keyword buffer finds no other service's instance.
    std::string longsvc(1024, 'i');
    EXPECT_EQ(principal("alice", longsvc.c_str(), ""), "<refused>");
}

TEST_F(Krb5Settings, KeywordsAndDefaults) {
    ASSERT_EQ(init_with("# settings\nkrb5_keytab: FILE:/etc/other.keytab\n"), 0);
    ASSERT_NE(auth_krb5_config(), nullptr);
    EXPECT_STREQ(auth_krb5_keytab(), "FILE:/etc/other.keytab");
    EXPECT_STREQ(auth_krb5_verify_principal(), "host");
    auth_krb5_reset_for_tests();

    ASSERT_EQ(init_with("Krb5_Verify_Principal: imap\n"), 0);
    EXPECT_EQ(auth_krb5_keytab(), nullptr);
    EXPECT_STREQ(auth_krb5_verify_principal(), "imap");
    EXPECT_EQ(auth_krb5_timeout(), 10);
    auth_krb5_reset_for_tests();

    ASSERT_EQ(init_with("krb5_timeout: 300\n"), 0);
    EXPECT_EQ(auth_krb5_timeout(), 300);
}

TEST_F(Krb5Settings, TimeoutOutOfRangeFailsInit) {
    for (const char *bad : {"0", "-1", "301", "5s", "ten", "99999999999999999999"}) {
        EXPECT_EQ(init_with(std::string("krb5_timeout: ") + bad + "\n"), -1) << bad;
        EXPECT_EQ(auth_krb5_config(), nullptr);
        EXPECT_EQ(auth_krb5_timeout(), 10);
    }
}

TEST_F(Krb5Settings, UnreadableFileFailsInit) {
    EXPECT_EQ(init_with("krb5_keytab FILE:/x\n"), -1);
    EXPECT_EQ(auth_krb5_config(), nullptr);
    set_mech_option(dir.file("missing.conf").c_str());
    EXPECT_EQ(auth_krb5_init(), -1);
    EXPECT_EQ(auth_krb5_config(), nullptr);
}

// The targets of URI records for a realm's KDCs: "krb5srv:FLAGS:TRANSPORT:RESIDUAL".
TEST(KdcUri, TargetsParsed) {
    struct Case {
        const char *target;
        bool ok, primary, https, tcp;
        const char *host, *port;
    } cases[] = {
        {"krb5srv::udp:kdc.example.org", true, false, false, false, "kdc.example.org", "88"},
        {"krb5srv:m:tcp:kdc.example.org:750", true, true, false, true, "kdc.example.org", "750"},
        {"KRB5SRV:M:TCP:[2001:db8::1]:88", true, true, false, true, "2001:db8::1", "88"},
        {"krb5srv:xm:udp:2001:db8::1", true, true, false, false, "2001:db8::1", "88"},
        {"krb5srv::kkdcp:https://proxy.example.org/KdcProxy", true, false, true, false, "", ""},
        {"krb5srv::kkdcp:http://proxy.example.org/", false, false, false, false, "", ""},
        {"krb5srv::sctp:kdc.example.org", false, false, false, false, "", ""},
        {"krb5srv:udp:kdc.example.org", false, false, false, false, "", ""},
        {"krb5srv::udp:", false, false, false, false, "", ""},
        {"krb5srv::udp:kdc.example.org:eighty", false, false, false, false, "", ""},
        {"ldap::udp:kdc.example.org", false, false, false, false, "", ""},
        {"krb5srv:", false, false, false, false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        kdc_uri u;
        ASSERT_EQ(kdc_parse_uri(c.target, u), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u.primary, c.primary);
        EXPECT_EQ(u.https, c.https);
        EXPECT_EQ(u.tcp, c.tcp);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
    }
}

TEST(Krbtf, NameFitsNineBytes) {
    ASSERT_EQ(krbtf_init(), 0);
    char buf[16];
    ASSERT_EQ(krbtf_name(buf, 9), 0);
    EXPECT_STREQ(buf, "MEMORY:0");
    EXPECT_EQ(krbtf_name(buf, 8), -1);
}

// Every path of a verification in this process, against a real KDC: the
// sanitizer build finds any Kerberos object a path leaves behind.
struct Krb5InProcess : Krb5Settings {
    Kdc kdc;
    std::string syslog_file;
    void SetUp() override {
        kdc.add_user("alice", "Cedar-Lantern-31");
        kdc.add_user("alice/mail", "Harbor-Quill-58");
        ASSERT_TRUE(kdc.start());
        ASSERT_EQ(kdc.prove_own(), "");
        for (const auto &e : kdc.env()) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        syslog_file = dir.file("syslog");
        setenv("CREDGATED_SYSLOG_FILE", syslog_file.c_str(), 1);
    }
    void TearDown() override {
        Krb5Settings::TearDown();
        for (const auto &e : kdc.env()) unsetenv(e.substr(0, e.find('=')).c_str());
        unsetenv("CREDGATED_SYSLOG_FILE");
    }
    // Points this process at a copy of the KDC's krb5.conf whose realm
    // entries are realm_lines, and whose udp_preference_limit is limit.
    void use_realm(const std::string &realm_lines, int udp_limit = 1) {
        std::string conf = read_file(kdc.krb5_conf());
        const std::string real = "kdc = 127.0.0.1:" + std::to_string(kdc.port);
        const std::string tcp_first = "udp_preference_limit = 1";
        ASSERT_NE(conf.find(real), std::string::npos);
        ASSERT_NE(conf.find(tcp_first), std::string::npos);
        conf.replace(conf.find(real), real.size(), realm_lines);
        conf.replace(conf.find(tcp_first), tcp_first.size(),
                     "udp_preference_limit = " + std::to_string(udp_limit));
        write_file(dir.file("krb5.conf"), conf);
        setenv("KRB5_CONFIG", dir.file("krb5.conf").c_str(), 1);
    }
    std::string verify(const char *login, const char *password, const char *service = "imap") {
        char *v = auth_krb5(login, password, service, kdc.realm.c_str());
        std::string out = v ? v : "<null>";
        free(v);
        return out;
    }
};

TEST_F(Krb5InProcess, EveryPathReleasesItsObjects) {
    const std::string other = dir.file("other.keytab");
    kdc.add_service("host/elsewhere.invalid", other);
    ASSERT_EQ(init_with("krb5_imap_instance: mail\n"), 0);
    const char *internal = "NO credgated internal error";
    EXPECT_EQ(verify("alice", "Harbor-Quill-58"), "OK");
    EXPECT_EQ(verify("alice", "Cedar-Lantern-31", "pop"), "OK");
    EXPECT_EQ(verify("alice", "Cedar-Lantern-31"), internal);  // alice/mail's password is another
    EXPECT_EQ(verify("nobody", "Cedar-Lantern-31", "pop"), internal);
    EXPECT_EQ(verify("alice/admin", "Harbor-Quill-58"), "NO credgated principal name error");
    EXPECT_EQ(verify("a@B", "Cedar-Lantern-31", "pop"), internal);  // two realms
    // A second verification in the same process starts from a clean cache.
    EXPECT_EQ(verify("alice", "Cedar-Lantern-31", "pop"), "OK");

    auth_krb5_reset_for_tests();
    ASSERT_EQ(init_with("krb5_keytab: FILE:" + other + "\n"), 0);
    EXPECT_EQ(verify("alice", "Cedar-Lantern-31"), internal);
    auth_krb5_reset_for_tests();
    ASSERT_EQ(init_with("krb5_keytab: NOSUCHTYPE:x\n"), 0);
    EXPECT_EQ(verify("alice", "Cedar-Lantern-31"), internal);
    auth_krb5_reset_for_tests();
    ASSERT_EQ(init_with("krb5_verify_principal: host\n"), 0);
    kdc.kadmin({"cpw -randkey host/" + kdc.host});  // the keytab's key is now stale
    EXPECT_EQ(verify("alice", "Cedar-Lantern-31"), internal);
    kdc.stop();
    EXPECT_EQ(verify("alice", "Cedar-Lantern-31"), internal);

    std::string log = read_file(syslog_file);
    for (const char *line : {"auth_krb5: form_principal_name", "auth_krb5: krb5_parse_name",
                             "auth_krb5: k5support_verify_tgt: krb5_kt_read_service_key(): ",
                             "auth_krb5: k5support_verify_tgt: krb5_kt_resolve(): ",
                             "auth_krb5: k5support_verify_tgt: krb5_rd_req(): ",
                             "auth_krb5: krb5_get_init_creds_password: -1765328228"})
        EXPECT_GE(count_lines(log, line), 1) << line << "\n" << log;
    EXPECT_EQ(log.find("Cedar-Lantern"), std::string::npos);
    EXPECT_EQ(log.find("Harbor-Quill"), std::string::npos);
}

// Relays framed Kerberos requests over TCP to the KDC, each answer held back
// for delay_ms: the verification's exchanges then take a known time.
class SlowRelay {
  public:
    SlowRelay(int kdc_port, int delay_ms) : kdc_port_(kdc_port), delay_ms_(delay_ms) {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(lfd_, 8), 0);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowRelay() {
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    int port = 0;

  private:
    void serve() {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req = read_kdc_frame(c, 10000);
            int k = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(kdc_port_));
            std::string rep;
            if (!req.empty() && connect(k, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                send(k, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()))
                rep = read_kdc_frame(k, 10000);
            close(k);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
            send(c, rep.data(), rep.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    int lfd_ = -1;
    int kdc_port_, delay_ms_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The initial ticket and the host-key check share one deadline: with each
// KDC answer 1.2 s late and 2 s in all, the initial ticket comes in time
// and the service ticket would too on a deadline of its own, but not in what
// is left.
TEST_F(Krb5InProcess, OneDeadlineForBothExchanges) {
    struct Case {
        int delay_ms;
        const char *want;
        int min_ms, max_ms;
    } cases[] = {
        {200, "OK", 300, 1500},
        {1200, "NO credgated internal error", 1900, 2900},
    };
    ASSERT_EQ(init_with("krb5_timeout: 2\n"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.delay_ms);
        write_file(syslog_file, "");
        SlowRelay relay(kdc.port, c.delay_ms);
        use_realm("kdc = 127.0.0.1:" + std::to_string(relay.port));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(verify("alice", "Cedar-Lantern-31", "pop"), c.want);
        long took = ms_since(t0);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LT(took, c.max_ms);
    }
    std::string log = read_file(syslog_file);
    EXPECT_EQ(count_lines(log, "auth_krb5: no answer from the KDC within 2 s"), 1) << log;
    EXPECT_EQ(count_lines(log, "auth_krb5: k5support_verify_tgt: krb5_mk_req(): "), 1) << log;
    EXPECT_EQ(count_lines(log, "auth_krb5: krb5_get_init_creds_password"), 0) << log;
}

// Relays each Kerberos datagram to the KDC and sends the answer back, from
// the socket the request came to, or, with spoof, from another one: an
// answer from an address the request did not go to must be ignored. Before
// each answer it sends what before() makes of it, from the right address.
class UdpRelay {
  public:
    using junk_fn = std::function<std::vector<std::string>(const std::string &answer)>;
    UdpRelay(int kdc_port, bool spoof, junk_fn before = nullptr)
        : kdc_port_(kdc_port), spoof_(spoof), before_(std::move(before)) {
        for (int *fd : {&in_, &other_}) {
            *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        }
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(in_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpRelay() {
        stop_ = true;
        thread_.join();
        close(in_);
        close(other_);
    }
    int port = 0;
    std::atomic<int> answers{0};

  private:
    void serve() {
        while (!stop_) {
            pollfd p{in_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char buf[65536];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n =
                recvfrom(in_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n <= 0) continue;
            int k = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in kdc{};
            kdc.sin_family = AF_INET;
            kdc.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            kdc.sin_port = htons(static_cast<uint16_t>(kdc_port_));
            ssize_t r = -1;
            if (connect(k, reinterpret_cast<sockaddr *>(&kdc), sizeof kdc) == 0 &&
                send(k, buf, static_cast<size_t>(n), 0) == n) {
                pollfd q{k, POLLIN, 0};
                if (poll(&q, 1, 2000) == 1) r = recv(k, buf, sizeof buf, 0);
            }
            close(k);
            if (r <= 0) continue;
            if (before_)
                for (const auto &j : before_(std::string(buf, static_cast<size_t>(r))))
                    sendto(in_, j.data(), j.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
            sendto(spoof_ ? other_ : in_, buf, static_cast<size_t>(r), 0,
                   reinterpret_cast<sockaddr *>(&from), flen);
            ++answers;
        }
    }
    int in_ = -1, other_ = -1;
    int kdc_port_;
    bool spoof_;
    junk_fn before_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Over UDP only the address a request went to may answer it: the KDC's own
// answer sent from another port is dropped, and the verification runs out
// of time; the same answer from the right address passes.
TEST_F(Krb5InProcess, UdpAnswerFromAnotherAddressIsIgnored) {
    struct Case {
        bool spoof;
        const char *want;
    } cases[] = {{false, "OK"}, {true, "NO credgated internal error"}};
    ASSERT_EQ(init_with("krb5_timeout: 2\n"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spoof);
        UdpRelay relay(kdc.port, c.spoof);
        use_realm("kdc = 127.0.0.1:" + std::to_string(relay.port), 4000);
        EXPECT_EQ(verify("alice", "Cedar-Lantern-31", "pop"), c.want);
        EXPECT_GE(relay.answers.load(), 1);
    }
}

// A KRB-ERROR with the protocol's code for library code code, for realm.
std::string krb_error(const std::string &realm, krb5_error_code code) {
    krb5_context ctx = nullptr;
    EXPECT_EQ(krb5_init_context(&ctx), 0);
    krb5_principal server = nullptr;
    krb5_build_principal(ctx, &server, static_cast<unsigned int>(realm.size()), realm.c_str(),
                         "krbtgt", realm.c_str(), static_cast<char *>(nullptr));
    krb5_error err;
    memset(&err, 0, sizeof err);
    err.stime = static_cast<krb5_timestamp>(time(nullptr));
    err.error = static_cast<krb5_ui_4>(code - ERROR_TABLE_BASE_krb5);
    err.server = server;
    krb5_data out{};
    EXPECT_EQ(krb5_mk_error(ctx, &err, &out), 0);
    std::string bytes(out.data, out.length);
    krb5_free_data_contents(ctx, &out);
    krb5_free_principal(ctx, server);
    krb5_free_context(ctx);
    return bytes;
}

// Datagrams from the KDC's address that cannot be the answer are skipped and
// the real answer, within the deadline, is taken; a KRB-ERROR that decodes is
// an answer and refuses, as it does for kinit (anyone who can send from the
// KDC's address can refuse a login, never pass one).
TEST_F(Krb5InProcess, DatagramsThatAreNoAnswerAreSkipped) {
    using junk = std::vector<std::string>;
    const std::string refusal = krb_error(kdc.realm, KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN);
    struct Case {
        std::string name;
        UdpRelay::junk_fn before;
        const char *want;
        auth_cause cause;
    } cases[] = {
        {"bytes of no message",
         [](const std::string &) {
             return junk{"garbage\x01\x02", ""};
         },
         "OK", CAUSE_NONE},
        {"the answer cut short",
         [](const std::string &a) {
             return junk{a.substr(0, a.size() / 2), a.substr(0, 1)};
         },
         "OK", CAUSE_NONE},
        {"an AS-REP's tag on junk",
         [](const std::string &) { return junk{std::string("\x6b\x05\x30\x03\x02\x01\x05", 7)}; },
         "OK", CAUSE_NONE},
        {"a reply of the other exchange",
         [](const std::string &a) {
             std::string other = a;
             other[0] = static_cast<char>(other[0] == '\x6b' ? 0x6d : 0x6b);
             return junk{other};
         },
         "OK", CAUSE_NONE},
        {"a KRB-ERROR's tag on junk",
         [](const std::string &) { return junk{std::string("\x7e\x03\x30\x01\x00", 5)}; }, "OK",
         CAUSE_NONE},
        {"a spoofed KRB-ERROR", [&](const std::string &) { return junk{refusal}; },
         "NO credgated internal error", CAUSE_DENIED},
    };
    ASSERT_EQ(init_with("krb5_timeout: 3\n"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UdpRelay relay(kdc.port, false, c.before);
        use_realm("kdc = 127.0.0.1:" + std::to_string(relay.port), 4000);
        auth_take_cause();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(verify("alice", "Cedar-Lantern-31", "pop"), c.want);
        EXPECT_LT(ms_since(t0), 900);
        if (c.cause != CAUSE_NONE) {
            EXPECT_EQ(auth_take_cause(), c.cause);
        }
    }
}

// The code logged for a failed initial-ticket request.
std::string code_line(long code) {
    return "auth_krb5: krb5_get_init_creds_password: " + std::to_string(code);
}

// Each refusal names its class: the KDC's own verdict on the user or the
// password, input no KDC saw, a KDC not reached, or anything else.
TEST_F(Krb5InProcess, RefusalsAreClassed) {
    const std::string other = dir.file("other.keytab");
    kdc.add_service("host/elsewhere.invalid", other);
    LoopbackPort dead(false), silent(true);
    const std::string real = "kdc = 127.0.0.1:" + std::to_string(kdc.port);
    struct Case {
        std::string name, settings, kdcs;
        const char *login, *password;
        auth_cause want;
    } cases[] = {
        {"wrong password", "", real, "alice", "Cedar-Lantern-32", CAUSE_DENIED},
        {"unknown principal", "", real, "nobody", "Cedar-Lantern-31", CAUSE_DENIED},
        {"another instance", "krb5_pop_instance: mail\n", real, "alice/admin", "Harbor-Quill-58",
         CAUSE_INPUT},
        {"two realms", "", real, "a@B", "Cedar-Lantern-31", CAUSE_INPUT},
        {"nothing listens", "", "kdc = 127.0.0.1:" + std::to_string(dead.port), "alice",
         "Cedar-Lantern-31", CAUSE_BACKEND},
        {"no answer in time", "krb5_timeout: 1\n", "kdc = 127.0.0.1:" + std::to_string(silent.port),
         "alice", "Cedar-Lantern-31", CAUSE_BACKEND},
        {"no KDC for the realm", "", "admin_server = 127.0.0.1", "alice", "Cedar-Lantern-31",
         CAUSE_BACKEND},
        {"no host key", "krb5_keytab: FILE:" + other + "\n", real, "alice", "Cedar-Lantern-31",
         CAUSE_INTERNAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auth_krb5_reset_for_tests();
        ASSERT_EQ(init_with(c.settings + "# set\n"), 0);
        use_realm(c.kdcs);
        auth_take_cause();
        EXPECT_NE(verify(c.login, c.password, "pop"), "OK");
        EXPECT_EQ(auth_take_cause(), c.want);
    }
}

// A realm's list that mixes an HTTPS proxy, a form this transport does not
// speak and a KDC it does: the KDC serves, and each skipped entry is named
// once per process, not at every request.
TEST_F(Krb5InProcess, MixedListNamedOnce) {
    ASSERT_EQ(init_with("krb5_timeout: 3\n"), 0);
    use_realm(
        "kdc = https://127.0.0.1:1/KdcProxy\n    kdc = udp://127.0.0.1:88\n"
        "    kdc = no-such-kdc.invalid\n    kdc = 127.0.0.1:" +
        std::to_string(kdc.port));
    write_file(syslog_file, "");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(verify("alice", "Cedar-Lantern-31", "pop"), "OK");
    std::string log = read_file(syslog_file);
    EXPECT_EQ(count_lines(log, "auth_krb5: KDC \"udp://127.0.0.1:88\" of " + kdc.realm +
                                   " skipped: not host[:port]"),
              1)
        << log;
    EXPECT_EQ(count_lines(log, "auth_krb5: KDC \"https://...\" of " + kdc.realm +
                                   " skipped: HTTPS proxies are asked only when nothing else is"),
              1)
        << log;
    EXPECT_EQ(count_lines(log, "auth_krb5: KDC \"no-such-kdc.invalid\" of " + kdc.realm +
                                   " skipped: the name does not resolve: "),
              1)
        << log;
    EXPECT_EQ(count_lines(log, "skipped"), 3) << log;
}

// A KDC that answers "service unavailable" is passed over for the next KDC of
// the realm at once, over either transport; when no KDC can serve, its
// answer is the one logged.
TEST_F(Krb5InProcess, UnavailableKdcPassedOver) {
    UnavailableKdc refusing(kdc.realm);
    const std::string first = "kdc = 127.0.0.1:" + std::to_string(refusing.port);
    const std::string both = first + "\n    kdc = 127.0.0.1:" + std::to_string(kdc.port);
    const char *internal = "NO credgated internal error";
    struct Case {
        std::string name, kdcs;
        int udp_limit;
        const char *password, *want;
        long code;  // logged, 0 for none
    } cases[] = {
        {"right password, TCP", both, 1, "Cedar-Lantern-31", "OK", 0},
        {"right password, UDP", both, 4000, "Cedar-Lantern-31", "OK", 0},
        {"wrong password", both, 1, "Cedar-Lantern-32", internal, KRB5KRB_AP_ERR_BAD_INTEGRITY},
        {"no KDC can serve", first, 1, "Cedar-Lantern-31", internal, KRB5KDC_ERR_SVC_UNAVAILABLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auth_krb5_reset_for_tests();  // the KDC that answered last is forgotten
        ASSERT_EQ(init_with("krb5_timeout: 3\n"), 0);
        use_realm(c.kdcs, c.udp_limit);
        write_file(syslog_file, "");
        int before = refusing.answers.load();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(verify("alice", c.password, "pop"), c.want);
        EXPECT_LT(ms_since(t0), 900);
        EXPECT_GT(refusing.answers.load(), before);
        std::string log = read_file(syslog_file);
        if (c.code) {
            EXPECT_EQ(count_lines(log, code_line(c.code)), 1) << log;
        }
        EXPECT_EQ(count_lines(log, "no answer from the KDC"), 0) << log;
    }
}

// A replica holding the password from before a change refuses the new one:
// the realm's primary KDC ("primary_kdc", or the older "master_kdc") is asked
// once more, within the same deadline. A primary that does not answer leaves
// the replica's answer standing.
TEST_F(Krb5InProcess, ChangedPasswordAskedOfPrimary) {
    namespace fs = std::filesystem;
    // The replica starts from a copy of the database (the same realm, keys
    // and host key), taken before alice's password changes on the primary.
    Kdc replica;
    for (const auto &e : fs::directory_iterator(kdc.dir.path)) {
        std::string name = e.path().filename();
        if (name.rfind("principal", 0) == 0 || name == "stash" || name == "host.keytab")
            fs::copy_file(e.path(), replica.dir.file(name), fs::copy_options::overwrite_existing);
    }
    kdc.kadmin({"cpw -pw Fresh-Meadow-77 alice"});
    ASSERT_TRUE(replica.start()) << read_file(replica.dir.file("kdc.err"));

    LoopbackPort silent(true);  // a primary that takes connections and never answers
    // A replica whose refusal comes late: the primary then has only what is
    // left of the deadline.
    SlowRelay slow_replica(replica.port, 700);
    const std::string primary = "127.0.0.1:" + std::to_string(kdc.port);
    const std::string kdcs =
        "kdc = 127.0.0.1:" + std::to_string(replica.port) + "\n    kdc = " + primary + "\n    ";
    const std::string slow_kdcs = "kdc = 127.0.0.1:" + std::to_string(slow_replica.port) +
                                  "\n    kdc = " + primary + "\n    ";
    const char *internal = "NO credgated internal error";
    const std::string silent_line = "primary_kdc = 127.0.0.1:" + std::to_string(silent.port);
    struct Case {
        std::string name, kdcs, primary_line;
        const char *password, *want;
        int min_ms, max_ms;
    } cases[] = {
        {"primary_kdc", kdcs, "primary_kdc = " + primary, "Fresh-Meadow-77", "OK", 0, 1500},
        {"master_kdc", kdcs, "master_kdc = " + primary, "Fresh-Meadow-77", "OK", 0, 1500},
        {"no primary named", kdcs, "", "Fresh-Meadow-77", internal, 0, 1500},
        {"wrong everywhere", kdcs, "primary_kdc = " + primary, "Fresh-Meadow-78", internal, 0,
         1500},
        {"primary silent", kdcs, silent_line, "Fresh-Meadow-77", internal, 1900, 2900},
        // 1.4 s for the replica's refusal (two exchanges), then the primary's
        // stall: the whole deadline, not one more.
        {"late refusal, primary silent", slow_kdcs, silent_line, "Fresh-Meadow-77", internal, 1900,
         2500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auth_krb5_reset_for_tests();
        ASSERT_EQ(init_with("krb5_timeout: 2\n"), 0);
        use_realm(c.kdcs + c.primary_line);
        write_file(syslog_file, "");
        int primary_asked = count_lines(kdc.log(), "AS_REQ");
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(verify("alice", c.password, "pop"), c.want);
        long took = ms_since(t0);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LT(took, c.max_ms);
        std::string log = read_file(syslog_file);
        if (std::string(c.want) != "OK") {  // the replica's or the primary's refusal
            EXPECT_EQ(count_lines(log, code_line(KRB5KRB_AP_ERR_BAD_INTEGRITY)), 1) << log;
        }
        EXPECT_EQ(count_lines(log, "auth_krb5: no answer from the primary KDC within 2 s"),
                  c.min_ms > 0 ? 1 : 0)
            << log;
        // The primary KDC is asked only when it is named.
        bool named = c.primary_line.find(primary) != std::string::npos;
        EXPECT_TRUE(wait_until([&] { return count_lines(kdc.log(), "AS_REQ") > primary_asked; },
                               named ? 5000 : 300) == named)
            << kdc.log();
    }
}

}  // namespace
