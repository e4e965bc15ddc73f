// The LDAP settings reader, pattern expansion with its escaping, identity
// records and the SASL interaction callback: everything that needs no server.
#include <gtest/gtest.h>
#include <ldap.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "lak.h"
#include "lak_failover.h"
#include "testkit.h"
#include "utils.h"

using namespace testkit;

namespace {

// Runs the reader on text; rc and the record (null on failure).
struct Read {
    // Has no initializer, so it means something only once read_config has stored the result of
    // lak_config in it.
    int rc;
    // Starts as null so that the destructor has a defined value even if the read hands nothing
    // back, and so that a failing case can check that no record was returned.
    lak_settings *s = nullptr;
    // The record belongs to this object. After a failed read the pointer is still null, so
    // lak_config_free is called with null here as a matter of course.
    ~Read() { lak_config_free(s); }
};
// Writes text as credgated.conf in the caller's directory and parses that file. The result goes
// through a reference because Read frees its record on destruction, and a copy would free the same
// record twice.
void read_config(const TempDir &dir, const std::string &text, Read &r) {
    std::string path = dir.file("credgated.conf");
    write_file(path, text);
    r.rc = lak_config(path.c_str(), &r.s);
}

// Sends the log of the code under test to a private file for as long as the object lives. The
// setting is an environment variable of the whole process and is removed, not restored, at the
// end, so two of these must not overlap.
struct SyslogFile {
    TempDir dir{"lks"};
    // Built from dir, and members are initialised in order of declaration, so dir has to stay
    // declared above it.
    std::string path = dir.file("syslog");
    SyslogFile() { setenv("CREDGATED_SYSLOG_FILE", path.c_str(), 1); }
    // The destructor body runs before the members are destroyed, so the variable is gone before
    // the directory it points into.
    ~SyslogFile() { unsetenv("CREDGATED_SYSLOG_FILE"); }
    std::string text() const { return read_file(path); }
    // Empties the file between steps, so that a later search cannot match a message left by an
    // earlier one.
    void clear() const { write_file(path, ""); }
};

// An empty file is a successful read, and every value checked here then comes from the defaults
// alone. Changing a default in the reader has to be matched here.
TEST(LakConfig, Defaults) {
    TempDir dir;
    Read r;
    read_config(dir, "", r);
    ASSERT_EQ(r.rc, 0);
    const lak_settings &s = *r.s;
    EXPECT_EQ(std::string(s.path), dir.file("credgated.conf"));
    EXPECT_STREQ(s.servers, "ldap://localhost/");
    EXPECT_STREQ(s.bind_dn, "");
    EXPECT_EQ(s.version, 3);
    EXPECT_EQ(s.timeout.tv_sec, 5);
    EXPECT_EQ(s.timeout.tv_usec, 0);
    EXPECT_EQ(s.size_limit, 1);
    EXPECT_EQ(s.time_limit, 5);
    EXPECT_EQ(s.deref, 0);
    EXPECT_EQ(s.referrals, 0);
    EXPECT_EQ(s.restart, 1);
    // The scopes use LDAP's own numbers: 0 is base, 1 is one level and 2 is the whole subtree.
    EXPECT_EQ(s.scope, 2);
    EXPECT_STREQ(s.filter, "(uid=%u)");
    EXPECT_STREQ(s.password_attr, "userPassword");
    EXPECT_STREQ(s.group_attr, "uniqueMember");
    EXPECT_EQ(s.group_scope, 2);
    EXPECT_EQ(s.group_match_method, 0);
    EXPECT_EQ(s.auth_method, 0);
    EXPECT_EQ(s.use_sasl, 0);
    EXPECT_EQ(s.start_tls, 0);
    EXPECT_EQ(s.tls_check_peer, 0);
}

// Each row gives a file text, the expected return code and a check on the resulting record.
// Several rows pin down which line wins: a timeout of 9 followed by 0 ends at the default 5 and
// not at 9, while an unknown word after a known one leaves the known one in force.
TEST(LakConfig, ReaderCases) {
    // Cut with substr to the exact capacity of a field. It is declared before the table because
    // the rows are built from it and one check captures it by reference.
    const std::string long600(600, 'f');
    struct Case {
        const char *name;
        std::string text;
        int rc;
        // Rows that expect a failure put null here, which makes an empty std::function. Calling
        // that would throw, so the loop tests it first.
        std::function<void(const lak_settings &)> check;
    } cases[] = {
        {"capital key", "LDAP_Servers: ldap://h1/\n", 0,
         [](auto &s) { EXPECT_STREQ(s.servers, "ldap://h1/"); }},
        {"equals sign", "ldap_servers=ldap://h1/\n", -1, nullptr},
        {"blank before colon", "ldap_servers : ldap://h1/\n", -1, nullptr},
        {"empty value", "ldap_filter:\n", -1, nullptr},
        {"blank value", "ldap_filter:   \n", -1, nullptr},
        {"later line never read", "ldap_servers: ldap://a/\nbad line\n", -1, nullptr},
        {"unknown key, comments, blank lines", "ldap_foo: bar\n\n   # c\n\t\nldap_debug: 7\n", 0,
         [](auto &s) { EXPECT_EQ(s.debug, 7); }},
        {"switch yes", "ldap_use_sasl: yes\n", 0,
         [](auto &s) {
             // Only ldap_use_sasl is in the text, so the method moves from its default 0 to 2 as a
             // consequence of the switch.
             EXPECT_EQ(s.use_sasl, 1);
             EXPECT_EQ(s.auth_method, 2);  // closing rule 2
         }},
        {"switch Yes is off", "ldap_use_sasl: Yes\n", 0, [](auto &s) { EXPECT_EQ(s.use_sasl, 0); }},
        {"switch on, off, true, 0", "ldap_start_tls: on\nldap_referrals: true\nldap_restart: off\n",
         0,
         [](auto &s) {
             // The default for start_tls and referrals is 0 and for restart 1, so each of the
             // three lines has to change its field for the row to pass.
             EXPECT_EQ(s.start_tls, 1);
             EXPECT_EQ(s.referrals, 1);
             EXPECT_EQ(s.restart, 0);
         }},
        {"integers", "ldap_timeout: 10s\nldap_version: three\nldap_size_limit: -4x\n", 0,
         [](auto &s) {
             // Conversion takes the leading digits and drops the rest: 10s gives 10 and -4x gives
             // -4.
             EXPECT_EQ(s.timeout.tv_sec, 10);
             EXPECT_EQ(s.timeout.tv_usec, 0);
             // A word without digits converts to 0 and is stored, so the default of 3 does not
             // survive a malformed version.
             EXPECT_EQ(s.version, 0);
             EXPECT_EQ(s.size_limit, -4);
         }},
        {"a timeout of 0 or below keeps the default: no wait is unbounded",
         "ldap_timeout: 9\nldap_timeout: 0\n", 0, [](auto &s) { EXPECT_EQ(s.timeout.tv_sec, 5); }},
        {"negative timeout", "ldap_timeout: -3\n", 0,
         [](auto &s) { EXPECT_EQ(s.timeout.tv_sec, 5); }},
        {"unknown words keep the earlier value",
         "ldap_scope: one\nldap_scope: sub\nldap_auth_method: custom\nldap_auth_method: bind\n", 0,
         [](auto &s) {
             // The words sub and bind are not among those recognised, so one (1) and custom (1)
             // from the earlier lines remain.
             EXPECT_EQ(s.scope, 1);
             EXPECT_EQ(s.auth_method, 1);
         }},
        {"word with trailing blank", "ldap_scope: one \n", 0,
         [](auto &s) { EXPECT_EQ(s.scope, 2); }},
        {"words ignore case",
         "ldap_group_scope: BASE\nldap_deref: Always\nldap_group_match_method: FILTER\n"
         "ldap_auth_method: FastBind\n",
         0,
         [](auto &s) {
             // Word values are matched without regard to case, unlike switches, where Yes counts
             // as off. Each expected number differs from the default of its field.
             EXPECT_EQ(s.group_scope, 0);
             EXPECT_EQ(s.deref, 3);
             EXPECT_EQ(s.group_match_method, 1);
             EXPECT_EQ(s.auth_method, 2);
         }},
        {"version 2 with StartTLS", "ldap_version: 2\nldap_start_tls: on\n", 0,
         [](auto &s) { EXPECT_EQ(s.version, 3); }},
        {"version 2 alone", "ldap_version: 2\n", 0, [](auto &s) { EXPECT_EQ(s.version, 2); }},
        {"SASL keeps custom", "ldap_use_sasl: 1\nldap_auth_method: custom\n", 0,
         [](auto &s) { EXPECT_EQ(s.auth_method, 1); }},
        {"group search base from search base",
         "ldap_group_filter: (member=%D)\nldap_search_base: dc=example,dc=com\n", 0,
         [](auto &s) { EXPECT_STREQ(s.group_search_base, "dc=example,dc=com"); }},
        {"explicit group search base stays",
         "ldap_group_filter: (member=%D)\nldap_search_base: dc=a\n"
         "ldap_group_search_base: ou=g\n",
         0, [](auto &s) { EXPECT_STREQ(s.group_search_base, "ou=g"); }},
        {"values that fill their fields",
         "ldap_filter: " + long600.substr(0, 511) + "\nldap_bind_pw: " + long600.substr(0, 127) +
             "\nldap_password_attr: " + long600.substr(0, 127) + "\n",
         0,
         [&](auto &s) {
             // These are the longest values that fit, 511 and 127 bytes, and they must come back
             // whole. OverlongValuesFailTheRead tries one byte more for the filter and the bind
             // password.
             EXPECT_EQ(std::string(s.filter), long600.substr(0, 511));
             EXPECT_EQ(std::string(s.password), long600.substr(0, 127));
             EXPECT_EQ(std::string(s.password_attr), long600.substr(0, 127));
         }},
        {"long comment", "# " + std::string(9000, 'c') + "\nldap_debug: 3\n", 0,
         [](auto &s) { EXPECT_EQ(s.debug, 3); }},
        {"last occurrence and later alias win",
         "ldap_servers: ldap://a/\nldap_servers: ldap://b/\nldap_bind_pw: one\n"
         "ldap_password: two\nldap_sasl_mech: PLAIN\nldap_mech: EXTERNAL\n",
         0,
         [](auto &s) {
             // Two keys can write the same field: ldap_bind_pw and ldap_password share one,
             // ldap_sasl_mech and ldap_mech another. The later line in the file decides, whichever
             // key it uses.
             EXPECT_STREQ(s.servers, "ldap://b/");
             EXPECT_STREQ(s.password, "two");
             EXPECT_STREQ(s.mech, "EXTERNAL");
         }},
        {"value keeps trailing blanks, CR and #", "ldap_filter: (uid=%u) # x \r\n", 0,
         [](auto &s) { EXPECT_STREQ(s.filter, "(uid=%u) # x \r"); }},
    };
    for (const auto &c : cases) {
        // All rows share the same assertions, so the row name is what tells a failure in one from
        // a failure in another.
        SCOPED_TRACE(c.name);
        TempDir dir;
        Read r;
        read_config(dir, c.text, r);
        EXPECT_EQ(r.rc, c.rc);
        // The return code check above does not stop the row when it fails, so the pointer is
        // tested before it is dereferenced.
        if (c.rc == 0 && r.s && c.check) c.check(*r.s);
        if (c.rc != 0) {
            // A failed read hands over no partial record, even when valid lines came before the
            // bad one.
            EXPECT_EQ(r.s, nullptr);
        }
    }
}

// A line that does not parse is named with its number and what is wrong
// there, at LOG_ERR; the value itself (maybe the service password) never.
TEST(LakConfig, FailuresAreLoggedWithFileAndLine) {
    SyslogFile log;
    const struct {
        const char *line, *what;
    } cases[] = {
        {"ldap_filter (uid=%u)", "missing ':' after the key \"ldap_filter\" (found a blank)"},
        {"ldap_filter", "missing ':' after the key \"ldap_filter\""},
        {"LDAP_Bind_PW = Secret-Value",
         "missing ':' after the key \"ldap_bind_pw\" (found a blank)"},
        {"ldap_bind_pw=Secret-Value", "missing ':' after the key \"ldap_bind_pw\" (found '=')"},
        {"ldap_bind_pw :Secret-Value", "a blank between the key \"ldap_bind_pw\" and ':'"},
        {"ldap_filter:", "no value after \"ldap_filter:\""},
        {"ldap_filter:   ", "no value after \"ldap_filter:\""},
        {"=Secret-Value", "no key at the start of the line"},
        {"ldap.filter: x", "missing ':' after the key \"ldap\" (found '.')"},
        {"ldap_filter\x01: x", "missing ':' after the key \"ldap_filter\" (found byte 0x01)"},
        // A value on a line of its own is not quoted as a key.
        {"Secret-Value", "the line does not start with a known key followed by ':'"},
        {"secret-value and more", "the line does not start with a known key followed by ':'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        Read r;
        log.clear();
        read_config(dir, std::string("# settings\nldap_servers: ldap://a/\n") + c.line + "\n", r);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.s, nullptr);
        std::string want = "3 " + std::to_string(getpid()) +
                           " Syntax error in credgated config file " + dir.file("credgated.conf") +
                           ", line 3: " + c.what;
        EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
        std::string lower = log.text();
        for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower.find("secret-value"), std::string::npos) << log.text();
    }
    TempDir dir;

