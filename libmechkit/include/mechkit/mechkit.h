/* libmechkit: the application side of the SASL library (RFC 4422).
 *
 * An application starts the server side with sasl_server_init and/or the
 * client side with sasl_client_init, opens connection contexts, and ends
 * with sasl_done. Mechanisms and auxiliary-property back ends are plug-ins
 * found at run time (see mechkit/plugin.h). Every function returns one of
 * the MECHKIT_* result codes unless it says otherwise. */
#ifndef MECHKIT_MECHKIT_H
#define MECHKIT_MECHKIT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version this header describes ("Built against ..."). */
#define MECHKIT_API_MAJOR 1
#define MECHKIT_API_MINOR 0
#define MECHKIT_API_STEP 0

/* Result codes. The numbers are stable. */
#define MECHKIT_OK 0
#define MECHKIT_CONTINUE 1             /* another step of the exchange is needed */
#define MECHKIT_INTERACT 2             /* the client must answer prompts first */
#define MECHKIT_ERROR (-1)             /* generic failure */
#define MECHKIT_NO_MEMORY (-2)         /* out of memory */
#define MECHKIT_TOO_SMALL (-3)         /* a buffer is too small */
#define MECHKIT_NO_MECHANISM (-4)      /* no usable mechanism or plug-in */
#define MECHKIT_PROTOCOL_ERROR (-5)    /* the peer broke the mechanism's protocol */
#define MECHKIT_UNFINISHED (-6)        /* the exchange is not complete */
#define MECHKIT_BAD_ARGUMENT (-7)      /* an argument is invalid */
#define MECHKIT_TOO_WEAK (-8)          /* the mechanism is weaker than required */
#define MECHKIT_REJECTED (-9)          /* authentication failed */
#define MECHKIT_NO_CALLBACK (-10)      /* the application lacks a needed callback */
#define MECHKIT_NOT_STARTED (-11)      /* the library side is not initialised */
#define MECHKIT_ACCOUNT_DISABLED (-12) /* the account is disabled */
#define MECHKIT_UNAVAILABLE (-13)      /* a needed service is unavailable */
#define MECHKIT_USER_EXISTS (-14)      /* the user already exists */
#define MECHKIT_NO_USER (-20)          /* no such user */

/* Callback identifiers. */
#define MECHKIT_CB_END 0
#define MECHKIT_CB_OPTION 1         /* mechkit_option_fn */
#define MECHKIT_CB_LOG 2            /* mechkit_log_fn */
#define MECHKIT_CB_PLUGIN_PATH 3    /* mechkit_plugin_path_fn: plug-in search path */
#define MECHKIT_CB_CHECK_FILE 4     /* mechkit_check_file_fn */
#define MECHKIT_CB_AUTH_NAME 0x4002 /* mechkit_value_fn */
#define MECHKIT_CB_PASSWORD 0x4004  /* mechkit_value_fn */

/* Log levels given to the log callback and to utils->log. A message reaches
 * the log callback (or the system log) only when its level is at or below
 * the option "log_level" (a decimal number, read through the option
 * callback at each message; default and anything unreadable:
 * MECHKIT_LOG_ERROR). */
#define MECHKIT_LOG_NONE 0
#define MECHKIT_LOG_ERROR 1
#define MECHKIT_LOG_DENIED 2
#define MECHKIT_LOG_WARNING 3
#define MECHKIT_LOG_NOTICE 4
#define MECHKIT_LOG_DETAIL 5

/* File types given to the verify-file callback. */
#define MECHKIT_FILE_PLUGIN 1 /* a plug-in about to be opened */
#define MECHKIT_FILE_USERDB 2 /* a password (user database) file */

/* Flags of set_error: MECHKIT_ERR_QUIET keeps the text out of the log. */
#define MECHKIT_ERR_QUIET 1

/* Properties of sasl_setprop / sasl_getprop. */
#define MECHKIT_PROP_USER 1                /* getprop: authenticated user (const char *) */
#define MECHKIT_PROP_EXTERNAL_STRENGTH 100 /* const unsigned *: strength of an outer layer */
#define MECHKIT_PROP_SECURITY 101          /* const mechkit_security * */
#define MECHKIT_PROP_EXTERNAL_ID 102       /* const char *: identity proven outside, or null */

/* Security flags: what a caller requires, and what a mechanism offers. */
#define MECHKIT_SEC_NOPLAIN 0x01     /* no plaintext password on the wire */
#define MECHKIT_SEC_NOACTIVE 0x02    /* resists active attacks */
#define MECHKIT_SEC_NODICT 0x04      /* resists passive dictionary attacks */
#define MECHKIT_SEC_FORWARDSEC 0x08  /* forward secrecy */
#define MECHKIT_SEC_NOANONYMOUS 0x10 /* not an anonymous login */
#define MECHKIT_SEC_PASSCRED 0x20    /* passes client credentials */
#define MECHKIT_SEC_MUTUAL_AUTH 0x40 /* the server proves itself to the client */

