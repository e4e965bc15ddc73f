// The PAM mechanism in process: the real PAM library through the PAM wrapper
// (preloaded by the test's environment), with pam_matrix for accounts and the
// conversation module of tests/fixtures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "auth_pam.h"
#include "outcome.h"
#include "testkit.h"
#include "utils.h"

using namespace testkit;

namespace {

const char *PW_IMAP = "Apple-7731";
const char *PW_SMTP = "Banana-9914";

std::string pam(const std::string &login, const std::string &password, const std::string &service) {
    char *v = auth_pam(login.c_str(), password.c_str(), service.c_str(), "");
    std::string out = v ? v : "<null>";
    free(v);
    return out;
}

// The PAM library leaks a small block when pam_start fails and gives no
// handle back to release it with; only that call is exempt from the leak check.
std::string pam_start_failing(const std::string &service) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    std::string v = pam("alice", PW_IMAP, service);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    return v;
}

// Stacks whose modules return a given status, from authentication or from
// account management, and the class that status must give the refusal.
struct StatusCase {
    const char *step;  // "auth" or "acct"
    int rc;
    const char *reply;
    auth_cause cause;
};
const StatusCase STATUS_CASES[] = {
    {"auth", PAM_AUTH_ERR, "NO PAM auth error", CAUSE_DENIED},
    {"auth", PAM_USER_UNKNOWN, "NO PAM auth error", CAUSE_DENIED},
    {"auth", PAM_AUTHINFO_UNAVAIL, "NO PAM auth error", CAUSE_BACKEND},
    {"auth", PAM_MAXTRIES, "NO PAM auth error", CAUSE_BACKEND},
    {"auth", PAM_BUF_ERR, "NO PAM auth error", CAUSE_INTERNAL},
    {"auth", PAM_SYSTEM_ERR, "NO PAM auth error", CAUSE_INTERNAL},
    {"acct", PAM_ACCT_EXPIRED, "NO PAM acct error", CAUSE_DENIED},
    {"acct", PAM_NEW_AUTHTOK_REQD, "NO PAM acct error", CAUSE_DENIED},
    {"acct", PAM_PERM_DENIED, "NO PAM acct error", CAUSE_DENIED},
    {"acct", PAM_AUTHINFO_UNAVAIL, "NO PAM acct error", CAUSE_BACKEND},
};
std::string status_service(const StatusCase &c) {
    return std::string("st-") + c.step + "-" + std::to_string(c.rc);
}

// The host's policies that let a root caller through pam_rootok, copied
// into the wrapper's directory (their includes are read from /etc/pam.d).
const char *const HOST_ROOTOK[] = {"su", "chfn"};

