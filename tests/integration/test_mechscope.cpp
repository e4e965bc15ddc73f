// mechscope on the command line, against copies of the plug-ins the build
// made, in plug-in directories of the test's own.
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Runs the mechscope binary as a child process and compares its exit status, standard output and
// standard error with expected text. Most tests fill a PluginDir, hand its path to the program
// with -p through mechscope(), and then compare the whole output or cut single lists out of it
// with list_after(). The strings defined first are the shared expected wording, so a change to the
// program's text has to be made here as well. Each test builds its own directories, so the tests
// need no order among themselves.
const char *USAGE =
    "mechscope: Usage: mechscope [-a] [-s] [-c] [-b min=N,max=N] [-e ssf=N,id=ID] [-m MECHS] "
    "[-x AUXPROP_MECH] [-f FLAGS] [-i local=IP,remote=IP] [-p PATH]\n"
    "\t-a\tlist auxprop plugins\n"
    "\t-s\tlist server authentication (SASL) plugins\n"
    "\t-c\tlist client authentication (SASL) plugins\n"
    "\t-b ...\t#bits to use for encryption\n"
    "\t\tmin=N\tminumum #bits to use (1 => integrity)\n"
    "\t\tmax=N\tmaximum #bits to use\n"
    "\t-e ...\tassume external encryption\n"
    "\t\tssf=N\texternal mech provides N bits of encryption\n"
    "\t\tid=ID\texternal mech provides authentication id ID\n"
    "\t-m MECHS\tforce to use one of MECHS SASL mechanism\n"
    "\t-x AUXPROP_MECHS\tforce to use one of AUXPROP_MECHS auxprop plugins\n"
    "\t-f ...\tset security flags\n"
    "\t\tnoplain\t\tno plaintext password send during authentication\n"
    "\t\tnoactive\trequire security vs. active attacks\n"
    "\t\tnodict\t\trequire security vs. passive dictionary attacks\n"
    "\t\tforwardsec\trequire forward secrecy\n"
    "\t\tmaximum\t\trequire all security flags\n"
    "\t\tpasscred\tattempt to pass client credentials\n"
    "\t-p PATH\tcolon-separated search path for mechanisms\n";

// The headings end in a newline because list_after() starts reading right behind them, at the line
// that holds the names.
const char *AUX_HEAD = "Installed and properly configured auxprop mechanisms are:\n";
const char *SERVER_HEAD = "Installed and properly configured SASL (server side) mechanisms are:\n";
const char *CLIENT_HEAD = "Installed and properly configured SASL (client side) mechanisms are:\n";
// Printed only when at least one mechanism passes the criteria. Otherwise the matching "No ..."
// line below takes its place, and list_after() on this heading gives "".
const char *SERVER_AVAIL = "Available SASL (server side) mechanisms matching your criteria are:\n";
const char *CLIENT_AVAIL = "Available SASL (client side) mechanisms matching your criteria are:\n";
const char *SERVER_NONE = "No server side SASL mechanisms matching your criteria found\n";
const char *CLIENT_NONE = "No client side SASL mechanisms matching your criteria found\n";

// Takes the short name: "plain" becomes mechkit-plain.so in the build's plug-in directory.
std::string built_plugin(const std::string &name) {
    return testkit::build_path("MECHKIT_TEST_PLUGIN_DIR") + "/mechkit-" + name + ".so";
}

// A plug-in directory holding copies of the named plug-ins of the build.
struct PluginDir {
    // As a member it is set up before the constructor body runs, so the directory exists when the
    // first copy is written.
    testkit::TempDir dir{"msp"};
    // Copies each file by content under its built name, since the program quotes that file name in
    // its detail lines. An empty list leaves an empty directory, which the tests use for the case
    // where nothing is found.
    explicit PluginDir(const std::vector<std::string> &names) {
        for (const auto &n : names)
            testkit::write_file(dir.file("mechkit-" + n + ".so"),
                                testkit::read_file(built_plugin(n)), 0755);
    }
};

