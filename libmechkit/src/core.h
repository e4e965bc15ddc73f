// Library state shared by the modules of libmechkit: the global record
// (callbacks, application name, loaded plug-ins) and the connection context.
// Tied to loader both ways: sasl_*_init and sasl_done here run the loader,
// which registers what it loads in the global record here.
#pragma once

#include <mechkit/mechkit.h>
#include <mechkit/plugin.h>

#include <string>
#include <utility>
#include <vector>

// One shared object the loader opened; closed by sasl_done.
struct mechkit_loaded {
    std::string path;
    void *handle = nullptr;
};

struct mechkit_server_entry {
    const mechkit_server_plug *plug;
    const std::string *file;
};
struct mechkit_client_entry {
    const mechkit_client_plug *plug;
    const std::string *file;
};
struct mechkit_auxprop_entry {
    const mechkit_auxprop_plug *plug;
    const std::string *file;
};

struct mechkit_global {
    bool server_active = false;
    bool client_active = false;
    const mechkit_callback *server_callbacks = nullptr;
    const mechkit_callback *client_callbacks = nullptr;
    std::string appname;
    // Objects are kept by pointer so the file names the entries point at stay put.
    std::vector<mechkit_loaded *> loaded;
    std::vector<mechkit_server_entry> server_plugs;
    std::vector<mechkit_client_entry> client_plugs;
    std::vector<mechkit_auxprop_entry> auxprop_plugs;
    // Open connections: their exchanges end before the plug-ins are unloaded.
    std::vector<mechkit_conn *> conns;
};

extern mechkit_global mechkit_state;
extern const mechkit_utils mechkit_utils_record;

enum class mechkit_side { server, client };

struct mechkit_conn {
    mechkit_side side;
    std::string service, server_name, realm, iplocal, ipremote;
    const mechkit_callback *callbacks;
    std::string error;
    unsigned external_strength = 0;
    bool has_external_id = false;
    std::string external_id;
    mechkit_security security{0, 0xffffffffu, 2048, 0, nullptr, nullptr};
    mechkit_propset *props = nullptr;
    std::string listmech_text;
    // The running exchange.
    const mechkit_server_plug *server_mech = nullptr;
    const mechkit_client_plug *client_mech = nullptr;
    void *mech_context = nullptr;
    mechkit_outcome outcome{nullptr, nullptr, 0};
    bool authenticated = false;
    mechkit_server_params sparams{};
    mechkit_client_params cparams{};
    // Client side: answers gathered for the mechanism's needs (wiped at the
    // end of the exchange), and the prompts of an unanswered start.
    std::vector<std::pair<unsigned long, std::string>> client_values;
    std::vector<mechkit_interact> prompts;
    const mechkit_client_plug *pending_mech = nullptr;
    // Inside sasl_setpass: the values each stored property had before.
    struct saved_prop {
        std::string name;
        bool present;
        std::string value;
    };
    std::vector<saved_prop> *journal = nullptr;
};

// Finds the callback for id: conn's list, the global list of conn's side (or
// the server's, then the client's when conn is null), then the defaults.
int mechkit_find_callback(mechkit_conn *conn, unsigned long id, mechkit_cb_fn *proc,
                          void **context);
void mechkit_log(mechkit_conn *conn, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void mechkit_set_error(mechkit_conn *conn, unsigned flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
const char *mechkit_option(mechkit_conn *conn, const char *plugin_name, const char *option);

// Ends the running exchange of conn and forgets its results.
void mechkit_conn_reset_exchange(mechkit_conn *conn);

// Case-insensitive membership of name in a list split at spaces and commas.
bool mechkit_name_in_list(const char *list, const char *name);

// Looks up / stores the properties of ctx for user through the auxprop
// plug-ins (utils->user_lookup, utils->user_store).
int mechkit_user_lookup(mechkit_conn *conn, const char *user, mechkit_propset *ctx);
int mechkit_user_store(mechkit_conn *conn, const char *user, mechkit_propset *ctx);
int mechkit_client_value(mechkit_conn *conn, unsigned long id, const char **value, unsigned *len);

// Wipes a string's bytes and empties it.
void mechkit_wipe_string(std::string &s);
// Wipes and forgets the values gathered for a client mechanism.
void mechkit_clear_client_values(mechkit_conn *conn);

// Wipes and frees a NUL-terminated string from utils->alloc.
void mechkit_free_secret_str(char *s);
