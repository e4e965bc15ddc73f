/*
 * Turns a user, realm and property into the single byte string a record is stored under and back
 * again, and builds password records and a listing of the keys on top of the file access in
 * db_berkeley. The two NUL separators are the only structure in a key, so splitting depends on
 * finding exactly two. Password reads and writes use the generic record functions with the
 * property "userPassword". The listing opens a walk, splits keys into scratch buffers and hands
 * the parts to a report function.
 */
#include "allockey.h"

#include "db_berkeley.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// The fetch adds a NUL, so the longest password that can be read is 8191 bytes; a longer one comes
// back as MECHKIT_TOO_SMALL.
constexpr size_t SECRET_BUF = 8192;
constexpr size_t LIST_KEY_BUF = 32768;
constexpr size_t LIST_PART_BUF = 16384;
}  // namespace

int _credvault_alloc_key(const mechkit_utils *utils, const char *user, const char *realm,
                         const char *propName, char **key, size_t *key_len) {
    if (!utils || !user || !realm || !propName || !key || !key_len) return MECHKIT_BAD_ARGUMENT;
    size_t ul = strlen(user), rl = strlen(realm), pl = strlen(propName);
    // Berkeley DB counts record sizes in 32 bits.
    if (ul > UINT32_MAX || rl > UINT32_MAX || pl > UINT32_MAX || ul + rl + pl + 2 > UINT32_MAX)
        return MECHKIT_BAD_ARGUMENT;
    // Two separators and no final NUL: "bob", "example" and "userPassword" give 3 + 7 + 12 + 2 =
    // 24 bytes. The key is therefore not a C string and must travel with its length.
    size_t total = ul + rl + pl + 2;
    char *k = static_cast<char *>(utils->alloc(total));
    if (!k) return MECHKIT_NO_MEMORY;
    memcpy(k, user, ul);
    k[ul] = '\0';
    memcpy(k + ul + 1, realm, rl);
    k[ul + 1 + rl] = '\0';
    memcpy(k + ul + rl + 2, propName, pl);
    *key = k;
    *key_len = total;
    return MECHKIT_OK;
}

// Parts are copied in the order user, realm, property, so after MECHKIT_TOO_SMALL the earlier
// buffers may already be filled. Empty parts are accepted.
int _credvault_parse_key(const char *key, size_t key_len, char *user, size_t max_user, char *realm,
                         size_t max_realm, char *propName, size_t max_prop) {
    if (!key || key_len == 0) return MECHKIT_BAD_ARGUMENT;
    if ((user && max_user == 0) || (realm && max_realm == 0) || (propName && max_prop == 0))
        return MECHKIT_BAD_ARGUMENT;
    size_t nuls = 0, first = 0, second = 0;
    for (size_t i = 0; i < key_len; ++i) {
        if (key[i] != '\0') continue;
        if (nuls == 0)
            first = i;
        else if (nuls == 1)
            second = i;
        // Counting goes on past the second NUL so that a third one, for instance inside the
        // property, gets the key rejected.
        ++nuls;
    }
    if (nuls != 2) return MECHKIT_BAD_ARGUMENT;
    // For the 24-byte key above the NULs are at 3 and 11, which gives ul = 3, rl = 11 - 3 - 1 = 7
    // and pl = 24 - 3 - 7 - 2 = 12.
    size_t ul = first, rl = second - first - 1, pl = key_len - ul - rl - 2;
    if (user) {
        if (ul >= max_user) return MECHKIT_TOO_SMALL;
        memcpy(user, key, ul);
        // Clears the whole rest of the buffer, which also supplies the NUL, as ul is below
        // max_user.
        memset(user + ul, 0, max_user - ul);
    }
    if (realm) {
        if (rl >= max_realm) return MECHKIT_TOO_SMALL;
        memcpy(realm, key + first + 1, rl);
        memset(realm + rl, 0, max_realm - rl);
    }
    if (propName) {
        if (pl >= max_prop) return MECHKIT_TOO_SMALL;
        memcpy(propName, key + second + 1, pl);
        propName[pl] = '\0';
    }
    return MECHKIT_OK;
}