class PamTest : public ::testing::Test {
  protected:
    static inline std::unique_ptr<TempDir> dir;

    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>("cgpam");
        std::string matrix = build_path("PAM_MATRIX_MODULE");
        std::string cgtest = build_path("PAM_CGTEST_MODULE");
        std::string services = dir->file("services");
        mkdir(services.c_str(), 0755);
        mkdir(dir->file("runtime").c_str(), 0755);
        write_file(dir->file("passdb.imap"), std::string("alice:") + PW_IMAP + ":imap\n");
        write_file(dir->file("passdb.smtp"), std::string("alice:") + PW_SMTP + ":smtp\n");
        auto matrix_policy = [&](const std::string &passdb, const std::string &account) {
            return "auth required " + matrix + " passdb=" + passdb + "\naccount required " +
                   account + "\n";
        };
        write_file(services + "/imap",
                   matrix_policy(dir->file("passdb.imap"),
                                 matrix + " passdb=" + dir->file("passdb.imap")));
        write_file(services + "/smtp",
                   matrix_policy(dir->file("passdb.smtp"),
                                 matrix + " passdb=" + dir->file("passdb.smtp")));
        write_file(services + "/denyacct",
                   matrix_policy(dir->file("passdb.imap"), cgtest + " mode=deny"));
        for (const char *mode :
             {"hidden2", "userprompt", "visible", "visible_near", "messages", "unknown_style"})
            write_file(services + "/" + mode, "auth required " + cgtest + " mode=" + mode + " pw=" +
                                                  PW_IMAP + "\naccount required " + cgtest + "\n");
        write_file(services + "/seteuid", "auth required " + cgtest +
                                              " mode=seteuid uid=65533\naccount required " +
                                              cgtest + "\n");
        write_file(services + "/badinc", "auth include " + dir->file("no-such-file") + "\n");
        write_file(services + "/mixed", "auth required " + matrix +
                                            " passdb=" + dir->file("passdb.imap") +
                                            "\naccount required " + cgtest + "\n");
        for (const char *s : HOST_ROOTOK) {
            std::string host = std::string("/etc/pam.d/") + s;
            if (path_exists(host)) write_file(services + "/" + s, read_file(host));
        }
        for (const auto &c : STATUS_CASES) {
            std::string status = cgtest + " mode=status rc=" + std::to_string(c.rc) + "\n";
            write_file(services + "/" + status_service(c),
                       std::string(c.step) == "auth"
                           ? "auth required " + status + "account required " + cgtest + "\n"
                           : matrix_policy(dir->file("passdb.imap"), status));
        }
        // A deny list only root may read, checked by a shell script.
        std::string modules = build_path("PAM_MODULE_DIR");
        write_file(dir->file("deny.list"), "bob\n", 0600);
        write_file(dir->file("deny.sh"),
                   "#!/bin/sh\nif grep -qx -- \"$PAM_USER\" " + dir->file("deny.list") +
                       "; then exit 1; fi\nexit 0\n",
                   0755);
        write_file(dir->file("passdb.exec"),
                   std::string("alice:") + PW_IMAP + ":exec\nbob:" + PW_IMAP + ":exec\n");
        write_file(services + "/exec", "auth required " + modules + "/pam_exec.so quiet " +
                                           dir->file("deny.sh") + "\nauth required " + matrix +
                                           " passdb=" + dir->file("passdb.exec") +
                                           "\naccount required " + cgtest + "\n");
        // Failure delays asked by a module of their own and by pam_unix.
        write_file(services + "/faildelay", "auth optional " + modules +
                                                "/pam_faildelay.so delay=2000000\nauth required " +
                                                matrix + " passdb=" + dir->file("passdb.imap") +
                                                "\naccount required " + cgtest + "\n");
        write_file(services + "/unixdelay",
                   "auth required " + modules + "/pam_unix.so\naccount required " + cgtest + "\n");
        // Read at this process's first pam_start.
        setenv("PAM_WRAPPER", "1", 1);
        setenv("PAM_WRAPPER_SERVICE_DIR", services.c_str(), 1);
        setenv("PAM_WRAPPER_RUNTIME_DIR", dir->file("runtime").c_str(), 1);
        setenv("CREDGATED_SYSLOG_FILE", dir->file("syslog").c_str(), 1);
        // The mechanism's "DEBUG:" lines reach the log only with -V or -d.
        flags |= FLAG_VERBOSE;
    }
    static void TearDownTestSuite() {
        flags &= ~FLAG_VERBOSE;
        dir.reset();
    }

    void SetUp() override {
        // alice exists only in the wrapper's files: without the wrapper the
        // host's own policy would answer.
        ASSERT_EQ(pam("alice", PW_IMAP, "imap"), "OK")
            << "PAM wrapper not in force (LD_PRELOAD of libpam_wrapper missing)";
        write_file(dir->file("syslog"), "");
    }
    std::string log() const { return read_file(dir->file("syslog")); }
    void expect_no_password_logged() const {
        std::string l = log();
        EXPECT_EQ(l.find(PW_IMAP), std::string::npos) << l;
        EXPECT_EQ(l.find(PW_SMTP), std::string::npos) << l;
    }
};

TEST_F(PamTest, ServiceSelectsPolicy) {
    EXPECT_EQ(pam("alice", PW_SMTP, "smtp"), "OK");
    EXPECT_EQ(pam("alice", PW_IMAP, "smtp"), "NO PAM auth error");
    EXPECT_EQ(pam("alice", PW_SMTP, "imap"), "NO PAM auth error");
    EXPECT_EQ(pam("mallory", PW_IMAP, "imap"), "NO PAM auth error");
    EXPECT_EQ(count_lines(log(), "DEBUG: auth_pam: pam_authenticate failed: "), 3);
    expect_no_password_logged();
}

TEST_F(PamTest, AccountRefusalAndMissingPolicy) {
    EXPECT_EQ(pam("alice", PW_IMAP, "denyacct"), "NO PAM acct error");
    // Neither a file of its own nor "other" in the wrapper's directory.
    EXPECT_EQ(pam_start_failing("nosuchservice"), "NO PAM start error");
    std::string l = log();
    EXPECT_EQ(count_lines(l, "DEBUG: auth_pam: pam_acct_mgmt failed: " +
                                 std::string(pam_strerror(nullptr, PAM_PERM_DENIED))),
              1);
    EXPECT_EQ(count_lines(l, "DEBUG: auth_pam: pam_start failed: " +
                                 std::string(pam_strerror(nullptr, PAM_ABORT))),
              1);
    expect_no_password_logged();
}

