// credgatedctl against the real daemon: the counters read back per
// mechanism and cause, through a worker killed right after its requests; the
// Prometheus text as Debian's promtool reads it; flushing the cache while
// other processes serve hits, and across a check still in flight; and a
// control request from a user who may not make it.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

struct Subreaper : ::testing::Environment {
    void SetUp() override { become_subreaper(); }
};
const auto *subreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

RunResult ctl(const Daemon &d, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {build_path("CREDGATEDCTL_BIN"), "-m", d.run_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// The table of `credgatedctl stats`: each line's words before its value.
std::map<std::string, std::string> table_of(const std::string &text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t end = line.find_last_not_of(' ');
        size_t gap = line.find("  ", line.find_first_not_of(' '));
        if (end == std::string::npos || gap == std::string::npos) continue;
        std::string label =
            line.substr(line.find_first_not_of(' '), gap - line.find_first_not_of(' '));
        out[label] = line.substr(line.find_first_not_of(' ', gap), std::string::npos);
    }
    return out;
}

// A request whose login holds a NUL byte: refused as input, before any mechanism.
std::string nul_login_request() {
    return request_bytes(std::string("al\0ice", 6), "x", "imap", "");
}

struct CtlTest : ::testing::Test {
    TempDir acc{"cca"};
    NssFiles nss{acc.path};
    std::unique_ptr<Daemon> d;
    void SetUp() override {
        nss.write({{"alice", crypt_hash("wonderland", "$1$"), ""},
                   {"bob", crypt_hash("builder", "$1$"), ""},
                   {"carol@EX", crypt_hash("sea", "$1$"), ""},
                   {"dave", "x", "dave:" + crypt_hash("deep", "$1$") + ":19000:0:99999:7:::"}});
    }
    bool start(const std::vector<std::string> &args) {
        d = std::make_unique<Daemon>();
        d->env = nss.env();
        return d->start(args);
    }
    std::string q(const std::string &u, const std::string &p, const std::string &service = "imap",
                  const std::string &realm = "") {
        return query(d->socket(), u, p, service, realm);
    }
    std::map<std::string, std::string> stats() {
        RunResult r = ctl(*d, {"stats"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return table_of(r.out);
    }
    // Takes every account away: only the cache can say "OK" now.
    void empty_accounts() {
        nss.write({{"nobody-here", "x", ""}});
        ASSERT_EQ(q("alice", "wonderland", "pop3"), "NO Invalid username");
    }
};

}  // namespace

// Each mechanism's requests by outcome and class, as the table shows them;
// the figures of a worker killed right after its requests stay in them.
TEST_F(CtlTest, CountsEachMechanismsRequestsByOutcomeAndClass) {
    struct Req {
        std::string user, password, service, reply;
    };
    struct Case {
        std::string mech;
        std::vector<std::string> args;
        std::vector<Req> reqs;
        bool nul_login;  // also one request with a NUL byte in the login
        bool pool;       // workers to kill (with -n 0 each child ends by itself)
        std::map<std::string, std::string> want;
    };
    const std::string long_service(257, 's');
    const std::vector<Case> cases = {
        {"getpwent",
         {"-c", "-n", "3"},
         {{"alice", "wonderland", "imap", "OK"},
          {"alice", "wonderland", "imap", "OK"},  // from the cache
          {"alice", "wrong", "imap", "NO Incorrect password"},
          {"nosuch", "x", "imap", "NO Invalid username"},
          {"bob", "builder", long_service, "NO "}},
         true,
         true,
         {{"mechanism", "getpwent"},
          {"requests", "6"},
          {"ok", "2"},
          {"refused: denied", "2"},
          {"refused: input", "2"},
          {"refused: backend", "0"},
          {"refused: internal", "0"},
          {"cache hits", "1"},
          {"cache misses", "3"},
          {"cache entries", "1"},
          {"mechanism checks", "3"}}},
        {"shadow",
         {"-n", "0"},
         {{"dave", "deep", "imap", "OK"},
          {"dave", "deeper", "imap", "NO Incorrect password"},
          {"alice", "wonderland", "imap", "NO Invalid shadow username"}},
         false,
         false,
         {{"mechanism", "shadow"},
          {"requests", "3"},
          {"ok", "1"},
          {"refused: denied", "2"},
          {"refused: input", "0"},
          {"cache hits", "0"},
          {"cache misses", "0"},
          {"cache entries", "0"},
          {"mechanism checks", "3"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mech);
        std::vector<std::string> args = {"-a", c.mech};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(start(args)) << d->stderr_text();
        for (const Req &r : c.reqs) EXPECT_EQ(q(r.user, r.password, r.service), r.reply);
        if (c.nul_login) {
            EXPECT_EQ(query_raw(d->socket(), nul_login_request()), "NO NUL byte in login received");
        }
        std::map<std::string, std::string> got = stats();
        for (const auto &[label, value] : c.want) EXPECT_EQ(got[label], value) << label;

        if (c.pool) {
            // Whichever processes served them, their figures outlive them.
            std::vector<pid_t> workers = d->children();
            ASSERT_EQ(workers.size(), 2u);
            for (pid_t w : workers) kill(w, SIGKILL);
            ASSERT_TRUE(wait_until([&] {
                return table_of(ctl(*d, {"stats"}).out)["workers ended: killed"] == "2";
            })) << ctl(*d, {"stats"}).out;
            EXPECT_TRUE(d->children().empty());
            got = stats();
            for (const auto &[label, value] : c.want) EXPECT_EQ(got[label], value) << label;
        }
        // The master serves on and counts on.
        EXPECT_EQ(q(c.reqs[0].user, c.reqs[0].password), "OK");
        EXPECT_EQ(stats()["ok"], std::to_string(std::stoi(c.want.at("ok")) + 1));
        EXPECT_EQ(d->stop(), 0);
    }
}

// A back end that cannot be reached is counted as refused, never as the
// back end's own verdict.
TEST_F(CtlTest, UnreachableBackEndIsNeverCountedAsDenied) {
    std::string port = std::to_string(40000 + getpid() % 20000);
    ASSERT_TRUE(start({"-a", "rimap", "-O", "127.0.0.1/" + port, "-n", "1"})) << d->stderr_text();
    EXPECT_EQ(q("alice", "wonderland").rfind("NO ", 0), 0u);
    auto got = stats();
    EXPECT_EQ(got["requests"], "1");
    EXPECT_EQ(got["refused: denied"], "0");
    EXPECT_EQ(std::stoi(got["refused: backend"]) + std::stoi(got["refused: internal"]), 1);
    EXPECT_EQ(d->stop(), 0);
}

// The exposition text passes Debian's promtool, carries the same figures as
// the table, and -o replaces its file whole, readable by the node exporter.
TEST_F(CtlTest, PrometheusTextPassesPromtoolAndIsWrittenAtomically) {
    ASSERT_TRUE(start({"-a", "getpwent", "-c", "-n", "2"})) << d->stderr_text();
    EXPECT_EQ(q("alice", "wonderland"), "OK");
    EXPECT_EQ(q("alice", "wonderland"), "OK");
    EXPECT_EQ(q("alice", "nope"), "NO Incorrect password");
    RunResult p = ctl(*d, {"stats", "--prometheus"});
    ASSERT_EQ(p.code, 0) << p.err;
    RunResult check = run({build_path("PROMTOOL"), "check", "metrics"}, {}, 20000, p.out);
    EXPECT_EQ(check.code, 0) << check.out << check.err << p.out;
    EXPECT_EQ(check.out + check.err, "") << p.out;
    const std::string m = "{mech=\"getpwent\"";
    for (const std::string &line : std::vector<std::string>{
             "credgated_requests_total" + m + "} 3", "credgated_ok_total" + m + "} 2",
             "credgated_refused_total" + m + ",cause=\"denied\"} 1",
             "credgated_cache_hits_total" + m + "} 1", "credgated_cache_entries" + m + "} 1",
             "credgated_check_duration_seconds_count" + m + "} 2",
             "credgated_check_duration_seconds_bucket" + m + ",le=\"+Inf\"} 2",
             "# TYPE credgated_check_duration_seconds histogram",
             "# TYPE credgated_refused_total counter"})
        EXPECT_EQ(count_lines(p.out, line), 1) << line << "\n" << p.out;

    TempDir out{"cgp"};
    const std::string prom = out.file("credgated.prom");
    write_file(prom, "old\n", 0600);
    RunResult w = ctl(*d, {"-o", prom, "stats", "--prometheus"});
    ASSERT_EQ(w.code, 0) << w.err;
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(read_file(prom), p.out);
    struct stat st;
    ASSERT_EQ(stat(prom.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(dir_entries(out.path), std::vector<std::string>{"credgated.prom"});
    // A directory that cannot take the file: a clear error, the old file kept.
    RunResult bad = ctl(*d, {"-o", out.file("none/credgated.prom"), "stats", "--prometheus"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("cannot create a file beside " + out.file("none/credgated.prom")),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(dir_entries(out.path), std::vector<std::string>{"credgated.prom"});
    EXPECT_EQ(d->stop(), 0);
}

// Usage and reachability errors: a clear line on standard error, status 1.
TEST_F(CtlTest, BadUsageAndNoDaemonAreClearErrors) {
    TempDir none{"cgn"};
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command: frobnicate"},
        {{"stats", "extra"}, "stats takes no arguments"},
        {{"flush"}, "flush takes a user"},
        {{"flush", "a", "b", "c", "d"}, "flush takes a user"},
        {{"flush", ""}, "the user name is empty"},
        {{"flush", "--all", "alice"}, "flush --all takes no user"},
        {{"flush", "--prometheus", "alice"}, "flush takes no --prometheus"},
        {{"flush", std::string(257, 'u')}, "longer than 256 bytes"},
        {{"-m", "relative", "stats"}, "-m requires an absolute pathname"},
        {{"-m", none.path, "stats"},
         "cannot connect to " + none.path + "/ctl: No such file or directory: no credgated"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {build_path("CREDGATEDCTL_BIN"), "-m", none.path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.code, 1) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    RunResult h = run({build_path("CREDGATEDCTL_BIN"), "-h"});
    EXPECT_EQ(h.code, 0);
    EXPECT_NE(h.out.find("usage: credgatedctl [-m rundir] stats"), std::string::npos);
}

// Flushes of growing scope while other clients keep being answered from the
// cache by every process: each flushed key goes to the mechanism at once,
// whichever process serves it, and no other entry is lost.
TEST_F(CtlTest, FlushRevokesAcrossProcessesAndKeepsOtherEntries) {
    ASSERT_TRUE(start({"-a", "getpwent", "-c", "-n", "3"})) << d->stderr_text();
    ASSERT_EQ(q("alice", "wonderland", "imap"), "OK");
    ASSERT_EQ(q("alice", "wonderland", "smtp"), "OK");
    ASSERT_EQ(q("alice", "wonderland", "imap", "EX"), "OK");
    ASSERT_EQ(q("bob", "builder"), "OK");
    empty_accounts();

    std::atomic<bool> stop{false};
    std::atomic<int> bob_ok{0}, bob_other{0};
    std::vector<std::thread> hitters;
    for (int t = 0; t < 3; t++)
        hitters.emplace_back([&] {
            while (!stop) (q("bob", "builder") == "OK" ? bob_ok : bob_other)++;
        });

    struct Step {
        std::vector<std::string> args;
        std::string reply;
        std::vector<std::vector<std::string>> gone, kept;  // service, realm
    } const steps[] = {
        {{"flush", "alice", "EX", "imap"},
         "flushed 1 entry\n",
         {{"imap", "EX"}},
         {{"imap", ""}, {"smtp", ""}}},
        {{"flush", "alice", "", "smtp"}, "flushed 1 entry\n", {{"smtp", ""}}, {{"imap", ""}}},
        {{"flush", "nobody-cached"}, "flushed 0 entries\n", {}, {{"imap", ""}}},
        {{"flush", "alice"}, "flushed 1 entry\n", {{"imap", ""}}, {}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.args.back());
        RunResult r = ctl(*d, s.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, s.reply);
        // More lookups than processes: every process's next one.
        for (int i = 0; i < 8; i++) {
            for (const auto &g : s.gone)
                EXPECT_EQ(q("alice", "wonderland", g[0], g[1]), "NO Invalid username");
            for (const auto &k : s.kept) EXPECT_EQ(q("alice", "wonderland", k[0], k[1]), "OK");
        }
    }
    stop = true;
    for (auto &t : hitters) t.join();
    EXPECT_GT(bob_ok.load(), 0);
    EXPECT_EQ(bob_other.load(), 0);
    EXPECT_EQ(q("bob", "builder"), "OK");

    RunResult all = ctl(*d, {"flush", "--all"});
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.out, "flushed 1 entry\n");
    EXPECT_EQ(q("bob", "builder"), "NO Invalid username");
    EXPECT_EQ(stats()["cache entries"], "0");
    EXPECT_TRUE(
        d->syslog_has("ctl_flush       : flushed 1: [user=alice] [realm=EX] [service=imap]"));
    EXPECT_TRUE(
        d->syslog_has("ctl_flush       : flushed 1: [user=alice] [realm=(any)] [service=(any)]"));
    EXPECT_TRUE(d->syslog_has("ctl_flush       : flushed 1: all"));
    EXPECT_EQ(d->stop(), 0);
}

// Under -r the table holds "user@realm": a user named without the joined
// form still finds its entries; without -c a flush finds nothing to do.
TEST_F(CtlTest, FlushFindsJoinedEntriesAndSaysWhenTheCacheIsOff) {
    struct Case {
        std::vector<std::string> daemon, flush;
        std::string reply;
        bool revoked;
    } const cases[] = {
        {{"-c", "-r"}, {"flush", "carol"}, "flushed 1 entry\n", true},
        {{"-c", "-r"}, {"flush", "carol", "EX", "imap"}, "flushed 1 entry\n", true},
        {{"-c", "-r"}, {"flush", "carol", "OTHER"}, "flushed 0 entries\n", false},
        {{"-r"},
         {"flush", "carol"},
         "flushed 0 entries (the credential cache is off: no -c)\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flush.back());
        SetUp();
        std::vector<std::string> args = {"-a", "getpwent", "-n", "2"};
        args.insert(args.end(), c.daemon.begin(), c.daemon.end());
        ASSERT_TRUE(start(args)) << d->stderr_text();
        ASSERT_EQ(q("carol", "sea", "imap", "EX"), "OK");
        empty_accounts();
        RunResult r = ctl(*d, c.flush);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.reply);
        EXPECT_EQ(q("carol", "sea", "imap", "EX"), c.revoked ? "NO Invalid username" : "OK");
        EXPECT_EQ(d->stop(), 0);
    }
}

namespace {
// A scripted IMAP server on 127.0.0.1 that holds its first login's answer
// until released, then accepts it; every later login it refuses.
struct HeldImap {
    int lfd = -1, port = 0;
    std::atomic<bool> got_login{false}, release{false}, done{false};
    std::thread t;
    HeldImap() {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(lfd, 8);
        t = std::thread([this] { serve(); });
    }
    ~HeldImap() {
        done = true;
        release = true;
        shutdown(lfd, SHUT_RDWR);
        t.join();
        close(lfd);
    }
    void serve() {
        for (int n = 0; !done; n++) {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(lfd, nullptr, nullptr);
            if (c < 0) continue;
            const char greet[] = "* OK [CAPABILITY IMAP4rev1] hi\r\n";
            send(c, greet, sizeof greet - 1, MSG_NOSIGNAL);
            std::string line;
            char ch;
            while (line.find('\n') == std::string::npos && recv(c, &ch, 1, 0) == 1) line += ch;
            if (n == 0) {
                got_login = true;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const char *answer = n == 0 ? "credgated OK in\r\n" : "credgated NO no\r\n";
            send(c, answer, strlen(answer), MSG_NOSIGNAL);
            close(c);
        }
    }
};
}  // namespace

// A check already at the back end when a flush comes answers its client,
// but stores nothing: the next login goes to the back end again.
TEST_F(CtlTest, CheckInFlightAcrossAFlushDoesNotStoreItsOk) {
    const char *const OK = "OK remote authentication successful";
    struct Case {
        std::vector<std::string> flush;  // empty: none
        std::string next;
    } const cases[] = {
        {{}, "OK"},  // without a flush the login is remembered
        {{"flush", "alice"}, "NO remote server rejected your credentials"},
        {{"flush", "--all"}, "NO remote server rejected your credentials"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flush.empty() ? "none" : c.flush.back());
        HeldImap imap;
        ASSERT_TRUE(
            start({"-a", "rimap", "-O", "127.0.0.1/" + std::to_string(imap.port), "-c", "-n", "2"}))
            << d->stderr_text();
        std::string first;
        std::thread client([&] { first = q("alice", "wonderland"); });
        ASSERT_TRUE(wait_until([&] { return imap.got_login.load(); }));
        if (!c.flush.empty()) {
            RunResult r = ctl(*d, c.flush);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, "flushed 0 entries\n");
        }
        imap.release = true;
        client.join();
        EXPECT_EQ(first, OK);
        EXPECT_EQ(q("alice", "wonderland"), c.next);
        EXPECT_EQ(d->stop(), 0);
    }
}

namespace {
// Runs credgatedctl as uid in a child of its own; its status and output.
RunResult ctl_as(uid_t uid, const Daemon &d, const std::vector<std::string> &args) {
    TempDir t{"cgu"};
    std::string out = t.file("out"), err = t.file("err");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(o, 1);
        dup2(e, 2);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(99);
        std::vector<std::string> argv = {build_path("CREDGATEDCTL_BIN"), "-m", d.run_path};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> v;
        for (auto &a : argv) v.push_back(a.data());
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(98);
    }
    RunResult r;
    r.code = exit_code(wait_exit(pid, 20000));
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}
}  // namespace

// Another local user may neither flush nor read the counters: refused by
// the socket's mode, and by the daemon itself when the mode lets them in.
TEST_F(CtlTest, OtherUsersMayNeitherFlushNorReadCounters) {
    const uid_t uid = static_cast<uid_t>(50000 + getpid() % 10000);
    ASSERT_TRUE(start({"-a", "getpwent", "-c", "-n", "2"})) << d->stderr_text();
    ASSERT_EQ(q("alice", "wonderland"), "OK");
    empty_accounts();
    struct stat st;
    ASSERT_EQ(stat((d->run_path + "/ctl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    struct Case {
        bool open_modes;
        std::string err;
    } const cases[] = {
        {false, "ctl: Permission denied: only root may read the counters or flush"},
        {true, "credgatedctl: permission denied: only root may read the counters or flush\n"},
    };
    for (const Case &c : cases) {
        if (c.open_modes) {
            ASSERT_EQ(chmod(d->dir.path.c_str(), 0755), 0);
            ASSERT_EQ(chmod(d->run_path.c_str(), 0755), 0);
            ASSERT_EQ(chmod((d->run_path + "/ctl").c_str(), 0666), 0);
        }
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"flush", "--all"}, {"flush", "alice"}, {"stats"}}) {
            RunResult r = ctl_as(uid, *d, args);
            EXPECT_EQ(r.code, 1) << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(q("alice", "wonderland"), "OK");  // still cached
    }
    EXPECT_TRUE(d->syslog_has("control request refused to uid " + std::to_string(uid), 3));
    RunResult root = ctl(*d, {"flush", "alice"});
    EXPECT_EQ(root.out, "flushed 1 entry\n");
    EXPECT_EQ(d->stop(), 0);
}

// A control process that dies is replaced, and the socket works again, in
// the pool and with a child per connection (whose count it is not part of).
TEST_F(CtlTest, KilledControlProcessIsReplaced) {
    for (const std::string procs : {"2", "0"}) {
        SCOPED_TRACE("-n " + procs);
        ASSERT_TRUE(start({"-a", "getpwent", "-n", procs})) << d->stderr_text();
        ASSERT_EQ(q("alice", "wonderland"), "OK");
        pid_t first = d->control();
        ASSERT_GT(first, 0);
        // Older than a second: a control process that ends at once is not replaced.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        kill(first, SIGKILL);
        ASSERT_TRUE(wait_until([&] { return d->control() > 0 && d->control() != first; }));
        EXPECT_EQ(stats()["ok"], "1");
        EXPECT_EQ(stats()["workers ended: killed"], "0");
        EXPECT_EQ(q("alice", "wonderland"), "OK");
        EXPECT_EQ(stats()["ok"], "2");
        EXPECT_EQ(d->children().size(), procs == "2" ? 1u : 0u);
        EXPECT_TRUE(d->syslog_has("the control process ended: starting another"));
        EXPECT_EQ(d->stop(), 0);
        EXPECT_FALSE(path_exists(d->run_path + "/ctl"));
    }
}
