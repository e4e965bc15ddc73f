/*
 * Walks from the path up to the root with lstat, holding the lowest components to a strict rule
 * and those above to a looser one, and stops at the first failure.
 */
#include "trustpath.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool owner_ok(const struct stat &st, bool root_ok) {
    return st.st_uid == geteuid() || (root_ok && st.st_uid == 0);
}

}  // namespace

const char *trustpath_untrusted(const std::string &path, int strict, bool root_ok,
                                std::string *where) {
    if (path.empty() || path[0] != '/') {
        *where = path;
        return "not an absolute path";
    }
    // With a trailing slash lstat would follow a final symbolic link instead of reporting it.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // For /a/b/c with strict 2, c and b are held to the strict rule, /a and / to the looser one.
    for (int level = 0;; ++level) {
        struct stat st;
        *where = p;
        if (lstat(p.c_str(), &st) != 0) return "cannot be examined";
        if (S_ISLNK(st.st_mode)) return "a symbolic link";
        bool leaf = level < strict;
        if (leaf) {
            if (!owner_ok(st, root_ok)) return "owned by another user";
            // A sticky bit keeps others from removing what is there, not
            // from adding to it.
            if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
        } else {
            if (!owner_ok(st, true)) return "a directory above it is owned by another user";
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
                return "a directory above it is writable by group or others";
        }
        if (p == "/") break;
        size_t slash = p.rfind('/');
        // The parent of /a is spelled out, as substr would give an empty string.
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
    where->clear();
    return nullptr;
}
