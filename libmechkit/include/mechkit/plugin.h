/* libmechkit: the plug-in side.
 *
 * A plug-in is a shared object in the plug-in directory whose file name
 * starts with MECHKIT_PLUGIN_PREFIX and ends with ".so"; the loader opens no
 * other file. It exports the marker `mechkit_plugin_abi` (value
 * MECHKIT_PLUGIN_ABI) and one or more of the entry points below. A plug-in
 * does not link libmechkit: it reaches the library through the utility
 * record it is given. */
#ifndef MECHKIT_PLUGIN_H
#define MECHKIT_PLUGIN_H

#include <mechkit/mechkit.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MECHKIT_PLUGIN_PREFIX "mechkit-"
#define MECHKIT_PLUGIN_SUFFIX ".so"
#define MECHKIT_PLUGIN_ABI 0x4d4b0002u /* "MK", revision 2 */
#define MECHKIT_PLUGIN_MARKER "mechkit_plugin_abi"
/* Marks the marker and entry points of a plug-in built with hidden visibility. */
#define MECHKIT_PLUGIN_EXPORT __attribute__((visibility("default")))
/* Environment variable overriding the default plug-in directory (ignored in
 * set-user-id and set-group-id programs). */
#define MECHKIT_PLUGIN_ENV "MECHKIT_PLUGIN_PATH"

/* What the library offers to plug-ins (and to the application through
 * sasl_global_utils). Memory from alloc is released with free. */
struct mechkit_utils {
    void *(*alloc)(size_t size);
    void *(*zalloc)(size_t size); /* zero-filled */
    void (*free)(void *ptr);
    /* The callback for id: the connection's, else the application's global
     * one, else the library's default (getopt answers nothing, verifyfile
     * accepts, log goes to the system log, getpath gives the plug-in path).
     * MECHKIT_NO_CALLBACK when there is none at all. conn may be null. */
    int (*find_callback)(mechkit_conn *conn, unsigned long id, mechkit_cb_fn *proc, void **context);
    /* To the application's log callback, else the system log. conn may be null. */
    void (*log)(mechkit_conn *conn, int level, const char *fmt, ...)
        __attribute__((format(printf, 3, 4)));
    /* Sets the connection's error text; also logs it unless MECHKIT_ERR_QUIET. */
    void (*set_error)(mechkit_conn *conn, unsigned flags, const char *fmt, ...)
        __attribute__((format(printf, 3, 4)));
    /* Option lookup through the getopt callback; null when unanswered. */
    const char *(*option)(mechkit_conn *conn, const char *plugin_name, const char *option);
    /* Property contexts, as prop_set / prop_get. */
    int (*prop_set)(mechkit_propset *ctx, const char *name, const char *value, int vallen);
    const mechkit_prop *(*prop_get)(mechkit_propset *ctx);
    /* Contexts a plug-in builds itself, as prop_new / prop_request /
     * prop_dispose (which wipes every value). */
    mechkit_propset *(*prop_new)(unsigned estimate);
    int (*prop_request)(mechkit_propset *ctx, const char **names);
    void (*prop_dispose)(mechkit_propset **ctx);
    /* The properties named in ctx for user in the connection's realm, through
     * the auxiliary-property plug-ins; earlier values in ctx are dropped.
     * MECHKIT_OK when at least one was found, MECHKIT_NO_USER when none. */
    int (*user_lookup)(mechkit_conn *conn, const char *user, mechkit_propset *ctx);
    /* Stores every property of ctx for user; one without a value is erased.
     * Inside sasl_setpass the old values are kept and put back on failure. */
    int (*user_store)(mechkit_conn *conn, const char *user, mechkit_propset *ctx);
    /* Client side: the answer for a callback id the mechanism listed in
     * needs, gathered by the library before start. MECHKIT_NO_CALLBACK when
     * there is none. The value stays valid until the exchange ends. */
    int (*client_value)(mechkit_conn *conn, unsigned long id, const char **value, unsigned *len);
};

/* What a server mechanism or auxprop plug-in learns of its connection. */
typedef struct mechkit_server_params {
    const mechkit_utils *utils;
    mechkit_conn *conn;
    const char *service;
    const char *server_name;
    const char *realm; /* never null: server_name when none was given */
    const char *appname;
    mechkit_propset *props; /* properties requested on the connection */
    unsigned external_strength;
    const char *external_id;
} mechkit_server_params;

