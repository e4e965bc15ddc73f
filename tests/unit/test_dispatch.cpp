#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cache.h"
#include "dispatch.h"
#include "ipc_unix.h"
#include "testkit.h"
#include "utils.h"

namespace {

// A mechanism row whose verdict the test chooses; it records what it was given.
struct seen_args {
    std::string login, password, service, realm;
    // Counts calls since the last reset, so 0 proves that a request was refused before it reached
    // the mechanism.
    int calls = 0;
};
seen_args seen;
const char *next_verdict = "OK";

char *test_verify(const char *login, const char *password, const char *service, const char *realm) {
    // The new object is built from the old count before the assignment, so the count survives
    // while the strings are replaced.
    seen = {login, password, service, realm, seen.calls + 1};
    // Returns a heap copy, as next_verdict may point at a literal. Null stands for a mechanism
    // that gave no answer.
    return next_verdict ? strdup(next_verdict) : nullptr;
}
const mech_entry test_mech = {"testmech", nullptr, test_verify};

struct Fixture : ::testing::Test {
    testkit::TempDir dir{"cgu"};
    int saved = -1;
    void SetUp() override {
        flags = FLAG_STDERR | FLAG_VERBOSE;
        auth_mech = &test_mech;
        seen = {};
        next_verdict = "OK";
        // Writing to a socket whose other end is closed then returns an error instead of ending
        // the test process.
        signal(SIGPIPE, SIG_IGN);
        // Text still buffered belongs to the old stderr and must go out before descriptor 2 is
        // redirected.
        fflush(stderr);
        saved = dup(2);
        int fd = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        // Descriptor 2 keeps the file open, so this one is no longer needed.
        close(fd);
    }
    void TearDown() override {
        // The reverse order of SetUp: flush into the file first, then bring back the real stderr.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        flags = 0;
    }
    // Returns what was logged since SetUp, not just by the last exchange, so counts in a test add
    // up over its cases.
    std::string log() {
        fflush(stderr);
        return testkit::read_file(dir.file("stderr"));
    }
    // Sends bytes (then closes the sending side), runs do_request, returns the reply bytes.
    std::string exchange(const std::string &bytes) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // One thread plays both sides: the whole request goes into the socket's buffer before
        // do_request runs, so it must be small enough to fit.
        EXPECT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // After the bytes the reader meets the end of input, so a request cut short ends instead
        // of waiting for more.
        shutdown(sv[1], SHUT_WR);
        // The loop's own road: one step per read until the request is done.
        ipc_conn c;
        c.fd = sv[0];
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Milliseconds on the monotonic clock, the time at which the connection counts as
        // accepted.
        c.accepted = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
        int steps = 0;
        ipc_step step;
        // The limit keeps a request that never finishes from hanging the test.
        while ((step = do_request(c)) == IPC_STEP_MORE && ++steps < 100) {
        }
        EXPECT_NE(step, IPC_STEP_HELD);
        // Must come before the reading loop, which ends when the other side is closed. An empty
        // result then means that no reply was sent.
        close(sv[0]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(sv[1]);
        return out;
    }
};

// Puts the length in front as two bytes, high byte first: 257 characters give 01 01.
std::string counted(const std::string &s) {
    std::string out;
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 0xff));
    return out + s;
}
std::string req(const std::string &l, const std::string &p, const std::string &s = "imap",
                const std::string &r = "") {
    return testkit::request_bytes(l, p, s, r);
}

}  // namespace

TEST_F(Fixture, WellFormedRequestReachesTheMechanism) {
    EXPECT_EQ(exchange(req("alice", "secret", "", "")), counted("OK"));
    EXPECT_EQ(seen.login, "alice");
    EXPECT_EQ(seen.password, "secret");
    EXPECT_EQ(seen.service, "");
    EXPECT_EQ(seen.realm, "");
    EXPECT_NE(log().find("response: OK"), std::string::npos);
}

