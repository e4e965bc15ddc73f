// Stored-password schemes of the custom method, base64 decoding and the
// refusals that come before any connection, without a server.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth_ldap.h"
#include "slapd.h"
#include "testkit.h"

namespace {

using slapd::base64;

// Returns the raw digest bytes, not hex: 20 for sha1 and 16 for md5. The string is built with the
// reported length, so a zero byte inside the digest does not cut it short.
std::string digest(const char *name, const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_get_digestbyname(name), nullptr);
    return std::string(reinterpret_cast<char *>(md), len);
}

TEST(LdapSchemes, CheckPassword) {
    const std::string pw = "Tide-Pool-7";
    const std::string salt = "s4lt\x01\xff";
    const std::string ssha = base64(digest("sha1", pw + salt) + salt);
    const std::string smd5 = base64(digest("md5", pw + salt) + salt);
    const std::string sha = base64(digest("sha1", pw));
    const std::string md5 = base64(digest("md5", pw));
    const std::string crypt6 = testkit::crypt_hash(pw, "$6$");
    const std::string crypt1 = testkit::crypt_hash(pw, "$1$");
    struct Case {
        std::string stored;
        std::string password;
        int want;
    } cases[] = {
        {"{SSHA}" + ssha, pw, success},
        {"{SSHA}" + ssha, pw + "x", invalid_password},
        {"{ssha}" + ssha, pw, success},
        {"{SMD5}" + smd5, pw, success},
        {"{SmD5}" + smd5, "tide-pool-7", invalid_password},
        {"{SHA}" + sha, pw, success},
        {"{sha}" + sha, pw, success},
        // Bytes after the digest are ignored by an unsalted scheme.
        {"{SHA}" + base64(digest("sha1", pw) + "tail"), pw, success},
        {"{MD5}" + md5, pw, success},
        {"{md5}" + md5, "wrong", invalid_password},
        {"{SHA}" + base64("short"), pw, invalid_password},
        {"{SSHA}" + base64(std::string(19, 'x')), pw, invalid_password},
        {"{SHA}not*base64!", pw, generic_error},
        {"{CRYPT}" + crypt6, pw, success},
        {"{crypt}" + crypt1, pw, success},
        {"{UNIX}" + crypt6, "Tide-Pool-8", invalid_password},
        {"{CRYPT}x", pw, invalid_password},
        {"{CRYPT}", pw, invalid_password},
        // A crypt failure token never equals itself as a success.
        {"{CRYPT}*0", pw, invalid_password},
        {pw, pw, success},
        {"tide-pool-7", pw, invalid_password},
        {pw + " ", pw, invalid_password},
        // A scheme not understood matches nothing, its own text included.
        {"{PLAIN}" + pw, "{PLAIN}" + pw, generic_error},
        {"{PLAIN}" + pw, pw, generic_error},
        // Not a scheme's name: plain text.
        {"{}" + pw, "{}" + pw, success},
        {"{no scheme}" + pw, "{no scheme}" + pw, success},
        {"{" + pw, "{" + pw, success},
        {"", pw, invalid_password},
        {pw, "", invalid_password},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lak_check_password(c.stored.c_str(), c.password.c_str()), c.want)
            << c.stored << " / " << c.password;
    }
    EXPECT_EQ(lak_check_password(nullptr, "x"), invalid_password);
}

TEST(LdapSchemes, UnknownDigest) {
    const hash_rock none = {"no-such-digest", 0};
    // "AAAA" is valid base64, so the error has to come from the digest name and not from decoding.
    EXPECT_EQ(lak_check_hashed("AAAA", "x", &none), generic_error);
}

