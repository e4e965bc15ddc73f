// The real credgated, started in a temporary run directory, with accounts
// from the NSS wrapper, queried over its socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

using namespace testkit;
namespace fs = std::filesystem;

namespace {

// Drives the daemon from outside: the tests start it on a temporary run directory, send logins
// over its Unix socket, and judge it by replies, exit statuses, files, child processes and the
// lines on standard error and in the captured syslog. Accounts writes the account files, and the
// fixture hands their environment to its Daemon before a test calls start; tests that need further
// daemons copy that environment. What happens in other processes, such as forking and reaping, is
// polled with wait_until, because it lags behind the reply or signal that caused it.
struct Accounts {
    TempDir dir{"cga"};
    NssFiles nss{dir.path};
    Accounts() {
        nss.write({{"alice", crypt_hash("wonderland"), ""},
                   {"bob", "x", ""},  // placeholder: hash kept elsewhere
                   {"carol@lab", crypt_hash("joined", "$1$"), ""}});
    }
};

// acc is declared before d, so it is built first and destroyed last: the account files still exist
// while the Daemon object is torn down.
struct DaemonTest : ::testing::Test {
    Accounts acc;
    Daemon d;
    // A detached master loses its parent when the first process exits. As subreaper this process
    // inherits it, and can then wait for it and find it among its own children.
    static void SetUpTestSuite() { become_subreaper(); }
    // The environment is fixed when a process is spawned, so this has to come before any start.
    void SetUp() override { d.env = acc.nss.env(); }
    // The wrapper is in force only if an account that exists nowhere else answers.
    void expect_wrapper_in_force() {
        // A gtest ASSERT returns without a value, so this helper has to stay void.
        ASSERT_EQ(query(d.socket(), "alice", "wonderland"), "OK")
            << d.stderr_text() << d.syslog_text();
    }
    std::string syslog() const { return d.syslog_text(); }
    // A full login and reply, so it shows that some process still accepts and answers, not merely
    // that the socket file exists.
    bool serving() const { return query(d.socket(), "alice", "wonderland") == "OK"; }
};

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        out.push_back(text.substr(at, eol - at));
        at = eol + 1;
    }
    return out;
}

// The master and its children.
std::vector<pid_t> serving_processes_of(const Daemon &x) {
    std::vector<pid_t> all = x.children();
    all.push_back(x.master);
    return all;
}

// Permission bits of the path itself: lstat does not follow a symbolic link, and the mask drops
// the file type, so 0100600 becomes 0600. A path that cannot be examined gives 0, which matches
// none of the modes expected here.
mode_t mode_of(const std::string &p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(DaemonTest, GetpwentVerdictsAndLogLines) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-V"})) << d.stderr_text();
    expect_wrapper_in_force();
    EXPECT_EQ(query(d.socket(), "alice", "wrong"), "NO Incorrect password");
    EXPECT_EQ(query(d.socket(), "nosuchuser", "x"), "NO Invalid username");
    EXPECT_EQ(query(d.socket(), "bob", "x"), "NO Incorrect password");
    EXPECT_EQ(query(d.socket(), "alice", "wonderland", "", ""), "OK");  // service, realm unused
    const std::pair<const char *, int> outcomes[] = {{"[reason=Incorrect password]", 2},
                                                     {"[reason=Invalid username]", 1},
                                                     {"auth success: [user=alice]", 2}};
    for (const auto &[outcome, count] : outcomes)
        ASSERT_TRUE(d.syslog_has(outcome, count)) << outcome << syslog();
    std::string log = syslog();
    EXPECT_NE(log.find("do_auth         : auth failure: [user=alice] [service=imap] [realm=] "
                       "[mech=getpwent] [reason=Incorrect password]"),
              std::string::npos);
    EXPECT_NE(log.find("[user=nosuchuser] [service=imap] [realm=] [mech=getpwent] "
                       "[reason=Invalid username]"),
              std::string::npos);
    EXPECT_NE(log.find("DEBUG: auth_getpwent: OK: alice"), std::string::npos);
    EXPECT_NE(log.find("auth success: [user=alice] [service=imap] [realm=] [mech=getpwent]"),
              std::string::npos);
    EXPECT_EQ(log.find("wonderland"), std::string::npos);  // no password in any line
    EXPECT_EQ(log.find("$6$"), std::string::npos);         // nor a hash
    EXPECT_EQ(d.stop(), 0);

    // Without -V no detail at all, the mechanism's own "DEBUG:" lines included.
    Daemon quiet;
    quiet.env = d.env;
    ASSERT_TRUE(quiet.start({"-a", "getpwent"}));
    EXPECT_EQ(query(quiet.socket(), "alice", "wonderland"), "OK");
    EXPECT_EQ(query(quiet.socket(), "alice", "wrong"), "NO Incorrect password");
    ASSERT_TRUE(quiet.syslog_has("[reason=Incorrect password]"));  // after the lines before it
    EXPECT_EQ(quiet.stop(), 0);
    log = quiet.syslog_text();
    EXPECT_EQ(log.find("DEBUG"), std::string::npos) << log;
    EXPECT_EQ(log.find("auth success"), std::string::npos) << log;
    for (const std::string &line : split_lines(log)) EXPECT_NE(line.rfind("7 ", 0), 0u) << line;
}

// Accounts whose hash field is "x" keep it in the shadow file, which getpwent
// never reads: the daemon starts and says so once, as a warning, in the log
// and on standard error; with real hashes only it says nothing.
TEST(GetpwentStartup, WarnsWhenHashesAreInTheShadowFile) {
    become_subreaper();
    const std::string head = "auth_getpwent_init: ";
    struct Case {
        const char *name;
        std::vector<NssAccount> accounts;
        std::string want;  // empty: no line
    } cases[] = {
        {"shadowed",
         {{"alice", crypt_hash("wonderland"), ""}, {"bob", "x", ""}, {"dora", "x", ""}},
         "2 of 3 accounts read from the password database keep their hash in /etc/shadow"},
        {"hashes", {{"alice", crypt_hash("wonderland"), ""}, {"eve", "*", ""}}, ""},
    };
    for (const auto &c : cases) {
        TempDir dir("cga");
        NssFiles nss(dir.path);
        nss.write(c.accounts);
        Daemon d;
        d.env = nss.env();
        ASSERT_TRUE(d.start({"-a", "getpwent", "-n", "1"})) << c.name << d.stderr_text();
        ASSERT_EQ(query(d.socket(), "alice", "wonderland"), "OK") << "NSS wrapper not in force";
        std::string log = d.syslog_text(), err = d.stderr_text();
        if (c.want.empty()) {
            EXPECT_EQ(count_lines(log, head), 0) << c.name << log;
            EXPECT_EQ(count_lines(err, head), 0) << c.name << err;
        } else {
            EXPECT_EQ(count_lines(log, head + c.want), 1) << c.name << log;
            size_t at = log.find(head);
            size_t bol = log.rfind('\n', at);
            EXPECT_EQ(log.substr(bol == std::string::npos ? 0 : bol + 1, 2), "4 ") << log;
            EXPECT_EQ(count_lines(err, head + c.want), 1) << c.name << err;
        }
        EXPECT_EQ(d.stop(), 0) << c.name;
    }
}