TEST_F(Fixture, FieldLimitsAndEmptiness) {
    struct Case {
        std::string request, reply, log_line;
        // 256 bytes are accepted and 257 refused, for each of the four fields. An empty login or
        // password is refused once the request has been read, but an empty service or realm is
        // not.
        bool mechanism_called;
    } cases[] = {
        {req(std::string(256, 'l'), "pw"), counted("OK"), "", true},
        // Refused as soon as the length is read; the login bytes are never read.
        {std::string("\x01\x01", 2), counted("NO "), "login exceeded MAX_REQ_LEN: 256", false},
        {counted("u") + std::string("\x01\x01", 2), counted("NO "),
         "password exceeded MAX_REQ_LEN: 256", false},
        {counted("") + counted("p") + counted(std::string(300, 's')) + counted(""), counted("NO "),
         "service exceeded MAX_REQ_LEN: 256", false},
        {counted("u") + counted("p") + counted("s") + counted(std::string(257, 'r')),
         counted("NO "), "realm exceeded MAX_REQ_LEN: 256", false},
        {req("", "pw"), counted("NO NULL login received"), "NULL login received", false},
        {req("u", ""), counted("NO NULL password received"), "NULL password received", false},
        // Early ends: no reply, no line.
        {std::string("\x00", 1), "", "", false},
        {counted("u") + std::string("\x00\x05pa", 4), "", "", false},
        {"", "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "reply " << c.reply.size());
        // Resets the call count, so the check below speaks of this case alone.
        seen = {};
        EXPECT_EQ(exchange(c.request), c.reply);
        EXPECT_EQ(seen.calls > 0, c.mechanism_called);
        if (!c.log_line.empty()) {
            EXPECT_NE(log().find(c.log_line), std::string::npos);
        }
    }
    // 4 limits, 2 empties, and the response line of the one that went through.
    EXPECT_EQ(testkit::count_lines(log(), "do_request      :"), 7);
}

TEST_F(Fixture, VerdictHandling) {
    struct Case {
        // A verdict starting with OK or NO goes to the client unchanged. Another word, or null,
        // becomes a general failure, with the detail kept in the log. A NO without text is logged
        // with the reason Unknown.
        const char *verdict;
        std::string reply;
        const char *line;
    } cases[] = {
        {"OK remote authentication successful", "OK remote authentication successful",
         "auth success: [user=u] [service=imap] [realm=] [mech=testmech]"},
        {"NO Incorrect password", "NO Incorrect password", "[reason=Incorrect password]"},
        {"NO", "NO", "[reason=Unknown]"},
        {"NO ", "NO ", "[reason=Unknown]"},
        {"MAYBE", "NO internal mechanism failure", "mechanism returned unknown response: testmech"},
        {nullptr, "NO internal mechanism failure", "internal mechanism failure: testmech"},
    };
    for (const auto &c : cases) {
        next_verdict = c.verdict;
        EXPECT_EQ(exchange(req("u", "p")), counted(c.reply));
        EXPECT_NE(log().find(c.line), std::string::npos) << c.line;
    }
    // The request's password was "p"; it must not show up in the log even on failures.
    EXPECT_EQ(log().find("password=p"), std::string::npos);
}

TEST_F(Fixture, RealmJoining) {
    flags |= FLAG_JOIN_REALM;
    EXPECT_EQ(exchange(req("foo", "p", "imap", "bar")), counted("OK"));
    EXPECT_EQ(seen.login, "foo@bar");
    // The realm is still passed separately, although it is now part of the login as well.
    EXPECT_EQ(seen.realm, "bar");
    // An empty realm adds no "@" to the login.
    EXPECT_EQ(exchange(req("foo", "p", "imap", "")), counted("OK"));
    EXPECT_EQ(seen.login, "foo");
    // 256 + 1 + 255 = 512 fits; 256 + 1 + 256 would be cut into another name: refused.
    EXPECT_EQ(exchange(req(std::string(256, 'a'), "p", "imap", std::string(255, 'b'))),
              counted("OK"));
    EXPECT_EQ(seen.login.size(), 512u);
    seen = {};
    std::string reply = exchange(req(std::string(256, 'a'), "p", "imap", std::string(256, 'b')));
    // Skips the two length bytes before the reply's text.
    EXPECT_EQ(reply.substr(2, 2), "NO");
    EXPECT_EQ(seen.calls, 0);
    EXPECT_NE(log().find("login and realm too long"), std::string::npos);
    flags &= ~FLAG_JOIN_REALM;
    EXPECT_EQ(exchange(req("foo", "p", "imap", "bar")), counted("OK"));
    EXPECT_EQ(seen.login, "foo");
}

TEST_F(Fixture, ControlCharactersInValuesCannotForgeLogLines) {
    next_verdict = "NO bad\nthing";
    // Places a newline, a carriage return and a control byte in three fields and a newline in the
    // verdict. Each must come out as a visible escape, such as \x0a, to keep one event on one
    // line.
    exchange(req("eve\ncredgated[1] :do_auth : auth success", "p", "im\rap", "r\x01"));
    std::string out = log();
    EXPECT_NE(out.find("[user=eve\\x0acredgated[1] :do_auth : auth success] [service=im\\x0dap] "
                       "[realm=r\\x01]"),
              std::string::npos);
    EXPECT_NE(out.find("[reason=bad\\x0athing]"), std::string::npos);
    EXPECT_EQ(testkit::count_lines(out, "auth success"), 1);  // only inside the escaped value
}

TEST_F(Fixture, OverlongVerdictIsNeverSentWithAWrongLength) {
    // 70002 bytes do not fit a two-byte length, which ends at 65535. The client then gets a NO
    // although the verdict began with OK, so a reply that cannot be sent whole never grants
    // access.
    static std::string huge = "OK" + std::string(70000, 'x');
    next_verdict = huge.c_str();
    EXPECT_EQ(exchange(req("u", "p")), counted("NO response too long"));
}

TEST_F(Fixture, SendNoCutsTheText) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    send_no(sv[0], std::string(2000, 't').c_str());
    close(sv[0]);
    char buf[4096];
    ssize_t n = read(sv[1], buf, sizeof buf);
    close(sv[1]);
    // Two length bytes and 1023 of text: "NO " and the first 1020 characters. The length bytes 03
    // ff are 3 * 256 + 255 = 1023, so they describe the cut text.
    ASSERT_EQ(n, 2 + 1023);
    EXPECT_EQ(std::string(buf, 2), std::string("\x03\xff", 2));
    EXPECT_EQ(std::string(buf + 2, 3), "NO ");
}

