/*
 * Lets tests watch the library from inside, through callbacks, and from outside, through its
 * database files. App::list() passes the App itself as callback context, so answers come from its
 * fields at call time and log lines gather in it. The raw functions open and close the hash file
 * within each call and throw if it cannot be opened. exchange() passes messages between a client
 * it creates and the caller's server, for a bounded number of rounds.
 */
#include "mechkit_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testkit.h"

namespace mktest {

namespace {
// Later matches replace earlier ones: an entry in options overrides the dedicated field, and the
// last of duplicate entries wins. The result points into the App's own string, so changing that
// string can invalidate it.
int app_getopt(void *context, const char *, const char *option, const char **result,
               unsigned *len) {
    auto *app = static_cast<App *>(context);
    const std::string *answer = nullptr;
    if (strcmp(option, "credvault_path") == 0 && !app->credvault_path.empty())
        answer = &app->credvault_path;
    if (strcmp(option, "log_level") == 0 && !app->log_level.empty()) answer = &app->log_level;
    for (const auto &o : app->options)
        if (o.first == option) answer = &o.second;
    if (!answer) return MECHKIT_ERROR;
    *result = answer->c_str();
    if (len) *len = static_cast<unsigned>(answer->size());
    return MECHKIT_OK;
}
int app_log(void *context, int level, const char *message) {
    static_cast<App *>(context)->log.push_back({level, message});
    return MECHKIT_OK;
}
int app_getpath(void *context, const char **path) {
    *path = static_cast<App *>(context)->plugin_path.c_str();
    return MECHKIT_OK;
}
int app_verifyfile(void *context, const char *, int type) {
    auto *app = static_cast<App *>(context);
    return type == MECHKIT_FILE_USERDB ? app->verify_answer : app->verify_plugin_answer;
}
template <typename F>
mechkit_cb_fn cb(F f) {
    // The callbacks have different signatures but share one pointer type in the list, so each must
    // be paired with the id whose signature it has.
    return reinterpret_cast<mechkit_cb_fn>(f);
}
}  // namespace

const mechkit_callback *App::list() {
    // Assigning here invalidates the pointer returned by an earlier call. The entries hold this,
    // so the App must also stay at the same address while they are in use.
    callbacks = {{MECHKIT_CB_OPTION, cb(app_getopt), this},
                 {MECHKIT_CB_LOG, cb(app_log), this},
                 {MECHKIT_CB_CHECK_FILE, cb(app_verifyfile), this}};
    if (give_path_callback) callbacks.push_back({MECHKIT_CB_PLUGIN_PATH, cb(app_getpath), this});
    // The end marker must stay last, after the optional path entry, because the list carries no
    // count.
    callbacks.push_back({MECHKIT_CB_END, nullptr, nullptr});
    return callbacks.data();
}

bool App::logged(const std::string &needle, int level) const {
    for (const auto &l : log)
        if (l.text.find(needle) != std::string::npos && (level < 0 || l.level == level))
            return true;
    return false;
}

// Counts matching lines, not occurrences: a line containing the needle twice adds one.
int App::count_logged(const std::string &needle) const {
    int n = 0;
    for (const auto &l : log)
        if (l.text.find(needle) != std::string::npos) ++n;
    return n;
}

namespace {
DB *open_raw(const std::string &file, bool create) {
    DB *db = nullptr;
    if (db_create(&db, nullptr, 0) != 0) throw std::runtime_error("db_create failed");
    int r =
        db->open(db, nullptr, file.c_str(), nullptr, DB_HASH, create ? DB_CREATE : DB_RDONLY, 0660);
    if (r != 0) {
        // A Berkeley DB handle must be closed even when its open fails.
        db->close(db, 0);
        throw std::runtime_error("cannot open " + file + ": " + db_strerror(r));
    }
    return db;
}
}  // namespace

void raw_put(const std::string &file, const std::string &key, const std::string &value) {
    DB *db = open_raw(file, true);
    DBT k{}, v{};
    // DBT has no const data pointer; the cast is only for the type, as put reads these bytes.
    k.data = const_cast<char *>(key.data());
    k.size = static_cast<u_int32_t>(key.size());
    v.data = const_cast<char *>(value.data());
    v.size = static_cast<u_int32_t>(value.size());
    int r = db->put(db, nullptr, &k, &v, 0);
    // Closing before the result is tested releases the handle on the throwing path as well.
    db->close(db, 0);
    if (r != 0) throw std::runtime_error("put failed");
}

void raw_create(const std::string &file) {
    DB *db = open_raw(file, true);
    db->close(db, 0);
}

std::vector<std::pair<std::string, std::string>> raw_records(const std::string &file) {
    DB *db = open_raw(file, false);
    DBC *c = nullptr;
    std::vector<std::pair<std::string, std::string>> out;
    if (db->cursor(db, nullptr, &c, 0) == 0) {
        DBT k{}, v{};
        // With zeroed DBT flags the library owns the returned memory and may reuse it on the next
        // get, so both parts are copied at once. Sizes are explicit because keys contain NUL
        // bytes.
        while (c->get(c, &k, &v, DB_NEXT) == 0)
            out.emplace_back(std::string(static_cast<char *>(k.data), k.size),
                             std::string(static_cast<char *>(v.data), v.size));
        c->close(c);
    }
    db->close(db, 0);
    return out;
}

std::string key_of(const std::string &user, const std::string &realm, const std::string &prop) {
    // The separators are built by length, since appending the literal "\0" would add nothing. User
    // "bob", realm "r" and property "p" give 3+1+1+1+1 = 7 bytes.
    return user + std::string(1, '\0') + realm + std::string(1, '\0') + prop;
}

std::string capture_stdout(void (*fn)(void *), void *arg) {
    // mkstemp replaces the X characters in place, so tmpl then holds the real name needed by
    // unlink.
    std::string tmpl = testkit::temp_parent() + "/mkout.XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // Text already buffered must reach the old standard output before descriptor 1 is switched;
    // the flush after fn likewise sends its output to the file before switching back.
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    fn(arg);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    // Duplicated descriptors share one file offset, which fn's output has moved to the end, so
    // reading needs a rewind.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(tmpl.c_str());
    return text;
}

namespace {
struct Credentials {
    std::string name, password;
};
int give_value(void *context, int id, const char **result, unsigned *len) {
    auto *c = static_cast<Credentials *>(context);
    const std::string &v = id == MECHKIT_CB_AUTH_NAME ? c->name : c->password;
    *result = v.c_str();
    if (len) *len = static_cast<unsigned>(v.size());
    return MECHKIT_OK;
}
}  // namespace

Exchange exchange(mechkit_conn *server, const char *mech, const std::string &name,
                  const std::string &password, const char *external_id) {
    Exchange o;
    Credentials who{name, password};
    // The entries point at who, a local that outlives the client disposed below.
    const mechkit_callback cbs[] = {
        {MECHKIT_CB_AUTH_NAME, reinterpret_cast<mechkit_cb_fn>(give_value), &who},
        {MECHKIT_CB_PASSWORD, reinterpret_cast<mechkit_cb_fn>(give_value), &who},
        {MECHKIT_CB_END, nullptr, nullptr}};
    mechkit_conn *client = nullptr;
    if (sasl_client_new("imap", "host.example", nullptr, nullptr, cbs, 0, &client) != MECHKIT_OK)
        return o;
    if (external_id) {
        sasl_setprop(client, MECHKIT_PROP_EXTERNAL_ID, external_id);
        sasl_setprop(server, MECHKIT_PROP_EXTERNAL_ID, external_id);
    }
    const char *cout = nullptr, *sout = nullptr, *chosen = nullptr;
    unsigned coutlen = 0, soutlen = 0;
    o.client = sasl_client_start(client, mech, nullptr, &cout, &coutlen, &chosen);
    if (o.client != MECHKIT_OK && o.client != MECHKIT_CONTINUE) {
        sasl_dispose(&client);
        return o;
    }
    // The copy keeps the length, so embedded NULs survive. A null cout is passed on as null, which
    // keeps "no initial response" distinct from an empty one.
    std::string c(cout ? cout : "", coutlen);
    o.server = sasl_server_start(server, mech, cout ? c.data() : nullptr,
                                 static_cast<unsigned>(c.size()), &sout, &soutlen);
    // The limit of ten stops a mechanism that never finishes; o.server is then still
    // MECHKIT_CONTINUE.
    for (int steps = 0; o.server == MECHKIT_CONTINUE && steps < 10; ++steps) {
        std::string s(sout ? sout : "", soutlen);
        o.client = sasl_client_step(client, s.data(), static_cast<unsigned>(s.size()), nullptr,
                                    &cout, &coutlen);
        // A client failure ends the loop with o.server left at MECHKIT_CONTINUE, so callers can
        // see which side gave up.
        if (o.client != MECHKIT_OK && o.client != MECHKIT_CONTINUE) break;
        c.assign(cout ? cout : "", coutlen);
        o.server =
            sasl_server_step(server, c.data(), static_cast<unsigned>(c.size()), &sout, &soutlen);
    }
    // Data sent with the server's success goes to the client too.
    if (o.server == MECHKIT_OK && o.client == MECHKIT_CONTINUE) {
        // The server has finished, so any output from this last client step is not sent; only its
        // result is kept.
        std::string s(sout ? sout : "", soutlen);
        o.client = sasl_client_step(client, s.data(), static_cast<unsigned>(s.size()), nullptr,
                                    &cout, &coutlen);
    }
    const void *user = nullptr;
    // The name is copied into o.user, which stays empty unless the server succeeded. The server
    // connection remains the caller's to dispose of.
    if (o.server == MECHKIT_OK && sasl_getprop(server, MECHKIT_PROP_USER, &user) == MECHKIT_OK)
        o.user = static_cast<const char *>(user);
    sasl_dispose(&client);
    return o;
}

}  // namespace mktest