TEST_F(PamTest, ConversationStyles) {
    struct Case {
        const char *service;
        const char *password;
        const char *want;
    } cases[] = {
        {"hidden2", PW_IMAP, "OK"},  // the same password for every hidden prompt
        {"hidden2", PW_SMTP, "NO PAM auth error"},
        {"userprompt", PW_IMAP, "OK"},    // the user prompt gets the login
        {"visible", PW_IMAP, "OK"},       // other visible prompts: empty answer
        {"visible_near", PW_IMAP, "OK"},  // one character off the user prompt
        {"messages", PW_IMAP, "OK"},      // info and error do not stop it
        {"messages", PW_SMTP, "NO PAM auth error"},
        {"unknown_style", PW_IMAP, "NO PAM auth error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + c.password);
        EXPECT_EQ(pam("alice", c.password, c.service), c.want);
    }
    std::string l = log();
    EXPECT_EQ(count_lines(l,
                          "DEBUG: credgated_pam_conv: unknown prompt string: "
                          "credgated test login:"),
              2);
    EXPECT_EQ(count_lines(l, "DEBUG: auth_pam: pam_authenticate failed: " +
                                 std::string(pam_strerror(nullptr, PAM_CONV_ERR))),
              1);
    EXPECT_EQ(l.find("Welcome."), std::string::npos);
    EXPECT_EQ(l.find("Your password is old."), std::string::npos);
    expect_no_password_logged();
}

// The conversation called directly: failures hand nothing over and free
// (the sanitizer build checks) what was made for earlier messages.
TEST_F(PamTest, ConversationFailuresHandNothingOver) {
    pam_conv_data data{"alice", "Apple-7731", nullptr};
    const pam_message hidden{PAM_PROMPT_ECHO_OFF, "Password: "};
    const pam_message visible{PAM_PROMPT_ECHO_ON, "login: "};
    const pam_message odd{77, "?"};
    const pam_message info{PAM_TEXT_INFO, "hello"};

    const pam_message *unknown_style[] = {&hidden, &info, &hidden, &odd};
    pam_response *resp = nullptr;
    EXPECT_EQ(credgated_pam_conv(4, unknown_style, &resp, &data), PAM_CONV_ERR);
    EXPECT_EQ(resp, nullptr);

    // A visible prompt needs the handle's user prompt; without a handle it
    // cannot be read.
    const pam_message *no_handle[] = {&hidden, &visible};
    EXPECT_EQ(credgated_pam_conv(2, no_handle, &resp, &data), PAM_CONV_ERR);
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(count_lines(log(), "DEBUG: credgated_pam_conv: unable to read login prompt string: "),
              1);

    const pam_message *fine[] = {&info, &hidden};
    ASSERT_EQ(credgated_pam_conv(2, fine, &resp, &data), PAM_SUCCESS);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp[0].resp, nullptr);
    EXPECT_EQ(resp[0].resp_retcode, 0);
    EXPECT_STREQ(resp[1].resp, "Apple-7731");
    EXPECT_EQ(resp[1].resp_retcode, 0);
    free(resp[1].resp);
    free(resp);
}

// Names that libpam rewrites run the policy it rewrites them to, and the
// scan reads that policy: the host's su and chfn (pam_rootok) are refused
// before pam_start, whatever the case or path the client sends.
TEST_F(PamTest, ServiceNamesAsLibpamRewritesThem) {
    struct Case {
        const char *ask;
        const char *reply;
        const char *policy;  // a host file the case needs, or null
    } cases[] = {
        {"MIXED", "OK", nullptr},
        {"x/mixed", "OK", nullptr},
        {"../services/Mixed", "OK", nullptr},
        {"su", "NO PAM start error", "su"},
        {"SU", "NO PAM start error", "su"},
        {"x/su", "NO PAM start error", "su"},
        {"../pam.d/su", "NO PAM start error", "su"},
        {"chfn", "NO PAM start error", "chfn"},
        {"CHFN", "NO PAM start error", "chfn"},
    };
    int refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ask);
        if (c.policy && !path_exists(std::string("/etc/pam.d/") + c.policy)) continue;
        auth_take_cause();
        // root with a password nobody set: only a policy that trusts the
        // caller's uid lets it in (su and chfn would, and then pass root's
        // account step).
        EXPECT_EQ(c.policy ? pam("root", "Wrong-0000", c.ask) : pam("alice", PW_IMAP, c.ask),
                  c.reply);
        if (c.policy) {
            EXPECT_EQ(auth_take_cause(), CAUSE_INPUT);
            ++refused;
        }
    }
    std::string l = log();
    EXPECT_EQ(
        count_lines(l, "refused: its auth stack has pam_rootok.so (" + dir->file("services/")),
        refused)
        << l;
    EXPECT_EQ(count_lines(l, "auth_pam: service ../pam.d/su refused"), refused ? 1 : 0) << l;
    EXPECT_EQ(count_lines(l, "pam_start failed"), 0) << l;
}

