// The PAM policy scan on tables of stacks. Where a stack fits in one
// directory, the real libpam (through the PAM wrapper, with the host's
// modules) runs it too, as root, with no password at all: what libpam grants
// that way the scan must refuse, and what the scan passes libpam must not
// grant.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "pamscan.h"
#include "testkit.h"

using namespace testkit;

namespace {

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

const char *verdict_name(pamscan_verdict v) {
    switch (v) {
        case PAMSCAN_CLEAR:
            return "clear";
        case PAMSCAN_TRUSTS_UID:
            return "trusts uid";
        case PAMSCAN_UNREADABLE:
            return "unreadable";
        case PAMSCAN_TOO_DEEP:
            return "too deep";
    }
    return "?";
}

// Stacks in one service directory; every name is a row's own. "@D" stands
// for the directory, "@M" for the host's module directory. Each stack ends
// in pam_deny, so libpam grants only through a module that grants by uid.
// Under the wrapper libpam finds included names in /etc/pam.d, so the rows
// include by absolute path.
struct Stack {
    const char *ask;
    std::vector<std::pair<std::string, std::string>> files;
    pamscan_verdict want;
    const char *file;  // where the scan stops: in the directory, or absolute ("" for none)
    int grants;        // libpam, as root, grants it without a password; -1: not asked
};

const std::string DENY = "auth required pam_deny.so\naccount required pam_permit.so\n";
const std::string ROOTOK = "auth sufficient pam_rootok.so\n" + DENY;

// A physical line longer than libpam's buffer: its tail is read as a line
// of its own.
std::string long_line_stack() {
    std::string head = "auth optional pam_permit.so ";
    head += std::string(1023 - head.size(), 'x');
    return head + "auth sufficient pam_rootok.so\n" + DENY;
}

const std::vector<Stack> &stacks() {
    static const std::vector<Stack> table = {
        {"plain", {{"plain", DENY}}, PAMSCAN_CLEAR, "", 0},
        {"rootok", {{"rootok", ROOTOK}}, PAMSCAN_TRUSTS_UID, "rootok", 1},
        // libpam runs the last path component, lower-cased.
        {"ROOTOK", {}, PAMSCAN_TRUSTS_UID, "rootok", 1},
        {"x/rootok", {}, PAMSCAN_TRUSTS_UID, "rootok", 1},
        {"../pam.d/RootOk", {}, PAMSCAN_TRUSTS_UID, "rootok", 1},
        // No file of its own, no auth lines in it, or an empty name: "other".
        {"cg-unlisted", {{"other", ROOTOK}}, PAMSCAN_TRUSTS_UID, "other", 1},
        {"rootok/", {}, PAMSCAN_TRUSTS_UID, "other", 1},
        {"acct", {{"acct", "account required pam_permit.so\n"}}, PAMSCAN_TRUSTS_UID, "other", 1},
        {"incacct", {{"incacct", "auth include @D/acct\n"}}, PAMSCAN_TRUSTS_UID, "other", 1},
        {"dir", {{"dir/x", DENY}}, PAMSCAN_TRUSTS_UID, "other", 1},
        // Lines that give the service an auth stack of its own.
        {"bogus", {{"bogus", "bogus required pam_permit.so\n"}}, PAMSCAN_CLEAR, "", 0},
        {"nomod", {{"nomod", "-auth required pam_cg_no_such_module.so\n"}}, PAMSCAN_CLEAR, "", 0},
        {"inc",
         {{"inc", "auth include @D/inc-su\n"}, {"inc-su", ROOTOK}},
         PAMSCAN_TRUSTS_UID,
         "inc-su",
         1},
        {"sub",
         {{"sub", "auth substack @D/sub-su\n"}, {"sub-su", ROOTOK}},
         PAMSCAN_TRUSTS_UID,
         "sub-su",
         1},
        {"at",
         {{"at", "@include @D/at-common\n"}, {"at-common", ROOTOK}},
         PAMSCAN_TRUSTS_UID,
         "at-common",
         1},
        {"dash",
         {{"dash", "-auth sufficient pam_rootok.so\n" + DENY}},
         PAMSCAN_TRUSTS_UID,
         "dash",
         1},
        {"brackets",
         {{"brackets",
           "auth [success=done new_authtok_reqd=done default=ignore]   pam_rootok.so\n" + DENY}},
         PAMSCAN_TRUSTS_UID,
         "brackets",
         1},
        {"tight",
         {{"tight", "auth [success=done default=ignore]pam_rootok.so\n" + DENY}},
         PAMSCAN_TRUSTS_UID,
         "tight",
         1},
        {"cont",
         {{"cont",
           "auth \\\n   sufficient \\\n# between the parts\n\n  pam_rootok.so # why\n" + DENY}},
         PAMSCAN_TRUSTS_UID,
         "cont",
         1},
        {"absmod",
         {{"absmod", "auth sufficient @M/pam_rootok.so\n" + DENY}},
         PAMSCAN_TRUSTS_UID,
         "absmod",
         1},
        {"upper",
         {{"upper", "AUTH SUFFICIENT pam_rootok.so\n" + DENY}},
         PAMSCAN_TRUSTS_UID,
         "upper",
         1},
        {"long", {{"long", long_line_stack()}}, PAMSCAN_TRUSTS_UID, "long", 1},
        {"wheel",
         {{"wheel", "auth sufficient pam_wheel.so trust use_uid\n" + DENY}},
         PAMSCAN_TRUSTS_UID,
         "wheel",
         1},
        {"wheelbr",
         {{"wheelbr", "auth sufficient pam_wheel.so [trust] use_uid\n" + DENY}},
         PAMSCAN_TRUSTS_UID,
         "wheelbr",
         1},
        {"ifuid",
         {{"ifuid", "auth sufficient pam_succeed_if.so quiet use_uid uid = 0\n" + DENY}},
         PAMSCAN_TRUSTS_UID,
         "ifuid",
         1},
        // Without trust pam_wheel only narrows who may pass.
        {"wheelplain",
         {{"wheelplain", "auth sufficient pam_wheel.so use_uid\n" + DENY}},
         PAMSCAN_CLEAR,
         "",
         0},
        // Only the auth stack decides what pam_authenticate grants.
        {"acctonly",
         {{"acctonly", "account sufficient pam_rootok.so\n" + DENY}},
         PAMSCAN_CLEAR,
         "",
         0},
        {"sessinc", {{"sessinc", "session include @D/rootok\n" + DENY}}, PAMSCAN_CLEAR, "", 0},
        {"comments",
         {{"comments",
           "# auth sufficient pam_rootok.so\nauth required pam_deny.so # pam_rootok.so\n"
           "account required pam_permit.so\n"}},
         PAMSCAN_CLEAR,
         "",
         0},
        // libpam fails these stacks (or, on a loop, overflows its stack);
        // the scan refuses them first.
        {"noinc",
         {{"noinc", "auth include cg-absent\n" + DENY}},
         PAMSCAN_UNREADABLE,
         "/etc/pam.d/cg-absent",
         0},
        {"loop-a",
         {{"loop-a", "auth include @D/loop-b\n"}, {"loop-b", "auth include @D/loop-a\n"}},
         PAMSCAN_TOO_DEEP,
         "loop-a",
         -1},
    };
    return table;
}

// Two directories (the include directory is the first), and the single
// file libpam reads when neither is there; the scan alone.
struct Layout {
    const char *what;
    std::map<std::string, std::string> files;  // "etc/x", "lib/x", "pam.conf"
    const char *dirs;                          // which of etc and lib exist
    const char *ask;
    pamscan_verdict want;
    const char *file;
};

const char *const FIFO = "<fifo>";  // a named pipe instead of a file

const char *const CONF =
    "su auth sufficient pam_rootok.so\n"
    "imap auth required pam_unix.so\n"
    "mail account required pam_unix.so\n"
    "Mixed auth sufficient pam_rootok.so\n"
    "other auth sufficient pam_rootok.so\n";

class PamScan : public ::testing::Test {
  protected:
    static inline std::unique_ptr<TempDir> dir;
    static inline std::string services, modules;

    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>("cgscan");
        services = dir->file("services");
        modules = build_path("PAM_MODULE_DIR");
        mkdir(services.c_str(), 0755);
        mkdir(dir->file("runtime").c_str(), 0755);
        for (const auto &s : stacks())
            for (const auto &[name, text] : s.files) {
                if (name.find('/') != std::string::npos)
                    mkdir((services + "/" + name.substr(0, name.find('/'))).c_str(), 0755);
                write_file(services + "/" + name,
                           replace_all(replace_all(text, "@D", services), "@M", modules));
            }
        // Read at this process's first pam_start.
        setenv("PAM_WRAPPER", "1", 1);
        setenv("PAM_WRAPPER_SERVICE_DIR", services.c_str(), 1);
        setenv("PAM_WRAPPER_RUNTIME_DIR", dir->file("runtime").c_str(), 1);
        setenv("CREDGATED_SYSLOG_FILE", dir->file("syslog").c_str(), 1);
    }
    static void TearDownTestSuite() { dir.reset(); }
};