TEST_F(DaemonTest, DaemonModeFilesStatusAndShutdownOrder) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-V", "-n", "3"})) << d.stderr_text();
    EXPECT_EQ(d.first_status, 0);
    expect_wrapper_in_force();
    EXPECT_EQ(read_file(d.run_path + "/credgated.pid"), std::to_string(d.master) + "\n");
    EXPECT_EQ(mode_of(d.run_path + "/credgated.pid"), 0600);
    EXPECT_EQ(mode_of(d.socket()), 0777);
    EXPECT_FALSE(path_exists(d.run_path + "/credgated.pid.lock"));  // the first process removed it
    EXPECT_EQ(read_file(d.log_err()).find("Cannot start"), std::string::npos);
    // The detached master's news reaches the log only, never its caller's
    // standard error (which still gets warnings and errors: a failed start's).
    for (const char *news :
         {"detach_tty      : master pid is: ", "ipc_init        : listening on "}) {
        EXPECT_EQ(read_file(d.log_err()).find(news), std::string::npos) << d.stderr_text();
        EXPECT_NE(syslog().find(news), std::string::npos) << news;
    }
    // The workers are forked once the socket listens: wait for both.
    ASSERT_TRUE(wait_until([&] { return d.children().size() == 2; }));
    std::vector<pid_t> workers = d.children();

    kill(d.master, SIGHUP);  // no reload, no effect
    EXPECT_TRUE(serving());
    EXPECT_TRUE(process_alive(d.master));

    pid_t master = d.master;
    EXPECT_EQ(d.stop(), 0);
    for (pid_t w : workers) EXPECT_TRUE(wait_until([&] { return !process_alive(w); }));
    for (const char *f : {"/credgated.pid", "/mux", "/mux.accept"})
        EXPECT_FALSE(path_exists(d.run_path + f)) << f;
    std::string log = syslog();
    size_t a = log.find("pid file removed: " + d.run_path + "/credgated.pid");
    size_t b = log.find("accept lock file removed: " + d.run_path + "/mux.accept");
    size_t c = log.find("socket removed: " + d.run_path + "/mux");
    size_t e = log.find("master exited: " + std::to_string(master));
    ASSERT_NE(a, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, e);
    for (pid_t w : workers)
        EXPECT_NE(log.find("server_exit     : child exited: " + std::to_string(w)),
                  std::string::npos);
}

// Takes a picture of the pid file and the socket, tries two more starts on the same run directory,
// and checks that neither left a mark on the running daemon.
TEST_F(DaemonTest, SecondStartIsRefusedAndTheFirstKeepsServing) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-c"}));
    expect_wrapper_in_force();
    std::string pid_before = read_file(d.run_path + "/credgated.pid");
    // The inode tells whether the socket is still the same one: a start that removed and bound it
    // again would leave the same path with another inode.
    struct stat sock_before;
    ASSERT_EQ(stat(d.socket().c_str(), &sock_before), 0);
    // Tried once detached and once with -d, because a debug daemon keeps no pid file of its own
    // but must still respect the one that is there.
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-d"}}) {
        std::vector<std::string> argv = {
            build_path("CREDGATED_BIN"), "-m", d.run_path, "-a", "getpwent", "-c"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Called through run and not Daemon, since these processes are expected to end by
        // themselves.
        RunResult r = run(argv, d.env);
        // Status 2 stands for another running instance; the other failed starts in these tests end
        // with 1.
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("Cannot start credgated"), std::string::npos);
        EXPECT_NE(r.err.find("Another instance of credgated is currently running"),
                  std::string::npos);
    }
    EXPECT_EQ(read_file(d.run_path + "/credgated.pid"), pid_before);
    struct stat sock_after;
    ASSERT_EQ(stat(d.socket().c_str(), &sock_after), 0);
    EXPECT_EQ(sock_before.st_ino, sock_after.st_ino);
    // The refused starts must not leave a lock file behind.
    EXPECT_FALSE(path_exists(d.run_path + "/credgated.pid.lock"));
    EXPECT_TRUE(serving());
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(DaemonTest, DebugModeStaysInTheForegroundAndSignalsOnlyItsOwn) {
    // Two processes, so one worker beside the master.
    ASSERT_TRUE(d.start({"-a", "getpwent", "-d", "-n", "2"}));
    expect_wrapper_in_force();
    // In debug mode the lock file stays for the whole run and no pid file is written, the reverse
    // of the detached daemon.
    EXPECT_TRUE(path_exists(d.run_path + "/credgated.pid.lock"));
    EXPECT_FALSE(path_exists(d.run_path + "/credgated.pid"));
    // A second debug start on the same directory is refused by the pid lock.
    RunResult r =
        run({build_path("CREDGATED_BIN"), "-m", d.run_path, "-a", "getpwent", "-d"}, d.env);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("Another instance of credgated is currently running"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return d.children().size() == 1; }));
    std::vector<pid_t> workers = d.children();
    // In the foreground the log lines go to standard error too, which is where the master's pid is
    // announced.
    std::string err = d.stderr_text();
    EXPECT_NE(err.find("detach_tty      : master pid is: " + std::to_string(d.master)),
              std::string::npos);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(workers[0]); }));
    EXPECT_FALSE(path_exists(d.run_path + "/credgated.pid.lock"));
    EXPECT_FALSE(path_exists(d.socket()));
    EXPECT_NE(d.stderr_text().find("pid file lock removed"), std::string::npos);
}

