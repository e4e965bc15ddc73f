// The configuration reader over arbitrary file contents and error-buffer
// sizes. An accepted file has one entry per line that is not blank or a
// comment, each a lower-case keyword and a value that does not start with a
// blank; lookups find the first entry of a keyword; a message always fits
// its buffer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfile.h"
#include "fuzz_tmp.h"

namespace {
std::string dir_template;
std::string path;

void remove_dir() {
    unlink(path.c_str());
    rmdir(dir_template.c_str());
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Lines as the reader sees them: pieces of at most 4095 bytes, each ending
// at its first NUL, that hold something other than blanks and comments.
int32_t expected_entries(const std::string &text) {
    int32_t n = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size() && end - i < 4095) {
            if (text[end++] == '\n') break;
        }
        std::string piece = text.substr(i, end - i);
        piece.resize(strlen(piece.c_str()));
        size_t j = 0;
        while (j < piece.size() && blank(piece[j])) ++j;
        if (j < piece.size() && piece[j] != '#') ++n;
        i = end;
    }
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dir_template = fuzz_tmp_template("cgfuzz-cfile");
    if (!mkdtemp(dir_template.data())) abort();
    path = dir_template + "/credgated.conf";
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t errsize = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    FILE *f = fopen(path.c_str(), "w");
    if (!f) abort();
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
    fclose(f);

    // A heap buffer of the exact size, so the sanitizer sees any overrun.
    char *err = static_cast<char *>(malloc(errsize ? errsize : 1));
    memset(err, 'x', errsize ? errsize : 1);
    cfile *cf = cfile_read(path.c_str(), errsize ? err : nullptr, errsize);
    if (errsize && strnlen(err, errsize) >= errsize) abort();
    if (!cf) {
        // The only failures a readable file can give name its path and line.
        std::string want = path + ": line ";
        std::string got = errsize ? err : "";
        size_t n = got.size() < want.size() ? got.size() : want.size();
        if (got.compare(0, n, want, 0, n) != 0) abort();
    } else {
        if (errsize && err[0] != '\0') abort();
        if (cf->count != expected_entries(text)) abort();
        for (int32_t i = 0; i < cf->count; ++i) {
            const cfile_entry &e = cf->entries[i];
            for (const char *k = e.keyword; *k; ++k)
                if (!((*k >= 'a' && *k <= 'z') || (*k >= '0' && *k <= '9') || *k == '-' ||
                      *k == '_'))
                    abort();
            if (e.value[0] == '\0' || blank(e.value[0]) || strchr(e.value, '\n')) abort();
            const char *first = cfile_getstring(cf, e.keyword, nullptr);
            int32_t j = 0;
            while (strcmp(cf->entries[j].keyword, e.keyword) != 0) ++j;
            if (first != cf->entries[j].value) abort();
            (void)cfile_getint(cf, e.keyword, 0);
            (void)cfile_getswitch(cf, e.keyword, 0);
        }
        cfile_free(cf);
    }
    free(err);
    return 0;
}