/* Flags of sasl_setpass. */
#define MECHKIT_PASS_CREATE 1   /* create the account */
#define MECHKIT_PASS_DISABLE 2  /* disable (remove) the account */
#define MECHKIT_PASS_NO_PLAIN 4 /* store no plaintext copy ("userPassword") */

typedef struct mechkit_conn mechkit_conn; /* a connection context; opaque */

/* One callback: id, function (cast to the id's type) and its context. A list
 * is an array ending with id MECHKIT_CB_END. */
typedef void (*mechkit_cb_fn)(void); /* cast to the type of the id */
typedef struct mechkit_callback {
    unsigned long id;
    mechkit_cb_fn fn;
    void *context;
} mechkit_callback;

/* Option lookup: stores the value (and its length when len is given) and
 * returns MECHKIT_OK, or returns MECHKIT_ERROR when it has no answer. */
typedef int (*mechkit_option_fn)(void *context, const char *plugin_name, const char *option,
                                 const char **result, unsigned *len);
typedef int (*mechkit_log_fn)(void *context, int level, const char *message);
typedef int (*mechkit_plugin_path_fn)(void *context, const char **path);
/* Answers 0 to allow the file, 1 to refuse it quietly, or an error code. */
typedef int (*mechkit_check_file_fn)(void *context, const char *file, int type);
typedef int (*mechkit_value_fn)(void *context, int id, const char **result, unsigned *len);

/* Security requirements (MECHKIT_PROP_SECURITY). */
typedef struct mechkit_security {
    unsigned min_strength;
    unsigned max_strength;
    unsigned max_buffer;
    unsigned flags; /* MECHKIT_SEC_* required */
    const char **prop_names;
    const char **prop_values;
} mechkit_security;

/* Property context: named properties, each with zero or more values. */
typedef struct mechkit_propset mechkit_propset;
typedef struct mechkit_prop {
    const char *name;
    const char **values;   /* null-terminated; each value NUL-terminated */
    const unsigned *sizes; /* length of each value */
    unsigned count;
} mechkit_prop;

struct mechkit_utils;
typedef struct mechkit_utils mechkit_utils;

/* The library's utility record; valid between sasl_server_init and sasl_done,
 * null otherwise. */
extern const mechkit_utils *sasl_global_utils;

int sasl_server_init(const mechkit_callback *callbacks, const char *appname);
int sasl_client_init(const mechkit_callback *callbacks);
/* Releases both sides and every plug-in; a second call does nothing. */
void sasl_done(void);

/* New connection contexts. server_name may be null (the host name is used);
 * realm null means server_name. The address arguments are kept as text
 * ("addr;port") for mechanisms that want them. flags must be 0. */
int sasl_server_new(const char *service, const char *server_name, const char *realm,
                    const char *iplocalport, const char *ipremoteport,
                    const mechkit_callback *callbacks, unsigned flags, mechkit_conn **pconn);
int sasl_client_new(const char *service, const char *server_name, const char *iplocalport,
                    const char *ipremoteport, const mechkit_callback *callbacks, unsigned flags,
                    mechkit_conn **pconn);
/* Frees *pconn and sets it to null; a null *pconn is ignored. */
void sasl_dispose(mechkit_conn **pconn);

int sasl_setprop(mechkit_conn *conn, int propnum, const void *value);
int sasl_getprop(mechkit_conn *conn, int propnum, const void **pvalue);

/* A text for every result code; unknown codes get a text saying so.
 * langlist and outlang are accepted for the standard shape; English only. */
const char *sasl_errstring(int code, const char *langlist, const char **outlang);
/* The last error text set on the connection ("" when none). */
const char *sasl_errdetail(mechkit_conn *conn);
/* implementation: "libmechkit" text; version: major<<24 | minor<<16 | step. */
void sasl_version(const char **implementation, int *version);

/* Usable mechanisms of the connection, joined by sep between prefix and
 * suffix (each may be null). The text stays valid until the next call on
 * the connection or its disposal. A mechanism is usable when it offers every
 * MECHKIT_SEC_* flag required (noplain is met by an outer layer of strength
 * above 1), when the outer strength plus its own (capped at max_strength)
 * reaches min_strength, when the option "mech_list" (if answered) names it,
 * and, for EXTERNAL, when an external identity is set. A client mechanism
 * also needs every callback it lists as needed. user is accepted for the
 * standard shape; it does not change the list. */
int sasl_listmech(mechkit_conn *conn, const char *user, const char *prefix, const char *sep,
                  const char *suffix, const char **result, unsigned *plen, int *pcount);