TEST(LdapSchemes, Base64Decode) {
    struct {
        const char *in;
        int rc;
        std::string want;
    } cases[] = {
        {"aGVsbG8=", success, "hello"},   {"aGVsbG8h", success, "hello!"}, {"", success, ""},
        {"aGVs\nbG8=", success, "hello"}, {"aGV$", generic_error, ""},
    };
    for (const auto &c : cases) {
        unsigned char *out = nullptr;
        // A successful decode that left the count unset would keep -1, which as a size_t is too
        // long for std::string and throws.
        int len = -1;
        EXPECT_EQ(lak_base64_decode(c.in, &out, &len), c.rc) << c.in;
        if (c.rc == success) {
            // Also holds for empty input, which must yield a buffer with a count of 0. ASSERT
            // leaves the test here, before a string is built from a null pointer.
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(len)), c.want);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        // The caller owns the decoded buffer. After a failed decode the pointer is null and free
        // does nothing.
        free(out);
    }
    unsigned char *out = nullptr;
    EXPECT_EQ(lak_base64_decode("aGk=", &out, nullptr), success);  // the count is optional
    free(out);
}

TEST(LdapMethods, SaslIdentityOfFastbind) {
    // The joined identity is 256 + 1 + 256 = 513 characters, so the buffer needs at least 514
    // bytes with the terminator. One character more is refused.
    const std::string u256(256, 'u'), r256(256, 'r'), joined = u256 + "@" + r256;
    struct {
        std::string user, realm, want;  // want empty: refused
    } cases[] = {
        {"bob", "EXAMPLE.ORG", "bob@EXAMPLE.ORG"},
        {"bob@branch", "EXAMPLE.ORG", "bob@branch"},
        {"bob", "", "bob"},
        // The longest request values, and a login with the realm joined (-r): whole.
        {u256, r256, joined},
        {joined, r256, joined},
        {joined + "x", "", ""},
        {u256 + u256 + "x", "R", ""},
    };
    for (const auto &c : cases) {
        char id[LAK_ID_LEN];
        // Filled with non-zero bytes so that a missing terminator shows, and so that a refusal
        // must itself write an empty string.
        memset(id, 'x', sizeof id);
        int rc = lak_sasl_authc_id(c.user.c_str(), c.realm.c_str(), id);
        EXPECT_EQ(rc, c.want.empty() ? generic_error : success) << c.user.size();
        EXPECT_EQ(std::string(id), c.want) << c.user.size() << " " << c.realm;
    }
}

TEST(LdapMethods, NoHandleOrUser) {
    EXPECT_EQ(lak_authenticate(nullptr, "bob", "", "", "pw"), -1);
    lak_settings settings{};
    lak_handle h{};
    // The handle points at the settings, so the later change of auth_method reaches it without
    // another assignment.
    h.settings = &settings;
    h.status = not_bound;
    EXPECT_EQ(lak_authenticate(&h, "", "", "", "pw"), -1);
    settings.auth_method = 7;  // no such method: refused before any connection
    EXPECT_EQ(lak_authenticate(&h, "bob", "", "", "pw"), -1);
    EXPECT_EQ(h.connection, nullptr);
}

// Near misses: for every stored form the custom method understands, the
// right password with one more character, or without its last one, is wrong.
TEST(LdapSchemes, NearMissesFailInEveryScheme) {
    // Eleven characters, far below the 72 bytes bcrypt reads, so the added character is not lost
    // to truncation.
    const std::string pw = "Tide-Pool-7";
    const std::string salt = "s4lt\x01\xff";
    struct Form {
        const char *name;
        std::string stored;
    } forms[] = {
        {"plain", pw},
        {"CRYPT yescrypt", "{CRYPT}" + testkit::crypt_hash(pw, "$y$")},
        {"CRYPT sha512", "{CRYPT}" + testkit::crypt_hash(pw, "$6$")},
        {"CRYPT md5", "{CRYPT}" + testkit::crypt_hash(pw, "$1$")},
        {"UNIX sha256", "{UNIX}" + testkit::crypt_hash(pw, "$5$")},
        {"UNIX bcrypt", "{UNIX}" + testkit::crypt_hash(pw, "$2b$")},
        {"MD5", "{MD5}" + base64(digest("md5", pw))},
        {"SMD5", "{SMD5}" + base64(digest("md5", pw + salt) + salt)},
        {"SHA", "{SHA}" + base64(digest("sha1", pw))},
        {"SSHA", "{SSHA}" + base64(digest("sha1", pw + salt) + salt)},
    };
    // The right password is tried on each form too: it proves the stored value is well formed, so
    // the two refusals come from the password. The longer try repeats the final 7, giving
    // "Tide-Pool-77", and the shorter is a pure prefix, "Tide-Pool-", which a comparison stopping
    // at the shorter length would accept.
    struct Try {
        const char *name;
        std::string password;
        int want;
    } tries[] = {
        {"right", pw, success},
        {"one more", pw + "7", invalid_password},
        {"one less", pw.substr(0, pw.size() - 1), invalid_password},
    };
    for (const auto &f : forms)
        for (const auto &t : tries)
            EXPECT_EQ(lak_check_password(f.stored.c_str(), t.password.c_str()), t.want)
                << f.name << ", " << t.name;
}

