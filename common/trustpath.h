// The trust placed in a path: the check of a directory (or plug-in) and the
// directories above it. Plain libc, below both the daemon and libmechkit,
// which link it into a program and a shared library alike.
#pragma once

#include <string>

// Why path cannot be trusted, or null when it can; *where names the
// offending component. path is absolute and free of symbolic links
// (realpath). The last `strict` components (1: a directory; 2: a file and
// its directory) must be owned by the effective user, or by root when
// root_ok, and writable by no one else; each directory above must be owned
// by root or the effective user and writable by group or others only when
// it has the sticky bit.
const char *trustpath_untrusted(const std::string &path, int strict, bool root_ok,
                                std::string *where);
