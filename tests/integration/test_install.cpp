// "cmake --install" as an administrator or a packager runs it: staged under
// DESTDIR (exact file list and modes), at a prefix chosen at install time and
// then moved (the tree still runs), and the service files as systemd's own
// tools read them.
#include "mechkit_test_support.h"
#include "testkit.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Hands back what testkit::build_path gives for the name. Callers use it for tool paths, for
// install directories and for the lower-case configuration name alike, so a result is not
// necessarily a file that exists.
std::string env(const char *name) { return testkit::build_path(name); }

// Only trailing newlines and spaces go; leading blanks stay. The empty check comes first because
// back() on an empty string is undefined, so a string of nothing but blanks ends as "".
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// cmake --install of the build tree; prefix empty keeps the configured one.
testkit::RunResult install(const std::string &destdir, const std::string &prefix) {
    std::vector<std::string> argv = {env("CMAKE_COMMAND"), "--install", env("CREDGATED_BUILD_DIR")};
    if (!prefix.empty()) {
        argv.push_back("--prefix");
        argv.push_back(prefix);
    }
    // CMake puts DESTDIR in front of each absolute install path, and an empty value means no
    // staging: the Relocated tests pass "" so that files land directly at their prefix. The exit
    // code is not checked here; callers do that.
    return testkit::run(argv, {"DESTDIR=" + destdir}, 120000);
}

// Every non-directory below root, by path relative to root: its permission
// bits, or "link" for a symbolic link. Directories must all be 0755.
std::map<std::string, std::string> tree_of(const std::string &root,
                                           std::vector<std::string> *odd_dirs) {
    std::map<std::string, std::string> files;
    // The iterator does not follow symbolic links to directories by default, so such a link is
    // listed as an entry and not descended into.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Works on the path text alone. Resolving the path instead would record a link under the
        // name of its target.
        std::string rel = it->path().lexically_relative(root).string();
        struct stat st;
        // lstat describes the link itself. With stat the mode would be the target's and S_ISLNK
        // below could never be true.
        lstat(it->path().c_str(), &st);
        char mode[8];
        // The mask 07777 keeps the setuid, setgid and sticky bits, so a setgid directory reads
        // "2755" and counts as odd. Four octal digits and the NUL fit in the 8 bytes.
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            if (std::string(mode) != "0755") odd_dirs->push_back(rel + " " + mode);
        } else {
            // The permission bits of a link mean nothing on Linux, so a fixed word stands in for
            // them.
            files[rel] = S_ISLNK(st.st_mode) ? "link" : mode;
        }
    }
    return files;
}

// Gives the first line that begins with head, without its newline, or "" when there is none;
// callers read "" as "setting absent". rfind with position 0 tests just the start of the line, so
// "#User=root" does not count as a User= line. Whatever follows head is not looked at.
std::string line_starting(const std::string &text, const std::string &head) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(head, 0) == 0) return line;
    return "";
}

// systemd-analyze verify of a copy of an installed unit whose ExecStart
// names the program under stage (so verify can check that it runs).
testkit::RunResult verify_unit(const std::string &unit, const std::string &stage,
                               const std::string &manpath) {
    testkit::TempDir t{"civ"};
    std::string copy = unit;
    // Replaces the 10 characters of "ExecStart=" with the same text plus the stage path, so
    // "ExecStart=/usr/sbin/x -a" becomes "ExecStart=<stage>/usr/sbin/x -a" and the arguments stay
    // as they were. The unit must contain "ExecStart=": otherwise find gives npos and replace
    // throws std::out_of_range.
    copy.replace(copy.find("ExecStart="), 10, "ExecStart=" + stage);
    testkit::write_file(t.file("credgated.service"), copy);
    // MANPATH points lookups of man pages at the staged ones, so the result does not hang on what
    // the host has installed. The notice level keeps chatter of lower priority off stderr, which
    // callers require to be empty.
    return testkit::run({env("SYSTEMD_ANALYZE"), "verify", t.file("credgated.service")},
                        {"MANPATH=" + manpath, "SYSTEMD_LOG_LEVEL=notice"}, 60000);
}

