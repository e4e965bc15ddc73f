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
    // Each required flag must be among those the mechanism offers; extra ones do no harm.
    if ((mech_flags & required) != required) return false;
    // With an outer strength of 56, a mechanism of 128 and a max_strength of 100, the sum is 56 +
    // 100 = 156, which meets a minimum of 128. A max_strength of 0 leaves the outer layer alone to
    // reach the minimum.
    unsigned long strength = static_cast<unsigned long>(c->external_strength) +
                             std::min(mech_strength, c->security.max_strength);
    return strength >= c->security.min_strength;
}

// EXTERNAL only vouches for an identity proven outside: without one (and an
// empty one names nobody) it has nothing to offer.
bool identity_available(const mechkit_conn *c, const char *name) {
    return (c->has_external_id && !c->external_id.empty()) || strcasecmp(name, "EXTERNAL") != 0;
}

// A missing or empty option allows all mechanisms, so an empty list cannot be used to forbid them.
bool allowed_by_option(mechkit_conn *c, const char *name) {
    const char *list = mechkit_option(c, nullptr, "mech_list");
    return !list || !*list || mechkit_name_in_list(list, name);
}

bool server_usable(mechkit_conn *c, const mechkit_server_plug *p) {
    // The option callback comes last, so the application is asked only about mechanisms that
    // passed the other tests.
    return flags_satisfied(c, p->offers, p->strength) && identity_available(c, p->name) &&
           allowed_by_option(c, p->name);
}

bool client_usable(mechkit_conn *c, const mechkit_client_plug *p) {
    if (!flags_satisfied(c, p->offers, p->strength) || !identity_available(c, p->name) ||
        !allowed_by_option(c, p->name))
        return false;
    // Strict: each need must have a callback. sasl_listmech uses this test too, so a mechanism
    // that would have to prompt is not listed, although sasl_client_start may still choose it when
    // the caller accepts prompts. A null needs list means nothing is needed.
    for (const unsigned long *id = p->needs; id && *id != MECHKIT_CB_END; ++id) {
        mechkit_cb_fn proc;
        void *context;
        if (mechkit_find_callback(c, *id, &proc, &context) != MECHKIT_OK || !proc) return false;
    }
    return true;
}

// An unknown name and one ruled out by the connection's requirements both give null, so the caller
// reports them alike. The search goes on past an unusable entry, so a later plug-in of the same
// name can still serve.
const mechkit_server_plug *find_server_mech(mechkit_conn *c, const char *name) {
    for (const auto &e : mechkit_state.server_plugs)
        if (strcasecmp(e.plug->name, name) == 0 && server_usable(c, e.plug)) return e.plug;
    return nullptr;
}

