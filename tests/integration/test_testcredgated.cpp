// testcredgated against the real daemon and against scripted servers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
    std::string last_request;
    int connections = 0;
    ScriptedServer(const std::string &p, const std::string &reply, int count) : path(p) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        th = std::thread([this, reply, count] {
            for (int i = 0; i < count; ++i) {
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
                close(c);
            }
        });
    }
    ~ScriptedServer() {
        th.join();
        close(fd);
    }
};

std::string counted(const std::string &s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

RunResult client(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {build_path("TESTCREDGATED_BIN")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

}  // namespace

TEST(TestClient, AgainstTheRealDaemon) {
    become_subreaper();
    TempDir acc("cga");
    NssFiles nss(acc.path);
    nss.write({{"alice", crypt_hash("wonderland"), ""}});
    Daemon d;
    d.env = nss.env();
    ASSERT_TRUE(d.start({"-a", "getpwent"}));
    RunResult ok = client({"-u", "alice", "-p", "wonderland", "-f", d.socket(), "-R", "3"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out, "0: OK \"Success.\"\n1: OK \"Success.\"\n2: OK \"Success.\"\n");
    RunResult no = client({"-u", "alice", "-p", "bad", "-f", d.socket()});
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
        ScriptedServer s(dir.file("sock"), counted("OK whatever"), 1);
        RunResult r = client({"-u", "bob", "-p", "pw", "-f", s.path, "-R", "0"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "0: OK \"Success.\"\n");
        s.th.join();
        s.th = std::thread([] {});
        EXPECT_EQ(s.last_request, counted("bob") + counted("pw") + counted("imap") + counted(""));
        EXPECT_EQ(s.connections, 1);
    }
    unlink(dir.file("sock").c_str());
    {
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
        std::string path = dir.file("s" + std::to_string(i++));
        ScriptedServer s(path, c.reply, 1);
        RunResult r = client({"-u", "u", "-p", "p", "-f", path});
        EXPECT_EQ(r.code, c.code) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(TestClient, UsageAndRefusedArguments) {
    TempDir dir("cgc");
    std::string bin = build_path("TESTCREDGATED_BIN");
    std::string usage = bin + ": usage: " + bin +
                        " -u username -p password\n              [-r realm] [-s servicename]\n"
                        "              [-f socket path] [-R repeatnum]\n";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-u", "x"},
                                                 {"-p", "x"},
                                                 {"-u", "x", "-p", "y", "-q"},
                                                 {"-u", "x", "-p"},
                                                 {"-u", "x", "-p", "y", "-R", "-1"}}) {
        RunResult r = client(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.substr(r.err.find(bin + ": usage")), usage);
        EXPECT_EQ(r.out, "");
    }
    RunResult path = client({"-u", "x", "-p", "y", "-f", "/" + std::string(107, 'p')});
    EXPECT_EQ(path.code, 1);
    EXPECT_NE(path.err.find("socket path too long"), std::string::npos);
    RunResult big = client({"-u", std::string(5000, 'u'), "-p", std::string(5000, 'p')});
    EXPECT_EQ(big.code, 1);
    EXPECT_NE(big.err.find("too long for one request"), std::string::npos);
    RunResult none = client({"-u", "x", "-p", "y", "-f", dir.file("nothing")});
    EXPECT_EQ(none.code, 255);
    EXPECT_EQ(none.out, "0: ");
    EXPECT_NE(none.err.find("connect() : No such file or directory"), std::string::npos)
        << none.err;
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
    ASSERT_EQ(listen(fd, 4), 0);
    pid_t pid = spawn({build_path("TESTCREDGATED_BIN"), "-u", "u", "-p", "s3cr3tpw", "-f", path},
                      {}, dir.file("out"), dir.file("err"));
    std::string cmdline;
    EXPECT_TRUE(wait_until([&] {
        cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        return cmdline.find("-f") != std::string::npos &&
               cmdline.find("s3cr3tpw") == std::string::npos;
    })) << cmdline;
    kill_hard(pid);
    close(fd);
}
