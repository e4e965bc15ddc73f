#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ctlescape.h"
#include "testkit.h"
#include "utils.h"

namespace {

// Captures what the logger writes to stderr (and the shim's syslog file).
struct LogCapture {
    testkit::TempDir dir{"cgu"};
    int saved = -1;
    explicit LogCapture(uint32_t f) {
        flags = f;
        logger_reset_for_tests();
        setenv("CREDGATED_SYSLOG_FILE", dir.file("syslog").c_str(), 1);
        // Text already buffered must go to the real stderr before descriptor 2 is replaced; saved
        // keeps that stderr for the destructor.
        fflush(stderr);
        saved = dup(2);
        int fd = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string err() {
        fflush(stderr);
        return testkit::read_file(dir.file("stderr"));
    }
    std::string sys() { return testkit::read_file(dir.file("syslog")); }
    ~LogCapture() {
        // Flushed while descriptor 2 still names the capture file, or buffered log text would come
        // out on the real stderr.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        unsetenv("CREDGATED_SYSLOG_FILE");
        logger_reset_for_tests();
        flags = 0;
    }
};

}  // namespace

TEST(Logger, LineFormatAndColumnWidth) {
    LogCapture cap(FLAG_STDERR | FLAG_SYSLOG);
    logger(LOG_INFO, "do_request", "hello %d", 42);
    // Names are padded to 16 columns but not cut: do_request gets six spaces, while this
    // 20-character name pushes its colon right.
    logger(LOG_ERR, "cache_set_table_size", "wide");
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(cap.err(), "credgated[" + pid + "] :do_request      : hello 42\n" + "credgated[" +
                             pid + "] :cache_set_table_size: wide\n");
    // The shim records "<priority> <pid> <message>".
    EXPECT_EQ(cap.sys(), "6 " + pid + " do_request      : hello 42\n" + "3 " + pid +
                             " cache_set_table_size: wide\n");
}

TEST(Logger, MessageCutAt1022Characters) {
    LogCapture cap(FLAG_STDERR);
    std::string exact(1022, 'a'), longer(1030, 'b');
    logger(LOG_INFO, "f", "%s", exact.c_str());
    // The limit covers the message alone: this one loses its last 8 characters, yet keeps its full
    // prefix and its newline.
    logger(LOG_INFO, "f", "%s", longer.c_str());
    std::string out = cap.err();
    std::string prefix = "credgated[" + std::to_string(getpid()) + "] :f               : ";
    EXPECT_EQ(out, prefix + exact + "\n" + prefix + std::string(1022, 'b') + "\n");
}

TEST(Logger, BitsChooseTheDestinations) {
    {
        LogCapture cap(FLAG_STDERR);
        logger(LOG_INFO, "f", "only stderr");
        EXPECT_NE(cap.err().find("only stderr"), std::string::npos);
        EXPECT_EQ(cap.sys(), "");
    }
    {
        LogCapture cap(0);
        logger(LOG_INFO, "f", "nowhere");
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(cap.sys(), "");
    }
}

// A mechanism's own syslog(3) call passes the wrapper: its detail (LOG_DEBUG,
// whatever the facility) only with -V or -d, its other lines always; the
// detached master's news stays off its caller's standard error.
TEST(Logger, WrapperKeepsDetailForVerboseAndNewsOffACallersStderr) {
    struct Case {
        uint32_t verbose;
        int priority;
        int stderr_up_to;
        bool in_log, on_stderr;
    } const cases[] = {
        {0, LOG_DEBUG, LOG_DEBUG, false, false},
        {0, LOG_LOCAL4 | LOG_DEBUG, LOG_DEBUG, false, false},
        {FLAG_VERBOSE, LOG_DEBUG, LOG_DEBUG, true, true},
        {0, LOG_WARNING, LOG_DEBUG, true, true},
        {0, LOG_INFO, LOG_WARNING, true, false},
        {0, LOG_WARNING, LOG_WARNING, true, true},
        {0, LOG_ERR, LOG_WARNING, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.priority) + " up to " + std::to_string(c.stderr_up_to) +
                     (c.verbose ? " verbose" : ""));
        LogCapture cap(FLAG_STDERR | FLAG_SYSLOG | c.verbose);
        logger_stderr_up_to(c.stderr_up_to);
        syslog(c.priority, "DEBUG: auth_test: %s", "detail");
        logger(c.priority, "f", "core line");
        logger_stderr_up_to(LOG_DEBUG);
        EXPECT_EQ(cap.sys().find("DEBUG: auth_test: detail") != std::string::npos, c.in_log)
            << cap.sys();
        EXPECT_EQ(cap.err().find("DEBUG: auth_test: detail") != std::string::npos, c.on_stderr)
            << cap.err();
        EXPECT_EQ(cap.err().find("core line") != std::string::npos,
                  (c.priority & LOG_PRIMASK) <= c.stderr_up_to)
            << cap.err();
    }
}