// Ends a step: keeps the outcome, or drops the exchange on an error.
int finish_step(mechkit_conn *c, int r) {
    // The plug-in's result decides: MECHKIT_CONTINUE leaves the exchange as it is for the next
    // step, MECHKIT_OK keeps the outcome for sasl_getprop, and anything else ends the exchange.
    if (r == MECHKIT_OK) {
        c->authenticated = true;
        // No mechanism reads the client's answers after its last step.
        mechkit_clear_client_values(c);
    } else if (r != MECHKIT_CONTINUE) {
        // A text the mechanism set itself is more precise, so the general one fills in only when
        // there is none. The reset that follows does not touch it.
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
        // The separator goes before each name but the first. With prefix "(", separator "," and
        // suffix ")", the names A and B give "(A,B)" and a count of 2; no usable mechanism gives
        // "()" and 0.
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
        // The connection owns the text, so the result is valid until the next successful
        // sasl_listmech or the dispose. Building it in a local first keeps the earlier result
        // intact when memory runs out.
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
    // A new start drops a running exchange and also an earlier success, so the connection is
    // unauthenticated until this exchange completes.
    mechkit_conn_reset_exchange(conn);
    conn->error.clear();
    const mechkit_server_plug *p = find_server_mech(conn, mech);
    if (!p) {
        mechkit_set_error(conn, MECHKIT_ERR_QUIET, "mechanism %s is not available", mech);
        return MECHKIT_NO_MECHANISM;
    }
    int r = p->start(p->plugin_state, &conn->sparams, &conn->mech_context);
    if (r != MECHKIT_OK) return finish_step(conn, r);
    // Set only after start succeeded: the reset calls finish through server_mech, and a failed
    // start must not be finished.
    conn->server_mech = p;
    *serverout = nullptr;
    *serveroutlen = 0;
    // A client-first mechanism without an initial response: ask for it.
    if (!clientin && (p->features & MECHKIT_FEAT_CLIENT_FIRST)) {
        *serverout = "";
        // No step runs yet. The empty but non-null output is the challenge to send, and the
        // client's first data then arrives through sasl_server_step.
        return MECHKIT_CONTINUE;
    }
    // A null clientin means no response at all, while a non-null one of length 0 is an empty
    // response and does reach the mechanism. The length is forced to 0 for null so that the
    // plug-in never gets a count without data.
    r = p->step(conn->mech_context, &conn->sparams, clientin, clientin ? clientinlen : 0, serverout,
                serveroutlen, &conn->outcome);
    return finish_step(conn, r);
}

extern "C" int sasl_server_step(mechkit_conn *conn, const char *clientin, unsigned clientinlen,
                                const char **serverout, unsigned *serveroutlen) {
    if (!conn || conn->side != mechkit_side::server || !serverout || !serveroutlen)
        return MECHKIT_BAD_ARGUMENT;
    // Refuses a step before a start, after a success, and after a failure, since finish_step
    // cleared server_mech then. The caller has to begin again with sasl_server_start.
    if (!conn->server_mech || conn->authenticated) return MECHKIT_PROTOCOL_ERROR;
    *serverout = nullptr;
    *serveroutlen = 0;
    int r = conn->server_mech->step(conn->mech_context, &conn->sparams, clientin,
                                    clientin ? clientinlen : 0, serverout, serveroutlen,
                                    &conn->outcome);
    return finish_step(conn, r);
}

namespace {

// Gathers the answers p needs from the callbacks, or from answered prompts;
// MECHKIT_INTERACT with c->prompts set when some are missing and the
// application can be asked.
int gather_client_values(mechkit_conn *c, const mechkit_client_plug *p, bool can_prompt) {
    mechkit_clear_client_values(c);
    size_t needs = 0;
    // Counted first because the reservation below must cover the callback values and the prompted
    // ones that take_answers adds later. With two needs, one answered by a callback and one by a
    // prompt, both fit in the two reserved places.
    for (const unsigned long *id = p->needs; id && *id != MECHKIT_CB_END; ++id) ++needs;
    c->client_values.reserve(needs);  // no reallocation leaves copies of a password behind
    c->prompts.clear();
    for (const unsigned long *id = p->needs; id && *id != MECHKIT_CB_END; ++id) {
        mechkit_cb_fn proc;
        void *context;
        if (mechkit_find_callback(c, *id, &proc, &context) == MECHKIT_OK && proc) {
            const char *value = nullptr;
            unsigned len = 0;
            // A length left at 0 means the value ends at its NUL, so a callback whose value
            // contains a NUL must give the length.
            int r = reinterpret_cast<mechkit_value_fn>(proc)(context, static_cast<int>(*id), &value,
                                                             &len);
            // Values gathered so far stay in the connection here; sasl_client_start wipes them
            // through its reset.
            if (r != MECHKIT_OK) return r;
            if (!value) return MECHKIT_BAD_ARGUMENT;
            // Copied in place: a temporary would leave a short password behind.
            c->client_values.emplace_back(*id, std::string())
                .second.assign(value, len ? len : strlen(value));
            continue;
        }
        if (!can_prompt) return MECHKIT_NO_CALLBACK;
        const char *prompt = *id == MECHKIT_CB_PASSWORD ? "Password: " : "Authentication name: ";
        c->prompts.push_back(mechkit_interact{*id, nullptr, prompt, nullptr, nullptr, 0});
    }
    if (c->prompts.empty()) return MECHKIT_OK;
    // The application walks the array to this end mark. It is handed the vector's own storage, so
    // nothing may be added to prompts once the call has returned.
    c->prompts.push_back(mechkit_interact{MECHKIT_CB_END, nullptr, nullptr, nullptr, nullptr, 0});
    return MECHKIT_INTERACT;
}

// Takes the application's answers to the prompts it was given.
int take_answers(mechkit_conn *c, const mechkit_interact *answers) {
    // The application has to fill in the array it was given and pass that same pointer back; a
    // copy is refused.
    if (answers != c->prompts.data()) return MECHKIT_BAD_ARGUMENT;
    for (const mechkit_interact *a = answers; a->id != MECHKIT_CB_END; ++a) {
        // One unanswered prompt fails the whole round, and the caller then resets, which also
        // wipes the answers already taken.
        if (!a->result) return MECHKIT_BAD_ARGUMENT;
        const char *v = static_cast<const char *>(a->result);
        c->client_values.emplace_back(a->id, std::string())
            .second.assign(v, a->len ? a->len : strlen(v));
    }
    // This ends the life of the application's array, so the caller sets its pointer to null.
    c->prompts.clear();
    return MECHKIT_OK;
}

// Shared by the direct path and the one resumed after prompts; by now client_values holds
// everything the mechanism needs.
int client_run_start(mechkit_conn *c, const mechkit_client_plug *p, const char **clientout,
                     unsigned *clientoutlen) {
    int r = p->start(p->plugin_state, &c->cparams, &c->mech_context);
    if (r != MECHKIT_OK) return finish_step(c, r);
    c->client_mech = p;
    // Here the server speaks first: the output stays null, and the application passes the first
    // challenge to sasl_client_step.
    if (!(p->features & MECHKIT_FEAT_CLIENT_FIRST)) return MECHKIT_CONTINUE;
    r = p->step(c->mech_context, &c->cparams, nullptr, 0, clientout, clientoutlen, &c->outcome);
    return finish_step(c, r);
}

}  // namespace

extern "C" int sasl_client_start(mechkit_conn *conn, const char *mechlist,
                                 mechkit_interact **prompt_need, const char **clientout,
                                 unsigned *clientoutlen, const char **mech) {
    if (!conn || conn->side != mechkit_side::client || !mechlist || !clientout || !clientoutlen)
        return MECHKIT_BAD_ARGUMENT;
    *clientout = nullptr;
    *clientoutlen = 0;
    try {
        // A second call with the prompts answered goes on where the first stopped.
        if (prompt_need && *prompt_need && conn->pending_mech) {
            const mechkit_client_plug *p = conn->pending_mech;
            // Cleared before the answers are checked, so a failed round cannot be resumed; the
            // application has to start over.
            conn->pending_mech = nullptr;
            int r = take_answers(conn, *prompt_need);
            *prompt_need = nullptr;
            if (r != MECHKIT_OK) {
                mechkit_conn_reset_exchange(conn);
                return r;
            }
            if (mech) *mech = p->name;
            return client_run_start(conn, p, clientout, clientoutlen);
        }
        mechkit_conn_reset_exchange(conn);
        conn->error.clear();
        if (prompt_need) *prompt_need = nullptr;
        const mechkit_client_plug *p = nullptr;
        // The order of the registered plug-ins decides, not the order in mechlist. When the caller
        // accepts prompts, a mechanism passes without its callbacks, because the missing values
        // can be asked for; the other requirements still hold.
        for (const auto &e : mechkit_state.client_plugs)
            if (mechkit_name_in_list(mechlist, e.plug->name) &&
                (client_usable(conn, e.plug) ||
                 (prompt_need && flags_satisfied(conn, e.plug->offers, e.plug->strength) &&
                  identity_available(conn, e.plug->name) &&
                  allowed_by_option(conn, e.plug->name)))) {
                p = e.plug;
                break;
            }
        if (!p) {
            mechkit_set_error(conn, MECHKIT_ERR_QUIET, "no usable mechanism among %s", mechlist);
            return MECHKIT_NO_MECHANISM;
        }
        if (mech) *mech = p->name;
        int r = gather_client_values(conn, p, prompt_need != nullptr);
        if (r == MECHKIT_INTERACT) {
            // The plug-in has not been started, so no context exists while the application
            // collects answers. Values already obtained from callbacks wait in client_values and
            // are not asked for again.
            conn->pending_mech = p;
            *prompt_need = conn->prompts.data();
            return r;
        }
        if (r != MECHKIT_OK) {
            mechkit_set_error(conn, MECHKIT_ERR_QUIET, "%s: a callback gave no answer", p->name);
            // Wipes the values gathered before the failing callback; the error text set above
            // survives it.
            mechkit_conn_reset_exchange(conn);
            return r;
        }
        return client_run_start(conn, p, clientout, clientoutlen);
    } catch (const std::bad_alloc &) {
        // Also wipes answers already copied, so a password does not linger after a failed start.
        mechkit_conn_reset_exchange(conn);
        return MECHKIT_NO_MEMORY;
    }
}

extern "C" int sasl_client_step(mechkit_conn *conn, const char *serverin, unsigned serverinlen,
                                mechkit_interact **prompt_need, const char **clientout,
                                unsigned *clientoutlen) {
    if (!conn || conn->side != mechkit_side::client || !clientout || !clientoutlen)
        return MECHKIT_BAD_ARGUMENT;
    // Everything a mechanism needs was gathered at start.
    if (prompt_need) *prompt_need = nullptr;
    // As on the server side, a step needs a started exchange that has not ended yet.
    if (!conn->client_mech || conn->authenticated) return MECHKIT_PROTOCOL_ERROR;
    *clientout = nullptr;
    *clientoutlen = 0;
    int r = conn->client_mech->step(conn->mech_context, &conn->cparams, serverin,
                                    serverin ? serverinlen : 0, clientout, clientoutlen,
                                    &conn->outcome);
    return finish_step(conn, r);
}

// Lets a client mechanism read its gathered answers through the utility record. The pointer is
// into client_values, so it is valid only until they are wiped, at the latest when the exchange
// ends.
int mechkit_client_value(mechkit_conn *conn, unsigned long id, const char **value, unsigned *len) {
    if (!conn || !value) return MECHKIT_BAD_ARGUMENT;
    for (const auto &v : conn->client_values)
        if (v.first == id) {
            *value = v.second.c_str();
            if (len) *len = static_cast<unsigned>(v.second.size());
            return MECHKIT_OK;
        }
    return MECHKIT_NO_CALLBACK;
}

extern "C" int sasl_auxprop_request(mechkit_conn *conn, const char **names) {
    // conn_new creates props for servers only, so a client connection is refused here.
    if (!conn || !conn->props) return MECHKIT_BAD_ARGUMENT;
    return prop_request(conn->props, names);
}

extern "C" mechkit_propset *mechkit_auxprop_getctx(mechkit_conn *conn) {
    return conn ? conn->props : nullptr;
}

namespace {

// Looks up the names of ctx for user through the selected auxprop plug-ins.
int lookup_into(mechkit_conn *conn, const char *user, mechkit_propset *ctx) {
    // Values of an earlier lookup must not mix with this user's.
    const mechkit_prop *pv = prop_get(ctx);
    if (!pv) return MECHKIT_NO_MEMORY;
    // Values are cleared but the names stay, as they are the request the plug-ins answer.
    for (; pv->name; ++pv)
        if (pv->count) prop_set(ctx, pv->name, nullptr, 0);
    // A copy, so that plug-ins fill ctx while the connection's own record still points at
    // conn->props.
    mechkit_server_params params = conn->sparams;
    params.props = ctx;
    int result = MECHKIT_NO_MECHANISM;
    for (const auto &e : mechkit_state.auxprop_plugs) {
        if (!auxprop_selected(conn, e.plug)) continue;
        int r = e.plug->lookup(e.plug->plugin_state, &params, user,
                               static_cast<unsigned>(strlen(user)));
        // One success is enough and later failures do not undo it; without any, the last failure
        // is returned. MECHKIT_NO_USER followed by MECHKIT_OK gives MECHKIT_OK, and
        // MECHKIT_UNAVAILABLE followed by MECHKIT_NO_USER gives MECHKIT_NO_USER. With no selected
        // plug-in the initial MECHKIT_NO_MECHANISM remains.
        if (r == MECHKIT_OK)
            result = MECHKIT_OK;
        else if (result != MECHKIT_OK)
            result = r;
    }
    return result;
}

// Unlike a lookup, a store must succeed in each selected plug-in that can store. All of them are
// tried even after a failure and the first error is returned, so some may have written when this
// fails.
int store_from(mechkit_conn *conn, mechkit_propset *ctx, const char *user) {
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

// Inside sasl_setpass: remembers what each property of ctx held before its
// first write, so a later failure can put it back.
int journal_before(mechkit_conn *conn, mechkit_propset *ctx, const char *user) {
    auto &journal = *conn->journal;
    std::vector<const char *> names;
    for (const mechkit_prop *pv = prop_get(ctx); pv && pv->name; ++pv) {
        bool known = false;
        // Properties already in the journal are skipped: a second read would pick up what this
        // password change wrote and lose the original value.
        for (const auto &j : journal) known = known || j.name == pv->name;
        if (!known) names.push_back(pv->name);
    }
    if (names.empty()) return MECHKIT_OK;
    names.push_back(nullptr);
    // Old values are read into a set of their own, because lookup_into clears the set it is given
    // and would erase the values about to be stored.
    mechkit_propset *old = prop_new(0);
    if (!old) return MECHKIT_NO_MEMORY;
    int r = prop_request(old, names.data());
    if (r == MECHKIT_OK) r = lookup_into(conn, user, old);
    // A user who does not exist yet has no old values; the properties are then journalled as
    // absent, and restoring removes them.
    if (r == MECHKIT_NO_USER) r = MECHKIT_OK;
    if (r == MECHKIT_OK) {
        for (const mechkit_prop *pv = prop_get(old); pv && pv->name; ++pv) {
            journal.push_back({pv->name, pv->count > 0, {}});
            if (pv->count) journal.back().value.assign(pv->values[0], pv->sizes[0]);
        }
    }
    prop_dispose(&old);
    // Any other failure makes mechkit_user_store refuse the write, since what could not be
    // remembered could not be put back.
    return r;
}

// Puts back every journalled property, in one store.
int journal_restore(mechkit_conn *conn, const char *user,
                    const std::vector<mechkit_conn::saved_prop> &journal) {
    if (journal.empty()) return MECHKIT_OK;
    mechkit_propset *ctx = prop_new(0);
    if (!ctx) return MECHKIT_NO_MEMORY;
    int r = MECHKIT_OK;
    // A property that was absent is set to null, which asks for its removal, and one that was
    // present gets its old bytes back. The first error is kept, and then nothing is stored at all.
    for (const auto &j : journal) {
        int s = j.present ? prop_set(ctx, j.name.c_str(), j.value.data(),
                                     static_cast<int>(j.value.size()))
                          : prop_set(ctx, j.name.c_str(), nullptr, 0);
        if (r == MECHKIT_OK) r = s;
    }
    if (r == MECHKIT_OK) r = store_from(conn, ctx, user);
    prop_dispose(&ctx);
    return r;
}

void journal_wipe(std::vector<mechkit_conn::saved_prop> &journal) {
    for (auto &j : journal) mechkit_wipe_string(j.value);
    journal.clear();
}

}  // namespace

int mechkit_user_lookup(mechkit_conn *conn, const char *user, mechkit_propset *ctx) {
    if (!conn || conn->side != mechkit_side::server || !user || !*user || !ctx)
        return MECHKIT_BAD_ARGUMENT;
    // Plug-ins call this through the utility record, so memory failure is turned into a result
    // code here and no bad_alloc reaches them.
    try {
        return lookup_into(conn, user, ctx);
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
}

int mechkit_user_store(mechkit_conn *conn, const char *user, mechkit_propset *ctx) {
    if (!conn || conn->side != mechkit_side::server || !user || !*user || !ctx)
        return MECHKIT_BAD_ARGUMENT;
    try {
        // Set only while sasl_setpass runs. The old values must be recorded before the write, so a
        // failure to record them stops it.
        if (conn->journal) {
            int r = journal_before(conn, ctx, user);
            if (r != MECHKIT_OK) return r;
        }
        return store_from(conn, ctx, user);
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
}

extern "C" int mechkit_auxprop_lookup(mechkit_conn *conn, const char *user) {
    if (!conn || !conn->props || !user || !*user) return MECHKIT_BAD_ARGUMENT;
    try {
        // The results land in the connection's own set, which the application reaches through
        // mechkit_auxprop_getctx.
        return lookup_into(conn, user, conn->props);
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
}

extern "C" int sasl_auxprop_store(mechkit_conn *conn, mechkit_propset *ctx, const char *user) {
    if (!conn || conn->side != mechkit_side::server) return MECHKIT_BAD_ARGUMENT;
    // With both null the call still goes to the store function of the selected plug-ins, with a
    // null set and a user length of 0, and their result is returned. Passing just one of the two
    // is an error.
    bool probe = !ctx && !user;
    if (!probe && (!ctx || !user || !*user)) return MECHKIT_BAD_ARGUMENT;
    try {
        return store_from(conn, ctx, user);
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
}

namespace {

// True when user has a stored "userPassword"; the lookup's failure otherwise.
int has_plain_copy(mechkit_conn *conn, const char *user, bool *present) {
    *present = false;
    mechkit_propset *ctx = prop_new(0);
    if (!ctx) return MECHKIT_NO_MEMORY;
    const char *names[] = {"userPassword", nullptr};
    int r = prop_request(ctx, names);
    if (r == MECHKIT_OK) r = lookup_into(conn, user, ctx);
    // Only one name was requested, so the first entry is the one.
    if (r == MECHKIT_OK) *present = prop_get(ctx)[0].count > 0;
    prop_dispose(&ctx);
    // A missing user, or no plug-in to ask, simply means there is no plain copy; other failures
    // stop the password change before it writes anything.
    return r == MECHKIT_NO_USER || r == MECHKIT_NO_MECHANISM ? MECHKIT_OK : r;
}

// The writes of sasl_setpass; the journal is already in place.
int setpass_writes(mechkit_conn *conn, const char *user, const char *pass, unsigned passlen,
                   unsigned flags, bool *found_any) {
    bool disable = flags & MECHKIT_PASS_DISABLE;
    bool had_plain = false;
    int r = has_plain_copy(conn, user, &had_plain);
    if (r != MECHKIT_OK) return r;
    *found_any = had_plain;
    // Tested before the first write, so refusing an existing user leaves nothing to undo.
    if ((flags & MECHKIT_PASS_CREATE) && had_plain) {
        mechkit_set_error(conn, MECHKIT_ERR_QUIET, "user %s already exists", user);
        return MECHKIT_USER_EXISTS;
    }
    bool done_any = false;
    for (const auto &e : mechkit_state.server_plugs) {
        if (!e.plug->set_secret) continue;
        r = e.plug->set_secret(e.plug->plugin_state, &conn->sparams, user, pass, passlen, flags);
        if (r == MECHKIT_NO_MECHANISM) continue;  // the mechanism keeps nothing for this user
        // When disabling, a mechanism that does not know the user has nothing to remove, so the
        // others still get their turn.
        if (r == MECHKIT_NO_USER && disable) continue;
        if (r == MECHKIT_USER_EXISTS)
            mechkit_set_error(conn, MECHKIT_ERR_QUIET, "user %s already exists", user);
        // Stops at the first real failure. What earlier plug-ins stored through the utility record
        // is in the journal, and sasl_setpass puts it back.
        if (r != MECHKIT_OK) return r;
        // done_any records that a mechanism accepted the change, while found_any tells
        // sasl_setpass whether a disable had anything to remove.
        done_any = true;
        if (disable) *found_any = true;
    }
    if ((flags & MECHKIT_PASS_NO_PLAIN) && !disable && !done_any) {
        mechkit_set_error(conn, MECHKIT_ERR_QUIET,
                          "no mechanism can keep this password without a plaintext copy");
        return MECHKIT_NO_MECHANISM;
    }
    // The plain copy. With MECHKIT_PASS_NO_PLAIN an older copy is erased, so a
    // stale password does not stay valid through the mechanisms that read it.
    mechkit_propset *ctx = prop_new(1);
    if (!ctx) return MECHKIT_NO_MEMORY;
    bool erase = disable || (flags & MECHKIT_PASS_NO_PLAIN);
    // A null value erases the property, while an empty password is stored as a present value of
    // length 0. The literal is used for it, so pass is not read when passlen is 0.
    if (erase)
        r = prop_set(ctx, "userPassword", nullptr, 0);
    else if (passlen == 0)
        r = prop_set(ctx, "userPassword", "", 0);
    else
        r = prop_set(ctx, "userPassword", pass, static_cast<int>(passlen));
    // Erasing is skipped when there was no copy, so a missing store plug-in does not matter then.
    // The write goes through mechkit_user_store rather than store_from because only the former
    // fills the journal.
    if (r == MECHKIT_OK && (!erase || had_plain)) r = mechkit_user_store(conn, user, ctx);
    prop_dispose(&ctx);
    // With no auxprop plug-in to hold the plain copy, the change still counts if at least one
    // mechanism kept its own secret.
    if (r == MECHKIT_NO_MECHANISM && done_any) r = MECHKIT_OK;
    return r;
}

}  // namespace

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
    if (conn->journal) return MECHKIT_ERROR;  // a plug-in called back into setpass
    conn->error.clear();
    // An empty password opens the account to an empty answer, and a NUL cuts
    // it short for every mechanism that reads it as text; locking an account
    // is what the disable flag is for.
    if (!disable && passlen == 0) {
        mechkit_set_error(conn, MECHKIT_ERR_QUIET,
                          "the password is empty (disable the account to lock it)");
        return MECHKIT_BAD_ARGUMENT;
    }
    if (!disable && memchr(pass, '\0', passlen)) {
        mechkit_set_error(conn, MECHKIT_ERR_QUIET, "the password holds a NUL byte");
        return MECHKIT_BAD_ARGUMENT;
    }
    std::vector<mechkit_conn::saved_prop> journal;
    conn->journal = &journal;
    bool found_any = false;
    int r;
    try {
        r = setpass_writes(conn, user, pass, passlen, flags, &found_any);
    } catch (const std::bad_alloc &) {
        r = MECHKIT_NO_MEMORY;
    }
    conn->journal = nullptr;
    if (r != MECHKIT_OK) {
        std::string why = conn->error;
        int back;
        try {
            back = journal_restore(conn, user, journal);
        } catch (const std::bad_alloc &) {
            back = MECHKIT_NO_MEMORY;
        }
        if (back != MECHKIT_OK)
            mechkit_log(conn, MECHKIT_LOG_ERROR,
                        "sasl_setpass: could not restore the secrets of %s: %s", user,
                        sasl_errstring(back, nullptr, nullptr));
        if (!why.empty()) conn->error = why;
    } else if (disable && !found_any) {
        mechkit_set_error(conn, MECHKIT_ERR_QUIET, "user %s has no secrets to remove", user);
        r = MECHKIT_NO_USER;
    }
    journal_wipe(journal);
    return r;
}
