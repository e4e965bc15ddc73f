#include "exchange.h"

#include "core.h"
#include "propctx.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

// Whether a mechanism meets the connection's requirements. An outer layer
// adds its strength to the layer the mechanism negotiates, which
// max_strength caps; an encrypting outer layer also keeps a plaintext
// password off the wire.
bool flags_satisfied(const mechkit_conn *c, unsigned mech_flags, unsigned mech_strength) {
    unsigned required = c->security.flags;
    if (c->external_strength > 1) required &= ~static_cast<unsigned>(MECHKIT_SEC_NOPLAIN);
    if ((mech_flags & required) != required) return false;
    unsigned long strength = static_cast<unsigned long>(c->external_strength) +
                             std::min(mech_strength, c->security.max_strength);
    return strength >= c->security.min_strength;
}

// EXTERNAL only vouches for an identity proven outside: without one it has
// nothing to offer.
bool identity_available(const mechkit_conn *c, const char *name) {
    return c->has_external_id || strcasecmp(name, "EXTERNAL") != 0;
}

bool allowed_by_option(mechkit_conn *c, const char *name) {
    const char *list = mechkit_option(c, nullptr, "mech_list");
    return !list || !*list || mechkit_name_in_list(list, name);
}

bool server_usable(mechkit_conn *c, const mechkit_server_plug *p) {
    return flags_satisfied(c, p->offers, p->strength) && identity_available(c, p->name) &&
           allowed_by_option(c, p->name);
}

bool client_usable(mechkit_conn *c, const mechkit_client_plug *p) {
    if (!flags_satisfied(c, p->offers, p->strength) || !identity_available(c, p->name) ||
        !allowed_by_option(c, p->name))
        return false;
    for (const unsigned long *id = p->needs; id && *id != MECHKIT_CB_END; ++id) {
        mechkit_cb_fn proc;
        void *context;
        if (mechkit_find_callback(c, *id, &proc, &context) != MECHKIT_OK || !proc) return false;
    }
    return true;
}

const mechkit_server_plug *find_server_mech(mechkit_conn *c, const char *name) {
    for (const auto &e : mechkit_state.server_plugs)
        if (strcasecmp(e.plug->name, name) == 0 && server_usable(c, e.plug)) return e.plug;
    return nullptr;
}

// Ends a step: keeps the outcome, or drops the exchange on an error.
int finish_step(mechkit_conn *c, int r) {
    if (r == MECHKIT_OK) {
        c->authenticated = true;
    } else if (r != MECHKIT_CONTINUE) {
        if (c->error.empty())
            mechkit_set_error(c, MECHKIT_ERR_QUIET, "%s", sasl_errstring(r, nullptr, nullptr));
        mechkit_conn_reset_exchange(c);
    }
    return r;
}

// The auxprop plug-ins the application allows ("auxprop_plugin" option).
bool auxprop_selected(mechkit_conn *c, const mechkit_auxprop_plug *p) {
    const char *list = mechkit_option(c, nullptr, "auxprop_plugin");
    return !list || !*list || mechkit_name_in_list(list, p->name);
}

}  // namespace

