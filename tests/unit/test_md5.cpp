// MD5 against the RFC 1321 suite and OpenSSL's digest; HMAC-MD5 against the
// RFC 2202 vectors.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "md5.h"

namespace {

// Writes two lowercase digits per byte, the high half first, so 0xd4 becomes d4. The default of 16
// bytes is the size of an MD5 digest.
std::string hex(const unsigned char *d, size_t n = 16) {
    static const char *x = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += x[d[i] >> 4];
        s += x[d[i] & 15];
    }
    return s;
}

// Hashes the message with a single update in the required order of init, update, final. Pointer
// and size are passed, so zero bytes inside the message count like any others.
std::string md5_hex(const std::string &in) {
    md5_context c;
    unsigned char d[16];
    _credgated_MD5Init(&c);
    _credgated_MD5Update(&c, reinterpret_cast<const unsigned char *>(in.data()),
                         static_cast<uint32_t>(in.size()));
    _credgated_MD5Final(d, &c);
    return hex(d);
}

// Gives the same digest from OpenSSL in the same text form, as an independent result to compare
// with.
std::string reference_hex(const std::string &in) {
    // Sized for the largest digest OpenSSL supports; n receives the length that was really
    // written.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr), 1);
    return hex(d, n);
}

// Because 131 is odd, any 256 bytes in a row are all different, starting with 7, 138, 13.
// Neighbouring 64-byte blocks therefore differ, and mixing up blocks or offsets changes the
// digest.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

}  // namespace

TEST(Md5, Rfc1321Suite) {
    const struct {
        const char *in, *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &v : suite) EXPECT_EQ(md5_hex(v.in), v.digest) << '"' << v.in << '"';
}

// Padding adds one byte and an 8-byte length. With 55 bytes that makes exactly 64, one block; with
// 56 it spills into a second. The other lengths lie just around a full block.
TEST(Md5, PaddingAndBlockBoundaries) {
    const struct {
        size_t n;
        const char *digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto &c : cases) EXPECT_EQ(md5_hex(std::string(c.n, 'a')), c.digest) << c.n;
}

TEST(Md5, EqualsReferenceOnEveryLengthAndByte) {
    // Covers every remainder of the 64-byte block size several times, from the empty message to
    // more than four blocks.
    for (size_t n = 0; n <= 300; n++) {
        std::string in = pattern(n);
        ASSERT_EQ(md5_hex(in), reference_hex(in)) << n;
    }
    // Holds each byte value once, including those above 127, which are negative where char is
    // signed.
    std::string all;
    for (int b = 0; b < 256; b++) all += static_cast<char>(b);
    EXPECT_EQ(md5_hex(all), reference_hex(all));
}

// The digest may depend only on the bytes and not on how they were split into updates. This
// exercises the partial block that the context carries from one update to the next.
TEST(Md5, SplitUpdatesGiveTheSameDigest) {
    const std::string in = pattern(200);
    const std::string whole = md5_hex(in);
    // Feeds the half-open range from up to but not including to, so equal bounds give an update of
    // length zero.
    auto feed = [](md5_context *c, const std::string &s, size_t from, size_t to) {
        _credgated_MD5Update(c, reinterpret_cast<const unsigned char *>(s.data()) + from,
                             static_cast<uint32_t>(to - from));
    };
    for (size_t i = 0; i <= in.size(); i++) {
        // The middle piece is empty, one byte, one block, a byte either side of a block, or all
        // the rest. With i = 150 the splits at 213 to 215 lie beyond the 200 bytes and are
        // skipped.
        for (size_t j : {i, i + 1, i + 63, i + 64, i + 65, in.size()}) {
            if (j > in.size()) continue;
            md5_context c;
            unsigned char d[16];
            _credgated_MD5Init(&c);
            feed(&c, in, 0, i);
            feed(&c, in, i, j);
            feed(&c, in, j, in.size());
            _credgated_MD5Final(d, &c);
            ASSERT_EQ(hex(d), whole) << "split at " << i << " and " << j;
        }
    }
    md5_context c;
    unsigned char d[16];
    _credgated_MD5Init(&c);
    // The extreme case: 200 updates of one byte, so each block is filled entirely from
    // carried-over bytes.
    for (size_t i = 0; i < in.size(); i++) feed(&c, in, i, i + 1);
    _credgated_MD5Final(d, &c);
    EXPECT_EQ(hex(d), whole);
}

