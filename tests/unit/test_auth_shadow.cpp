// The shadow mechanism in process, against account files served by the NSS
// wrapper (preloaded by the test's environment).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "auth_shadow.h"
#include "testkit.h"
#include "utils.h"

using namespace testkit;

namespace {

// Runs auth_shadow with the same last two arguments for each test and takes over the malloc'd
// reply. A null reply becomes the text "<null>", since building a std::string from a null pointer
// is undefined; the mismatch then shows up as an ordinary failed comparison.
std::string shadow(const std::string &login, const std::string &password) {
    char *v = auth_shadow(login.c_str(), password.c_str(), "imap", "");
    std::string out = v ? v : "<null>";
    free(v);
    return out;
}

// Whole days since the epoch in UTC, the unit in which shadow files store the last change and
// expiry.
long today() { return static_cast<long>(time(nullptr)) / 86400; }

// "name:hash:lstchg:min:max:warn:inactive:expire:" with -1 written as an empty
// field.
std::string shadow_line(const std::string &name, const std::string &hash, long lstchg, long max,
                        long expire) {
    // An empty field means "no limit set", which differs from 0. For example, name carol, hash H,
    // lstchg 20000, max 10 and expire -1 give "carol:H:20000:0:10:7:::".
    auto f = [](long v) { return v == -1 ? std::string() : std::to_string(v); };
    return name + ":" + hash + ":" + f(lstchg) + ":0:" + f(max) + ":7::" + f(expire) + ":";
}

// The directory, account files and environment are shared by the whole suite, while the contents
// of the files and the log are reset for each test.
class ShadowTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<NssFiles> files;
    // Not static, so each test gets a freshly computed hash of the one password that counts as
    // correct here.
    std::string hash = crypt_hash("s3cret-pass");

    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>("cgshadow");
        files = std::make_unique<NssFiles>(dir->path);
        files->write({{"cgwrapcheck", "x", ""}});
        // The wrapper reads these on its first lookup.
        setenv("NSS_WRAPPER_PASSWD", files->passwd.c_str(), 1);
        setenv("NSS_WRAPPER_GROUP", files->group.c_str(), 1);
        setenv("NSS_WRAPPER_SHADOW", files->shadow.c_str(), 1);
        setenv("CREDGATED_SYSLOG_FILE", (dir->path + "/syslog").c_str(), 1);
    }
    // Reverse order of creation, because the account files live under the directory's path.
    static void TearDownTestSuite() {
        files.reset();
        dir.reset();
    }
    // Restores what an earlier test may have changed: the verbose flag, which one test clears, the
    // log, so that line counts start from zero, and the accounts. A failed assertion here keeps
    // the test body from running.
    void SetUp() override {
        flags |= FLAG_VERBOSE;
        write_file(dir->path + "/syslog", "");
        // Without the wrapper the host's own accounts would answer.
        files->write({{"cgwrapcheck", "x", ""}});
        errno = 0;
        ASSERT_NE(getpwnam("cgwrapcheck"), nullptr)
            << "NSS wrapper not in force (LD_PRELOAD of libnss_wrapper missing)";
        endpwent();
    }
    std::string log() const { return read_file(dir->path + "/syslog"); }
};

