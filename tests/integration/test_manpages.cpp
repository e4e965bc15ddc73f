// Every man page in docs/: renders without a warning, has the sections a
// reader looks for, and a program's SYNOPSIS names exactly the options the
// program itself parses.
#include "testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string env(const char *name) { return testkit::build_path(name); }

// Option letters a program's option string holds but refuses as usage errors.
const std::map<std::string, std::string> refused_letters = {
    {"mechscope", "h"},
    {"credscribe2", "h"},
};

std::vector<fs::path> pages() {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(env("MAN_DIR")))
        if (std::regex_match(e.path().filename().string(), std::regex(R"(.+\.[1-8])")))
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, std::string> programs() {
    std::map<std::string, std::string> out;
    std::stringstream in(env("MAN_PROGRAMS"));
    std::string item;
    while (std::getline(in, item, ',')) {
        auto eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

// The source lines of one section (from its .SH line to the next).
std::string section(const std::string &page, const std::string &name) {
    std::istringstream in(page);
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH", 0) == 0) {
            std::string title = line.substr(3);
            title.erase(0, title.find_first_not_of(" \""));
            title.erase(title.find_last_not_of(" \"") + 1);
            inside = title == name;
            continue;
        }
        if (inside) out += line + "\n";
    }
    return out;
}

// Option letters named in roff source: "\-a", "-a", "[\-cdl]" clusters.
std::set<char> option_letters(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\f(\[[^\]]*\]|\(..|.))"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    std::set<char> letters;
    std::regex opt(R"((^|[\s\[|("])-([A-Za-z0-9?]+)(?![A-Za-z0-9=-]))");
    for (std::sregex_iterator it(text.begin(), text.end(), opt), end; it != end; ++it)
        for (char c : (*it)[2].str()) letters.insert(c);
    return letters;
}

// The letters of getopt's option string, as the program passes it.
std::set<char> parsed_letters(const std::string &program, const std::string &binary) {
    testkit::TempDir t{"cmo"};
    std::string out = t.file("optstring");
    auto r = testkit::run({binary, "-h"},
                          {"LD_PRELOAD=" + env("GETOPT_SHIM_LIB"), "GETOPT_SHIM_OUT=" + out});
    EXPECT_EQ(r.code, 0) << program << ": " << r.err;
    std::set<char> letters;
    if (!testkit::path_exists(out)) {
        ADD_FAILURE() << program << " never called getopt";
        return letters;
    }
    std::string refused = refused_letters.count(program) ? refused_letters.at(program) : "";
    for (char c : testkit::read_file(out))
        if (c != ':' && c != '?' && c != '+' && c != '-' && refused.find(c) == std::string::npos)
            letters.insert(c);
    return letters;
}

std::string letters_text(const std::set<char> &s) { return std::string(s.begin(), s.end()); }

TEST(ManPages, RenderWithoutWarnings) {
    auto all = pages();
    ASSERT_FALSE(all.empty());
    for (const fs::path &p : all) {
        auto r = testkit::run({env("GROFF"), "-ww", "-man", "-z", p.string()}, {}, 30000);
        EXPECT_EQ(r.code, 0) << p.filename();
        EXPECT_EQ(r.err, "") << p.filename();
    }
}

TEST(ManPages, HaveTheUsualSections) {
    for (const fs::path &p : pages()) {
        std::string text = testkit::read_file(p.string());
        char sec = p.string().back();
        std::vector<std::string> wanted = {"NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"};
        if (sec == '1' || sec == '8')
            wanted.insert(wanted.end(), {"OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES"});
        for (const std::string &name : wanted)
            EXPECT_NE(text.find("\n.SH " + name), std::string::npos)
                << p.filename() << " lacks " << name;
    }
}

TEST(ManPages, SynopsisNamesExactlyTheParsedOptions) {
    auto progs = programs();
    int checked = 0;
    for (const fs::path &p : pages()) {
        char sec = p.string().back();
        if (sec != '1' && sec != '8') continue;
        std::string program = p.stem().string();
        ASSERT_TRUE(progs.count(program)) << p.filename() << ": no such program is built";
        std::string synopsis = section(testkit::read_file(p.string()), "SYNOPSIS");
        ASSERT_NE(synopsis, "") << p.filename();
        EXPECT_EQ(letters_text(option_letters(synopsis)),
                  letters_text(parsed_letters(program, progs[program])))
            << p.filename() << ": SYNOPSIS against the program's option string";
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

// Keywords the mechanisms read, from their sources: cfile lookups, the LDAP
// reader's table, and per-service patterns such as "krb5_%s_instance".
std::set<std::string> source_keywords() {
    std::set<std::string> out;
    const std::regex forms[] = {
        std::regex(R"re(cfile_get\w+\(\s*\w+\s*,\s*"([a-z0-9_]+)")re"),
        std::regex(R"re(LAK_(?:TEXT|KEY)\(\s*"([a-z0-9_]+)")re"),
        std::regex(R"re("([a-z0-9]+_%s_[a-z0-9_]+)")re"),
    };
    for (const auto &e : fs::directory_iterator(env("SOURCE_DIR") + "/credgated")) {
        if (e.path().extension() != ".cpp") continue;
        std::string text = testkit::read_file(e.path().string());
        for (const auto &re : forms)
            for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
                out.insert((*it)[1].str());
    }
    return out;
}

TEST(SampleConfiguration, ShowsEveryKeywordOfEveryMechanism) {
    std::string sample = testkit::read_file(env("SOURCE_DIR") + "/dist/credgated.conf.sample");
    auto keywords = source_keywords();
    EXPECT_FALSE(keywords.empty());
    for (const std::string &k : keywords) {
        // A pattern keyword is shown with an example service name.
        std::string re = std::regex_replace(k, std::regex("%s"), "[a-z0-9]+");
        EXPECT_TRUE(std::regex_search(sample, std::regex("\n#" + re + ":")))
            << "credgated.conf.sample lacks a commented \"" << k << ":\" line";
    }
    // Nothing in it is active: installed as the configuration, it means all defaults.
    EXPECT_FALSE(std::regex_search(sample, std::regex(R"((^|\n)[ \t]*[A-Za-z0-9_-]+:)")));
}

// The letter scanner itself, on the forms pages use.
TEST(ManPages, OptionScannerReadsRoffForms) {
    EXPECT_EQ(
        letters_text(option_letters(".B \\-a\n.I mech\n.RB [ \\-c ]\n.BR \\-h \" | \" \\-v\n")),
        "achv");
    EXPECT_EQ(letters_text(option_letters(".RB [[ \\-f ]\n[\\fB\\-lr\\fR] run\\-dir min=N\n")),
              "flr");
    EXPECT_EQ(letters_text(option_letters("[-b min=N,max=N] x-y\n")), "b");
}

}  // namespace
