#include "db_berkeley.h"

#include "allockey.h"
#include "credgated_config.h"

#include <db.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Set once per process by a successful check; every operation refuses without it.
int db_ok = 0;

// "credvault_path" from the application's option lookup, else the default.
const char *credvault_path(const mechkit_utils *utils, mechkit_conn *conn) {
    mechkit_cb_fn proc = nullptr;
    void *context = nullptr;
    const char *path = nullptr;
    // Each test guards the next: the callback must be found and non-null before it is called, and
    // its answer counts only if it succeeds with a non-empty path. The result is not copied, so
    // callers must neither change nor free it.
    if (utils->find_callback(conn, MECHKIT_CB_OPTION, &proc, &context) == MECHKIT_OK && proc &&
        reinterpret_cast<mechkit_option_fn>(proc)(context, nullptr, "credvault_path", &path,
                                                  nullptr) == MECHKIT_OK &&
        path && *path)
        return path;
    return CREDVAULT_PATH;
}

// Memory Berkeley DB allocated for a value (DB_DBT_MALLOC): wiped, then
// released with the allocator that made it.
void release_db_value(DBT &data) {
    // Callers zero the DBT first, so a lookup that produced no value leaves null here and there is
    // nothing to release.
    if (!data.data) return;
    explicit_bzero(data.data, data.size);
    free(data.data);
    data.data = nullptr;
}

// Berkeley DB would print its own diagnostics on the application's standard
// error; the layer reports failures itself, through the utility record.
void quiet_db_errors(const DB_ENV *, const char *, const char *) {}

// The first complaint of a verification, for the log line.
char verify_complaint[256];
void keep_first_error(const DB_ENV *, const char *, const char *msg) {
    // The library may call this many times during one verification. Later messages are dropped
    // because the buffer is no longer empty, so it has to be emptied before each run.
    if (verify_complaint[0] || !msg) return;
    size_t n = strnlen(msg, sizeof verify_complaint - 1);
    memcpy(verify_complaint, msg, n);
    verify_complaint[n] = '\0';
}