// Ctrl-C at a terminal signals the whole group: the workers end at once, and
// the master takes their SIGCHLD on top of its own SIGINT. Repeated, since
// the two arrive together only some of the time.
TEST_F(DaemonTest, InterruptToTheWholeGroupStopsTheDebugDaemon) {
    // Every round gets a new daemon, since the interrupt ends it.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        Daemon dd;
        dd.env = acc.nss.env();
        ASSERT_TRUE(dd.start({"-a", "getpwent", "-d", "-n", "5"}));
        // All four workers must exist before the signal, or there would be fewer SIGCHLDs to
        // collide with the master's SIGINT.
        ASSERT_TRUE(wait_until([&] { return dd.children().size() == 4; }));
        // A negative pid addresses a process group, so this relies on the debug master leading a
        // group of its own. The test process must not be in that group, or the interrupt would
        // reach it as well.
        ASSERT_EQ(kill(-dd.master, SIGINT), 0);
        pid_t master = dd.master;
        // A result of -1 means that the master was still running after ten seconds, which is how a
        // hang in the shutdown shows.
        int status = wait_exit(master, 10000);
        ASSERT_NE(status, -1) << "the master did not end\n" << dd.stderr_text();
        // The master's exit has been collected here. With its pid left in place, the Daemon object
        // could later act on a number that the system may have given to another process.
        dd.master = dd.first = -1;
        EXPECT_EQ(exit_code(status), 0);
        EXPECT_FALSE(path_exists(dd.socket()));
        EXPECT_FALSE(path_exists(dd.run_path + "/credgated.pid.lock"));
        EXPECT_NE(dd.stderr_text().find("master exited"), std::string::npos);
    }
}

// Runs the same logins under different process counts and lock settings; the replies must not
// depend on them, while the idle children and the lock file do.
TEST_F(DaemonTest, ProcessModels) {
    struct Case {
        std::vector<std::string> args;
        // Children left when no request is under way. The master is one of the processes, so -n 4
        // leaves 3 and -n 1 leaves 0; with 0 a child lives for one connection, so none remain.
        size_t children_idle;
        // Whether mux.accept exists: -l does without it, and so does one process per connection,
        // but a single process still makes it.
        bool accept_file;
    } cases[] = {
        {{"-n", "1"}, 0, true},        {{"-n", "4", "-l"}, 3, false}, {{"-n", "0"}, 0, false},
        {{"-n", "0", "-d"}, 0, false}, {{"-n", "abc"}, 0, false},  // no digits: one process per
                                                                   // connection
    };
    for (const auto &c : cases) {
        Daemon dd;
        dd.env = acc.nss.env();
        std::vector<std::string> args = {"-a", "getpwent"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ASSERT_TRUE(dd.start(args)) << dd.stderr_text();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(query(dd.socket(), "alice", "wonderland"), "OK");
        EXPECT_EQ(query(dd.socket(), "alice", "nope"), "NO Incorrect password");
        // Polled, because a child forked for a connection may outlive the reply by a moment.
        EXPECT_TRUE(wait_until([&] { return dd.children().size() == c.children_idle; }))
            << dd.children().size();
        EXPECT_EQ(path_exists(dd.run_path + "/mux.accept"), c.accept_file);
        EXPECT_EQ(dd.stop(), 0);
    }
}

// Ends one of two workers from outside and checks that the master notices soon, starts no
// replacement and goes on serving with what is left.
TEST_F(DaemonTest, SigtermToOneWorkerShrinksThePool) {
    // With the accept lock the master waits for the lock with SIGCHLD let in;
    // without it, idle in accept4, it looks for ended children every second.
    for (bool lock : {true, false}) {
        SCOPED_TRACE(lock ? "accept lock" : "-l");
        Daemon dd;
        dd.env = acc.nss.env();
        std::vector<std::string> args{"-a", "getpwent", "-V", "-n", "3"};
        if (!lock) args.push_back("-l");
        ASSERT_TRUE(dd.start(args)) << dd.stderr_text();
        ASSERT_EQ(query(dd.socket(), "alice", "wonderland"), "OK");
        // Three processes are the master and two workers; both must be there before one is picked.
        ASSERT_TRUE(wait_until([&] { return dd.children().size() == 2; }));
        std::vector<pid_t> workers = dd.children();
        kill(workers[0], SIGTERM);
        // The count falls from 2 to 1 here, and the rest of the test runs on the master and the
        // remaining worker.
        ASSERT_TRUE(wait_until([&] { return dd.children().size() == 1; }));
        // Logged when reaped, without waiting for the master's next request.
        EXPECT_TRUE(wait_until([&] {
            return dd.syslog_text().find("handle_sigchld  : child exited: " +
                                         std::to_string(workers[0])) != std::string::npos;
        }));
        // Several logins in a row, so that a request handed to the ended worker would show as a
        // failure.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(query(dd.socket(), "alice", "wonderland"), "OK");
        EXPECT_EQ(dd.stop(), 0);
        // The shutdown is expected to name this worker too, although handle_sigchld has already
        // logged its end.
        EXPECT_NE(
            dd.syslog_text().find("server_exit     : child exited: " + std::to_string(workers[0])),
            std::string::npos);
    }
}

// A worker stopped and continued over and over sends the master a SIGCHLD
// each time, whatever the master is doing: no connection it accepts is lost.
TEST_F(DaemonTest, SigchldStormLosesNoConnection) {
    for (bool lock : {true, false}) {
        SCOPED_TRACE(lock ? "accept lock" : "-l");
        Daemon dd;
        dd.env = acc.nss.env();
        std::vector<std::string> args{"-a", "getpwent", "-c", "-n", "2"};
        if (!lock) args.push_back("-l");
        ASSERT_TRUE(dd.start(args)) << dd.stderr_text();
        ASSERT_EQ(query(dd.socket(), "alice", "wonderland"), "OK");
        ASSERT_TRUE(wait_until([&] { return dd.children().size() == 1; }));
        // With -n 2 the one child is the worker, and the master accepts connections beside it.
        const pid_t worker = dd.children()[0];
        // Written by this thread and read by the storm thread, so it has to be atomic.
        std::atomic<bool> done{false};
        // No ASSERT may stand between here and the join: returning while the thread is still
        // joinable would call std::terminate and end the whole test program.
        std::thread storm([&] {
            while (!done) {
                // Stopping and continuing a child both raise SIGCHLD in its parent, so one turn of
                // this loop can interrupt the master twice without ending any worker.
                kill(worker, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                kill(worker, SIGCONT);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        int answered = 0, lost = 0;
        // An unanswered login can cost the full two seconds of its timeout. Giving up after three
        // keeps a broken daemon from holding the test for minutes, and answered then stays below
        // 400, so the check still fails.
        for (int i = 0; i < 400 && lost < 3; ++i) {
            if (query(dd.socket(), "alice", "wonderland", "imap", "", 2000) == "OK")
                ++answered;
            else
                ++lost;
        }
        // The flag has to be set before the join, as nothing else ends the loop.
        done = true;
        storm.join();
        // A stopped process acts on SIGTERM only after it is continued, so the worker must be
        // running before the daemon is shut down.
        kill(worker, SIGCONT);
        EXPECT_EQ(answered, 400);
        EXPECT_EQ(dd.stop(), 0);
    }
}

// With -r, carol and realm lab become carol@lab, the name of an account in the files. With an
// empty realm the name stays carol, which no account has, hence the invalid username.
TEST_F(DaemonTest, RealmJoining) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-r"}));
    expect_wrapper_in_force();
    EXPECT_EQ(query(d.socket(), "carol", "joined", "imap", "lab"), "OK");
    EXPECT_EQ(query(d.socket(), "carol", "joined", "imap", ""), "NO Invalid username");
    EXPECT_EQ(d.stop(), 0);
}

// Feeds over-long, empty, cut-off and random requests to one daemon and ends by checking that
// neither the master nor its worker was lost on the way.
TEST_F(DaemonTest, BadInputGetsItsAnswerAndTheDaemonServesOn) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-n", "2"}));
    expect_wrapper_in_force();
    // Builds one field as it travels on the socket: a two-byte length, high byte first, then the
    // bytes. For alice that is 00 05 followed by five letters.
    auto counted = [](const std::string &s) {
        return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} +
               s;
    };
    // An over-long field is refused with a bare NO and no reason after it.
    EXPECT_EQ(query(d.socket(), std::string(257, 'a'), "p"), "NO ");
    EXPECT_EQ(query(d.socket(), "alice", std::string(300, 'p')), "NO ");
    EXPECT_EQ(query(d.socket(), "", "p"), "NO NULL login received");
    EXPECT_EQ(query(d.socket(), "alice", ""), "NO NULL password received");
    EXPECT_EQ(query_raw(d.socket(), "\x00", 2000), "<none>");  // closes early: no reply
    // The second field announces 9 bytes but brings 4. The explicit size of 6 is needed because
    // the first byte is zero and would otherwise end the string at once.
    EXPECT_EQ(query_raw(d.socket(), counted("alice") + std::string("\x00\x09wond", 6), 2000),
              "<none>");
    // Two requests on one connection: one reply.
    std::string two = request_bytes("alice", "wonderland", "imap", "") +
                      request_bytes("alice", "wonderland", "imap", "");
    EXPECT_EQ(query_raw(d.socket(), two), "OK");
    // Random bytes.
    std::string noise;
    // A fixed seed makes the noise the same in every run, so a failure can be repeated. The
    // arithmetic is unsigned and wraps around, and the shift takes higher bits, because the lowest
    // ones of such a generator repeat quickly.
    unsigned x = 12345;
    for (int i = 0; i < 4000; ++i)
        noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 16));
    // Whatever comes back is ignored; what counts is that the daemon survives.
    query_raw(d.socket(), noise, 2000);
    EXPECT_TRUE(serving());
    EXPECT_TRUE(process_alive(d.master));
    // Still the one worker that -n 2 started, so no input took it down.
    EXPECT_EQ(d.children().size(), 1u);
    EXPECT_EQ(d.stop(), 0);
}

