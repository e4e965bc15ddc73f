// Stored-password schemes of the custom method, base64 decoding and the
// refusals that come before any connection, without a server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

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
    // Six bytes, the last two unprintable, so a checker that treats the salt as printable text
    // would fail.
    const std::string salt = "s4lt\x01\xff";
    // A salted form hashes the password followed by the salt, then stores the salt in clear after
    // the digest. Here that is 20 + 6 = 26 bytes before encoding, and the checker has to split
    // them at the digest length.
    const std::string ssha = base64(digest("sha1", pw + salt) + salt);
    const std::string smd5 = base64(digest("md5", pw + salt) + salt);
    const std::string sha = base64(digest("sha1", pw));
    const std::string md5 = base64(digest("md5", pw));
    const std::string crypt6 = testkit::crypt_hash(pw, "$6$");
    const std::string crypt1 = testkit::crypt_hash(pw, "$1$");
    // The table separates two kinds of bad data: 19 decoded bytes, one short of a SHA-1 digest,
    // count as a wrong password, while text that is not base64 gives generic_error.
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
        {"{PLAIN}" + pw, "{PLAIN}" + pw, success},  // unknown prefix: plain text
        {"{PLAIN}" + pw, pw, invalid_password},
        {"", pw, invalid_password},
        {pw, "", invalid_password},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lak_check_password(c.stored.c_str(), c.password.c_str()), c.want)
            << c.stored << " / " << c.password;
    }
    // Tested outside the table because a std::string cannot hold a null pointer.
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

}  // namespace
