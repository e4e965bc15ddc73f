// Faults through the real daemon: serving processes killed mid-request or
// all at once, a master killed outright or crashed, a shutdown under load,
// and a daemon that will not stop for SIGTERM.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

struct FaultTest : ::testing::Test {
    TempDir acc_dir{"cga"};
    NssFiles nss{acc_dir.path};
    Daemon d;
    static void SetUpTestSuite() { become_subreaper(); }
    void SetUp() override {
        nss.write({{"alice", crypt_hash("wonderland"), ""}});
        d.env = nss.env();
    }
};

int fd_count(pid_t pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// A connection that has sent part of a request and waits.
int half_request(const std::string &socket_path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, socket_path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    const std::string part = request_bytes("alice", "wonderland", "imap", "").substr(0, 9);
    if (write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the connection within timeout_ms, without a reply.
bool closed_without_reply(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// True when the process is stopped (SIGSTOP has taken effect).
bool stopped(pid_t p) {
    std::string st = read_file("/proc/" + std::to_string(p) + "/stat");
    size_t r = st.rfind(") ");
    return r != std::string::npos && st.compare(r + 2, 1, "T") == 0;
}

std::vector<pid_t> serving_processes(const Daemon &x) {
    std::vector<pid_t> all = x.children();
    all.push_back(x.master);
    return all;
}

}  // namespace

// Only the request of the killed process is lost; the others serve on.
TEST_F(FaultTest, SigkillOfAWorkerMidRequestLosesOnlyThatRequest) {
    // Without the accept lock, so the others, stopped, hold no lock either.
    ASSERT_TRUE(d.start({"-a", "getpwent", "-n", "3", "-l"})) << d.stderr_text();
    ASSERT_TRUE(wait_until([&] { return d.children().size() == 2; }));
    std::vector<pid_t> procs = serving_processes(d);
    // Only one worker runs while the request arrives, so it is the one that
    // takes it (it then holds one descriptor more).
    const pid_t holder = procs[0];
    for (pid_t p : procs)
        if (p != holder) kill(p, SIGSTOP);
    // Stopped for real: a process still on its way to stopping could take the
    // wake-up of the connection below and then sit on it.
    for (pid_t p : procs) {
        if (p == holder) continue;
        ASSERT_TRUE(wait_until([&] {
            std::string st = read_file("/proc/" + std::to_string(p) + "/stat");
            size_t r = st.rfind(") ");
            return r != std::string::npos && st.compare(r + 2, 1, "T") == 0;
        }));
    }
    const int before = fd_count(holder);
    int fd = half_request(d.socket());
    ASSERT_GE(fd, 0);
    const bool taken = wait_until([&] { return fd_count(holder) > before; });
    for (pid_t p : procs)
        if (p != holder) kill(p, SIGCONT);
    ASSERT_TRUE(taken) << "the running worker did not take the connection";
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    EXPECT_TRUE(closed_without_reply(fd, 5000));
    close(fd);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(query(d.socket(), "alice", "wonderland", "imap", "", 5000), "OK") << i;
    EXPECT_EQ(query(d.socket(), "alice", "wrong"), "NO Incorrect password");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(dir_entries(d.run_path).empty());
}

// After SIGKILL of the master nothing of it is left serving, and the next
// start on the same directory serves, whatever an old process still held.
TEST_F(FaultTest, SigkillOfTheMasterThenACleanRestart) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-c", "-n", "3"})) << d.stderr_text();
    ASSERT_EQ(query(d.socket(), "alice", "wonderland"), "OK");
    ASSERT_TRUE(wait_until([&] { return d.children().size() == 2; }));
    std::vector<pid_t> old = serving_processes(d);
    ASSERT_EQ(kill(d.master, SIGKILL), 0);
    // Nothing of it serves on: its workers end with it.
    EXPECT_TRUE(wait_until([&] {
        for (pid_t p : old)
            if (process_alive(p)) return false;
        return true;
    }));
    d.master = -1;
    ASSERT_TRUE(d.start({"-a", "getpwent", "-c", "-n", "3"})) << d.stderr_text();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(query(d.socket(), "alice", "wonderland", "imap", "", 5000), "OK") << i;
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(dir_entries(d.run_path).empty());
    for (pid_t p : old) kill_hard(p);
}

// SIGTERM while clients keep asking: every client gets a right answer or
// none at once (no one hangs), no process stays, no file stays.
TEST_F(FaultTest, SigtermUnderLoadLeavesNothing) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-c", "-n", "4"})) << d.stderr_text();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0}, slow{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            const bool good = c % 2 == 0;
            while (!stop) {
                auto t0 = std::chrono::steady_clock::now();
                std::string r =
                    query(d.socket(), "alice", good ? "wonderland" : "bad", "imap", "", 5000);
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
                if (ms > 3000) ++slow;
                if (r == "<connect failed>" || r == "<none>") {
                    if (!process_alive(d.master)) break;
                    continue;
                }
                if (r != (good ? "OK" : "NO Incorrect password")) ++wrong;
                ++answered;
            }
        });
    ASSERT_TRUE(wait_until([&] { return answered > 200; }, 20000));
    const pid_t master = d.master;
    std::vector<pid_t> procs = serving_processes(d);
    EXPECT_EQ(d.stop(), 0);
    stop = true;
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(slow, 0);
    EXPECT_TRUE(wait_until([&] {
        for (pid_t p : procs)
            if (process_alive(p)) return false;
        return true;
    }));
    EXPECT_FALSE(process_alive(master));
    EXPECT_TRUE(dir_entries(d.run_path).empty());
}

