// libmechkit's SCRAM against an independent implementation (Authen::SCRAM,
// driven by scram_peer.pl) on both sides, and its CRAM-MD5 server against a
// response computed by another language's standard HMAC.
#include "mechkit_test_support.h"
#include "testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A user as each side knows it: the password we keep and the one the other
// side uses, which SASLprep makes the same (RFC 4013's examples), or not.
struct Cred {
    const char *user, *ours, *theirs, *wrong;
};
const Cred CREDS[] = {
    {"user", "pencil", "pencil", "pen"},
    {"j\xc3\xbcrgen", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f", "gru\xc3\x9f"},
    {"nine", "\xe2\x85\xa8", "IX", "I X"},                       // U+2168 is IX after NFKC
    {"hyphen", "I\xc2\xadX", "IX", "I-X"},                       // the soft hyphen maps to nothing
    {"\xd1\x8e\xd0\xb7\xd0\xb5\xd1\x80", "\xc2\xaa", "a", "b"},  // U+00AA is a
};

// A peer process talking one message a line over two pipes.
struct Peer {
    // Stays -1 when a pipe cannot be made, so the destructor then has no process to wait for, and
    // the descriptors below stay -1 too.
    pid_t pid = -1;
    int to = -1, from = -1;
    std::string pending;

    // Forks and puts the pipe ends on the child's standard input and output. The dup2 copies lose
    // the close-on-exec flag and survive execvp, while the original pipe descriptors close there.
    explicit Peer(const std::vector<std::string> &argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // execvp needs an array ended by a null pointer. The pointers borrow from argv, which
            // stays alive until the new program replaces the child.
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers
            // inherited from the test process.
            _exit(127);
        }
        // The parent must drop the child's ends: with out[1] still open here, a read from an ended
        // peer would never report end of file.
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
    }
    // The pipes are closed before the wait, so a peer blocked on its input sees end of file and
    // can end by itself; kill_hard is the fallback.
    ~Peer() {
        if (to >= 0) close(to);
        if (from >= 0) close(from);
        if (pid > 0) {
            if (testkit::wait_exit(pid, 5000) == -1) testkit::kill_hard(pid);
        }
    }
    // A short write counts as a failure. The fatal assertion only leaves this function, so the
    // caller goes on and fails at its next receive.
    void send(const std::string &line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(to, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next line, or "" after 30 s or at end of file.
    std::string receive() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A read may bring half a line or several. After "ab\ncd" the call returns "ab" and keeps
        // "cd" in pending for the next one.
        while (pending.find('\n') == std::string::npos) {
            // Worked out again on each pass, so many small reads share one 30 s limit instead of
            // each getting their own.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{from, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return "";
            char buf[4096];
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0) return "";
            pending.append(buf, static_cast<size_t>(n));
        }
        size_t nl = pending.find('\n');
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
    }
};

class Interop : public ::testing::Test {
  protected:
    testkit::TempDir dir{"sci"};
    mktest::App app;
    mechkit_conn *server = nullptr;
    void SetUp() override {
        app.plugin_path = testkit::build_path("MECHKIT_TEST_PLUGIN_DIR");
        app.credvault_path = dir.file("credvault2");
        ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
        ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
        ASSERT_EQ(sasl_server_new("imap", "h", "lab", nullptr, nullptr, nullptr, 0, &server),
                  MECHKIT_OK);
        for (const Cred &c : CREDS)
            ASSERT_EQ(sasl_setpass(server, c.user, c.ours, static_cast<unsigned>(strlen(c.ours)),
                                   nullptr, 0, 0),
                      MECHKIT_OK)
                << c.user;
    }
    void TearDown() override {
        sasl_dispose(&server);
        sasl_done();
    }
    std::vector<std::string> peer(const char *role, const char *digest, const char *user,
                                  const char *pass) {
        return {"perl", testkit::build_path("SCRAM_PEER"), role, digest, user, pass};
    }
};

struct Kind {
    const char *mech, *digest;
};
// The library is asked by mechanism name, the perl script by digest name, so each pair must stay
// in step.
const Kind KINDS[] = {{"SCRAM-SHA-1", "SHA-1"}, {"SCRAM-SHA-256", "SHA-256"}};

TEST_F(Interop, IndependentClientAgainstOurServer) {
    for (const Kind &k : KINDS) {
        for (const Cred &c : CREDS)
            for (bool right : {true, false}) {
                Peer p(peer("client", k.digest, c.user, right ? c.theirs : c.wrong));
                std::string first = p.receive();
                ASSERT_EQ(first.substr(0, 5), "n,,n=") << k.mech;
                const char *out = nullptr;
                unsigned outlen = 0;
                ASSERT_EQ(sasl_server_start(server, k.mech, first.data(),
                                            static_cast<unsigned>(first.size()), &out, &outlen),
                          MECHKIT_CONTINUE)
                    << sasl_errdetail(server);
                p.send(std::string(out, outlen));
                std::string final_msg = p.receive();
                ASSERT_EQ(final_msg.substr(0, 7), "c=biws,") << final_msg;
                int r = sasl_server_step(server, final_msg.data(),
                                         static_cast<unsigned>(final_msg.size()), &out, &outlen);
                if (right) {
                    ASSERT_EQ(r, MECHKIT_OK)
                        << k.mech << " " << c.user << ": " << sasl_errdetail(server);
                    p.send(std::string(out, outlen));
                    EXPECT_EQ(p.receive(), "OK") << k.mech;  // it checked our signature
                } else {
                    EXPECT_EQ(r, MECHKIT_REJECTED) << k.mech;
                    p.send("e=invalid-proof");
                    EXPECT_EQ(p.receive().substr(0, 4), "FAIL") << k.mech;
                }
            }
    }
}