// pam_exec runs its helper with the daemon's own uids: a deny list that
// only root can read is read, and its users refused.
TEST_F(PamTest, DenyListThroughPamExec) {
    struct Case {
        const char *user, *password, *reply;
    } cases[] = {
        {"alice", PW_IMAP, "OK"},
        {"bob", PW_IMAP, "NO PAM auth error"},
        {"alice", "Wrong-0000", "NO PAM auth error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(pam(c.user, c.password, "exec"), c.reply);
    }
    expect_no_password_logged();
}

// A failure delay that a stack asks for is handed to the serving process
// as a hint, never slept in the check; a success asks for none.
TEST_F(PamTest, FailureDelayIsAHintNotASleep) {
    struct Case {
        const char *service, *user, *password, *reply;
        unsigned min_hint, max_hint;  // milliseconds
    } cases[] = {
        // pam_faildelay asks 2 s; libpam randomises it by up to a half.
        {"faildelay", "alice", "Wrong-0000", "NO PAM auth error", 900, 3100},
        {"faildelay", "alice", PW_IMAP, "OK", 0, 0},
        // pam_unix without nodelay asks 2 s, also for an unknown user.
        {"unixdelay", "cg-no-such-user", "Wrong-0000", "NO PAM auth error", 900, 3100},
        {"imap", "alice", "Wrong-0000", "NO PAM auth error", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + c.password);
        auth_take_delay_hint();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(pam(c.user, c.password, c.service), c.reply);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        unsigned hint = auth_take_delay_hint();
        EXPECT_LT(ms, 700) << "slept in the check";
        EXPECT_GE(hint, c.min_hint);
        EXPECT_LE(hint, c.max_hint);
    }
}

// Each refusal names its class: the modules' verdict on the password or
// the account, a back end out of reach, or a fault.
TEST_F(PamTest, RefusalsNameTheirClass) {
    for (const auto &c : STATUS_CASES) {
        SCOPED_TRACE(status_service(c));
        auth_take_cause();
        EXPECT_EQ(pam("alice", PW_IMAP, status_service(c)), c.reply);
        EXPECT_EQ(auth_take_cause(), c.cause);
    }
    auth_take_cause();
    EXPECT_EQ(pam_start_failing("nosuchservice"), "NO PAM start error");
    EXPECT_EQ(auth_take_cause(), CAUSE_INTERNAL);
    // A policy the scan cannot read: refused before pam_start.
    EXPECT_EQ(pam("alice", PW_IMAP, "badinc"), "NO PAM start error");
    EXPECT_EQ(auth_take_cause(), CAUSE_INTERNAL);
    EXPECT_EQ(
        count_lines(log(), "auth_pam: service badinc refused: policy file " +
                               dir->file("no-such-file") + " cannot be read: " + strerror(ENOENT)),
        1)
        << log();
}

}  // namespace

// Afterwards every uid is as before, also after a module changed the
// effective uid and did not change it back.
TEST_F(PamTest, UidsAreRestoredAfterEveryTransaction) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the real-uid switch happens only as root";
    }
    for (const char *service : {"imap", "seteuid"}) {
        SCOPED_TRACE(service);
        EXPECT_EQ(pam("alice", PW_IMAP, service), "OK");
        uid_t r = 1, e = 1, s = 1;
        ASSERT_EQ(getresuid(&r, &e, &s), 0);
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(e, 0u);
        EXPECT_EQ(s, 0u);
        if (e != 0) {
            ASSERT_EQ(setresuid(0, 0, 0), 0);  // for the tests after
        }
    }
}
