#include "md5.h"

#include <bit>
#include <cstring>

namespace {

// Per-round rotation amounts.
constexpr unsigned S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr unsigned S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr unsigned S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr unsigned S41 = 6, S42 = 10, S43 = 15, S44 = 21;

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline void FF(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, unsigned s,
               uint32_t ac) {
    a = rotl(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, unsigned s,
               uint32_t ac) {
    a = rotl(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, unsigned s,
               uint32_t ac) {
    a = rotl(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, unsigned s,
               uint32_t ac) {
    a = rotl(a + I(b, c, d) + x + ac, s) + b;
}

// A wipe of a context about to die: explicit_bzero is never optimised away.
void MD5_memset(void *out, size_t len) { explicit_bzero(out, len); }

constexpr bool LITTLE = std::endian::native == std::endian::little;

// 32-bit words to bytes, least significant byte first; len is a multiple of 4.
// On a little-endian host that is the words' own layout.
void Encode(unsigned char *out, const uint32_t *in, size_t len) {
    if constexpr (LITTLE) {
        memcpy(out, in, len);
    } else {
        for (size_t i = 0, j = 0; j < len; i++, j += 4) {
            out[j] = static_cast<unsigned char>(in[i] & 0xff);
            out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xff);
            out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xff);
            out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xff);
        }
    }
}

void Decode(uint32_t *out, const unsigned char *in, size_t len) {
    if constexpr (LITTLE) {
        memcpy(out, in, len);
    } else {
        for (size_t i = 0, j = 0; j < len; i++, j += 4)
            out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                     (static_cast<uint32_t>(in[j + 2]) << 16) |
                     (static_cast<uint32_t>(in[j + 3]) << 24);
    }
}

void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    Decode(x, block, 64);

    FF(a, b, c, d, x[0], S11, 0xd76aa478);
    FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db);
    FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf);
    FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613);
    FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8);
    FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1);
    FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122);
    FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e);
    FF(b, c, d, a, x[15], S14, 0x49b40821);

    GG(a, b, c, d, x[1], S21, 0xf61e2562);
    GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51);
    GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d);
    GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681);
    GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6);
    GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87);
    GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905);
    GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9);
    GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    HH(a, b, c, d, x[5], S31, 0xfffa3942);
    HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122);
    HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44);
    HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
    HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6);
    HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085);
    HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039);
    HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
    HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    II(a, b, c, d, x[0], S41, 0xf4292244);
    II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7);
    II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3);
    II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d);
    II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f);
    II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314);
    II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82);
    II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
    II(b, c, d, a, x[9], S44, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // The words are message bytes (a password, here): leave none on the stack.
    MD5_memset(x, sizeof x);
}

}  // namespace

void _credgated_MD5Init(md5_context *ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void _credgated_MD5Update(md5_context *ctx, const unsigned char *input, uint32_t len) {
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    if ((ctx->count[0] += len << 3) < (len << 3)) ctx->count[1]++;
    ctx->count[1] += len >> 29;
    uint32_t part = 64 - index;
    uint32_t i = 0;
    if (len >= part) {
        memcpy(&ctx->buffer[index], input, part);
        MD5Transform(ctx->state, ctx->buffer);
        for (i = part; i + 63 < len; i += 64) MD5Transform(ctx->state, &input[i]);
        index = 0;
    }
    if (len > i) memcpy(&ctx->buffer[index], &input[i], len - i);
}

void _credgated_MD5Final(unsigned char digest[16], md5_context *ctx) {
    // The padding is written into the buffer in place: a 0x80, zeros up to
    // the last 8 bytes of a block (a block more when fewer than 9 are left),
    // then the length in bits.
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    ctx->buffer[index++] = 0x80;
    if (index > MD5_BLOCK_LEN - 8) {
        memset(&ctx->buffer[index], 0, MD5_BLOCK_LEN - index);
        MD5Transform(ctx->state, ctx->buffer);
        index = 0;
    }
    memset(&ctx->buffer[index], 0, MD5_BLOCK_LEN - 8 - index);
    Encode(&ctx->buffer[MD5_BLOCK_LEN - 8], ctx->count, 8);
    MD5Transform(ctx->state, ctx->buffer);
    Encode(digest, ctx->state, 16);
    MD5_memset(ctx, sizeof *ctx);
}

void hmac_md5_prepare(hmac_md5_key *out, const unsigned char *key, size_t key_len) {
    unsigned char k[MD5_BLOCK_LEN] = {};
    if (key_len > MD5_BLOCK_LEN) {
        md5_context c;
        _credgated_MD5Init(&c);
        // Keys are short in practice; feed a long one in 32-bit chunks.
        for (size_t off = 0; off < key_len; off += 0x40000000u) {
            size_t n = key_len - off < 0x40000000u ? key_len - off : 0x40000000u;
            _credgated_MD5Update(&c, key + off, static_cast<uint32_t>(n));
        }
        _credgated_MD5Final(k, &c);
    } else if (key_len) {
        memcpy(k, key, key_len);
    }
    unsigned char pad[MD5_BLOCK_LEN];
    for (size_t i = 0; i < MD5_BLOCK_LEN; i++) pad[i] = k[i] ^ 0x36;
    _credgated_MD5Init(&out->inner);
    _credgated_MD5Update(&out->inner, pad, MD5_BLOCK_LEN);
    for (size_t i = 0; i < MD5_BLOCK_LEN; i++) pad[i] = k[i] ^ 0x5c;
    _credgated_MD5Init(&out->outer);
    _credgated_MD5Update(&out->outer, pad, MD5_BLOCK_LEN);
    explicit_bzero(pad, sizeof pad);
    explicit_bzero(k, sizeof k);
}

void hmac_md5(const hmac_md5_key *key, const unsigned char *msg, uint32_t len,
              unsigned char digest[16]) {
    md5_context c = key->inner;
    unsigned char inner[MD5_DIGEST_LEN];
    _credgated_MD5Update(&c, msg, len);
    _credgated_MD5Final(inner, &c);
    c = key->outer;
    _credgated_MD5Update(&c, inner, MD5_DIGEST_LEN);
    _credgated_MD5Final(digest, &c);
    explicit_bzero(inner, sizeof inner);
}

void hmac_md5_forget(hmac_md5_key *key) { explicit_bzero(key, sizeof *key); }