// The overall exposure that systemd-analyze security gives a unit file, from
// 0.0 (fully sandboxed) to 10.0; -1 when it gives none.
double exposure_of(const std::string &unit_file) {
    // With --offline=true the file itself is judged, not a unit loaded in a running systemd.
    auto r =
        testkit::run({env("SYSTEMD_ANALYZE"), "security", "--offline=true", unit_file}, {}, 60000);
    const std::string head = "Overall exposure level for ";
    auto at = r.out.find(head);
    if (r.code != 0 || at == std::string::npos) return -1;
    // The search for ": " starts at the summary line, so colons earlier in the report do not
    // matter. From "Overall exposure level for x.service: 4.2 OK" the substring is "4.2 OK", and
    // stod stops at the blank and gives 4.2. The -1 for a missing summary fails the callers' lower
    // bound of 0.0.
    auto colon = r.out.find(": ", at);
    return colon == std::string::npos ? -1 : std::stod(r.out.substr(colon + 2));
}

// What the unit promises before the daemon starts: the run directory made by
// systemd, root:credgated 0710, whatever ran first; a bounded start limit.
void expect_run_directory_and_limits(const std::string &unit) {
    EXPECT_NE(line_starting(unit, "RuntimeDirectory=credgated"), "");
    EXPECT_NE(line_starting(unit, "RuntimeDirectoryMode=0710"), "");
    EXPECT_NE(line_starting(unit, "Group=credgated"), "");
    EXPECT_EQ(line_starting(unit, "User="), "") << "the daemon runs as root";
    EXPECT_NE(line_starting(unit, "Restart=on-failure"), "");
    // For the two limits any value will do; the other required settings are matched together with
    // the value they must have.
    EXPECT_NE(line_starting(unit, "StartLimitBurst="), "");
    EXPECT_NE(line_starting(unit, "StartLimitIntervalSec="), "");
}

// One staged install shared by the tests that only read it.
class Staged : public ::testing::Test {
  protected:
    // Owned by the suite: made once before its first test and deleted after its last. Tests must
    // not change the tree, since the others read the same one; a test that needs to write works on
    // a copy.
    static testkit::TempDir *stage;
    static std::string root;  // the prefix inside the stage
    static void SetUpTestSuite() {
        stage = new testkit::TempDir("cis");
        auto r = install(stage->path, "");
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        // The prefix is absolute, so plain joining works: stage "/tmp/s" and prefix "/opt/c" give
        // "/tmp/s/opt/c". A failed install returns above and leaves root empty.
        root = stage->path + env("INSTALL_PREFIX");
    }
    static void TearDownTestSuite() {
        delete stage;
        stage = nullptr;
    }
};
testkit::TempDir *Staged::stage = nullptr;
std::string Staged::root;

