// The shadow and pam mechanisms through the real daemon and testcredgated,
// in the worker-pool model and with one process per connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

// The -n argument: a pool of three, or one process per connection.
const char *const MODELS[] = {"3", "0"};

std::string model_name(const ::testing::TestParamInfo<const char *> &info) {
    return std::string(info.param) == "0" ? "per_connection" : "pool";
}

// Collect the detached master's exit status.
struct Subreaper : ::testing::Environment {
    void SetUp() override { become_subreaper(); }
};
const auto *subreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

// testcredgated's run against the daemon; its output and status.
RunResult client(const Daemon &d, const std::string &user, const std::string &password,
                 const std::string &service = "imap") {
    return run({build_path("TESTCREDGATED_BIN"), "-u", user, "-p", password, "-s", service, "-f",
                d.socket()});
}

void expect_secret_free(const Daemon &d, const std::vector<std::string> &secrets) {
    std::string logs = d.syslog_text() + d.stderr_text() + read_file(d.log_out());
    for (const auto &s : secrets) EXPECT_EQ(logs.find(s), std::string::npos) << "logged: " << s;
}

std::string shadow_line(const std::string &name, const std::string &hash, long lstchg, long max,
                        long expire) {
    auto f = [](long v) { return v == -1 ? std::string() : std::to_string(v); };
    return name + ":" + hash + ":" + f(lstchg) + ":0:" + f(max) + ":7::" + f(expire) + ":";
}

class ShadowDaemon : public ::testing::TestWithParam<const char *> {};

TEST_P(ShadowDaemon, VerifiesAgainstWrapperAccounts) {
    Daemon d;
    NssFiles files(d.dir.path);
    const long today = static_cast<long>(time(nullptr)) / 86400;
    const std::string pw = "Winter-Moss-42";
    const std::string hash = crypt_hash(pw);
    auto accounts = [&](long kim_expire) {
        files.write({{"cgonly", "x", shadow_line("cgonly", hash, -1, -1, -1)},
                     {"kim", "x", shadow_line("kim", hash, today - 3, 99999, kim_expire)},
                     {"lee", "x", shadow_line("lee", hash, today - 31, 30, -1)},
                     {"nis", "x", shadow_line("nis", "*NP*", -1, -1, -1)},
                     {"noshadow", "x", ""}});
    };
    accounts(today - 1);
    d.env = files.env();
    ASSERT_TRUE(d.start({"-a", "shadow", "-V", "-n", GetParam()})) << d.stderr_text();

    // cgonly exists only in the wrapper's files.
    RunResult ok = client(d, "cgonly", pw);
    ASSERT_EQ(ok.code, 0) << "NSS wrapper not in force: " << ok.out << ok.err;
    EXPECT_EQ(ok.out, "0: OK \"Success.\"\n");
    RunResult bad = client(d, "cgonly", "Winter-Moss-43");
    EXPECT_EQ(bad.code, 255);
    EXPECT_EQ(bad.out, "0: NO \"authentication failed\"\n");

    struct Case {
        const char *user, *password, *want;
    } cases[] = {
        {"kim", pw.c_str(), "NO Account expired"},
        {"kim", "wrong", "NO Incorrect password"},
        {"lee", pw.c_str(), "NO Password expired"},
        {"nis", pw.c_str(),
         "NO Insufficient permission to access NIS authentication database "
         "(credgated)"},
        {"noshadow", pw.c_str(), "NO Invalid shadow username"},
        {"nobody", pw.c_str(), "NO Invalid username"},
    };
    for (const auto &c : cases) EXPECT_EQ(query(d.socket(), c.user, c.password), c.want) << c.user;

    // An administrator's change to the shadow file is seen by running processes.
    accounts(today);
    EXPECT_TRUE(wait_until([&] { return query(d.socket(), "kim", pw) == "OK"; }, 20000));

    EXPECT_TRUE(d.syslog_has("[reason=Account expired]"));
    std::string log = d.syslog_text();
    EXPECT_GE(count_lines(log,
                          "auth failure: [user=kim] [service=imap] [realm=] [mech=shadow] "
                          "[reason=Account expired]"),
              1);
    EXPECT_GE(count_lines(log, "DEBUG: auth_shadow: password expired: "), 1);
    EXPECT_EQ(count_lines(log, "auth_shadow_init"), 0);  // entries were readable
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d, {pw, "Winter-Moss-43", hash.substr(3, 16)});
}