// Both limits are inclusive: an account expires once today > expire, a password once lstchg + max
// < today. With today 20000, a change on 19990 with max 10 still passes (20000), while 19989 fails
// (19999). The rows with two faults pin the order of checks: password match first, then account
// expiry, then password age.
TEST_F(ShadowTest, ExpiryAndAgeBoundaries) {
    const long t = today();
    struct Case {
        const char *what;
        long lstchg, max, expire;
        const char *password;
        const char *want;
    } cases[] = {
        {"no limits", -1, -1, -1, "s3cret-pass", "OK"},
        {"expires today", t - 5, 99999, t, "s3cret-pass", "OK"},
        {"expired yesterday", t - 5, 99999, t - 1, "s3cret-pass", "NO Account expired"},
        {"password ends today", t - 10, 10, -1, "s3cret-pass", "OK"},
        {"password ended yesterday", t - 11, 10, -1, "s3cret-pass", "NO Password expired"},
        {"no maximum age", 1, -1, -1, "s3cret-pass", "OK"},
        {"no last change", -1, 0, -1, "s3cret-pass", "OK"},
        {"last change day 0", 0, 1, -1, "s3cret-pass", "NO Password expired"},
        {"last change day 0, long maximum", 0, 99999, -1, "s3cret-pass", "OK"},
        {"both expired, account first", t - 11, 10, t - 1, "s3cret-pass", "NO Account expired"},
        {"wrong password on expired account", t - 11, 10, t - 1, "wrong", "NO Incorrect password"},
        {"wrong password", -1, -1, -1, "s3cret-passX", "NO Incorrect password"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The probe account is written again each time because write is given the full set of
        // accounts.
        files->write({{"cgwrapcheck", "x", ""},
                      {"carol", "x", shadow_line("carol", hash, c.lstchg, c.max, c.expire)}});
        EXPECT_EQ(shadow("carol", c.password), c.want);
    }
}

TEST_F(ShadowTest, LookupOutcomes) {
    files->write({{"cgwrapcheck", "x", ""},
                  {"nis", "x", shadow_line("nis", "*NP*", -1, -1, -1)},
                  {"noshadow", "x", ""}});
    // Shadow entry without an account: refused before the shadow file counts.
    replace_file(files->shadow,
                 read_file(files->shadow) + shadow_line("ghost", hash, -1, -1, -1) + "\n");

    EXPECT_EQ(shadow("nis", "anything"),
              "NO Insufficient permission to access NIS authentication database "
              "(credgated)");
    EXPECT_EQ(shadow("noshadow", "s3cret-pass"), "NO Invalid shadow username");
    EXPECT_EQ(shadow("ghost", "s3cret-pass"), "NO Invalid username");
    EXPECT_EQ(shadow("nobody-here", "s3cret-pass"), "NO Invalid username");

    std::string l = log();
    EXPECT_EQ(count_lines(l, "DEBUG: auth_shadow: sp->sp_pwdp == SHADOW_PW_EPERM"), 1);
    EXPECT_EQ(count_lines(l, "DEBUG: auth_shadow: getspnam(noshadow): invalid shadow username"), 1);
    EXPECT_EQ(count_lines(l, "DEBUG: auth_shadow: getpwnam(ghost): invalid username"), 1);
    // No shadow lookup was logged for ghost, which shows that the account lookup comes first and
    // ends the attempt.
    EXPECT_EQ(count_lines(l, "getspnam(ghost)"), 0);
}

// A null result from getpwnam or getspnam means either "not found" or "failed", and only errno
// tells them apart. A stale value left by an earlier call must therefore not turn a missing entry
// into a lookup failure.
TEST_F(ShadowTest, EarlierFailedCallDoesNotMakeALookupFailure) {
    for (int err : {EIO, ENOMEM, EACCES}) {
        SCOPED_TRACE(err);
        errno = err;
        EXPECT_EQ(shadow("nobody-here", "pw"), "NO Invalid username");
    }
    // An account without a shadow line gets past getpwnam, so the same check now reaches getspnam.
    files->write({{"cgwrapcheck", "x", ""}, {"noshadow", "x", ""}});
    errno = EIO;
    EXPECT_EQ(shadow("noshadow", "pw"), "NO Invalid shadow username");
}

// A database that cannot be read is a lookup failure with the system's text,
// not an unknown account.
TEST_F(ShadowTest, UnreadableDatabaseIsALookupFailure) {
    files->write(
        {{"cgwrapcheck", "x", ""}, {"carol", "x", shadow_line("carol", hash, -1, -1, -1)}});
    // Reading a directory as a file fails with EISDIR even for root, whom permission bits would
    // not stop.
    const std::string eisdir = strerror(EISDIR);
    struct Case {
        std::string path;
        const char *want_prefix;
        const char *line;
    } cases[] = {
        {files->shadow,
         "NO Username shadow lookup failure: ", "DEBUG: auth_shadow: getspnam(carol) failure: "},
        {files->passwd,
         "NO Username lookup failure: ", "DEBUG: auth_shadow: getpwnam(carol) failure: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string saved = read_file(c.path);
        // Emptied for each case, so the count of 1 below covers this failure alone.
        write_file(dir->path + "/syslog", "");
        ASSERT_EQ(unlink(c.path.c_str()), 0);
        ASSERT_EQ(mkdir(c.path.c_str(), 0755), 0);
        EXPECT_EQ(shadow("carol", "s3cret-pass"), c.want_prefix + eisdir);
        EXPECT_EQ(count_lines(log(), c.line + eisdir), 1);
        ASSERT_EQ(rmdir(c.path.c_str()), 0);
        // Putting the file back leaves only one database broken per case, and the successful login
        // after it shows that the failure does not stick.
        write_file(c.path, saved);
        EXPECT_EQ(shadow("carol", "s3cret-pass"), "OK");
    }
}

TEST_F(ShadowTest, VerboseLinesHoldNoSecret) {
    const long t = today();
    files->write({{"cgwrapcheck", "x", ""},
                  {"dave", "x", shadow_line("dave", hash, t - 11, 10, -1)},
                  {"erin", "x", shadow_line("erin", hash, -1, -1, t - 3)},
                  {"fay", "x", shadow_line("fay", hash, -1, -1, -1)}});
    EXPECT_EQ(shadow("dave", "s3cret-pass"), "NO Password expired");
    EXPECT_EQ(shadow("erin", "s3cret-pass"), "NO Account expired");
    EXPECT_EQ(shadow("fay", "bad-guess"), "NO Incorrect password");
    EXPECT_EQ(shadow("fay", "s3cret-pass"), "OK");
    // A login with a line break cannot forge a log line.
    EXPECT_EQ(shadow("fay\nOK: root", "s3cret-pass"), "NO Invalid username");

    std::string l = log();
    // With today 20000 the line reads "19989 + 10 < 20000": the password was last valid on day
    // 19999.
    EXPECT_EQ(count_lines(l, "DEBUG: auth_shadow: password expired: " + std::to_string(t - 11) +
                                 " + 10 < " + std::to_string(t)),
              1);
    EXPECT_EQ(count_lines(l, "DEBUG: auth_shadow: account expired: " + std::to_string(t) + "l > " +
                                 std::to_string(t - 3) + "l"),
              1);
    EXPECT_EQ(count_lines(l, "DEBUG: auth_shadow: pw mismatch"), 1);
    EXPECT_EQ(count_lines(l, "DEBUG: auth_shadow: OK: fay"), 1);
    // The line break is logged as the four characters \x0a, so the whole login stays on one line.
    EXPECT_EQ(count_lines(l, "fay\\x0aOK: root"), 1);
    EXPECT_EQ(l.find("s3cret-pass"), std::string::npos);
    EXPECT_EQ(l.find("bad-guess"), std::string::npos);
    // Searches for 16 characters from inside the hash rather than all of it, so a partly logged
    // hash containing them is caught too.
    EXPECT_EQ(l.find(hash.substr(3, 16)), std::string::npos);

    // Quiet without the verbose flag.
    flags &= ~FLAG_VERBOSE;
    // Drops the verbose lines from above, so anything found afterwards comes from the quiet login.
    write_file(dir->path + "/syslog", "");
    EXPECT_EQ(shadow("fay", "s3cret-pass"), "OK");
    EXPECT_EQ(log(), "");
}

}  // namespace
