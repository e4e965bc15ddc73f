// The kerberos5 mechanism through the real daemon and testcredgated, against
// a real MIT KDC of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <krb5.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kdc.h"
#include "testkit.h"

using namespace testkit;

namespace {

// WRONG_PW differs from ALICE_PW in its last character alone. TearDown() looks for all four
// strings in the daemon's logs, so a new password used with d belongs in its list too.
const std::string ALICE_PW = "Cedar-Lantern-31";
const std::string MAIL_PW = "Harbor-Quill-58";
const std::string BOB_PW = "Pebble-Orchid-64";
const std::string WRONG_PW = "Cedar-Lantern-32";
// The client gets this same reply for a wrong password, an unknown user, an unreachable KDC and an
// unusable keytab. Tests therefore tell these failures apart by the system log, not by the reply.
const char *const INTERNAL = "NO credgated internal error";

// A subreaper inherits orphaned descendants in place of init, so processes left by a parent that
// has exited become children of the test program.
struct Subreaper : ::testing::Environment {
    void SetUp() override { become_subreaper(); }
};
// The variable exists for its initializer: it registers the environment during static
// initialization, before RUN_ALL_TESTS(), which is when gtest needs it. gtest takes ownership of
// the object, so nothing here deletes it.
const auto *subreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

// The priority of the first system-log line ("PRI PID MESSAGE") holding
// text, or -1.
int priority_of(const std::string &log, const std::string &text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    size_t start = log.rfind('\n', at);
    // With no newline before the match the line starts at offset 0, otherwise one past that
    // newline. atoi() stops at the space after the number, so "3 412 auth_krb5: x" gives 3.
    return atoi(log.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// The system-log line after the first one holding text, without its pid
// ("PRI MESSAGE"), or "".
std::string line_after(const std::string &log, const std::string &text) {
    size_t at = log.find(text);
    // The second find() moves at to the newline that ends the matching line. If there is none, no
    // line follows and the result is empty.
    if (at == std::string::npos || (at = log.find('\n', at)) == std::string::npos) return "";
    size_t end = log.find('\n', at + 1);
    // A last line without a newline leaves end at npos, which substr() takes as "up to the end of
    // the log".
    std::string line = log.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    // For "3 412 auth_krb5: x" pid is 1 and msg is 5, which gives "3 auth_krb5: x"; the space
    // before the message is kept. If no space is found, pid + 1 wraps to 0 and the second search
    // fails as well, so the line is returned whole.
    size_t pid = line.find(' '), msg = line.find(' ', pid + 1);
    return pid == std::string::npos || msg == std::string::npos
               ? line
               : line.substr(0, pid) + line.substr(msg);
}

// The code the daemon logs for a failed initial-ticket request.
std::string code_line(long code) {
    return "auth_krb5: krb5_get_init_creds_password: " + std::to_string(code);
}

// gtest builds a new fixture for each test, so principals, keys and logs never carry over from one
// test to the next. Members are destroyed in reverse order, so d goes before the KDC it talks to.
class Krb5Daemon : public ::testing::Test {
  protected:
    Kdc kdc;
    Daemon d;

    void SetUp() override {
        kdc.add_user("alice", ALICE_PW);
        // A principal of its own with its own password, not an alias of alice. InstancesPerService
        // depends on the two passwords being different.
        kdc.add_user("alice/mail", MAIL_PW);
        kdc.add_user("bob", BOB_PW);
        // A fatal failure in SetUp() skips the test body, but TearDown() still runs.
        ASSERT_TRUE(kdc.start()) << read_file(kdc.dir.file("kdc.err"));
        // An empty string means success; anything else is the reason, which the assertion then
        // prints.
        std::string why = kdc.prove_own();
        ASSERT_EQ(why, "");
        // Has to be set before d.start(). Tests that create further Daemon objects must assign
        // kdc.env() to each of them in the same way.
        d.env = kdc.env();
    }
    void TearDown() override {
        std::string logs = d.syslog_text() + d.stderr_text() + read_file(d.log_out());
        // The rejected password is searched for too: a mistyped password is nearly the real one
        // and must not reach a log either.
        for (const auto &s : {ALICE_PW, MAIL_PW, BOB_PW, WRONG_PW})
            EXPECT_EQ(logs.find(s), std::string::npos) << "logged: " << s;
    }
    // A file of comments only: every setting at its default, whatever the
    // host's own default file says.
    std::string defaults() { return conf("# all defaults\n"); }
    // Each call writes the same path, so a second call within one test replaces the first file.
    std::string conf(const std::string &text) {
        std::string path = d.dir.file("credgated.conf");
        write_file(path, text);
        return path;
    }
    std::string q(const std::string &user, const std::string &pw,
                  const std::string &service = "imap", const std::string &realm = "") {
        return query(d.socket(), user, pw, service, realm);
    }
};

TEST_F(Krb5Daemon, PasswordsProvenByOwnKdc) {
    ASSERT_TRUE(d.start({"-a", "kerberos5", "-n", "3", "-O", defaults()}))
        << d.stderr_text() << d.syslog_text();

    // This first login goes through the command-line client and pins its exit status and exact
    // output. The cases after it use query() directly.
    RunResult ok = run({build_path("TESTCREDGATED_BIN"), "-u", "alice", "-p", ALICE_PW, "-s",
                        "imap", "-r", kdc.realm, "-f", d.socket()});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err << d.syslog_text();
    EXPECT_EQ(ok.out, "0: OK \"Success.\"\n");
    // The log counts further down follow from this table: one bad password, one unknown user, one
    // unknown realm and one unparsable name. A new row may change them. The last row yields
    // "alice@REALM@REALM", which krb5_parse_name() rejects before any KDC is asked.
    struct Case {
        std::string user, pw, realm;
        const char *want;
    } cases[] = {
        {"alice", ALICE_PW, "", "OK"},  // the library's default realm
        {"bob", BOB_PW, kdc.realm, "OK"},
        {"alice", WRONG_PW, kdc.realm, INTERNAL},
        {"nobody", ALICE_PW, "", INTERNAL},
        {"alice", ALICE_PW, "NO.SUCH.REALM", INTERNAL},
        {"alice@" + kdc.realm, ALICE_PW, kdc.realm, INTERNAL},  // two realms: unparsable
    };
    for (const auto &c : cases) EXPECT_EQ(q(c.user, c.pw, "imap", c.realm), c.want) << c.user;

    // The outcome line is written after the reply has gone out.
    const std::string failure = "auth failure: [user=alice] [service=imap] [realm=" + kdc.realm +
                                "] [mech=kerberos5] [reason=credgated internal error]";
    // Waits for at least one line, then takes a single snapshot of the log on which the exact
    // counts are checked. Without the wait, the snapshot could be taken before the line is
    // written.
    EXPECT_TRUE(wait_until([&] { return count_lines(d.syslog_text(), failure) >= 1; }));
    std::string log = d.syslog_text();
    EXPECT_EQ(count_lines(log, failure), 1) << log;
    EXPECT_EQ(count_lines(log, code_line(KRB5KRB_AP_ERR_BAD_INTEGRITY)), 1) << log;
    EXPECT_EQ(count_lines(log, code_line(KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN)), 1) << log;
    // Each code line is followed by the library's text for it.
    const std::string text = " auth_krb5: krb5_get_init_creds_password: ";
    EXPECT_EQ(line_after(log, code_line(KRB5KRB_AP_ERR_BAD_INTEGRITY)),
              "3" + text + "Decrypt integrity check failed");
    EXPECT_EQ(line_after(log, code_line(KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN)),
              "3" + text + "Client 'nobody@" + kdc.realm + "' not found in Kerberos database");
    EXPECT_EQ(line_after(log, code_line(KRB5_REALM_UNKNOWN)),
              "3" + text + "Cannot find KDC for requested realm");
    EXPECT_EQ(count_lines(log, "auth_krb5: krb5_parse_name"), 1);
    EXPECT_EQ(count_lines(
                  log, "auth_krb5: no KDC address for realm NO.SUCH.REALM in the Kerberos profile"),
              1)
        << log;
    EXPECT_EQ(count_lines(log, code_line(KRB5_REALM_UNKNOWN)), 1) << log;
    // Each success took a service ticket for this host from the KDC.
    EXPECT_TRUE(wait_until([&] {
        // Three successes: alice through the command-line client, alice in the default realm, and
        // bob. The KDC is a separate process writing its own log, hence the polling.
        return count_lines(kdc.log(), "for host/" + kdc.host + "@" + kdc.realm) >= 3;
    })) << kdc.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(Krb5Daemon, InstancesPerService) {
    ASSERT_TRUE(d.start({"-a", "kerberos5", "-n", "2", "-O", conf("krb5_imap_instance: mail\n")}))
        << d.stderr_text() << d.syslog_text();
    // The first two rows belong together: user alice on imap is accepted with the password of
    // alice/mail and refused with her own, so the instance really was added. A name that already
    // carries the configured instance is taken as it is, and a different one, alice/admin, is an
    // error.
    struct Case {
        const char *user;
        std::string pw;
        const char *service, *want;
    } cases[] = {
        {"alice", MAIL_PW, "imap", "OK"},  // alice/mail
        {"alice", ALICE_PW, "imap", INTERNAL},
        {"alice/mail", MAIL_PW, "imap", "OK"},
        {"alice/admin", MAIL_PW, "imap", "NO credgated principal name error"},
        {"alice", ALICE_PW, "IMAP", "OK"},  // no instance for an upper-case service
        {"alice", MAIL_PW, "IMAP", INTERNAL},
        {"alice", ALICE_PW, "pop", "OK"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(q(c.user, c.pw, c.service, kdc.realm), c.want) << c.user << " " << c.service;
    // The alice/admin row alone fails while the name is being formed; the INTERNAL rows fail
    // later, on the password.
    EXPECT_EQ(count_lines(d.syslog_text(), "auth_krb5: form_principal_name"), 1);
    EXPECT_EQ(d.stop(), 0);
}

// Only a service ticket that decrypts with this host's key proves a password.
TEST_F(Krb5Daemon, HostKeyDecides) {
    const std::string other = d.dir.file("other.keytab");
    kdc.add_service("host/elsewhere.invalid", other);
    const std::string imap = d.dir.file("imap.keytab");
    kdc.add_service("imap/" + kdc.host, imap);
    const std::string host_p = "host/" + kdc.host, imap_p = "imap/" + kdc.host;
    const std::string missing = d.dir.file("missing.keytab");
    // The step that failed and its cause on one LOG_ERR line; a keytab that
    // cannot prove anything is named at start-up, with the principal sought.
    struct Case {
        std::string name, config, want, step, warning;
    } cases[] = {
        {"keytab without the host key", "krb5_keytab: FILE:" + other + "\n", INTERNAL,
         "krb5_kt_read_service_key(): No key table entry found for " + host_p,
         "keytab FILE:" + other + " holds no usable key for " + host_p +
             ": No key table entry found for " + host_p},
        {"keytab that does not exist", "krb5_keytab: FILE:" + missing + "\n", INTERNAL,
         "krb5_kt_read_service_key(): Key table file '" + missing + "' not found",
         "keytab FILE:" + missing + " holds no usable key for " + host_p + ": Key table file '" +
             missing + "' not found"},
        {"keytab type unknown", "krb5_keytab: NOSUCHTYPE:x\n", INTERNAL,
         "krb5_kt_resolve(): Unknown Key table type",
         "keytab NOSUCHTYPE:x holds no usable key for " + host_p + ": Unknown Key table type"},
        {"service key of another principal", "krb5_verify_principal: imap\n", INTERNAL,
         "krb5_kt_read_service_key(): No key table entry found for " + imap_p,
         "keytab FILE:" + kdc.host_keytab() + " holds no usable key for " + imap_p + ": "},
        {"service principal and keytab from the file",
         "krb5_verify_principal: imap\nkrb5_keytab: FILE:" + imap + "\n", "OK", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon one;
        one.env = kdc.env();
        write_file(one.dir.file("c.conf"), c.config);
        ASSERT_TRUE(one.start({"-a", "kerberos5", "-n", "1", "-O", one.dir.file("c.conf")}))
            << one.stderr_text();
        EXPECT_EQ(query(one.socket(), "alice", ALICE_PW, "imap", kdc.realm), c.want);
        std::string log = one.syslog_text();
        EXPECT_EQ(count_lines(log, "auth_krb5_init: keytab "), c.warning.empty() ? 0 : 1) << log;
        if (!c.step.empty()) {
            EXPECT_EQ(count_lines(log, " auth_krb5_init: " + c.warning), 1) << log;
            EXPECT_EQ(priority_of(log, " auth_krb5_init: keytab "), LOG_WARNING);
            EXPECT_EQ(count_lines(log, " auth_krb5: k5support_verify_tgt: " + c.step), 1) << log;
            EXPECT_EQ(priority_of(log, " auth_krb5: k5support_verify_tgt: " + c.step), LOG_ERR);
            EXPECT_EQ(count_lines(log, "auth_krb5: k5support_verify_tgt"), 1) << log;
            // One line: the step's own LOG_DEBUG line only with -V.
            EXPECT_EQ(count_lines(log, " auth_krb5: " + c.step), 0) << log;
            EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
        }
        EXPECT_EQ(one.stop(), 0);
    }

    // The KDC's host key changes and the keytab keeps the old one: a KDC
    // that does not hold this host's key cannot make the daemon say OK.
    ASSERT_TRUE(d.start({"-a", "kerberos5", "-n", "1", "-O", defaults()})) << d.stderr_text();
    ASSERT_EQ(q("alice", ALICE_PW, "imap", kdc.realm), "OK");
    kdc.kadmin({"cpw -randkey host/" + kdc.host});
    EXPECT_EQ(q("alice", ALICE_PW, "imap", kdc.realm), INTERNAL);
    EXPECT_EQ(count_lines(d.syslog_text(), "auth_krb5: k5support_verify_tgt: krb5_rd_req(): "), 1)
        << d.syslog_text();
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(Krb5Daemon, StoppedKdcAndTheCache) {
    ASSERT_TRUE(d.start({"-a", "kerberos5", "-c", "-n", "2", "-O", defaults()})) << d.stderr_text();
    ASSERT_EQ(q("alice", ALICE_PW, "imap", kdc.realm), "OK");
    kdc.stop();
    EXPECT_EQ(q("alice", ALICE_PW, "imap", kdc.realm), "OK");  // from the cache
    // A wrong password must miss the cache entry made for the right one and go on to the stopped
    // KDC. Together with bob, who was never cached, that makes the two unreachable lines counted
    // below.
    EXPECT_EQ(q("alice", WRONG_PW, "imap", kdc.realm), INTERNAL);
    EXPECT_EQ(q("bob", BOB_PW, "imap", kdc.realm), INTERNAL);
    EXPECT_EQ(count_lines(d.syslog_text(), code_line(KRB5_KDC_UNREACH)), 2) << d.syslog_text();
    ASSERT_TRUE(kdc.start());
    // The same login was refused a moment ago, so this also shows that a failure isn't kept in the
    // cache, and that the running daemon finds the restarted KDC again.
    EXPECT_EQ(q("bob", BOB_PW, "imap", kdc.realm), "OK");
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(Krb5Daemon, WorkersVerifyAtOnce) {
    ASSERT_TRUE(d.start({"-a", "kerberos5", "-n", "4", "-O", defaults()})) << d.stderr_text();
    struct Ask {
        const char *user;
        std::string pw;
        const char *want;
    };
    // Both users appear with a right and a wrong password, and alice is refused with the password
    // that is right for bob. If concurrent requests got mixed up, some reply would differ from its
    // want.
    const std::vector<Ask> asks = {{"alice", ALICE_PW, "OK"},
                                   {"bob", WRONG_PW, INTERNAL},
                                   {"bob", BOB_PW, "OK"},
                                   {"alice", BOB_PW, INTERNAL}};
    // The threads just count, and the assertions run in the main thread after the joins.
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // Thread t starts at row t and moves on by one each time, so neighbouring threads
                // ask different things at the same moment: t = 3, i = 2 gives 5 % 4 = 1, bob with
                // WRONG_PW. Over 8 threads of 6 queries, each row is asked 12 times.
                const Ask &a = asks[static_cast<size_t>(t + i) % asks.size()];
                if (query(d.socket(), a.user, a.pw, "imap", kdc.realm, 20000) != a.want) ++wrong;
                ++done;
            }
        });
    for (auto &c : clients) c.join();
    EXPECT_EQ(done.load(), 48);
    EXPECT_EQ(wrong.load(), 0) << d.syslog_text();
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(Krb5Daemon, BadOptionFileStopsStart) {
    struct Case {
        std::string name, path, line;
    } cases[] = {
        {"missing", d.dir.file("none.conf"), "cfile_read: cannot open " + d.dir.file("none.conf")},
        {"directory", d.dir.path, "cfile_read: cannot read " + d.dir.path + ": Is a directory"},
        {"malformed", conf("krb5_keytab: FILE:/x\nkrb5_verify_principal = host\n"),
         d.dir.file("credgated.conf") + ": line 2: no colon separator"},
    };
    for (const auto &c : cases) {
        Daemon one;
        one.env = kdc.env();
        EXPECT_FALSE(one.start({"-a", "kerberos5", "-O", c.path})) << c.name;
        EXPECT_EQ(one.first_status, 1) << c.name;
        EXPECT_EQ(count_lines(one.syslog_text(), "auth_krb5_init " + c.line), 1)
            << c.name << one.syslog_text();
        EXPECT_EQ(count_lines(one.stderr_text(), "failed to initialize mechanism kerberos5"), 1)
            << c.name;
        // A failed start must not leave a socket behind that clients would try to connect to.
        EXPECT_FALSE(path_exists(one.socket()));
    }
}

// The default file's cases, each in a private mount namespace where a
// directory of the test's own stands over the default file's directory.
TEST_F(Krb5Daemon, DefaultFile) {
    const std::string conf_file = CREDGATED_TEST_CONF_FILE;
    const std::string conf_dir = conf_file.substr(0, conf_file.rfind('/'));
    struct stat st;
    if (stat(conf_dir.c_str(), &st) != 0) GTEST_SKIP() << conf_dir << " does not exist here";
    const std::string other = d.dir.file("other.keytab");
    kdc.add_service("host/elsewhere.invalid", other);
    struct Case {
        std::string name, content;  // content "-" means no file
        bool starts;
        std::string want;
    } cases[] = {
        {"no default file", "-", true, "OK"},
        {"default file read", "krb5_keytab: FILE:" + other + "\n", true, INTERNAL},
        {"malformed default file", "krb5_keytab FILE:" + other + "\n", false, ""},
    };
    for (const auto &c : cases) {
        Daemon one;
        one.env = kdc.env();
        std::string over = one.dir.file("etc");
        mkdir(over.c_str(), 0755);
        if (c.content != "-")
            write_file(over + "/" + conf_file.substr(conf_dir.size() + 1), c.content);
        one.prefix = bind_mount_prefix(over, conf_dir);
        bool up = one.start({"-a", "kerberos5", "-n", "1"});
        EXPECT_EQ(up, c.starts) << c.name << one.stderr_text() << one.syslog_text();
        if (up) {
            EXPECT_EQ(query(one.socket(), "alice", ALICE_PW, "imap", kdc.realm), c.want) << c.name;
            EXPECT_EQ(one.stop(), 0);
        } else {
            EXPECT_EQ(one.first_status, 1);
            EXPECT_EQ(count_lines(one.syslog_text(),
                                  "auth_krb5_init " + conf_file + ": line 1: no colon separator"),
                      1)
                << one.syslog_text();
        }
    }
    // The host's own directory was never touched.
    EXPECT_FALSE(path_exists(conf_dir + "/" + conf_file.substr(conf_dir.size() + 1)) &&
                 read_file(conf_file).find(other) != std::string::npos);
}

// A KDC that never answers, or that nothing listens for, is given up at the
// deadline of the whole verification ("krb5_timeout", 10 s by default), or
// at once when every KDC refuses; a silent KDC ahead of a live one costs its
// second once per process, one that answers "service unavailable" nothing.
TEST_F(Krb5Daemon, StalledOrUnreachableKdc) {
    using ms = std::chrono::milliseconds;
    // silent takes requests without answering, while dead is a port where connections are refused.
    // Both objects and the unavailable KDC must outlive the loop, since the cases use their port
    // numbers.
    LoopbackPort silent(true), dead(false);
    UnavailableKdc unavailable(kdc.realm);
    // Must match the text in the generated krb5.conf exactly, because it is searched for and
    // replaced below; if it weren't found, replace() would throw.
    const std::string real = "kdc = 127.0.0.1:" + std::to_string(kdc.port);
    const std::string timeout_line = "auth_krb5: no answer from the KDC within ";
    // min_ms is inclusive and max_ms exclusive. A 2 s deadline must take 1900 to 3499 ms, so
    // giving up early fails as well as hanging. The silent KDC row allows 900 to 2499 ms, which
    // fits one second lost and stays below its 3 s deadline.
    struct Case {
        std::string name, settings, kdcs;
        bool stop;
        const char *want;
        int min_ms, max_ms;
        std::string line;  // a log line that must be there, "" for none
    } cases[] = {
        {"KDC stopped", "krb5_timeout: 2\n", real, true, INTERNAL, 1900, 3500,
         timeout_line + "2 s"},
        {"KDC stopped, default deadline", "", real, true, INTERNAL, 9900, 11500,
         timeout_line + "10 s"},
        {"nothing listens", "krb5_timeout: 2\n", "kdc = 127.0.0.1:" + std::to_string(dead.port),
         false, INTERNAL, 0, 1000, code_line(KRB5_KDC_UNREACH)},
        {"a silent KDC before the live one", "krb5_timeout: 3\n",
         "kdc = 127.0.0.1:" + std::to_string(silent.port) + "\n    " + real, false, "OK", 900, 2500,
         ""},
        {"an unavailable KDC before the live one", "krb5_timeout: 3\n",
         "kdc = 127.0.0.1:" + std::to_string(unavailable.port) + "\n    " + real, false, "OK", 0,
         900, ""},
    };
    std::string base = read_file(kdc.krb5_conf());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon one;
        one.env = kdc.env();
        std::string conf = base;
        conf.replace(conf.find(real), real.size(), c.kdcs);
        write_file(one.dir.file("krb5.conf"), conf);
        // rfind() with position 0 tests for a prefix. Just this entry is redirected to the edited
        // copy; the rest of the KDC's environment stays.
        for (auto &e : one.env)
            if (e.rfind("KRB5_CONFIG=", 0) == 0) e = "KRB5_CONFIG=" + one.dir.file("krb5.conf");
        write_file(one.dir.file("c.conf"), c.settings + "# set\n");
        ASSERT_TRUE(one.start({"-a", "kerberos5", "-n", "1", "-O", one.dir.file("c.conf")}))
            << one.stderr_text();
        // A stopped process keeps its sockets open, so requests are neither answered nor refused
        // and the deadline has to end the wait. It is stopped after the daemon has started, so
        // start-up isn't affected.
        if (c.stop) kill(kdc.pid, SIGSTOP);
        auto t0 = std::chrono::steady_clock::now();
        // The limit given here is well above the longest deadline, 10 s, so the daemon gives up
        // before the client does. The check must stay non-fatal: an ASSERT would return with the
        // KDC still stopped.
        EXPECT_EQ(query(one.socket(), "alice", ALICE_PW, "imap", kdc.realm, 30000), c.want);
        auto took = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count();
        // Resumed before the results are checked, because later cases need a KDC that answers.
        if (c.stop) kill(kdc.pid, SIGCONT);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LT(took, c.max_ms);
        if (!c.line.empty()) {
            EXPECT_TRUE(wait_until([&] { return count_lines(one.syslog_text(), c.line) == 1; }))
                << one.syslog_text();
        }
        if (std::string(c.want) == "OK") {
            // The live KDC is now asked first.
            t0 = std::chrono::steady_clock::now();
            // Under "-n 1" the same daemon handles both queries. Staying below 900 ms shows that
            // the second lost on the silent KDC isn't paid again.
            EXPECT_EQ(query(one.socket(), "bob", BOB_PW, "imap", kdc.realm), "OK");
            EXPECT_LT(std::chrono::steady_clock::now() - t0, ms(900));
        } else {
            // Running into the deadline and being refused at once both end in this library code,
            // logged once per query.
            EXPECT_EQ(count_lines(one.syslog_text(), code_line(KRB5_KDC_UNREACH)), 1)
                << one.syslog_text();
        }
        EXPECT_EQ(one.stop(), 0);
    }
}

// A realm whose only KDC is an HTTPS proxy (Debian's kdcproxy behind a TLS
// front end) is left to the library's own sending, named once per process:
// logins work as for kinit; a proxy that takes the connection and never
// answers costs the library's own waits (24 s with Debian 12's krb5 1.20),
// which krb5_timeout does not bound.
TEST_F(Krb5Daemon, HttpsProxyOnly) {
    const std::string cert = d.dir.file("cert.pem"), key = d.dir.file("key.pem");
    RunResult o = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(o.code, 0) << o.err;
    write_file(d.dir.file("kdcproxy.conf"),
               "[global]\nuse_dns = false\n[" + kdc.realm +
                   "]\nkerberos = kerberos+tcp://127.0.0.1:" + std::to_string(kdc.port) + "\n");
    const std::string port_file = d.dir.file("proxy.port");
    pid_t proxy = spawn(
        {"/usr/bin/python3", SOURCE_DIR "/tests/fixtures/kdcproxy_front.py", port_file, cert, key},
        {"KDCPROXY_CONFIG=" + d.dir.file("kdcproxy.conf")}, d.dir.file("proxy.out"),
        d.dir.file("proxy.err"));
    struct Stop {
        pid_t pid;
        ~Stop() { kill_hard(pid); }
    } stop_proxy{proxy};
    ASSERT_TRUE(wait_until([&] { return path_exists(port_file) || !process_alive(proxy); }))
        << read_file(d.dir.file("proxy.err"));
    ASSERT_TRUE(process_alive(proxy)) << read_file(d.dir.file("proxy.err"));
    LoopbackPort silent(true);  // takes the connection, never says a word
    const std::string real = "kdc = 127.0.0.1:" + std::to_string(kdc.port);
    const std::string fallback =
        "auth_krb5: realm " + kdc.realm +
        " is reached through the Kerberos library's own sending (its only KDC is an HTTPS "
        "proxy): its waits are the library's, not krb5_timeout";
    struct Case {
        std::string name, url, password;
        const char *want;
        int requests, min_ms, max_ms;
        long code;  // logged for a refusal
    } cases[] = {
        {"through the proxy", "https://127.0.0.1:" + read_file(port_file) + "/KdcProxy", ALICE_PW,
         "OK", 2, 0, 3000, 0},
        {"wrong password", "https://127.0.0.1:" + read_file(port_file) + "/KdcProxy", WRONG_PW,
         INTERNAL, 2, 0, 3000, KRB5KRB_AP_ERR_BAD_INTEGRITY},
        {"a proxy that never answers", "https://127.0.0.1:" + std::to_string(silent.port) + "/",
         ALICE_PW, INTERNAL, 1, 20000, 30000, KRB5_KDC_UNREACH},
    };
    std::string base = read_file(kdc.krb5_conf());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon one;
        one.env = kdc.env();
        std::string conf = base;
        conf.replace(conf.find(real), real.size(),
                     "kdc = " + c.url + "\n    http_anchors = FILE:" + cert);
        write_file(one.dir.file("krb5.conf"), conf);
        for (auto &e : one.env)
            if (e.rfind("KRB5_CONFIG=", 0) == 0) e = "KRB5_CONFIG=" + one.dir.file("krb5.conf");
        if (std::string(c.want) == "OK") {
            RunResult k =
                run({"/usr/bin/kinit", "alice@" + kdc.realm}, one.env, 20000, c.password + "\n");
            EXPECT_EQ(k.code, 0) << k.out << k.err;
        }
        write_file(one.dir.file("c.conf"), "krb5_timeout: 2\n");
        ASSERT_TRUE(one.start({"-a", "kerberos5", "-n", "1", "-O", one.dir.file("c.conf")}))
            << one.stderr_text();
        for (int i = 0; i < c.requests; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(query(one.socket(), "alice", c.password, "imap", kdc.realm, 90000), c.want);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
            EXPECT_GE(took, c.min_ms);
            EXPECT_LT(took, c.max_ms);
        }
        std::string log = one.syslog_text();
        EXPECT_EQ(count_lines(log, fallback), 1) << log;
        if (c.code) {
            EXPECT_EQ(count_lines(log, code_line(c.code)), c.requests) << log;
        }
        EXPECT_EQ(one.stop(), 0);
    }
}

// With a KDC-locator plug-in in the library's own plug-in directory (where
// sssd puts its own), the realm is left to the library, which asks the
// plug-in: a realm krb5.conf and DNS know nothing of then works, as for
// kinit. The directory is the test's own, bound over the library's in a
// private mount namespace.
TEST_F(Krb5Daemon, LocatorPluginAsked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const std::string over = d.dir.file("plugins");
    mkdir(over.c_str(), 0755);
    std::filesystem::copy_file(LOCATE_PLUGIN, over + "/cg_locate.so");
    const std::string real = "kdc = 127.0.0.1:" + std::to_string(kdc.port);
    std::string conf = read_file(kdc.krb5_conf());
    conf.replace(conf.find(real), real.size(), "admin_server = 127.0.0.1");
    const std::vector<std::string> in_ns = bind_mount_prefix(over, KRB5_LOCATE_DIR);
    struct Case {
        std::string name;
        bool plugin;
        const char *want;
        std::string line;
    } cases[] = {
        {"no plug-in", false, INTERNAL,
         "auth_krb5: no KDC address for realm " + kdc.realm + " in the Kerberos profile"},
        {"a plug-in in the library's directory", true, "OK",
         "auth_krb5: realm " + kdc.realm +
             " is reached through the Kerberos library's own sending (a KDC-locator plug-in is "
             "installed): its waits are the library's, not krb5_timeout"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon one;
        write_file(one.dir.file("krb5.conf"), conf);
        one.env = kdc.env();
        for (auto &e : one.env)
            if (e.rfind("KRB5_CONFIG=", 0) == 0) e = "KRB5_CONFIG=" + one.dir.file("krb5.conf");
        one.env.push_back("CG_LOCATE_REALM=" + kdc.realm);
        one.env.push_back("CG_LOCATE_PORT=" + std::to_string(kdc.port));
        if (c.plugin) {
            one.prefix = in_ns;
            std::vector<std::string> kinit = in_ns;
            kinit.insert(kinit.end(), {"/usr/bin/kinit", "alice@" + kdc.realm});
            RunResult k = run(kinit, one.env, 20000, ALICE_PW + "\n");
            EXPECT_EQ(k.code, 0) << k.out << k.err;
        }
        write_file(one.dir.file("c.conf"), "krb5_timeout: 2\n");
        ASSERT_TRUE(one.start({"-a", "kerberos5", "-n", "1", "-O", one.dir.file("c.conf")}))
            << one.stderr_text();
        EXPECT_EQ(query(one.socket(), "alice", ALICE_PW, "imap", kdc.realm), c.want);
        EXPECT_TRUE(wait_until([&] { return count_lines(one.syslog_text(), c.line) == 1; }))
            << one.syslog_text();
        EXPECT_EQ(one.stop(), 0);
    }
}

// Runs the calling test again inside a private network and mount namespace,
// where it may take port 53 and bind its own /etc/resolv.conf: parallel
// trees never share them. True in that child, which does the work.
bool in_private_net() {
    if (getenv("CG_PRIVATE_NET")) return true;
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        ADD_FAILURE() << "no /proc/self/exe";
        return false;
    }
    RunResult r = run(
        {"/usr/bin/unshare", "-n", "-m", "--propagation", "private", self,
         std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
        {"CG_PRIVATE_NET=1", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX=", "GTEST_OUTPUT="}, 170000);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return false;
}

// Loopback up and a resolv.conf naming 127.0.0.1, bound over the host's in
// this (private) mount namespace.
void use_private_resolver(const TempDir &dir) {
    ASSERT_EQ(run({"/usr/sbin/ip", "link", "set", "lo", "up"}).code, 0);
    write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    RunResult m = run({"/bin/mount", "--bind", dir.file("resolv.conf"), "/etc/resolv.conf"});
    ASSERT_EQ(m.code, 0) << m.err;
}

// dnsmasq (Debian's) answering on 127.0.0.1:53 from records of the test's
// own, authoritative for cgtest.local and the realm: any other name there is
// NXDOMAIN. Each query is logged to its log file.
struct Dnsmasq {
    TempDir dir{"cgn"};
    pid_t pid = -1;
    std::string log() const { return read_file(dir.file("dnsmasq.log")); }
    bool start(const std::string &records) {
        stop();
        write_file(dir.file("dnsmasq.log"), "");
        write_file(dir.file("dnsmasq.conf"),
                   "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                   "user=root\npid-file=\nlocal=/cgtest.local/\nlocal-ttl=60\nlog-queries\n"
                   "log-facility=" +
                       dir.file("dnsmasq.log") + "\n" + records);
        pid = spawn({"/usr/sbin/dnsmasq", "-k", "-C", dir.file("dnsmasq.conf")}, {},
                    dir.file("out"), dir.file("err"));
        // It names itself in its log once its sockets are bound (a probe that
        // bound port 53 itself would race with it).
        return wait_until([&] {
                   return log().find("started, version") != std::string::npos ||
                          !process_alive(pid);
               }) &&
               process_alive(pid);
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGCONT);
        kill(pid, SIGTERM);
        if (wait_exit(pid, 5000) == -1) kill_hard(pid);
        pid = -1;
    }
    ~Dnsmasq() { stop(); }
};

// A URI record's line for dnsmasq (which has no URI option): type 256, then
// priority, weight and the target as bytes.
std::string uri_record(const std::string &name, int priority, const std::string &target) {
    std::string hex;
    char b[4];
    auto add = [&](unsigned char c) {
        snprintf(b, sizeof b, "%02x", c);
        hex += std::string(hex.empty() ? "" : ":") + b;
    };
    add(static_cast<unsigned char>(priority >> 8));
    add(static_cast<unsigned char>(priority));
    add(0);
    add(1);
    for (char c : target) add(static_cast<unsigned char>(c));
    return "dns-rr=" + name + ",256," + hex + "\n";
}

// A realm that krb5.conf lists without KDCs, as on hosts joined to a
// directory: kinit and the daemon find its KDCs through DNS, URI records
// first, then SRV, and its primary through "_kerberos-master" or the URI "m"
// flag after a replica refuses; DNS that has nothing or does not answer is a
// "NO" within the deadline.
TEST(Krb5Dns, RealmFoundThroughDns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (!in_private_net()) return;
    TempDir dir{"cgr"};
    use_private_resolver(dir);
    Kdc kdc;
    kdc.add_user("alice", ALICE_PW);
    ASSERT_TRUE(kdc.start()) << read_file(kdc.dir.file("kdc.err"));
    // The replica starts from a copy of the database (the same realm, keys
    // and host key) taken before alice's password changes on the primary.
    Kdc replica;
    namespace fs = std::filesystem;
    for (const auto &e : fs::directory_iterator(kdc.dir.path)) {
        std::string name = e.path().filename();
        if (name.rfind("principal", 0) == 0 || name == "stash" || name == "host.keytab")
            fs::copy_file(e.path(), replica.dir.file(name), fs::copy_options::overwrite_existing);
    }
    const std::string fresh = "Fresh-Meadow-77";
    kdc.kadmin({"cpw -pw " + fresh + " alice"});
    ASSERT_TRUE(replica.start()) << read_file(replica.dir.file("kdc.err"));
    LoopbackPort dead(false);

    // krb5.conf with the realm and no KDC lines: the library's DNS defaults.
    std::string conf = read_file(kdc.krb5_conf());
    for (const std::string &cut : {std::string("  dns_lookup_kdc = false\n"),
                                   "    kdc = 127.0.0.1:" + std::to_string(kdc.port) + "\n"}) {
        ASSERT_NE(conf.find(cut), std::string::npos) << conf;
        conf.erase(conf.find(cut), cut.size());
    }
    const std::string R = kdc.realm, P = std::to_string(kdc.port),
                      REP = std::to_string(replica.port), D = std::to_string(dead.port);
    const std::string host = "host-record=kdc.cgtest.local,127.0.0.1\n";
    auto srv = [&](const std::string &svc, const std::string &target, const std::string &port) {
        return "srv-host=" + svc + "." + R + "," + target + "," + port + ",0,0\n";
    };
    const std::string udp = "_kerberos._udp", tcp = "_kerberos._tcp";
    // Too many records for a 512-byte UDP answer: the live KDC only in what
    // the answer over TCP adds.
    std::string many = host;
    for (int w = 0; w < 30; ++w)
        many += "srv-host=" + udp + "." + R + ",kdc.cgtest.local," + D + ",0," + std::to_string(w) +
                "\n";
    many += "srv-host=" + udp + "." + R + ",kdc.cgtest.local," + P + ",1,0\n";
    struct Case {
        std::string name, records, libdefaults, password, want;
        bool stall_dns;
        int max_ms;
        std::string line;   // a log line that must be there, "" for none
        std::string realm;  // "" for the KDC's
    } cases[] = {
        {"SRV records", host + srv(udp, "kdc.cgtest.local", P) + srv(tcp, "kdc.cgtest.local", P),
         "", fresh, "OK", false, 1500, "", ""},
        {"SRV over TCP only", host + srv(tcp, "kdc.cgtest.local", P), "", fresh, "OK", false, 1500,
         "", ""},
        {"an answer too big for UDP", many, "", fresh, "OK", false, 1500, "", ""},
        {"wrong password", host + srv(udp, "kdc.cgtest.local", P), "", WRONG_PW, INTERNAL, false,
         1500, code_line(KRB5KRB_AP_ERR_BAD_INTEGRITY), ""},
        {"a URI record before SRV",
         host + uri_record("_kerberos." + R, 0, "krb5srv::tcp:kdc.cgtest.local:" + P) +
             srv(udp, "kdc.cgtest.local", D),
         "", fresh, "OK", false, 1500, "", ""},
        {"URI lookups off",
         host + uri_record("_kerberos." + R, 0, "krb5srv::tcp:127.0.0.1:" + D) +
             srv(udp, "kdc.cgtest.local", P),
         "  dns_uri_lookup = false\n", fresh, "OK", false, 1500, "", ""},
        // Left to the library, which finds the same record; nothing listens there.
        {"only an HTTPS proxy in DNS",
         host + uri_record("_kerberos." + R, 0, "krb5srv::kkdcp:https://127.0.0.1:" + D + "/"), "",
         fresh, INTERNAL, false, 3000,
         "auth_krb5: realm " + R +
             " is reached through the Kerberos library's own sending (its only KDC is an HTTPS "
             "proxy)",
         ""},
        {"DNS lookups off", host + srv(udp, "kdc.cgtest.local", P), "  dns_lookup_kdc = false\n",
         fresh, INTERNAL, false, 1000,
         "auth_krb5: no KDC address for realm " + R + " in the Kerberos profile", ""},
        {"SRV target \".\": no service", host + "srv-host=" + udp + "." + R + "\n", "", fresh,
         INTERNAL, false, 1000,
         "auth_krb5: no KDC address for realm " + R + " in the Kerberos profile or in DNS", ""},
        {"no records", host, "", fresh, INTERNAL, false, 1000,
         "auth_krb5: no KDC address for realm " + R + " in the Kerberos profile or in DNS", ""},
        // No upstream for a name outside its own domains: dnsmasq refuses.
        {"a nameserver that refuses", host, "", fresh, INTERNAL, false, 1000,
         "auth_krb5: no KDC address for realm ELSEWHERE.TEST in the Kerberos profile or in DNS",
         "ELSEWHERE.TEST"},
        {"DNS does not answer", host + srv(udp, "kdc.cgtest.local", P), "", fresh, INTERNAL, true,
         2900, "auth_krb5: no answer from DNS for _kerberos." + R + ". within the deadline", ""},
        // The replica answers first and refuses the fresh password.
        {"primary by _kerberos-master",
         host + srv(udp, "kdc.cgtest.local", REP) +
             srv("_kerberos-master._udp", "kdc.cgtest.local", P),
         "", fresh, "OK", false, 1500, "", ""},
        {"primary by the URI m flag",
         host + uri_record("_kerberos." + R, 0, "krb5srv::udp:kdc.cgtest.local:" + REP) +
             uri_record("_kerberos." + R, 10, "krb5srv:m:udp:kdc.cgtest.local:" + P),
         "", fresh, "OK", false, 1500, "", ""},
        {"no primary in DNS", host + srv(udp, "kdc.cgtest.local", REP), "", fresh, INTERNAL, false,
         1500, code_line(KRB5KRB_AP_ERR_BAD_INTEGRITY), ""},
    };
    Dnsmasq dns;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dns.start(c.records)) << read_file(dns.dir.file("err"));
        std::string text = conf;
        text.insert(text.find("[realms]"), c.libdefaults);
        Daemon one;
        write_file(one.dir.file("krb5.conf"), text);
        one.env = kdc.env();
        for (auto &e : one.env)
            if (e.rfind("KRB5_CONFIG=", 0) == 0) e = "KRB5_CONFIG=" + one.dir.file("krb5.conf");
        if (std::string(c.want) == "OK" && c.name.rfind("primary", 0) != 0) {
            // kinit agrees: the site's shape is one the library serves.
            RunResult k = run({"/usr/bin/kinit", "alice@" + R}, one.env, 20000, c.password + "\n");
            EXPECT_EQ(k.code, 0) << k.out << k.err;
        }
        write_file(one.dir.file("c.conf"), "krb5_timeout: 2\n");
        ASSERT_TRUE(one.start({"-a", "kerberos5", "-n", "1", "-O", one.dir.file("c.conf")}))
            << one.stderr_text();
        if (c.stall_dns) kill(dns.pid, SIGSTOP);
        auto t0 = std::chrono::steady_clock::now();
        const std::string realm = c.realm.empty() ? R : c.realm;
        EXPECT_EQ(query(one.socket(), "alice", c.password, "imap", realm, 20000), c.want);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
        if (c.stall_dns) kill(dns.pid, SIGCONT);
        EXPECT_LT(took, c.max_ms);
        if (c.stall_dns) {
            EXPECT_GE(took, 1900);
        }
        if (!c.realm.empty()) {
            EXPECT_NE(dns.log().find("is REFUSED"), std::string::npos) << dns.log();
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(wait_until([&] { return count_lines(one.syslog_text(), c.line) == 1; }))
                << one.syslog_text();
        }
        if (std::string(c.want) == "OK") {
            // The KDCs found stay known to the process for the records' time
            // to live: the next login asks DNS nothing.
            int asked = count_lines(dns.log(), "query[");
            EXPECT_EQ(query(one.socket(), "alice", c.password, "imap", R), "OK");
            EXPECT_EQ(count_lines(dns.log(), "query["), asked) << dns.log();
        }
        EXPECT_EQ(one.stop(), 0);
    }
}

// The table keeps its order whichever mechanisms are built.
TEST(Krb5Mechanism, ListedAfterGetpwent) {
    RunResult r = run({build_path("CREDGATED_BIN"), "-v"});
    EXPECT_EQ(r.code, 0);
    // The list is looked for on standard error. The leading newline ties the match to the start of
    // a line, and further mechanisms may follow pam.
    EXPECT_NE(r.err.find("\nauthentication mechanisms: getpwent kerberos5 pam"), std::string::npos)
        << r.err;
}

}  // namespace