// The bind fails in the detached master, which has no terminal to report to. The first process
// must therefore learn of it and pass it on through its own status and standard error.
TEST_F(DaemonTest, SocketFailureIsReportedByTheFirstProcess) {
    // A non-empty directory named "mux" cannot be removed or bound.
    ASSERT_EQ(mkdir(d.run_path.c_str(), 0755), 0);
    // Planted before the start, so that the daemon meets it when it comes to bind its socket.
    ASSERT_EQ(mkdir((d.run_path + "/mux").c_str(), 0755), 0);
    write_file(d.run_path + "/mux/keep", "x");
    EXPECT_FALSE(d.start({"-a", "getpwent"}));
    EXPECT_EQ(d.first_status, 1);
    std::string err = d.stderr_text();
    EXPECT_NE(err.find("Cannot start credgated"), std::string::npos) << err;
    EXPECT_NE(err.find("Check syslog for errors"), std::string::npos);
    EXPECT_NE(syslog().find("could not bind to socket: " + d.run_path + "/mux"), std::string::npos);
    // No daemon is left behind (the detached master would be our orphan), and
    // the failed start took back the files it made: only the planted "mux".
    EXPECT_TRUE(wait_until([&] { return children_of(getpid()).empty(); }));
    // Reading the whole directory catches any leftover, whatever its name.
    EXPECT_EQ(dir_entries(d.run_path), std::vector<std::string>{"mux"});
}

// Until the start is reported every cause reaches standard error as well as
// the log: the mechanisms' own lines, the detached master's, and the system's
// error text; a host without a system logger loses none of them.
TEST_F(DaemonTest, StartupFailuresReachStandardErrorAndTheLog) {
    // Two paths that are not created, so opening the one and making the other both fail with the
    // system's own error text.
    const std::string missing = d.dir.file("none.conf"), noparent = d.dir.file("no/such/parent");
    // A non-empty directory named "mux" cannot be bound: the detached master fails.
    ASSERT_EQ(mkdir(d.run_path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d.run_path + "/mux").c_str(), 0755), 0);
    write_file(d.run_path + "/mux/keep", "x");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each once on stderr, and in the log
    } cases[] = {
        {{"-a", "rimap"},
         {"rimap_init: no hostname specified", "auth_rimap_init: -O must be HOST[/PORT]",
          "set_auth_mech   : failed to initialize mechanism rimap"}},
        // The shipped environment file's -O left in place for rimap.
        {{"-a", "rimap", "-O", "/etc/credgated.conf"},
         {"auth_rimap_init: getaddrinfo /etc/credgated.conf: ",
          "auth_rimap_init: -O must be HOST[/PORT]"}},
        {{"-a", "kerberos5", "-O", missing},
         {"auth_krb5_init cfile_read: cannot open " + missing + ": No such file or directory",
          "failed to initialize mechanism kerberos5"}},
        {{"-a", "getpwent", "-m", noparent},
         {"main            : can not mkdir: " + noparent,
          "main            : mkdir: No such file or directory"}},
        {{"-a", "getpwent", "-m", d.run_path},
         {"ipc_init        : could not bind to socket: " + d.run_path + "/mux",
          "ipc_init        : bind: "}},
    };
    for (const auto &c : cases) {
        // The arguments come in pairs of option and value, so a case with more than two of them
        // has a value at index 3.
        SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[3] : ""));
        // A new Daemon for each case, so that its output and log hold the lines of this start
        // alone.
        Daemon one;
        one.env = d.env;
        EXPECT_FALSE(one.start(c.args));
        EXPECT_EQ(one.first_status, 1);
        std::string err = one.stderr_text(), log = one.syslog_text();
        for (const std::string &line : c.lines) {
            // Exactly one match, not at least one: a line sent to standard error both directly and
            // through the logger would be counted twice.
            EXPECT_EQ(count_lines(err, line), 1) << line << "\n" << err;
            EXPECT_EQ(count_lines(log, line), 1) << line << "\n" << log;
        }
    }
    // On stderr a mechanism's own line carries the mechanism's name.
    Daemon rimap;
    // Started again for the prefix alone: the part between the colons must name the mechanism and
    // not the daemon.
    EXPECT_FALSE(rimap.start({"-a", "rimap"}));
    EXPECT_EQ(count_lines(rimap.stderr_text(), ":rimap           : rimap_init: no hostname"), 1)
        << rimap.stderr_text();
}