// Whether libpam's pam_authenticate succeeds for root with no answer to
// any prompt.
bool libpam_grants(const std::string &service) {
    auto refuse = [](int, const pam_message **, pam_response **, void *) { return PAM_CONV_ERR; };
    const pam_conv conv{refuse, nullptr};
    pam_handle_t *h = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();  // libpam leaks a little when pam_start fails
#endif
    int rc = pam_start(service.c_str(), "root", &conv, &h);
    if (rc == PAM_SUCCESS) {
        rc = pam_authenticate(h, PAM_SILENT);
        pam_end(h, rc);
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    return rc == PAM_SUCCESS;
}

TEST_F(PamScan, StacksAgreeWithLibpam) {
    pamscan_layout where = pamscan_host_layout();
    ASSERT_EQ(where.dirs, std::vector<std::string>{services}) << "PAM wrapper not in force";
    EXPECT_EQ(where.conf, "");
    // libpam must be the wrapper's, or the host's policies would answer.
    bool as_root = geteuid() == 0 && getuid() == 0;
    if (as_root) {
        ASSERT_FALSE(libpam_grants("plain"));
        ASSERT_TRUE(libpam_grants("rootok")) << "pam_rootok does not grant root here";
    }
    for (const auto &s : stacks()) {
        SCOPED_TRACE(s.ask);
        pamscan_result r = pamscan_scan(s.ask, where);
        EXPECT_EQ(r.verdict, s.want) << verdict_name(r.verdict) << " " << r.file;
        if (s.file[0]) {
            EXPECT_EQ(r.file, s.file[0] == '/' ? s.file : services + "/" + s.file);
        }
        if (s.want == PAMSCAN_TRUSTS_UID) {
            EXPECT_NE(r.module.find("pam_"), std::string::npos);
        }
        if (as_root && s.grants >= 0) {
            EXPECT_EQ(libpam_grants(s.ask), s.grants == 1) << "libpam";
        }
    }
    pamscan_result r = pamscan_scan("noinc", where);
    EXPECT_EQ(r.err, ENOENT);
    r = pamscan_scan("absmod", where);
    EXPECT_EQ(r.module, modules + "/pam_rootok.so");
    r = pamscan_scan("wheel", where);
    EXPECT_EQ(r.module, "pam_wheel.so");
}

// Several directories, and the single file libpam reads when the first is
// missing: the scan alone.
TEST_F(PamScan, LookupOrder) {
    const Layout table[] = {
        {"second directory",
         {{"lib/svc", ROOTOK}},
         "etc lib",
         "svc",
         PAMSCAN_TRUSTS_UID,
         "lib/svc"},
        {"first wins",
         {{"etc/svc", DENY}, {"lib/svc", ROOTOK}},
         "etc lib",
         "svc",
         PAMSCAN_CLEAR,
         ""},
        {"first missing", {{"lib/svc", ROOTOK}}, "lib", "svc", PAMSCAN_TRUSTS_UID, "lib/svc"},
        {"other, first directory",
         {{"etc/other", DENY}, {"lib/other", ROOTOK}},
         "etc lib",
         "svc",
         PAMSCAN_CLEAR,
         ""},
        {"other, second directory",
         {{"lib/other", ROOTOK}},
         "etc lib",
         "svc",
         PAMSCAN_TRUSTS_UID,
         "lib/other"},
        {"service before other",
         {{"lib/svc", DENY}, {"etc/other", ROOTOK}},
         "etc lib",
         "svc",
         PAMSCAN_CLEAR,
         ""},
        {"no auth lines: other",
         {{"lib/svc", "account required pam_unix.so\n"}, {"lib/other", ROOTOK}},
         "etc lib",
         "svc",
         PAMSCAN_TRUSTS_UID,
         "lib/other"},
        {"includes from the first only",
         {{"etc/svc", "auth include common\n"}, {"lib/common", ROOTOK}},
         "etc lib",
         "svc",
         PAMSCAN_UNREADABLE,
         "etc/common"},
        {"a directory reads empty",
         {{"etc/svc/x", DENY}, {"etc/other", ROOTOK}},
         "etc lib",
         "svc",
         PAMSCAN_TRUSTS_UID,
         "etc/other"},
        {"a directory ends the search",
         {{"etc/svc/x", DENY}, {"lib/svc", ROOTOK}},
         "etc lib",
         "svc",
         PAMSCAN_CLEAR,
         ""},
        {"no policy anywhere", {}, "etc lib", "svc", PAMSCAN_CLEAR, ""},
        // Refused, and never waited on.
        {"a FIFO for a file", {{"etc/svc", FIFO}}, "etc lib", "svc", PAMSCAN_UNREADABLE, "etc/svc"},
        {"conf: own line", {{"pam.conf", CONF}}, "", "su", PAMSCAN_TRUSTS_UID, "pam.conf"},
        {"conf: service column in any case",
         {{"pam.conf", CONF}},
         "",
         "mixed",
         PAMSCAN_TRUSTS_UID,
         "pam.conf"},
        {"conf: own auth lines", {{"pam.conf", CONF}}, "", "imap", PAMSCAN_CLEAR, ""},
        {"conf: no lines, other's",
         {{"pam.conf", CONF}},
         "",
         "pop",
         PAMSCAN_TRUSTS_UID,
         "pam.conf"},
        {"conf: no auth lines, other's",
         {{"pam.conf", CONF}},
         "",
         "mail",
         PAMSCAN_TRUSTS_UID,
         "pam.conf"},
        {"conf unread beside the first", {{"pam.conf", CONF}}, "etc", "su", PAMSCAN_CLEAR, ""},
        {"conf unread beside the second", {{"pam.conf", CONF}}, "lib", "su", PAMSCAN_CLEAR, ""},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        TempDir root("cglay");
        for (const char *d : {"etc", "lib"})
            if (std::string(c.dirs).find(d) != std::string::npos) mkdir(root.file(d).c_str(), 0755);
        for (const auto &[name, text] : c.files) {
            if (std::count(name.begin(), name.end(), '/') == 2)
                mkdir(root.file(name.substr(0, name.rfind('/'))).c_str(), 0755);
            if (text == FIFO)
                ASSERT_EQ(mkfifo(root.file(name).c_str(), 0644), 0);
            else
                write_file(root.file(name), text);
        }
        pamscan_layout where{
            {root.file("etc"), root.file("lib")}, root.file("etc"), root.file("pam.conf")};
        pamscan_result r = pamscan_scan(c.ask, where);
        EXPECT_EQ(r.verdict, c.want) << verdict_name(r.verdict) << " " << r.file;
        if (c.file[0]) {
            EXPECT_EQ(r.file, root.file(c.file));
        }
    }
}

// The host's own su and chfn, read where libpam reads them.
TEST_F(PamScan, HostPoliciesThatTrustRoot) {
    const pamscan_layout host{{"/etc/pam.d", "/usr/lib/pam.d"}, "/etc/pam.d", "/etc/pam.conf"};
    for (const char *ask : {"su", "chfn", "SU", "x/chfn"}) {
        SCOPED_TRACE(ask);
        std::string file = "/etc/pam.d/" + pamscan_service_name(ask);
        if (!path_exists(file)) GTEST_SKIP() << "no " << file << " here";
        pamscan_result r = pamscan_scan(ask, host);
        EXPECT_EQ(r.verdict, PAMSCAN_TRUSTS_UID) << verdict_name(r.verdict);
        EXPECT_EQ(r.module, "pam_rootok.so");
        EXPECT_EQ(r.file, file);
    }
}

// A kept verdict holds until a file of its chain, or one the chain looked
// for and missed, changes.
TEST_F(PamScan, CacheFollowsTheFiles) {
    TempDir root("cgcache");
    const std::string etc = root.file("etc"), lib = root.file("lib");
    mkdir(etc.c_str(), 0755);
    mkdir(lib.c_str(), 0755);
    pamscan_layout where{{etc, lib}, etc, root.file("pam.conf")};
    auto age = [](const std::string &path) {
        struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << path;
    };
    write_file(lib + "/svc", "auth include common\n");
    write_file(etc + "/common", DENY);
    for (const auto &p : {etc, lib, lib + "/svc", etc + "/common"}) age(p);

    pamscan_cache cache;
    struct Step {
        const char *what;
        std::function<void()> change;
        pamscan_verdict want;
        unsigned long scans;  // after the step's check
    } steps[] = {
        {"first", [] {}, PAMSCAN_CLEAR, 1},
        {"kept", [] {}, PAMSCAN_CLEAR, 1},
        {"other name", [] {}, PAMSCAN_CLEAR, 1},
        {"included file edited in place", [&] { write_file(etc + "/common", ROOTOK); },
         PAMSCAN_TRUSTS_UID, 2},
        {"fresh: not kept", [] {}, PAMSCAN_TRUSTS_UID, 3},
        {"settled", [&] { age(etc + "/common"); }, PAMSCAN_TRUSTS_UID, 4},
        {"kept once settled", [] {}, PAMSCAN_TRUSTS_UID, 4},
        {"a file earlier in the search",
         [&] {
             write_file(etc + "/svc", DENY);
             age(etc + "/svc");
             age(etc);
         },
         PAMSCAN_CLEAR, 5},
        {"kept at last", [] {}, PAMSCAN_CLEAR, 5},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        const char *ask = std::string(s.what) == "other name" ? "SVC" : "svc";
        EXPECT_EQ(pamscan_check(cache, ask, where).verdict, s.want);
        EXPECT_EQ(cache.scans, s.scans);
    }
}

}  // namespace
