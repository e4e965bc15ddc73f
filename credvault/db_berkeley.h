// Access to the user database file (Berkeley DB hash, no environment):
// the once-per-process check, reads, writes, deletes and the key walk. The
// file is opened anew for each operation.
// Tied to allockey both ways: keys are built and parsed there, and its secrets
// and listing read through this file access.
#pragma once

#include <mechkit/plugin.h>

#include <cstddef>

struct __db;
typedef struct __db DB;

// Checks with the application's verify-file callback that the file may be
// used; must succeed (answer 0) before anything else works.
int _sasl_check_db(const mechkit_utils *utils, mechkit_conn *conn);

// Copies the value of one property into out, with a NUL; *out_len gets its
// length. 0, -1, -3 (does not fit), -7 or -20 (no such record or file).
int _credvault_getdata(const mechkit_utils *utils, mechkit_conn *conn, const char *user,
                       const char *realm, const char *propName, char *out, size_t max_out,
                       size_t *out_len);
// Stores data (data_len 0: its text length) or, when data is null, deletes.
int _credvault_putdata(const mechkit_utils *utils, mechkit_conn *conn, const char *user,
                       const char *realm, const char *propName, const char *data, size_t data_len);

// Berkeley DB's own verification of the whole file, for a caller about to
// walk it: the library is not hardened against damaged files. 0 when it
// passes or cannot be opened at all (the walk then says why); -1, logged
// with the first complaint, when it is damaged.
int _credvault_verify(const mechkit_utils *utils, mechkit_conn *conn);

// Berkeley DB's own view of the file at path, without a library context,
// under a shared lock: CREDVAULT_FILE_OK when it opens as a hash file and
// passes verification, CREDVAULT_FILE_UNUSABLE when it does not open as one
// (missing, a directory, not a Berkeley DB hash file), CREDVAULT_FILE_DAMAGED
// when verification fails, CREDVAULT_FILE_EMPTY for a file of no bytes,
// CREDVAULT_FILE_BUSY when the lock did not come in time. why (may be null)
// gets the reason for all but the first.
constexpr int CREDVAULT_FILE_OK = 0;
constexpr int CREDVAULT_FILE_UNUSABLE = 1;
constexpr int CREDVAULT_FILE_DAMAGED = 2;
constexpr int CREDVAULT_FILE_EMPTY = 3;
constexpr int CREDVAULT_FILE_BUSY = 4;
int _credvault_check_file(const char *path, char *why, size_t whysize);

struct credvault_keyhandle;
// Opens a key walk; null on failure (the reason set on conn or logged).
credvault_keyhandle *_credvault_getkeyhandle(const mechkit_utils *utils, mechkit_conn *conn);
// Copies the next key (no terminator). 1 a key, 0 no more, -1, -3 or -7.
int _credvault_getnextkey(const mechkit_utils *utils, credvault_keyhandle *handle, char *out,
                          size_t max_out, size_t *out_len);
// Ends the walk and frees the handle. 0, -1 (close failed) or -7.
int _credvault_releasekeyhandle(const mechkit_utils *utils, credvault_keyhandle *handle);

// How long an open waits for another program's lock on the file.
constexpr int CREDVAULT_LOCK_WAIT_MS = 5000;
// A descriptor of the file at path holding a shared (readers) or exclusive
// (writers) flock, taken within CREDVAULT_LOCK_WAIT_MS; with create, a
// missing file is made, empty and already locked. -1 with errno (EWOULDBLOCK
// when the wait ran out). Closing the descriptor releases the lock.
int berkeleydb_lock_file(const char *path, bool exclusive, bool create);

// Opens the file for one operation, holding its lock (shared, or exclusive
// with rdwr) until berkeleydb_close. MECHKIT_NO_USER for a missing file when
// reading, MECHKIT_UNAVAILABLE when the lock did not come in time.
int berkeleydb_open(const mechkit_utils *utils, mechkit_conn *conn, int rdwr, DB **mbdb);
// Closes the handle; the Berkeley DB error of the close (0 when it wrote out
// everything), logged with the file's name.
int berkeleydb_close(const mechkit_utils *utils, DB *mbdb);

// Forgets a successful check (tests only: the flag is otherwise never reset).
void credvault_reset_check_for_tests();
