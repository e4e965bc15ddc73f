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
#define MECHKIT_PLUGIN_ABI 0x4d4b0001u /* "MK", revision 1 */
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
     * MECHKIT_NOCALLBACK when there is none at all. conn may be null. */
    int (*getcallback)(mechkit_conn *conn, unsigned long id, mechkit_cb_fn *proc,
                       void **context);
    /* To the application's log callback, else the system log. conn may be null. */
    void (*log)(mechkit_conn *conn, int level, const char *fmt, ...)
        __attribute__((format(printf, 3, 4)));
    /* Sets the connection's error text; also logs it unless MECHKIT_NOLOG. */
    void (*seterror)(mechkit_conn *conn, unsigned flags, const char *fmt, ...)
        __attribute__((format(printf, 3, 4)));
    /* Option lookup through the getopt callback; null when unanswered. */
    const char *(*getopt)(mechkit_conn *conn, const char *plugin_name, const char *option);
    /* Property contexts, as prop_set / prop_get. */
    int (*prop_set)(mechkit_propctx *ctx, const char *name, const char *value, int vallen);
    const mechkit_propval *(*prop_get)(mechkit_propctx *ctx);
};

/* What a server mechanism or auxprop plug-in learns of its connection. */
typedef struct mechkit_server_params {
    const mechkit_utils *utils;
    mechkit_conn *conn;
    const char *service;
    const char *serverFQDN;
    const char *user_realm; /* never null: serverFQDN when none was given */
    const char *appname;
    mechkit_propctx *propctx; /* properties requested on the connection */
    unsigned external_ssf;
    const char *external_id;
} mechkit_server_params;

typedef struct mechkit_client_params {
    const mechkit_utils *utils;
    mechkit_conn *conn;
    const char *service;
    const char *serverFQDN;
    unsigned external_ssf;
    const char *external_id;
} mechkit_client_params;

/* What a finished exchange established. Strings are allocated with
 * utils->alloc and freed by the library. */
typedef struct mechkit_out_params {
    char *user;   /* authorisation identity */
    char *authid; /* authentication identity */
    unsigned mech_ssf;
} mechkit_out_params;

/* Features of a mechanism. */
#define MECHKIT_FEAT_CLIENT_FIRST 0x01 /* the client speaks first */
#define MECHKIT_FEAT_SERVER_FIRST 0x02 /* the server speaks first */
#define MECHKIT_FEAT_NO_AUTHZ 0x04     /* carries no separate authorisation id */

/* Server mechanism. step returns MECHKIT_CONTINUE with output for the
 * peer, MECHKIT_OK with oparams filled in, or an error. Output memory is
 * the plug-in's, valid until the next step or dispose. */
typedef struct mechkit_server_plug {
    const char *mech_name;
    unsigned max_ssf;
    unsigned security_flags; /* MECHKIT_SEC_* the mechanism satisfies */
    unsigned features;       /* MECHKIT_FEAT_* */
    void *glob_context;
    int (*mech_new)(void *glob_context, const mechkit_server_params *params, void **conn_context);
    int (*mech_step)(void *conn_context, const mechkit_server_params *params, const char *in,
                     unsigned inlen, const char **out, unsigned *outlen,
                     mechkit_out_params *oparams);
    void (*mech_dispose)(void *conn_context, const mechkit_utils *utils);
    void (*mech_free)(void *glob_context, const mechkit_utils *utils);
    /* Optional: set (or with MECHKIT_SET_DISABLE remove) the user's secret. */
    int (*setpass)(void *glob_context, const mechkit_server_params *params, const char *user,
                   const char *pass, unsigned passlen, unsigned flags);
} mechkit_server_plug;

/* Client mechanism; required_prompts lists the callback ids (ending with
 * MECHKIT_CB_LIST_END) it needs, or is null. */
typedef struct mechkit_client_plug {
    const char *mech_name;
    unsigned max_ssf;
    unsigned security_flags;
    unsigned features;
    const unsigned long *required_prompts;
    void *glob_context;
    int (*mech_new)(void *glob_context, const mechkit_client_params *params, void **conn_context);
    int (*mech_step)(void *conn_context, const mechkit_client_params *params, const char *in,
                     unsigned inlen, const char **out, unsigned *outlen,
                     mechkit_out_params *oparams);
    void (*mech_dispose)(void *conn_context, const mechkit_utils *utils);
    void (*mech_free)(void *glob_context, const mechkit_utils *utils);
} mechkit_client_plug;

/* Auxiliary-property plug-in. lookup fills params->propctx for user;
 * store writes every property of ctx (no value: erase). store with ctx and
 * user null answers whether it can store. */
typedef struct mechkit_auxprop_plug {
    const char *name;
    unsigned features;
    void *glob_context;
    void (*auxprop_free)(void *glob_context, const mechkit_utils *utils);
    int (*lookup)(void *glob_context, const mechkit_server_params *params, const char *user,
                  unsigned ulen);
    int (*store)(void *glob_context, const mechkit_server_params *params, mechkit_propctx *ctx,
                 const char *user, unsigned ulen);
} mechkit_auxprop_plug;

/* Entry points, looked up by these names. Each gives the library an array
 * of records that stays valid until the plug-in is unloaded. */
typedef int (*mechkit_server_plug_init_fn)(const mechkit_utils *utils,
                                           const mechkit_server_plug **plugs, int *count);
typedef int (*mechkit_client_plug_init_fn)(const mechkit_utils *utils,
                                           const mechkit_client_plug **plugs, int *count);
typedef int (*mechkit_auxprop_plug_init_fn)(const mechkit_utils *utils,
                                            const mechkit_auxprop_plug **plugs, int *count);
#define MECHKIT_SERVER_ENTRY "mechkit_server_plug_init"
#define MECHKIT_CLIENT_ENTRY "mechkit_client_plug_init"
#define MECHKIT_AUXPROP_ENTRY "mechkit_auxprop_plug_init"

#ifdef __cplusplus
}
#endif

#endif
