// Files of the run directory: opens that never follow a link nor block on a
// planted FIFO, and removal of a file only while it is still the one this
// process made. Plain libc.
#pragma once

#include <sys/types.h>

#include <string>

struct runfile_id {
    dev_t dev = 0;
    ino_t ino = 0;
};

constexpr int RUNFILE_TRUNCATE = 1;  // empty it once it is known to be ours
constexpr int RUNFILE_FRESH = 2;     // remove any file of the name, create anew

// Opens (creating with mode) a regular file for reading and writing, never
// through a symbolic link and without blocking; a FIFO, device, directory
// or a file with other links is refused with errno EINVAL. Returns the
// descriptor or -1.
int runfile_open(const char *path, int how, mode_t mode, runfile_id *id = nullptr);
// The open's error text: EINVAL gets words of its own.
const char *runfile_strerror(int err);

// Identity of an open descriptor, or of a name itself (not followed).
bool runfile_id_of_fd(int fd, runfile_id *id);
bool runfile_id_of_path(const char *path, runfile_id *id);
// Removes path only while it is still the file id (or fd) names, so a newer
// daemon's file of that name is left alone. True when it was removed.
bool runfile_unlink(const char *path, const runfile_id &id);
bool runfile_unlink_fd(const char *path, int fd);

// Records a file this process created (the socket, say).
void runfile_created(const char *path, const runfile_id &id);
// Removes every recorded file that is still the one recorded (a start that
// failed), and forgets them; async-signal-safe.
void runfile_remove_created();
// Forgets the recorded files (the start succeeded).
void runfile_forget_created();
