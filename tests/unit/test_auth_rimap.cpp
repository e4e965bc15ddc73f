// The rimap mechanism in process against a scripted IMAP server on loopback:
// each case sets what the server says and when, and the verdict, the command
// it received and the system-log lines are checked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth_rimap.h"
#include "outcome.h"
#include "runtime.h"
#include "testkit.h"
#include "utils.h"

using namespace testkit;

namespace {

// One step of the server's script.
struct Step {
    enum Kind { Send, Drip, Pause, ReadLine, Echo, Close } kind;
    std::string text;
    int ms = 0;
};
Step send(std::string t) { return {Step::Send, std::move(t)}; }
// Sends text one byte every ms milliseconds.
Step drip(std::string t, int ms) { return {Step::Drip, std::move(t), ms}; }
Step pause(int ms) { return {Step::Pause, "", ms}; }
Step read_line() { return {Step::ReadLine, ""}; }
Step echo(std::string prefix) { return {Step::Echo, std::move(prefix)}; }
Step close_conn() { return {Step::Close, ""}; }

// A greeting that lists the server's capabilities, so no CAPABILITY
// command goes before LOGIN.
const std::string HI = "* OK [CAPABILITY IMAP4rev1] hi\r\n";

// Serves one connection by its script, then holds it open until the client
// closes. Runs in a thread that never takes the client's SIGALRM or SIGPIPE.
class ScriptServer {
  public:
    // On 127.0.0.1, or on ::1 when ipv6.
    explicit ScriptServer(std::vector<Step> steps, bool ipv6 = false) : steps_(std::move(steps)) {
        lfd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        sockaddr_in6 a6{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        auto *sa = ipv6 ? reinterpret_cast<sockaddr *>(&a6) : reinterpret_cast<sockaddr *>(&a);
        socklen_t len = ipv6 ? sizeof a6 : sizeof a;
        EXPECT_EQ(bind(lfd_, sa, len), 0);
        EXPECT_EQ(listen(lfd_, 4), 0);
        getsockname(lfd_, sa, &len);
        port_ = ntohs(ipv6 ? a6.sin6_port : a.sin_port);
        sigset_t s, old;
        sigemptyset(&s);
        sigaddset(&s, SIGALRM);
        sigaddset(&s, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &s, &old);
        thread_ = std::thread([this] { serve(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~ScriptServer() { finish(); }
    int port() const { return port_; }
    // Stops the server; what it received, and how many connections it took.
    std::string finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (lfd_ >= 0) close(lfd_);
        lfd_ = -1;
        return received_;
    }
    int accepted() const { return accepted_; }

  private:
    void serve() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) return;
        ++accepted_;
        std::string last;
        for (const Step &s : steps_) {
            if (s.kind == Step::Send || s.kind == Step::Echo) {
                std::string out = s.kind == Step::Send ? s.text : s.text + last + "\r\n";
                send_all(fd, out);
            } else if (s.kind == Step::Drip) {
                for (char ch : s.text) {
                    if (stop_ || !send_all(fd, std::string(1, ch))) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                }
            } else if (s.kind == Step::Pause) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            } else if (s.kind == Step::ReadLine) {
                last = read_until(fd, "\r\n");
                received_ += last + "\r\n";
            } else {
                close(fd);
                return;
            }
        }
        read_until(fd, "");  // to the client's close
        close(fd);
    }
    static bool send_all(int fd, const std::string &s) {
        for (size_t o = 0; o < s.size();) {
            ssize_t n = ::send(fd, s.data() + o, s.size() - o, MSG_NOSIGNAL);
            if (n <= 0) return false;
            o += static_cast<size_t>(n);
        }
        return true;
    }
    // Bytes up to the terminator (not included), or to end of stream; the
    // deadline keeps a broken client from hanging the test.
    std::string read_until(int fd, const std::string &term) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!term.empty() && got.size() >= term.size() &&
                got.compare(got.size() - term.size(), term.size(), term) == 0)
                return got.substr(0, got.size() - term.size());
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char c;
            if (recv(fd, &c, 1, 0) != 1) break;
            got += c;
        }
        return got;
    }

    std::vector<Step> steps_;
    int lfd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::string received_;
};

// How many system-log lines read exactly "<priority> <our pid> <message>".
int log_lines(const std::string &text, int priority, const std::string &message) {
    std::string want = std::to_string(priority) + " " + std::to_string(getpid()) + " " + message;
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, end - at, want) == 0) ++n;
        at = end + 1;
    }
    return n;
}

class Rimap : public ::testing::Test {
  protected:
    TempDir dir{"cgr"};
    std::string log_path = dir.file("syslog");