int _credvault_getsecret(const mechkit_utils *utils, mechkit_conn *conn, const char *user,
                         const char *realm, credvault_secret **secret) {
    if (!utils) return MECHKIT_BAD_ARGUMENT;
    if (!secret) {
        utils->set_error(conn, 0, "No secret pointer in _credvault_getsecret");
        return MECHKIT_BAD_ARGUMENT;
    }
    char buf[SECRET_BUF];
    size_t len = 0;
    int r = _credvault_getdata(utils, conn, user, realm, "userPassword", buf, sizeof buf, &len);
    if (r != MECHKIT_OK) {
        // explicit_bzero, because a compiler may drop a plain memset on a buffer about to go out
        // of scope.
        explicit_bzero(buf, sizeof buf);
        return r;
    }
    // sizeof does not count the flexible data array, so the bytes and their NUL are added here.
    // _credvault_freesecret computes the same size from len.
    auto *s = static_cast<credvault_secret *>(utils->alloc(sizeof(credvault_secret) + len + 1));
    if (!s) {
        explicit_bzero(buf, sizeof buf);
        utils->set_error(conn, 0, "Out of Memory in _credvault_getsecret");
        return MECHKIT_NO_MEMORY;
    }
    s->len = len;
    memcpy(s->data, buf, len);
    s->data[len] = '\0';
    explicit_bzero(buf, sizeof buf);
    *secret = s;
    return MECHKIT_OK;
}

int _credvault_putsecret(const mechkit_utils *utils, mechkit_conn *conn, const char *user,
                         const char *realm, const credvault_secret *secret) {
    if (!secret) return _credvault_putdata(utils, conn, user, realm, "userPassword", nullptr, 0);
    // A len of 0 makes _credvault_putdata measure the text instead, so an empty secret still needs
    // its NUL in data.
    return _credvault_putdata(utils, conn, user, realm, "userPassword", secret->data, secret->len);
}

void _credvault_freesecret(const mechkit_utils *utils, credvault_secret *secret) {
    if (!utils || !secret) return;
    // The size is worked out before the wipe clears len, so len must still match the allocation.
    explicit_bzero(secret, sizeof(credvault_secret) + secret->len + 1);
    utils->free(secret);
}

namespace {
// Control characters as \xNN, as in log lines: a stored name cannot forge a
// listing line.
void print_escaped(const char *s) {
    // Read as unsigned so that bytes from 0x80 up do not turn negative and pass for control
    // characters; they are printed unchanged. A newline comes out as \x0a.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f)
            printf("\\x%02x", *p);
        else
            putchar(*p);
    }
}
}  // namespace

int __credvault_internal_list(const char *user, const char *realm, const char *property, void *) {
    print_escaped(user);
    putchar('@');
    print_escaped(realm);
    fputs(": ", stdout);
    print_escaped(property);
    putchar('\n');
    return 0;
}

int _credvault_listusers(const mechkit_utils *utils, mechkit_conn *conn, credvault_report *report,
                         void *rock) {
    if (!utils) return MECHKIT_BAD_ARGUMENT;
    if (!report) {
        report = __credvault_internal_list;
        rock = nullptr;
    }
    credvault_keyhandle *handle = _credvault_getkeyhandle(utils, conn);
    if (!handle) {
        utils->log(conn, MECHKIT_LOG_ERROR, "_credvault_getkeyhandle has failed");
        return MECHKIT_ERROR;
    }
    // One block: the key, then user, realm and property.
    char *block = static_cast<char *>(utils->alloc(LIST_KEY_BUF + 3 * LIST_PART_BUF));
    if (!block) {
        utils->log(conn, MECHKIT_LOG_ERROR, "out of memory in _credvault_listusers");
        _credvault_releasekeyhandle(utils, handle);
        return MECHKIT_NO_MEMORY;
    }
    // Offsets in the block: key 0, user 32768, realm 49152, property 65536, end 81920.
    char *key = block, *user = key + LIST_KEY_BUF, *realm = user + LIST_PART_BUF,
         *prop = realm + LIST_PART_BUF;
    size_t len = 0;
    int result;
    while ((result = _credvault_getnextkey(utils, handle, key, LIST_KEY_BUF, &len)) == 1) {
        int r = _credvault_parse_key(key, len, user, LIST_PART_BUF, realm, LIST_PART_BUF, prop,
                                     LIST_PART_BUF);
        if (r == MECHKIT_TOO_SMALL) {
            utils->log(conn, MECHKIT_LOG_ERROR, "Key is too large in _credvault_parse_key");
            // One unusable key is skipped, so the records after it are still listed.
            continue;
        }
        if (r != MECHKIT_OK) {
            utils->log(conn, MECHKIT_LOG_ERROR, "Bad Key in _credvault_parse_key");
            continue;
        }
        // The strings live in the scratch block and the next key overwrites them, so a report
        // function must copy what it wants to keep.
        r = report(user, realm, prop, rock);
        if (r != 0 && r != 1) {
            result = r;
            break;
        }
    }
    if (result == MECHKIT_TOO_SMALL)
        utils->log(conn, MECHKIT_LOG_ERROR, "Key is too large in _credvault_getnextkey");
    else if (result != 0)
        utils->log(conn, MECHKIT_LOG_ERROR, "DB failure in _credvault_getnextkey");
    utils->free(block);
    return _credvault_releasekeyhandle(utils, handle);
}