// The test kit's teardown: a daemon that does not end on SIGTERM (here it is
// stopped, so the signal waits) is killed after a short grace, workers too.
TEST_F(FaultTest, TeardownKillsADaemonThatIgnoresSigterm) {
    std::vector<pid_t> procs;
    auto t0 = std::chrono::steady_clock::now();
    {
        Daemon stuck;
        stuck.env = d.env;
        ASSERT_TRUE(stuck.start({"-a", "getpwent", "-n", "2"})) << stuck.stderr_text();
        ASSERT_TRUE(wait_until([&] { return stuck.children().size() == 1; }));
        procs = serving_processes(stuck);
        for (pid_t p : procs) kill(p, SIGSTOP);
        t0 = std::chrono::steady_clock::now();
    }
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
                 .count();
    EXPECT_LE(s, 6);
    EXPECT_TRUE(wait_until([&] {
        for (pid_t p : procs)
            if (process_alive(p)) return false;
        return true;
    }));
}

// A serving process ends at its request count and a fresh one takes its
// place (libpam leaks a little per failed start): with one process, the
// master stops serving at the count and forks a worker, which in turn
// retires and is replaced; every answer stays right and nothing is left.
TEST_F(FaultTest, ServingProcessesAreReplacedAtTheirRequestCount) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-c", "-n", "1"})) << d.stderr_text();
    constexpr int COUNT = 10000;  // WORKER_MAX_REQUESTS
    std::vector<pid_t> seen;
    for (int i = 0; i < 2 * COUNT + 100; ++i) {
        ASSERT_EQ(query(d.socket(), "alice", "wonderland", "imap", "", 5000), "OK") << i;
        if (i % 500 == 0 || i == COUNT + 50 || i == 2 * COUNT + 50) {
            for (pid_t p : d.children())
                if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
        }
    }
    // The master's replacement, then that one's.
    EXPECT_GE(seen.size(), 2u);
    EXPECT_EQ(d.children().size(), 1u);
    EXPECT_EQ(query(d.socket(), "alice", "bad"), "NO Incorrect password");
    const std::vector<pid_t> last = d.children();
    EXPECT_EQ(d.stop(), 0);
    for (pid_t p : last) EXPECT_TRUE(wait_until([&] { return !process_alive(p); }));
    EXPECT_TRUE(dir_entries(d.run_path).empty());
}

