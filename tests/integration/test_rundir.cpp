// The run directory against a hostile local user and a failing host: what
// start-up refuses, the files it will not open, the files a stopping daemon
// leaves to a newer one, and what a failed start takes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

struct RunDirTest : ::testing::Test {
    TempDir acc_dir{"cga"};
    NssFiles nss{acc_dir.path};
    Daemon d;
    static void SetUpTestSuite() { become_subreaper(); }
    void SetUp() override {
        nss.write({{"alice", crypt_hash("wonderland"), ""}});
        d.env = nss.env();
    }
    bool serving(const Daemon &x) const { return query(x.socket(), "alice", "wonderland") == "OK"; }
};

constexpr uid_t NOBODY = 65534;

}  // namespace

TEST_F(RunDirTest, UntrustedRunDirectoriesAreRefusedBeforeAnythingIsMade) {
    const std::string run = d.run_path, parent = d.dir.path;
    struct Case {
        const char *name;
        mode_t run_mode;
        uid_t run_owner;
        mode_t parent_mode;
        const char *where;  // "run" or "parent"
        const char *why;
    } cases[] = {
        {"writable by all", 0777, 0, 0755, "run", "writable by group or others"},
        {"writable by its group", 0775, 0, 0755, "run", "writable by group or others"},
        // A sticky bit does not make the directory itself safe.
        {"sticky and writable by all", 01777, 0, 0755, "run", "writable by group or others"},
        {"owned by another user", 0755, NOBODY, 0755, "run", "owned by another user"},
        {"parent writable by all", 0755, 0, 0777, "parent",
         "a directory above it is writable by group or others"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(chmod(run.c_str(), c.run_mode), 0);
        ASSERT_EQ(chown(run.c_str(), c.run_owner == 0 ? geteuid() : c.run_owner, -1), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
        truncate(d.log_err().c_str(), 0);
        EXPECT_FALSE(d.start({"-a", "getpwent"}));
        EXPECT_EQ(d.first_status, 1);
        const std::string err = d.stderr_text();
        const std::string where = std::string(c.where) == "run" ? run : parent;
        EXPECT_NE(err.find("run directory not trusted: " + where + ": " + c.why), std::string::npos)
            << err;
        EXPECT_TRUE(dir_entries(run).empty());
        chmod(parent.c_str(), 0755);
        ASSERT_EQ(rmdir(run.c_str()), 0);
    }
    // A world-writable parent with the sticky bit, as /tmp has, is fine.
    ASSERT_EQ(chmod(parent.c_str(), 01777), 0);
    ASSERT_TRUE(d.start({"-a", "getpwent"})) << d.stderr_text();
    EXPECT_TRUE(serving(d));
    EXPECT_EQ(d.stop(), 0);
    chmod(parent.c_str(), 0755);
}

// Names planted in a run directory are never followed or emptied: a link to
// another file, a second hard link of one, a FIFO.
TEST_F(RunDirTest, PlantedFilesAreNeitherFollowedNorTruncated) {
    TempDir other("cgv");
    const std::string victim = other.file("victim");
    struct Case {
        const char *file;
        const char *kind;  // "symlink", "hardlink", "fifo"
        bool starts;       // the accept lock file is made afresh instead
        const char *line;
    } cases[] = {
        {"credgated.pid.lock", "symlink", false, "open: Too many levels of symbolic links"},
        {"credgated.pid.lock", "hardlink", false, "open: not a regular file of a single link"},
        {"credgated.pid.lock", "fifo", false, "open: not a regular file of a single link"},
        {"credgated.pid", "symlink", false, "Too many levels of symbolic links"},
        {"credgated.pid", "fifo", false, "not a regular file of a single link"},
        {"cache.mmap", "hardlink", false, "open: not a regular file of a single link"},
        {"mux.accept", "symlink", true, nullptr},
        {"mux.accept", "hardlink", true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.kind);
        write_file(victim, "keep me");
        ASSERT_EQ(mkdir(d.run_path.c_str(), 0700), 0);
        const std::string planted = d.run_path + "/" + c.file;
        const std::string kind = c.kind;
        int made = kind == "symlink"    ? symlink(victim.c_str(), planted.c_str())
                   : kind == "hardlink" ? link(victim.c_str(), planted.c_str())
                                        : mkfifo(planted.c_str(), 0600);
        ASSERT_EQ(made, 0);
        truncate(d.log_err().c_str(), 0);
        truncate(d.syslog_path().c_str(), 0);
        bool started = d.start({"-a", "getpwent", "-c"});
        EXPECT_EQ(started, c.starts) << d.stderr_text();
        if (c.line) {
            std::string all = d.stderr_text() + d.syslog_text();
            EXPECT_NE(all.find(c.line), std::string::npos) << all;
        }
        EXPECT_EQ(read_file(victim), "keep me");
        if (started) {
            EXPECT_TRUE(serving(d));
            EXPECT_EQ(d.stop(), 0);
        }
        // Whatever happened, no process of it is left.
        EXPECT_TRUE(wait_until([&] { return children_of(getpid()).empty(); }));
        for (const std::string &n : dir_entries(d.run_path)) unlink((d.run_path + "/" + n).c_str());
        ASSERT_EQ(rmdir(d.run_path.c_str()), 0);
    }
}

// A daemon whose run directory was moved away and made anew while it ran
// leaves the newer daemon's files alone when it stops.
TEST_F(RunDirTest, StoppingDaemonRemovesOnlyItsOwnFiles) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-c"})) << d.stderr_text();
    ASSERT_EQ(rename(d.run_path.c_str(), (d.run_path + ".old").c_str()), 0);
    Daemon newer;
    newer.env = d.env;
    // The newer one runs in the old one's directory name.
    newer.run_path = d.run_path;
    ASSERT_TRUE(newer.start({"-a", "getpwent", "-c"})) << newer.stderr_text();
    const std::vector<std::string> files = dir_entries(d.run_path);
    EXPECT_EQ(files, (std::vector<std::string>{"cache.flock", "cache.mmap", "credgated.pid", "ctl",
                                               "mux", "mux.accept"}));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(dir_entries(d.run_path), files);
    EXPECT_TRUE(serving(newer));
    EXPECT_EQ(newer.stop(), 0);
    EXPECT_TRUE(dir_entries(d.run_path).empty());
}

// A process of an earlier daemon that still holds the accept lock (an
// orphaned worker, say) cannot keep a new start from serving.
TEST_F(RunDirTest, StaleAcceptLockHolderDoesNotBlockANewStart) {
    ASSERT_EQ(mkdir(d.run_path.c_str(), 0700), 0);
    const std::string accept_file = d.run_path + "/mux.accept";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(accept_file.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_len = 1;
        if (fd < 0 || fcntl(fd, F_SETLKW, &l) != 0) _exit(1);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_TRUE(d.start({"-a", "getpwent", "-n", "2"})) << d.stderr_text();
    EXPECT_EQ(query(d.socket(), "alice", "wonderland", "imap", "", 5000), "OK");
    EXPECT_EQ(d.stop(), 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

// A full file system at start-up: the failed start leaves nothing behind.
// The run directory is a tiny file system of a private mount namespace,
// listed before the namespace goes.
TEST_F(RunDirTest, FailedStartOnAFullFileSystemLeavesNothing) {
    ASSERT_EQ(mkdir(d.run_path.c_str(), 0700), 0);
    std::vector<std::string> env = d.env;
    env.push_back("CREDGATED_SYSLOG_FILE=" + d.syslog_path());
    const std::string script =
        "mount -t tmpfs -o size=64k,mode=0700 none \"$1\" || exit 99; "
        "\"$2\" -m \"$1\" -a getpwent -c -s 1024; echo \"status=$?\"; "
        "echo \"left=$(ls -A \"$1\" | tr '\\n' ' ')\"";
    RunResult r = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", d.run_path,
                       build_path("CREDGATED_BIN")},
                      env, 30000);
    if (r.out.empty() && r.code != 0) GTEST_SKIP() << "no private mount namespace: " << r.err;
    EXPECT_NE(r.out.find("status=1"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("left=\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("failed while writing to mmap file"), std::string::npos) << r.err;
}

// A run directory every local user can search lets any of them have passwords
// checked: warned at each start, also of the one the daemon makes (0755).
TEST_F(RunDirTest, RunDirectoryEveryoneCanSearchIsWarnedOf) {
    struct Case {
        const char *name;
        mode_t mode;  // 0: missing, the daemon makes it
        bool warned;
    } cases[] = {
        {"made by the daemon", 0, true},
        {"0755", 0755, true},
        {"0711", 0711, true},
        {"0710, as the tmpfiles entry makes it", 0710, false},
        {"0700", 0700, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Daemon one;
        one.env = d.env;
        if (c.mode) {
            ASSERT_EQ(mkdir(one.run_path.c_str(), 0700), 0);
            ASSERT_EQ(chmod(one.run_path.c_str(), c.mode), 0);
        }
        ASSERT_TRUE(one.start({"-a", "getpwent"})) << one.stderr_text();
        EXPECT_TRUE(serving(one));
        EXPECT_EQ(one.stop(), 0);
        const std::string mode = c.mode ? (c.mode == 0755 ? "0755" : "0711") : "0755";
        const std::string lines[] = {
            "main            : run directory " + one.run_path + " (mode " + mode +
                ") can be searched by every local user: any local user can ask for password "
                "checks",
            "main            : to restrict it, give it a group the clients are in and mode 0710 "
            "(chgrp GROUP " +
                one.run_path + "; chmod 0710 " + one.run_path +
                "), as the service's tmpfiles entry does"};
        for (const std::string &line : lines) {
            EXPECT_EQ(count_lines(one.stderr_text(), line), c.warned ? 1 : 0) << one.stderr_text();
            const std::string log = one.syslog_text();
            EXPECT_EQ(count_lines(log, line), c.warned ? 1 : 0) << log;
            // At LOG_WARNING: the shim's line begins with the priority.
            size_t at = log.find(line);
            if (at != std::string::npos) {
                EXPECT_EQ(log.substr(log.rfind('\n', at) + 1, 2), "4 ");
            }
        }
    }
}