extern "C" int sasl_listmech(mechkit_conn *conn, const char *, const char *prefix, const char *sep,
                             const char *suffix, const char **result, unsigned *plen, int *pcount) {
    if (!conn || !result) return MECHKIT_BAD_ARGUMENT;
    if (!sep) sep = " ";
    try {
        std::string text = prefix ? prefix : "";
        int count = 0;
        auto add = [&](const char *name) {
            if (count++) text += sep;
            text += name;
        };
        if (conn->side == mechkit_side::server) {
            for (const auto &e : mechkit_state.server_plugs)
                if (server_usable(conn, e.plug)) add(e.plug->name);
        } else {
            for (const auto &e : mechkit_state.client_plugs)
                if (client_usable(conn, e.plug)) add(e.plug->name);
        }
        if (suffix) text += suffix;
        conn->listmech_text = std::move(text);
        *result = conn->listmech_text.c_str();
        if (plen) *plen = static_cast<unsigned>(conn->listmech_text.size());
        if (pcount) *pcount = count;
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    return MECHKIT_OK;
}

extern "C" int sasl_server_start(mechkit_conn *conn, const char *mech, const char *clientin,
                                 unsigned clientinlen, const char **serverout,
                                 unsigned *serveroutlen) {
    if (!conn || conn->side != mechkit_side::server || !mech || !serverout || !serveroutlen)
        return MECHKIT_BAD_ARGUMENT;
    mechkit_conn_reset_exchange(conn);
    conn->error.clear();
    const mechkit_server_plug *p = find_server_mech(conn, mech);
    if (!p) {
        mechkit_set_error(conn, MECHKIT_ERR_QUIET, "mechanism %s is not available", mech);
        return MECHKIT_NO_MECHANISM;
    }
    int r = p->start(p->plugin_state, &conn->sparams, &conn->mech_context);
    if (r != MECHKIT_OK) return finish_step(conn, r);
    conn->server_mech = p;
    *serverout = nullptr;
    *serveroutlen = 0;
    // A client-first mechanism without an initial response: ask for it.
    if (!clientin && (p->features & MECHKIT_FEAT_CLIENT_FIRST)) {
        *serverout = "";
        return MECHKIT_CONTINUE;
    }
    r = p->step(conn->mech_context, &conn->sparams, clientin, clientin ? clientinlen : 0, serverout,
                serveroutlen, &conn->outcome);
    return finish_step(conn, r);
}

extern "C" int sasl_server_step(mechkit_conn *conn, const char *clientin, unsigned clientinlen,
                                const char **serverout, unsigned *serveroutlen) {
    if (!conn || conn->side != mechkit_side::server || !serverout || !serveroutlen)
        return MECHKIT_BAD_ARGUMENT;
    if (!conn->server_mech || conn->authenticated) return MECHKIT_PROTOCOL_ERROR;
    *serverout = nullptr;
    *serveroutlen = 0;
    int r = conn->server_mech->step(conn->mech_context, &conn->sparams, clientin,
                                    clientin ? clientinlen : 0, serverout, serveroutlen,
                                    &conn->outcome);
    return finish_step(conn, r);
}

extern "C" int sasl_client_start(mechkit_conn *conn, const char *mechlist, const char **clientout,
                                 unsigned *clientoutlen, const char **mech) {
    if (!conn || conn->side != mechkit_side::client || !mechlist || !clientout || !clientoutlen)
        return MECHKIT_BAD_ARGUMENT;
    mechkit_conn_reset_exchange(conn);
    conn->error.clear();
    const mechkit_client_plug *p = nullptr;
    for (const auto &e : mechkit_state.client_plugs)
        if (mechkit_name_in_list(mechlist, e.plug->name) && client_usable(conn, e.plug)) {
            p = e.plug;
            break;
        }
    if (!p) {
        mechkit_set_error(conn, MECHKIT_ERR_QUIET, "no usable mechanism among %s", mechlist);
        return MECHKIT_NO_MECHANISM;
    }
    int r = p->start(p->plugin_state, &conn->cparams, &conn->mech_context);
    if (r != MECHKIT_OK) return finish_step(conn, r);
    conn->client_mech = p;
    if (mech) *mech = p->name;
    *clientout = nullptr;
    *clientoutlen = 0;
    if (!(p->features & MECHKIT_FEAT_CLIENT_FIRST)) return MECHKIT_CONTINUE;
    r = p->step(conn->mech_context, &conn->cparams, nullptr, 0, clientout, clientoutlen,
                &conn->outcome);
    return finish_step(conn, r);
}

extern "C" int sasl_client_step(mechkit_conn *conn, const char *serverin, unsigned serverinlen,
                                const char **clientout, unsigned *clientoutlen) {
    if (!conn || conn->side != mechkit_side::client || !clientout || !clientoutlen)
        return MECHKIT_BAD_ARGUMENT;
    if (!conn->client_mech || conn->authenticated) return MECHKIT_PROTOCOL_ERROR;
    *clientout = nullptr;
    *clientoutlen = 0;
    int r = conn->client_mech->step(conn->mech_context, &conn->cparams, serverin,
                                    serverin ? serverinlen : 0, clientout, clientoutlen,
                                    &conn->outcome);
    return finish_step(conn, r);
}

extern "C" int sasl_auxprop_request(mechkit_conn *conn, const char **names) {
    if (!conn || !conn->props) return MECHKIT_BAD_ARGUMENT;
    return prop_request(conn->props, names);
}

extern "C" mechkit_propset *mechkit_auxprop_getctx(mechkit_conn *conn) {
    return conn ? conn->props : nullptr;
}

extern "C" int mechkit_auxprop_lookup(mechkit_conn *conn, const char *user) {
    if (!conn || !conn->props || !user || !*user) return MECHKIT_BAD_ARGUMENT;
    // Values of an earlier lookup must not mix with this user's.
    const mechkit_prop *pv = prop_get(conn->props);
    if (!pv) return MECHKIT_NO_MEMORY;
    for (; pv->name; ++pv)
        if (pv->count) prop_set(conn->props, pv->name, nullptr, 0);
    int result = MECHKIT_NO_MECHANISM;
    for (const auto &e : mechkit_state.auxprop_plugs) {
        if (!auxprop_selected(conn, e.plug)) continue;
        int r = e.plug->lookup(e.plug->plugin_state, &conn->sparams, user,
                               static_cast<unsigned>(strlen(user)));
        if (r == MECHKIT_OK)
            result = MECHKIT_OK;
        else if (result != MECHKIT_OK)
            result = r;
    }
    return result;
}

extern "C" int sasl_auxprop_store(mechkit_conn *conn, mechkit_propset *ctx, const char *user) {
    if (!conn || conn->side != mechkit_side::server) return MECHKIT_BAD_ARGUMENT;
    bool probe = !ctx && !user;
    if (!probe && (!ctx || !user || !*user)) return MECHKIT_BAD_ARGUMENT;
    int result = MECHKIT_OK;
    bool tried = false;
    for (const auto &e : mechkit_state.auxprop_plugs) {
        if (!e.plug->store || !auxprop_selected(conn, e.plug)) continue;
        tried = true;
        int r = e.plug->store(e.plug->plugin_state, &conn->sparams, ctx, user,
                              user ? static_cast<unsigned>(strlen(user)) : 0);
        if (r != MECHKIT_OK && result == MECHKIT_OK) result = r;
    }
    if (!tried) {
        mechkit_set_error(conn, MECHKIT_ERR_QUIET, "no auxiliary-property plug-in can store");
        return MECHKIT_NO_MECHANISM;
    }
    return result;
}

extern "C" int sasl_setpass(mechkit_conn *conn, const char *user, const char *pass,
                            unsigned passlen, const char *, unsigned, unsigned flags) {
    if (!conn || conn->side != mechkit_side::server || !user || !*user) return MECHKIT_BAD_ARGUMENT;
    constexpr unsigned known = MECHKIT_PASS_CREATE | MECHKIT_PASS_DISABLE | MECHKIT_PASS_NO_PLAIN;
    bool disable = flags & MECHKIT_PASS_DISABLE;
    if ((flags & ~known) || (disable && (flags & MECHKIT_PASS_CREATE))) return MECHKIT_BAD_ARGUMENT;
    if (!disable && !pass) return MECHKIT_BAD_ARGUMENT;
    if (disable) {
        pass = nullptr;
        passlen = 0;
    }
    if (passlen > 0x7fffffffu) return MECHKIT_BAD_ARGUMENT;
    conn->error.clear();
    int result = MECHKIT_OK;
    bool done_any = false;
    for (const auto &e : mechkit_state.server_plugs) {
        if (!e.plug->set_secret) continue;
        int r =
            e.plug->set_secret(e.plug->plugin_state, &conn->sparams, user, pass, passlen, flags);
        if (r == MECHKIT_NO_MECHANISM) continue;  // the mechanism keeps nothing for this user
        done_any = true;
        if (r != MECHKIT_OK && result == MECHKIT_OK) result = r;
    }
    // The plain copy. With MECHKIT_PASS_NO_PLAIN an older copy is erased, so a
    // stale password does not stay valid next to the new secrets.
    mechkit_propset *ctx = prop_new(1);
    if (!ctx) return MECHKIT_NO_MEMORY;
    int r;
    if (disable || (flags & MECHKIT_PASS_NO_PLAIN))
        r = prop_set(ctx, "userPassword", nullptr, 0);
    else if (passlen == 0)
        r = prop_set(ctx, "userPassword", "", 0);
    else
        r = prop_set(ctx, "userPassword", pass, static_cast<int>(passlen));
    if (r == MECHKIT_OK) r = sasl_auxprop_store(conn, ctx, user);
    prop_dispose(&ctx);
    if (r == MECHKIT_NO_USER && (disable || (flags & MECHKIT_PASS_NO_PLAIN))) r = MECHKIT_OK;
    if (r == MECHKIT_NO_MECHANISM && done_any) r = MECHKIT_OK;
    if (r != MECHKIT_OK && result == MECHKIT_OK) result = r;
    return result;
}