// Values made by the directory's own tool (slappasswd with Debian's slapd
// modules), by libargon2 and, for the 389 blob form, by Python's hashlib:
// each matches its password, case-blind in its prefix, and nothing near it.
TEST(LdapSchemes, TodaysSchemesFromTheirOwnTools) {
    const std::string pw = "Tide-Pool-7 \xc3\xa9";
    auto slappasswd = [&](const char *module, const char *scheme) {
        auto r = testkit::run(
            {"/usr/sbin/slappasswd", "-o", std::string("module-load=/usr/lib/ldap/") + module, "-h",
             scheme, "-s", pw},
            {"LD_PRELOAD="});
        EXPECT_EQ(r.code, 0) << scheme << ": " << r.err;
        EXPECT_EQ(r.out.rfind(scheme, 0), 0u) << r.out;
        return r.out.substr(0, r.out.find('\n'));
    };
    auto blob389 = [&] {
        auto r = testkit::run(
            {"/usr/bin/python3", "-c",
             "import base64,hashlib,os,struct,sys;"
             "salt=os.urandom(64);n=2048;"
             "dk=hashlib.pbkdf2_hmac('sha256',sys.argv[1].encode(),salt,n,dklen=256);"
             "print('{PBKDF2_SHA256}'+base64.b64encode(struct.pack('>I',n)+salt+dk).decode())",
             pw},
            {"LD_PRELOAD="});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    };
    auto argon2 = [&](argon2_type type) {
        const std::string salt = "0123456789abcdef";
        char encoded[256];
        EXPECT_EQ(argon2_hash(2, 1024, 1, pw.data(), pw.size(), salt.data(), salt.size(), nullptr,
                              32, encoded, sizeof encoded, type, ARGON2_VERSION_13),
                  ARGON2_OK);
        return std::string("{ARGON2}") + encoded;
    };
    struct Form {
        const char *name;
        std::string stored;
    } forms[] = {
        {"SHA256", slappasswd("pw-sha2.so", "{SHA256}")},
        {"SHA512", slappasswd("pw-sha2.so", "{SHA512}")},
        {"SSHA256", slappasswd("pw-sha2.so", "{SSHA256}")},
        {"SSHA512", slappasswd("pw-sha2.so", "{SSHA512}")},
        {"PBKDF2", slappasswd("pw-pbkdf2.so", "{PBKDF2}")},
        {"PBKDF2-SHA1", slappasswd("pw-pbkdf2.so", "{PBKDF2-SHA1}")},
        {"PBKDF2-SHA256", slappasswd("pw-pbkdf2.so", "{PBKDF2-SHA256}")},
        {"PBKDF2-SHA512", slappasswd("pw-pbkdf2.so", "{PBKDF2-SHA512}")},
        {"ARGON2 (slapd)", slappasswd("argon2.so", "{ARGON2}")},
        {"ARGON2 id", argon2(Argon2_id)},
        {"ARGON2 d", argon2(Argon2_d)},
        {"PBKDF2_SHA256 (389)", blob389()},
    };
    struct Try {
        const char *name;
        std::string password;
        int want;
    } tries[] = {
        {"right", pw, success},
        {"one more", pw + "7", invalid_password},
        {"one less", pw.substr(0, pw.size() - 1), invalid_password},
        {"other case", "tide-pool-7 \xc3\xa9", invalid_password},
    };
    for (const auto &f : forms) {
        ASSERT_GT(f.stored.size(), 10u) << f.name;
        std::string lower = f.stored;
        for (size_t i = 0; i < lower.find('}'); ++i)
            lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(lower[i])));
        for (const auto &t : tries) {
            EXPECT_EQ(lak_check_password(f.stored.c_str(), t.password.c_str()), t.want)
                << f.name << ", " << t.name << ": " << f.stored;
            EXPECT_EQ(lak_check_password(lower.c_str(), t.password.c_str()), t.want)
                << f.name << ", " << t.name << " (lower-case prefix)";
        }
        // The stored text typed as the password never matches.
        EXPECT_NE(lak_check_password(f.stored.c_str(), f.stored.c_str()), success) << f.name;
    }
}