    log.clear();
    lak_settings *s = nullptr;
    EXPECT_EQ(lak_config(dir.file("missing.conf").c_str(), &s), -1);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(log.text().find("Could not open credgated config file: " + dir.file("missing.conf")),
              std::string::npos)
        << log.text();
}

// A value that does not fit is never cut: a cut service password or filter
// would be another one. The line is named, the value never.
TEST(LakConfig, OverlongValuesFailTheRead) {
    SyslogFile log;
    // Filled with a letter that is easy to find again: the loop searches the log for a run of v to
    // show that the value itself was not written there.
    const std::string long600(600, 'v');
    // In the last row the first key takes 13 bytes and the filler 4082, so the second key starts
    // after exactly 4095 bytes. A reader that took 4095 bytes at a time and carried on would see
    // ldap_servers at the start of a line.
    struct {
        std::string text;
        // May hold %s where the message names the config file, because the path is known only once
        // the row has its own directory.
        const char *logged;
    } cases[] = {
        {"ldap_filter: " + long600.substr(0, 512) + "\n",
         "Value of ldap_filter too long in credgated config file %s, line 2 (at most 511 bytes)"},
        {"ldap_bind_pw: " + long600.substr(0, 128) + "\n",
         "Value of ldap_bind_pw too long in credgated config file %s, line 2 (at most 127 bytes)"},
        {"ldap_group_search_base: " + long600 + "\n", "Value of ldap_group_search_base too long"},
        {"ldap_password_attr: " + long600 + "\n", "Value of ldap_password_attr too long"},
        {"ldap_servers: " + std::string(5000, 'x') + "\n",
         "Line too long in credgated config file %s, line 2"},
        // Its tail never becomes a line of its own.
        {"ldap_filter: " + std::string(4082, 'f') + "ldap_servers: ldap://evil/\n",
         "Line too long in credgated config file %s, line 2"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        Read r;
        log.clear();
        // The comment line in front makes the tested line the second one, which is the number the
        // messages expect.
        read_config(dir, "# settings\n" + c.text, r);
        EXPECT_EQ(r.rc, -1) << c.logged;
        EXPECT_EQ(r.s, nullptr);
        std::string want = c.logged;
        size_t at = want.find("%s");
        // Replaces the two characters of %s with the real path. Rows without the marker are
        // searched for as they stand.
        if (at != std::string::npos) want.replace(at, 2, dir.file("credgated.conf"));
        EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("vvvvvvvv"), std::string::npos);
    }
}

