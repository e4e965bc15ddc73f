/*
 * Opens files and later removes them by identity, the device and inode pair, not by name alone. An
 * open yields that pair, a caller may record it with the path, and removal compares it with what
 * the path names at that moment. The records sit in one static table, emptied by removing the
 * files or by forgetting them.
 */
#include "runfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr int CREATED_MAX = 8;
struct {
    char path[PATH_MAX];
    runfile_id id;
} created[CREATED_MAX];
int created_count = 0;

}  // namespace

int runfile_open(const char *path, int how, mode_t mode, runfile_id *id) {
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (how & RUNFILE_FRESH) {
        if (unlink(path) != 0 && errno != ENOENT) return -1;
        // A name that reappears after the unlink makes the open fail with EEXIST.
        flags |= O_EXCL;
    }
    int fd = open(path, flags, mode);
    if (fd < 0) return -1;
    struct stat st;
    // Checked on the descriptor, so the answer holds for the very file opened; a link count of 0,
    // unlinked meanwhile, is refused like 2.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // Not O_TRUNC in the open, which would empty a file before the checks above could refuse it.
    if ((how & RUNFILE_TRUNCATE) && ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (id) *id = {st.st_dev, st.st_ino};
    return fd;
}

const char *runfile_strerror(int err) {
    return err == EINVAL ? "not a regular file of a single link" : strerror(err);
}

bool runfile_id_of_fd(int fd, runfile_id *id) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

bool runfile_id_of_path(const char *path, runfile_id *id) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

bool runfile_unlink(const char *path, const runfile_id &id) {
    runfile_id now;
    if (!runfile_id_of_path(path, &now) || now.dev != id.dev || now.ino != id.ino) return false;
    return unlink(path) == 0;
}

bool runfile_unlink_fd(const char *path, int fd) {
    runfile_id id;
    return runfile_id_of_fd(fd, &id) && runfile_unlink(path, id);
}

void runfile_created(const char *path, const runfile_id &id) {
    size_t n = strlen(path);
    // A ninth file goes unrecorded, so runfile_remove_created leaves it in place.
    if (created_count >= CREATED_MAX || n >= PATH_MAX) return;
    memcpy(created[created_count].path, path, n + 1);
    created[created_count].id = id;
    ++created_count;
}

void runfile_remove_created() {
    for (int i = created_count - 1; i >= 0; --i) runfile_unlink(created[i].path, created[i].id);
    created_count = 0;
}

void runfile_forget_created() { created_count = 0; }