    void SetUp() override {
        setenv("CREDGATED_SYSLOG_FILE", log_path.c_str(), 1);
        flags |= FLAG_VERBOSE;
    }
    void TearDown() override {
        auth_rimap_reset();
        free(mech_option);
        mech_option = nullptr;
        unsetenv("CREDGATED_SYSLOG_FILE");
        flags &= ~FLAG_VERBOSE;
        auth_rimap_set_bounds_for_tests(0, 0);
    }
    int init(const std::string &option) {
        auth_rimap_reset();
        free(mech_option);
        mech_option = strdup(option.c_str());
        return auth_rimap_init();
    }
    // Runs one verification; checks that no alarm is left behind and that
    // an alarm would still find the no-op handler.
    std::string verify(const std::string &login, const std::string &password) {
        auth_take_cause();
        char *v = auth_rimap(login.c_str(), password.c_str(), "imap", "");
        cause = auth_take_cause();
        EXPECT_EQ(alarm(0), 0u) << "alarm left armed";
        struct sigaction cur {};
        sigaction(SIGALRM, nullptr, &cur);
        EXPECT_EQ(cur.sa_handler, sig_null);
        std::string out = v ? v : "<null>";
        free(v);
        return out;
    }
    std::string log() const { return read_file(log_path); }
    // The class the last verification named for its refusal.
    auth_cause cause = CAUSE_NONE;
};

TEST(RimapQuote, EscapesBothQuotedSpecials) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"", "\"\""},
        {"bob", "\"bob\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"\"\\\\\"", "\"\\\"\\\\\\\\\\\"\""},
        {"b\xc3\xb6rk x", "\"b\xc3\xb6rk x\""},
    };
    for (const auto &c : cases) {
        char *q = qstring(c.in);
        ASSERT_NE(q, nullptr);
        EXPECT_STREQ(q, c.want) << c.in;
        free(q);
    }
}

// The line reader on a descriptor: each line in turn, ended by LF, CR LF, a
// lone CR or a NUL, no more than the line limit kept of each; then nothing.
TEST(RimapReply, LinesOfWhatArrives) {
    std::string long_line = "* OK " + std::string(1500, 'x');
    struct Case {
        std::string in;
        std::vector<std::string> lines;
    } cases[] = {
        {"* OK ready\r\n* extra\r\n", {"* OK ready", "* extra"}},
        {"* OK bare-lf\nnext", {"* OK bare-lf", "next"}},
        {"* OK bare-cr\rnext", {"* OK bare-cr", "next"}},
        {"a\r\rb\r", {"a", "", "b"}},
        {std::string("nul\0after\n", 10), {"nul", "after"}},
        {"no terminator", {"no terminator"}},
        {"", {}},
        {"\r\nafter an empty line", {"", "after an empty line"}},
        {long_line + "\r\nnext\r\n", {long_line.substr(0, RIMAP_REPLY_MAX), "next"}},
    };
    signal(SIGALRM, sig_null);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(write(sv[1], c.in.data(), c.in.size()), static_cast<ssize_t>(c.in.size()));
        close(sv[1]);
        rimap_reader r({sv[0], nullptr});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buf[RIMAP_REPLY_MAX + 1];
        for (const std::string &want : c.lines) {
            bool cut = false;
            ssize_t n = rimap_read_line(r, buf, deadline, &cut);
            EXPECT_EQ(n, static_cast<ssize_t>(want.size()));
            EXPECT_EQ(std::string(buf), want);
            EXPECT_EQ(cut, want.size() == RIMAP_REPLY_MAX);
        }
        EXPECT_EQ(rimap_read_line(r, buf, deadline), 0);
        EXPECT_TRUE(r.closed);
        close(sv[0]);
    }
}

TEST_F(Rimap, InitialisationErrors) {
    EXPECT_EQ(auth_rimap_init(), -1);
    EXPECT_EQ(log_lines(log(), LOG_ERR, "rimap_init: no hostname specified"), 1);
    EXPECT_EQ(init("no-such-host.test/imap"), -1);
    EXPECT_EQ(count_lines(log(), "auth_rimap_init: getaddrinfo no-such-host.test/imap: "), 1)
        << log();
    EXPECT_EQ(init("127.0.0.1/no-such-service"), -1);
    EXPECT_EQ(count_lines(log(), "auth_rimap_init: getaddrinfo 127.0.0.1/no-such-service: "), 1);
    // The option is split in place: only the host part is left.
    ASSERT_EQ(init("127.0.0.9/1"), 0);
    EXPECT_STREQ(mech_option, "127.0.0.9");
}

// Without "/" the service is "imap"; nothing listens on 127.0.0.9.
TEST_F(Rimap, DefaultServiceAndNoAddressConnects) {
    ASSERT_EQ(init("127.0.0.9"), 0);
    EXPECT_EQ(verify("bob", "pw"), "NO [ALERT] Couldn't contact remote authentication server");
    EXPECT_EQ(cause, CAUSE_BACKEND);
    std::string l = log();
    EXPECT_EQ(log_lines(l, LOG_WARNING,
                        "auth_rimap: connect 127.0.0.9[127.0.0.9]/143: Connection refused"),
              1)
        << l;
    EXPECT_EQ(count_lines(l, "auth_rimap: couldn't connect to 127.0.0.9/143"), 1);
}

