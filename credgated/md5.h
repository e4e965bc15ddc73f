// MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104) on top of it. The
// credential cache digests passwords with these; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_context {
    uint32_t state[4];         // chaining values A, B, C, D
    uint32_t count[2];         // input bits so far, mod 2^64, low word first
    unsigned char buffer[64];  // input not yet transformed
};

constexpr size_t MD5_DIGEST_LEN = 16;
constexpr size_t MD5_BLOCK_LEN = 64;

void _credgated_MD5Init(md5_context *ctx);
void _credgated_MD5Update(md5_context *ctx, const unsigned char *input, uint32_t len);
// Writes the 16-byte digest, then zeroes the whole context.
void _credgated_MD5Final(unsigned char digest[16], md5_context *ctx);

// A key prepared for HMAC-MD5: the contexts after the inner and outer pad
// blocks, so each digest costs only the message and one outer block.
struct hmac_md5_key {
    md5_context inner;
    md5_context outer;
};

// Prepares `out` from a key of any length (keys over 64 bytes are hashed
// first, as the RFC says). Intermediate copies of the key are wiped.
void hmac_md5_prepare(hmac_md5_key *out, const unsigned char *key, size_t key_len);
// HMAC-MD5 of the message under a prepared key; the working contexts are wiped.
void hmac_md5(const hmac_md5_key *key, const unsigned char *msg, uint32_t len,
              unsigned char digest[16]);
// Forgets a prepared key.
void hmac_md5_forget(hmac_md5_key *key);
