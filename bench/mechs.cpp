// Server-side exchanges per second of libmechkit's PLAIN, CRAM-MD5 and
// SCRAM-SHA-256, in one process on a real credvault file, beside a floor:
// the same work done directly (one Berkeley DB read of the stored value and
// the mechanism's cryptography from libcrypto), which any server doing the
// job must at least do. Only the server's side is timed; the client's
// messages are made between the timed calls. Library and floor exchanges
// alternate one by one; the medians of the rounds count.
//
//   credgated-mechs [-n EXCHANGES] [-r ROUNDS]
// Prints one line per mechanism: mech=M lib_per_s=N floor_per_s=N ratio=R
#include <mechkit/mechkit.h>

#include <db.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mechutil.h"

namespace {

using clk = std::chrono::steady_clock;
// Set once in main before the library starts, then read both by getopt_cb and by db_get, so the
// library and the floor work on the same file.
std::string db_path;
const char *plugin_dir = MECHKIT_BENCH_PLUGIN_DIR;

// Answers the one option this program sets and returns an error for the rest. The result points
// into db_path's own buffer, so db_path must not change once the library has been given it.
int getopt_cb(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (strcmp(option, "credvault_path") != 0) return MECHKIT_ERROR;
    *result = db_path.c_str();
    if (len) *len = static_cast<unsigned>(db_path.size());
    return MECHKIT_OK;
}
int path_cb(void *, const char **path) {
    *path = plugin_dir;
    return MECHKIT_OK;
}
// Each callback has its own signature and is cast to the table's common function type; the
// MECHKIT_CB_END entry ends the list.
const mechkit_callback callbacks[] = {
    {MECHKIT_CB_OPTION, reinterpret_cast<mechkit_cb_fn>(getopt_cb), nullptr},
    {MECHKIT_CB_PLUGIN_PATH, reinterpret_cast<mechkit_cb_fn>(path_cb), nullptr},
    {MECHKIT_CB_END, nullptr, nullptr},
};

// The floor's read: open, get, close, as the file's layout needs nothing less.
std::string db_get(const std::string &key) {
    DB *db = nullptr;
    std::string out;
    // A database that cannot be opened aborts the run, while a key that is not found comes back as
    // an empty string, which callers have to check for.
    if (db_create(&db, nullptr, 0) != 0) abort();
    if (db->open(db, nullptr, db_path.c_str(), nullptr, DB_HASH, DB_RDONLY, 0) != 0) abort();
    DBT k{}, v{};
    k.data = const_cast<char *>(key.data());
    k.size = static_cast<u_int32_t>(key.size());
    // Berkeley DB allocates the value with malloc, so it is copied into out and freed here.
    v.flags = DB_DBT_MALLOC;
    if (db->get(db, nullptr, &k, &v, 0) == 0) {
        out.assign(static_cast<char *>(v.data), v.size);
        free(v.data);
    }
    db->close(db, 0);
    return out;
}
// The length is given because the key holds NUL bytes: "user", NUL, "lab", NUL is 4+1+3+1 = 9
// bytes, and a plain C string would stop after "user". The user and realm match those main stores
// the password under.
std::string key_of(const char *prop) { return std::string("user\0lab\0", 9) + prop; }

// Returns the raw digest, not text: 16 bytes for MD5, 32 for SHA-256.
std::string hmac(const EVP_MD *md, const std::string &key, const std::string &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char *>(out), len);
}
std::string b64(const std::string &in) {
    // Room for four characters per three input bytes, rounded up, plus the NUL that
    // EVP_EncodeBlock writes. For 18 bytes that is 24 + 1; the resize below drops the NUL again.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}
std::string hex(const std::string &in) {
    static const char d[] = "0123456789abcdef";
    std::string o;
    // Taking each byte as unsigned keeps c >> 4 within 0..15 for bytes of 0x80 and above.
    for (unsigned char c : in) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// The client's keys for "pencil", made once: the client's PBKDF2 is not the
// server's cost.
mku_scram_keys client_keys;
std::string scram_salt;

// Adds up the time of each call made through it, leaving out whatever runs between calls. It hands
// back the callable's result, so the callable must return a value.
struct Timer {
    clk::duration spent{};
    template <typename F>
    auto operator()(F f) {
        auto t0 = clk::now();
        auto r = f();
        spent += clk::now() - t0;
        return r;
    }
};

// One library exchange of mech, server calls timed.
void lib_exchange(mechkit_conn *conn, const std::string &mech, Timer &t) {
    const char *out = nullptr;
    unsigned outlen = 0;
    int r;
    if (mech == "PLAIN") {
        // The message is an empty authorization identity, NUL, "user", NUL, "pencil": 1+4+1+6 = 12
        // bytes, with the length explicit because of the NULs.
        static const std::string msg("\0user\0pencil", 12);
        r = t([&] { return sasl_server_start(conn, "PLAIN", msg.data(), 12, &out, &outlen); });
    } else if (mech == "CRAM-MD5") {
        r = t([&] { return sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen); });
        // The client's answer is the user name, a space and the hex HMAC-MD5 of the challenge
        // keyed with the password. It is built outside the timer.
        std::string resp = "user " + hex(hmac(EVP_md5(), "pencil", std::string(out, outlen)));
        r = t([&] {
            return sasl_server_step(conn, resp.data(), static_cast<unsigned>(resp.size()), &out,
                                    &outlen);
        });
    } else {
        static const std::string first = "n,,n=user,r=benchclientnonce";
        r = t([&] {
            return sasl_server_start(conn, "SCRAM-SHA-256", first.data(),
                                     static_cast<unsigned>(first.size()), &out, &outlen);
        });
        // Copied because the next server call writes to out and outlen again, and the whole
        // message is needed for the signature.
        std::string sfirst(out, outlen);
        // Skips "r=" and stops at the first comma: for "r=abc,s=..." the comma is at 5, so three
        // characters from 2 give "abc".
        std::string nonce = sfirst.substr(2, sfirst.find(',') - 2);
        // "biws" is base64 for the "n,," that opens the client's first message; the signed text
        // below takes that message without it, hence substr(3).
        std::string wo = "c=biws,r=" + nonce;
        std::string am = first.substr(3) + "," + sfirst + "," + wo;
        std::string sig = hmac(EVP_sha256(), client_keys.stored_key, am),
                    proof = client_keys.client_key;
        // The proof is the client key XORed with the signature, both 32 bytes, so the server can
        // undo the XOR with a signature of its own.
        for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ sig[i]);
        std::string fin = wo + ",p=" + b64(proof);
        r = t([&] {
            return sasl_server_step(conn, fin.data(), static_cast<unsigned>(fin.size()), &out,
                                    &outlen);
        });
    }
    if (r != MECHKIT_OK) {
        fprintf(stderr, "bench: %s exchange failed: %d %s\n", mech.c_str(), r,
                sasl_errdetail(conn));
        exit(1);
    }
}

