// libmechkit: life cycle, error texts, the plug-in loader with real plug-ins
// of the build tree, the ANONYMOUS exchange, property contexts, and the
// credvault plug-in against a real Berkeley DB file.
#include "mechkit_test_support.h"
#include "testkit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "credgated_config.h"

namespace {

// Every expected file name in the tests is built from this same string, and so is the path given
// to the loader, so the paths in reports and log lines can be compared as plain text.
std::string plugin_dir() { return testkit::build_path("MECHKIT_TEST_PLUGIN_DIR"); }

// Where the library looks by default: beside its own file when configured so.
std::string default_plugin_dir() {
    // An empty relative directory means the build was configured with a fixed place, which is then
    // the whole answer.
    if (!*MECHKIT_PLUGIN_RELDIR) return MECHKIT_PLUGIN_DIR;
    // dladdr names the shared object that holds sasl_server_init, that is, the library itself and
    // not the test program. If that cannot be found, "?" is returned, which matches no logged
    // directory, so the caller's check fails visibly.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&sasl_server_init), &info) || !info.dli_fname) return "?";
    // Links are resolved first, so the directory is taken beside the real file. realpath allocates
    // its result when given no buffer, hence the free below, which also accepts null.
    char *real = realpath(info.dli_fname, nullptr);
    std::string lib = real ? real : "?";
    free(real);
    // Keeps everything up to and including the last slash: "/a/lib/libmechkit.so" gives "/a/lib/"
    // plus the relative directory. For "?" there is no slash, npos + 1 wraps to 0, and the
    // relative directory is left alone.
    return lib.substr(0, lib.rfind('/') + 1) + MECHKIT_PLUGIN_RELDIR;
}

// Every mechanism plug-in of the build tree, in the loader's order (by file name).
const std::vector<std::string> BUILT_MECHS = {"ANONYMOUS", "CRAM-MD5",    "EXTERNAL",     "LOGIN",
                                              "PLAIN",     "SCRAM-SHA-1", "SCRAM-SHA-256"};
// Runs parallel to BUILT_MECHS, index by index: "scram" stands twice because that one file
// supplies both SCRAM mechanisms. A new plug-in has to be added to both lists at the same
// position.
const std::vector<std::string> BUILT_MECH_FILES = {"anonymous", "crammd5", "external", "login",
                                                   "plain",     "scram",   "scram"};

// Mode 0755 matters: the loader refuses a file that its group or others can write, so a looser
// copy would be skipped before the property under test is reached.
void copy_file(const std::string &from, const std::string &to) {
    testkit::write_file(to, testkit::read_file(from), 0755);
}

// Record of one report run. Each callback call adds a stage, but only item calls add a name, so a
// full run has two more stages than names. Only server_seen fills files.
struct Seen {
    std::vector<int> stages;
    std::vector<std::string> names, files;
};
// Report callback; rock is the Seen to fill. The strings are copied, so the result stays usable
// after sasl_done has unloaded the plug-ins.
void server_seen(const mechkit_server_info *info, int stage, void *rock) {
    auto *s = static_cast<Seen *>(rock);
    s->stages.push_back(stage);
    if (stage == MECHKIT_INFO_ITEM) {
        s->names.push_back(info->plug->name);
        s->files.push_back(info->plugin_file);
    } else {
        // The start and end calls carry no record, which is why info may be dereferenced only in
        // the item stage.
        EXPECT_EQ(info, nullptr);
    }
}
// Client counterpart of server_seen. It records no file, so the files list stays empty in what
// clients() returns.
void client_seen(const mechkit_client_info *info, int stage, void *rock) {
    auto *s = static_cast<Seen *>(rock);
    s->stages.push_back(stage);
    if (stage == MECHKIT_INFO_ITEM) s->names.push_back(info->plug->name);
}
void auxprop_seen(const mechkit_auxprop_info *info, int stage, void *rock) {
    auto *s = static_cast<Seen *>(rock);
    s->stages.push_back(stage);
    if (stage == MECHKIT_INFO_ITEM) s->names.push_back(info->plug->name);
}

// Runs the server report with an optional name filter; null asks for all mechanisms. The
// expectation inside means that a library not initialised, or a filter matching nothing, must
// still answer MECHKIT_OK, just without items.
Seen servers(const char *names = nullptr) {
    Seen s;
    EXPECT_EQ(sasl_server_plugin_info(names, server_seen, &s), MECHKIT_OK);
    return s;
}
Seen clients() {
    Seen s;
    EXPECT_EQ(sasl_client_plugin_info(nullptr, client_seen, &s), MECHKIT_OK);
    return s;
}
// Property plug-ins have a report of their own: credvault shows up here and not in servers(),
// although the same server initialisation loads both kinds.
Seen auxprops() {
    Seen s;
    EXPECT_EQ(auxprop_plugin_info(nullptr, auxprop_seen, &s), MECHKIT_OK);
    return s;
}

// Base of the tests that load plug-ins. It prepares paths and callbacks but leaves initialisation
// to each test, so a test can still change app first and choose the server side, the client side
// or both. The members outlive TearDown, so app is still there to answer callbacks while sasl_done
// runs.
class Mechkit : public ::testing::Test {
  protected:
    testkit::TempDir dir{"mkt"};
    mktest::App app;
    void SetUp() override {
        // A value inherited from the shell or left by an earlier test would otherwise choose the
        // directory in the tests that give no path callback.
        unsetenv(MECHKIT_PLUGIN_ENV);
        app.plugin_path = plugin_dir();
        // Only names the file: the directory is new for each test, so no database exists until a
        // plug-in creates one.
        app.credvault_path = dir.file("credvault2");
    }
    // Runs after every test, also where the test has already ended the library itself; a repeated
    // sasl_done has to be harmless for that.
    void TearDown() override { sasl_done(); }
    // Points the library at a directory holding only these plug-ins.
    testkit::TempDir only_dir{"mkonly"};
    // Has to be called before the library is initialised, since that is when the path is asked for
    // and the directory is searched. Files copied later would not be loaded.
    void only(std::initializer_list<const char *> stems) {
        for (const char *s : stems)
            copy_file(plugin_dir() + "/mechkit-" + s + ".so",
                      only_dir.file(std::string("mechkit-") + s + ".so"));
        app.plugin_path = only_dir.path;
    }
};

TEST(MechkitCore, EveryCodeHasItsOwnText) {
    const int codes[] = {
        MECHKIT_OK,           MECHKIT_CONTINUE,         MECHKIT_ERROR,          MECHKIT_NO_MEMORY,
        MECHKIT_TOO_SMALL,    MECHKIT_NO_MECHANISM,     MECHKIT_PROTOCOL_ERROR, MECHKIT_UNFINISHED,
        MECHKIT_BAD_ARGUMENT, MECHKIT_TOO_WEAK,         MECHKIT_REJECTED,       MECHKIT_NO_CALLBACK,
        MECHKIT_NOT_STARTED,  MECHKIT_ACCOUNT_DISABLED, MECHKIT_UNAVAILABLE,    MECHKIT_NO_USER};
    // Held as std::string on purpose: the comparisons below then compare characters, where two
    // plain char pointers would only compare addresses.
    const std::string unknown = sasl_errstring(-999, nullptr, nullptr);
    std::set<std::string> texts;
    for (int c : codes) {
        const char *t = sasl_errstring(c, nullptr, nullptr);
        ASSERT_NE(t, nullptr) << c;
        EXPECT_GT(strlen(t), 5u) << c;
        EXPECT_NE(t, unknown) << c;
        texts.insert(t);
    }
    // The set drops duplicates, so two codes sharing one text would make it smaller than the
    // array.
    EXPECT_EQ(texts.size(), std::size(codes));
    // Asking for another language still gives the English text.
    EXPECT_STREQ(sasl_errstring(MECHKIT_NO_USER, "de", nullptr), "no such user");
    const char *lang = nullptr;
    sasl_errstring(MECHKIT_OK, nullptr, &lang);
    EXPECT_NE(lang, nullptr);
    // A small positive number that is not a code gets the same fallback text as -999, so the
    // lookup must cope with gaps between codes as well as with values out of range.
    EXPECT_EQ(sasl_errstring(3, nullptr, nullptr), unknown);
}

TEST(MechkitCore, VersionPacksMajorMinorStep) {
    const char *impl = nullptr;
    int version = -1;
    sasl_version(&impl, &version);
    ASSERT_NE(impl, nullptr);
    EXPECT_GT(strlen(impl), 0u);
    // Major sits from bit 24 up, minor from bit 16, and the step in the low 16 bits: 1.0.0 gives
    // 0x01000000, or 16777216. The start value of -1 would show that nothing had been written.
    EXPECT_EQ(version, (1 << 24) | (0 << 16) | 0);
    sasl_version(nullptr, nullptr);  // either place may be missing
}

// Walks the library through never started, started, ended twice and started again.
// sasl_global_utils serves as the visible sign of the state: null outside an initialised period,
// set within it.
TEST_F(Mechkit, DoneTwiceAndAgainAfterReinitIsHarmless) {
    sasl_done();  // never initialised
    EXPECT_EQ(sasl_global_utils, nullptr);
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
    EXPECT_NE(sasl_global_utils, nullptr);
    sasl_done();
    sasl_done();
    EXPECT_EQ(sasl_global_utils, nullptr);
    // A report on an ended library succeeds and lists nothing, so no plug-in record survives
    // sasl_done.
    EXPECT_TRUE(servers().names.empty());
    mechkit_conn *c = nullptr;
    // After the end a new connection is refused and the caller's pointer stays null, so there is
    // nothing to dispose of.
    EXPECT_EQ(sasl_server_new("s", "h", nullptr, nullptr, nullptr, nullptr, 0, &c),
              MECHKIT_NOT_STARTED);
    EXPECT_EQ(c, nullptr);
    // A second start must find the full set again, in the same order; anything left over from the
    // first round would show as a missing or doubled name.
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    EXPECT_EQ(servers().names, BUILT_MECHS);
    sasl_done();
    sasl_done();
}

// libmechkit exports the standard names, which a library that the LDAP client
// library pulls in defines too: no process may carry both.
TEST_F(Mechkit, NoLdapLibraryInTheProcessWithItsPlugins) {
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
    // The kernel lists the full path of every mapped file, including libraries pulled in as
    // dependencies. The searches below therefore match directory names too: a build tree whose
    // path contains "sasl" would fail the last one.
    std::string maps = testkit::read_file("/proc/self/maps");
    // These two positive finds come first because the negative ones would also pass on an empty or
    // unreadable map.
    EXPECT_NE(maps.find("libmechkit.so"), std::string::npos);
    EXPECT_NE(maps.find("mechkit-credvault.so"), std::string::npos);
    EXPECT_EQ(maps.find("libldap"), std::string::npos);
    // Nor any other library of the standard SASL names: only ours is loaded.
    EXPECT_EQ(maps.find("sasl"), std::string::npos);
}

TEST_F(Mechkit, PluginPathCallbackFindsTheBuildTreePlugins) {
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    Seen s = servers();
    // Stages are written as numbers here: 0 for the start, 1 for each item, 2 for the end. Seven
    // mechanisms give 0, seven times 1, then 2.
    std::vector<int> stages{0};
    std::vector<std::string> files;
    for (const auto &f : BUILT_MECH_FILES) {
        stages.push_back(1);
        files.push_back(plugin_dir() + "/mechkit-" + f + ".so");
    }
    stages.push_back(2);
    EXPECT_EQ(s.stages, stages);
    EXPECT_EQ(s.names, BUILT_MECHS);
    EXPECT_EQ(s.files, files);
    // The server's initialisation also loads the property plug-in from the same directory, though
    // it never appears among the mechanisms.
    EXPECT_EQ(auxprops().names, std::vector<std::string>{"credvault"});
    // The client side is loaded by the client's initialisation only.
    EXPECT_EQ(clients().stages, (std::vector<int>{0, 2}));
    ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
    Seen c = clients();
    EXPECT_EQ(c.stages, stages);
    EXPECT_EQ(c.names, BUILT_MECHS);
    // A name filter, matched without regard to case.
    EXPECT_EQ(servers("plain anonymous").names, (std::vector<std::string>{"ANONYMOUS", "PLAIN"}));
    // A filter without a match is no error: the start and end calls still come, with no item
    // between them.
    EXPECT_EQ(servers("NO-SUCH").stages, (std::vector<int>{0, 2}));
}

TEST_F(Mechkit, ReportsWithoutFunctionPrintDetails) {
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
    // With a null function the reports write to standard output themselves. The function passed
    // here has to be a plain pointer, so the lambda captures nothing; the return codes are dropped
    // because only the text is compared.
    std::string out = mktest::capture_stdout(
        [](void *) {
            sasl_server_plugin_info("anonymous", nullptr, nullptr);
            sasl_client_plugin_info("ANONYMOUS", nullptr, nullptr);
            auxprop_plugin_info("credvault", nullptr, nullptr);
            auxprop_plugin_info("nothing-of-that-name", nullptr, nullptr);
        },
        nullptr);
    // Compared as a whole, so order, tabs and line ends count. The lower-case filter still prints
    // the plug-in's own spelling, and the request for an unknown name adds nothing after the
    // credvault entry.
    EXPECT_EQ(out,
              "Plug-in \"mechkit-anonymous.so\": server mechanism ANONYMOUS\n"
              "\tfeatures: client-first, no-authz\n\tsecurity flags: noplain\n"
              "\tmaximum strength: 0\n"
              "Plug-in \"mechkit-anonymous.so\": client mechanism ANONYMOUS\n"
              "\tfeatures: client-first, no-authz\n\tsecurity flags: noplain\n"
              "\tmaximum strength: 0\n\tneeds callbacks: none\n"
              "Plug-in \"mechkit-credvault.so\": auxprop credvault\n\tstores properties: yes\n");
}

// Three rounds, each with the two sources set so that only one outcome fits: the environment
// alone, then callback and environment pointing to different directories, then the same two
// swapped.
TEST_F(Mechkit, EnvironmentOverridesTheDefaultButNotTheCallback) {
    testkit::TempDir empty{"mke"};
    app.give_path_callback = false;
    setenv(MECHKIT_PLUGIN_ENV, plugin_dir().c_str(), 1);
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    EXPECT_EQ(servers().names, BUILT_MECHS);
    sasl_done();

    // The callback wins over the environment.
    app.give_path_callback = true;
    app.plugin_path = empty.path;
    // The environment still names the full directory here, so an empty result can only come from
    // the callback's empty one.
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    EXPECT_TRUE(servers().names.empty());
    sasl_done();
    // Now the environment names the empty directory and the callback the full one. This rules out
    // that the round before came out empty for some other reason.
    setenv(MECHKIT_PLUGIN_ENV, empty.path.c_str(), 1);
    app.plugin_path = plugin_dir();
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    EXPECT_EQ(servers().names, BUILT_MECHS);
    unsetenv(MECHKIT_PLUGIN_ENV);
}

TEST_F(Mechkit, WithoutCallbackOrEnvironmentTheBuildDefaultIsSearched) {
    app.give_path_callback = false;
    app.verify_plugin_answer = 1;  // look, but open nothing installed on this host
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    EXPECT_TRUE(app.logged("looking for plug-ins in " + default_plugin_dir(), MECHKIT_LOG_DETAIL));
    sasl_done();
    setenv(MECHKIT_PLUGIN_ENV, "", 1);  // empty counts as unset
    // Without this the line logged by the first initialisation would satisfy the check for the
    // second.
    app.log.clear();
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    EXPECT_TRUE(app.logged("looking for plug-ins in " + default_plugin_dir()));
    unsetenv(MECHKIT_PLUGIN_ENV);
}

// Code that another user could have put in place is never opened: its
// constructor would run before any check made after loading.
TEST_F(Mechkit, PluginsOthersCouldReplaceAreNeverOpened) {
    // The foreign library's constructor creates this file, taking its name from the environment.
    // Its presence after an initialisation shows that the object was opened, even if the loader
    // refused it right afterwards.
    const std::string touch = dir.file("constructor-ran");
    setenv("MECHKIT_FOREIGN_TOUCH", touch.c_str(), 1);
    const std::string lib = testkit::build_path("MECHKIT_FOREIGN_LIB");
    // Stands for a user other than the one running the test. Giving files away with chown needs
    // root privileges, and the assertions on chown below fail without them.
    constexpr uid_t NOBODY = 65534;
    // One layout of a directory top, its subdirectory "plugins" and a file in it. An owner of 0
    // means the user running the test, not necessarily root. A null at marks the control case in
    // which the object must be opened.
    struct Case {
        const char *name;
        mode_t top_mode, dir_mode, file_mode;
        uid_t dir_owner, file_owner;
        bool via_link;   // reached through a link in a trusted directory
        const char *at;  // the component named: "top", "dir" or "file"
        const char *why;
    } cases[] = {
        {"sticky world-writable directory", 0755, 01777, 0755, 0, 0, false, "dir",
         "writable by group or others"},
        {"file writable by its group", 0755, 0755, 0775, 0, 0, false, "file",
         "writable by group or others"},
        {"file of another user", 0755, 0755, 0755, 0, NOBODY, false, "file",
         "owned by another user"},
        {"directory of another user", 0755, 0755, 0755, NOBODY, 0, false, "dir",
         "owned by another user"},
        {"directory above writable by others", 0777, 0755, 0755, 0, 0, false, "top",
         "a directory above it is writable by group or others"},
        {"link into a sticky world-writable directory", 0755, 01777, 0755, 0, 0, true, "dir",
         "writable by group or others"},
        // The same object where only we could have put it is opened (and then
        // refused for its missing marker): the cases above fail for their reason.
        {"trusted", 0755, 0755, 0755, 0, 0, true, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh tree, so modes and owners set for one cannot influence the next.
        testkit::TempDir top{"mkq"};
        const std::string sub = top.file("plugins"), file = sub + "/mechkit-evil.so";
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        copy_file(lib, file);
        // Set explicitly because chmod applies the bits exactly, whatever the umask did at
        // creation. Each mode is set before its owner changes, while the object still belongs to
        // the test's user. The -1 leaves the group alone.
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        ASSERT_EQ(chown(file.c_str(), c.file_owner ? c.file_owner : geteuid(), -1), 0);
        ASSERT_EQ(chmod(sub.c_str(), c.dir_mode), 0);
        ASSERT_EQ(chown(sub.c_str(), c.dir_owner ? c.dir_owner : geteuid(), -1), 0);
        ASSERT_EQ(chmod(top.path.c_str(), c.top_mode), 0);
        testkit::TempDir links{"mkl"};
        // For a link the loader meets a name in a directory that passes the check, while the
        // object it leads to lies elsewhere. The check has to follow the link and judge the
        // target's place.
        const std::string named = c.via_link ? links.file("mechkit-evil.so") : file;
        if (c.via_link) {
            ASSERT_EQ(symlink(file.c_str(), named.c_str()), 0);
        }
        app.plugin_path = c.via_link ? links.path : sub;
        app.log.clear();
        // Removes the mark of an earlier case; otherwise one opened object would count against all
        // cases after it.
        unlink(touch.c_str());
        // Refused plug-ins do not fail the initialisation; the outcome shows only in the log and
        // in the touch file.
        ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
        sasl_done();
        // The control case: the same object, reached by a link, is opened, so the constructor
        // leaves its mark. Were the library simply unable to load, the other cases would pass
        // without proving anything.
        if (!c.at) {
            EXPECT_TRUE(testkit::path_exists(touch));
            continue;
        }
        EXPECT_FALSE(testkit::path_exists(touch));
        // The component at fault, which the message names after "not trusted:". It can differ from
        // what is skipped: with top writable, the directory top/plugins is skipped, but the reason
        // names top.
        const std::string at = std::string(c.at) == "top"   ? top.path
                               : std::string(c.at) == "dir" ? sub
                                                            : file;
        // A directory refused as a whole is named as such.
        const bool whole_dir = !c.via_link && std::string(c.at) != "file";
        // For the sticky directory this gives "skipping plug-in directory D: not trusted: D:
        // writable by group or others", with D the plugins directory. Through the link, the link's
        // own path is skipped while D is still named as the cause.
        const std::string line = "skipping " + (whole_dir ? "plug-in directory " + sub : named) +
                                 ": not trusted: " + at + ": " + c.why;
        EXPECT_TRUE(app.logged(line, MECHKIT_LOG_ERROR)) << line;
        chmod(top.path.c_str(), 0755);
    }
    // The environment belongs to the process, so a name left set would let other tests write the
    // file as well.
    unsetenv("MECHKIT_FOREIGN_TOUCH");
}

// Puts one sound plug-in among many unusable files. Each bad file must cost no more than a log
// line: the search goes on, initialisation succeeds, and the sound plug-in is the only one listed.
TEST_F(Mechkit, ForeignAndBrokenObjectsAreSkippedWithALogLine) {
    testkit::TempDir pdir{"mkp"};
    std::string touch = dir.file("foreign-was-loaded");
    setenv("MECHKIT_FOREIGN_TOUCH", touch.c_str(), 1);
    copy_file(plugin_dir() + "/mechkit-anonymous.so", pdir.file("mechkit-anonymous.so"));
    // Not named like ours: never opened, so its constructor never runs.
    copy_file(testkit::build_path("MECHKIT_FOREIGN_LIB"), pdir.file("libforeign.so"));
    // The name must match at both ends: this one has text before the prefix, the next one has text
    // after ".so".
    copy_file(testkit::build_path("MECHKIT_FOREIGN_LIB"), pdir.file("foreign-mechkit-x.so"));
    copy_file(testkit::build_path("MECHKIT_FOREIGN_LIB"), pdir.file("mechkit-x.so.2"));
    // Named like ours but no marker, another revision, garbage, a directory.
    copy_file(testkit::build_path("MECHKIT_FOREIGN_LIB"), pdir.file("mechkit-nomarker.so"));
    copy_file(testkit::build_path("MECHKIT_BADABI_LIB"), pdir.file("mechkit-badabi.so"));
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would take it in as well and no longer mean the single byte 0x7f.
    testkit::write_file(pdir.file("mechkit-broken.so"),
                        "\x7f"
                        "ELF but not really",
                        0755);
    testkit::write_file(pdir.file("mechkit-empty.so"), "", 0755);
    ASSERT_EQ(mkdir(pdir.file("mechkit-dir.so").c_str(), 0755), 0);
    // A sound plug-in, but mode 0757 lets others write it. Were it accepted, ANONYMOUS would be
    // offered from two files.
    copy_file(plugin_dir() + "/mechkit-anonymous.so", pdir.file("mechkit-open.so"));
    ASSERT_EQ(chmod(pdir.file("mechkit-open.so").c_str(), 0757), 0);
    testkit::TempDir open_dir{"mko"};
    ASSERT_EQ(chmod(open_dir.path.c_str(), 0777), 0);
    // The credvault plug-in is copied only here, so the empty property report further down shows
    // that the whole directory was refused.
    copy_file(plugin_dir() + "/mechkit-credvault.so", open_dir.file("mechkit-credvault.so"));

    // Directories are separated by colons and searched in turn. The missing one stands first to
    // show that it does not end the search.
    app.plugin_path = std::string("/nonexistent/dir:") + pdir.path + ":" + open_dir.path;
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
    EXPECT_EQ(servers().names, std::vector<std::string>{"ANONYMOUS"});
    EXPECT_EQ(clients().names, std::vector<std::string>{"ANONYMOUS"});

    EXPECT_TRUE(app.logged("skipping " + pdir.file("mechkit-nomarker.so") +
                               ": not a libmechkit plug-in (no version marker)",
                           MECHKIT_LOG_ERROR));
    // The message gives the revision found in the plug-in, which tells this refusal apart from
    // that of an object with no marker.
    EXPECT_TRUE(
        app.logged("skipping " + pdir.file("mechkit-badabi.so") + ": plug-in revision 0x4d4b00ff",
                   MECHKIT_LOG_ERROR));
    EXPECT_TRUE(
        app.logged("unable to load plug-in " + pdir.file("mechkit-broken.so"), MECHKIT_LOG_ERROR));
    EXPECT_TRUE(app.logged("unable to load plug-in " + pdir.file("mechkit-empty.so")));
    EXPECT_TRUE(app.logged("skipping " + pdir.file("mechkit-dir.so") + ": not a regular file"));
    EXPECT_TRUE(app.logged("cannot open plug-in directory /nonexistent/dir"));
    EXPECT_TRUE(app.logged("skipping " + pdir.file("mechkit-open.so") + ": not trusted: " +
                               pdir.file("mechkit-open.so") + ": writable by group or others",
                           MECHKIT_LOG_ERROR));
    EXPECT_TRUE(app.logged("skipping plug-in directory " + open_dir.path +
                           ": not trusted: " + open_dir.path + ": writable by group or others"));
    EXPECT_TRUE(auxprops().names.empty());
    // Names that do not match get their own wording, "ignoring". The two negative checks make sure
    // that such a file is never reported as a skipped or failed plug-in.
    EXPECT_TRUE(app.logged("ignoring " + pdir.file("libforeign.so")));
    EXPECT_FALSE(app.logged("skipping " + pdir.file("libforeign.so")));
    EXPECT_FALSE(app.logged("plug-in " + pdir.file("libforeign.so")));
    sasl_done();
    // Only the one named like ours was ever opened (and then refused).
    EXPECT_TRUE(testkit::path_exists(touch));
    unlink(touch.c_str());
    // Second half of the proof: with the markerless plug-in gone, only the three misnamed copies
    // of the foreign library remain, and the touch file must not come back.
    std::string kept = pdir.file("mechkit-nomarker.so");
    unlink(kept.c_str());
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    sasl_done();
    EXPECT_FALSE(testkit::path_exists(touch));
    unsetenv("MECHKIT_FOREIGN_TOUCH");
}

TEST_F(Mechkit, LogLevelOptionDecidesWhatReachesTheCallback) {
    // One line of each kind: an error (a broken object), a notice (a missing
    // directory) and detail (the search itself).
    testkit::TempDir pdir{"mkl"};
    testkit::write_file(pdir.file("mechkit-broken.so"), "junk", 0755);
    app.plugin_path = "/nonexistent/dir:" + pdir.path;
    struct Case {
        const char *level;  // "" gives no answer
        bool error, notice, detail;
    } cases[] = {
        {"", true, false, false},  // errors only by default
        {"0", false, false, false}, {"1", true, false, false}, {"4", true, true, false},
        {"5", true, true, true},    {"99", true, true, true},  {"4x", true, false, false},
        {"-5", true, false, false},
    };
    for (const auto &c : cases) {
        app.log.clear();
        app.log_level = c.level;
        ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
        EXPECT_EQ(app.logged("unable to load plug-in", MECHKIT_LOG_ERROR), c.error) << c.level;
        EXPECT_EQ(app.logged("cannot open plug-in directory", MECHKIT_LOG_NOTICE), c.notice)
            << c.level;
        EXPECT_EQ(app.logged("looking for plug-ins", MECHKIT_LOG_DETAIL), c.detail) << c.level;
        sasl_done();
    }
    // A connection's own option callback decides for its messages.
    app.log_level = "";
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    mechkit_callback conn_cbs[] = {
        {MECHKIT_CB_OPTION,
         reinterpret_cast<mechkit_cb_fn>(
             +[](void *, const char *, const char *option, const char **result, unsigned *) {
                 if (strcmp(option, "log_level") != 0) return MECHKIT_ERROR;
                 *result = "4";
                 return MECHKIT_OK;
             }),
         nullptr},
        {MECHKIT_CB_END, nullptr, nullptr}};
    mechkit_conn *conn = nullptr;
    ASSERT_EQ(sasl_server_new("svc", "h", nullptr, nullptr, nullptr, conn_cbs, 0, &conn),
              MECHKIT_OK);
    app.log.clear();
    sasl_global_utils->log(conn, MECHKIT_LOG_NOTICE, "conn notice");
    sasl_global_utils->log(nullptr, MECHKIT_LOG_NOTICE, "global notice");
    EXPECT_TRUE(app.logged("conn notice"));
    EXPECT_FALSE(app.logged("global notice"));
    sasl_dispose(&conn);
}

// The refusal covers mechanisms and property plug-ins alike, yet initialisation still succeeds,
// merely with nothing loaded.
TEST_F(Mechkit, VerifyFileCanRefusePlugins) {
    app.verify_plugin_answer = 1;
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    EXPECT_TRUE(servers().names.empty());
    EXPECT_TRUE(auxprops().names.empty());
    EXPECT_TRUE(app.logged("refused by the application"));
}

TEST_F(Mechkit, UtilityRecordDefaultsAndErrors) {
    // No callbacks at all: the library's defaults answer.
    const mechkit_callback none[] = {
        {MECHKIT_CB_PLUGIN_PATH, reinterpret_cast<mechkit_cb_fn>(+[](void *, const char **p) {
             *p = "/nonexistent";
             return 0;
         }),
         nullptr},
        {MECHKIT_CB_END, nullptr, nullptr}};
    ASSERT_EQ(sasl_server_init(none, "t"), MECHKIT_OK);
    const mechkit_utils *u = sasl_global_utils;
    mechkit_cb_fn proc = nullptr;
    void *ctx = nullptr;
    // find_callback hands out a function and its context as a pair; the function has to be called
    // with that same context. The default file check answers 0, which accepts the file.
    ASSERT_EQ(u->find_callback(nullptr, MECHKIT_CB_CHECK_FILE, &proc, &ctx), MECHKIT_OK);
    EXPECT_EQ(reinterpret_cast<mechkit_check_file_fn>(proc)(ctx, "/x", MECHKIT_FILE_USERDB), 0);
    ASSERT_EQ(u->find_callback(nullptr, MECHKIT_CB_OPTION, &proc, &ctx), MECHKIT_OK);
    const char *v = nullptr;
    // The default option callback answers with an error and leaves the result untouched. The
    // option helper, tried a little further on, turns the same situation into a plain null.
    EXPECT_EQ(
        reinterpret_cast<mechkit_option_fn>(proc)(ctx, nullptr, "credvault_path", &v, nullptr),
        MECHKIT_ERROR);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(u->option(nullptr, nullptr, "mech_list"), nullptr);
    // Two different failures: no callback of this kind was given and there is no default, as
    // against an id that only ends a list and can never be looked up.
    EXPECT_EQ(u->find_callback(nullptr, MECHKIT_CB_AUTH_NAME, &proc, &ctx), MECHKIT_NO_CALLBACK);
    EXPECT_EQ(u->find_callback(nullptr, MECHKIT_CB_END, &proc, &ctx), MECHKIT_BAD_ARGUMENT);
    // Memory from zalloc comes zeroed, checked at index 15, the last of the 16 bytes. It goes back
    // through the free of the same record.
    void *p = u->zalloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<char *>(p)[15], 0);
    u->free(p);
    sasl_done();

    // A connection's own callbacks come before the global ones.
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    // Has to be read again: sasl_done clears the global pointer, so the earlier value must not be
    // used after it.
    u = sasl_global_utils;
    std::vector<std::string> own;
    mechkit_callback conn_cbs[] = {
        {MECHKIT_CB_LOG, reinterpret_cast<mechkit_cb_fn>(+[](void *c, int, const char *m) {
             static_cast<std::vector<std::string> *>(c)->push_back(m);
             return 0;
         }),
         &own},
        {MECHKIT_CB_END, nullptr, nullptr}};
    mechkit_conn *conn = nullptr;
    ASSERT_EQ(sasl_server_new("svc", "h", nullptr, nullptr, nullptr, conn_cbs, 0, &conn),
              MECHKIT_OK);
    // Drops the lines written during initialisation, so that the count of exactly one below covers
    // only the calls that follow.
    app.log.clear();
    // set_error formats the text, keeps it for sasl_errdetail and logs it too. With
    // MECHKIT_ERR_QUIET it is kept but not logged, which is why "quiet x" is missing from own.
    u->set_error(conn, 0, "logged %d", 1);
    EXPECT_STREQ(sasl_errdetail(conn), "logged 1");
    u->set_error(conn, MECHKIT_ERR_QUIET, "quiet %s", "x");
    EXPECT_STREQ(sasl_errdetail(conn), "quiet x");
    // Control characters are escaped before the callback sees them: the line feed becomes the four
    // characters \x0a, so one message cannot look like two log lines.
    u->log(conn, MECHKIT_LOG_NOTICE, "line\nwith control\x01");
    u->log(nullptr, MECHKIT_LOG_ERROR, "global");
    EXPECT_EQ(own, (std::vector<std::string>{"logged 1", "line\\x0awith control\\x01"}));
    // Only the message without a connection reaches the application's log. Lines taken by the
    // connection's own callback are not repeated there.
    ASSERT_EQ(app.log.size(), 1u);
    EXPECT_EQ(app.log[0].text, "global");
    EXPECT_EQ(app.log[0].level, MECHKIT_LOG_ERROR);
    sasl_dispose(&conn);
    sasl_dispose(&conn);  // null after the first
    EXPECT_EQ(conn, nullptr);
}

TEST_F(Mechkit, ConnectionArgumentsAndProperties) {
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    mechkit_conn *conn = nullptr;
    // Three refusals: no service name, a flag value that is not supported, and no place for the
    // result.
    EXPECT_EQ(sasl_server_new(nullptr, "h", nullptr, nullptr, nullptr, nullptr, 0, &conn),
              MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(sasl_server_new("s", "h", nullptr, nullptr, nullptr, nullptr, 1, &conn),
              MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(sasl_server_new("s", "h", nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              MECHKIT_BAD_ARGUMENT);
    // Only the server side has been initialised. The two sides start separately, so a client
    // connection is still refused.
    EXPECT_EQ(sasl_client_new("s", "h", nullptr, nullptr, nullptr, 0, &conn), MECHKIT_NOT_STARTED);
    ASSERT_EQ(sasl_server_new("test", "host.example", nullptr, nullptr, nullptr, nullptr, 0, &conn),
              MECHKIT_OK);
    // Property values travel as untyped pointers: the strength is given by address, the external
    // id as the string itself.
    unsigned ssf = 56;
    EXPECT_EQ(sasl_setprop(conn, MECHKIT_PROP_EXTERNAL_STRENGTH, &ssf), MECHKIT_OK);
    mechkit_security sp{0, 0xffffffffu, 2048, MECHKIT_SEC_NOANONYMOUS, nullptr, nullptr};
    EXPECT_EQ(sasl_setprop(conn, MECHKIT_PROP_SECURITY, &sp), MECHKIT_OK);
    EXPECT_EQ(sasl_setprop(conn, MECHKIT_PROP_EXTERNAL_ID, "someone"), MECHKIT_OK);
    // An unknown property number, a missing strength and a missing connection all give the same
    // code.
    EXPECT_EQ(sasl_setprop(conn, 555, &ssf), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(sasl_setprop(conn, MECHKIT_PROP_EXTERNAL_STRENGTH, nullptr), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(sasl_setprop(nullptr, MECHKIT_PROP_EXTERNAL_STRENGTH, &ssf), MECHKIT_BAD_ARGUMENT);
    const void *v = nullptr;
    ASSERT_EQ(sasl_getprop(conn, MECHKIT_PROP_EXTERNAL_STRENGTH, &v), MECHKIT_OK);
    EXPECT_EQ(*static_cast<const unsigned *>(v), 56u);
    ASSERT_EQ(sasl_getprop(conn, MECHKIT_PROP_EXTERNAL_ID, &v), MECHKIT_OK);
    EXPECT_STREQ(static_cast<const char *>(v), "someone");
    // The user is known only after a completed exchange. Before that the answer is an error of its
    // own kind, not a null name.
    EXPECT_EQ(sasl_getprop(conn, MECHKIT_PROP_USER, &v), MECHKIT_UNFINISHED);
    // Null is allowed here, unlike for the strength: it takes the id away. Reading it afterwards
    // succeeds and gives null.
    EXPECT_EQ(sasl_setprop(conn, MECHKIT_PROP_EXTERNAL_ID, nullptr), MECHKIT_OK);
    ASSERT_EQ(sasl_getprop(conn, MECHKIT_PROP_EXTERNAL_ID, &v), MECHKIT_OK);
    EXPECT_EQ(v, nullptr);
    sasl_dispose(&conn);
}

TEST_F(Mechkit, ListmechFollowsSecurityPropertiesAndMechList) {
    // With a single plug-in loaded, count can only be 1 or 0, and tells directly whether ANONYMOUS
    // passed the filters.
    only({"anonymous"});
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    mechkit_conn *conn = nullptr;
    ASSERT_EQ(sasl_server_new("test", "h", nullptr, nullptr, nullptr, nullptr, 0, &conn),
              MECHKIT_OK);
    const char *text = nullptr;
    unsigned len = 0;
    int count = -1;
    ASSERT_EQ(sasl_listmech(conn, nullptr, nullptr, " ", nullptr, &text, &len, &count), MECHKIT_OK);
    EXPECT_STREQ(text, "ANONYMOUS");
    EXPECT_EQ(len, 9u);
    EXPECT_EQ(count, 1);
    // The list is built as prefix, names joined by the separator, then suffix. Length and count
    // may be left out.
    ASSERT_EQ(sasl_listmech(conn, nullptr, "{", ",", "}", &text, nullptr, nullptr), MECHKIT_OK);
    EXPECT_STREQ(text, "{ANONYMOUS}");

    // ANONYMOUS has strength 0, so a minimum of 1 excludes it. A minimum of 56 is met when the
    // outer layer already provides 56.
    struct Case {
        unsigned min_strength, flags, ext_ssf;
        const char *mech_list;
        int count;
    } cases[] = {
        {0, MECHKIT_SEC_NOPLAIN, 0, nullptr, 1},      // sends no password
        {0, MECHKIT_SEC_NOANONYMOUS, 0, nullptr, 0},  // but is anonymous
        {0, MECHKIT_SEC_NODICT, 0, nullptr, 0},
        {1, 0, 0, nullptr, 0},    // has no strength of its own
        {56, 0, 56, nullptr, 1},  // an outer layer gives it
        {0, 0, 0, "PLAIN", 0},
        {0, 0, 0, "plain,anonymous", 1},
    };
    for (const auto &c : cases) {
        mechkit_security sp{c.min_strength, 0xffffffffu, 2048, c.flags, nullptr, nullptr};
        ASSERT_EQ(sasl_setprop(conn, MECHKIT_PROP_SECURITY, &sp), MECHKIT_OK);
        // Set on every round, zero included, because the value stays with the connection and the
        // 56 of one case would carry over to the next.
        ASSERT_EQ(sasl_setprop(conn, MECHKIT_PROP_EXTERNAL_STRENGTH, &c.ext_ssf), MECHKIT_OK);
        // The options change while the connection exists, so mech_list has to be read at the time
        // of listing. "plain,anonymous" shows that commas separate the names and that case does
        // not matter.
        app.options.clear();
        if (c.mech_list) app.options.push_back({"mech_list", c.mech_list});
        count = -1;
        EXPECT_EQ(sasl_listmech(conn, nullptr, nullptr, " ", nullptr, &text, &len, &count),
                  MECHKIT_OK);
        EXPECT_EQ(count, c.count) << c.min_strength << " " << c.flags;
        // Nothing to offer is a success with an empty string, not a null pointer.
        if (c.count == 0) {
            EXPECT_STREQ(text, "");
        }
    }
    EXPECT_EQ(sasl_listmech(nullptr, nullptr, nullptr, " ", nullptr, &text, &len, &count),
              MECHKIT_BAD_ARGUMENT);
    sasl_dispose(&conn);
}

TEST_F(Mechkit, ClientMechanismsNeedTheirCallbacks) {
    // PLAIN is loaded as well but must not be offered: the application's list does not supply the
    // callbacks it needs, and a client that chose it could not go on.
    only({"anonymous", "plain"});
    ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
    mechkit_conn *conn = nullptr;
    ASSERT_EQ(sasl_client_new("test", "h", nullptr, nullptr, nullptr, 0, &conn), MECHKIT_OK);
    const char *text = nullptr;
    int count = 0;
    ASSERT_EQ(sasl_listmech(conn, nullptr, nullptr, " ", nullptr, &text, nullptr, &count),
              MECHKIT_OK);
    EXPECT_STREQ(text, "ANONYMOUS");  // needs none
    EXPECT_EQ(count, 1);
    sasl_dispose(&conn);
}

TEST_F(Mechkit, AnonymousExchangeEndToEnd) {
    ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
    ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
    mechkit_conn *server = nullptr, *client = nullptr;
    ASSERT_EQ(sasl_server_new("imap", "h", nullptr, nullptr, nullptr, nullptr, 0, &server),
              MECHKIT_OK);
    ASSERT_EQ(sasl_client_new("imap", "h", nullptr, nullptr, nullptr, 0, &client), MECHKIT_OK);
    // Added after both connections exist; the client plug-in asks for it when the exchange starts
    // and sends it as its only message.
    app.options.push_back({"anonymous_trace", "visitor@example.org"});
    const char *out = nullptr, *mech = nullptr;
    unsigned outlen = 0;
    // The first argument is the server's list. PLAIN comes first but is passed over for want of
    // callbacks, so the choice falls on ANONYMOUS, which mech reports.
    ASSERT_EQ(sasl_client_start(client, "PLAIN ANONYMOUS", nullptr, &out, &outlen, &mech),
              MECHKIT_OK);
    EXPECT_STREQ(mech, "ANONYMOUS");
    ASSERT_EQ(std::string(out, outlen), "visitor@example.org");
    // Copied by length, since the message is counted bytes and need not end in a null.
    std::string trace(out, outlen);
    const char *sout = nullptr;
    unsigned soutlen = 0;
    // The mechanism name is accepted in lower case. Any trace yields the same user name,
    // "anonymous"; the trace itself goes only to the log.
    ASSERT_EQ(sasl_server_start(server, "anonymous", trace.data(),
                                static_cast<unsigned>(trace.size()), &sout, &soutlen),
              MECHKIT_OK);
    const void *user = nullptr;
    ASSERT_EQ(sasl_getprop(server, MECHKIT_PROP_USER, &user), MECHKIT_OK);
    EXPECT_STREQ(static_cast<const char *>(user), "anonymous");
    EXPECT_TRUE(app.logged("ANONYMOUS login: \"visitor@example.org\"", MECHKIT_LOG_NOTICE));

    // Without an initial response the server asks for one, then takes it.
    ASSERT_EQ(sasl_server_start(server, "ANONYMOUS", nullptr, 0, &sout, &soutlen),
              MECHKIT_CONTINUE);
    EXPECT_EQ(soutlen, 0u);
    EXPECT_EQ(sasl_server_step(server, "", 0, &sout, &soutlen), MECHKIT_OK);
    EXPECT_EQ(sasl_server_step(server, "", 0, &sout, &soutlen), MECHKIT_PROTOCOL_ERROR);

    // Traces that are not text, or too long, are refused.
    const std::string bad[] = {std::string("a\nb"), std::string("a\0b", 3), std::string("\xff"),
                               std::string("\xc3"), std::string(256, 'a'),  std::string(1021, 'a')};
    for (const auto &b : bad) {
        EXPECT_EQ(sasl_server_start(server, "ANONYMOUS", b.data(), static_cast<unsigned>(b.size()),
                                    &sout, &soutlen),
                  MECHKIT_PROTOCOL_ERROR)
            << b.size();
        // Exchanges before this one succeeded, so the old user name must be dropped when a new
        // attempt fails; otherwise the connection would still look logged in.
        EXPECT_EQ(sasl_getprop(server, MECHKIT_PROP_USER, &user), MECHKIT_UNFINISHED);
    }
    // Four characters in five bytes: c3 a9 is a complete pair, so text outside ASCII passes where
    // the lone c3 above did not.
    std::string utf8 = "caf\xc3\xa9";
    EXPECT_EQ(sasl_server_start(server, "ANONYMOUS", utf8.data(), 5, &sout, &soutlen), MECHKIT_OK);
    EXPECT_EQ(sasl_server_start(server, "NO-SUCH", nullptr, 0, &sout, &soutlen),
              MECHKIT_NO_MECHANISM);
    // The security properties bind at the start as well as in the listing: a client naming a
    // mechanism that was never offered gets the same answer as for one that does not exist.
    mechkit_security sp{0, 0xffffffffu, 2048, MECHKIT_SEC_NOANONYMOUS, nullptr, nullptr};
    ASSERT_EQ(sasl_setprop(server, MECHKIT_PROP_SECURITY, &sp), MECHKIT_OK);
    EXPECT_EQ(sasl_server_start(server, "ANONYMOUS", "", 0, &sout, &soutlen), MECHKIT_NO_MECHANISM);
    EXPECT_EQ(sasl_client_start(client, "PLAIN", nullptr, &out, &outlen, &mech),
              MECHKIT_NO_MECHANISM);

    // An exchange still running when the library ends: its plug-in state is
    // released before the plug-in goes, so disposing afterwards is safe.
    ASSERT_EQ(sasl_client_start(client, "ANONYMOUS", nullptr, &out, &outlen, &mech), MECHKIT_OK);
    sasl_done();
    sasl_dispose(&server);
    sasl_dispose(&client);
}

TEST(MechkitProps, ContextsKeepNamesAndValues) {
    mechkit_propset *ctx = prop_new(0);
    ASSERT_NE(ctx, nullptr);
    // The repeated name takes no second place: userPassword stays at index 0, cn at 1, and mail,
    // added later, at 2.
    const char *names[] = {"userPassword", "cn", "userPassword", nullptr};
    ASSERT_EQ(prop_request(ctx, names), MECHKIT_OK);
    // Size 0 means a text ending in null, measured by the library. The next call gives 3 so that
    // the embedded null is kept, and it adds a second value instead of replacing the first.
    ASSERT_EQ(prop_set(ctx, "cn", "Alice", 0), MECHKIT_OK);
    ASSERT_EQ(prop_set(ctx, "cn", "A\0B", 3), MECHKIT_OK);
    ASSERT_EQ(prop_set(ctx, "mail", "a@example.org", 0), MECHKIT_OK);  // added on the fly
    const mechkit_prop *pv = prop_get(ctx);
    ASSERT_NE(pv, nullptr);
    ASSERT_STREQ(pv[0].name, "userPassword");
    // A name without a value still has a values array, which holds only the closing null, so a
    // reader may walk it without testing the count.
    EXPECT_EQ(pv[0].count, 0u);
    EXPECT_EQ(pv[0].values[0], nullptr);
    ASSERT_STREQ(pv[1].name, "cn");
    ASSERT_EQ(pv[1].count, 2u);
    EXPECT_STREQ(pv[1].values[0], "Alice");
    EXPECT_EQ(std::string(pv[1].values[1], pv[1].sizes[1]), std::string("A\0B", 3));
    EXPECT_STREQ(pv[2].name, "mail");
    EXPECT_EQ(pv[3].name, nullptr);
    // A null value takes every value away.
    ASSERT_EQ(prop_set(ctx, "cn", nullptr, 0), MECHKIT_OK);
    // The list is fetched anew after the change. The name keeps its place at index 1; only its
    // values are gone.
    EXPECT_EQ(prop_get(ctx)[1].count, 0u);
    EXPECT_EQ(prop_set(ctx, nullptr, "x", 0), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(prop_set(ctx, "", "x", 0), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(prop_set(ctx, "cn", "x", -1), MECHKIT_BAD_ARGUMENT);
    const char *empty_name[] = {"", nullptr};
    EXPECT_EQ(prop_request(ctx, empty_name), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(prop_request(nullptr, names), MECHKIT_BAD_ARGUMENT);
    // Disposing clears the caller's pointer, so a second call finds null and does nothing. Passing
    // no pointer at all is accepted too.
    prop_dispose(&ctx);
    EXPECT_EQ(ctx, nullptr);
    prop_dispose(&ctx);
    prop_dispose(nullptr);
}

// Adds one server connection whose realm each test chooses. start() is called by the test and not
// by SetUp, because the database check reads its answer from app, which some tests set beforehand.
class CredvaultPlugin : public Mechkit {
  protected:
    mechkit_conn *conn = nullptr;
    // A failed assertion in here leaves only this function, not the test, and conn may then still
    // be null.
    void start(const char *realm = "lab") {
        ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
        ASSERT_EQ(sasl_server_new("credvault", "host.example", realm, nullptr, nullptr, nullptr, 0,
                                  &conn),
                  MECHKIT_OK);
    }
    // The connection goes before the library ends, and conn may be null if the test has disposed
    // of it already.
    void TearDown() override {
        sasl_dispose(&conn);
        Mechkit::TearDown();
    }
    // Stores the pairs through a temporary property context and returns the code of the store
    // alone. A pair with a null value leaves the name in the context without a value, which the
    // store takes as a request to erase it.
    int store(const char *user, std::vector<std::pair<const char *, const char *>> props) {
        mechkit_propset *ctx = prop_new(0);
        for (const auto &p : props) prop_set(ctx, p.first, p.second, 0);
        int r = sasl_auxprop_store(conn, ctx, user);
        prop_dispose(&ctx);
        return r;
    }
    // Looks the names up for user; "-" for a property without value.
    std::vector<std::string> lookup(const char *user, std::vector<const char *> names,
                                    int *code = nullptr) {
        // The request expects a list ending in null. The vector is the function's own copy, so the
        // caller's is not changed.
        names.push_back(nullptr);
        EXPECT_EQ(sasl_auxprop_request(conn, names.data()), MECHKIT_OK);
        int r = mechkit_auxprop_lookup(conn, user);
        if (code) *code = r;
        std::vector<std::string> out;
        // The connection's context keeps names from earlier lookups, so only those asked for now
        // are passed on. They come in the context's order and are compared with any leading "*"
        // included, as requested. Only the first value is taken.
        for (const mechkit_prop *pv = prop_get(mechkit_auxprop_getctx(conn)); pv->name; ++pv)
            for (const char *n : names)
                if (n && strcmp(n, pv->name) == 0)
                    out.push_back(pv->count ? std::string(pv->values[0], pv->sizes[0]) : "-");
        return out;
    }
};

TEST_F(CredvaultPlugin, StoresLooksUpAndErasesInTheFileLayout) {
    start();
    // Without a context and user the call stores nothing and only asks whether storing is
    // possible.
    EXPECT_EQ(sasl_auxprop_store(conn, nullptr, nullptr), MECHKIT_OK);  // can store
    ASSERT_EQ(store("alice", {{"userPassword", "pw1"}, {"krosaslsecretPLAIN", "x"}}), MECHKIT_OK);
    // Reads the file directly and not through the plug-in, so the test pins the key layout itself:
    // one record for each user, realm and property.
    auto recs = mktest::raw_records(app.credvault_path);
    std::set<std::string> keys;
    for (const auto &r : recs) keys.insert(r.first);
    EXPECT_EQ(keys, (std::set<std::string>{mktest::key_of("alice", "lab", "userPassword"),
                                           mktest::key_of("alice", "lab", "krosaslsecretPLAIN")}));
    int code;
    // One property found is enough for success; the missing cn shows only as "-".
    EXPECT_EQ(lookup("alice", {"*userPassword", "krosaslsecretPLAIN", "cn"}, &code),
              (std::vector<std::string>{"pw1", "x", "-"}));
    EXPECT_EQ(code, MECHKIT_OK);
    // The lookup reuses the connection that has just held alice's values. They must be gone, or
    // bob would appear to have her password.
    EXPECT_EQ(lookup("bob", {"*userPassword"}, &code), std::vector<std::string>{"-"});
    EXPECT_EQ(code, MECHKIT_NO_USER);

    // A name set to no value is erased; erasing what is not there is fine.
    ASSERT_EQ(store("alice", {{"krosaslsecretPLAIN", nullptr}, {"krosaslsecretCRAM-MD5", nullptr}}),
              MECHKIT_OK);
    // Of the two records only userPassword remains. The name that was never stored must cause
    // neither a failure nor an error line.
    EXPECT_EQ(mktest::raw_records(app.credvault_path).size(), 1u);
    EXPECT_FALSE(app.logged("error deleting entry"));
    EXPECT_EQ(store(nullptr, {}), MECHKIT_BAD_ARGUMENT);
}

TEST_F(CredvaultPlugin, SetpassWritesAndDisablingRemovesThePlainCopy) {
    start();
    ASSERT_EQ(sasl_setpass(conn, "carol", "s3cret", 6, nullptr, 0, MECHKIT_PASS_CREATE),
              MECHKIT_OK);
    EXPECT_EQ(lookup("carol", {"userPassword"}), std::vector<std::string>{"s3cret"});
    // An empty password, or one with a NUL, is refused and nothing changes.
    for (const std::string &bad : {std::string(), std::string("a\0b", 3)}) {
        EXPECT_EQ(sasl_setpass(conn, "carol", bad.data(), static_cast<unsigned>(bad.size()),
                               nullptr, 0, 0),
                  MECHKIT_BAD_ARGUMENT);
        EXPECT_NE(std::string(sasl_errdetail(conn)), "");
        EXPECT_EQ(lookup("carol", {"userPassword"}), std::vector<std::string>{"s3cret"});
    }
    ASSERT_EQ(sasl_setpass(conn, "carol", nullptr, 0, nullptr, 0, MECHKIT_PASS_DISABLE),
              MECHKIT_OK);
    EXPECT_TRUE(mktest::raw_records(app.credvault_path).empty());
    // Nothing left to remove: said so, not reported as done.
    ASSERT_EQ(sasl_setpass(conn, "carol", nullptr, 0, nullptr, 0, MECHKIT_PASS_DISABLE),
              MECHKIT_NO_USER);
    // With no plain copy wanted, an older one does not stay behind.
    ASSERT_EQ(sasl_setpass(conn, "carol", "old", 3, nullptr, 0, 0), MECHKIT_OK);
    ASSERT_EQ(sasl_setpass(conn, "carol", "new", 3, nullptr, 0, MECHKIT_PASS_NO_PLAIN), MECHKIT_OK);
    for (const auto &r : mktest::raw_records(app.credvault_path))
        EXPECT_EQ(r.first.find("userPassword"), std::string::npos);
    EXPECT_EQ(
        sasl_setpass(conn, "carol", "x", 1, nullptr, 0, MECHKIT_PASS_CREATE | MECHKIT_PASS_DISABLE),
        MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(sasl_setpass(conn, "", "x", 1, nullptr, 0, 0), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(sasl_setpass(conn, "carol", nullptr, 0, nullptr, 0, 0), MECHKIT_BAD_ARGUMENT);
    EXPECT_EQ(sasl_setpass(conn, "carol", "x", 1, nullptr, 0, 64), MECHKIT_BAD_ARGUMENT);
}

TEST_F(CredvaultPlugin, NoRealmMeansTheServerName) {
    start(nullptr);
    // With no realm given, the key must hold the server name passed to sasl_server_new in its
    // place.
    ASSERT_EQ(store("dave", {{"userPassword", "pw"}}), MECHKIT_OK);
    EXPECT_EQ(mktest::raw_records(app.credvault_path)[0].first,
              mktest::key_of("dave", "host.example", "userPassword"));
}

TEST_F(CredvaultPlugin, ChecksTheDatabaseWhenItStarts) {
    // Answer 1: loaded, but every operation refuses.
    app.verify_answer = 1;
    start();
    // The plug-in stays listed, so the store reaches it and fails there with MECHKIT_ERROR and its
    // own text. The database file must not even be created.
    EXPECT_EQ(auxprops().names, std::vector<std::string>{"credvault"});
    EXPECT_EQ(store("alice", {{"userPassword", "pw"}}), MECHKIT_ERROR);
    EXPECT_STREQ(sasl_errdetail(conn), "Database not checked");
    EXPECT_FALSE(testkit::path_exists(app.credvault_path));
    // Ends the first round by hand, because the check runs when the plug-in is loaded and only a
    // new initialisation asks again. conn is null again for the second start().
    sasl_dispose(&conn);
    sasl_done();
    // An error: the plug-in is not taken at all.
    app.verify_answer = MECHKIT_ERROR;
    app.log.clear();
    start();
    EXPECT_TRUE(auxprops().names.empty());
    EXPECT_TRUE(app.logged("credvault: the user database check failed", MECHKIT_LOG_ERROR));
    EXPECT_TRUE(app.logged("auxprop entry failed"));
    // With no property plug-in at all, the code differs from the refusal above: nothing is there
    // to ask.
    EXPECT_EQ(store("alice", {{"userPassword", "pw"}}), MECHKIT_NO_MECHANISM);
    EXPECT_EQ(sasl_setpass(conn, "alice", "pw", 2, nullptr, 0, 0), MECHKIT_NO_MECHANISM);
}

TEST_F(CredvaultPlugin, AuxpropPluginOptionSelects) {
    start();
    // Set after the connection was made, so the choice has to be read for each operation. Changing
    // the answer on the same connection is enough to make the next store succeed.
    app.options.push_back({"auxprop_plugin", "otherdb"});
    EXPECT_EQ(store("alice", {{"userPassword", "pw"}}), MECHKIT_NO_MECHANISM);
    app.options[0].second = "credvault";
    EXPECT_EQ(store("alice", {{"userPassword", "pw"}}), MECHKIT_OK);
}

}  // namespace
