// Configuration files of "keyword: value" lines, read whole at start-up and
// looked up by keyword afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

struct cfile_entry {
    char *keyword;  // lower case
    char *value;
};

// Entries in file order; duplicates are all kept.
struct cfile {
    cfile_entry *entries;
    int32_t count;
    int32_t capacity;  // grows in steps of 100
};

// Returns a new cfile that the caller releases with cfile_free, or null with
// one message in err (cut to errsize, NUL-terminated; none when err is null).
// One bad line, or a failed read, rejects the whole file.
cfile *cfile_read(const char *path, char *err, size_t errsize);

// Value of the first entry whose keyword equals key byte for byte, else def.
// The value belongs to the cfile.
const char *cfile_getstring(const cfile *cf, const char *key, const char *def);

// The value's leading decimal number when it begins with a digit or with "-"
// and a digit, else def.
int cfile_getint(const cfile *cf, const char *key, int def);

// 1 for values beginning "1", "y", "t" or "on"; 0 for "0", "n", "f" or "of";
// else def. Case matters.
int cfile_getswitch(const cfile *cf, const char *key, int def);

// Releases every entry and the record; null is allowed.
void cfile_free(cfile *cf);
