// testcredgated against the real daemon and against scripted servers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <ctime>

#include <string>
#include <thread>

#include "testkit.h"

using namespace testkit;

namespace {

// Listens on path; for each of `count` connections reads the request and
// sends `reply` raw, recording the request bytes.
struct ScriptedServer {
    std::string path;
    int fd = -1;
    std::thread th;
    // Written by the thread and holding only the latest request; a test must join th before it
    // reads this or connections.
    std::string last_request;
    int connections = 0;
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    ScriptedServer(const std::string &p, const std::string &reply, int count) : path(p) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // sa is zeroed and the copy stops one byte short, so the path stays terminated.
        strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        // reply and count are captured by value because the constructor's arguments are gone while
        // the thread runs. It also holds this, so the object must stay where it is.
        th = std::thread([this, reply, count] {
            for (int i = 0; i < count; ++i) {
                // Limits the wait for each connection to 10 s, so a client that never connects
                // cannot block the join for good.
                pollfd pf{fd, POLLIN, 0};
                if (poll(&pf, 1, 10000) <= 0) return;
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) return;
                ++connections;
                char buf[9000];
                ssize_t n = read(c, buf, sizeof buf);
                if (n > 0) last_request.assign(buf, static_cast<size_t>(n));
                if (write(c, reply.data(), reply.size()) < 0) {
                }
                // Closing right after the reply gives the client an end of file, which is how a
                // reply shorter than its announced length shows up as a read error.
                close(c);
            }
        });
    }
    ~ScriptedServer() {
        // join throws on a thread already joined, so a test that joins early has to put a new
        // thread in th first.
        th.join();
        close(fd);
    }
};

// Puts a two-byte length, high byte first, before the string: "bob" becomes 00 03 and three
// letters, an empty string just 00 00. Lengths above 65535 do not fit.
std::string counted(const std::string &s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

// A scripted IMAP server on 127.0.0.1: greets with `banner`, answers the
// first command line with `answer`, for `count` connections.
struct ScriptedImap {
    int fd = -1, port = 0;
    std::thread th;
    ScriptedImap(const std::string &banner, const std::string &answer, int count) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero, so the kernel picks a free port, and getsockname below reads it
        // back for the daemon's -O argument.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        EXPECT_EQ(listen(fd, 8), 0);
        th = std::thread([this, banner, answer, count] {
            for (int i = 0; i < count; ++i) {
                pollfd pf{fd, POLLIN, 0};
                if (poll(&pf, 1, 20000) <= 0) return;
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) return;
                if (write(c, banner.data(), banner.size()) < 0) {
                }
                std::string line;
                char ch;
                pollfd cf{c, POLLIN, 0};
                // Reads one byte at a time up to the first CRLF. A timeout, an error or end of
                // file also ends the loop, and the answer is sent all the same.
                while (line.find("\r\n") == std::string::npos && poll(&cf, 1, 10000) > 0 &&
                       read(c, &ch, 1) == 1)
                    line += ch;
                if (write(c, answer.data(), answer.size()) < 0) {
                }
                close(c);
            }
        });
    }
    ~ScriptedImap() {
        th.join();
        close(fd);
    }
};