/* Exchanges. Output buffers belong to the connection. */
int sasl_server_start(mechkit_conn *conn, const char *mech, const char *clientin,
                      unsigned clientinlen, const char **serverout, unsigned *serveroutlen);
int sasl_server_step(mechkit_conn *conn, const char *clientin, unsigned clientinlen,
                     const char **serverout, unsigned *serveroutlen);
/* A prompt the client application answers when it lacks a callback: it
 * sets result and len for every record before id MECHKIT_CB_END and calls
 * again with the same list. The records belong to the connection. */
typedef struct mechkit_interact {
    unsigned long id; /* the callback id this stands in for */
    const char *challenge;
    const char *prompt;
    const char *defresult;
    const void *result;
    unsigned len;
} mechkit_interact;

/* Picks the first usable mechanism of mechlist (space or comma separated).
 * The mechanism's needs are asked of the callbacks; with prompt_need given,
 * a missing one gives MECHKIT_INTERACT and *prompt_need the records to fill
 * in (without prompt_need such a mechanism is not usable). */
int sasl_client_start(mechkit_conn *conn, const char *mechlist, mechkit_interact **prompt_need,
                      const char **clientout, unsigned *clientoutlen, const char **mech);
int sasl_client_step(mechkit_conn *conn, const char *serverin, unsigned serverinlen,
                     mechkit_interact **prompt_need, const char **clientout,
                     unsigned *clientoutlen);

/* Sets (or with MECHKIT_PASS_DISABLE removes) a user's secrets: every server
 * mechanism that keeps secrets, then, unless MECHKIT_PASS_NO_PLAIN, the plain
 * copy "userPassword" through the auxiliary-property plug-ins. */
int sasl_setpass(mechkit_conn *conn, const char *user, const char *pass, unsigned passlen,
                 const char *oldpass, unsigned oldpasslen, unsigned flags);

/* Property contexts. prop_new's estimate is a hint (0 is fine). */
mechkit_propset *prop_new(unsigned estimate);
/* Adds the names of the null-terminated list (duplicates are ignored). */
int prop_request(mechkit_propset *ctx, const char **names);
/* value non-null: adds a value (vallen bytes; vallen 0 means strlen).
 * value null: the property has no value, which a store turns into erasing. */
int prop_set(mechkit_propset *ctx, const char *name, const char *value, int vallen);
/* The properties, ending with an entry whose name is null; valid until the
 * next prop_get, prop_request or prop_set on the context. */
const mechkit_prop *prop_get(mechkit_propset *ctx);
/* Wipes every value and frees the context; sets *pctx to null. */
void prop_dispose(mechkit_propset **pctx);

/* Stores every property of ctx for user through the auxiliary-property
 * plug-ins (a property without value is erased). ctx and user both null
 * asks whether any plug-in can store. */
int sasl_auxprop_store(mechkit_conn *conn, mechkit_propset *ctx, const char *user);
/* Asks for properties of the connection's user, looked up by
 * mechkit_auxprop_lookup and read with mechkit_auxprop_getctx. */
int sasl_auxprop_request(mechkit_conn *conn, const char **names);
int mechkit_auxprop_lookup(mechkit_conn *conn, const char *user);
mechkit_propset *mechkit_auxprop_getctx(mechkit_conn *conn);

/* Plug-in reports. With a function: stage 0 (info null), stage 1 once per
 * matching plug-in, stage 2 (info null). Without one the details are printed
 * on standard output. names: space or comma separated, null for all. */
struct mechkit_server_plug;
struct mechkit_client_plug;
struct mechkit_auxprop_plug;
typedef struct mechkit_server_info {
    const char *plugin_file; /* the shared object's path */
    const struct mechkit_server_plug *plug;
} mechkit_server_info;
typedef struct mechkit_client_info {
    const char *plugin_file;
    const struct mechkit_client_plug *plug;
} mechkit_client_info;
typedef struct mechkit_auxprop_info {
    const char *plugin_file;
    const struct mechkit_auxprop_plug *plug;
} mechkit_auxprop_info;
typedef void (*mechkit_server_info_fn)(const mechkit_server_info *info, int stage, void *rock);
typedef void (*mechkit_client_info_fn)(const mechkit_client_info *info, int stage, void *rock);
typedef void (*mechkit_auxprop_info_fn)(const mechkit_auxprop_info *info, int stage, void *rock);
#define MECHKIT_INFO_BEGIN 0
#define MECHKIT_INFO_ITEM 1
#define MECHKIT_INFO_END 2
int sasl_server_plugin_info(const char *names, mechkit_server_info_fn fn, void *rock);
int sasl_client_plugin_info(const char *names, mechkit_client_info_fn fn, void *rock);
int auxprop_plugin_info(const char *names, mechkit_auxprop_info_fn fn, void *rock);

#ifdef __cplusplus
}
#endif

#endif