// While the master lives a process serves. Every worker is killed at once
// (SIGKILL, or SIGSEGV as a crash would), with the master serving beside
// them or retired from serving (its count lowered so it retires soon, and
// the master's replacement killed too): the
// next request is answered within a few seconds, each end is logged with
// its signal and how many still serve, and a killed worker is not replaced
// unless the master had retired and no process was left.
TEST_F(FaultTest, AProcessServesWhateverEndsTheWorkers) {
    struct Case {
        int procs;
        bool retired;
        int sig;
    } cases[] = {
        {2, false, SIGKILL}, {2, false, SIGSEGV}, {2, true, SIGKILL}, {2, true, SIGSEGV},
        {8, false, SIGKILL}, {8, false, SIGSEGV}, {8, true, SIGKILL}, {8, true, SIGSEGV},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.procs) + (c.retired ? " retired " : " serving ") +
                     strsignal(c.sig));
        Daemon one;
        one.env = d.env;
        std::vector<std::string> args = {"-a", "getpwent", "-V", "-n", std::to_string(c.procs)};
        if (c.retired) {
            one.env.push_back("CREDGATED_TEST_RETIRE_AFTER=40");
            args.push_back("-l");
        }
        ASSERT_TRUE(one.start(args)) << one.stderr_text();
        ASSERT_EQ(query(one.socket(), "alice", "wonderland"), "OK");
        if (c.retired) {
            // The master alone takes the requests that retire it: without the
            // accept lock the workers, stopped, wait in no accept. So none of
            // them is on its way to retiring when they are killed.
            ASSERT_TRUE(wait_until(
                [&] { return one.children().size() == static_cast<size_t>(c.procs - 1); }));
            const std::vector<pid_t> others = one.children();
            for (pid_t w : others) kill(w, SIGSTOP);
            for (pid_t w : others) ASSERT_TRUE(wait_until([&] { return stopped(w); }));
            const std::string retired_line = "master stops serving after 40 requests";
            for (int i = 0; i < 100 && count_lines(one.syslog_text(), retired_line) == 0; ++i)
                EXPECT_EQ(query(one.socket(), "alice", "wonderland", "imap", "", 5000), "OK");
            for (pid_t w : others) kill(w, SIGCONT);
            ASSERT_EQ(count_lines(one.syslog_text(), retired_line), 1);
        }
        // The whole pool, the master's replacement included.
        const size_t workers = static_cast<size_t>(c.procs - (c.retired ? 0 : 1));
        ASSERT_TRUE(wait_until([&] { return one.children().size() == workers; }))
            << one.children().size();
        const std::vector<pid_t> victims = one.children();
        for (pid_t w : victims) ASSERT_EQ(kill(w, c.sig), 0);
        for (pid_t w : victims) ASSERT_TRUE(wait_until([&] { return !process_alive(w); }));

        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(query(one.socket(), "alice", "wonderland", "imap", "", 5000), "OK");
        EXPECT_EQ(query(one.socket(), "alice", "wrong", "imap", "", 5000), "NO Incorrect password");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));

        const std::string sigtext = "ended by signal " + std::to_string(c.sig) + " (";
        for (pid_t w : victims)
            EXPECT_TRUE(
                one.syslog_has("handle_sigchld  : worker " + std::to_string(w) + " " + sigtext))
                << w << "\n"
                << one.syslog_text();
        // The last one reaped names what is left: the master, or no one.
        EXPECT_TRUE(one.syslog_has(c.retired ? "not replaced: 0 processes serve"
                                             : "not replaced: 1 process serves"));
        std::string log = one.syslog_text();
        EXPECT_EQ(count_lines(log, "no process served: forked worker "), c.retired ? 1 : 0);
        EXPECT_EQ(one.children().size(), c.retired ? 1u : 0u);
        EXPECT_EQ(one.stop(), 0);
        EXPECT_TRUE(dir_entries(one.run_path).empty());
    }
}

// A master that crashes while it checks a password leaves no core file in
// its working directory, the run directory (core_pattern "core" here, with
// the core limit raised), unless the administrator asked for cores with
// CREDGATED_DUMPABLE=1: then there is one, and the password is in it.
TEST_F(FaultTest, ACrashedMasterLeavesACoreOnlyWhenAskedTo) {
    const std::string secret = "S3cret-in-a-core";
    for (bool dumpable : {false, true}) {
        SCOPED_TRACE(dumpable ? "CREDGATED_DUMPABLE=1" : "by default");
        // An IMAP server that takes the connection and never greets: the
        // master waits in the exchange while the request is in its hands.
        int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(srv, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t salen = sizeof sa;
        ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(srv, 4), 0);
        ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr *>(&sa), &salen), 0);
        const std::string port = std::to_string(ntohs(sa.sin_port));

        Daemon one;
        one.env = d.env;
        if (dumpable) one.env.push_back("CREDGATED_DUMPABLE=1");
        one.prefix = {"/usr/bin/prlimit", "--core=unlimited"};
        ASSERT_TRUE(one.start({"-a", "rimap", "-O", "127.0.0.1/" + port, "-n", "1"}))
            << one.stderr_text();
        std::thread client([&] { query(one.socket(), "alice", secret, "imap", "", 20000); });
        pollfd p{srv, POLLIN, 0};
        const bool reached = poll(&p, 1, 10000) == 1;
        int conn = reached ? accept(srv, nullptr, nullptr) : -1;
        if (reached) kill(one.master, SIGSEGV);
        int status = 0;
        const bool ended = reached && wait_until([&] {
                               return waitpid(one.master, &status, WNOHANG) == one.master;
                           });
        client.join();
        if (conn >= 0) close(conn);
        close(srv);
        ASSERT_TRUE(reached) << "the daemon did not reach the server";
        ASSERT_TRUE(ended) << "the master did not end";
        one.master = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
        EXPECT_EQ(WCOREDUMP(status) != 0, dumpable);
        // Where the core went: the run directory only for a plain pattern.
        const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
        if (pattern.rfind("core", 0) != 0 || pattern.find('/') != std::string::npos) continue;
        std::vector<std::string> cores;
        for (const std::string &f : dir_entries(one.run_path))
            if (f.rfind("core", 0) == 0) cores.push_back(f);
        ASSERT_EQ(cores.size(), dumpable ? 1u : 0u);
        if (dumpable) {
            EXPECT_NE(read_file(one.run_path + "/" + cores[0]).find(secret), std::string::npos);
            EXPECT_TRUE(
                one.syslog_has("CREDGATED_DUMPABLE=1: a core file of this daemon may "
                               "hold passwords"));
        }
    }
}
