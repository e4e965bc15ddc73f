// The "credvault" auxiliary-property plug-in: users' properties in the user
// database file, through the same access layer that credroster2 links.
#include <mechkit/plugin.h>

#include "allockey.h"
#include "db_berkeley.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
// Connects property requests to the user database through _credvault_getdata and
// _credvault_putdata. credvault_lookup fills the properties of a request that have no value yet,
// and credvault_store writes, empties or erases them, going by what the property set holds. Both
// use stored_name for the database key, and neither keeps state between calls. The entry function
// hands out the table only after the database check has passed.
MECHKIT_PLUGIN_EXPORT extern const unsigned mechkit_plugin_abi;
MECHKIT_PLUGIN_EXPORT int mechkit_auxprop_entries(const mechkit_utils *,
                                                  const mechkit_auxprop_plug **, int *);
}
const unsigned mechkit_plugin_abi = MECHKIT_PLUGIN_ABI;

namespace {

constexpr size_t VALUE_BUF = 8192;

// Property names may carry a leading "*" (a property of the authentication
// identity); the file stores them without it.
const char *stored_name(const char *name) { return name[0] == '*' ? name + 1 : name; }

int credvault_lookup(void *, const mechkit_server_params *params, const char *user, unsigned ulen) {
    const mechkit_utils *utils = params->utils;
    if (!user || !params->props) return MECHKIT_BAD_ARGUMENT;
    // Names are copied first, so the loop that calls prop_set does not depend on pointers into the
    // property list it is changing.
    std::vector<std::string> wanted;
    std::string who;
    try {
        who.assign(user, ulen);
        const mechkit_prop *pv = utils->prop_get(params->props);
        if (!pv) return MECHKIT_NO_MEMORY;
        // Properties that already have a value are left alone, and a name that is empty or just
        // "*" is skipped because it has no key to look up.
        for (; pv->name; ++pv)
            if (pv->count == 0 && *stored_name(pv->name)) wanted.emplace_back(pv->name);
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    // One property found is enough for success, and later failures do not undo it. Without any,
    // the last real error replaces MECHKIT_NO_USER: not found, error, not found returns the error.
    int result = MECHKIT_NO_USER;
    char buf[VALUE_BUF];
    for (const std::string &name : wanted) {
        size_t len = 0;
        int r = _credvault_getdata(utils, params->conn, who.c_str(), params->realm,
                                   stored_name(name.c_str()), buf, sizeof buf, &len);
        if (r == MECHKIT_OK) {
            // The value is read under the stored name but set under the requested one:
            // "*userPassword" is looked up as "userPassword" and stays "*userPassword" in the set.
            r = len ? utils->prop_set(params->props, name.c_str(), buf, static_cast<int>(len))
                    : utils->prop_set(params->props, name.c_str(), "", 0);
            if (r == MECHKIT_OK) result = MECHKIT_OK;
        } else if (r != MECHKIT_NO_USER && result != MECHKIT_OK) {
            result = r;
        }
        // The buffer may hold a password, so it is cleared after each property, whether or not the
        // read succeeded.
        explicit_bzero(buf, sizeof buf);
    }
    return result;
}

int credvault_store(void *, const mechkit_server_params *params, mechkit_propset *ctx,
                    const char *user, unsigned ulen) {
    if (!ctx && !user) return MECHKIT_OK;  // yes, this plug-in stores
    if (!ctx || !user || ulen == 0) return MECHKIT_BAD_ARGUMENT;
    const mechkit_utils *utils = params->utils;
    std::string who;
    try {
        who.assign(user, ulen);
    } catch (const std::bad_alloc &) {
        return MECHKIT_NO_MEMORY;
    }
    const mechkit_prop *pv = utils->prop_get(ctx);
    if (!pv) return MECHKIT_NO_MEMORY;
    int result = MECHKIT_OK;
    // A failure does not stop the loop: the remaining properties are still tried, and the first
    // error is the one returned. A failed store may therefore have changed part of the record.
    for (; pv->name; ++pv) {
        const char *name = stored_name(pv->name);
        if (!*name) continue;
        int r;
        if (pv->count == 0) {
            // Erasing what is not there is no error (and logs none): probe first,
            // with a one-byte buffer, so no value is copied out.
            char probe[1];
            r = _credvault_getdata(utils, params->conn, who.c_str(), params->realm, name, probe,
                                   sizeof probe, nullptr);
            explicit_bzero(probe, sizeof probe);
            // MECHKIT_TOO_SMALL also proves that a value exists. The null data pointer then means
            // erase, unlike the "" with length 0 below, which stores an empty value.
            if (r == MECHKIT_OK || r == MECHKIT_TOO_SMALL)
                r = _credvault_putdata(utils, params->conn, who.c_str(), params->realm, name,
                                       nullptr, 0);
            if (r == MECHKIT_NO_USER) r = MECHKIT_OK;  // already gone
        } else if (pv->sizes[0] == 0) {
            r = _credvault_putdata(utils, params->conn, who.c_str(), params->realm, name, "", 0);
        } else {
            // Only the first value of a property is written.
            r = _credvault_putdata(utils, params->conn, who.c_str(), params->realm, name,
                                   pv->values[0], pv->sizes[0]);
        }
        if (r != MECHKIT_OK && result == MECHKIT_OK) result = r;
    }
    return result;
}

const mechkit_auxprop_plug AUXPROP_PLUGS[] = {{
    "credvault",
    0,
    nullptr,
    nullptr,
    credvault_lookup,
    credvault_store,
}};

}  // namespace

// Export and C linkage come from the declaration at the top. On failure *plugs and *count are left
// untouched.
int mechkit_auxprop_entries(const mechkit_utils *utils, const mechkit_auxprop_plug **plugs,
                            int *count) {
    if (!utils || !plugs || !count) return MECHKIT_BAD_ARGUMENT;
    // This copy of the access layer has its own check flag.
    int r = _sasl_check_db(utils, nullptr);
    if (r != MECHKIT_OK) {
        // No connection exists at load time, hence the null first argument.
        utils->log(nullptr, MECHKIT_LOG_ERROR, "credvault: the user database check failed");
        return r;
    }
    *plugs = AUXPROP_PLUGS;
    *count = 1;
    return MECHKIT_OK;
}
