/*
 * Parses a settings file line by line into a growable array of heap-copied keyword and value
 * pairs, then answers queries by scanning that array from the front. cfile_read builds the record
 * inside a holder whose destructor frees it, so an early return drops the partial result and only
 * a complete read hands it to the caller. The typed getters share one lookup and differ in how
 * they convert the text. Value text is wiped before its memory is given up, in the line buffer and
 * in the stored copies.
 */
#include "cfile.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils.h"

namespace {

constexpr int32_t CFILE_GROW = 100;
constexpr size_t CFILE_LINE = 4096;

struct file_closer {
    FILE *f;
    explicit file_closer(FILE *fp) : f(fp) {}
    file_closer(const file_closer &) = delete;
    file_closer &operator=(const file_closer &) = delete;
    ~file_closer() {
        if (f) fclose(f);
    }
};

// Owns a cfile until it is handed to the caller.
struct cfile_holder {
    cfile *cf;
    explicit cfile_holder(cfile *c) : cf(c) {}
    cfile_holder(const cfile_holder &) = delete;
    cfile_holder &operator=(const cfile_holder &) = delete;
    // After release() the pointer is null and cfile_free returns at once, so the caller's record
    // survives.
    ~cfile_holder() { cfile_free(cf); }
    cfile *release() {
        cfile *r = cf;
        cf = nullptr;
        return r;
    }
};

// The line buffer may hold a secret value (a bind password, say).
struct line_buffer {
    char buf[CFILE_LINE];
    line_buffer(const line_buffer &) = delete;
    line_buffer &operator=(const line_buffer &) = delete;
    line_buffer() { buf[0] = '\0'; }
    ~line_buffer() { wipe(buf, sizeof buf); }
};

void set_error(char *err, size_t errsize, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void set_error(char *err, size_t errsize, const char *fmt, ...) {
    if (!err || errsize == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errsize, fmt, ap);
    va_end(ap);
}

// Locale-independent, so bytes outside ASCII are never blanks or keyword characters.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_keychar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

char *copy_text(const char *s, size_t n) {
    char *c = static_cast<char *>(malloc(n + 1));
    if (!c) return nullptr;
    memcpy(c, s, n);
    c[n] = '\0';
    return c;
}

// The length must be taken before the wipe; values are copied up to their NUL, so strlen covers
// all of the text.
void free_value(char *v) {
    if (!v) return;
    wipe(v, strlen(v));
    free(v);
}

// Appends copies of keyword and value; false for want of memory.
bool cfile_append(cfile *cf, const char *key, size_t keylen, const char *value) {
    // A zeroed record starts with null entries, which realloc treats as a fresh allocation;
    // capacity then goes 0, 100, 200.
    if (cf->count == cf->capacity) {
        if (cf->capacity > INT32_MAX - CFILE_GROW) return false;
        int32_t cap = cf->capacity + CFILE_GROW;
        void *grown = realloc(cf->entries, static_cast<size_t>(cap) * sizeof(cfile_entry));
        if (!grown) return false;
        cf->entries = static_cast<cfile_entry *>(grown);
        cf->capacity = cap;
    }
    char *k = copy_text(key, keylen);
    char *v = k ? copy_text(value, strlen(value)) : nullptr;
    // count rises only once both copies exist, so cfile_free never meets a half-filled entry.
    if (!v) {
        free(k);
        return false;
    }
    cf->entries[cf->count++] = {k, v};
    return true;
}

// Stored keywords were folded to lower case on reading, so a key containing a capital finds
// nothing.
const char *cfile_lookup(const cfile *cf, const char *key) {
    if (!cf || !key) return nullptr;
    for (int32_t i = 0; i < cf->count; ++i)
        if (strcmp(cf->entries[i].keyword, key) == 0) return cf->entries[i].value;
    return nullptr;
}

}  // namespace

cfile *cfile_read(const char *path, char *err, size_t errsize) {
    if (err && errsize > 0) err[0] = '\0';
    cfile_holder cf{static_cast<cfile *>(calloc(1, sizeof(cfile)))};
    if (!cf.cf) {
        set_error(err, errsize, "cfile_read: no memory");
        return nullptr;
    }
    file_closer in{fopen(path, "re")};
    if (!in.f) {
        set_error(err, errsize, "cfile_read: cannot open %s: %s", path, strerror(errno));
        return nullptr;
    }

    line_buffer line;
    int lineno = 0;
    while (fgets(line.buf, sizeof line.buf, in.f)) {
        ++lineno;
        size_t len = strlen(line.buf);
        // Only the newline is cut; trailing blanks stay in the value.
        if (len > 0 && line.buf[len - 1] == '\n') line.buf[--len] = '\0';

        char *p = line.buf;
        while (is_blank(*p)) ++p;
        if (*p == '\0' || *p == '#') continue;

        char *key = p;
        // Folds the keyword in place and stops at the first other character, which must be the
        // colon: "  Log-Level:  3" gives "log-level", length 9, and value "3", while "log : 3" is
        // rejected for its blank.
        while (is_keychar(*p)) {
            if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
            ++p;
        }
        size_t keylen = static_cast<size_t>(p - key);
        if (*p != ':') {
            set_error(err, errsize, "%s: line %d: no colon separator", path, lineno);
            return nullptr;
        }
        *p++ = '\0';
        while (is_blank(*p)) ++p;
        // The colon is already overwritten with a NUL here, so key prints as just the keyword.
        if (*p == '\0') {
            set_error(err, errsize, "%s: line %d: keyword %s: no value", path, lineno, key);
            return nullptr;
        }
        if (!cfile_append(cf.cf, key, keylen, p)) {
            set_error(err, errsize, "cfile_read: no memory");
            return nullptr;
        }
    }
    // fgets ends the same way at the end of the file and on a failed read
    // (a directory, an I/O error): settings cut short must not pass as whole.
    if (ferror(in.f)) {
        set_error(err, errsize, "cfile_read: cannot read %s: %s", path, strerror(errno));
        return nullptr;
    }
    return cf.release();
}

const char *cfile_getstring(const cfile *cf, const char *key, const char *def) {
    const char *v = cfile_lookup(cf, key);
    return v ? v : def;
}

int cfile_getint(const cfile *cf, const char *key, int def) {
    const char *v = cfile_lookup(cf, key);
    if (!v) return def;
    const char *digits = (v[0] == '-') ? v + 1 : v;
    // Checked first because strtol would return 0 for text without a number; "-" and "+5" give
    // def, "12abc" gives 12.
    if (*digits < '0' || *digits > '9') return def;
    // An out-of-range number saturates rather than wrapping.
    long n = strtol(v, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

int cfile_getswitch(const cfile *cf, const char *key, int def) {
    const char *v = cfile_lookup(cf, key);
    if (!v) return def;
    switch (v[0]) {
        case '0':
        case 'n':
        case 'f':
            return 0;
        case '1':
        case 'y':
        case 't':
            return 1;
        // "o" alone decides nothing, so the second letter does; for a bare "o" that is the
        // terminating NUL, giving def.
        case 'o':
            if (v[1] == 'f') return 0;
            if (v[1] == 'n') return 1;
            return def;
        default:
            return def;
    }
}

void cfile_free(cfile *cf) {
    if (!cf) return;
    for (int32_t i = 0; i < cf->count; ++i) {
        free(cf->entries[i].keyword);
        free_value(cf->entries[i].value);
    }
    free(cf->entries);
    free(cf);
}