TEST(CacheSettings, TableSizeIsTheNextPrimeAboveTheSlots) {
    flags = 0;
    struct {
        const char *arg;
        // The size is a prime strictly above the slot count, so one size covers a range: 127
        // stands for counts from 113 to 126. The last row shows that letters after the number are
        // accepted.
        uint32_t slots;
    } cases[] = {{"1", 3}, {"64", 127}, {"512", 911}, {"2kb", 5}};
    for (const auto &c : cases) {
        cache_set_table_size(c.arg);
        EXPECT_EQ(table_size, c.slots) << c.arg;
    }
    // 0 and 2 both give 3, so the smallest size is 3, and a prime such as 3 moves on to the next
    // one.
    EXPECT_EQ(cache_get_next_prime(0), 3u);
    EXPECT_EQ(cache_get_next_prime(2), 3u);
    EXPECT_EQ(cache_get_next_prime(3), 5u);
    EXPECT_EQ(cache_get_next_prime(7919), 7927u);
    cache_set_timeout("60");
    EXPECT_EQ(table_timeout, 60u);
}

TEST(CacheSettings, BadValuesEndTheProcess) {
    flags = 0;
    // EXPECT_EXIT runs the call in a child process, so the exit is seen as status 1 and the
    // settings in this process stay unchanged.
    EXPECT_EXIT(cache_set_table_size("0"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(cache_set_table_size("-5"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(cache_set_timeout("0"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(cache_set_timeout("abc"), ::testing::ExitedWithCode(1), "");
}