// The floor: the same server-side work without the library.
void floor_exchange(const std::string &mech, Timer &t) {
    bool ok;
    if (mech == "PLAIN") {
        ok = t([&] {
            std::string stored = db_get(key_of("userPassword"));
            // The size is checked first, so the comparison never reads past a shorter stored
            // value.
            return stored.size() == 6 && CRYPTO_memcmp(stored.data(), "pencil", 6) == 0;
        });
    } else if (mech == "CRAM-MD5") {
        std::string challenge = t([&] {
            unsigned long long r;
            RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r);
            char buf[80];
            snprintf(buf, sizeof buf, "<%llu.%ld@bench.example>", r,
                     static_cast<long>(time(nullptr)));
            return std::string(buf);
        });
        std::string resp = hex(hmac(EVP_md5(), "pencil", challenge));
        ok = t([&] {
            std::string stored = db_get(key_of("userPassword"));
            std::string want = hex(hmac(EVP_md5(), stored, challenge));
            // An MD5 digest of 16 bytes is 32 hex characters.
            return CRYPTO_memcmp(want.data(), resp.data(), 32) == 0;
        });
    } else {
        const std::string first_bare = "n=user,r=benchclientnonce";
        std::string stored_key, server_key, sfirst;
        t([&] {
            // Read for its cost and to see that the record exists; the keys used further down come
            // from client_keys.
            std::string secret = db_get(key_of("mechkitSCRAM-SHA-256"));
            if (secret.empty()) abort();
            unsigned char raw[18];
            RAND_bytes(raw, sizeof raw);
            sfirst = "r=benchclientnonce" + b64(std::string(reinterpret_cast<char *>(raw), 18)) +
                     ",s=" + b64(scram_salt) + ",i=4096";
            stored_key = client_keys.stored_key;  // as parsed from the record
            server_key = client_keys.server_key;
            // Timer stores the result of what it runs, so this block has to return something.
            return 0;
        });
        std::string nonce = sfirst.substr(2, sfirst.find(',') - 2);
        std::string wo = "c=biws,r=" + nonce, am = first_bare + "," + sfirst + "," + wo;
        std::string sig = hmac(EVP_sha256(), client_keys.stored_key, am),
                    proof = client_keys.client_key;
        for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ sig[i]);
        ok = t([&] {
            // The server's check: sign the same text with the stored key, XOR that out of the
            // proof to recover the client key, and compare its SHA-256 with the stored key.
            std::string s = hmac(EVP_sha256(), stored_key, am), key = proof;
            for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(key[i] ^ s[i]);
            unsigned char h[32];
            EVP_Digest(key.data(), key.size(), h, nullptr, EVP_sha256(), nullptr);
            // The server's own signature is part of its work too, so it is computed inside the
            // timer; testing its size makes the result depend on it.
            std::string v = "v=" + b64(hmac(EVP_sha256(), server_key, am));
            return CRYPTO_memcmp(h, stored_key.data(), 32) == 0 && v.size() > 2;
        });
    }
    if (!ok) {
        fprintf(stderr, "bench: %s floor failed\n", mech.c_str());
        exit(1);
    }
}

