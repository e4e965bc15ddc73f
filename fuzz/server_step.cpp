// One server mechanism's exchange through libmechkit's public calls, over
// arbitrary client messages. FUZZ_MECH names the mechanism, FUZZ_PLUGIN_DIR
// the build tree's plug-ins. The input is a series of counted messages (a
// 2-byte length, most significant byte first, then the bytes): the first
// starts the exchange, the next ones step it while it continues.
#include <mechkit/mechkit.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_tmp.h"

namespace {
int quiet_log(void *, int, const char *) { return MECHKIT_OK; }
int plugin_path(void *, const char **path) {
    *path = FUZZ_PLUGIN_DIR;
    return MECHKIT_OK;
}
int allow_file(void *, const char *, int) { return MECHKIT_OK; }

// A user database of its own with one user ("user", password "pencil"), so
// the password mechanisms get past their lookups.
std::string db_dir;
std::string db_path;
int db_option(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (strcmp(option, "credvault_path") != 0 || db_path.empty()) return MECHKIT_ERROR;
    *result = db_path.c_str();
    if (len) *len = static_cast<unsigned>(db_path.size());
    return MECHKIT_OK;
}
void remove_db() {
    if (db_path.empty()) return;
    unlink(db_path.c_str());
    rmdir(db_dir.c_str());
}

const mechkit_callback callbacks[] = {
    {MECHKIT_CB_OPTION, reinterpret_cast<mechkit_cb_fn>(db_option), nullptr},
    {MECHKIT_CB_LOG, reinterpret_cast<mechkit_cb_fn>(quiet_log), nullptr},
    {MECHKIT_CB_PLUGIN_PATH, reinterpret_cast<mechkit_cb_fn>(plugin_path), nullptr},
    {MECHKIT_CB_CHECK_FILE, reinterpret_cast<mechkit_cb_fn>(allow_file), nullptr},
    {MECHKIT_CB_END, nullptr, nullptr},
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    db_dir = fuzz_tmp_template("cgfuzz-db");
    if (!mkdtemp(db_dir.data())) abort();
    db_path = db_dir + "/credvault2";
    atexit(remove_db);
    if (sasl_server_init(callbacks, "fuzz") != MECHKIT_OK) abort();
    atexit(sasl_done);
    mechkit_conn *conn = nullptr;
    if (sasl_server_new("fuzz", "localhost", nullptr, nullptr, nullptr, nullptr, 0, &conn) !=
            MECHKIT_OK ||
        sasl_setpass(conn, "user", "pencil", 6, nullptr, 0, 0) != MECHKIT_OK)
        abort();
    sasl_dispose(&conn);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mechkit_conn *conn = nullptr;
    if (sasl_server_new("fuzz", "localhost", nullptr, nullptr, nullptr, nullptr, 0, &conn) !=
        MECHKIT_OK)
        abort();
    size_t off = 0;
    bool started = false;
    int r = MECHKIT_CONTINUE;
    while (r == MECHKIT_CONTINUE && off + 2 <= size) {
        size_t n = static_cast<size_t>(data[off]) << 8 | data[off + 1];
        off += 2;
        if (n > size - off) n = size - off;
        const char *in = reinterpret_cast<const char *>(data + off);
        off += n;
        const char *out = nullptr;
        unsigned outlen = 0;
        if (!started) {
            r = sasl_server_start(conn, FUZZ_MECH, in, static_cast<unsigned>(n), &out, &outlen);
            started = true;
        } else {
            r = sasl_server_step(conn, in, static_cast<unsigned>(n), &out, &outlen);
        }
        // Whatever the mechanism answers must be readable in full.
        if (out && outlen) {
            std::string copy(out, outlen);
            if (copy.size() != outlen) abort();
        }
    }
    if (r == MECHKIT_OK) {
        const void *name = nullptr;
        if (sasl_getprop(conn, MECHKIT_PROP_USER, &name) != MECHKIT_OK || !name) abort();
    }
    sasl_dispose(&conn);
    return 0;
}