// Values that cannot be checked are errors, never a match; costs past the
// bounds are refused before any work; an unknown scheme is named in one line.
TEST(LdapSchemes, MalformedUnboundedAndUnknownStoredValues) {
    testkit::TempDir dir{"lsc"};
    const std::string log = dir.file("syslog");
    setenv("CREDGATED_SYSLOG_FILE", log.c_str(), 1);
    const std::string b64_324 = base64(std::string(4, '\0') + std::string(320, 'x'));
    struct Case {
        std::string stored;
        int want;
    } cases[] = {
        {"{SSHA512}" + base64(std::string(63, 'x')), invalid_password},  // shorter than a digest
        {"{SHA256}not*base64", generic_error},
        {"{PBKDF2-SHA256}10000$c2FsdA", generic_error},                      // no hash
        {"{PBKDF2-SHA256}0$c2FsdA$" + std::string(43, 'A'), generic_error},  // no passes
        {"{PBKDF2-SHA256}99999999999$c2FsdA$" + std::string(43, 'A'), generic_error},
        {"{PBKDF2-SHA256}1000$c2FsdA$c2FsdA", generic_error},  // hash of the wrong size
        {"{PBKDF2-SHA256}1000$c2*sdA$" + std::string(43, 'A'), generic_error},
        {"{PBKDF2_SHA256}" + base64("short"), generic_error},
        {"{PBKDF2_SHA256}" + b64_324, generic_error},  // a count of 0
        {"{PBKDF2_SHA256}" + base64(std::string("\xff\xff\xff\xff", 4) + std::string(320, 'x')),
         generic_error},  // four thousand million passes
        {"{ARGON2}$argon2id$v=19$m=2097152,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$" + std::string(43, 'A'),
         generic_error},  // 2 GiB
        {"{ARGON2}$argon2id$v=19$m=1024,t=1000,p=1$MDEyMzQ1Njc4OWFiY2RlZg$" + std::string(43, 'A'),
         generic_error},
        {"{ARGON2}$argon2x$v=19$m=1024,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$" + std::string(43, 'A'),
         generic_error},
        {"{ARGON2}$argon2id$v=19$m=1024,t=1,p=1$!!!$" + std::string(43, 'A'), generic_error},
        {"{MD4}abc", generic_error},
        {"{Scheme\x07X}abc", success},  // not a scheme's name: plain text (and equal)
    };
    for (const auto &c : cases) {
        std::string typed = c.want == success ? c.stored : "Tide-Pool-7";
        EXPECT_EQ(lak_check_password(c.stored.c_str(), typed.c_str()), c.want) << c.stored;
    }
    unsetenv("CREDGATED_SYSLOG_FILE");
    const std::string lines = testkit::path_exists(log) ? testkit::read_file(log) : "";
    EXPECT_EQ(testkit::count_lines(lines, "the stored password's scheme {MD4} is not understood"),
              1)
        << lines;
    EXPECT_EQ(testkit::count_lines(lines, "is not understood"), 1) << lines;
}

}  // namespace