TEST_F(Staged, HoldsExactlyTheExpectedFilesWithTheirModes) {
    const std::string prefix = env("INSTALL_PREFIX").substr(1) + "/";
    const std::string lib = prefix + env("INSTALL_LIBDIR") + "/";
    const std::string sbin = prefix + env("INSTALL_SBINDIR") + "/";
    const std::string man = prefix + env("INSTALL_MANDIR") + "/";
    const std::string etc = prefix + "etc/";
    const std::map<std::string, std::string> expected = {
        {sbin + "credgated", "0755"},
        {sbin + "credgatedctl", "0755"},
        {sbin + "testcredgated", "0755"},
        {sbin + "credroster2", "0755"},
        {sbin + "credscribe2", "0755"},
        {sbin + "mechscope", "0755"},
        {lib + "credgated/kerberos5.so", "0644"},
        {lib + "credgated/ldap.so", "0644"},
        {lib + "credgated/pam.so", "0644"},
        {lib + "credgated/rimap.so", "0644"},
        {lib + "libmechkit.so.1.0.0", "0644"},
        {lib + "libmechkit.so.1", "link"},
        {lib + "libmechkit.so", "link"},
        {lib + "mechkit/mechkit-anonymous.so", "0644"},
        {lib + "mechkit/mechkit-crammd5.so", "0644"},
        {lib + "mechkit/mechkit-credvault.so", "0644"},
        {lib + "mechkit/mechkit-external.so", "0644"},
        {lib + "mechkit/mechkit-login.so", "0644"},
        {lib + "mechkit/mechkit-plain.so", "0644"},
        {lib + "mechkit/mechkit-scram.so", "0644"},
        {lib + "pkgconfig/mechkit.pc", "0644"},
        {lib + "cmake/mechkit/mechkitConfig.cmake", "0644"},
        {lib + "cmake/mechkit/mechkitConfigVersion.cmake", "0644"},
        {lib + "cmake/mechkit/mechkitTargets.cmake", "0644"},
        {lib + "cmake/mechkit/mechkitTargets-" + env("INSTALL_CONFIG") + ".cmake", "0644"},
        {prefix + "include/mechkit/mechkit.h", "0644"},
        {prefix + "include/mechkit/plugin.h", "0644"},
        {man + "man8/credgated.8", "0644"},
        {man + "man8/credgatedctl.8", "0644"},
        {man + "man8/testcredgated.8", "0644"},
        {man + "man8/credroster2.8", "0644"},
        {man + "man8/credscribe2.8", "0644"},
        {man + "man8/mechscope.8", "0644"},
        {man + "man5/credgated.conf.5", "0644"},
        {man + "man5/credgated-guard.conf.5", "0644"},
        {man + "man3/libmechkit.3", "0644"},
        {prefix + "share/doc/credgated/README.md", "0644"},
        {prefix + "share/doc/credgated/admin.md", "0644"},
        {prefix + "share/doc/credgated/daemon.md", "0644"},
        {prefix + "share/doc/credgated/tools.md", "0644"},
        {prefix + "share/doc/credgated/install.md", "0644"},
        {prefix + "share/doc/credgated/performance.md", "0644"},
        {prefix + "share/doc/credgated/reliability.md", "0644"},
        {prefix + "share/doc/credgated/development.md", "0644"},
        {prefix + "share/doc/credgated/throughput.svg", "0644"},
        {prefix + "lib/systemd/system/credgated.service", "0644"},
        {prefix + "lib/systemd/system/credgated-metrics.service", "0644"},
        {prefix + "lib/systemd/system/credgated-metrics.timer", "0644"},
        {prefix + "lib/tmpfiles.d/credgated.conf", "0644"},
        {prefix + "lib/sysusers.d/credgated.conf", "0644"},
        {etc + "default/credgated", "0644"},
        {etc + "credgated.conf.sample", "0644"},
        {etc + "credgated.conf", "0600"},
        {etc + "credgated-guard.conf", "0644"},
    };
    std::vector<std::string> odd_dirs;
    auto got = tree_of(stage->path, &odd_dirs);
    for (const auto &[path, mode] : got) {
        auto it = expected.find(path);
        if (it == expected.end())
            ADD_FAILURE() << "installed but not expected: " << path << " " << mode;
        else
            EXPECT_EQ(mode, it->second) << path;
    }
    for (const auto &[path, mode] : expected)
        EXPECT_TRUE(got.count(path)) << "expected but not installed: " << path;
    EXPECT_TRUE(odd_dirs.empty()) << odd_dirs.front();
}

TEST_F(Staged, ServiceUnitPassesSystemdVerifyAndIsSandboxed) {
    // The unit directory is always "lib" below the prefix, whatever INSTALL_LIBDIR says.
    const std::string unit_file = root + "/lib/systemd/system/credgated.service";
    std::string unit = testkit::read_file(unit_file);
    std::string exec = line_starting(unit, "ExecStart=");
    std::string pidfile = line_starting(unit, "PIDFile=");
    // The unit must name the final prefix and not the stage, since DESTDIR is only a place to
    // collect files. It is fatal because the code below takes this line apart.
    ASSERT_EQ(exec.rfind("ExecStart=" + env("INSTALL_PREFIX") + "/", 0), 0u) << exec;
    EXPECT_NE(line_starting(unit, "Type=forking"), "");
    // systemd waits for the pid file where the daemon writes it: in its -m
    // directory, the one systemd makes.
    auto m = exec.find(" -m ");
    ASSERT_NE(m, std::string::npos) << exec;
    // Takes the word after " -m ": in "... -m /run/x -O ..." m + 4 is the index of "/run/x", and
    // the next blank ends it. If -m came last, find would give npos, and substr would cut the huge
    // count to the end of the string.
    std::string run_dir = exec.substr(m + 4, exec.find(' ', m + 4) - (m + 4));
    EXPECT_EQ(run_dir, "/run/credgated");
    EXPECT_EQ(pidfile, "PIDFile=" + run_dir + "/credgated.pid");
    EXPECT_NE(exec.find(" -O "), std::string::npos) << exec;
    expect_run_directory_and_limits(unit);

    auto r = verify_unit(unit, stage->path, root + "/share/man");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // An exit code of 0 does not rule out warnings, so stderr has to be empty as well.
    EXPECT_EQ(r.err, "");
    double score = exposure_of(unit_file);
    EXPECT_GE(score, 0.0);
    EXPECT_LE(score, 5.0);
}