// imap-pair.test has two addresses in the NSS wrapper's hosts file: the first
// refuses, the second is the server.
TEST_F(Rimap, RefusedFirstAddressThenTheNext) {
    ScriptServer s({send(HI), read_line(), send("credgated OK in\r\n"), close_conn()});
    ASSERT_EQ(init("imap-pair.test/" + std::to_string(s.port())), 0);
    EXPECT_EQ(verify("bob", "pw"), "OK remote authentication successful");
    EXPECT_EQ(s.finish(), "credgated LOGIN \"bob\" \"pw\"\r\n");
    EXPECT_EQ(count_lines(log(), "auth_rimap: connect imap-pair.test[127.0.0.2]/" +
                                     std::to_string(s.port()) + ": Connection refused"),
              1)
        << log() << " (is the NSS wrapper preloaded?)";
}

struct Exchange {
    const char *name;
    std::vector<Step> steps;
    std::string want;      // verdict
    std::string sent;      // what the server must have received
    int priority;          // of a line the system log must hold once
    std::string log_line;  // its message, or empty for none
};

TEST_F(Rimap, ServerReplies) {
    const std::string cmd = "credgated LOGIN \"bob\" \"pw\"\r\n";
    const std::string unexpected =
        "NO [ALERT] Unexpected response from remote authentication server";
    const std::string unavailable =
        "NO [ALERT] The remote authentication server is currently unavailable";
    const std::string pad(1500, 'x');
    const Exchange cases[] = {
        {"tagged OK",
         {send(HI), read_line(), send("credgated OK done\r\n"), close_conn()},
         "OK remote authentication successful",
         cmd,
         LOG_DEBUG,
         "auth_rimap: [bob] credgated OK done"},
        {"tagged NO",
         {send(HI), read_line(), send("credgated NO [AUTHENTICATIONFAILED] no\r\n"), close_conn()},
         "NO remote server rejected your credentials",
         cmd,
         LOG_DEBUG,
         "auth_rimap: [bob] credgated NO [AUTHENTICATIONFAILED] no"},
        {"BYE greeting", {send("* BYE going away\r\n"), close_conn()}, unavailable, "", 0, ""},
        {"NO greeting", {send("* NO busy\r\n")}, unavailable, "", 0, ""},
        {"PREAUTH greeting",
         {send("* PREAUTH welcome\r\n"), close_conn()},
         unexpected,
         "",
         LOG_WARNING,
         "auth_rimap: unexpected response during initial handshake: * PREAUTH welcome"},
        {"greeting split across packets, a second line with its end",
         {send("* O"), pause(300), send("K [CAPABILITY IMAP4rev1] hi\r\n* more\r\n"), read_line(),
          send("credgated OK\r\n"), close_conn()},
         "OK remote authentication successful",
         cmd,
         0,
         ""},
        {"untagged line before the tagged answer: skipped",
         {send(HI), read_line(), send("* CAPABILITY IMAP4rev1\r\ncredgated OK\r\n"), close_conn()},
         "OK remote authentication successful",
         cmd,
         LOG_DEBUG,
         "auth_rimap: untagged: * CAPABILITY IMAP4rev1"},
        {"tagged BAD",
         {send(HI), read_line(), send("credgated BAD parse\r\n"), close_conn()},
         unexpected,
         cmd,
         LOG_WARNING,
         "auth_rimap: unexpected response to auth request: credgated BAD parse"},
        {"empty answer",
         {send(HI), read_line(), close_conn()},
         unexpected,
         cmd,
         LOG_WARNING,
         "auth_rimap: unexpected response to auth request: "},
        {"answer over the reply limit",
         {send(HI), read_line(), send("credgated OK " + pad + "\r\n"), close_conn()},
         "OK remote authentication successful",
         cmd,
         LOG_DEBUG,
         "auth_rimap: [bob] " + ("credgated OK " + pad).substr(0, RIMAP_REPLY_MAX)},
        {"greeting over the reply limit: its rest is not taken for the answer",
         {send(HI.substr(0, 28) + pad + "\r\n"), read_line(), send("credgated OK\r\n"),
          close_conn()},
         "OK remote authentication successful",
         cmd,
         0,
         ""},
        {"greeting filling the reply limit, its line end in a later packet",
         {send(HI.substr(0, 28) + pad.substr(0, RIMAP_REPLY_MAX - 28)), pause(200), send("\r\n"),
          read_line(), send("credgated OK\r\n"), close_conn()},
         "OK remote authentication successful",
         cmd,
         0,
         ""},
        {"control bytes in a logged line are escaped",
         {send(HI), read_line(), send("credgated \x1b[2J\tX\r\n"), close_conn()},
         unexpected,
         cmd,
         LOG_WARNING,
         "auth_rimap: unexpected response to auth request: credgated \\x1b[2J\\x09X"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(log_path, "");
        ScriptServer s(c.steps);
        ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
        EXPECT_EQ(verify("bob", "pw"), c.want);
        // Only the tagged NO is the server's verdict on the password.
        if (c.want.rfind("NO", 0) == 0) {
            EXPECT_EQ(cause, c.want == "NO remote server rejected your credentials"
                                 ? CAUSE_DENIED
                                 : CAUSE_BACKEND);
        }
        EXPECT_EQ(s.finish(), c.sent);
        if (!c.log_line.empty()) {
            EXPECT_EQ(log_lines(log(), c.priority, c.log_line), 1) << log();
        }
    }
}

TEST_F(Rimap, ServerClosesBeforeReadingTheCommand) {
    ScriptServer s({send(HI), close_conn()});
    ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
    // The command may still be written into the socket; the answer then is
    // end of stream or a reset, never a success, and the process lives on.
    std::string v = verify("bob", "pw");
    EXPECT_TRUE(v == "NO [ALERT] Unexpected response from remote authentication server" ||
                v == "NO [ALERT] credgated internal error")
        << v;
}

// The command carries the password quoted; no log line holds it, the verbose
// "sending" line and an answer that echoes the command included: nothing
// after the echoed tag is logged.
TEST_F(Rimap, PasswordIsQuotedAndNeverLogged) {
    const std::string pw = "Se\"cr\\et-77";
    ScriptServer s({send(HI), read_line(), echo("credgated BAD you said: "), close_conn()});
    ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
    EXPECT_EQ(verify("a\"b", pw),
              "NO [ALERT] Unexpected response from remote authentication server");
    EXPECT_EQ(s.finish(), "credgated LOGIN \"a\\\"b\" \"Se\\\"cr\\\\et-77\"\r\n");
    std::string l = log();
    // The quoting's backslash is logged escaped, like every backslash.
    EXPECT_EQ(count_lines(l, "auth_rimap: sending credgated LOGIN \"a\\x5c\"b\""), 1) << l;
    EXPECT_EQ(log_lines(l, LOG_WARNING,
                        "auth_rimap: unexpected response to auth request: credgated BAD you "
                        "said: credgated"),
              1)
        << l;
    for (const std::string &secret : {pw, std::string("Se\\\"cr\\\\et"), std::string("cr\\")})
        EXPECT_EQ(l.find(secret), std::string::npos) << secret;
}

// The verdict is read from the answer as it came, whatever the password; only
// the logged copy is masked, also where the server changed the echo's case,
// cut it short, or the reply limit cut it.
TEST_F(Rimap, PasswordInsideTheAnswer) {
    const std::string ok = "OK remote authentication successful";
    const std::string rejected = "NO remote server rejected your credentials";
    const std::string unexpected =
        "NO [ALERT] Unexpected response from remote authentication server";
    const std::string pad(RIMAP_REPLY_MAX - 18, 'x');  // leaves 4 bytes of the limit
    struct Case {
        std::string password, answer, want;
        int priority;
        std::string logged;  // after "auth_rimap: "
    } cases[] = {
        {"OK", "credgated OK done", ok, LOG_DEBUG, "[bob] credgated ** done"},
        {"gate", "credgated OK done", ok, LOG_DEBUG, "[bob] cred****d OK done"},
        {"credgated", "credgated OK done", ok, LOG_DEBUG, "[bob] ********* OK done"},
        {"d", "credgated OK done", ok, LOG_DEBUG, "[bob] cre*gate* OK *one"},
        {"NO", "credgated NO denied", rejected, LOG_DEBUG, "[bob] credgated ** denied"},
        {"Lamp-Harbor-9", "credgated BAD no user with password LAMP-harbor-9 here", unexpected,
         LOG_WARNING,
         "unexpected response to auth request: credgated BAD no user with password ************* "
         "here"},
        {"Lamp-Harbor-9", "credgated BAD password 'Lamp-Harb...' refused", unexpected, LOG_WARNING,
         "unexpected response to auth request: credgated BAD password '*********...' refused"},
        // The shortest start that is masked, in mid-line and cut at a line end.
        {"Lamp-Harbor-9", "credgated BAD no Lamp here", unexpected, LOG_WARNING,
         "unexpected response to auth request: credgated BAD no **** here"},
        {"Lamp-Harbor-9", "credgated BAD password 'Lamp...' refused", unexpected, LOG_WARNING,
         "unexpected response to auth request: credgated BAD password '****...' refused"},
        // A skipped untagged line is masked like the answer.
        {"Lamp-Harbor-9", "* OK you typed lamp-harbor-9\r\ncredgated NO no", rejected, LOG_DEBUG,
         "untagged: * OK you typed *************"},
        {"Lamp-Harbor-9", "credgated BAD " + pad + "lamp-Harbor-9", unexpected, LOG_WARNING,
         "unexpected response to auth request: credgated BAD " + pad + "****"},
        {"Lamp-Harbor-9", "credgated BAD echo: CREDGATED login \"bob\" \"Lamp-Harbor-9\"",
         unexpected, LOG_WARNING,
         "unexpected response to auth request: credgated BAD echo: CREDGATED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password + " / " + c.answer.substr(0, 40));
        write_file(log_path, "");
        ScriptServer s({send(HI), read_line(), send(c.answer + "\r\n"), close_conn()});
        ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
        EXPECT_EQ(verify("bob", c.password), c.want);
        EXPECT_EQ(log_lines(log(), c.priority, "auth_rimap: " + c.logged), 1) << log();
    }
}

// Values with control or 8-bit bytes go as synchronizing literals, each
// after the server's "+"; a server that answers in place of "+" has given
// its verdict, and nothing more is sent.
TEST_F(Rimap, LiteralsForBytesOutsideQuotedStrings) {
    const std::string ok = "OK remote authentication successful";
    struct Case {
        const char *name;
        std::string login, password;
        std::vector<Step> steps;
        std::string sent, want;
    } cases[] = {
        {"8-bit password",
         "bob",
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         {send(HI), read_line(), send("+ go\r\n"), read_line(), send("credgated OK in\r\n")},
         "credgated LOGIN \"bob\" {7}\r\nGr\xc3\xbc\xc3\x9f"
         "e\r\n",
         ok},
        {"control byte in both",
         "b\x01ob",
         "p\x1bw",
         {send(HI), read_line(), send("+ go\r\n"), read_line(), send("+ on\r\n"), read_line(),
          send("credgated OK in\r\n")},
         "credgated LOGIN {4}\r\nb\x01ob {3}\r\np\x1bw\r\n",
         ok},
        {"DEL in the password",
         "bob",
         "pa\x7fss",
         {send(HI), read_line(), send("+ go\r\n"), read_line(), send("credgated OK in\r\n")},
         "credgated LOGIN \"bob\" {5}\r\npa\x7fss\r\n",
         ok},
        {"DEL in the login",
         "b\x7f",
         "pw",
         {send(HI), read_line(), send("+ go\r\n"), read_line(), send("credgated OK in\r\n")},
         "credgated LOGIN {2}\r\nb\x7f \"pw\"\r\n",
         ok},
        {"untagged lines before the go-ahead",
         "bob",
         "p\x01",
         {send(HI), read_line(), send("* OK wait\r\n"), pause(100),
          send("* NO [ALERT] still\r\n+ go\r\n"), read_line(), send("credgated OK in\r\n")},
         "credgated LOGIN \"bob\" {2}\r\np\x01\r\n",
         ok},
        {"literal refused",
         "bob",
         "\xff\xfe",
         {send(HI), read_line(), send("credgated NO no literals\r\n")},
         "credgated LOGIN \"bob\" {2}\r\n",
         "NO remote server rejected your credentials"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer s(c.steps);
        ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
        EXPECT_EQ(verify(c.login, c.password), c.want);
        EXPECT_EQ(s.finish(), c.sent);
    }
}

// The longest values that can arrive, a login with its realm joined (-r) and
// a whole password field, each made only of bytes that double when quoted,
// go out whole; anything longer is refused before a connection is made.
TEST_F(Rimap, LongestValuesAreSentWhole) {
    const std::string login(512, '"'), password(256, '\\');
    ScriptServer s({send(HI), read_line(), send("credgated OK in\r\n")});
    ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
    EXPECT_EQ(verify(login, password), "OK remote authentication successful");
    std::string ql, qp;
    for (char c : login) ql += std::string("\\") + c;
    for (char c : password) qp += std::string("\\") + c;
    EXPECT_EQ(s.finish(), "credgated LOGIN \"" + ql + "\" \"" + qp + "\"\r\n");

    ScriptServer none({send(HI), read_line(), send("credgated OK in\r\n")});
    ASSERT_EQ(init("127.0.0.1/" + std::to_string(none.port())), 0);
    EXPECT_EQ(verify(login + "x", "pw"), "NO login or password too long");
    EXPECT_EQ(verify("bob", password + "x"), "NO login or password too long");
    EXPECT_EQ(cause, CAUSE_INPUT);
    none.finish();
    EXPECT_EQ(none.accepted(), 0);
}

// A line break would end the command line early: such a login or password is
// refused before any connection is made.
TEST_F(Rimap, LineBreakInLoginOrPasswordIsRefused) {
    ScriptServer s({send(HI), read_line(), send("credgated OK\r\n"), close_conn()});
    ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
    struct Case {
        const char *login, *password;
    } cases[] = {{"bob\r\nx LOGOUT", "pw"}, {"bob", "pw\nx"}, {"bob", "pw\r"}, {"b\nob", "pw"}};
    for (const auto &c : cases) {
        EXPECT_EQ(verify(c.login, c.password), "NO login or password holds a CR or LF byte");
        EXPECT_EQ(cause, CAUSE_INPUT);
    }
    s.finish();
    EXPECT_EQ(s.accepted(), 0);
    std::string l = log();
    EXPECT_EQ(count_lines(l,
                          "auth_rimap: CR or LF in the login or password of [bob\\x0d\\x0ax "
                          "LOGOUT], not sent"),
              1)
        << l;
    EXPECT_EQ(l.find("pw"), std::string::npos);
}

// The greeting never comes: the whole exchange's 30-second deadline ends the wait.
TEST_F(Rimap, SilentServerTimesOut) {
    ScriptServer s({});
    ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(verify("bob", "pw"),
              "NO [ALERT] error synchronizing with remote authentication server");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(40));
    EXPECT_EQ(count_lines(log(), "auth_rimap: read (banner): Connection timed out"), 1) << log();
}

// One deadline (2 s here) bounds greeting and answer together, however the
// server drips them; a whole first line ends each read at once, even while
// the server holds the connection open.
TEST_F(Rimap, OneDeadlineForTheExchange) {
    using std::chrono::milliseconds;
    auth_rimap_set_bounds_for_tests(1000, 2000);
    const std::string sync = "NO [ALERT] error synchronizing with remote authentication server";
    const std::string internal = "NO [ALERT] credgated internal error";
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string want, line;
        int min_ms, max_ms;
    } cases[] = {
        {"lines held open",
         {send(HI), read_line(), send("credgated OK in\r\n")},
         "OK remote authentication successful",
         "",
         0,
         500},
        {"greeting dripped within the deadline",
         {drip("* OK [CAPABILITY X] hi\r\n", 30), read_line(), send("credgated OK in\r\n")},
         "OK remote authentication successful",
         "",
         0,
         1500},
        {"greeting dripped past it",
         {drip("* OK " + std::string(100, 'x'), 100)},
         sync,
         "auth_rimap: read (banner): Connection timed out",
         1900,
         2900},
        {"answer dripped past it",
         {send(HI), read_line(), drip("credgated OK " + std::string(100, 'x'), 100)},
         internal,
         "auth_rimap: read (response): Connection timed out",
         1900,
         2900},
        {"greeting and answer each in time, not together",
         {drip("* OK [CAPABILITY X]\r\n", 60), read_line(), drip("credgated OK 12345678\r\n", 60)},
         internal,
         "auth_rimap: read (response): Connection timed out",
         1900,
         2900},
        {"no go-ahead for a literal",
         {send(HI), read_line()},
         internal,
         "auth_rimap: read (response): Connection timed out",
         1900,
         2900},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(log_path, "");
        ScriptServer s(c.steps);
        ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
        auto t0 = std::chrono::steady_clock::now();
        bool literal = std::string(c.name).find("literal") != std::string::npos;
        EXPECT_EQ(verify("bob", literal ? "p\xc3\xa4ss" : "pw"), c.want);
        if (c.want.rfind("NO", 0) == 0) {
            EXPECT_EQ(cause, CAUSE_BACKEND);  // a time-out is never the password's verdict
        }
        auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_GE(took.count(), c.min_ms);
        EXPECT_LT(took.count(), c.max_ms);
        if (!c.line.empty()) {
            EXPECT_EQ(count_lines(log(), c.line), 1) << log();
        }
    }
}

// A server whose listen queue is full never completes the connect: each
// address is given up after the connect bound (1 s here).
TEST_F(Rimap, ConnectBound) {
    auth_rimap_set_bounds_for_tests(1000, 20000);
    unique_fd lfd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd.fd, 0), 0);
    socklen_t len = sizeof a;
    getsockname(lfd.fd, reinterpret_cast<sockaddr *>(&a), &len);
    // Fill the queue: a connect that does not complete at once shows it is full.
    std::vector<unique_fd> fillers;
    for (int i = 0; i < 8; ++i) {
        unique_fd f(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        int r = connect(f.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        pollfd p{f.fd, POLLOUT, 0};
        bool done = r == 0 || poll(&p, 1, 200) == 1;
        fillers.push_back(std::move(f));
        if (!done) break;
    }
    ASSERT_EQ(init("127.0.0.1/" + std::to_string(ntohs(a.sin_port))), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(verify("bob", "pw"), "NO [ALERT] Couldn't contact remote authentication server");
    EXPECT_EQ(cause, CAUSE_BACKEND);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(count_lines(log(), "[127.0.0.1]/" + std::to_string(ntohs(a.sin_port)) +
                                     ": Connection timed out"),
              1)
        << log();
}

// Untagged lines may come at any time: after the greeting's first line, in
// a later packet, and before the tagged answer; each is read and skipped.
// The verdict is the tagged line, and its class follows its response code.
TEST_F(Rimap, UntaggedLinesAreSkipped) {
    const std::string cmd = "credgated LOGIN \"bob\" \"pw\"\r\n";
    const std::string ok = "OK remote authentication successful";
    const std::string rejected = "NO remote server rejected your credentials";
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string want, sent;
        auth_cause cause;  // of a refusal
    } cases[] = {
        {"greeting's second line 200 ms later",
         {send(HI), pause(200), send("* OK second line\r\n"), read_line(),
          send("credgated OK in\r\n")},
         ok,
         cmd,
         CAUSE_NONE},
        {"greeting without capabilities, its second line later",
         {send("* OK hi\r\n"), pause(200), send("* OK second line\r\n"), read_line(),
          send("* CAPABILITY IMAP4rev1 IDLE\r\ncg1 OK done\r\n"), read_line(),
          send("credgated OK in\r\n")},
         ok,
         "cg1 CAPABILITY\r\n" + cmd,
         CAUSE_NONE},
        {"CAPABILITY before the tagged OK, in packets of their own",
         {send(HI), read_line(), send("* CAPABILITY IMAP4rev1\r\n"), pause(100),
          send("credgated OK in\r\n")},
         ok,
         cmd,
         CAUSE_NONE},
        {"an untagged line over the line limit",
         {send(HI), read_line(), send("* " + std::string(1500, 'y') + "\r\ncredgated OK in\r\n")},
         ok,
         cmd,
         CAUSE_NONE},
        {"ALERT before a tagged NO for privacy",
         {send(HI), read_line(),
          send("* BAD [ALERT] Plaintext authentication not allowed without SSL/TLS\r\n"
               "credgated NO [PRIVACYREQUIRED] Plaintext authentication disallowed\r\n")},
         rejected,
         cmd,
         CAUSE_BACKEND},
        {"ALERT before a tagged NO for the password",
         {send(HI), read_line(),
          send("* BAD [ALERT] be careful\r\ncredgated NO [AUTHENTICATIONFAILED] failed\r\n")},
         rejected,
         cmd,
         CAUSE_DENIED},
        {"BYE before the answer",
         {send(HI), read_line(), send("* BYE shutting down\r\n"), close_conn()},
         "NO [ALERT] The remote authentication server is currently unavailable",
         cmd,
         CAUSE_BACKEND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(log_path, "");
        ScriptServer s(c.steps);
        ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
        EXPECT_EQ(verify("bob", "pw"), c.want);
        EXPECT_EQ(s.finish(), c.sent);
        if (c.cause != CAUSE_NONE) {
            EXPECT_EQ(cause, c.cause);
        }
    }
}

// The class of a tagged NO: the password's verdict, unless its response code
// says the server could not or would not judge it.
TEST_F(Rimap, ClassOfATaggedNo) {
    struct Case {
        std::string answer;
        auth_cause cause;
    } cases[] = {
        {"credgated NO [AUTHENTICATIONFAILED] bad", CAUSE_DENIED},
        {"credgated NO no", CAUSE_DENIED},
        {"credgated NO", CAUSE_DENIED},
        {"credgated NO [EXPIRED] change it", CAUSE_DENIED},
        {"credgated NO [UNAVAILABLE] auth process gone", CAUSE_BACKEND},
        {"credgated NO [unavailable] lower case", CAUSE_BACKEND},
        {"credgated NO [SERVERBUG] oops", CAUSE_BACKEND},
        {"credgated NO [INUSE] busy", CAUSE_BACKEND},
        {"credgated NO [LIMIT] too many", CAUSE_BACKEND},
        {"credgated NO [PRIVACYREQUIRED] use TLS", CAUSE_BACKEND},
        {"credgated NO [LIMITED] not a known code", CAUSE_DENIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        write_file(log_path, "");
        ScriptServer s({send(HI), read_line(), send(c.answer + "\r\n")});
        ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
        EXPECT_EQ(verify("bob", "pw"), "NO remote server rejected your credentials");
        EXPECT_EQ(cause, c.cause);
        // The site's refusals are worth a warning; the password's are not.
        EXPECT_EQ(count_lines(
                      log(), "auth_rimap: [bob] refused for the server's own reasons: " + c.answer),
                  c.cause == CAUSE_BACKEND ? 1 : 0)
            << log();
    }
}

// Only a tagged line, judged at its start, is the verdict: an answer that
// holds "credgated OK" anywhere else does not pass.
TEST_F(Rimap, VerdictOnlyAtTheLineStart) {
    const char *answers[] = {
        " credgated OK",  "xcredgated OK",  "credgated BAD credgated OK",
        "credgated OKAY", "+ credgated OK", "* credgated OK",
    };
    for (const char *answer : answers) {
        SCOPED_TRACE(answer);
        ScriptServer s({send(HI), read_line(), send(std::string(answer) + "\r\n"), close_conn()});
        ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
        EXPECT_EQ(verify("bob", "pw"),
                  "NO [ALERT] Unexpected response from remote authentication server");
        EXPECT_EQ(cause, CAUSE_BACKEND);
    }
}

// A server that forbids plain-text logins (LOGINDISABLED, in its greeting or
// in its answer to CAPABILITY) never receives the password in clear: without
// STARTTLS the check is refused; with it, only a clean upgrade goes on.
TEST_F(Rimap, PlainTextLoginsForbidden) {
    const std::string forbidden =
        "NO [ALERT] Remote authentication server forbids plain-text logins and offers no STARTTLS";
    const std::string unexpected =
        "NO [ALERT] Unexpected response from remote authentication server";
    const std::string no_contact = "NO [ALERT] Couldn't contact remote authentication server";
    const std::string tls_hi = "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi\r\n";
    const std::string pad(1000, 'z');
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string want, sent, line;
    } cases[] = {
        {"in the greeting, no STARTTLS",
         {send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi\r\n")},
         forbidden,
         "",
         "forbids plain-text logins (LOGINDISABLED) and offers no STARTTLS: the password is not "
         "sent"},
        {"from CAPABILITY, in lower case",
         {send("* OK hi\r\n"), read_line(),
          send("* CAPABILITY IMAP4rev1 logindisabled\r\ncg1 OK\r\n")},
         forbidden,
         "cg1 CAPABILITY\r\n",
         "forbids plain-text logins (LOGINDISABLED)"},
        {"CAPABILITY refused",
         {send("* OK hi\r\n"), read_line(), send("cg1 BAD no\r\n")},
         unexpected,
         "cg1 CAPABILITY\r\n",
         "auth_rimap: unexpected response to CAPABILITY: cg1 BAD no"},
        {"a capability list over the line limit",
         {send("* OK hi\r\n"), read_line(),
          send("* CAPABILITY IMAP4rev1 " + pad + " LOGINDISABLED\r\ncg1 OK\r\n")},
         unexpected,
         "cg1 CAPABILITY\r\n",
         "longer than 1000 bytes"},
        {"a greeting's capability code over the line limit",
         {send("* OK [CAPABILITY IMAP4rev1 " + pad + " LOGINDISABLED] hi\r\n")},
         unexpected,
         "",
         "longer than 1000 bytes"},
        {"STARTTLS refused",
         {send(tls_hi), read_line(), send("* OK wait\r\ncg2 NO not now\r\n")},
         "NO [ALERT] Remote authentication server refused STARTTLS",
         "cg2 STARTTLS\r\n",
         "auth_rimap: STARTTLS refused by imap-pair.test: cg2 NO not now"},
        {"clear bytes after the STARTTLS OK",
         {send(tls_hi), read_line(), send("cg2 OK begin\r\ncredgated OK\r\n")},
         no_contact,
         "cg2 STARTTLS\r\n",
         "sent 14 bytes in clear after its STARTTLS answer: refused"},
        {"clear bytes in place of the handshake",
         {send(tls_hi), read_line(), send("cg2 OK begin\r\n"), pause(100),
          send("credgated OK\r\n")},
         no_contact,
         "cg2 STARTTLS\r\n",
         "auth_rimap: TLS handshake with imap-pair.test[127.0.0.1]/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(log_path, "");
        ScriptServer s(c.steps);
        ASSERT_EQ(init("127.0.0.1/" + std::to_string(s.port())), 0);
        EXPECT_EQ(verify("bob", "Lamp-Harbor-9"), c.want);
        EXPECT_EQ(cause, CAUSE_BACKEND);
        EXPECT_EQ(s.finish(), c.sent);
        std::string l = log();
        EXPECT_EQ(count_lines(l, c.line), 1) << l;
        EXPECT_EQ(l.find("Lamp"), std::string::npos);
    }
}

// An IPv6 literal is written in brackets, with or without a service.
TEST_F(Rimap, BracketedAddress) {
    ScriptServer s({send(HI), read_line(), send("credgated OK in\r\n")}, true);
    ASSERT_EQ(init("[::1]/" + std::to_string(s.port())), 0);
    EXPECT_STREQ(mech_option, "::1");
    EXPECT_EQ(verify("bob", "pw"), "OK remote authentication successful");
    EXPECT_EQ(s.finish(), "credgated LOGIN \"bob\" \"pw\"\r\n");

    ASSERT_EQ(init("[::1]"), 0);
    EXPECT_EQ(verify("bob", "pw"), "NO [ALERT] Couldn't contact remote authentication server");
    EXPECT_EQ(count_lines(log(), "auth_rimap: connect ::1[::1]/143: Connection refused"), 1)
        << log();

    for (const char *bad : {"[::1", "[::1]143", "[]/143", "[::1]x/143"}) {
        SCOPED_TRACE(bad);
        write_file(log_path, "");
        EXPECT_EQ(init(bad), -1);
        EXPECT_EQ(count_lines(log(), std::string("auth_rimap_init: no closing \"]\" before the end "
                                                 "or a \"/\" in -O ") +
                                         bad),
                  1)
            << log();
        EXPECT_EQ(count_lines(log(), "auth_rimap_init: -O must be HOST[/PORT] or [ADDRESS][/PORT]"),
                  1);
    }
}

}  // namespace
