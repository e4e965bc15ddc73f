// Secret hygiene: after requests carrying a known password (accepted,
// refused, a cache hit, and refused early for a later field that is too long
// or an empty login), a core image of every serving process and every log
// line hold no copy of it (for rimap, the IMAP server's own memory is not ours
// to judge).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "imap_server.h"
#include "testkit.h"

using namespace testkit;

namespace {

const std::string PASSWORD = "Hyg1ene-Pass-7Qx-d41";
const std::string WRONG = "Wr0ng-Guess-Zp3-k88";

struct SecretTest : ::testing::TestWithParam<const char *> {
    TempDir acc_dir{"cga"};
    NssFiles nss{acc_dir.path};
    Daemon d;
    static void SetUpTestSuite() { become_subreaper(); }
};

// How many times needle occurs in the file.
int copies_in(const std::string &file, const std::string &needle) {
    std::string text = read_file(file);
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST_P(SecretTest, NoCopyInMemoryOrLog) {
    const std::string mech = GetParam();
    const std::string hash = crypt_hash(PASSWORD);
    if (mech == "shadow")
        nss.write({{"alice", "x", "alice:" + hash + ":19000:0:99999:7:::"}});
    else
        nss.write({{"alice", hash, ""}});
    d.env = nss.env();
    std::vector<std::string> args = {"-a", mech == "cache" ? "getpwent" : mech, "-n", "2", "-V"};
    if (mech == "cache") args.push_back("-c");
    Dovecot imap;
    if (mech == "rimap") {
        ASSERT_TRUE(imap.start({{"alice", PASSWORD}})) << imap.log();
        args.insert(args.end(), {"-O", "127.0.0.1/" + std::to_string(imap.port)});
    }
    ASSERT_TRUE(d.start(args)) << d.stderr_text();
    ASSERT_TRUE(wait_until([&] { return d.children().size() == 1; }));

    // The IMAP server delays each refusal by seconds: one round there.
    for (int i = 0; i < (mech == "rimap" ? 1 : 4); ++i) {
        EXPECT_EQ(query(d.socket(), "alice", PASSWORD).substr(0, 2), "OK") << d.syslog_text();
        EXPECT_EQ(query(d.socket(), "alice", WRONG).substr(0, 2), "NO");
        EXPECT_EQ(query(d.socket(), "alice", PASSWORD, std::string(300, 's')), "NO ");
        EXPECT_EQ(query(d.socket(), "", PASSWORD), "NO NULL login received");
    }
    if (mech == "cache") {
        EXPECT_TRUE(wait_until(
            [&] { return d.syslog_text().find("found with valid passwd") != std::string::npos; }));
    }

    std::vector<pid_t> procs = d.children();
    procs.push_back(d.master);
    for (pid_t p : procs) {
        const std::string prefix = d.dir.file("core");
        RunResult r = run({"/usr/bin/gcore", "-o", prefix, std::to_string(p)}, {}, 60000);
        const std::string core = prefix + "." + std::to_string(p);
        if (!path_exists(core)) GTEST_SKIP() << "gcore cannot attach here: " << r.err;
        EXPECT_EQ(copies_in(core, PASSWORD), 0) << "process " << p;
        EXPECT_EQ(copies_in(core, WRONG), 0) << "process " << p;
        unlink(core.c_str());
    }
    for (const std::string &log : {d.syslog_path(), d.log_err(), d.log_out()}) {
        EXPECT_EQ(copies_in(log, PASSWORD), 0) << log;
        EXPECT_EQ(copies_in(log, WRONG), 0) << log;
    }
    EXPECT_EQ(d.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, SecretTest,
                         ::testing::Values("getpwent", "shadow", "cache", "rimap"));