// The counters' oneshot service and its timer, as systemd reads them: the
// service writes the textfile collector's file through credgatedctl's
// atomic -o, only while a daemon and the collector's directory exist.
TEST_F(Staged, MetricsServiceAndTimerPassSystemdVerify) {
    const std::string units = root + "/lib/systemd/system/";
    std::string service = testkit::read_file(units + "credgated-metrics.service");
    const std::string timer = testkit::read_file(units + "credgated-metrics.timer");
    std::string exec = line_starting(service, "ExecStart=");
    EXPECT_EQ(exec, "ExecStart=" + env("INSTALL_PREFIX") + "/" + env("INSTALL_SBINDIR") +
                        "/credgatedctl -m /run/credgated -o "
                        "/var/lib/prometheus/node-exporter/credgated.prom stats --prometheus");
    EXPECT_NE(line_starting(service, "Type=oneshot"), "");
    EXPECT_NE(line_starting(service, "ConditionPathExists=/run/credgated/ctl"), "");
    EXPECT_NE(line_starting(service, "ReadWritePaths=/var/lib/prometheus/node-exporter"), "");
    EXPECT_NE(line_starting(timer, "OnUnitActiveSec="), "");
    EXPECT_NE(line_starting(timer, "WantedBy=timers.target"), "");

    testkit::TempDir t{"civ"};
    service.replace(service.find("ExecStart="), 10, "ExecStart=" + stage->path);
    testkit::write_file(t.file("credgated-metrics.service"), service);
    testkit::write_file(t.file("credgated-metrics.timer"), timer);
    auto r = testkit::run({env("SYSTEMD_ANALYZE"), "verify", t.file("credgated-metrics.service"),
                           t.file("credgated-metrics.timer")},
                          {"MANPATH=" + root + "/share/man", "SYSTEMD_LOG_LEVEL=notice"}, 60000);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    double score = exposure_of(units + "credgated-metrics.service");
    EXPECT_GE(score, 0.0);
    EXPECT_LE(score, 3.0);
}

TEST_F(Staged, SysusersAndTmpfilesMakeARunDirectoryOnlyTheGroupCanEnter) {
    // The two tools below create accounts and directories, so they work on a copy and leave the
    // shared stage as it was.
    testkit::TempDir t{"cit"};
    // The "/." copies the contents of the stage, dot files included, and not the stage directory
    // itself; -a keeps modes and links.
    auto cp = testkit::run({"/bin/cp", "-a", stage->path + "/.", t.path});
    ASSERT_EQ(cp.code, 0) << cp.err;
    // sysusers writes its passwd and group files into /etc below the root it is given, and the
    // stage need not have that directory.
    fs::create_directories(t.path + "/etc");
    // Has to run before tmpfiles: the run directory is given to the group credgated, which exists
    // only once this has made it.
    auto users = testkit::run({env("SYSTEMD_SYSUSERS"), "--root=" + t.path}, {}, 60000);
    ASSERT_EQ(users.code, 0) << users.err;
    auto files = testkit::run({env("SYSTEMD_TMPFILES"), "--create", "--root=" + t.path}, {}, 60000);
    ASSERT_EQ(files.code, 0) << files.err;

    std::string group = line_starting(testkit::read_file(t.path + "/etc/group"), "credgated:");
    ASSERT_NE(group, "") << "no group credgated made";
    // In "credgated:x:987:" the first colon is at index 9, so the search from 10 finds the one
    // after the password field, at 11. stoul reads from 12 and stops at the next colon, giving
    // 987.
    gid_t gid = static_cast<gid_t>(std::stoul(group.substr(group.find(':', 10) + 1)));
    struct stat st;
    ASSERT_EQ(stat((t.path + "/run/credgated").c_str(), &st), 0);
    // 0710 lets the group enter the directory and reach a name it knows, but not list it; others
    // get nothing.
    EXPECT_EQ(st.st_mode & 07777, 0710u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, gid);
}