TEST_F(Interop, OurClientAgainstIndependentServer) {
    for (const Kind &k : KINDS) {
        for (const Cred &c : CREDS)
            for (bool right : {true, false}) {
                Peer p(peer("server", k.digest, c.user, c.theirs));
                struct Creds {
                    std::string name, pass;
                } creds{c.user, right ? c.ours : c.wrong};
                auto value = +[](void *c, int id, const char **result, unsigned *len) {
                    auto *cr = static_cast<Creds *>(c);
                    const std::string &v = id == MECHKIT_CB_AUTH_NAME ? cr->name : cr->pass;
                    *result = v.c_str();
                    *len = static_cast<unsigned>(v.size());
                    return MECHKIT_OK;
                };
                const mechkit_callback cbs[] = {
                    {MECHKIT_CB_AUTH_NAME, reinterpret_cast<mechkit_cb_fn>(value), &creds},
                    {MECHKIT_CB_PASSWORD, reinterpret_cast<mechkit_cb_fn>(value), &creds},
                    {MECHKIT_CB_END, nullptr, nullptr}};
                mechkit_conn *client = nullptr;
                ASSERT_EQ(sasl_client_new("imap", "h", nullptr, nullptr, cbs, 0, &client),
                          MECHKIT_OK);
                const char *out = nullptr;
                unsigned outlen = 0;
                ASSERT_EQ(sasl_client_start(client, k.mech, nullptr, &out, &outlen, nullptr),
                          MECHKIT_CONTINUE);
                p.send(std::string(out, outlen));
                std::string sfirst = p.receive();
                ASSERT_EQ(sfirst.substr(0, 2), "r=") << sfirst;
                ASSERT_EQ(
                    sasl_client_step(client, sfirst.data(), static_cast<unsigned>(sfirst.size()),
                                     nullptr, &out, &outlen),
                    MECHKIT_CONTINUE)
                    << sasl_errdetail(client);
                p.send(std::string(out, outlen));
                std::string sfinal = p.receive();
                if (right) {
                    ASSERT_EQ(sfinal.substr(0, 2), "v=")
                        << k.mech << " " << c.user << ": " << sfinal;
                    EXPECT_EQ(sasl_client_step(client, sfinal.data(),
                                               static_cast<unsigned>(sfinal.size()), nullptr, &out,
                                               &outlen),
                              MECHKIT_OK)
                        << sasl_errdetail(client);
                } else {
                    EXPECT_EQ(sfinal.substr(0, 4), "FAIL") << k.mech;
                }
                sasl_dispose(&client);
            }
    }
}

// In the RFC's lower-case hex and in the upper case some clients send.
TEST_F(Interop, CramMd5AgainstAnotherLanguagesHmac) {
    ASSERT_EQ(sasl_setpass(server, "tim", "tanstaaftanstaaf", 16, nullptr, 0, 0), MECHKIT_OK);
    for (const char *shape : {"lower", "upper"})
        for (bool right : {true, false}) {
            const char *out = nullptr;
            unsigned outlen = 0;
            // The server speaks first in CRAM-MD5, so there is no initial response and the call
            // yields the challenge.
            ASSERT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &out, &outlen),
                      MECHKIT_CONTINUE);
            // Copied because the step below writes to out and outlen again.
            std::string challenge(out, outlen);
            // The script takes the key, the challenge and the name of a string method, "lower" or
            // "upper", that it applies to the hex digest. It prints "tim", a space and the digest
            // with no newline, since a trailing byte would become part of the response. The wrong
            // key is the first half of the right one.
            auto py = testkit::run(
                {"/usr/bin/env", "python3", "-c",
                 "import hmac,hashlib,sys;"
                 "d=hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), hashlib.md5).hexdigest();"
                 "print('tim', getattr(d, sys.argv[3])(), end='')",
                 right ? "tanstaaftanstaaf" : "tanstaaf", challenge, shape});
            ASSERT_EQ(py.code, 0) << py.err;
            EXPECT_EQ(sasl_server_step(server, py.out.data(), static_cast<unsigned>(py.out.size()),
                                       &out, &outlen),
                      right ? MECHKIT_OK : MECHKIT_REJECTED)
                << py.out;
        }
}

}  // namespace