RunResult client(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {build_path("TESTCREDGATED_BIN")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

}  // namespace

TEST(TestClient, AgainstTheRealDaemon) {
    // Lets this process collect the exit status of the daemon's detached master, which stop() is
    // checked for below.
    become_subreaper();
    TempDir acc("cga");
    NssFiles nss(acc.path);
    nss.write({{"alice", crypt_hash("wonderland"), ""}});
    Daemon d;
    d.env = nss.env();
    ASSERT_TRUE(d.start({"-a", "getpwent"}));
    // Three repeats give three lines, numbered from 0.
    RunResult ok = client({"-u", "alice", "-p", "wonderland", "-f", d.socket(), "-R", "3"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out, "0: OK \"Success.\"\n1: OK \"Success.\"\n2: OK \"Success.\"\n");
    RunResult no = client({"-u", "alice", "-p", "bad", "-f", d.socket()});
    // A refused login ends with 255, whereas a usage error ends with 1.
    EXPECT_EQ(no.code, 255);
    EXPECT_EQ(no.out, "0: NO \"authentication failed\"\n");
    // Over-long user: sent unchanged, refused by the daemon.
    RunResult lng = client({"-u", std::string(300, 'u'), "-p", "x", "-f", d.socket()});
    EXPECT_EQ(lng.code, 255);
    EXPECT_EQ(lng.out, "0: NO \"authentication failed\"\n");
    EXPECT_EQ(d.stop(), 0);
}

TEST(TestClient, RequestBytesDefaultsAndRepeats) {
    TempDir dir("cgc");
    {
        // Any text after "OK" is ignored. A repeat count of 0 still makes one attempt, as the
        // single output line and the connection count show.
        ScriptedServer s(dir.file("sock"), counted("OK whatever"), 1);
        RunResult r = client({"-u", "bob", "-p", "pw", "-f", s.path, "-R", "0"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "0: OK \"Success.\"\n");
        // The join makes the thread's records visible here; the empty thread then gives the
        // destructor something to join.
        s.th.join();
        s.th = std::thread([] {});
        // Neither -s nor -r was given, so the service defaults to "imap" and the realm is sent as
        // an empty field.
        EXPECT_EQ(s.last_request, counted("bob") + counted("pw") + counted("imap") + counted(""));
        EXPECT_EQ(s.connections, 1);
    }
    // bind fails on a path that exists, so the first server's socket file has to go before the
    // second one starts.
    unlink(dir.file("sock").c_str());
    {
        // "NOPE" counts as a refusal, since its first two characters are "NO". With two
        // connections, last_request holds the second request.
        ScriptedServer s(dir.file("sock"), counted("NOPE"), 2);
        RunResult r =
            client({"-u", "bob", "-p", "pw", "-s", "smtp", "-r", "lab", "-f", s.path, "-R", "2"});
        EXPECT_EQ(r.code, 255);
        EXPECT_EQ(r.out, "0: NO \"authentication failed\"\n1: NO \"authentication failed\"\n");
        s.th.join();
        s.th = std::thread([] {});
        EXPECT_EQ(s.last_request,
                  counted("bob") + counted("pw") + counted("smtp") + counted("lab"));
    }
}

TEST(TestClient, BadReplies) {
    TempDir dir("cgc");
    // Replies are raw here, with lengths given to the string constructor because they contain zero
    // bytes. In turn: one byte announced, too few for a verdict; none announced; 16 announced but
    // 8 sent; half of the length field; and 0x0800, that is 2048, matching 2 + 2046 bytes sent.
    struct Case {
        std::string reply, err, out;
        int code;
    } cases[] = {
        {std::string("\x00\x01", 2) + "O", "bad response from credgated\n", "0: ", 255},
        {std::string("\x00\x00", 2), "bad response from credgated\n", "0: ", 255},
        {std::string("\x00\x10", 2) + "OK short", "read failed\n", "0: ", 255},
        {std::string("\x00", 1), "size read failed\n", "0: ", 255},
        // Longer than 1024: judged by its first bytes.
        {std::string("\x08\x00", 2) + "OK" + std::string(2046, 'z'), "", "0: OK \"Success.\"\n", 0},
    };
    int i = 0;
    for (const auto &c : cases) {
        // A path of its own for each case, so no socket file has to be removed between servers.
        std::string path = dir.file("s" + std::to_string(i++));
        ScriptedServer s(path, c.reply, 1);
        RunResult r = client({"-u", "u", "-p", "p", "-f", path});
        EXPECT_EQ(r.code, c.code) << c.err;
        EXPECT_EQ(r.err, c.err);
        // The failing cases still print "0: ", as the number goes out before the reply is judged.
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(TestClient, UsageAndRefusedArguments) {
    TempDir dir("cgc");
    std::string bin = build_path("TESTCREDGATED_BIN");
    std::string usage = bin + ": usage: " + bin +
                        " -u username -p password\n              [-r realm] [-s servicename]\n"
                        "              [-f socket path] [-R repeatnum] [-v]\n";
    // The first element names its type because the bare braces after it give the compiler nothing
    // to deduce from. The cases are a missing password, a missing user, an unknown option, an
    // option without its value and a negative repeat count.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-u", "x"},
                                                 {"-p", "x"},
                                                 {"-u", "x", "-p", "y", "-q"},
                                                 {"-u", "x", "-p"},
                                                 {"-u", "x", "-p", "y", "-R", "-1"}}) {
        RunResult r = client(args);
        EXPECT_EQ(r.code, 1);
        // Compares from the usage line to the end, skipping whatever was printed before it. If the
        // line is missing, substr throws and the test fails.
        EXPECT_EQ(r.err.substr(r.err.find(bin + ": usage")), usage);
        EXPECT_EQ(r.out, "");
    }
    // The path has 108 characters, one more than fits in Linux's 108-byte sun_path with its
    // terminator.
    RunResult path = client({"-u", "x", "-p", "y", "-f", "/" + std::string(107, 'p')});
    EXPECT_EQ(path.code, 1);
    EXPECT_NE(path.err.find("socket path too long"), std::string::npos);
    // Each 5000-byte field would fit a two-byte length, yet the client itself refuses the request,
    // with 1 and not the 255 of a failed exchange.
    RunResult big = client({"-u", std::string(5000, 'u'), "-p", std::string(5000, 'p')});
    EXPECT_EQ(big.code, 1);
    EXPECT_NE(big.err.find("too long for one request"), std::string::npos);
    RunResult none = client({"-u", "x", "-p", "y", "-f", dir.file("nothing")});
    EXPECT_EQ(none.code, 255);
    EXPECT_EQ(none.out, "0: ");
    EXPECT_NE(none.err.find("connect() : No such file or directory"), std::string::npos)
        << none.err;
}

// A failed connect keeps the system's line and adds one naming the socket and
// the likely remedy: the socket directory's group to join when access is
// denied, a missing daemon when nothing is there or nothing listens.
TEST(TestClient, FailedConnectNamesSocketAndRemedy) {
    TempDir dir("cgc");
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
    // A socket file whose listener is gone: connect is refused.
    std::string stale = dir.file("stale");
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, stale.c_str(), sizeof sa.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        close(fd);
    }
    // A daemon's directory that only its group may enter; a caller outside it.
    std::string guarded = dir.file("guarded");
    ASSERT_EQ(mkdir(guarded.c_str(), 0750), 0);
    std::vector<std::string> outsider;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(guarded.c_str(), 0, 1), 0);  // the "daemon" group
        outsider = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    } else {
        ASSERT_EQ(chmod(guarded.c_str(), 0), 0);
    }
    ScriptedServer server(guarded + "/mux", counted("OK"), 0);
    struct stat st {};
    ASSERT_EQ(stat(guarded.c_str(), &st), 0);
    std::string group = getgrgid(st.st_gid) ? getgrgid(st.st_gid)->gr_name : "?";

    struct Case {
        std::string path;
        bool as_outsider, verbose;
        std::string system_line, hint;
    } cases[] = {
        {dir.file("nothing"), false, false, "connect() : No such file or directory\n",
         "no daemon listens on " + dir.file("nothing") + ": start credgated"},
        {stale, false, false, "connect() : Connection refused\n",
         "no daemon listens on " + stale + ": start credgated"},
        {stale, false, true, "connect(" + stale + "): Connection refused\n",
         "no daemon listens on " + stale + ": start credgated"},
        {guarded + "/mux", true, false, "connect() : Permission denied\n",
         "no access to " + guarded + "/mux: join the group " + group + " (the group of " + guarded +
             ")"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = c.as_outsider ? outsider : std::vector<std::string>{};
        argv.push_back(build_path("TESTCREDGATED_BIN"));
        for (const char *a : {"-u", "x", "-p", "y", "-f"}) argv.push_back(a);
        argv.push_back(c.path);
        if (c.verbose) argv.push_back("-v");
        RunResult r = run(argv);
        EXPECT_EQ(r.code, 255) << c.path;
        EXPECT_EQ(r.out, c.verbose ? "0: \n" : "0: ") << c.path;
        // The specified line, then exactly one line of advice.
        EXPECT_EQ(r.err.substr(0, c.system_line.size()), c.system_line) << r.err;
        std::string rest = r.err.substr(std::min(r.err.size(), c.system_line.size()));
        EXPECT_EQ(rest.rfind("testcredgated: " + c.hint, 0), 0u) << r.err;
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << r.err;
    }
}

// -v: the daemon's own reason after the outcome line, each mechanism's
// refusal as the daemon words it; errors on a line of their own.
TEST(TestClient, VerboseShowsTheDaemonsReply) {
    become_subreaper();
    TempDir acc("cga");
    NssFiles nss(acc.path);
    long today = static_cast<long>(time(nullptr) / 86400);
    nss.write({{"alice", crypt_hash("wonderland"), ""},
               {"sam", "x",
                "sam:" + crypt_hash("Shadow-Pine-4") + ":" + std::to_string(today) +
                    ":0:99999:7::" + std::to_string(today - 2) + ":"}});
    Daemon pw, sh, pam, rimap;
    pw.env = sh.env = nss.env();
    ASSERT_TRUE(pw.start({"-a", "getpwent", "-n", "1"})) << pw.stderr_text();
    ASSERT_TRUE(sh.start({"-a", "shadow", "-n", "1"})) << sh.stderr_text();

    std::string services = pam.dir.file("pam.d"), passdb = pam.dir.file("passdb");
    mkdir(services.c_str(), 0755);
    mkdir(pam.dir.file("pamrt").c_str(), 0755);
    write_file(passdb, "cgonly:Ocean-Birch-77:imap\ncgonly:Ocean-Birch-77:denyacct\n");
    std::string m = build_path("PAM_MATRIX_MODULE") + " passdb=" + passdb;
    write_file(services + "/imap", "auth required " + m + "\naccount required " + m + "\n");
    write_file(services + "/denyacct", "auth required " + m + "\naccount required " +
                                           build_path("PAM_CGTEST_MODULE") + " mode=deny\n");
    pam.env = {"LD_PRELOAD=" + build_path("PAM_WRAPPER_LIB") + ":" + build_path("SYSLOG_SHIM_LIB"),
               "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services,
               "PAM_WRAPPER_RUNTIME_DIR=" + pam.dir.file("pamrt")};
    ASSERT_TRUE(pam.start({"-a", "pam", "-n", "1"})) << pam.stderr_text();

    ScriptedImap imap("* OK [CAPABILITY IMAP4rev1] ready\r\n",
                      "credgated NO [AUTHENTICATIONFAILED] failed\r\n", 1);
    ASSERT_TRUE(rimap.start({"-a", "rimap", "-O", "127.0.0.1/" + std::to_string(imap.port)}))
        << rimap.stderr_text() << rimap.syslog_text();

    TempDir dir("cgc");
    ScriptedServer odd(dir.file("odd"), counted("NO bad\x01\nline\x1b[2J"), 1);

    struct Case {
        std::string socket, user, password, service, reply;
    } cases[] = {
        {pw.socket(), "alice", "wonderland", "imap", "OK"},
        {pw.socket(), "alice", "wrong", "imap", "NO Incorrect password"},
        {pw.socket(), "nosuchuser", "x", "imap", "NO Invalid username"},
        {sh.socket(), "sam", "Shadow-Pine-4", "imap", "NO Account expired"},
        {sh.socket(), "sam", "wrong", "imap", "NO Incorrect password"},
        {pam.socket(), "cgonly", "Ocean-Birch-77", "imap", "OK"},
        {pam.socket(), "cgonly", "Ocean-Birch-78", "imap", "NO PAM auth error"},
        {pam.socket(), "cgonly", "Ocean-Birch-77", "denyacct", "NO PAM acct error"},
        {rimap.socket(), "alice", "wrong", "imap", "NO remote server rejected your credentials"},
        // Control bytes from the other end are escaped, never passed to the terminal.
        {odd.path, "u", "p", "imap", "NO bad\\x01\\x0aline\\x1b[2J"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user + " " + c.password + " " + c.service);
        RunResult r =
            client({"-v", "-u", c.user, "-p", c.password, "-s", c.service, "-f", c.socket});
        bool ok = c.reply.rfind("OK", 0) == 0;
        EXPECT_EQ(r.code, ok ? 0 : 255) << r.err;
        EXPECT_EQ(r.out, std::string("0: ") +
                             (ok ? "OK \"Success.\"\n" : "NO \"authentication failed\"\n") +
                             "reply: " + c.reply + "\n");
    }
    // Without -v only the outcome line.
    RunResult quiet = client({"-u", "alice", "-p", "wrong", "-f", pw.socket()});
    EXPECT_EQ(quiet.out, "0: NO \"authentication failed\"\n");

    // Errors: the number line is ended, the connect error names the socket.
    RunResult none = client({"-v", "-u", "x", "-p", "y", "-f", dir.file("nothing"), "-R", "2"});
    EXPECT_EQ(none.code, 255);
    EXPECT_EQ(none.out, "0: \n1: \n");
    std::string once = "connect(" + dir.file("nothing") + "): No such file or directory\n" +
                       "testcredgated: no daemon listens on " + dir.file("nothing") +
                       ": start credgated, or name its socket with -f\n";
    EXPECT_EQ(none.err, once + once);
    ScriptedServer bad(dir.file("bad"), std::string("\x00\x01", 2) + "O", 1);
    RunResult br = client({"-v", "-u", "x", "-p", "y", "-f", bad.path});
    EXPECT_EQ(br.out, "0: \n");
    EXPECT_EQ(br.err, "bad response from credgated\n");

    for (Daemon *d : {&pw, &sh, &pam, &rimap}) EXPECT_EQ(d->stop(), 0);
    EXPECT_TRUE(wait_until([&] {
        int in_use = 0;
        remove_pam_wrapper_copies(passdb, &in_use);
        return in_use == 0;
    }));
}

TEST(TestClient, PasswordIsHiddenFromTheArgumentVector) {
    TempDir dir("cgc");
    // A listener that never accepts: the client waits for its reply.
    std::string path = dir.file("sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // The kernel completes connections up to the backlog without an accept, so the client
    // connects, sends its request and then stays blocked, leaving time to look at it.
    ASSERT_EQ(listen(fd, 4), 0);
    pid_t pid = spawn({build_path("TESTCREDGATED_BIN"), "-u", "u", "-p", "s3cr3tpw", "-f", path},
                      {}, dir.file("out"), dir.file("err"));
    std::string cmdline;
    EXPECT_TRUE(wait_until([&] {
        cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        // Requiring "-f" as well keeps an empty or unreadable command line from passing as one
        // with the password hidden.
        return cmdline.find("-f") != std::string::npos &&
               cmdline.find("s3cr3tpw") == std::string::npos;
    })) << cmdline;
    // No reply will come, so the client has to be killed.
    kill_hard(pid);
    close(fd);
}
