// The request reader and the connection set through the real daemon: requests
// in pieces, refusals, slow and silent clients beside good ones, deadlines,
// a full set and one local user flooding it, early closes in the log, fork
// mode's children (reaped, bounded, failed forks), the end of workers with
// their master.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

std::string counted(const std::string &s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

const uid_t kNobody = 65534, kUserA = 54321, kUserB = 54322;

// Lets other local users reach the daemon's socket.
void let_other_users_in(const Daemon &d) {
    ASSERT_EQ(chmod(d.dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(d.run_path.c_str(), 0755), 0);
}

// One local user's flood: a child process of uid whose threads make silent
// non-blocking connections as fast as they can, each keeping its last
// `keep`, for at most seconds (or until killed).
pid_t flood_as(uid_t uid, const std::string &path, int threads, int keep, int seconds) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    rlimit r{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &r);
    if (!become(uid)) _exit(1);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    auto until = clock_type::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            std::vector<int> ring(static_cast<size_t>(keep), -1);
            for (size_t k = 0; clock_type::now() < until; k = (k + 1) % ring.size()) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                while (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 &&
                       errno == EAGAIN && clock_type::now() < until) {
                }
                if (ring[k] >= 0) close(ring[k]);
                ring[k] = fd;
            }
        });
    for (auto &t : ts) t.join();
    _exit(0);
}

struct Flood {
    pid_t pid;
    explicit Flood(pid_t p) : pid(p) {}
    ~Flood() {
        if (pid > 0) kill_hard(pid);
    }
};

// Reads until the peer closes or timeout_ms passes; the bytes read.
std::string read_until_close(int fd, int timeout_ms) {
    auto start = clock_type::now();
    std::string out;
    for (;;) {
        int left = timeout_ms - static_cast<int>(ms_since(start));
        if (left <= 0) return out + "<open>";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[2048];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return out;  // a reset after the reply counts as the end
        out.append(buf, static_cast<size_t>(n));
    }
}

// Reads one counted reply while the connection stays open; "<none>" if none.
std::string read_reply(int fd, int timeout_ms) {
    auto start = clock_type::now();
    std::string got;
    auto want = [&] {
        return 2 + ((static_cast<size_t>(static_cast<unsigned char>(got[0])) << 8) |
                    static_cast<unsigned char>(got[1]));
    };
    while (got.size() < 2 || got.size() < want()) {
        int left = timeout_ms - static_cast<int>(ms_since(start));
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return "<none>";
        char buf[2048];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return "<none>";
        got.append(buf, static_cast<size_t>(n));
    }
    return got.substr(2);
}

struct Accounts {
    TempDir dir{"cgr"};
    NssFiles nss{dir.path};
    Accounts() { nss.write({{"alice", crypt_hash("wonderland"), ""}}); }
};

const std::string kGood = request_bytes("alice", "wonderland", "imap", "");

struct RequestPathTest : ::testing::TestWithParam<std::vector<std::string>> {
    Accounts acc;
    Daemon d;
    static void SetUpTestSuite() { become_subreaper(); }
    void start(std::vector<std::string> extra = {}) {
        d.env = acc.nss.env();
        std::vector<std::string> args = {"-a", "getpwent"};
        for (const auto &a : GetParam()) args.push_back(a);
        for (const auto &a : extra) args.push_back(a);
        ASSERT_TRUE(d.start(args)) << d.stderr_text();
        ASSERT_EQ(query(d.socket(), "alice", "wonderland"), "OK") << d.syslog_text();
    }
};

// A test name for daemon options: their letters and digits.
std::string model_name(const ::testing::TestParamInfo<std::vector<std::string>> &info) {
    std::string n;
    for (const auto &a : info.param)
        for (char c : a)
            if (isalnum(static_cast<unsigned char>(c))) n += c;
    return n;
}

}  // namespace