// Passes the arguments on unchanged after the program path and adds no -p of its own. A test that
// wants its own directory searched has to put -p in args.
testkit::RunResult mechscope(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {testkit::build_path("MECHSCOPE_BIN")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run(argv);
}

// The mechanism list printed after heading ("" when the heading is absent).
std::string list_after(const std::string &out, const std::string &heading) {
    size_t at = out.find(heading);
    if (at == std::string::npos) return "";
    size_t start = at + heading.size();
    // If no newline follows, end is npos and the count below is larger than the text, so substr
    // simply stops at the end of the output.
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    // Mechanism lists are indented by two spaces and the auxprop list is not, so the indent is
    // removed only where present: "  ANONYMOUS" gives "ANONYMOUS", "credvault" stays as it is.
    return line.rfind("  ", 0) == 0 ? line.substr(2) : line;
}

// Compared as one block, so the order of the lines and the tabs count. The client block has one
// line more than this one, for the callbacks.
const char *ANON_SERVER_DETAILS =
    "Plug-in \"mechkit-anonymous.so\": server mechanism ANONYMOUS\n"
    "\tfeatures: client-first, no-authz\n\tsecurity flags: noplain\n\tmaximum strength: 0\n";
const char *ANON_CLIENT_DETAILS =
    "Plug-in \"mechkit-anonymous.so\": client mechanism ANONYMOUS\n"
    "\tfeatures: client-first, no-authz\n\tsecurity flags: noplain\n\tmaximum strength: 0\n"
    "\tneeds callbacks: none\n";
const char *CREDVAULT_DETAILS =
    "Plug-in \"mechkit-credvault.so\": auxprop credvault\n\tstores properties: yes\n";

TEST(Mechscope, DefaultPrintsTheThreeSectionsInOrder) {
    PluginDir p({"anonymous", "credvault"});
    auto r = mechscope({"-p", p.dir.path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // detail lines of the library stay below the default level
    // Comparing the whole output also fixes where details go: auxprop details directly follow the
    // installed list, while mechanism details follow the list of usable ones.
    EXPECT_EQ(r.out, std::string(AUX_HEAD) + "credvault\n" + CREDVAULT_DETAILS + SERVER_HEAD +
                         "  ANONYMOUS\n" + SERVER_AVAIL + "  ANONYMOUS\n" + ANON_SERVER_DETAILS +
                         CLIENT_HEAD + "  ANONYMOUS\n" + CLIENT_AVAIL + "  ANONYMOUS\n" +
                         ANON_CLIENT_DETAILS);
}

TEST(Mechscope, SelectionOptionsPickSections) {
    PluginDir p({"anonymous", "credvault"});
    // The three flags say which sections must appear. A section marked false must be absent, not
    // merely empty.
    struct Case {
        std::vector<std::string> args;
        bool aux, server, client;
    } cases[] = {
        {{"-s"}, false, true, false},       {{"-a", "-c"}, true, false, true},
        {{"-c", "-a"}, true, false, true},  // sections keep their order
        {{"-s", "-s"}, false, true, false}, {{"-a", "-s", "-c"}, true, true, true},
    };
    for (const auto &c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"-p", p.dir.path});
        auto r = mechscope(args);
        // Label for failure messages, made of the first two options at most, so the case with
        // three shows as "-a -s".
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.code, 0) << what << r.err;
        size_t a = r.out.find(AUX_HEAD), s = r.out.find(SERVER_HEAD), cl = r.out.find(CLIENT_HEAD);
        EXPECT_EQ(a != std::string::npos, c.aux) << what;
        EXPECT_EQ(s != std::string::npos, c.server) << what;
        EXPECT_EQ(cl != std::string::npos, c.client) << what;
        // ANONYMOUS is usable without any criteria, so a selected side must show its "Available"
        // heading and not the "No ..." line.
        EXPECT_EQ(r.out.find(SERVER_AVAIL) != std::string::npos, c.server) << what;
        EXPECT_EQ(r.out.find(CLIENT_AVAIL) != std::string::npos, c.client) << what;
        // Positions are compared only when both sections are expected, because a missing one is
        // npos and would make the comparison meaningless. That auxprop comes before the server
        // section is fixed by the full-text comparison in the default test.
        if (c.aux && c.client) {
            EXPECT_LT(a, cl) << what;
        }
        if (c.server && c.client) {
            EXPECT_LT(s, cl) << what;
        }
    }
}