// ---- coordination ----
// Each open has its own page cache and no environment, so two writers, or a
// reader beside a writer, would each work from their own copies of the pages:
// a writer writing back pages another one split leaves items on the wrong
// pages and loses entries. Every open therefore holds a flock on the file
// itself (shared to read, exclusive to write) until its close. flock, not
// fcntl locks: those go with any close of any descriptor of the file, and
// Berkeley DB and the verification open descriptors of their own.

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes the lock on fd, trying until CREDVAULT_LOCK_WAIT_MS have passed.
bool lock_within_deadline(int fd, bool exclusive) {
    const int64_t deadline = now_ms() + CREDVAULT_LOCK_WAIT_MS;
    for (;;) {
        if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (now_ms() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// A new, empty file at path that is exclusively locked before any other
// process can open it: made under a name of its own and linked into place,
// so a reader never finds it unlocked and empty. -1 with errno; EEXIST when
// another process made it first.
int create_locked(const char *path) {
    static std::atomic<unsigned> serial{0};
    char tmp[PATH_MAX];
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        if (snprintf(tmp, sizeof tmp, "%s.new.%ld.%u", path, static_cast<long>(getpid()),
                     serial++) >= static_cast<int>(sizeof tmp)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || link(tmp, path) != 0) {
        int err = errno;
        unlink(tmp);
        close(fd);
        errno = err;
        return -1;
    }
    unlink(tmp);
    return fd;
}

}  // namespace

int berkeleydb_lock_file(const char *path, bool exclusive, bool create) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(path, (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            fd = create_locked(path);
            if (fd >= 0) return fd;
            if (errno == EEXIST) continue;  // made by another writer meanwhile
        }
        if (fd < 0) return -1;
        if (!lock_within_deadline(fd, exclusive)) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        // Locked what is still the file at path (not one removed meanwhile)?
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

namespace {

// The lock descriptor travels with the handle, in its application field.
void attach_lock(DB *db, int fd) { db->app_private = reinterpret_cast<void *>(intptr_t(fd) + 1); }

int close_db(DB *db) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(db->app_private)) - 1;
    int ret = db->close(db, 0);
    if (fd >= 0) close(fd);  // after the close has written everything out
    return ret;
}

// The reason a lock could not be had, for the log.
const char *lock_failure(int err) {
    return err == EWOULDBLOCK ? "another program kept it locked" : strerror(err);
}

// The DBT only borrows the key, so the buffer must stay allocated until the operation is done. The
// casts lose nothing, because _credvault_alloc_key refuses keys longer than UINT32_MAX.
void fill_key(DBT &dbkey, char *key, size_t key_len) {
    memset(&dbkey, 0, sizeof dbkey);
    dbkey.data = key;
    dbkey.size = static_cast<u_int32_t>(key_len);
    dbkey.ulen = static_cast<u_int32_t>(key_len);
    dbkey.flags = DB_DBT_USERMEM;
}

}  // namespace

// State of one walk, which owns both handles. A null cursor means that no key has been asked for
// yet; _credvault_getnextkey uses this to choose between the first and the next record.
struct credvault_keyhandle {
    DB *mbdb;
    DBC *cursor;
};

void credvault_reset_check_for_tests() { db_ok = 0; }

int _sasl_check_db(const mechkit_utils *utils, mechkit_conn *conn) {
    if (!utils) return MECHKIT_BAD_ARGUMENT;
    const char *path = credvault_path(utils, conn);
    mechkit_cb_fn proc = nullptr;
    void *context = nullptr;
    int ret = utils->find_callback(conn, MECHKIT_CB_CHECK_FILE, &proc, &context);
    if (ret != MECHKIT_OK || !proc) {
        utils->set_error(conn, 0, "verifyfile failed");
        // A lookup that reports success but gives no function must not reach the caller as
        // MECHKIT_OK, so it becomes MECHKIT_ERROR.
        return ret != MECHKIT_OK ? ret : MECHKIT_ERROR;
    }
    ret = reinterpret_cast<mechkit_check_file_fn>(proc)(context, path, MECHKIT_FILE_USERDB);
    if (ret == 0) db_ok = 1;
    // 1 refuses quietly: the check "succeeds" but db_ok stays as it was.
    if (ret == 0 || ret == 1) return MECHKIT_OK;
    return ret;
}

namespace {
// A file another program kept locked past the wait: logged, and the result.
int report_busy(const mechkit_utils *utils, mechkit_conn *conn, const char *path) {
    utils->log(conn, MECHKIT_LOG_ERROR,
               "credvault %s stayed locked by another program for %d s; nothing done", path,
               CREDVAULT_LOCK_WAIT_MS / 1000);
    utils->set_error(conn, MECHKIT_ERR_QUIET, "credvault is busy");
    return MECHKIT_UNAVAILABLE;
}
}  // namespace

int berkeleydb_open(const mechkit_utils *utils, mechkit_conn *conn, int rdwr, DB **mbdb) {
    const char *path = credvault_path(utils, conn);
    *mbdb = nullptr;
    int lock = berkeleydb_lock_file(path, rdwr, rdwr);
    if (lock < 0) {
        int err = errno;
        if (!rdwr && err == ENOENT) return MECHKIT_NO_USER;
        if (err == EWOULDBLOCK) {
            return report_busy(utils, conn, path);
        }
        utils->log(conn, MECHKIT_LOG_ERROR, "unable to open Berkeley db %s: %s", path,
                   lock_failure(err));
        utils->set_error(conn, MECHKIT_ERR_QUIET, "Unable to open DB");
        return MECHKIT_ERROR;
    }
    DB *db = nullptr;
    int ret = db_create(&db, nullptr, 0);
    if (ret == 0) {
        attach_lock(db, lock);
        lock = -1;
        db->set_errcall(db, quiet_db_errors);
        ret = db->open(db, nullptr, path, nullptr, DB_HASH, rdwr ? DB_CREATE : DB_RDONLY, 0660);
        if (ret != 0) {
            close_db(db);
            db = nullptr;
        }
    }
    if (lock >= 0) close(lock);
    if (ret != 0) {
        *mbdb = nullptr;
        if (!rdwr && ret == ENOENT) return MECHKIT_NO_USER;
        utils->log(conn, MECHKIT_LOG_ERROR, "unable to open Berkeley db %s: %s", path,
                   db_strerror(ret));
        utils->set_error(conn, MECHKIT_ERR_QUIET, "Unable to open DB");
        return MECHKIT_ERROR;
    }
    *mbdb = db;
    return MECHKIT_OK;
}

int berkeleydb_close(const mechkit_utils *utils, DB *mbdb) {
    // The close writes out the pages a put changed: its failure is a failed write.
    const char *file = nullptr, *name = nullptr;
    if (mbdb->get_dbname(mbdb, &file, &name) != 0 || !file) file = "";
    char shown[PATH_MAX];
    size_t n = strnlen(file, sizeof shown - 1);
    memcpy(shown, file, n);  // the handle's copy goes with it
    shown[n] = '\0';
    int ret = close_db(mbdb);
    if (ret != 0)
        utils->log(nullptr, MECHKIT_LOG_ERROR, "error writing out credvault %s: %s", shown,
                   db_strerror(ret));
    return ret;
}

// The common start of a record's read or write: the arguments (args_ok), the
// checked database, and the record's key (*key, freed with utils->free). The
// messages name fn.
static int begin_record_op(const mechkit_utils *utils, mechkit_conn *conn, const char *fn,
                           bool args_ok, const char *user, const char *realm, const char *propName,
                           char **key, size_t *key_len) {
    if (!args_ok) {
        utils->set_error(conn, 0, "Bad parameter in db_berkeley: %s", fn);
        return MECHKIT_BAD_ARGUMENT;
    }
    if (!db_ok) {
        utils->set_error(conn, 0, "Database not checked");
        return MECHKIT_ERROR;
    }
    // On failure there is no key to free, which is why the callers return at once on any error
    // from here.
    int result = _credvault_alloc_key(utils, user, realm, propName, key, key_len);
    if (result != MECHKIT_OK) utils->set_error(conn, 0, "Could not allocate key in %s", fn);
    return result;
}

int _credvault_getdata(const mechkit_utils *utils, mechkit_conn *conn, const char *user,
                       const char *realm, const char *propName, char *out, size_t max_out,
                       size_t *out_len) {
    if (!utils) return MECHKIT_BAD_ARGUMENT;
    char *key = nullptr;
    size_t key_len = 0;
    // out and max_out are tested here as well, since the key builder never sees them; a zero
    // max_out would leave no room for the NUL.
    int result = begin_record_op(utils, conn, "_credvault_getdata",
                                 user && realm && propName && out && max_out, user, realm, propName,
                                 &key, &key_len);
    if (result != MECHKIT_OK) return result;
    DB *mbdb = nullptr;
    result = berkeleydb_open(utils, conn, 0, &mbdb);
    if (result == MECHKIT_OK) {
        DBT dbkey, data;
        fill_key(dbkey, key, key_len);
        memset(&data, 0, sizeof data);
        // The library allocates the value at its real size, so a value too big for out is still
        // fetched whole and can be measured, refused and wiped.
        data.flags = DB_DBT_MALLOC;
        int ret = mbdb->get(mbdb, nullptr, &dbkey, &data, 0);
        if (ret == DB_NOTFOUND) {
            utils->set_error(conn, MECHKIT_ERR_QUIET,
                             "user: %s@%s property: %s not found in credvault", user, realm,
                             propName);
            result = MECHKIT_NO_USER;
        } else if (ret != 0) {
            utils->set_error(conn, 0, "error fetching from credvault: %s", db_strerror(ret));
            result = MECHKIT_ERROR;
        } else if (static_cast<size_t>(data.size) + 1 > max_out) {
            // The NUL needs a byte too: with max_out 8192 a value of 8191 bytes fits and one of
            // 8192 does not. out and *out_len are left untouched.
            result = MECHKIT_TOO_SMALL;
        } else {
            if (out_len) *out_len = data.size;
            memcpy(out, data.data, data.size);
            out[data.size] = '\0';
            result = MECHKIT_OK;
        }
        // Reached after every outcome of the get, including a value that was too big, so no copy
        // of a password stays behind in freed memory.
        release_db_value(data);
    }
    // The result can be ignored because a read-only open has no changed pages to write out. mbdb
    // is null when the open failed.
    if (mbdb) berkeleydb_close(utils, mbdb);
    utils->free(key);
    return result;
}

int _credvault_putdata(const mechkit_utils *utils, mechkit_conn *conn, const char *user,
                       const char *realm, const char *propName, const char *data, size_t data_len) {
    if (!utils) return MECHKIT_BAD_ARGUMENT;
    char *key = nullptr;
    size_t key_len = 0;
    int result = begin_record_op(utils, conn, "_credvault_putdata", user && realm && propName, user,
                                 realm, propName, &key, &key_len);
    if (result != MECHKIT_OK) return result;
    DB *mbdb = nullptr;
    // Deletes open for writing as well, so deleting from a missing file creates it and then ends
    // in MECHKIT_NO_USER.
    result = berkeleydb_open(utils, conn, 1, &mbdb);
    if (result == MECHKIT_OK) {
        DBT dbkey;
        fill_key(dbkey, key, key_len);
        if (data) {
            // With data_len 0 the data must end in a NUL, as its length is then measured.
            size_t len = data_len ? data_len : strlen(data);
            // A DBT holds its size in 32 bits; without this test the cast below would cut a longer
            // length and store only part of the data.
            if (len > UINT32_MAX) {
                utils->set_error(conn, 0, "Bad parameter in db_berkeley: _credvault_putdata");
                result = MECHKIT_BAD_ARGUMENT;
            } else {
                DBT dbdata;
                memset(&dbdata, 0, sizeof dbdata);
                dbdata.data = const_cast<char *>(data);
                dbdata.size = static_cast<u_int32_t>(len);
                // Without flags, put replaces the value already stored under the key.
                int ret = mbdb->put(mbdb, nullptr, &dbkey, &dbdata, 0);
                if (ret != 0) {
                    utils->log(nullptr, MECHKIT_LOG_ERROR, "error updating credvault: %s",
                               db_strerror(ret));
                    utils->set_error(conn, MECHKIT_ERR_QUIET, "Couldn't update db");
                    result = MECHKIT_ERROR;
                }
            }
        } else {
            int ret = mbdb->del(mbdb, nullptr, &dbkey, 0);
            if (ret != 0) {
                utils->log(nullptr, MECHKIT_LOG_ERROR, "error deleting entry from credvault: %s",
                           db_strerror(ret));
                utils->set_error(conn, MECHKIT_ERR_QUIET, "Couldn't update db");
                // A record that was not there is told apart from a real failure, so a caller may
                // treat deleting it as harmless.
                result = ret == DB_NOTFOUND ? MECHKIT_NO_USER : MECHKIT_ERROR;
            }
        }
    }
    // The close comes before the test of result, so the handle is released even after an earlier
    // error. Only a success is turned into a failure here; an earlier error code is kept.
    if (mbdb && berkeleydb_close(utils, mbdb) != 0 && result == MECHKIT_OK) {
        utils->set_error(conn, MECHKIT_ERR_QUIET, "Couldn't update db");
        result = MECHKIT_ERROR;
    }
    utils->free(key);
    return result;
}

int _credvault_check_file(const char *path, char *why, size_t whysize) {
    if (why && whysize) why[0] = '\0';
    auto say = [&](const char *text) {
        if (!why || !whysize) return;
        size_t n = strnlen(text, whysize - 1);
        memcpy(why, text, n);
        why[n] = '\0';
    };
    // The whole check under one shared lock, so a writer's half-done change
    // is never taken for damage.
    int lock = berkeleydb_lock_file(path, false, false);
    if (lock < 0) {
        int err = errno;
        say(lock_failure(err));
        return err == EWOULDBLOCK ? CREDVAULT_FILE_BUSY : CREDVAULT_FILE_UNUSABLE;
    }
    struct lock_holder {
        int fd;
        ~lock_holder() { close(fd); }
    } held{lock};
    struct stat st;
    if (fstat(lock, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        say("the file is empty");
        return CREDVAULT_FILE_EMPTY;
    }
    DB *probe = nullptr;
    int ret = db_create(&probe, nullptr, 0);
    if (ret != 0) {
        say(db_strerror(ret));
        return CREDVAULT_FILE_UNUSABLE;
    }
    probe->set_errcall(probe, quiet_db_errors);
    ret = probe->open(probe, nullptr, path, nullptr, DB_HASH, DB_RDONLY, 0);
    probe->close(probe, 0);
    if (ret != 0) {
        say(db_strerror(ret));
        return CREDVAULT_FILE_UNUSABLE;
    }
    DB *db = nullptr;
    ret = db_create(&db, nullptr, 0);
    if (ret != 0) {
        say(db_strerror(ret));
        return CREDVAULT_FILE_UNUSABLE;
    }
    verify_complaint[0] = '\0';
    db->set_errcall(db, keep_first_error);
    // verify releases the handle whatever it finds.
    ret = db->verify(db, path, nullptr, nullptr, 0);
    if (ret == 0) return CREDVAULT_FILE_OK;
    say(verify_complaint[0] ? verify_complaint : db_strerror(ret));
    return CREDVAULT_FILE_DAMAGED;
}

int _credvault_verify(const mechkit_utils *utils, mechkit_conn *conn) {
    if (!utils) return MECHKIT_BAD_ARGUMENT;
    if (!db_ok) {
        utils->set_error(conn, 0, "Database not checked");
        return MECHKIT_ERROR;
    }
    const char *path = credvault_path(utils, conn);
    char why[sizeof verify_complaint];
    int state = _credvault_check_file(path, why, sizeof why);
    if (state == CREDVAULT_FILE_BUSY) {
        return report_busy(utils, conn, path);
    }
    // A file that cannot be opened at all is for the caller's own open to report.
    if (state != CREDVAULT_FILE_DAMAGED) return MECHKIT_OK;
    utils->log(conn, MECHKIT_LOG_ERROR, "credvault %s is damaged: %s", path, why);
    utils->set_error(conn, MECHKIT_ERR_QUIET, "credvault is damaged");
    return MECHKIT_ERROR;
}

credvault_keyhandle *_credvault_getkeyhandle(const mechkit_utils *utils, mechkit_conn *conn) {
    if (!utils || !conn) return nullptr;
    if (!db_ok) {
        utils->set_error(conn, 0, "Database not OK in _credvault_getkeyhandle");
        return nullptr;
    }
    DB *mbdb = nullptr;
    if (berkeleydb_open(utils, conn, 0, &mbdb) != MECHKIT_OK) return nullptr;
    auto *handle = static_cast<credvault_keyhandle *>(utils->alloc(sizeof(credvault_keyhandle)));
    if (!handle) {
        // No handle owns the database yet, so it has to be closed here or it would stay open.
        berkeleydb_close(utils, mbdb);
        utils->set_error(conn, 0, "Memory error in _credvault_gethandle");
        return nullptr;
    }
    handle->mbdb = mbdb;
    handle->cursor = nullptr;
    return handle;
}

int _credvault_getnextkey(const mechkit_utils *utils, credvault_keyhandle *handle, char *out,
                          size_t max_out, size_t *out_len) {
    if (!utils || !handle || !out || max_out == 0) return MECHKIT_BAD_ARGUMENT;
    DBT key, data;
    memset(&key, 0, sizeof key);
    memset(&data, 0, sizeof data);
    // The key straight into the caller's buffer, bounded by its size, rather
    // than through memory the library keeps for the cursor.
    key.data = out;
    // ulen has 32 bits; a larger buffer is simply declared smaller than it is.
    key.ulen = max_out > UINT32_MAX ? UINT32_MAX : static_cast<u_int32_t>(max_out);
    key.flags = DB_DBT_USERMEM;
    // The walk wants keys only: no value (a password) is read into memory.
    data.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM;
    // A partial read of 0 bytes at offset 0 returns no data, so a buffer of length 0 is enough.
    data.doff = 0;
    data.dlen = 0;
    data.ulen = 0;
    int ret;
    if (!handle->cursor) {
        ret = handle->mbdb->cursor(handle->mbdb, nullptr, &handle->cursor, 0);
        if (ret != 0) {
            // Keeps the release from closing a cursor that was never made.
            handle->cursor = nullptr;
            return MECHKIT_ERROR;
        }
        ret = handle->cursor->get(handle->cursor, &key, &data, DB_FIRST);
    } else {
        ret = handle->cursor->get(handle->cursor, &key, &data, DB_NEXT);
    }
    if (ret == DB_NOTFOUND) return 0;
    // Kept apart from other errors so that the caller can tell an oversized key from a database
    // failure.
    if (ret == DB_BUFFER_SMALL) return MECHKIT_TOO_SMALL;
    // Ensures that a length handed back never exceeds the caller's buffer, which
    // _credvault_parse_key then scans up to that length.
    if (ret != 0 || key.size > max_out) return MECHKIT_ERROR;
    if (out_len) *out_len = key.size;
    return 1;
}

int _credvault_releasekeyhandle(const mechkit_utils *utils, credvault_keyhandle *handle) {
    if (!utils || !handle) return MECHKIT_BAD_ARGUMENT;
    if (handle->cursor) handle->cursor->close(handle->cursor);
    int ret = close_db(handle->mbdb);
    utils->free(handle);
    return ret != 0 ? MECHKIT_ERROR : MECHKIT_OK;
}