// Each case's pieces are written with a pause between them, so the daemon
// sees them in separate reads.
TEST_P(RequestPathTest, ReaderEdgeCases) {
    start();
    std::string long_login = counted(std::string(257, 'l'));
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        std::string reply;  // the whole answer up to the close; "" for none
        bool close_early;   // the client shuts its side after the pieces
    } cases[] = {
        {"whole", {kGood}, counted("OK"), false},
        {"length split", {kGood.substr(0, 1), kGood.substr(1)}, counted("OK"), false},
        {"string split",
         {kGood.substr(0, 4), kGood.substr(4, 9), kGood.substr(13)},
         counted("OK"),
         false},
        {"extra bytes", {kGood + "trailing junk"}, counted("OK"), false},
        {"second request", {kGood, kGood}, counted("OK"), false},
        {"wrong password",
         {request_bytes("alice", "nope", "imap", "")},
         counted("NO Incorrect password"),
         false},
        {"empty login",
         {request_bytes("", "p", "imap", "")},
         counted("NO NULL login received"),
         false},
        {"empty password",
         {request_bytes("alice", "", "imap", "")},
         counted("NO NULL password received"),
         false},
        {"NUL in login",
         {request_bytes(std::string("alice\0bob", 9), "wonderland", "", "")},
         counted("NO NUL byte in login received"),
         false},
        {"NUL in password",
         {request_bytes("alice", std::string("wonderland\0junk", 15), "", "")},
         counted("NO NUL byte in password received"),
         false},
        {"NUL in service",
         {request_bytes("alice", "wonderland", std::string("im\0ap", 5), "")},
         counted("NO NUL byte in service received"),
         false},
        {"NUL in realm",
         {request_bytes("alice", "wonderland", "", std::string("\0", 1))},
         counted("NO NUL byte in realm received"),
         false},
        // Lengths before emptiness, emptiness before NUL bytes.
        {"empty login, long service",
         {counted("") + counted("p") + counted(std::string(300, 's'))},
         counted("NO "),
         false},
        {"empty login, NUL password",
         {request_bytes("", std::string("a\0", 2), "", "")},
         counted("NO NULL login received"),
         false},
        {"one length byte", {std::string(1, '\0')}, "", true},
        {"part of a string", {counted("alice") + std::string("\x00\x0awond", 6)}, "", true},
        {"three fields", {counted("alice") + counted("wonderland") + counted("imap")}, "", true},
        {"nothing", {}, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_to(d.socket());
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            send(fd, c.pieces[i].data(), c.pieces[i].size(), MSG_NOSIGNAL);
        }
        if (c.close_early) shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_until_close(fd, 5000), c.reply);
        close(fd);
    }

    // One byte per write.
    int fd = connect_to(d.socket());
    ASSERT_GE(fd, 0);
    for (char ch : kGood) {
        send(fd, &ch, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read_until_close(fd, 5000), counted("OK"));
    close(fd);

    // An over-long field in each position is refused before the rest is sent.
    const char *names[] = {"login", "password", "service", "realm"};
    for (int pos = 0; pos < 4; ++pos) {
        SCOPED_TRACE(names[pos]);
        std::string head;
        const std::string fields[] = {"alice", "wonderland", "imap", "lab"};
        for (int i = 0; i < pos; ++i) head += counted(fields[i]);
        head += long_login.substr(0, 2);
        int c = connect_to(d.socket());
        ASSERT_GE(c, 0);
        ASSERT_EQ(send(c, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        EXPECT_EQ(read_reply(c, 5000), "NO ");
        close(c);
    }

    EXPECT_EQ(query(d.socket(), "alice", "wonderland"), "OK");
    // Each line follows its "NO", and another process may have answered the
    // next client first: wait for every one of them.
    const std::pair<const char *, int> expected[] = {{"realm exceeded MAX_REQ_LEN: 256", 1},
                                                     {"NUL byte in realm received", 1},
                                                     {"login exceeded MAX_REQ_LEN: 256", 1},
                                                     {"password exceeded MAX_REQ_LEN: 256", 1},
                                                     {"service exceeded MAX_REQ_LEN: 256", 2},
                                                     {"NULL login received", 2},
                                                     {"NULL password received", 1},
                                                     {"NUL byte in login received", 1},
                                                     {"NUL byte in password received", 1},
                                                     {"NUL byte in service received", 1}};
    for (const auto &[line, count] : expected) ASSERT_TRUE(d.syslog_has(line, count)) << line;
    std::string log = d.syslog_text();
    for (const char *line : {"3 * do_request      : login exceeded MAX_REQ_LEN: 256",
                             "3 * do_request      : password exceeded MAX_REQ_LEN: 256",
                             "3 * do_request      : service exceeded MAX_REQ_LEN: 256",
                             "3 * do_request      : NULL login received",
                             "3 * do_request      : NULL password received",
                             "3 * do_request      : NUL byte in login received",
                             "3 * do_request      : NUL byte in password received",
                             "3 * do_request      : NUL byte in service received"}) {
        std::string l = line;
        std::string tail = l.substr(l.find(" do_request"));
        size_t at = log.find(tail);
        ASSERT_NE(at, std::string::npos) << tail;
        EXPECT_EQ(log.substr(log.rfind('\n', at) + 1, 2), "3 ") << tail;
    }
    EXPECT_EQ(count_lines(log, "service exceeded MAX_REQ_LEN"), 2);  // with the empty login
    EXPECT_EQ(count_lines(log, "NULL login received"), 2);
    EXPECT_EQ(log.find("bob"), std::string::npos);  // values with NUL bytes are not logged
    EXPECT_EQ(log.find("junk"), std::string::npos);
    EXPECT_EQ(log.find("wonderland"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

// Silent, trickling and half-sent clients hold connections while a good
// client is answered at once; each is dropped at its deadline, unlogged.
TEST_P(RequestPathTest, SlowClientsDelayNoOneAndAreDroppedAtTheirDeadline) {
    start();
    std::string before = d.syslog_text();
    constexpr int kEach = 20;
    std::string trickle = request_bytes(std::string(256, 't'), "pw", "imap", "");
    struct Slow {
        int fd;
        size_t sent;
        bool trickles;
        long closed_ms = -1;
    };
    std::vector<Slow> slow;
    auto t0 = clock_type::now();
    for (int i = 0; i < 2 * kEach + 1; ++i) {
        int fd = connect_to(d.socket());
        ASSERT_GE(fd, 0);
        slow.push_back({fd, 0, i >= kEach && i < 2 * kEach});
    }
    std::string half = kGood.substr(0, kGood.size() / 2);  // the last one stops half-way
    send(slow.back().fd, half.data(), half.size(), MSG_NOSIGNAL);

    // Runs the slow clients for ms milliseconds: a trickling one sends a byte
    // every 200 ms; notes when the daemon closes each.
    auto run_slow = [&](int ms) {
        auto until = clock_type::now() + std::chrono::milliseconds(ms);
        while (clock_type::now() < until) {
            for (auto &s : slow) {
                if (s.closed_ms >= 0) continue;
                pollfd p{s.fd, POLLIN, 0};
                if (poll(&p, 1, 0) > 0) {
                    char b[16];
                    if (read(s.fd, b, sizeof b) <= 0) s.closed_ms = ms_since(t0);
                    continue;
                }
                if (s.trickles && s.sent < trickle.size() &&
                    ms_since(t0) / 200 >= static_cast<long>(s.sent)) {
                    send(s.fd, &trickle[s.sent], 1, MSG_NOSIGNAL);
                    ++s.sent;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    run_slow(600);
    for (int i = 0; i < 3; ++i) {
        auto q = clock_type::now();
        EXPECT_EQ(query(d.socket(), "alice", "wonderland", "imap", "", 5000), "OK");
        EXPECT_LT(ms_since(q), 1000);
    }
    for (const auto &s : slow) EXPECT_EQ(s.closed_ms, -1);  // still connected meanwhile
    run_slow(12500 - static_cast<int>(ms_since(t0)));
    for (const auto &s : slow) {
        EXPECT_GE(s.closed_ms, 9500) << (s.trickles ? "trickling" : "silent");
        EXPECT_LE(s.closed_ms, 12000);
        close(s.fd);
    }
    EXPECT_EQ(query(d.socket(), "alice", "wonderland"), "OK");
    EXPECT_EQ(d.syslog_text(), before);  // nothing else in the log
    EXPECT_EQ(d.stop(), 0);
}

// One local user's flood of silent connections does not push another user's
// request out: when a set is full, the user holding the most loses its oldest.
TEST_P(RequestPathTest, AFloodingUserDoesNotCrowdOutAnother) {
    start();
    let_other_users_in(d);
    Flood flood(flood_as(kNobody, d.socket(), 4, 250, 30));
    ASSERT_GT(flood.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the sets fill
    int answered = 0;
    long worst = 0;
    for (int i = 0; i < 20; ++i) {
        auto t = clock_type::now();
        int fd = connect_as(kUserA, d.socket());
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(fd, kGood.data(), kGood.size(), MSG_NOSIGNAL);
        std::string r = read_reply(fd, 1000);
        close(fd);
        long ms = ms_since(t);
        worst = std::max(worst, ms);
        if (r == "OK" && ms < 1000) ++answered;
    }
    EXPECT_TRUE(process_alive(flood.pid));  // it flooded throughout
    EXPECT_GE(answered, 19) << "slowest " << worst << " ms";
}

// Clients that close before their reply make every reply write fail: those
// failures are logged in a burst, then one a second across the daemon, and
// the rest counted.
TEST_P(RequestPathTest, EarlyClosesAreLoggedAFewASecondThenCounted) {
    start();
    std::atomic<long> sent{0};
    auto t0 = clock_type::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&] {
            while (ms_since(t0) < 1500) {
                int fd = connect_to(d.socket());
                if (fd < 0) continue;
                if (send(fd, kGood.data(), kGood.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(kGood.size()))
                    ++sent;
                close(fd);
            }
        });
    for (auto &c : clients) c.join();
    const long seconds = (ms_since(t0) + 999) / 1000;
    const std::string count_tag = "tx_rec          : lines not logged: ";
    // Every failure is either logged or counted in a later line.
    long logged = 0, counted = 0;
    int count_lines_seen = 0;
    auto tally = [&] {
        std::string log = d.syslog_text();
        logged = count_lines(log, "tx_rec          : write: ");
        counted = 0;
        count_lines_seen = 0;
        for (size_t at = log.find(count_tag); at != std::string::npos;
             at = log.find(count_tag, at + 1)) {
            size_t eol = log.find('\n', at);
            EXPECT_EQ(log.substr(at, eol - at).find(" more like \"write failure\""),
                      log.substr(at, eol - at).find(" more"))
                << log.substr(at, eol - at);
            counted += std::stol(log.substr(at + count_tag.size()));
            ++count_lines_seen;
        }
    };
    // The last count comes once the kind may log again (a second or two),
    // with no more failures.
    EXPECT_EQ(query(d.socket(), "alice", "wonderland"), "OK");
    tally();
    const int at_end = count_lines_seen;
    EXPECT_TRUE(wait_until(
        [&] {
            tally();
            return count_lines_seen > at_end || logged + counted == sent;
        },
        10000));
    EXPECT_GT(sent, 100);
    EXPECT_GE(logged + counted, sent / 2) << logged << " logged, " << counted << " counted";
    EXPECT_LE(logged + counted, sent.load());
    // A burst of ten failures, then one a second, each its pair of lines.
    EXPECT_LE(logged, 10 + seconds + 1) << sent << " sent";
    std::string log = d.syslog_text();
    EXPECT_EQ(count_lines(log, "tx_rec          : write failure"), logged);
    EXPECT_LE(count_lines(log, "tx_rec"), 3 * (10 + seconds + 2));
    EXPECT_EQ(d.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, RequestPathTest,
                         ::testing::Values(std::vector<std::string>{"-n", "2"},
                                           std::vector<std::string>{"-n", "3", "-l"},
                                           std::vector<std::string>{"-n", "0"}),
                         model_name);

namespace {
// One serving process, so one connection set holds every connection.
struct ConnectionSetTest : RequestPathTest {};

// Connections a serving process holds: its sockets but the listening one.
int held_connections(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    int n = 0;
    for (const auto &e : dir_entries(fds)) {
        char target[64] = {};
        if (readlink((fds + e).c_str(), target, sizeof target - 1) > 0 &&
            strncmp(target, "socket:", 7) == 0)
            ++n;
    }
    return n - 1;
}

// The daemon has closed fd (it sends nothing else to a silent connection).
bool closed_by_daemon(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}
}  // namespace

// At its capacity a set keeps every connection; past it, each new one drops
// the oldest connection of the user holding the most (of two users holding as
// many, the one whose oldest is older), and held requests are still answered.
TEST_P(ConnectionSetTest, FullSetDropsTheOldestOfTheUserHoldingTheMost) {
    start();
    let_other_users_in(d);
    struct Conn {
        uid_t uid;
        int fd;
    };
    std::vector<Conn> held;
    auto open_as = [&](uid_t uid) {
        int fd = connect_as(uid, d.socket());
        ASSERT_GE(fd, 0);
        held.push_back({uid, fd});
    };
    // In age order: B's first (the oldest of all), 40 of A's, B's second, 22
    // of nobody's: 64 connections.
    open_as(kUserB);
    for (int i = 0; i < 40; ++i) open_as(kUserA);
    open_as(kUserB);
    for (int i = 0; i < 22; ++i) open_as(kNobody);
    ASSERT_TRUE(wait_until([&] { return held_connections(d.master) == 64; }))
        << held_connections(d.master);
    for (const Conn &c : held) EXPECT_FALSE(closed_by_daemon(c.fd));

    // Twelve more of nobody's. A holds the most for nine of them (40 to 32);
    // at the tenth both hold 31 and A's oldest is older; then nobody holds
    // the most and loses its own oldest.
    std::vector<size_t> expect_dropped;
    for (size_t i = 1; i <= 10; ++i) expect_dropped.push_back(i);  // A's 0..9
    expect_dropped.push_back(42);                                  // nobody's 0, 1
    expect_dropped.push_back(43);
    for (size_t k = 0; k < expect_dropped.size(); ++k) {
        SCOPED_TRACE(k);
        open_as(kNobody);
        const int victim = held[expect_dropped[k]].fd;
        ASSERT_TRUE(wait_until([&] { return closed_by_daemon(victim); }, 5000));
    }
    EXPECT_TRUE(wait_until([&] { return held_connections(d.master) == 64; }));
    for (size_t i = 0; i < held.size(); ++i) {
        bool dropped =
            std::find(expect_dropped.begin(), expect_dropped.end(), i) != expect_dropped.end();
        EXPECT_EQ(closed_by_daemon(held[i].fd), dropped) << i;
    }
    // Still answering: the oldest connection, the newest, and a new one.
    for (size_t i : {size_t{0}, held.size() - 1}) {
        send(held[i].fd, kGood.data(), kGood.size(), MSG_NOSIGNAL);
        EXPECT_EQ(read_reply(held[i].fd, 5000), "OK") << i;
    }
    EXPECT_EQ(query(d.socket(), "alice", "wonderland"), "OK");
    for (const Conn &c : held) close(c.fd);
    EXPECT_EQ(d.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(OneProcess, ConnectionSetTest,
                         ::testing::Values(std::vector<std::string>{"-n", "1"},
                                           std::vector<std::string>{"-n", "1", "-l"},
                                           std::vector<std::string>{"-n", "0"}),
                         model_name);

namespace {
struct SingleDaemon : ::testing::Test {
    Accounts acc;
    Daemon d;
    static void SetUpTestSuite() { become_subreaper(); }
};
}  // namespace

namespace {
// Children of pid that have ended and are not yet reaped.
int zombies_of(pid_t pid) {
    int n = 0;
    for (const auto &e : dir_entries("/proc")) {
        if (e.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string st = read_file("/proc/" + e + "/stat");
        size_t rp = st.rfind(") ");
        if (rp == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (sscanf(st.c_str() + rp + 2, "%c %ld", &state, &ppid) == 2 && state == 'Z' &&
            ppid == pid)
            ++n;
    }
    return n;
}
}  // namespace

// Fork mode's own count of its children: after many more requests than its
// bound of children, from clients at once and one at a time, every child is
// reaped and the master still accepts.
TEST_F(SingleDaemon, ForkModeReapsEveryChild) {
    d.env = acc.nss.env();
    ASSERT_TRUE(d.start({"-a", "getpwent", "-n", "0"})) << d.stderr_text();
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                if (query(d.socket(), "alice", "wonderland", "imap", "", 5000) != "OK") break;
                ++ok;
            }
        });
    for (auto &c : clients) c.join();
    EXPECT_EQ(ok, 320);
    // One at a time, each child ends before the next is forked.
    for (int i = 0; i < 140; ++i)
        ASSERT_EQ(query(d.socket(), "alice", "wonderland", "imap", "", 5000), "OK") << i;
    EXPECT_TRUE(wait_until([&] { return zombies_of(d.master) == 0 && d.children().empty(); }))
        << zombies_of(d.master) << " zombies, " << d.children().size() << " alive";
    EXPECT_EQ(query(d.socket(), "alice", "wonderland"), "OK");
    EXPECT_EQ(d.stop(), 0);
}

// Under held load fork mode keeps at most 128 children alive: 128 requests
// that wait on a silent IMAP server get one each, the 129th waits for one to
// end, and is answered once they do.
TEST_F(SingleDaemon, ForkModeHoldsAtMost128Children) {
    // A server that completes the TCP handshake and never says a word: the
    // connections wait in its backlog, unaccepted.
    int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(srv, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(srv, 512), 0);
    ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    ASSERT_TRUE(d.start(
        {"-a", "rimap", "-O", "127.0.0.1/" + std::to_string(ntohs(sa.sin_port)), "-n", "0"}))
        << d.stderr_text();
    constexpr int kBound = 128;
    std::vector<int> fds;
    for (int i = 0; i <= kBound; ++i) {
        int fd = connect_to(d.socket());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, kGood.data(), kGood.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(kGood.size()));
        fds.push_back(fd);
    }
    ASSERT_TRUE(wait_until([&] { return d.children().size() == kBound; })) << d.children().size();
    // Held there: no child more, and no answer, for a while.
    auto t = clock_type::now();
    size_t most = 0;
    while (ms_since(t) < 500) {
        most = std::max(most, d.children().size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(most, static_cast<size_t>(kBound));
    for (int fd : fds) EXPECT_FALSE(closed_by_daemon(fd));
    // The server goes: the held children answer "NO", and so does the 129th.
    close(srv);
    for (size_t i = 0; i < fds.size(); ++i) {
        EXPECT_EQ(read_reply(fds[i], 10000).substr(0, 2), "NO") << i;
        close(fds[i]);
    }
    EXPECT_TRUE(wait_until([&] { return zombies_of(d.master) == 0 && d.children().empty(); }));
    EXPECT_EQ(d.stop(), 0);
}

// A fork that fails (the process limit reached) costs only that connection.
TEST_F(SingleDaemon, FailedForkDropsOneConnectionAndTheDaemonServesOn) {
    // Root's forks ignore the process limit: run the daemon as an unused uid.
    // The limit counts every process of that uid on the host, so the uid is
    // this run's own: another tree running this test at once has another.
    const uid_t uid = 2000000 + static_cast<uid_t>(getpid());
    const std::string as_uid = "--reuid=" + std::to_string(uid),
                      as_gid = "--regid=" + std::to_string(uid);
    ASSERT_EQ(chmod(acc.dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(d.dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.run_path.c_str(), 0755), 0);
    ASSERT_EQ(chown(d.run_path.c_str(), uid, uid), 0);
    write_file(d.syslog_path(), "", 0666);
    ASSERT_EQ(chmod(d.syslog_path().c_str(), 0666), 0);
    std::vector<std::string> env = acc.nss.env();
    env.push_back("CREDGATED_SYSLOG_FILE=" + d.syslog_path());
    // Started under a limit of 4 processes of that uid; sleepers of the same
    // uid then use up the rest, so the master's forks fail.
    d.first = spawn(
        {"/usr/bin/prlimit", "--nproc=4:4", "/usr/bin/setpriv", as_uid, as_gid, "--clear-groups",
         build_path("CREDGATED_BIN"), "-m", d.run_path, "-a", "getpwent", "-n", "0"},
        env, d.log_out(), d.log_err());
    ASSERT_EQ(exit_code(wait_exit(d.first, 15000)), 0) << d.stderr_text();
    ASSERT_TRUE(wait_until([&] { return path_exists(d.socket()); }));
    d.master = std::stoi(read_file(d.run_path + "/credgated.pid"));
    ASSERT_EQ(query(d.socket(), "alice", "wonderland"), "OK") << d.syslog_text();

    std::vector<pid_t> sleepers;
    for (int i = 0; i < 3; ++i)
        sleepers.push_back(
            spawn({"/usr/bin/setpriv", as_uid, as_gid, "--clear-groups", "/bin/sleep", "60"}, {},
                  "/dev/null", "/dev/null"));
    for (pid_t p : sleepers)
        ASSERT_TRUE(wait_until([&] {
            return read_file("/proc/" + std::to_string(p) + "/status")
                       .find("Uid:\t" + std::to_string(uid) + "\t") != std::string::npos;
        }));
    EXPECT_EQ(query(d.socket(), "alice", "wonderland", "imap", "", 5000), "<none>");
    EXPECT_EQ(query(d.socket(), "alice", "wonderland", "imap", "", 5000), "<none>");
    EXPECT_TRUE(process_alive(d.master));
    for (pid_t p : sleepers) kill_hard(p);
    // Accepting resumes after a short pause.
    EXPECT_TRUE(wait_until([&] { return query(d.socket(), "alice", "wonderland") == "OK"; }));
    std::string log = d.syslog_text();
    EXPECT_NE(log.find("have_baby       : could not fork child process"), std::string::npos) << log;
    EXPECT_NE(log.find("have_baby       : fork: Resource temporarily unavailable"),
              std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

// Workers end with their master, even one killed outright.
TEST_F(SingleDaemon, WorkersEndWhenTheMasterIsKilled) {
    d.env = acc.nss.env();
    ASSERT_TRUE(d.start({"-a", "getpwent", "-n", "3"}));
    // The socket is there before every worker is forked.
    ASSERT_TRUE(wait_until([&] { return d.children().size() == 2; }));
    std::vector<pid_t> workers = d.children();
    kill(d.master, SIGKILL);
    for (pid_t w : workers) EXPECT_TRUE(wait_until([&] { return !process_alive(w); }, 20000));
    d.master = -1;
}

// Only the socket's path must fit a socket address: a run directory of 103
// characters ("mux" makes 107) is used.
TEST_F(SingleDaemon, RunDirectoryUpToTheSocketLimit) {
    std::string run = d.dir.path + "/";
    run += std::string(103 - run.size(), 'r');
    ASSERT_EQ(run.size(), 103u);
    d.run_path = run;
    d.env = acc.nss.env();
    ASSERT_TRUE(d.start({"-a", "getpwent", "-n", "1"})) << d.stderr_text();
    EXPECT_EQ(query(d.socket(), "alice", "wonderland"), "OK");
    EXPECT_EQ(d.stop(), 0);
}

// The cache file is reserved in one call: a file system without room for it
// still stops the start.
TEST_F(SingleDaemon, CacheLargerThanTheFileSystemIsRefusedAtStart) {
    TempDir mnt("cgm");
    std::string script = "mount -t tmpfs -o size=256k tmpfs " + mnt.path + " && exec " +
                         build_path("CREDGATED_BIN") + " -d -m " + mnt.path +
                         "/run -a getpwent -c -s 1024";
    RunResult r = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, acc.nss.env());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("cache_alloc_mm  : failed while writing to mmap file: " + mnt.path +
                         "/run/cache.mmap"),
              std::string::npos)
        << r.err;
}
