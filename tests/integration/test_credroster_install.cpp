// "cmake --install" into a staging directory: libmechkit's library, headers,
// pkg-config file and plug-ins, and credroster2, all usable from there.
#include "mechkit_test_support.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include "credgated_config.h"

namespace {

// Exercises the installed tree as an outside user would: the staged install feeds pkg-config, its
// flags feed gcc, and the resulting probe and credroster2 then run against the staged library and
// plug-ins. The directory where mechkit.pc turns up decides both the compile flags and the
// run-time library path, so the steps have to stay in this order. trim removes trailing newlines
// and spaces from command output before it is compared or spliced into a shell command.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

TEST(CredrosterInstall, StagedInstallIsCompleteAndWorks) {
    testkit::TempDir stage{"cri"};
    auto inst = testkit::run({testkit::build_path("CMAKE_COMMAND"), "--install",
                              testkit::build_path("MECHKIT_BUILD_DIR")},
                             {"DESTDIR=" + stage.path}, 60000);
    ASSERT_EQ(inst.code, 0) << inst.err;

    // The library directory differs between platforms, so the candidates are probed; with several
    // matches the last one wins.
    std::string pc_dir;
    for (const char *lib : {"lib", "lib64", "lib/x86_64-linux-gnu"})
        if (testkit::path_exists(stage.path + "/usr/local/" + lib + "/pkgconfig/mechkit.pc"))
            pc_dir = stage.path + "/usr/local/" + lib + "/pkgconfig";
    ASSERT_FALSE(pc_dir.empty());
    EXPECT_TRUE(testkit::path_exists(stage.path + "/usr/local/include/mechkit/mechkit.h"));
    EXPECT_TRUE(testkit::path_exists(stage.path + "/usr/local/include/mechkit/plugin.h"));
    // Joined without a separator, so the configured directory must be an absolute path.
    std::string plugins = stage.path + MECHKIT_PLUGIN_DIR;
    EXPECT_TRUE(testkit::path_exists(plugins + "/mechkit-anonymous.so"));
    EXPECT_TRUE(testkit::path_exists(plugins + "/mechkit-credvault.so"));
    std::string roster = stage.path + "/usr/local/sbin/credroster2";
    ASSERT_TRUE(testkit::path_exists(roster));

    // pkg-config tells a program how to build against the staged copy.
    std::vector<std::string> pc_env = {"PKG_CONFIG_PATH=" + pc_dir,
                                       "PKG_CONFIG_SYSROOT_DIR=" + stage.path};
    auto flags = testkit::run({"/usr/bin/pkg-config", "--cflags", "--libs", "mechkit"}, pc_env);
    ASSERT_EQ(flags.code, 0) << flags.err;
    auto plugindir =
        testkit::run({"/usr/bin/pkg-config", "--variable=plugindir", "mechkit"}, pc_env);
    EXPECT_EQ(trim(plugindir.out), stage.path + MECHKIT_PLUGIN_DIR);

    // A C program built from the installed headers only.
    std::vector<std::string> cc = {
        "/bin/sh", "-c",
        "exec gcc -std=c11 -Wall -Wextra -Werror -o \"$0\" \"$1\" " + trim(flags.out),
        stage.file("probe"), testkit::build_path("MECHKIT_PROBE_SRC")};
    // After sh -c the extra words become $0 and $1, so both paths stay single arguments, while the
    // flags sit in the script text for the shell to split.
    auto built = testkit::run(cc, {}, 60000);
    ASSERT_EQ(built.code, 0) << built.err;
    // Dropping the suffix turns .../lib/pkgconfig into .../lib, where the loader must look.
    std::string libdir = pc_dir.substr(0, pc_dir.size() - std::string("/pkgconfig").size());
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + libdir, "MECHKIT_PLUGIN_PATH=" + plugins};
    auto probe = testkit::run({stage.file("probe")}, env);
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_EQ(probe.out, "server ANONYMOUS\nauxprop credvault\n");

    // The staged credroster2 with the staged library and plug-ins.
    testkit::TempDir data{"crd"};
    // The stored value x must not show up in the listing.
    mktest::raw_put(data.file("db"), mktest::key_of("alice", "lab", "userPassword"), "x");
    auto listed = testkit::run({roster, data.file("db")}, env);
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "alice@lab: userPassword\n");
}

}  // namespace