// No shadow entry readable at all: the daemon starts, and says at once why
// every login is about to fail, with the shadow file's own error, in the
// system log and on standard error (kept until the master detaches, and for
// good under -d).
TEST(ShadowDaemonStartup, WarnsWhenNoShadowEntryIsReadable) {
    const std::string head = "auth_shadow_init: no shadow entry can be read by uid ";
    struct Case {
        const char *name;
        bool wrapper, debug;
        std::string cause;
    } cases[] = {
        // The wrapper's own shadow file is missing; the host's opens.
        {"wrapper", true, false, "(none found): every login will fail"},
        // Not allowed to read the host's file; glibc's errno would say "Host is down".
        {"unprivileged", false, false, "(/etc/shadow: Permission denied): every login will fail"},
        {"unprivileged -d", false, true, "(/etc/shadow: Permission denied): every login will fail"},
    };
    for (const auto &c : cases) {
        Daemon d;
        std::vector<std::string> args = {"-a", "shadow", "-n", "1"};
        if (c.debug) args.push_back("-d");
        if (c.wrapper) {
            NssFiles files(d.dir.path);
            files.write({{"cgonly", "x", ""}});
            ASSERT_EQ(unlink(files.shadow.c_str()), 0);
            d.env = files.env();
        } else if (geteuid() == 0) {
            // Run it as nobody, in a directory of its own.
            ASSERT_EQ(chown(d.dir.path.c_str(), 65534, 65534), 0);
            d.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        ASSERT_TRUE(d.start(args)) << c.name << d.stderr_text();
        if (c.wrapper) {
            EXPECT_EQ(query(d.socket(), "cgonly", "pw"), "NO Invalid shadow username")
                << "NSS wrapper not in force";
        }
        std::string log = d.syslog_text();
        EXPECT_EQ(count_lines(log, head), 1) << c.name << log;
        size_t at = log.find(head);
        ASSERT_NE(at, std::string::npos) << c.name;
        size_t bol = log.rfind('\n', at);
        EXPECT_EQ(log.substr(bol == std::string::npos ? 0 : bol + 1, 2), "4 ")
            << log;  // LOG_WARNING
        EXPECT_NE(log.find(c.cause, at), std::string::npos) << c.name << log;
        std::string err = d.stderr_text();
        EXPECT_EQ(count_lines(err, head), 1) << c.name << err;
        EXPECT_NE(err.find(c.cause), std::string::npos) << c.name << err;
        EXPECT_EQ(d.stop(), 0) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ShadowDaemon, ::testing::ValuesIn(MODELS), model_name);

// PAM service files, accounts and the wrapper's environment for a daemon.
struct PamSetup {
    std::string services, runtime, passdb;
    const std::string pw = "Ocean-Birch-77";
    explicit PamSetup(const TempDir &dir)
        : services(dir.file("pam.d")), runtime(dir.file("pamrt")), passdb(dir.file("passdb")) {
        mkdir(services.c_str(), 0755);
        mkdir(runtime.c_str(), 0755);
        std::string matrix = build_path("PAM_MATRIX_MODULE");
        std::string cgtest = build_path("PAM_CGTEST_MODULE");
        write_file(passdb, "cgonly:" + pw + ":imap\ncgonly:" + pw + ":denyacct\ncgdenied:" + pw +
                               ":imap\n");
        std::string m = matrix + " passdb=" + passdb;
        write_file(services + "/imap", "auth required " + m + "\naccount required " + m + "\n");
        write_file(services + "/denyacct",
                   "auth required " + m + "\naccount required " + cgtest + " mode=deny\n");
        for (const char *mode : {"hidden2", "userprompt", "messages", "unknown_style"})
            write_file(services + "/" + mode, "auth required " + cgtest + " mode=" + mode + " pw=" +
                                                  pw + "\naccount required " + cgtest + "\n");
        // A deny list only root may read, checked by a shell script that
        // pam_exec runs with the worker's uids.
        write_file(dir.file("deny.list"), "cgdenied\n", 0600);
        write_file(dir.file("deny.sh"),
                   "#!/bin/sh\nif grep -qx -- \"$PAM_USER\" " + dir.file("deny.list") +
                       "; then exit 1; fi\nexit 0\n",
                   0755);
        // pam_faildelay asks two seconds for every failure.
        write_file(services + "/faildelay", "auth optional " + build_path("PAM_MODULE_DIR") +
                                                "/pam_faildelay.so delay=2000000\nauth required " +
                                                m + "\naccount required " +
                                                build_path("PAM_MODULE_DIR") + "/pam_permit.so\n");
        write_file(services + "/exec", "auth required " + build_path("PAM_MODULE_DIR") +
                                           "/pam_exec.so quiet " + dir.file("deny.sh") +
                                           "\nauth required " + m + "\naccount required " + cgtest +
                                           "\n");
    }
    std::vector<std::string> env() const {
        return {"LD_PRELOAD=" + build_path("PAM_WRAPPER_LIB") + ":" + build_path("SYSLOG_SHIM_LIB"),
                "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services,
                "PAM_WRAPPER_RUNTIME_DIR=" + runtime};
    }
};

class PamDaemon : public ::testing::TestWithParam<const char *> {};

TEST_P(PamDaemon, ServicePolicyDecides) {
    Daemon d;
    PamSetup pam(d.dir);
    d.env = pam.env();
    // Not verbose: the mechanism's lines are written all the same.
    // -V: the DEBUG lines read below.
    ASSERT_TRUE(d.start({"-a", "PAM", "-V", "-n", GetParam()})) << d.stderr_text();

    RunResult ok = client(d, "cgonly", pam.pw);
    ASSERT_EQ(ok.code, 0) << "PAM wrapper not in force: " << ok.out << ok.err;
    EXPECT_EQ(ok.out, "0: OK \"Success.\"\n");

    struct Case {
        const char *user, *password, *service, *want;
    } cases[] = {
        {"cgonly", "Ocean-Birch-78", "imap", "NO PAM auth error"},
        {"nobody", pam.pw.c_str(), "imap", "NO PAM auth error"},
        {"cgonly", pam.pw.c_str(), "denyacct", "NO PAM acct error"},
        {"cgonly", pam.pw.c_str(), "nosuchservice", "NO PAM start error"},
        {"cgonly", pam.pw.c_str(), "hidden2", "OK"},
        {"cgonly", pam.pw.c_str(), "userprompt", "OK"},
        {"cgonly", pam.pw.c_str(), "messages", "OK"},
        {"cgonly", pam.pw.c_str(), "unknown_style", "NO PAM auth error"},
        {"cgonly", pam.pw.c_str(), "exec", "OK"},
        {"cgdenied", pam.pw.c_str(), "exec", "NO PAM auth error"},
        {"cgdenied", pam.pw.c_str(), "imap", "OK"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(query(d.socket(), c.user, c.password, c.service), c.want) << c.service;
    RunResult acct = client(d, "cgonly", pam.pw, "denyacct");
    EXPECT_EQ(acct.code, 255);
    EXPECT_EQ(acct.out, "0: NO \"authentication failed\"\n");

    EXPECT_TRUE(d.syslog_has("[service=denyacct] [realm=] [mech=pam] [reason=PAM acct error]", 2));
    std::string log = d.syslog_text();
    EXPECT_GE(count_lines(log, "DEBUG: auth_pam: pam_acct_mgmt failed: "), 2);
    EXPECT_EQ(count_lines(log, "DEBUG: auth_pam: pam_start failed: "), 1);
    EXPECT_EQ(count_lines(log,
                          "auth failure: [user=cgonly] [service=denyacct] [realm=] [mech=pam] "
                          "[reason=PAM acct error]"),
              2);
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d, {pam.pw, "Ocean-Birch-78"});
    // Serving processes end with _exit and leave the wrapper's copies behind.
    int removed = 0;
    EXPECT_TRUE(wait_until([&] {
        int in_use = 0;
        removed += remove_pam_wrapper_copies(pam.passdb, &in_use);
        return in_use == 0;
    }));
    EXPECT_GE(removed, 1);
}

// The delay a PAM stack asks for is still kept for the caller, but held in
// the serving process's set, not slept in it: a pool of one answers another
// request meanwhile.
TEST_P(PamDaemon, FailureDelayIsKeptWithoutHoldingTheProcess) {
    Daemon d;
    PamSetup pam(d.dir);
    d.env = pam.env();
    ASSERT_TRUE(d.start({"-a", "pam", "-n", std::string(GetParam()) == "0" ? "0" : "1"}))
        << d.stderr_text();
    auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };
    std::string wrong;
    long wrong_ms = 0;
    std::thread t([&] {
        wrong = query(d.socket(), "cgonly", "Ocean-Birch-78", "faildelay");
        wrong_ms = ms();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(query(d.socket(), "cgonly", pam.pw, "faildelay"), "OK");
    long right_ms = ms();
    t.join();
    EXPECT_EQ(wrong, "NO PAM auth error");
    // libpam randomises the two seconds by up to a half.
    EXPECT_GE(wrong_ms, 900);
    EXPECT_LT(right_ms, 800) << "the delay held the serving process";
    EXPECT_EQ(d.stop(), 0);
    int in_use = 0;
    wait_until([&] {
        remove_pam_wrapper_copies(pam.passdb, &in_use);
        return in_use == 0;
    });
}

INSTANTIATE_TEST_SUITE_P(Models, PamDaemon, ::testing::ValuesIn(MODELS), model_name);

// A service without a file of its own gets the "other" policy.
TEST(PamDaemonDefault, UnlistedServiceGetsOtherPolicy) {
    Daemon d;
    PamSetup pam(d.dir);
    std::string m = build_path("PAM_MATRIX_MODULE") + " passdb=" + pam.passdb;
    write_file(pam.passdb, read_file(pam.passdb) + "pat:" + pam.pw + ":pop3\n");
    write_file(pam.services + "/other", "auth required " + m + "\naccount required " + m + "\n");
    d.env = pam.env();
    ASSERT_TRUE(d.start({"-a", "pam", "-n", "2"})) << d.stderr_text();

    ASSERT_EQ(query(d.socket(), "cgonly", pam.pw, "imap"), "OK") << "PAM wrapper not in force";
    EXPECT_EQ(query(d.socket(), "pat", pam.pw, "pop3"), "OK");
    EXPECT_EQ(query(d.socket(), "pat", "Ocean-Birch-78", "pop3"), "NO PAM auth error");
    // pam_matrix's account step admits only the service listed for the user.
    EXPECT_EQ(query(d.socket(), "pat", pam.pw, "nosuchservice"), "NO PAM acct error");
    EXPECT_EQ(d.stop(), 0);
    int removed = 0;
    EXPECT_TRUE(wait_until([&] {
        int in_use = 0;
        removed += remove_pam_wrapper_copies(pam.passdb, &in_use);
        return in_use == 0;
    }));
}

// An account of the test's own in the host's real account files, for the
// host's own PAM policies (no wrapper there). Removed on every way out of the
// test; an existing account of that name is never touched.
struct HostUser {
    std::string name = "cgpam" + std::to_string(getpid());
    std::string error;
    bool made = false;
    explicit HostUser(const std::string &password) {
        // No home, no group of its own; bash, so chsh's pam_shells admits it.
        RunResult r = run(
            {"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/bash", "-p", crypt_hash(password), name});
        made = r.code == 0;
        error = r.out + r.err;
    }
    HostUser(const HostUser &) = delete;
    HostUser &operator=(const HostUser &) = delete;
    ~HostUser() {
        if (made) run({"/usr/sbin/userdel", name});
    }
};

// Every policy in the host's /etc/pam.d, and a name with none ("other"): a
// wrong password is refused for root and for a user; the right one passes
// where the policy checks passwords; a policy whose auth stack trusts a
// root caller (pam_rootok: su, runuser, chfn, chsh) is refused before
// pam_start whatever the password, with one log line each time; and each
// worker keeps root's uids.
TEST(PamHostPolicy, NoServiceGrantsAWrongPassword) {
    if (geteuid() != 0) GTEST_SKIP() << "adding an account needs root";
    if (!path_exists("/usr/sbin/useradd")) GTEST_SKIP() << "no useradd here";
    const std::string pw = "Quartz-Lantern-31", wrong = "Quartz-Lantern-32";
    HostUser user(pw);
    ASSERT_TRUE(user.made) << user.error;
    Daemon d;  // no wrapper: the host's PAM library, modules and policies
    ASSERT_TRUE(d.start({"-a", "pam", "-n", "24"})) << d.stderr_text();

    struct Ask {
        std::string user, password, service;
        bool grants;
        std::string reply;
    };
    std::vector<Ask> asks;
    std::vector<std::string> services = dir_entries("/etc/pam.d");
    ASSERT_FALSE(services.empty());
    services.push_back("cg-no-such-service");
    for (const auto &s : services)
        for (const std::string &u : {std::string("root"), user.name})
            asks.push_back({u, wrong, s, false, ""});
    for (const char *s : {"login", "passwd", "other", "cg-no-such-service", "dovecot"})
        if (std::string(s) == "cg-no-such-service" || path_exists(std::string("/etc/pam.d/") + s))
            asks.push_back({user.name, pw, s, true, ""});
    std::vector<std::string> trusting;
    for (const char *s : {"su", "su-l", "runuser", "runuser-l", "chfn", "chsh"})
        if (path_exists(std::string("/etc/pam.d/") + s)) {
            trusting.push_back(s);
            asks.push_back({user.name, pw, s, false, ""});
        }
    // pam_unix delays every failure by seconds: ask all at once.
    std::vector<std::thread> clients;
    for (auto &a : asks)
        clients.emplace_back(
            [&d, &a] { a.reply = query(d.socket(), a.user, a.password, a.service, "", 30000); });
    for (auto &c : clients) c.join();
    for (const auto &a : asks) {
        if (a.grants)
            EXPECT_EQ(a.reply, "OK") << a.service << " " << a.user;
        else
            EXPECT_EQ(a.reply.rfind("NO PAM ", 0), 0u)
                << a.service << " " << a.user << ": " << a.reply;
    }

    // Each refusal is logged, or counted among the lines the repeat limit
    // held back (one kind of line, whatever the service); the count of the
    // held ones comes once the kind may log again.
    int asked = 0;
    for (const auto &s : trusting)
        for (const auto &a : asks) asked += a.service == s;
    long logged = 0, counted = 0;
    auto tally = [&] {
        const std::string log = d.syslog_text();
        logged = 0;
        for (const auto &s : trusting)
            logged += count_lines(log, "auth_pam: service " + s + " refused: its auth stack has ");
        counted = 0;
        const std::string held = "lines not logged: ";
        for (size_t at = log.find(held); at != std::string::npos; at = log.find(held, at + 1))
            if (log.substr(at, log.find('\n', at) - at).find("refused: its auth stack") !=
                std::string::npos)
                counted += std::stol(log.substr(at + held.size()));
        return logged + counted == asked;
    };
    EXPECT_TRUE(wait_until(tally, 5000)) << logged << " logged, " << counted << " counted, of "
                                         << asked;
    EXPECT_GE(logged, 1);
    EXPECT_NE(d.syslog_text().find(
                  "auth_pam: service su refused: its auth stack has pam_rootok.so (/etc/pam.d/su)"),
              std::string::npos);

    for (pid_t w : d.children()) {
        std::string status = read_file("/proc/" + std::to_string(w) + "/status");
        EXPECT_NE(status.find("\nUid:\t0\t0\t0\t0\n"), std::string::npos) << w << "\n" << status;
    }
    EXPECT_EQ(d.stop(), 0);
    expect_secret_free(d, {pw, wrong});
}

}  // namespace