// The context holds message bytes and chaining state while hashing, and final has to wipe both.
TEST(Md5, FinalLeavesOnlyZeroBytes) {
    md5_context c;
    unsigned char d[16];
    _credgated_MD5Init(&c);
    _credgated_MD5Update(&c, reinterpret_cast<const unsigned char *>("secret"), 6);
    _credgated_MD5Final(d, &c);
    const auto *p = reinterpret_cast<const unsigned char *>(&c);
    // Compares the whole object, including any padding between members, so a wipe that went member
    // by member could miss bytes.
    EXPECT_EQ(std::vector<unsigned char>(p, p + sizeof c), std::vector<unsigned char>(sizeof c, 0));
}

TEST(HmacMd5, Rfc2202Vectors) {
    const struct {
        // Keys are std::string so that they carry their own length. The keys of 80 bytes are
        // longer than the 64-byte block and take the path where the key is hashed first.
        std::string key, msg;
        const char *digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"
                     "\x13\x14\x15\x16\x17\x18\x19",
                     25),
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto &c : cases) {
        hmac_md5_key k;
        unsigned char d[16];
        hmac_md5_prepare(&k, reinterpret_cast<const unsigned char *>(c.key.data()), c.key.size());
        hmac_md5(&k, reinterpret_cast<const unsigned char *>(c.msg.data()),
                 static_cast<uint32_t>(c.msg.size()), d);
        EXPECT_EQ(hex(d), c.digest) << c.msg;
        // The prepared key is reusable: a second digest is the same.
        hmac_md5(&k, reinterpret_cast<const unsigned char *>(c.msg.data()),
                 static_cast<uint32_t>(c.msg.size()), d);
        EXPECT_EQ(hex(d), c.digest);
        // Forgetting comes last, since both digests above need the prepared key.
        hmac_md5_forget(&k);
    }
}

// The cache's keyed digest against OpenSSL's HMAC, with keys of exactly the
// length the daemon draws (64 bytes, one block: used as is, never hashed)
// and one byte either side, over messages of every length up to a few blocks.
TEST(HmacMd5, EqualsOpenSslAtTheCacheKeyLength) {
    // A fixed seed gives the same keys and messages in every run, so a failing pair of lengths can
    // be reproduced.
    std::mt19937 rng(64);
    for (size_t key_len : {63u, 64u, 65u}) {
        for (size_t msg_len = 0; msg_len <= 200; ++msg_len) {
            std::string key(key_len, '\0'), msg(msg_len, '\0');
            // The generator returns 32 bits and the cast keeps the lowest eight, so zero bytes can
            // occur anywhere in the key.
            for (char &c : key) c = static_cast<char>(rng());
            for (char &c : msg) c = static_cast<char>(rng());
            hmac_md5_key k;
            unsigned char ours[16];
            hmac_md5_prepare(&k, reinterpret_cast<const unsigned char *>(key.data()), key.size());
            hmac_md5(&k, reinterpret_cast<const unsigned char *>(msg.data()),
                     static_cast<uint32_t>(msg.size()), ours);
            // The digest is already in its own buffer, so the key can be dropped before the
            // comparison.
            hmac_md5_forget(&k);
            unsigned char ref[EVP_MAX_MD_SIZE];
            unsigned int ref_len = 0;
            ASSERT_NE(HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
                           reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), ref,
                           &ref_len),
                      nullptr);
            // The hex helper reads 16 bytes, so the reference must be known to have that length
            // first.
            ASSERT_EQ(ref_len, 16u);
            EXPECT_EQ(hex(ours), hex(ref)) << key_len << " " << msg_len;
        }
    }
}