namespace {
struct SockPair {
    int a = -1, b = -1;
    SockPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~SockPair() {
        // -1 marks an end the test closed itself; closing the old number again could hit a
        // descriptor that has since reused it.
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};
// SIGALRM needs a handler, even an empty one, because its default action would end the process
// instead of interrupting the read.
void on_alarm(int) {}
}  // namespace

TEST(Transfer, ShortReadAtEndOfInputAndWholeTransfers) {
    LogCapture cap(FLAG_STDERR);
    SockPair sp;
    ASSERT_EQ(tx_rec(sp.a, "abcde", 5), 5);
    // Two of the five bytes are still unread after the first rx_rec, so the request for 10 gets
    // those 2 and then end of input.
    close(sp.a);
    sp.a = -1;
    char buf[16];
    EXPECT_EQ(rx_rec(sp.b, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(rx_rec(sp.b, buf, 10), 2);  // peer closed after 2 more bytes
    EXPECT_EQ(rx_rec(sp.b, buf, 0), 0);
    EXPECT_EQ(cap.err(), "");  // nothing is logged for a short transfer
}

TEST(Transfer, InterruptedCallFailsWithTwoLines) {
    LogCapture cap(FLAG_STDERR);
    SockPair sp;
    struct sigaction act {
    }, old{};
    act.sa_handler = on_alarm;  // no SA_RESTART
    sigaction(SIGALRM, &act, &old);
    // Fires once after 50 ms. sp.a stays open and silent, so the read blocks until the alarm
    // breaks it.
    itimerval t{{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &t, nullptr);
    char buf[4];
    EXPECT_EQ(rx_rec(sp.b, buf, 4), -1);
    EXPECT_EQ(errno, EINTR);
    sigaction(SIGALRM, &old, nullptr);
    std::string out = cap.err();
    EXPECT_NE(out.find(":rx_rec          : read failure\n"), std::string::npos);
    EXPECT_NE(out.find(":rx_rec          : read: Interrupted system call\n"), std::string::npos);

    // A write to a closed peer fails (SIGPIPE ignored here).
    signal(SIGPIPE, SIG_IGN);
    close(sp.b);
    sp.b = -1;
    EXPECT_EQ(tx_rec(sp.a, "x", 1), -1);
    EXPECT_NE(cap.err().find(":tx_rec          : write failure\n"), std::string::npos);
}

TEST(RetryWritev, EmptyVectorsWriteNothing) {
    iovec v[2] = {{nullptr, 0}, {nullptr, 0}};
    EXPECT_EQ(retry_writev(-1, v, 2), 0);  // never calls the system with fd -1
}

TEST(RetryWritev, TooManyVectorsBackOffOnEinval) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<char> data(3000, 'z');
    // Linux takes at most 1024 vectors per writev and answers EINVAL beyond that, so 3000 must go
    // out in smaller batches. The 3000 bytes fit in a default pipe, so no reader is needed
    // meanwhile.
    std::vector<iovec> v(3000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = {&data[i], 1};
    EXPECT_EQ(retry_writev(p[1], v.data(), static_cast<int>(v.size())), 3000);
    for (const auto &x : v) EXPECT_EQ(x.iov_len, 0u);
    char buf[4096];
    EXPECT_EQ(read(p[0], buf, sizeof buf), 3000);
    close(p[0]);
    close(p[1]);
}

TEST(RetryWritev, PartialWriteConsumesAndAdvancesVectors) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    std::string a(3, 'a'), b(10, 'b'), c(5000, 'c');
    iovec v[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    // The pipe takes 4096 bytes, then refuses: the array shows what went out.
    EXPECT_EQ(retry_writev(p[1], v, 3), -1);
    // The first two vectors use 13 of the 4096 bytes, leaving 4083 for the third, so 917 of its
    // 5000 remain. The same array then resumes there, and the second call returns just those 917.
    EXPECT_EQ(v[0].iov_len, 0u);
    EXPECT_EQ(v[1].iov_len, 0u);
    EXPECT_EQ(v[2].iov_len, 5000u - (4096 - 13));
    EXPECT_EQ(v[2].iov_base, c.data() + (4096 - 13));
    // Drain, then the rest goes out.
    char buf[4096];
    EXPECT_EQ(read(p[0], buf, sizeof buf), 4096);
    EXPECT_EQ(retry_writev(p[1], v, 3), static_cast<ssize_t>(5000 - (4096 - 13)));
    close(p[0]);
    close(p[1]);
}

TEST(Escape, OnlyPrintableAsciiOtherThanBackslashIsKept) {
    char out[ESC_BUF_LEN];
    // The input is a string_view so that a case can hold a NUL byte; ctlescape takes a C string,
    // which would end there, so that case skips it.
    struct Case {
        std::string_view in;
        const char *want;
    } cases[] = {
        {"a\nb\x7f\x01 ok", "a\\x0ab\\x7f\\x01 ok"},
        // A literal escape and the byte it names must log differently.
        {"\\x0a", "\\x5cx0a"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\x80\xff", "\\x80\\xff"},
        {std::string_view("n\0ul", 4), "n\\x00ul"},
        {" ~", " ~"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(escape_ctl(c.in, out, sizeof out), c.want);
        // The SASL tools' and libmechkit's form follows the same rule.
        if (c.in.find('\0') == std::string_view::npos) {
            EXPECT_EQ(ctlescape(std::string(c.in).c_str()), c.want);
        }
    }
    // The largest input it is sized for, every byte escaped, still fits whole.
    std::string all(512, '\xff');
    EXPECT_EQ(strlen(escape_ctl(all, out, sizeof out)), 4u * 512);
    // After "ab" the escape needs 4 bytes and the terminator 1, making 7 against the 6 available,
    // so output stops before it.
    char small[6];
    EXPECT_STREQ(escape_ctl("ab\ncd", small, sizeof small), "ab");  // never a cut escape
}