// A mechanism with libraries of its own is a module, opened from the
// directory beside the executable as the install lays it out (here a copy of
// both in a tree of the test's own), and only when the file and the way to it
// are ours or root's alone: else the start stops, naming the mechanism, the
// file and why.
TEST_F(DaemonTest, ModuleMechanismLoadsOnlyATrustedModuleBesideTheExecutable) {
    const std::string built = build_path("CREDGATED_BIN");
    // canonical needs an existing path and resolves its symbolic links. Resolved names matter
    // below, where they are looked up in the list of mapped files.
    const fs::path built_modules =
        fs::canonical(fs::path(built).parent_path() / CREDGATED_TEST_MODULE_RELDIR);
    TempDir tree{"cgm"};
    const fs::path sbin = fs::path(tree.path) / "sbin";
    // At this point neither sbin nor the modules exist in the tree, so the weak form is used: it
    // resolves what exists and tidies the rest as text.
    const fs::path modules = fs::weakly_canonical(sbin / CREDGATED_TEST_MODULE_RELDIR);
    const std::string pam = (modules / "pam.so").string();
    fs::create_directories(sbin);
    fs::copy_file(built, sbin / "credgated");
    // Rebuilds the module tree from scratch, so that one case's damage does not reach the next.
    // Removing lib does this only as long as the relative module directory leads into the tree's
    // lib.
    auto lay_out = [&] {
        fs::remove_all(fs::path(tree.path) / "lib");
        fs::create_directories(modules);
        for (const auto &e : fs::directory_iterator(built_modules))
            fs::copy_file(e.path(), modules / e.path().filename());
    };
    // A case damages a freshly laid out tree in one way and names the text that must explain the
    // refusal.
    struct Case {
        const char *what;
        std::function<void()> spoil;
        // Where the loader words the cause itself, as for a file of 64 letters x, only the path
        // and colon before it are compared.
        std::string line;
    } cases[] = {
        {"no module directory", [&] { fs::remove_all(fs::path(tree.path) / "lib"); },
         ": No such file or directory"},
        {"no module file", [&] { fs::remove(pam); }, ": No such file or directory"},
        {"group-writable directory", [&] { chmod(modules.c_str(), 0775); },
         pam + ": not trusted: " + modules.string() + ": writable by group or others"},
        {"others-writable file", [&] { chmod(pam.c_str(), 0646); },
         pam + ": not trusted: " + pam + ": writable by group or others"},
        {"not a shared object", [&] { write_file(pam, std::string(64, 'x')); }, pam + ": "},
        {"another mechanism's module",
         [&] { fs::copy_file(modules / "rimap.so", pam, fs::copy_options::overwrite_existing); },
         pam + ": no credgated_mech_pam in the module"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: the tree is made whole first, then spoiled, then the daemon is
        // started on it.
        lay_out();
        c.spoil();
        Daemon one;
        one.env = d.env;
        // The copied executable is run, because the modules are looked for relative to it.
        one.bin = (sbin / "credgated").string();
        EXPECT_FALSE(one.start({"-a", "pam"}));
        EXPECT_EQ(one.first_status, 1);
        const std::string line = "mech_load       : cannot load mechanism pam from ";
        std::string err = one.stderr_text(), log = one.syslog_text();
        // The refusal and its cause must each appear on one line, so that the failure is not
        // reported twice.
        EXPECT_EQ(count_lines(err, line), 1) << err;
        EXPECT_EQ(count_lines(err, c.line), 1) << err;
        EXPECT_EQ(count_lines(log, c.line), 1) << log;
    }
    // Laid out whole, the copy serves with the copy's module, and maps no
    // other mechanism's; the module's own syslog lines reach standard error
    // in the foreground (nothing listens on port 1).
    lay_out();
    Daemon one;
    one.env = d.env;
    one.bin = (sbin / "credgated").string();
    // With -n 1 the master serves the request itself, so the module is loaded and used in the
    // process whose memory map is read below.
    ASSERT_TRUE(one.start({"-a", "rimap", "-O", "127.0.0.1/1", "-n", "1", "-d"}))
        << one.stderr_text();
    // Only the start of the reply is compared, as any refusal will do when the server cannot be
    // reached.
    EXPECT_EQ(query(one.socket(), "alice", "wonderland").substr(0, 3), "NO ");
    EXPECT_TRUE(wait_until([&] {
        return count_lines(one.stderr_text(), ":rimap           : auth_rimap: connect ") == 1;
    })) << one.stderr_text();
    // On Linux this file lists the files mapped into a process, with the path at the end of the
    // line.
    std::string maps = read_file("/proc/" + std::to_string(one.master) + "/maps");
    // The added newline demands that the path ends there, so a longer name beginning the same way
    // does not match.
    EXPECT_NE(maps.find((modules / "rimap.so").string() + "\n"), std::string::npos) << maps;
    // Nothing may come from the build's own module directory, or the copy would not stand by
    // itself.
    EXPECT_EQ(maps.find(built_modules.string()), std::string::npos) << maps;
    for (const char *other : {"pam.so", "ldap.so", "kerberos5.so"})
        EXPECT_EQ(maps.find((modules / other).string()), std::string::npos) << other;
    EXPECT_EQ(one.stop(), 0);
}

// Standard error that nobody reads (a pipe whose reader is gone, a terminal
// closed) costs lines, never the start: here a warning goes to it before the
// detach, and the master's lines after it.
TEST_F(DaemonTest, StandardErrorNobodyReadsNeverStopsTheDaemon) {
    ASSERT_EQ(mkdir(d.run_path.c_str(), 0755), 0);  // every user may search it: warned of
    // The prefix goes before the daemon's command line, so sys.argv[1] is its executable. The
    // script closes the reading end of a pipe, makes the writing end descriptor 2 and then execs,
    // which keeps the pid, the descriptor and the default SIGPIPE. From then on a plain write to
    // standard error would kill the process.
    d.prefix = {"/usr/bin/python3", "-c",
                "import os, signal, sys\n"
                "signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as a shell leaves it\n"
                "r, w = os.pipe()\n"
                "os.close(r)\n"
                "os.dup2(w, 2)\n"
                "os.execv(sys.argv[1], sys.argv[1:])\n"};
    // Standard error leads nowhere here, so the message on failure falls back on the first
    // process's status.
    ASSERT_TRUE(d.start({"-a", "getpwent", "-n", "1"})) << "first process: " << d.first_status;
    expect_wrapper_in_force();
    // The warning was lost on standard error, so the log is where it must have arrived.
    EXPECT_NE(syslog().find("can be searched by every local user"), std::string::npos) << syslog();
    EXPECT_EQ(d.stop(), 0);
}

// Odd option values are taken as before, and said so; an empty -O is refused
// only where a mechanism reads it; an unknown mechanism names the built ones.
TEST_F(DaemonTest, OptionValuesTakenAsReadAreNamed) {
    // Status 0 means that the daemon starts and serves despite the odd value; 1 means that the
    // start is refused.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;  // in this order, on stderr and in the log
    } cases[] = {
        {{"-a", "getpwent", "-n", "abc"},
         0,
         {"set_max_procs   : -n abc: not a number, 0 processes: one per connection"}},
        {{"-a", "getpwent", "-n", "2x"}, 0, {"-n 2x: trailing text ignored, 2 processes"}},
        {{"-a", "getpwent", "-c", "-s", "64k", "-t", "30s"},
         0,
         {"cache_set_table_size: -s 64k: trailing text ignored, 64 kilobytes",
          "cache_set_timeout: -t 30s: trailing text ignored, 30 seconds"}},
        {{"-a", "getpwent", "-t", "abc"},
         1,
         {"-t abc: not a number, 0 seconds", "cache timeout must be positive"}},
        {{"-a", "getpwent", "-n", "4", "-O", ""}, 0, {}},
        {{"-a", "rimap", "-O", ""}, 1, {"-O is empty: the rimap mechanism takes -O HOST[/PORT]"}},
        {{"-a", "ldap", "-O", ""},
         1,
         {"-O is empty: the ldap mechanism takes -O FILE (without -O: "}},
        {{"-a", "kerberos5", "-O", ""},
         1,
         {"-O is empty: the kerberos5 mechanism takes -O FILE (without -O: "}},
        {{"-a", "shadw"},
         1,
         {"set_auth_mech   : unknown authentication mechanism: shadw",
          "set_auth_mech   : built mechanisms: getpwent kerberos5 pam rimap shadow ldap"}},
    };
    for (const auto &c : cases) {
        std::string name;
        for (const auto &a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        Daemon one;
        one.env = d.env;
        // start must succeed exactly for the cases that expect status 0.
        EXPECT_EQ(one.start(c.args), c.status == 0);
        if (c.status == 0) {
            EXPECT_EQ(query(one.socket(), "alice", "wonderland"), "OK");
            EXPECT_EQ(one.stop(), 0);
        } else {
            EXPECT_EQ(one.first_status, c.status);
        }
        std::string err = one.stderr_text(), log = one.syslog_text();
        // Each search begins where the previous line was found, which enforces the order. After a
        // line that is not found the position is npos, and a search from there finds nothing, so
        // the lines after it fail as well.
        size_t at_err = 0, at_log = 0;
        for (const std::string &line : c.lines) {
            at_err = err.find(line, at_err);
            at_log = log.find(line, at_log);
            EXPECT_NE(at_err, std::string::npos) << line << "\n" << err;
            EXPECT_NE(at_log, std::string::npos) << line << "\n" << log;
        }
        // The case without lines is the empty -O for getpwent, which reads no option and so must
        // not complain.
        if (c.lines.empty()) {
            EXPECT_EQ(err.find("-O is empty"), std::string::npos) << err;
        }
    }
    // -n abc serves with one process per connection: no worker waits.
    Daemon per;
    per.env = d.env;
    ASSERT_TRUE(per.start({"-a", "getpwent", "-n", "abc"}));
    EXPECT_EQ(query(per.socket(), "alice", "wonderland"), "OK");
    // The child that answered ends with its connection, so the count returns to zero.
    EXPECT_TRUE(wait_until([&] { return per.children().empty(); }));
    EXPECT_EQ(per.stop(), 0);
}

// Most of these runs end while the options are read or the start is prepared, so no accounts are
// needed and the fixture is left out.
TEST(DaemonOptions, UsageVersionAndRefusals) {
    TempDir dir("cgo");
    std::string bin = build_path("CREDGATED_BIN");
    // A name only; the directory is not created here, so its presence later shows that the daemon
    // made it.
    std::string run_dir = dir.file("run");
    const std::string version_block_start = "credgated ";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err_has;
        bool usage;
    } cases[] = {
        {{"-h"}, 0, "usage: credgated [options]\n\noption information:\n", true},
        {{"-x"}, 1, "  -h             Display this message.\n\n", true},
        {{"-a"}, 1, "usage: credgated", true},
        {{"-a", "getpwent", "-a", "getpwent"}, 1, "usage: credgated", true},
        {{"-m", run_dir}, 1, "no authentication mechanism specified", true},
        {{"-a", "nosuch", "-m", run_dir}, 1, "unknown authentication mechanism: nosuch", false},
        {{"-a", "getpwent", "-n", "-1"}, 1, "invalid number of worker processes defined", false},
        {{"-a", "getpwent", "-m", "relative/dir"}, 1, "-m requires an absolute pathname", false},
        {{"-a", "getpwent", "-s", "0"}, 1, "cache size must be positive and non zero", false},
        {{"-a", "getpwent", "-s", "-5"}, 1, "cache size must be positive and non zero", false},
        {{"-a", "getpwent", "-t", "abc"}, 1, "cache timeout must be positive", false},
        {{"-a", "getpwent", "-t", "0"}, 1, "cache timeout must be positive", false},
        {{"-a", "getpwent", "-m", dir.file("no/such/parent")},
         1,
         "Check to make sure the parent directory exists and is",
         false},
        {{"-a", "getpwent", "-m", "/tmp/" + std::string(100, 'x')},
         1,
         "run directory path too long for the socket",
         false},
    };
    // The long path shows the socket limit: /tmp/ and 100 letters are 105 characters, and /mux
    // makes 109, more than the 108 bytes that sun_path has on Linux.
    for (const auto &c : cases) {
        std::vector<std::string> argv = {bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        // Checked both ways: mistakes in the command line bring the usage text, while a refused
        // value must come without it.
        EXPECT_EQ(r.err.find("usage: credgated") != std::string::npos, c.usage) << r.err;
        if (c.usage) {
            EXPECT_NE(
                r.err.find("\ncredgated " CREDGATED_TEST_VERSION "\nauthentication mechanisms:"),
                std::string::npos);
        }
    }
    // An unknown mechanism leaves nothing but the run directory.
    EXPECT_TRUE(path_exists(run_dir));
    // The -A option lists names that begin with a dot too, so a hidden leftover would also show.
    EXPECT_EQ(run({"/bin/ls", "-A", run_dir}).out, "");

    // The help goes to standard error and ends with the same block that -v prints. The expected
    // text takes that block from a real -v run, so it follows the mechanisms that were built.
    RunResult h = run({bin, "-h"});
    EXPECT_EQ(
        h.err,
        "usage: credgated [options]\n\n"
        "option information:\n"
        "  -a <authmech>  Selects the authentication mechanism to use.\n"
        "  -c             Enable credential caching.\n"
        "  -d             Debugging (don't detach from tty, implies -V)\n"
        "  -r             Combine the realm with the login before passing to authentication "
        "mechanism\n"
        "                 Ex. login: \"foo\" realm: \"bar\" will get passed as login: \"foo@bar\"\n"
        "                 The realm name is passed untouched.\n"
        "  -O <option>    Optional argument to pass to the authentication\n"
        "                 mechanism.\n"
        "  -l             Disable accept() locking. Increases performance, but\n"
        "                 may not be compatible with some operating systems.\n"
        "  -m <path>      Alternate path for the credgated working directory,\n"
        "                 must be absolute.\n"
        "  -n <procs>     Number of worker processes to create.\n"
        "  -s <kilobytes> Size of the credential cache (in kilobytes)\n"
        "  -t <seconds>   Timeout for items in the credential cache (in seconds)\n"
        "  -v             Display version information and available mechs\n"
        "  -V             Enable verbose logging\n"
        "  -h             Display this message.\n\n" +
            run({bin, "-v"}).err);

    // -v acts as soon as it is read: the unknown -x and the -a without a value after it would
    // otherwise bring status 1.
    RunResult v = run({bin, "-v", "-x", "-a"});
    EXPECT_EQ(v.code, 0);
    // Cut after the first colon, because the list of mechanisms that follows depends on the build.
    EXPECT_EQ(v.err.substr(0, v.err.find(':') + 1),
              "credgated " CREDGATED_TEST_VERSION "\nauthentication mechanisms:");
    EXPECT_EQ(v.err.substr(v.err.size() - 2), "\n\n");
    // The first and last positions agree, so getpwent is not listed twice.
    EXPECT_EQ(v.err.rfind(" getpwent"), v.err.find(" getpwent"));
    EXPECT_EQ(v.out, "");

    // The name is matched without regard to case.
    Daemon d;
    // -d keeps the daemon in the foreground, where its start-up lines can be read from standard
    // error.
    ASSERT_TRUE(d.start({"-a", "GetPwEnt", "-d"}));
    // The log carries the built-in spelling and not the one given on the command line.
    EXPECT_NE(d.stderr_text().find("auth_mech  : getpwent"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(DaemonTest, DebugShutdownLeavesTheCallersProcessGroupAlone) {
    // A shell starts a sleeper and then becomes the daemon: both share one group.
    std::string pidf = d.dir.file("sleeper.pid");
    std::string cmd = "sleep 60 & echo $! > " + pidf + "; exec " + build_path("CREDGATED_BIN") +
                      " -m " + d.run_path + " -a getpwent -d -n 2";
    std::vector<std::string> env = d.env;
    env.push_back("CREDGATED_SYSLOG_FILE=" + d.syslog_path());
    pid_t daemon = spawn({"/bin/sh", "-c", cmd}, env, d.log_out(), d.log_err());
    d.master = d.first = daemon;
    // Events, not time: the line logged once the socket listens (its name
    // appears a moment before), and the sleeper's pid whole with its newline.
    ASSERT_TRUE(wait_until(
        [&] {
            return d.stderr_text().find("listening on socket: ") != std::string::npos ||
                   !process_alive(daemon);
        },
        30000));
    ASSERT_TRUE(process_alive(daemon)) << d.stderr_text();
    std::string pidtext;
    ASSERT_TRUE(wait_until(
        [&] {
            pidtext = read_file(pidf);
            return !pidtext.empty() && pidtext.back() == '\n';
        },
        30000));
    pid_t sleeper = std::stoi(pidtext);
    ASSERT_TRUE(process_alive(sleeper));
    expect_wrapper_in_force();
    EXPECT_EQ(d.stop(30000), 0) << d.stderr_text();
    EXPECT_TRUE(process_alive(sleeper));
    kill(sleeper, SIGKILL);
}

namespace {
// Sockets the process has open (connections it holds, its listener, ...).
int sockets_of(pid_t pid) {
    // Each open descriptor is a symbolic link here, and a socket's reads like socket:[12345].
    // Numbers that are not open make readlink fail and are not counted, and a process that has
    // ended gives 0. Descriptors from 1024 up are not looked at.
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[64];
        ssize_t l = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        // readlink adds no terminating zero, so the string is built from the returned length.
        if (l > 0 && std::string(target, static_cast<size_t>(l)).rfind("socket:", 0) == 0) ++n;
    }
    return n;
}
// Returns a connected descriptor that the caller has to close, or -1 when the connection fails.
int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The structure starts out zeroed and one byte is held back, so the path stays terminated even
    // when it is cut.
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
    return fd;
}
// Sends the rest of a request and reads until the peer closes, then drops the two-byte length
// before the reply. Fewer than two bytes count as no reply, which covers a dropped connection too,
// since a read error ends the loop like a normal close. The descriptor is closed here and must not
// be used afterwards.
std::string finish_and_read(int fd, const std::string &rest) {
    send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);  // the peer may be gone
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out.size() >= 2 ? out.substr(2) : "<none>";
}
}  // namespace

// Gives the worker and the master one half-sent request each, ends the worker, and then completes
// both. The master gets the worker's SIGCHLD in the middle of its own read and must carry on with
// it.
TEST_F(DaemonTest, AWorkersEndDoesNotCutTheMastersRequestShort) {
    ASSERT_TRUE(d.start({"-a", "getpwent", "-n", "2", "-l"}));
    expect_wrapper_in_force();
    ASSERT_TRUE(wait_until([&] { return d.children().size() == 1; }));
    std::vector<pid_t> workers = d.children();
    // Idle, each holds only the listening socket (the last reply's close may lag).
    ASSERT_TRUE(wait_until([&] { return sockets_of(d.master) == sockets_of(workers[0]); }));
    // Idle counts, against which one accepted connection shows as one socket more.
    int base_master = sockets_of(d.master), base_worker = sockets_of(workers[0]);
    // Which process accepts is the scheduler's choice: the other one is held
    // stopped while each takes a half-sent request of its own.
    std::string req = request_bytes("alice", "wonderland", "imap", "");
    // Four bytes are the two-byte length and the first two letters of alice, so the reader is left
    // waiting in the middle of the login.
    std::string head = req.substr(0, 4), rest = req.substr(4);
    // The state letter follows the command name in parentheses, as in 123 (name) T. The name may
    // itself hold spaces or parentheses, so the last closing one is searched for.
    auto stopped = [](pid_t p) {
        std::string st = read_file("/proc/" + std::to_string(p) + "/stat");
        size_t r = st.rfind(") ");
        return r != std::string::npos && st.compare(r + 2, 1, "T") == 0;
    };
    int held[2];  // the worker's client, then the master's
    // In the same order as held: index 0 is the worker, index 1 the master.
    const pid_t takers[2] = {workers[0], d.master};
    const int bases[2] = {base_worker, base_master};
    for (int i = 0; i < 2; ++i) {
        const pid_t other = takers[1 - i];
        ASSERT_EQ(kill(other, SIGSTOP), 0);
        // The signal takes effect a little later, so the state is awaited; connecting sooner could
        // let the wrong process accept.
        ASSERT_TRUE(wait_until([&] { return stopped(other); }));
        held[i] = connect_to(d.socket());
        ASSERT_GE(held[i], 0);
        ASSERT_EQ(write(held[i], head.data(), head.size()), 4);
        // One socket above the idle count means that the intended process has accepted this
        // client.
        const bool taken = wait_until([&] { return sockets_of(takers[i]) == bases[i] + 1; });
        // Continued before the result is asserted, so that a failure here does not leave a process
        // stopped.
        kill(other, SIGCONT);
        ASSERT_TRUE(taken) << (i == 0 ? "worker" : "master") << " did not take its client";
    }
    kill(workers[0], SIGTERM);
    // The worker must be gone and reaped before the requests are completed, so that its end falls
    // within the master's read.
    ASSERT_TRUE(wait_until([&] { return d.children().empty(); }));
    // The worker's client is dropped; the one the master holds is answered.
    EXPECT_EQ(finish_and_read(held[0], rest), "<none>");
    // The master had read four bytes before the interruption; an OK shows that they were kept and
    // the rest was joined to them.
    EXPECT_EQ(finish_and_read(held[1], rest), "OK");
    EXPECT_TRUE(serving());
    EXPECT_EQ(d.stop(), 0);
}

// A back end that refuses every connection, flooded by clients: each kind of
// line the refusals repeat comes in a burst, then one a second, with a
// count of the rest, across the pool; every refusal keeps its one "auth
// failure" line.
TEST_F(DaemonTest, AFloodAgainstARefusedBackEndWritesBoundedLines) {
    ASSERT_TRUE(d.start({"-a", "rimap", "-O", "127.0.0.1/1", "-n", "4"})) << d.stderr_text();
    const std::string before = syslog();
    std::atomic<long> refused{0};
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&] {
            while (elapsed_ms() < 1500)
                if (query(d.socket(), "alice", "pw", "imap", "", 5000).rfind("NO ", 0) == 0)
                    ++refused;
        });
    for (auto &c : clients) c.join();
    const long seconds = (elapsed_ms() + 999) / 1000;
    ASSERT_GT(refused, 500);
    ASSERT_TRUE(d.syslog_has("auth failure: [user=alice]", static_cast<int>(refused.load())));

    // Per kind (its format): lines logged plus those counted make every one,
    // once the last count is out (a second or two after the flood).
    struct Kind {
        std::string line, format;
    } const kinds[] = {
        {"auth_rimap: connect 127.0.0.1[127.0.0.1]/1: ", "auth_rimap: connect %s[%s]/%s: %m"},
        {"auth_rimap: couldn't connect to 127.0.0.1/1", "auth_rimap: couldn't connect to %s/%s"},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.format);
        const std::string tag = "rimap           : lines not logged: ";
        long logged = 0, counted = 0;
        auto tally = [&] {
            std::string log = syslog();
            logged = count_lines(log, k.line);
            counted = 0;
            for (const std::string &l : split_lines(log)) {
                size_t at = l.find(tag);
                if (at == std::string::npos ||
                    l.find(" more like \"" + k.format + "\"") == std::string::npos)
                    continue;
                counted += std::stol(l.substr(at + tag.size()));
            }
            return logged + counted == refused;
        };
        EXPECT_TRUE(wait_until(tally, 10000)) << logged << " logged, " << counted << " counted";
        EXPECT_LE(logged, 10 + seconds + 1);
        EXPECT_GE(logged, 10);
    }
    // Nothing else grows with the flood.
    const int other =
        count_lines(syslog(), " ") - count_lines(before, " ") - static_cast<int>(refused.load());
    EXPECT_LE(other, 2 * (10 + seconds + 1) + 2 * (seconds + 2)) << syslog();
    EXPECT_EQ(d.stop(), 0);
}

