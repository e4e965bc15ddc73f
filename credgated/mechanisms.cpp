#include "mechanisms.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth_getpwent.h"
#include "auth_shadow.h"
#include "credgated_config.h"
#include "trustpath.h"
#include "utils.h"

namespace {
constexpr char CONF_OPTION[] = "FILE (without -O: " CREDGATED_CONF_FILE ")";

// The module directory, relative to the executable's own directory as the
// install lays them out (the build tree mirrors it): a staged or moved
// install keeps finding its own modules, never anyone else's.
bool module_dir(std::string *dir, std::string *why) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        *why = "cannot find the executable (/proc/self/exe)";
        return false;
    }
    exe[n] = '\0';
    std::string d(exe, static_cast<size_t>(n));
    d.erase(d.rfind('/') + 1);
    *dir = d + CREDGATED_MODULE_RELDIR;
    return true;
}

bool mech_fail(const mech_entry *m, const std::string &path, const char *why) {
    logger(LOG_ERR, "mech_load", "cannot load mechanism %s from %s: %s", m->name, path.c_str(),
           why);
    return false;
}
}  // namespace

// Rows keep the order in which `-v` lists them; only built mechanisms appear.
mech_entry mechanisms[] = {
    // clang-format off
    {"getpwent", auth_getpwent_init, auth_getpwent},
    {"kerberos5", nullptr, nullptr, CONF_OPTION, "kerberos5.so"},
    {"pam", nullptr, nullptr, nullptr, "pam.so"},
    {"rimap", nullptr, nullptr, "HOST[/PORT]", "rimap.so"},
    {"shadow", auth_shadow_init, auth_shadow},
    {"ldap", nullptr, nullptr, CONF_OPTION, "ldap.so"},
    // clang-format on
    {nullptr, nullptr, nullptr},
};

bool mech_load(mech_entry *m) {
    std::string path, why;
    if (!module_dir(&path, &why)) return mech_fail(m, m->module, why.c_str());
    path.append("/").append(m->module);
    // Opening it runs its code: the file and its directory must be root's
    // or ours and writable by no one else, and so the way to them.
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return mech_fail(m, path, strerror(errno));
    std::string where;
    if (const char *untrusted = trustpath_untrusted(real, 2, true, &where)) {
        why = std::string("not trusted: ") + where + ": " + untrusted;
        return mech_fail(m, real, why.c_str());
    }
    // Bound in full now, before the forks; RTLD_LOCAL keeps the module's
    // libraries out of the others' way.
    void *handle = dlopen(real, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return mech_fail(m, real, dlerror());
    std::string symbol = std::string("credgated_mech_") + m->name;
    auto *funcs = static_cast<const mech_funcs *>(dlsym(handle, symbol.c_str()));
    if (!funcs || !funcs->verify) {
        why = "no " + symbol + " in the module";
        return mech_fail(m, real, why.c_str());
    }
    m->init = funcs->init;
    m->verify = funcs->verify;
    return true;
}
