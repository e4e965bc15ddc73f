// The credential cache over arbitrary keys, passwords and damaged buckets
// (the mapping is shared with every serving process). A wrong password is
// never a hit; on an undamaged table a committed success is one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache.h"
#include "fuzz_tmp.h"
#include "runtime.h"
#include "utils.h"

namespace {
std::string dir_template;

void remove_dir() {
    cache_cleanup_lock();
    cache_cleanup_mm();
    rmdir(dir_template.c_str());
}

// Splits at byte 0x01 into at most n parts; NUL bytes end a part, as the
// daemon's fields are C strings.
std::vector<std::string> parts(const std::string &chunk, size_t n) {
    std::vector<std::string> out(n);
    size_t i = 0;
    for (char c : chunk) {
        if (c == '\x01' && i + 1 < n) {
            ++i;
            continue;
        }
        out[i].push_back(c);
    }
    for (auto &p : out) p.resize(strlen(p.c_str()));
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dir_template = fuzz_tmp_template("cgfuzz");
    if (!mkdtemp(dir_template.data())) abort();
    run_path = strdup(dir_template.c_str());
    flags = FLAG_CACHE;         // nothing on standard error or in the log
    cache_set_table_size("2");  // a few slots, so keys collide
    if (cache_init() != 0) abort();
    atexit(remove_dir);
    return 0;
}

// Chunks separated by 0xff. A chunk starting with 'C' writes its bytes over
// the table at the offset its next two bytes give; any other chunk is
// user 0x01 realm 0x01 service 0x01 password, looked up and committed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const size_t table_bytes =
        static_cast<size_t>(table_size) * CACHE_BUCKETS_PER_SLOT * sizeof(cache_bucket);
    memset(table, 0, table_bytes);
    bool damaged = false;
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\xff', start);
        if (end == std::string::npos) end = input.size();
        std::string chunk = input.substr(start, end - start);
        start = end + 1;
        if (!chunk.empty() && chunk[0] == 'C' && chunk.size() >= 3) {
            size_t off =
                (static_cast<unsigned char>(chunk[1]) << 8 | static_cast<unsigned char>(chunk[2])) %
                table_bytes;
            size_t n = std::min(chunk.size() - 3, table_bytes - off);
            memcpy(reinterpret_cast<char *>(table) + off, chunk.data() + 3, n);
            damaged = true;
            continue;
        }
        auto f = parts(chunk, 4);
        const std::string &user = f[0], &realm = f[1], &service = f[2], &password = f[3];
        cache_result r{};
        int first =
            cache_lookup(user.c_str(), realm.c_str(), service.c_str(), password.c_str(), &r);
        if (first == CACHE_KEY_TOO_LONG) continue;
        cache_commit(&r);
        std::string wrong = password + "x";
        cache_result w{};
        if (cache_lookup(user.c_str(), realm.c_str(), service.c_str(), wrong.c_str(), &w) ==
            CACHE_HIT)
            abort();
        cache_result again{};
        int second =
            cache_lookup(user.c_str(), realm.c_str(), service.c_str(), password.c_str(), &again);
        if (!damaged && second != CACHE_HIT) abort();
    }
    return 0;
}