// Both converters get the same strings. The integer one accepts a minus but no plus sign, so +5 is
// 0, and it stops at the largest int instead of wrapping: 99999999999 gives 2147483647. The switch
// one is case sensitive and content with a prefix: 12ab and y are on, while o alone and TRUE are
// off.
TEST(LakConfig, ValueConversions) {
    struct {
        const char *v;
        // The first number is what lak_config_int must return, the second what lak_config_switch
        // must return.
        int i, sw;
    } cases[] = {{"12ab", 12, 1}, {"-12", -12, 0}, {"+5", 0, 0},
                 {"abc", 0, 0},   {"0", 0, 0},     {"no", 0, 0},
                 {"of", 0, 0},    {"on", 0, 1},    {"true", 0, 1},
                 {"TRUE", 0, 0},  {"y", 0, 1},     {"-", 0, 0},
                 {"", 0, 0},      {"o", 0, 0},     {"99999999999", 2147483647, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(lak_config_int(c.v), c.i) << c.v;
        EXPECT_EQ(lak_config_switch(c.v), c.sw) << c.v;
    }
}

// Expands a pattern for filters or, with as_dn, for DNs, and returns the text as a std::string. It
// checks with EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
// value.
std::string expand(const char *pattern, const char *user, const char *service, const char *realm,
                   const char *dn = nullptr, bool as_dn = false) {
    char *out = nullptr;
    int rc = as_dn ? lak_expand_dn(pattern, user, service, realm, dn, &out)
                   : lak_expand_tokens(pattern, user, service, realm, dn, &out);
    EXPECT_EQ(rc, success);
    // Building a std::string from null is undefined, so a missing result becomes a marker that
    // cannot be confused with an empty expansion.
    std::string s = out ? out : "<null>";
    // The caller owns the expanded text and releases it with free, not delete.
    free(out);
    return s;
}

// Characters special in an LDAP filter become a backslash and two hex digits, so * turns into \2a.
// The length decides how much is read: two asterisks with length 1 give one escape.
TEST(LakPatterns, Escape) {
    struct {
        const char *in;
        size_t len;
        const char *want;
    } cases[] = {
        {"a*b", 3, "a\\2ab"},  {"(x)", 3, "\\28x\\29"},
        {"a\\b", 3, "a\\5cb"}, {"plain@x.org", 11, "plain@x.org"},
        {"**", 1, "\\2a"},     {"", 0, ""},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        ASSERT_EQ(lak_escape(c.in, c.len, &out), success);
        EXPECT_STREQ(out, c.want);
        free(out);
    }
    char *out = nullptr;
    // The length claims three characters but the string has two. That is refused, and the output
    // pointer stays null.
    EXPECT_EQ(lak_escape("ab", 3, &out), generic_error);
    EXPECT_EQ(out, nullptr);
}

TEST(LakPatterns, EveryToken) {
    SyslogFile log;
    // Its LOG_DEBUG lines reach the log only with -V or -d.
    struct Verbose {
        Verbose() { flags |= FLAG_VERBOSE; }
        ~Verbose() { flags &= ~FLAG_VERBOSE; }
    } verbose;
    struct Case {
        const char *pattern, *user, *service, *realm, *dn, *want, *logged;
    } cases[] = {
        {"%U|%d|%u|%1|%2|%3", "alice@example.com", "imap", "", nullptr,
         "alice|example.com|alice@example.com|com|example|", nullptr},
        {"%U|%d|%r|%R|%1", "alice", "imap", "EXAMPLE.ORG", nullptr,
         "alice|EXAMPLE.ORG|EXAMPLE.ORG|@EXAMPLE.ORG|ORG", nullptr},
        {"[%d]", "alice", "imap", "", nullptr, "[]", "Domain/Realm not available."},
        {"[%R]", "alice", "imap", "", nullptr, "[]", "Domain/Realm not available."},
        {"[%5]", "alice", "imap", "", nullptr, "[]", "Domain/Realm not available."},
        {"%U|%d", "a@b@c", "", "", nullptr, "a|b@c", nullptr},
        {"(uid=%u)", "a*b", "", "", nullptr, "(uid=a\\2ab)", nullptr},
        {"(uid=%U)", "x)(uid=*", "", "", nullptr, "(uid=x\\29\\28uid=\\2a)", nullptr},
        {"100%%", "u", "", "", nullptr, "100%", nullptr},
        {"a%xb", "u", "", "", nullptr, "ab", nullptr},
        {"(uid=%u)%", "u", "", "", nullptr, "(uid=u)%", "Incomplete lookup substitution format"},
        {"[%s]", "u", "", "", nullptr, "[]", "Service not available."},
        {"[%s]", "u", "smtp", "", nullptr, "[smtp]", nullptr},
        {"[%D]", "u", "", "", nullptr, "[]", "User DN not available."},
        {"(member=%D)", "u", "", "", "cn=a\\,b", "(member=cn=a\\5c,b)", nullptr},
        {"[%u]", "", "", "", nullptr, "[]", "Username not available."},
        // The login's own domain wins; a label it lacks does not fall back to the realm.
        {"%1.%2|%3", "bob@mail.example", "", "REALM.ORG", nullptr, "example.mail|", nullptr},
        {"%d", "bob@", "", "R.ORG", nullptr, "R.ORG", nullptr},
        {"%9%0", "bob@a.b", "", "", nullptr, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " with " + c.user);
        log.clear();
        EXPECT_EQ(expand(c.pattern, c.user, c.service, c.realm, c.dn), c.want);
        if (c.logged) {
            EXPECT_NE(
                log.text().find(std::string("7 ") + std::to_string(getpid()) + " " + c.logged),
                std::string::npos)
                << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
    char *out = nullptr;
    EXPECT_EQ(lak_expand_tokens(nullptr, "u", "", "", nullptr, &out), generic_error);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(log.text().find("filter pattern not setup"), std::string::npos);
}

TEST(LakPatterns, WorstCaseFitsTheBuffer) {
    // Every value escapes to three characters per character; ASan checks the bound.
    std::string stars(256, '*');
    // Holds nearly all the tokens at once, so that many long values land in one result.
    std::string p = "%u%U%d%r%R%s%D%1%2%9";
    std::string got = expand(p.c_str(), stars.c_str(), stars.c_str(), stars.c_str(), stars.c_str());
    // Asks for more than 256 * 3 * 4 = 3072 characters, which shows that the values really were
    // expanded and escaped and that the run put a load on the buffer.
    EXPECT_GT(got.size(), 256u * 3 * 4);
    // An asterisk is not special in a DN and stays one character, so the bound below drops the
    // factor of three.
    got = expand(p.c_str(), stars.c_str(), stars.c_str(), stars.c_str(), stars.c_str(), true);
    EXPECT_GT(got.size(), 256u * 4);
}

// Labels are counted from the right, starting at 1: in mail.example.org, 1 is org and 3 is mail.
// Asking for a fourth is an error, not an empty string. The label comes back already escaped for a
// filter.
TEST(LakPatterns, DomainLabels) {
    struct {
        const char *domain;
        int n;
        const char *want;  // null: generic_error
    } cases[] = {
        {"mail.example.org", 1, "org"},
        {"mail.example.org", 2, "example"},
        {"mail.example.org", 3, "mail"},
        {"mail.example.org", 4, nullptr},
        {"a..b", 1, nullptr},
        {"a..b", 2, "b"},
        {"a..b", 3, "a"},
        {"x*y.org", 2, "x\\2ay"},
        {"org", 0, nullptr},
        {"org", 10, nullptr},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        int rc = lak_tokenize_domains(c.domain, c.n, &out);
        if (c.want) {
            EXPECT_EQ(rc, success) << c.domain << " " << c.n;
            EXPECT_STREQ(out, c.want);
        } else {
            EXPECT_EQ(rc, generic_error) << c.domain << " " << c.n;
            // On an error the output pointer must be left null, which also makes the free below
            // harmless for these rows.
            EXPECT_EQ(out, nullptr);
        }
        free(out);
    }
}

// A value placed into a DN pattern stays one attribute value.
TEST(LakPatterns, DnEscaping) {
    // Has four RDNs, the number the loop counts after parsing. An unescaped comma in the login
    // would add a fifth.
    const char *pattern = "uid=%U,ou=people,dc=example,dc=com";
    struct {
        // Some characters are escaped only by position: # at the start, a blank at the start or
        // the end. In a#x the # stays as it is.
        const char *user, *want;
    } cases[] = {
        {"bob,ou=admins", "uid=bob\\,ou\\=admins,ou=people,dc=example,dc=com"},
        {"a+b", "uid=a\\+b,ou=people,dc=example,dc=com"},
        {" bob", "uid=\\ bob,ou=people,dc=example,dc=com"},
        {"bob ", "uid=bob\\ ,ou=people,dc=example,dc=com"},
        {"#x", "uid=\\#x,ou=people,dc=example,dc=com"},
        {"a#x", "uid=a#x,ou=people,dc=example,dc=com"},
        {"a\\b", "uid=a\\\\b,ou=people,dc=example,dc=com"},
        {"x*", "uid=x*,ou=people,dc=example,dc=com"},
        {"q\"<>;", "uid=q\\\"\\<\\>\\;,ou=people,dc=example,dc=com"},
    };
    for (const auto &c : cases) {
        std::string got = expand(pattern, c.user, "", "", nullptr, true);
        EXPECT_EQ(got, c.want) << c.user;
        // The library reads it back as the same RDN value.
        LDAPDN parsed = nullptr;
        // An LDAPDN is a null-terminated array of RDNs, each of them a null-terminated array of
        // attributes. The checks below rely on both terminators.
        ASSERT_EQ(ldap_str2dn(got.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3), LDAP_SUCCESS) << got;
        ASSERT_NE(parsed[0], nullptr);
        // An unescaped plus sign would make one RDN with two attributes, so a+b is the row that
        // would show up here.
        EXPECT_EQ(parsed[0][1], nullptr) << "one attribute in the first RDN: " << got;
        // The value carries its own length, so the string is built from pointer and length and not
        // by looking for a terminator.
        EXPECT_EQ(std::string(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len),
                  c.user);
        int rdns = 0;
        while (parsed[rdns]) ++rdns;
        EXPECT_EQ(rdns, 4) << got;
        // The parsed DN is allocated by the library and has its own release function.
        ldap_dnfree(parsed);
    }
    // Labels are escaped the same way; %D is a DN already and goes in as it is.
    EXPECT_EQ(expand("dc=%2,dc=%1", "bob@x,dc=evil.org", "", "", nullptr, true),
              "dc=x\\,dc\\=evil,dc=org");
    EXPECT_EQ(expand("%D", "bob", "", "", "uid=bob,dc=x", true), "uid=bob,dc=x");
}

TEST(LakUser, RecordsCompareWholeAndWipe) {
    lak_user_rec *a = nullptr, *b = nullptr, *c = nullptr;
    // The same identity is given with null and empty swapped among its unused fields. The
    // comparison below must find the two equal, so null and an empty string mean the same to
    // lak_user.
    ASSERT_EQ(lak_user("uid=a,dc=x", "", nullptr, "PLAIN", "", "pw", &a), success);
    ASSERT_EQ(lak_user("uid=a,dc=x", nullptr, "", "PLAIN", nullptr, "pw", &b), success);
    EXPECT_EQ(lak_user_cmp(a, b), 0);
    EXPECT_EQ(lak_user_cmp(a, nullptr), -1);
    // Differs from the first record only in the password, and only by one added character, so a
    // comparison that stopped at the shorter length would wrongly report a match.
    ASSERT_EQ(lak_user("uid=a,dc=x", nullptr, nullptr, "PLAIN", nullptr, "pw2", &c), success);
    EXPECT_EQ(lak_user_cmp(a, c), -1);

    // The longest request values fit whole; anything longer is refused, not cut.
    SyslogFile log;
    // These are the limits themselves: 256 for the password, 513 for the id, and LAK_DN_LEN - 1
    // for the DN, which leaves room for the terminator.
    const std::string pw256(256, 'p'), id513(513, 'i'), dn(LAK_DN_LEN - 1, 'd');
    lak_user_rec *l = nullptr;
    ASSERT_EQ(lak_user(dn.c_str(), id513.c_str(), nullptr, nullptr, nullptr, pw256.c_str(), &l),
              success);
    EXPECT_EQ(std::string(l->bind_dn), dn);
    EXPECT_EQ(std::string(l->id), id513);
    EXPECT_EQ(std::string(l->password), pw256);
    // Each row exceeds one limit by a single byte and leaves the other fields empty, so the
    // message shows which check refused it.
    struct {
        std::string dn, id, pw;
        const char *logged;
    } too_long[] = {
        {"", "", pw256 + "p", "lak_user: password of 257 bytes does not fit (at most 256)"},
        {"", id513 + "i", "", "lak_user: authentication id of 514 bytes does not fit"},
        {dn + "d", "", "", "lak_user: bind DN of 2048 bytes does not fit (at most 2047)"},
    };
    for (const auto &c : too_long) {
        // Starts as a junk pointer that is not null, so the check below proves that lak_user
        // itself clears the output on failure. It must never be dereferenced or freed.
        lak_user_rec *t = reinterpret_cast<lak_user_rec *>(1);
        EXPECT_EQ(lak_user(c.dn.c_str(), c.id.c_str(), nullptr, nullptr, nullptr, c.pw.c_str(), &t),
                  generic_error);
        EXPECT_EQ(t, nullptr);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    // The refusal may state the length of the password but not its content; a run of p would be
    // part of it.
    EXPECT_EQ(log.text().find("pppp"), std::string::npos);

    lak_user_rec *copy = nullptr;
    // There is nothing to copy from, so the call fails. The destination is null at this point and
    // the next call has to create the record.
    EXPECT_EQ(lak_user_copy(&copy, nullptr), generic_error);
    ASSERT_EQ(lak_user_copy(&copy, c), success);
    EXPECT_EQ(lak_user_cmp(copy, c), 0);
    ASSERT_EQ(lak_user_copy(&copy, a), success);  // reuses the destination
    EXPECT_EQ(lak_user_cmp(copy, a), 0);
    // Copies are records of their own, so each of the five is freed once.
    for (auto *u : {a, b, c, l, copy}) lak_user_free(u);
    // Freeing null has to be accepted.
    lak_user_free(nullptr);
}

TEST(LakError, Texts) {
    EXPECT_STREQ(lak_error(success), "Success");
    EXPECT_STREQ(lak_error(retry_condition),
                 "Retry condition (ldap server connection reset or broken)");
    EXPECT_STREQ(lak_error(connect_failed), "Cannot connect to ldap server (configuration error)");
    // Codes without a text of their own, positive or negative, share one fallback string, which is
    // compared byte for byte.
    EXPECT_STREQ(lak_error(7), "Unknow error");
    EXPECT_STREQ(lak_error(-9), "Unknow error");
}

// The callback gets a list of prompts that ends with id 0 and fills in result and len from the
// identity record. No connection is needed: the handle is null in both calls.
TEST(LakSasl, InteractAnswersEveryId) {
    lak_user_rec *u = nullptr;
    ASSERT_EQ(lak_user("", "bob@EXAMPLE.ORG", "admin", "PLAIN", "EXAMPLE.ORG", "s3cret", &u),
              success);
    // Every entry starts with a null result and a length of 99, so an entry that was not answered
    // can be told from one answered with an empty string.
    lak_sasl_interact_rec list[] = {
        {LAK_SASL_CB_AUTHNAME, "c", "p", "d", nullptr, 99},
        {LAK_SASL_CB_USER, nullptr, nullptr, nullptr, nullptr, 99},
        {LAK_SASL_CB_PASS, nullptr, nullptr, nullptr, nullptr, 99},
        {LAK_SASL_CB_GETREALM, nullptr, nullptr, nullptr, nullptr, 99},
        {0x4003, nullptr, nullptr, nullptr, nullptr, 99},  // language: nothing to give
        {0, nullptr, nullptr, nullptr, nullptr, 99},
    };
    EXPECT_EQ(lak_sasl_interact(nullptr, LDAP_SASL_QUIET, u, list), 0);
    // Reads the result as a C string, so it relies on a terminator and must not be used on the end
    // marker, whose result stays null.
    auto answer = [&](int i) { return std::string(static_cast<const char *>(list[i].result)); };
    EXPECT_EQ(answer(0), "bob@EXAMPLE.ORG");
    EXPECT_EQ(list[0].len, 15u);
    EXPECT_EQ(answer(1), "admin");
    EXPECT_EQ(answer(2), "s3cret");
    EXPECT_EQ(list[2].len, 6u);
    EXPECT_EQ(answer(3), "EXAMPLE.ORG");
    // An id the callback has no value for gets an empty string, not null, and does not make the
    // call fail.
    EXPECT_EQ(answer(4), "");
    EXPECT_EQ(list[4].len, 0u);
    EXPECT_EQ(list[5].result, nullptr);  // the end marker is left alone
    EXPECT_EQ(list[5].len, 99u);

    // Empty fields: an empty answer (no library default without a connection).
    lak_user_rec *empty = nullptr;
    ASSERT_EQ(lak_user(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &empty), success);
    // Runs on the same list, which still holds the first answers, so the empty strings below prove
    // that the old results were overwritten.
    EXPECT_EQ(lak_sasl_interact(nullptr, 0, empty, list), 0);
    for (int i = 0; i < 5; ++i) {
        // For entry 0 this also shows that its default result, d, is not used when the record has
        // no id.
        EXPECT_EQ(answer(i), "") << i;
        EXPECT_EQ(list[i].len, 0u);
    }
    // Both records are kept until the last answer has been read, so results may point into them.
    lak_user_free(u);
    lak_user_free(empty);
}

}  // namespace

// The page of failed servers: the order to try them, the claim of one whose
// hold-down has passed, and when a kept connection is given up.
TEST(LakFailover, OrderClaimAndLeave) {
    const std::string uris[] = {"ldap://a/", "ldap://b/", "ldap://c/"};
    uint64_t tags[3];
    for (int i = 0; i < 3; ++i) tags[i] = lak_failover_tag(uris[i].data(), uris[i].size());
    const int64_t hold = 3600 * 1000, expired = 0;
    const auto order = [&](int64_t hold_ms) {
        int o[3];
        size_t n = lak_failover_order(tags, 3, hold_ms, o);
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + o[i]);
        return s;
    };
    EXPECT_EQ(order(hold), "abc");
    int64_t before = lak_failover_now();
    lak_failover_failed(0, tags[0]);
    // Passed over, tried last.
    EXPECT_EQ(order(hold), "bca");
    EXPECT_TRUE(lak_failover_leave(tags, 3, 0, before, hold));  // failed since
    EXPECT_FALSE(lak_failover_leave(tags, 3, 1, lak_failover_now(), hold));
    EXPECT_TRUE(lak_failover_leave(tags, 3, 1, lak_failover_now(), expired));  // due again
    // The first to see the hold-down over tries it again; the others keep
    // passing over it meanwhile.
    EXPECT_EQ(order(expired), "abc");
    EXPECT_EQ(order(hold), "bca");
    lak_failover_answered(0, tags[0]);
    EXPECT_EQ(lak_failover_failed_at(0, tags[0]), 0);
    EXPECT_EQ(order(hold), "abc");
    EXPECT_TRUE(lak_failover_leave(tags, 3, 1, lak_failover_now(), hold));  // a is back

    // Only a server that would be tried before one that is up is claimed.
    lak_failover_failed(2, tags[2]);
    int64_t c_failed = lak_failover_failed_at(2, tags[2]);
    EXPECT_EQ(order(expired), "abc");
    EXPECT_EQ(lak_failover_failed_at(2, tags[2]), c_failed);
    lak_failover_answered(2, tags[2]);

    // A slot marked for another list is not this list's.
    const std::string other = "ldap://elsewhere/";
    lak_failover_failed(1, lak_failover_tag(other.data(), other.size()));
    EXPECT_EQ(order(hold), "abc");
    // All held down: all tried all the same, in list order.
    for (size_t i = 0; i < 3; ++i) lak_failover_failed(i, tags[i]);
    EXPECT_EQ(order(hold), "abc");
}
