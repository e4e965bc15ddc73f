// Helpers for the libmechkit, credvault and credroster tests: a library
// session with callbacks that record log lines, raw Berkeley DB access for
// writing and reading records the way another program would.
#pragma once

#include <mechkit/mechkit.h>
#include <mechkit/plugin.h>

#include <db.h>

#include <string>
#include <utility>
#include <vector>

namespace mktest {

struct LogLine {
    int level;
    std::string text;
};

// The application's side of a session: option answers, recorded log lines,
// the plug-in path and the verify-file answer, all through callbacks.
struct App {
    std::string credvault_path;  // answered as "credvault_path" when not empty
    std::string plugin_path;     // given by the path callback when not empty
    bool give_path_callback = true;
    int verify_answer = 0;                                     // for type MECHKIT_FILE_USERDB
    int verify_plugin_answer = 0;                              // for type MECHKIT_FILE_PLUGIN
    std::vector<std::pair<std::string, std::string>> options;  // other option answers
    // Answered as "log_level" unless options has one (empty: no answer); the
    // tests record every level by default.
    std::string log_level = "5";
    std::vector<LogLine> log;
    std::vector<mechkit_callback> callbacks;

    // The callback list (rebuilt; keep App alive while the library uses it).
    const mechkit_callback *list();
    bool logged(const std::string &needle, int level = -1) const;
    int count_logged(const std::string &needle) const;
};

// Writes one record with exactly these key and value bytes (creates the file).
void raw_put(const std::string &file, const std::string &key, const std::string &value);
// Every record of the file, in cursor order.
std::vector<std::pair<std::string, std::string>> raw_records(const std::string &file);
// Creates an empty hash database file.
void raw_create(const std::string &file);
// The key bytes user NUL realm NUL property.
std::string key_of(const std::string &user, const std::string &realm, const std::string &prop);

// Runs fn with standard output redirected to a file; returns what it printed.
std::string capture_stdout(void (*fn)(void *), void *arg);

// One whole client-server exchange of mech through the library, on the
// server connection given and a client connection of its own whose
// callbacks answer name and password.
struct Exchange {
    int server = MECHKIT_ERROR, client = MECHKIT_ERROR;
    std::string user;  // the server's authenticated user
};
Exchange exchange(mechkit_conn *server, const char *mech, const std::string &name,
                  const std::string &password, const char *external_id = nullptr);

}  // namespace mktest