// Installed at one prefix, then moved: programs find libmechkit through their
// run path, the library finds its plug-ins beside itself, and pkg-config gives
// flags that build a program against the moved copy.
TEST(Relocated, MovedPrefixInstallRuns) {
    testkit::TempDir t{"cir"};
    std::string first = t.file("first"), moved = t.file("moved");
    auto r = install("", first);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Everything the install wrote lies below the prefix it was given.
    std::istringstream manifest(
        testkit::read_file(env("CREDGATED_BUILD_DIR") + "/install_manifest.txt"));
    // CMake writes the manifest anew in the build tree at each install, so it has to be read
    // before anything installs from that tree again.
    int written = 0;
    for (std::string line; std::getline(manifest, line); ++written)
        EXPECT_EQ(line.rfind(first + "/", 0), 0u) << "written outside the prefix: " << line;
    // Without this an empty or unreadable manifest would pass, as the loop would have checked
    // nothing.
    EXPECT_GT(written, 10);
    std::string unit = testkit::read_file(first + "/lib/systemd/system/credgated.service");
    // The move does not rewrite the unit, which goes on naming the first prefix. That is why the
    // daemon is started below with paths of the moved tree and not from the unit's own line.
    EXPECT_NE(unit.find("ExecStart=" + first + "/" + env("INSTALL_SBINDIR") + "/credgated -a "),
              std::string::npos)
        << "the unit names the prefix given at install time";
    // rename cannot cross file systems, so both names lie in one temporary directory. Afterwards
    // nothing is left at the first path, and a program that still depends on it fails.
    ASSERT_EQ(rename(first.c_str(), moved.c_str()), 0);

    const std::string sbin = moved + "/" + env("INSTALL_SBINDIR") + "/";
    const std::string libdir = moved + "/" + env("INSTALL_LIBDIR");
    // Empty values override what the caller's environment may hold, so a library or plug-in found
    // through these variables cannot hide a broken lookup.
    const std::vector<std::string> clean = {"LD_LIBRARY_PATH=", "MECHKIT_PLUGIN_PATH="};
    for (const char *tool : {"credroster2", "credscribe2"}) {
        auto version = testkit::run({sbin + tool, "-v"}, clean);
        EXPECT_EQ(version.code, 0) << tool << ": " << version.err;
        EXPECT_NE(version.err.find("LibMechkit version"), std::string::npos) << version.err;
    }
    auto daemon = testkit::run({sbin + "credgated", "-v"}, clean);
    EXPECT_EQ(daemon.code, 0) << daemon.err;
    auto scope = testkit::run({sbin + "mechscope", "-a"}, clean);
    EXPECT_EQ(scope.code, 0) << scope.err;
    // credvault is a plug-in in a file of its own, so its name in the list shows that the library
    // found the moved plug-in directory.
    EXPECT_NE(scope.out.find("credvault"), std::string::npos) << scope.out;

    // The daemon starts from the moved tree as the unit starts it, with the
    // installed all-defaults configuration and the moved tree's module of the
    // mechanism (and no other), and stops on SIGTERM.
    testkit::TempDir run{"cij"};
    // The daemon goes into the background, so the code is that of the starting process. The master
    // is known only from its pid file.
    auto started = testkit::run({sbin + "credgated", "-a", "kerberos5", "-m", run.path, "-O",
                                 moved + "/etc/credgated.conf", "-n", "1"},
                                clean, 20000);
    EXPECT_EQ(started.code, 0) << started.err;
    // After a failed start there may be no pid file, and stoi throws on empty text. Skipping the
    // block lets the rest of the test still run.
    if (started.code == 0) {
        pid_t master = std::stoi(testkit::read_file(run.file("credgated.pid")));
        EXPECT_TRUE(testkit::path_exists(run.file("mux")));
        std::string maps = testkit::read_file("/proc/" + std::to_string(master) + "/maps");
        // The closing newline makes the match cover the path to its end. The names below have no
        // such ending, so "/libldap" matches whatever version suffix follows.
        EXPECT_NE(maps.find(libdir + "/credgated/kerberos5.so\n"), std::string::npos) << maps;
        for (const char *other : {"/pam.so", "/ldap.so", "/rimap.so", "/libldap", "/libpam"})
            EXPECT_EQ(maps.find(other), std::string::npos) << other << " mapped:\n" << maps;
        kill(master, SIGTERM);
        EXPECT_TRUE(testkit::wait_until([&] { return !testkit::process_alive(master); }, 10000));
        // Looked at only after the master has gone, since the socket may still be there while it
        // shuts down.
        EXPECT_FALSE(testkit::path_exists(run.file("mux")));
    }

    testkit::TempDir data{"cid"};
    mktest::raw_put(data.file("db"), mktest::key_of("alice", "lab", "userPassword"), "x");
    auto listed = testkit::run({sbin + "credroster2", data.file("db")}, clean);
    EXPECT_EQ(listed.code, 0) << listed.err;
    // The comparison is exact, so the stored value "x" must not appear: the listing shows the
    // account and the property name only.
    EXPECT_EQ(listed.out, "alice@lab: userPassword\n");

    // PKG_CONFIG_PATH is searched before the default directories, so the moved mechkit.pc wins
    // over one installed on the host. An empty sysroot keeps pkg-config from putting anything in
    // front of the paths.
    std::vector<std::string> pc = {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig",
                                   "PKG_CONFIG_SYSROOT_DIR=", "PKG_CONFIG_LIBDIR="};
    auto flags = testkit::run({"/usr/bin/pkg-config", "--cflags", "--libs", "mechkit"}, pc);
    ASSERT_EQ(flags.code, 0) << flags.err;
    auto plugindir = testkit::run({"/usr/bin/pkg-config", "--variable=plugindir", "mechkit"}, pc);
    // Normalising lets a path with ".." in it compare equal to the plain one; trim removes the
    // newline that pkg-config prints.
    EXPECT_EQ(fs::weakly_canonical(trim(plugindir.out)), fs::path(libdir + "/mechkit"));

    // After "sh -c script" the next arguments become $0 and $1, here the output and the source
    // file, quoted so that blanks in them survive. The flags are pasted into the script text
    // instead, because the shell must split them into separate words.
    std::vector<std::string> cc = {
        "/bin/sh", "-c",
        "exec gcc -std=c11 -Wall -Wextra -Werror -o \"$0\" \"$1\" " + trim(flags.out),
        t.file("probe"), env("INSTALL_PROBE_SRC")};
    auto built = testkit::run(cc, {}, 60000);
    ASSERT_EQ(built.code, 0) << built.err;
    // A library directory given at link time is not by itself searched at run time, so the loader
    // is told of it here.
    auto probe =
        testkit::run({t.file("probe")}, {"LD_LIBRARY_PATH=" + libdir, "MECHKIT_PLUGIN_PATH="});
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_NE(probe.out.find("server ANONYMOUS\n"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("auxprop credvault\n"), std::string::npos) << probe.out;

    // find_package(mechkit) finds the moved copy too: its imported target
    // builds the same probe, and it names the moved plug-in directory.
    testkit::TempDir user{"cic"};
    testkit::write_file(user.file("CMakeLists.txt"),
                        "cmake_minimum_required(VERSION 3.25)\n"
                        "project(probe C)\n"
                        "find_package(mechkit 1 REQUIRED CONFIG)\n"
                        "message(STATUS \"plugins: ${mechkit_PLUGIN_DIR}\")\n"
                        "add_executable(probe " +
                            env("INSTALL_PROBE_SRC") +
                            ")\n"
                            "target_link_libraries(probe PRIVATE mechkit::mechkit)\n");
    auto configured = testkit::run({env("CMAKE_COMMAND"), "-S", user.path, "-B", user.file("b"),
                                    "-DCMAKE_PREFIX_PATH=" + moved},
                                   {}, 120000);
    ASSERT_EQ(configured.code, 0) << configured.out << configured.err;
    // message(STATUS) writes to stdout with "-- " in front, so the text is searched for and not
    // compared as a whole.
    EXPECT_NE(configured.out.find("plugins: " + libdir + "/mechkit\n"), std::string::npos)
        << configured.out;
    auto linked = testkit::run({env("CMAKE_COMMAND"), "--build", user.file("b")}, {}, 120000);
    ASSERT_EQ(linked.code, 0) << linked.out << linked.err;
    // No LD_LIBRARY_PATH this time: CMake gives programs in a build tree a run path to the
    // libraries they link.
    auto found = testkit::run({user.file("b/probe")}, {"MECHKIT_PLUGIN_PATH="});
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_NE(found.out.find("server ANONYMOUS\n"), std::string::npos) << found.out;
}

// Installing again over a tree replaces the package's files but keeps the
// administrator's settings.
TEST(Relocated, ReinstallKeepsTheAdministratorsSettings) {
    testkit::TempDir t{"cik"};
    std::string prefix = t.file("p");
    ASSERT_EQ(install("", prefix).code, 0);
    const std::string env_file = prefix + "/etc/default/credgated";
    const std::string conf = prefix + "/etc/credgated.conf";
    const std::string sample = prefix + "/etc/credgated.conf.sample";
    const std::string shipped = testkit::read_file(sample);
    // A first install makes the live configuration with the same text as the sample.
    EXPECT_EQ(testkit::read_file(conf), shipped);
    testkit::write_file(env_file, "CREDGATED_MECH=pam\n");
    testkit::write_file(conf, "krb5_keytab: /etc/other.keytab\n", 0600);
    // The spoilt sample proves that the second install really writes files. An install that did
    // nothing would also keep the two settings files above.
    testkit::write_file(sample, "stale\n");
    auto again = install("", prefix);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(testkit::read_file(env_file), "CREDGATED_MECH=pam\n");
    EXPECT_EQ(testkit::read_file(conf), "krb5_keytab: /etc/other.keytab\n");
    EXPECT_EQ(testkit::read_file(sample), shipped);
}

// Built for /usr as the Debian package builds it: the programs hold the
// package's paths and no run path, mechkit.pc gives plain flags, and the
// unit names the system places and passes systemd's checks.
TEST(SystemPrefix, StagedUsrInstallHoldsThePackagePathsAndNoRunPath) {
    testkit::TempDir t{"ciu"};
    const std::string build = t.file("b"), stage = t.file("s"), usr = stage + "/usr";
    auto configured = testkit::run(
        {env("CMAKE_COMMAND"), "-S", env("SOURCE_DIR"), "-B", build,
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_INSTALL_PREFIX=/usr",
         "-DCREDGATED_RUN_DIR=/run/credgated", "-DCREDGATED_TESTS=OFF", "-DCREDGATED_BENCH=OFF"},
        {}, 300000);
    ASSERT_EQ(configured.code, 0) << configured.out << configured.err;
    auto built = testkit::run({env("CMAKE_COMMAND"), "--build", build, "-j", "2"}, {}, 800000);
    ASSERT_EQ(built.code, 0) << built.err;
    auto staged =
        testkit::run({env("CMAKE_COMMAND"), "--install", build}, {"DESTDIR=" + stage}, 120000);
    ASSERT_EQ(staged.code, 0) << staged.out << staged.err;

    std::string libdir;
    for (const auto &e : fs::directory_iterator(usr + "/lib"))
        if (fs::exists(e.path() / "libmechkit.so.1.0.0")) libdir = e.path().string();
    ASSERT_NE(libdir, "") << "no libmechkit in a directory below " << usr << "/lib";
    EXPECT_TRUE(testkit::path_exists(stage + "/etc/credgated.conf"));
    EXPECT_TRUE(testkit::path_exists(stage + "/etc/default/credgated"));

    // Each built-in path as a whole string (with its terminating NUL).
    const std::vector<std::pair<std::string, std::string>> holds = {
        {usr + "/sbin/credgated", "/run/credgated"},
        {libdir + "/credgated/kerberos5.so", "/etc/credgated.conf"},
        {libdir + "/credgated/ldap.so", "/etc/credgated.conf"},
        {usr + "/sbin/testcredgated", "/run/credgated/mux"},
        {usr + "/sbin/credgatedctl", "/run/credgated"},
        {usr + "/sbin/credroster2", "/etc/credvault2"},
        {libdir + "/mechkit/mechkit-credvault.so", "/etc/credvault2"},
    };
    for (const auto &[file, path] : holds)
        EXPECT_NE(testkit::read_file(file).find(path + '\0'), std::string::npos)
            << file << " does not hold " << path;
    std::vector<std::string> elves = {libdir + "/libmechkit.so.1.0.0"};
    for (const auto &dir : {usr + "/sbin", libdir + "/mechkit", libdir + "/credgated"})
        for (const auto &e : fs::directory_iterator(dir)) elves.push_back(e.path().string());
    for (const auto &file : elves) {
        std::string bytes = testkit::read_file(file);
        for (const char *upstream : {"/usr/local/", "/var/state/"})
            EXPECT_EQ(bytes.find(upstream), std::string::npos) << file << " holds " << upstream;
        auto dynamic = testkit::run({env("READELF"), "-d", file});
        ASSERT_EQ(dynamic.code, 0) << file << ": " << dynamic.err;
        EXPECT_EQ(dynamic.out.find("PATH)"), std::string::npos) << file << ":\n" << dynamic.out;
    }
    std::string page = testkit::read_file(usr + "/share/man/man8/credgated.8");
    EXPECT_NE(page.find("/etc/credgated.conf"), std::string::npos);
    EXPECT_EQ(page.find("/var/state/"), std::string::npos);
    EXPECT_EQ(page.find("/usr/local/"), std::string::npos);
    // Every installed page names this build's places; only the stretches
    // that compare the builds keep the others.
    std::vector<std::string> pages;
    for (const auto &dir : {usr + "/share/doc/credgated", usr + "/share/man"})
        for (const auto &e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().extension() != ".svg")
                pages.push_back(e.path().string());
    EXPECT_GE(pages.size(), 12u);
    for (const auto &file : pages) {
        std::string text = testkit::read_file(file);
        for (size_t a; (a = text.find("paths: as written")) != std::string::npos;) {
            size_t b = text.find("paths: end", a);
            ASSERT_NE(b, std::string::npos) << file;
            text.erase(a, b - a);
        }
        for (const char *upstream : {"PREFIX/", "/var/state/", "/usr/local/etc", "/usr/local/lib"})
            EXPECT_EQ(text.find(upstream), std::string::npos) << file << " names " << upstream;
    }
    const std::string docdir = usr + "/share/doc/credgated/";
    EXPECT_NE(testkit::read_file(docdir + "admin.md").find("$EDITOR /etc/default/credgated"),
              std::string::npos);
    // The README's links lead to pages installed beside it.
    std::string readme = testkit::read_file(docdir + "README.md");
    size_t links = 0;
    for (size_t at = 0; (at = readme.find("](", at)) != std::string::npos; ++links) {
        at += 2;
        std::string target = readme.substr(at, readme.find(')', at) - at);
        EXPECT_TRUE(testkit::path_exists(docdir + target)) << "README links " << target;
    }
    EXPECT_GE(links, 8u);

    // pkg-config leaves the system directories out of the flags.
    EXPECT_EQ(line_starting(testkit::read_file(libdir + "/pkgconfig/mechkit.pc"), "prefix="),
              "prefix=/usr");
    auto flags = testkit::run({"/usr/bin/pkg-config", "--cflags", "--libs", "mechkit"},
                              {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig",
                               "PKG_CONFIG_SYSROOT_DIR=", "PKG_CONFIG_LIBDIR="});
    ASSERT_EQ(flags.code, 0) << flags.err;
    EXPECT_EQ(trim(flags.out), "-lmechkit");

    const std::string unit_file = usr + "/lib/systemd/system/credgated.service";
    std::string unit = testkit::read_file(unit_file);
    EXPECT_EQ(line_starting(unit, "ExecStart=").rfind("ExecStart=/usr/sbin/credgated -a ", 0), 0u);
    EXPECT_NE(line_starting(unit, "EnvironmentFile=-/etc/default/credgated"), "");
    EXPECT_NE(line_starting(unit, "Environment=CREDGATED_MECH_OPTION=/etc/credgated.conf"), "");
    expect_run_directory_and_limits(unit);
    auto r = verify_unit(unit, stage, usr + "/share/man");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    double score = exposure_of(unit_file);
    EXPECT_GE(score, 0.0);
    EXPECT_LE(score, 5.0);
}

}  // namespace
