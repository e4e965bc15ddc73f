// Faults through the real daemon: serving processes killed mid-request, a
// master killed outright, a shutdown under load, and a daemon that will not
// stop for SIGTERM.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
