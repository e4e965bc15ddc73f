// The configuration file reader on small files written by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cfile.h"
#include "testkit.h"

using namespace testkit;

namespace {

// unique_ptr skips the deleter for a null pointer, so the null result of a refused file needs no
// special care.
struct CfileDeleter {
    void operator()(cfile *cf) const { cfile_free(cf); }
};
using cfile_ptr = std::unique_ptr<cfile, CfileDeleter>;

// The message is copied into a string because the buffer it came from dies with read_text. The
// file object is null when the read was refused.
struct Read {
    cfile_ptr cf;
    std::string err;
};

// Rewrites the same path on each call, so the tests can build the expected message from that path
// and a suffix. A second call in one TempDir replaces the earlier text.
Read read_text(const TempDir &dir, const std::string &text) {
    std::string path = dir.file("credgated.conf");
    write_file(path, text);
    char err[1024];
    memset(err, 'x', sizeof err);  // must be emptied on success too
    cfile *cf = cfile_read(path.c_str(), err, sizeof err);
    return {cfile_ptr(cf), err};
}

// The marker cannot be confused with a value stored by these tests, so comparing with it shows
// that the key was not found.
const char *get(const cfile_ptr &cf, const char *key) {
    return cfile_getstring(cf.get(), key, "<default>");
}

TEST(Cfile, AcceptedFiles) {
    TempDir dir;
    struct Lookup {
        const char *key, *want;
    };
    struct Case {
        const char *text;
        // A negative count marks a text that must be refused. Otherwise it is the number of stored
        // entries, duplicates included: the row with x, y, k, z, w, v and k again expects 7,
        // though a lookup of k gives the first value.
        int count;
        // Keywords are stored in lower case but looked up as given: Krb5_Keytab in the file is
        // found as krb5_keytab, while a lookup of Krb5_Keytab gets the default.
        std::vector<Lookup> lookups;
    } cases[] = {
        {"Krb5_Keytab: /etc/krb5.keytab\n",
         1,
         {{"krb5_keytab", "/etc/krb5.keytab"}, {"Krb5_Keytab", "<default>"}}},
        {"   \t\n# note\n\n  # indented note\nkey: a # b\n", 1, {{"key", "a # b"}}},
        {": value\n", 1, {{"", "value"}}},
        {"key:value  \n", 1, {{"key", "value  "}}},
        {"a: 1\r\nb:\t2\r\n", 2, {{"a", "1\r"}, {"b", "2\r"}}},
        {"x: 0\ny: 0\nk: first\nz: 0\nw: 0\nv: 0\nk: second\n", 7, {{"k", "first"}}},
        {"", 0, {{"anything", "<default>"}}},
        {"# only\n# comments\n", 0, {{"only", "<default>"}}},
        {"url: ldap://host:389/ # not a comment\nlast: no newline",
         2,
         {{"url", "ldap://host:389/ # not a comment"}, {"last", "no newline"}}},
        {"a-b_C9: x\n\xc3\xa9: y\n", -1, {}},  // non-ASCII is not a keyword character
    };
    for (const auto &c : cases) {
        Read r = read_text(dir, c.text);
        if (c.count < 0) {
            EXPECT_EQ(r.cf, nullptr) << c.text;
            EXPECT_EQ(r.err, dir.file("credgated.conf") + ": line 2: no colon separator");
            continue;
        }
        // ASSERT rather than EXPECT, since the checks below dereference the pointer.
        ASSERT_NE(r.cf, nullptr) << c.text << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.text;
        EXPECT_EQ(r.cf->count, c.count) << c.text;
        for (const auto &l : c.lookups) EXPECT_STREQ(get(r.cf, l.key), l.want) << c.text;
    }
}

// A good line earlier in the file does not rescue it: the result is null and the message names the
// line at fault.
TEST(Cfile, OneBadLineRejectsTheFile) {
    TempDir dir;
    const std::string path = dir.file("credgated.conf");
    struct Case {
        // The wanted text is what follows the path. Blank and comment lines count towards the line
        // number, and the keyword is quoted in lower case. A blank before the colon ends the
        // keyword, so "key : value" has no separator. A lone carriage return after the colon
        // counts as no value, although one after a value is kept.
        const char *text, *want;
    } cases[] = {
        {"good: 1\nkey : value\n", ": line 2: no colon separator"},
        {"key=value\n", ": line 1: no colon separator"},
        {"# c\n\nkey\n", ": line 3: no colon separator"},
        {"a: 1\nKey:\n", ": line 2: keyword key: no value"},
        {"Key:   \t\n", ": line 1: keyword key: no value"},
        {"key:\r\n", ": line 1: keyword key: no value"},
        {"a: 1\nb: 2\n=x\n", ": line 3: no colon separator"},
    };
    for (const auto &c : cases) {
        Read r = read_text(dir, c.text);
        EXPECT_EQ(r.cf, nullptr) << c.text;
        EXPECT_EQ(r.err, path + c.want) << c.text;
    }
}

TEST(Cfile, MissingFileAndErrorBuffers) {
    TempDir dir;
    std::string missing = dir.file("none.conf");
    char err[1024];
    EXPECT_EQ(cfile_read(missing.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err),
              "cfile_read: cannot open " + missing + ": No such file or directory");
    // A directory opens, then fails to read: not an empty file.
    EXPECT_EQ(cfile_read(dir.path.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), "cfile_read: cannot read " + dir.path + ": Is a directory");

    // A short buffer holds the start of the message; no buffer, no message.
    char small[12];
    memset(small, 'x', sizeof small);
    // With a size of 10, nine characters and the NUL are written, although the array has 12 bytes.
    EXPECT_EQ(cfile_read(missing.c_str(), small, 10), nullptr);
    EXPECT_STREQ(small, "cfile_rea");
    // This is the first byte beyond the size passed in, so it must still hold the fill.
    EXPECT_EQ(small[10], 'x');
    EXPECT_EQ(cfile_read(missing.c_str(), nullptr, 0), nullptr);

    std::string path = dir.file("ok.conf");
    write_file(path, "k: v\n");
    // A null buffer of size 0 must not stop a good file from being read either.
    cfile_ptr cf(cfile_read(path.c_str(), nullptr, 0));
    ASSERT_NE(cf, nullptr);
    EXPECT_STREQ(get(cf, "k"), "v");
    // Lookups on no file give the defaults.
    EXPECT_STREQ(cfile_getstring(nullptr, "k", "d"), "d");
    EXPECT_EQ(cfile_getint(nullptr, "k", 7), 7);
    EXPECT_EQ(cfile_getswitch(nullptr, "k", 7), 7);
}

TEST(Cfile, GetintAndGetswitch) {
    TempDir dir;
    // Digits are taken up to the first other character, with one optional minus directly before
    // them. A plus sign or a value without leading digits gives the default, 99, and numbers out
    // of range stop at INT_MAX or INT_MIN.
    const std::pair<const char *, int> ints[] = {
        {"12", 12},
        {"12ab", 12},
        {"-12", -12},
        {"0", 0},
        {"abc", 99},
        {"+5", 99},
        {"-", 99},
        {"-x", 99},
        {"007", 7},
        {"99999999999", INT_MAX},
        {"- 3", 99},
        {"1 2", 1},
        {"-99999999999", INT_MIN},
    };
    // The first characters decide, not the whole word: "nope" is off and "onward" is on. A word
    // starting with o needs its second letter, so "o" and "ox" give the default, 9, as do
    // capitals.
    const std::pair<const char *, int> switches[] = {
        {"0", 0},   {"no", 0},   {"false", 0}, {"off", 0},    {"nope", 0}, {"1", 1},
        {"yes", 1}, {"true", 1}, {"on", 1},    {"onward", 1}, {"No", 9},   {"TRUE", 9},
        {"Off", 9}, {"o", 9},    {"ox", 9},    {"maybe", 9},  {"2", 9},
    };
    std::string text;
    int i = 0;
    // Keys are numbered by position, int0, int1 and so on. The checking loops rebuild the same
    // names, so they must walk the tables in the same order and restart i at 0.
    for (const auto &[v, want] : ints) text += "int" + std::to_string(i++) + ": " + v + "\n";
    i = 0;
    for (const auto &[v, want] : switches) text += "sw" + std::to_string(i++) + ": " + v + "\n";
    Read r = read_text(dir, text);
    ASSERT_NE(r.cf, nullptr) << r.err;
    i = 0;
    for (const auto &[v, want] : ints)
        EXPECT_EQ(cfile_getint(r.cf.get(), ("int" + std::to_string(i++)).c_str(), 99), want) << v;
    i = 0;
    for (const auto &[v, want] : switches)
        EXPECT_EQ(cfile_getswitch(r.cf.get(), ("sw" + std::to_string(i++)).c_str(), 9), want) << v;
    EXPECT_EQ(cfile_getint(r.cf.get(), "absent", 99), 99);
    EXPECT_EQ(cfile_getswitch(r.cf.get(), "absent", 9), 9);
}

// A physical line over 4095 characters is read in pieces, each parsed and
// counted as a line of its own.
TEST(Cfile, LongLinesAreReadInPieces) {
    TempDir dir;
    // "k: " takes three characters, so with this value the first piece is exactly 4095 long and
    // the text after it starts a new piece.
    std::string value(4095 - 3, 'a');
    Read r = read_text(dir, "k: " + value + "x: y\nafter: z\n");
    ASSERT_NE(r.cf, nullptr) << r.err;
    ASSERT_EQ(r.cf->count, 3);
    EXPECT_EQ(std::string(get(r.cf, "k")), value);
    EXPECT_STREQ(get(r.cf, "x"), "y");
    EXPECT_STREQ(get(r.cf, "after"), "z");

    r = read_text(dir, "k: " + value + "tail\nnext\n");
    EXPECT_EQ(r.cf, nullptr);
    EXPECT_EQ(r.err, dir.file("credgated.conf") + ": line 2: no colon separator");
    r = read_text(dir, "k: " + value + "\nnext\n");  // exactly 4095 before the newline
    EXPECT_EQ(r.cf, nullptr);
    EXPECT_EQ(r.err, dir.file("credgated.conf") + ": line 3: no colon separator");
}

TEST(Cfile, ManyEntriesKeepFileOrder) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 250; ++i)
        text += "key" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
    text += "key0: again\n";
    Read r = read_text(dir, text);
    ASSERT_NE(r.cf, nullptr) << r.err;
    EXPECT_EQ(r.cf->count, 251);
    // 251 entries with room for 300 fit growth by hundreds. The indexes 99, 100 and 199 below lie
    // next to such steps, where a faulty move of the entries would show.
    EXPECT_EQ(r.cf->capacity, 300);
    for (int i : {0, 99, 100, 199, 249})
        EXPECT_EQ(get(r.cf, ("key" + std::to_string(i)).c_str()), "v" + std::to_string(i));
    // The repeated key0 is kept as the last entry, while the lookup of key0 above still finds v0.
    EXPECT_STREQ(r.cf->entries[250].value, "again");
}

}  // namespace