// In the foreground, a standard error that nobody reads (a pipe whose reader
// stopped) costs lines, never answers: 3 000 requests finish, the lines it
// could not take are counted once it takes lines again, and the descriptor,
// shared with the caller, is never made non-blocking.
TEST_F(DaemonTest, DebugModeServesOnWhileStandardErrorTakesNothing) {
    const std::string fifo = d.dir.file("stderr.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader end, held open and not read until the end.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<std::string> env = d.env;
    env.push_back("CREDGATED_SYSLOG_FILE=" + d.syslog_path());
    d.first = d.master =
        spawn({build_path("CREDGATED_BIN"), "-m", d.run_path, "-a", "getpwent", "-d", "-n", "2"},
              env, d.log_out(), fifo);
    ASSERT_TRUE(wait_until(
        [&] { return query(d.socket(), "alice", "wonderland", "imap", "", 2000) == "OK"; }, 20000))
        << syslog();
    int answered = 0;
    for (int i = 0; i < 3000; ++i) {
        if (query(d.socket(), "alice", "wonderland", "imap", "", 5000) != "OK") break;
        ++answered;
    }
    EXPECT_EQ(answered, 3000);
    for (pid_t p : serving_processes_of(d)) {
        // fdinfo's flags are octal; O_NONBLOCK is 04000.
        std::string info = read_file("/proc/" + std::to_string(p) + "/fdinfo/2");
        size_t at = info.find("flags:");
        ASSERT_NE(at, std::string::npos) << info;
        long fl = std::stol(info.substr(at + 6), nullptr, 8);
        EXPECT_EQ(fl & O_NONBLOCK, 0) << info;
    }
    // Emptied, it takes lines again: the first one it gets is the count.
    std::string got;
    char buf[65536];
    while (read(reader, buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(query(d.socket(), "alice", "wonderland"), "OK");
    EXPECT_TRUE(wait_until([&] {
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got.find("response: OK") != std::string::npos;
    })) << got;
    const std::string tag = ":logger          : lines standard error could not take: ";
    size_t at = got.find(tag);
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_GT(std::stol(got.substr(at + tag.size())), 0);
    EXPECT_EQ(d.stop(), 0);
    close(reader);
}