TEST(Mechscope, ListsOnlyWhatThePluginPathHolds) {
    PluginDir some({"anonymous"});
    auto r = mechscope({"-p", some.dir.path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(list_after(r.out, AUX_HEAD), "<none>");
    EXPECT_EQ(list_after(r.out, SERVER_HEAD), "ANONYMOUS");
    EXPECT_EQ(list_after(r.out, CLIENT_HEAD), "ANONYMOUS");
    EXPECT_EQ(r.out.find("credvault"), std::string::npos);

    // A search path of two directories finds both.
    PluginDir other({"credvault"});
    r = mechscope({"-a", "-p", some.dir.path + ":" + other.dir.path});
    EXPECT_EQ(list_after(r.out, AUX_HEAD), "credvault");

    PluginDir empty({});
    r = mechscope({"-p", empty.dir.path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(AUX_HEAD) + "<none>\n" + SERVER_HEAD + "  <none>\n" + SERVER_NONE +
                         CLIENT_HEAD + "  <none>\n" + CLIENT_NONE);
}

// Some of the mechanisms the build makes: two that send a plaintext
// password, one anonymous, one that needs an identity proven outside.
const std::vector<std::string> SOME = {"anonymous", "credvault", "external", "login", "plain"};

TEST(Mechscope, SecurityRequirementsFilterTheUsableMechanisms) {
    PluginDir p(SOME);
    // Expected names are compared as one string, so their order matters. With ssf=56 outside,
    // min=56 is met and leaves three names, while min=57 leaves none. "-m plain,external" shows
    // two rules at once: names match in either case, and EXTERNAL still drops out because no id
    // was given.
    struct Case {
        std::vector<std::string> args;
        const char *usable;  // on both sides; "" for none
    } cases[] = {
        {{}, "ANONYMOUS LOGIN PLAIN"},  // EXTERNAL: no identity
        {{"-f", "noplain"}, "ANONYMOUS"},
        {{"-f", "noplain,nodict"}, ""},
        {{"-f", "noanonymous"}, "LOGIN PLAIN"},
        {{"-f", "passcred"}, "LOGIN PLAIN"},
        {{"-b", "min=1"}, ""},  // none has a security layer of its own
        {{"-b", "min=abc"}, "ANONYMOUS LOGIN PLAIN"},
        {{"-b", "min=56", "-e", "ssf=56"}, "ANONYMOUS LOGIN PLAIN"},
        {{"-b", "min=56", "-e", "ssf=0"}, ""},
        {{"-b", "min=57", "-e", "ssf=56"}, ""},
        // An outer layer stronger than integrity protects a plain password.
        {{"-e", "ssf=56", "-f", "noplain"}, "ANONYMOUS LOGIN PLAIN"},
        {{"-e", "ssf=2", "-f", "noplain"}, "ANONYMOUS LOGIN PLAIN"},
        {{"-e", "ssf=1", "-f", "noplain"}, "ANONYMOUS"},  // integrity only
        {{"-e", "ssf=56,id=someone"}, "ANONYMOUS EXTERNAL LOGIN PLAIN"},
        {{"-e", "ssf=56,id=someone", "-f", "noplain,nodict"}, "EXTERNAL"},
        {{"-e", "id=someone", "-f", "noplain,nodict,noanonymous"}, "EXTERNAL"},
        {{"-m", "PLAIN"}, "PLAIN"},
        {{"-m", "plain,external"}, "PLAIN"},
        {{"-m", "CRAM-MD5"}, ""},  // not in this directory
    };
    for (const auto &c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"-p", p.dir.path});
        auto r = mechscope(args);
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        EXPECT_EQ(r.code, 0) << what << r.err;
        // A missing heading yields "", which is also how a case says that nothing is usable, so
        // one comparison covers both outcomes.
        EXPECT_EQ(list_after(r.out, SERVER_AVAIL), c.usable) << what;
        EXPECT_EQ(list_after(r.out, CLIENT_AVAIL), c.usable) << what;
        // !*c.usable is true for the empty string, so the "No ..." line must appear exactly when
        // the expected list is empty.
        EXPECT_EQ(r.out.find(SERVER_NONE) != std::string::npos, !*c.usable) << what;
        EXPECT_EQ(r.out.find(CLIENT_NONE) != std::string::npos, !*c.usable) << what;
        // The installed lists do not depend on the requirements.
        EXPECT_EQ(list_after(r.out, SERVER_HEAD), "ANONYMOUS EXTERNAL LOGIN PLAIN") << what;
        // EXTERNAL is expected here even in the cases without an id, and credvault never, since it
        // is an auxprop plug-in and not a mechanism.
        EXPECT_EQ(list_after(r.out, CLIENT_HEAD), "ANONYMOUS EXTERNAL LOGIN PLAIN") << what;
    }
}

TEST(Mechscope, EveryBuiltPluginIsListed) {
    // The build's own directory, found through the environment without -p.
    auto r =
        testkit::run({testkit::build_path("MECHSCOPE_BIN")},
                     {"MECHKIT_PLUGIN_PATH=" + testkit::build_path("MECHKIT_TEST_PLUGIN_DIR")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Splits at single spaces. For "A B" it takes "A" up to index 1, then "B" up to the end at 3,
    // and at becomes 4, which ends the loop. An empty list gives no words.
    auto words = [](const std::string &list) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < list.size()) {
            size_t sp = list.find(' ', at);
            if (sp == std::string::npos) sp = list.size();
            out.push_back(list.substr(at, sp - at));
            at = sp + 1;
        }
        return out;
    };
    // Compares whole words, where a text search would also accept a longer name that merely
    // contains w.
    auto has = [](const std::vector<std::string> &v, const char *w) {
        return std::find(v.begin(), v.end(), w) != v.end();
    };
    // An exact match, unlike the membership checks below: a second auxprop plug-in in the build
    // changes this line, while a further mechanism does not break the test.
    EXPECT_EQ(list_after(r.out, AUX_HEAD), "credvault");
    for (const char *head : {SERVER_HEAD, CLIENT_HEAD}) {
        auto installed = words(list_after(r.out, head));
        for (const char *m : {"ANONYMOUS", "CRAM-MD5", "EXTERNAL", "LOGIN", "PLAIN", "SCRAM-SHA-1",
                              "SCRAM-SHA-256"})
            EXPECT_TRUE(has(installed, m)) << head << m;
    }
    for (const char *head : {SERVER_AVAIL, CLIENT_AVAIL}) {
        auto usable = words(list_after(r.out, head));
        EXPECT_TRUE(has(usable, "SCRAM-SHA-256")) << head;
        // EXTERNAL is installed but needs an identity from outside, and this run passes no -e id=.
        EXPECT_FALSE(has(usable, "EXTERNAL")) << head;
    }
}

TEST(Mechscope, DetailsFollowTheNamesGiven) {
    PluginDir p(SOME);
    // -x picks the auxprop details; a name nothing answers to prints none.
    auto r = mechscope({"-a", "-x", "credvault", "-p", p.dir.path});
    EXPECT_EQ(r.out, std::string(AUX_HEAD) + "credvault\n" + CREDVAULT_DETAILS);
    // -x selects only whose details are printed. The installed list above them still names
    // credvault.
    r = mechscope({"-a", "-x", "nothing", "-p", p.dir.path});
    EXPECT_EQ(r.out, std::string(AUX_HEAD) + "credvault\n");
    // Server details are those of the usable list, client details those of -m.
    r = mechscope({"-s", "-c", "-m", "ANONYMOUS", "-p", p.dir.path});
    EXPECT_NE(r.out.find(std::string(SERVER_AVAIL) + "  ANONYMOUS\n" + ANON_SERVER_DETAILS),
              std::string::npos);
    EXPECT_NE(r.out.find(std::string(CLIENT_AVAIL) + "  ANONYMOUS\n" + ANON_CLIENT_DETAILS),
              std::string::npos);
    r = mechscope({"-c", "-m", "PLAIN", "-p", p.dir.path});
    // Cuts away what precedes the usable client list, so the count below sees only the details
    // behind it. Without the heading, substr would throw on npos and the test would fail there.
    std::string client = r.out.substr(r.out.find(CLIENT_AVAIL));
    EXPECT_EQ(testkit::count_lines(client, ": client mechanism "), 1) << client;
    EXPECT_NE(client.find("\"mechkit-plain.so\": client mechanism PLAIN\n"), std::string::npos);
    EXPECT_NE(client.find("\tneeds callbacks: authentication name, password\n"), std::string::npos);
    // Of the mechanisms in SOME only ANONYMOUS passes noplain without an outer layer, hence a
    // single server block although -m is not given.
    r = mechscope({"-s", "-f", "noplain", "-p", p.dir.path});
    EXPECT_EQ(testkit::count_lines(r.out, ": server mechanism "), 1) << r.out;
    EXPECT_NE(r.out.find(ANON_SERVER_DETAILS), std::string::npos);
}

// Each mistake is named on standard error: a usage error by a line before
// the usage text (status 1), a value taken as a number or a plug-in path
// that holds nothing by a line before the listing (status 0).
TEST(Mechscope, MistakesAreNamedOnStandardError) {
    PluginDir p({"anonymous"});
    PluginDir empty({});
    // Neither is a plug-in directory: "missing" is never created, and "a-file" is a regular file,
    // which gives the "Not a directory" message. The file lies inside the directory called empty,
    // which therefore also shows that a file of another name does not count as a plug-in.
    const std::string missing = empty.dir.file("missing"), file = empty.dir.file("a-file");
    testkit::write_file(file, "", 0644);
    const std::string usage = USAGE;
    // The number cases follow 32-bit unsigned arithmetic: -1 wraps to 4294967295, 4294967296 wraps
    // to 0, and 7x keeps its leading 7. The largest value, 4294967295, is accepted without a
    // message.
    struct Case {
        std::vector<std::string> args;  // -p with p's directory comes first unless -p is here
        int code;
        std::string err;
    } cases[] = {
        {{"-f", "maximum"},  // named in the usage text, not accepted
         1,
         "mechscope: -f maximum: not supported; name the flags one by one\n" + usage},
        {{"-f", "noplain=1"}, 1, "mechscope: -f noplain=1: takes no value\n" + usage},
        {{"-f", "noplain,bogus"},
         1,
         "mechscope: -f bogus: not one of noplain, noactive, nodict, forwardsec, noanonymous, "
         "passcred\n" +
             usage},
        {{"-b", "min"}, 1, "mechscope: -b min: needs a value (min=N)\n" + usage},
        {{"-b", "min="}, 1, "mechscope: -b min=: needs a value (min=N)\n" + usage},
        {{"-b", "min=1,size=2"}, 1, "mechscope: -b size=2: not one of min, max\n" + usage},
        {{"-e", "ssf"}, 1, "mechscope: -e ssf: needs a value (ssf=N)\n" + usage},
        {{"-e", "id"}, 1, "mechscope: -e id: needs a value (id=ID)\n" + usage},
        {{"-e", "realm=x"}, 1, "mechscope: -e realm=x: not one of ssf, id\n" + usage},
        {{"-i", "local=127.0.0.1"}, 1, "mechscope: -i: not supported\n" + usage},  // named too
        {{"-q"}, 1, "mechscope: -q: unknown option\n" + usage},
        {{"-b"}, 1, "mechscope: -b: needs an argument\n" + usage},
        {{"-s", "stray"}, 1, "mechscope: stray: unexpected argument\n" + usage},
        // Asking for the usage text is no mistake of one value.
        {{"-h"}, 1, usage},
        {{"-?"}, 1, usage},
        // Converted as before, and said so.
        {{"-s", "-b", "min=abc"}, 0, "mechscope: min=abc: not a number, taken as 0\n"},
        {{"-s", "-b", "min=-1,max=7x"},
         0,
         "mechscope: min=-1: not a number, taken as 4294967295\n"
         "mechscope: max=7x: not a number, taken as 7\n"},
        {{"-s", "-e", "ssf=4294967296"}, 0, "mechscope: ssf=4294967296: too large, taken as 0\n"},
        {{"-s", "-b", "min=0,max=4294967295"}, 0, ""},
        // Plug-in directories that are not there, or hold nothing.
        {{"-s", "-p", missing},
         0,
         "mechscope: plug-in directory " + missing +
             " (from -p): No such file or directory\n"
             "mechscope: no plug-in found in " +
             missing + " (from -p)\n"},
        {{"-s", "-p", file + ":" + empty.dir.path},
         0,
         "mechscope: plug-in directory " + file +
             " (from -p): Not a directory\n"
             "mechscope: no plug-in found in " +
             file + ":" + empty.dir.path + " (from -p)\n"},
        {{"-s", "-p", missing + ":" + p.dir.path},
         0,
         "mechscope: plug-in directory " + missing + " (from -p): No such file or directory\n"},
    };
    for (const auto &c : cases) {
        auto full = c.args;
        // Put in front, not at the end as in the other tests: with "-b" alone, a following "-p"
        // would be taken as its argument and the missing argument would go unnoticed.
        if (std::find(full.begin(), full.end(), "-p") == full.end())
            full.insert(full.begin(), {"-p", p.dir.path});
        auto r = mechscope(full);
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        EXPECT_EQ(r.code, c.code) << what;
        EXPECT_EQ(r.err, c.err) << what;
        // With status 1 nothing may reach standard output, not even for -h, whose text goes to
        // standard error. Each case with status 0 passes -s, so the server heading proves that the
        // listing went on after the message.
        if (c.code == 1) {
            EXPECT_EQ(r.out, "") << what;
        } else {
            EXPECT_NE(r.out.find(SERVER_HEAD), std::string::npos) << what;
        }
    }
    // The same for a path from the environment.
    auto r = testkit::run({testkit::build_path("MECHSCOPE_BIN"), "-s"},
                          {"MECHKIT_PLUGIN_PATH=" + missing});
    EXPECT_EQ(r.code, 0);
    // The messages name where the path came from, so here MECHKIT_PLUGIN_PATH stands where -p
    // stood in the cases above.
    EXPECT_EQ(r.err, "mechscope: plug-in directory " + missing +
                         " (from MECHKIT_PLUGIN_PATH): No such file or directory\n"
                         "mechscope: no plug-in found in " +
                         missing + " (from MECHKIT_PLUGIN_PATH)\n");
    EXPECT_EQ(list_after(r.out, SERVER_HEAD), "<none>");
}

TEST(Mechscope, LibraryErrorsArePrintedWithTheProgramName) {
    PluginDir p({"anonymous"});
    // The name fits the plug-in pattern, so the library tries to load the file, and the content
    // makes that fail.
    testkit::write_file(p.dir.file("mechkit-broken.so"), "not an object", 0755);
    auto r = mechscope({"-s", "-p", p.dir.path});
    EXPECT_EQ(r.code, 0) << r.err;
    // Only the start of the line is expected, because the text after the last colon is the reason
    // for the failed load and can differ between systems.
    std::string expect =
        "mechscope: SASL Error: unable to load plug-in " + p.dir.file("mechkit-broken.so") + ": ";
    // Once for the server side, once for the client side.
    EXPECT_EQ(testkit::count_lines(r.err, expect), 2) << r.err;
    EXPECT_EQ(r.err.find("SASL Other"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("SASL Info"), std::string::npos) << r.err;
    // One plug-in that cannot be loaded does not stop the others in the same directory from being
    // listed.
    EXPECT_EQ(list_after(r.out, SERVER_AVAIL), "ANONYMOUS");
}

}  // namespace