typedef struct mechkit_client_params {
    const mechkit_utils *utils;
    mechkit_conn *conn;
    const char *service;
    const char *server_name;
    unsigned external_strength;
    const char *external_id;
} mechkit_client_params;

/* What a finished exchange established. Strings are allocated with
 * utils->alloc and freed by the library. */
typedef struct mechkit_outcome {
    char *authz_id; /* authorisation identity */
    char *authn_id; /* authentication identity */
    unsigned strength;
} mechkit_outcome;

/* Features of a mechanism. */
#define MECHKIT_FEAT_CLIENT_FIRST 0x01 /* the client speaks first */
#define MECHKIT_FEAT_SERVER_FIRST 0x02 /* the server speaks first */
#define MECHKIT_FEAT_NO_AUTHZ 0x04     /* carries no separate authorisation id */

/* Server mechanism. step returns MECHKIT_CONTINUE with output for the
 * peer, MECHKIT_OK with outcome filled in, or an error. Output memory is
 * the plug-in's, valid until the next step or dispose. */
typedef struct mechkit_server_plug {
    const char *name;
    unsigned strength;
    unsigned offers;   /* MECHKIT_SEC_* the mechanism satisfies */
    unsigned features; /* MECHKIT_FEAT_* */
    void *plugin_state;
    int (*start)(void *plugin_state, const mechkit_server_params *params, void **exchange_state);
    int (*step)(void *exchange_state, const mechkit_server_params *params, const char *in,
                unsigned inlen, const char **out, unsigned *outlen, mechkit_outcome *outcome);
    void (*finish)(void *exchange_state, const mechkit_utils *utils);
    void (*release)(void *plugin_state, const mechkit_utils *utils);
    /* Optional: set (or with MECHKIT_PASS_DISABLE remove) the user's secret,
     * through utils->user_store. With MECHKIT_PASS_CREATE an existing secret
     * gives MECHKIT_USER_EXISTS before anything is written;
     * MECHKIT_NO_MECHANISM means the mechanism keeps nothing. */
    int (*set_secret)(void *plugin_state, const mechkit_server_params *params, const char *user,
                      const char *pass, unsigned passlen, unsigned flags);
} mechkit_server_plug;

/* Client mechanism; needs lists the callback ids (ending with
 * MECHKIT_CB_END) it needs, or is null. */
typedef struct mechkit_client_plug {
    const char *name;
    unsigned strength;
    unsigned offers;
    unsigned features;
    const unsigned long *needs;
    void *plugin_state;
    int (*start)(void *plugin_state, const mechkit_client_params *params, void **exchange_state);
    int (*step)(void *exchange_state, const mechkit_client_params *params, const char *in,
                unsigned inlen, const char **out, unsigned *outlen, mechkit_outcome *outcome);
    void (*finish)(void *exchange_state, const mechkit_utils *utils);
    void (*release)(void *plugin_state, const mechkit_utils *utils);
} mechkit_client_plug;

/* Auxiliary-property plug-in. lookup fills params->props for user;
 * store writes every property of ctx (no value: erase). store with ctx and
 * user null answers whether it can store. */
typedef struct mechkit_auxprop_plug {
    const char *name;
    unsigned features;
    void *plugin_state;
    void (*release)(void *plugin_state, const mechkit_utils *utils);
    int (*lookup)(void *plugin_state, const mechkit_server_params *params, const char *user,
                  unsigned ulen);
    int (*store)(void *plugin_state, const mechkit_server_params *params, mechkit_propset *ctx,
                 const char *user, unsigned ulen);
} mechkit_auxprop_plug;

/* Entry points, looked up by these names. Each gives the library an array
 * of records that stays valid until the plug-in is unloaded. */
typedef int (*mechkit_server_entries_fn)(const mechkit_utils *utils,
                                         const mechkit_server_plug **plugs, int *count);
typedef int (*mechkit_client_entries_fn)(const mechkit_utils *utils,
                                         const mechkit_client_plug **plugs, int *count);
typedef int (*mechkit_auxprop_entries_fn)(const mechkit_utils *utils,
                                          const mechkit_auxprop_plug **plugs, int *count);
#define MECHKIT_SERVER_ENTRY "mechkit_server_entries"
#define MECHKIT_CLIENT_ENTRY "mechkit_client_entries"
#define MECHKIT_AUXPROP_ENTRY "mechkit_auxprop_entries"

#ifdef __cplusplus
}
#endif

#endif