// Sorts its own copy, leaving the caller's order alone. With an even count it takes the upper
// middle value (index 2 of 4); v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    long n = 2000;
    int rounds = 5, c;
    while ((c = getopt(argc, argv, "n:r:")) != -1) {
        if (c == 'n')
            n = atol(optarg);
        else if (c == 'r')
            rounds = atoi(optarg);
        else {
            fprintf(stderr, "usage: credgated-mechs [-n EXCHANGES] [-r ROUNDS]\n");
            return 1;
        }
    }
    char dir[] = "/tmp/cgmechs.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // Has to be set before the library is initialised and the password stored, as getopt_cb hands
    // out this path.
    db_path = std::string(dir) + "/credvault2";
    if (sasl_server_init(callbacks, "bench") != MECHKIT_OK) return 1;
    mechkit_conn *conn = nullptr;
    if (sasl_server_new("imap", "bench.example", "lab", nullptr, nullptr, nullptr, 0, &conn) !=
            MECHKIT_OK ||
        sasl_setpass(conn, "user", "pencil", 6, nullptr, 0, 0) != MECHKIT_OK) {
        fprintf(stderr, "bench: cannot store the user\n");
        return 1;
    }
    // The client's keys from the stored salt (the stored record is the truth).
    std::string secret = db_get(key_of("mechkitSCRAM-SHA-256"));
    // Takes the text between the first colon and the next dollar sign: in "x:SALT$y" they are at 1
    // and 6, so four characters from 2 give "SALT".
    size_t colon = secret.find(':'), dollar = secret.find('$', colon);
    // Fills scram_salt and client_keys, which the SCRAM exchanges below rely on. The count of 4096
    // must agree with the stored record, or the library would reject the proofs.
    if (!mku_b64_decode(secret.substr(colon + 1, dollar - colon - 1), scram_salt) ||
        !mku_scram_derive(EVP_sha256(), "pencil", scram_salt, 4096, client_keys))
        return 1;
    for (const std::string mech : {"PLAIN", "CRAM-MD5", "SCRAM-SHA-256"}) {
        std::vector<double> lib, floor;
        for (int r = 0; r < rounds; ++r) {
            // New timers each round, so that every round yields a rate of its own for the median.
            Timer tl, tf;
            // Interleaved, so a burst of other load on the machine hits both alike.
            for (long i = 0; i < n; ++i) {
                lib_exchange(conn, mech, tl);
                floor_exchange(mech, tf);
            }
            // Exchanges divided by the server's time alone: 2000 in 0.5 s gives 4000 per second.
            lib.push_back(n / std::chrono::duration<double>(tl.spent).count());
            floor.push_back(n / std::chrono::duration<double>(tf.spent).count());
        }
        double l = median(lib), f = median(floor);
        // A ratio of 1.00 means the library keeps pace with the floor; 0.50 means it manages half
        // as many exchanges.
        printf("mech=%s lib_per_s=%.0f floor_per_s=%.0f ratio=%.2f\n", mech.c_str(), l, f, l / f);
    }
    sasl_dispose(&conn);
    sasl_done();
    // The file goes first, since rmdir removes only an empty directory.
    unlink(db_path.c_str());
    rmdir(dir);
    return 0;
}
