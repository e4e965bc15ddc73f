/*
 * Finds plug-in objects in a colon-separated list of directories, opens those that pass the checks
 * and adds their mechanism and auxiliary-property records to the lists in mechkit_state. A load
 * runs from the path list through each directory to each file, and then to one registration call
 * per requested kind. The registered entries point into the opened objects and into the
 * mechkit_loaded nodes, so both must stay alive until unloading has released and cleared the
 * entries. The report functions at the end read the same lists and load nothing themselves.
 */
#include "loader.h"

#include "core.h"
#include "credgated_config.h"
#include "trustpath.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The size test comes first because a tail longer than s would make the subtraction wrap round and
// substr throw.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Our naming: the prefix, something, the suffix. Checked before dlopen, since
// opening another library's plug-in would already run its code.
bool is_our_name(std::string_view name) {
    constexpr std::string_view prefix = MECHKIT_PLUGIN_PREFIX;
    constexpr std::string_view suffix = MECHKIT_PLUGIN_SUFFIX;
    // The strict comparison demands at least one character between prefix and suffix, so a name
    // made of just the two is refused.
    return name.size() > prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
           ends_with(name, suffix);
}

// Asks the application's callback for the search path and falls back to the default directory when
// there is no callback, it fails or it leaves path null. The result is copied into a string, so
// the callback's buffer is not needed after the return. An empty string from the callback is kept
// as it is and leads to no directory being scanned.
std::string plugin_path() {
    mechkit_cb_fn proc;
    void *context;
    const char *path = nullptr;
    if (mechkit_find_callback(nullptr, MECHKIT_CB_PLUGIN_PATH, &proc, &context) == MECHKIT_OK &&
        reinterpret_cast<mechkit_plugin_path_fn>(proc)(context, &path) == MECHKIT_OK && path)
        return path;
    return mechkit_default_plugin_dir();
}

// Opening a plug-in runs its code, so it must be one that only root or this
// user could have put there: its real path, the file and its directory owned
// by either and writable by no one else, the directories above writable by
// others only when sticky. strict is 2 for a file, 1 for a directory. Logs
// and returns false otherwise; *real gets the resolved path.
bool trusted(const std::string &path, int strict, const char *what, std::string *real) {
    char buf[PATH_MAX];
    // *real stays untouched on this return. A file that cannot be resolved is refused here, while
    // a directory goes on to the caller's opendir.
    if (!realpath(path.c_str(), buf)) return strict == 1;  // opendir reports it
    *real = buf;
    std::string where;
    const char *why = trustpath_untrusted(*real, strict, true, &where);
    if (!why) return true;
    mechkit_log(nullptr, MECHKIT_LOG_ERROR, "skipping %s%s: not trusted: %s: %s", what,
                path.c_str(), where.c_str(), why);
    return false;
}

// Lets the application veto a single file. With no callback installed every file is allowed; with
// one, any result other than MECHKIT_OK refuses it. The callback sees the path as built from
// directory and file name, not the resolved one.
bool file_allowed(const std::string &path) {
    mechkit_cb_fn proc;
    void *context;
    if (mechkit_find_callback(nullptr, MECHKIT_CB_CHECK_FILE, &proc, &context) != MECHKIT_OK)
        return true;
    return reinterpret_cast<mechkit_check_file_fn>(proc)(context, path.c_str(),
                                                         MECHKIT_FILE_PLUGIN) == MECHKIT_OK;
}

// Compares the path text as scan_dir built it, so the same object reached through another spelling
// or a link does not match. Returns null when nothing matches.
mechkit_loaded *find_loaded(const std::string &path) {
    for (mechkit_loaded *l : mechkit_state.loaded)
        if (l->path == path) return l;
    return nullptr;
}

// Ignores case, so "PLAIN" and "plain" count as the same mechanism and the one registered first
// stays.
template <typename Entry>
bool name_taken(const std::vector<Entry> &list, const char *name) {
    for (const Entry &e : list)
        if (strcasecmp(e.plug->name, name) == 0) return true;
    return false;
}

// The overloads let register_plugs pick the right test from the record type. The null test on the
// name must precede the look at its first character. Records that pass can have their name
// compared and printed without further checks; members not tested here, such as release, may be
// null and are checked where they are used.
bool complete(const mechkit_server_plug *p) { return p->name && *p->name && p->start && p->step; }
bool complete(const mechkit_client_plug *p) { return p->name && *p->name && p->start && p->step; }
// A lookup is the one function required here. A null store is accepted, and the plug-in report
// shows it as not storing properties.
bool complete(const mechkit_auxprop_plug *p) { return p->name && *p->name && p->lookup; }

// Calls one entry point of an opened object and registers the records it
// returns in list (kind names them in log lines). Mechanisms are unique by
// name, so a second one of a name is skipped; auxprop plug-ins may repeat.
// True when at least one record was taken.
template <typename Plug, typename EntryFn, typename Entry>
bool register_plugs(void *handle, const mechkit_loaded *obj, const char *symbol, const char *kind,
                    bool unique_names, std::vector<Entry> &list) {
    auto init = reinterpret_cast<EntryFn>(dlsym(handle, symbol));
    // An object need not offer every kind, so a missing entry point is not logged; it just yields
    // no records.
    if (!init) return false;
    const Plug *plugs = nullptr;
    int count = 0;
    int r = init(&mechkit_utils_record, &plugs, &count);
    // Success with a null array counts as failure too, since the loop below would read through it.
    // A count of zero with a valid array passes and simply takes nothing.
    if (r != MECHKIT_OK || !plugs || count < 0) {
        mechkit_log(nullptr, MECHKIT_LOG_ERROR, "plug-in %s: %s entry failed: %s",
                    obj->path.c_str(), kind, sasl_errstring(r, nullptr, nullptr));
        return false;
    }
    bool took = false;
    for (int i = 0; i < count; ++i) {
        // The record is not copied: p points into the array the plug-in returned, so the entry is
        // valid only while the object stays open.
        const Plug *p = &plugs[i];
        if (!complete(p)) {
            mechkit_log(nullptr, MECHKIT_LOG_ERROR, "plug-in %s: incomplete %s record skipped",
                        obj->path.c_str(), kind);
            continue;
        }
        // The list already holds the records taken earlier in this loop, so a duplicate within one
        // object is caught as well as one from another file.
        if (unique_names && name_taken(list, p->name)) {
            mechkit_log(nullptr, MECHKIT_LOG_NOTICE,
                        "plug-in %s: %s mechanism %s already loaded, skipped", obj->path.c_str(),
                        kind, p->name);
            continue;
        }
        // The entry borrows the path string of obj. That works because obj is a separate heap
        // node, whose address stays the same when the vector of loaded pointers grows.
        list.push_back({p, &obj->path});
        took = true;
    }
    return took;
}

// Names are compared within the server list alone, so an object may register a server and a client
// mechanism of the same name.
bool register_server(void *handle, const mechkit_loaded *obj) {
    return register_plugs<mechkit_server_plug, mechkit_server_entries_fn>(
        handle, obj, MECHKIT_SERVER_ENTRY, "server", true, mechkit_state.server_plugs);
}

bool register_client(void *handle, const mechkit_loaded *obj) {
    return register_plugs<mechkit_client_plug, mechkit_client_entries_fn>(
        handle, obj, MECHKIT_CLIENT_ENTRY, "client", true, mechkit_state.client_plugs);
}

bool register_auxprop(void *handle, const mechkit_loaded *obj) {
    return register_plugs<mechkit_auxprop_plug, mechkit_auxprop_entries_fn>(
        handle, obj, MECHKIT_AUXPROP_ENTRY, "auxprop", false, mechkit_state.auxprop_plugs);
}

// Takes one file through its checks in order: regular file, ownership and permissions, the
// application's consent, then opening and the revision marker. Only after these are the entry
// points for the bits in kinds called. Each failure drops this file alone, and the scan goes on
// with the next. A path that is already loaded reuses its handle, so a later call for another kind
// adds records without a second dlopen.
void load_file(const std::string &path, unsigned kinds) {
    struct stat st;
    // stat follows links, so a link to a regular file passes here and is resolved in the next
    // step.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        mechkit_log(nullptr, MECHKIT_LOG_NOTICE, "skipping %s: not a regular file", path.c_str());
        return;
    }
    std::string real;
    if (!trusted(path, 2, "", &real)) return;
    if (!file_allowed(path)) {
        mechkit_log(nullptr, MECHKIT_LOG_NOTICE, "skipping %s: refused by the application",
                    path.c_str());
        return;
    }
    mechkit_loaded *known = find_loaded(path);
    // The path checked, not the name, which a link may point elsewhere by now.
    void *handle = known ? known->handle : dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Calling dlerror clears the pending message, so it is read once and kept; it may also be
        // null.
        const char *why = dlerror();
        mechkit_log(nullptr, MECHKIT_LOG_ERROR, "unable to load plug-in %s: %s", path.c_str(),
                    why ? why : "unknown error");
        return;
    }
    if (!known) {
        // dlsym gives the address of the marker variable, hence the dereference below. It is read
        // before any entry point is called, because a plug-in of another revision may lay out its
        // records differently. A known object passed this test when it was first opened.
        const auto *marker = static_cast<const unsigned *>(dlsym(handle, MECHKIT_PLUGIN_MARKER));
        if (!marker || *marker != MECHKIT_PLUGIN_ABI) {
            if (marker)
                mechkit_log(nullptr, MECHKIT_LOG_ERROR,
                            "skipping %s: plug-in revision %#x, this library needs %#x",
                            path.c_str(), *marker, MECHKIT_PLUGIN_ABI);
            else
                mechkit_log(nullptr, MECHKIT_LOG_ERROR,
                            "skipping %s: not a libmechkit plug-in (no version marker)",
                            path.c_str());
            dlclose(handle);
            return;
        }
    }
    mechkit_loaded *obj = known;
    if (!obj) {
        obj = new mechkit_loaded{path, handle};
        // The node goes into the state before registration, since the entries made next point at
        // its path.
        mechkit_state.loaded.push_back(obj);
    }
    bool took = false;
    if (kinds & MECHKIT_LOAD_SERVER) took |= register_server(handle, obj);
    if (kinds & MECHKIT_LOAD_CLIENT) took |= register_client(handle, obj);
    if (kinds & MECHKIT_LOAD_AUXPROP) took |= register_auxprop(handle, obj);
    if (took) mechkit_log(nullptr, MECHKIT_LOG_DETAIL, "loaded plug-in %s", path.c_str());
    // Records of another kind may be asked for later (the client side, say);
    // an object that gave nothing is closed until then.
    if (!took && !known) {
        // The new node is still the last element, and since no record was taken no entry refers to
        // its path, so it can be removed and deleted before the handle is closed.
        mechkit_state.loaded.pop_back();
        delete obj;
        dlclose(handle);
    }
}

void scan_dir(const std::string &dir, unsigned kinds) {
    std::string real;
    if (!trusted(dir, 1, "plug-in directory ", &real)) return;
    DIR *d = opendir(dir.c_str());
    if (!d) {
        mechkit_log(nullptr, MECHKIT_LOG_NOTICE, "cannot open plug-in directory %s: %s",
                    dir.c_str(), strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (!is_our_name(n)) {
            // Files that look like shared objects, such as "libfoo.so" or "libfoo.so.3", get a log
            // line to help find a misnamed plug-in. Other files are passed over silently.
            if (ends_with(n, ".so") || n.find(".so.") != std::string_view::npos)
                mechkit_log(nullptr, MECHKIT_LOG_DETAIL,
                            "ignoring %s/%s: not named as a libmechkit plug-in", dir.c_str(),
                            e->d_name);
            continue;
        }
        // The name is copied because the next readdir may overwrite the entry that n views.
        names.emplace_back(n);
    }
    closedir(d);
    // readdir gives no fixed order. Since the first mechanism of a name wins, sorting makes the
    // winner the same on every run: the file whose name sorts first.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) load_file(dir + "/" + n, kinds);
}

}  // namespace

// Derives the directory from where the library itself lies, so an installation moved as a whole
// still finds its plug-ins. The compiled-in MECHKIT_PLUGIN_DIR is used when no relative part is
// configured or the location cannot be determined. The static string is computed on the first
// call, and the returned pointer stays valid because the string is never changed.
const char *mechkit_default_plugin_dir() {
    static const std::string dir = [] {
        constexpr std::string_view rel = MECHKIT_PLUGIN_RELDIR;
        Dl_info info;
        // dladdr names the object that contains this very function, which is the library, or the
        // program when the code is linked into it statically.
        if (rel.empty() || !dladdr(reinterpret_cast<void *>(&mechkit_default_plugin_dir), &info) ||
            !info.dli_fname)
            return std::string(MECHKIT_PLUGIN_DIR);
        char *real = realpath(info.dli_fname, nullptr);
        if (!real) return std::string(MECHKIT_PLUGIN_DIR);
        std::string lib(real);
        free(real);
        size_t slash = lib.rfind('/');
        if (slash == std::string::npos) return std::string(MECHKIT_PLUGIN_DIR);
        // The slash is kept, so with the library at /opt/x/lib/libm.so and a relative part of
        // "plugs" the result is /opt/x/lib/plugs.
        return lib.substr(0, slash + 1) + std::string(rel);
    }();
    return dir.c_str();
}

// Directories are scanned in the order listed, so a mechanism in an earlier one wins over the same
// name in a later one.
void mechkit_loader_load(unsigned kinds) {
    std::string path = plugin_path();
    mechkit_log(nullptr, MECHKIT_LOG_DETAIL, "looking for plug-ins in %s", path.c_str());
    size_t start = 0;
    // Empty parts are skipped. For "/a::/b", of size 6, start 0 and end 2 scan "/a", start 3 and
    // end 3 scan nothing, start 4 and end 6 scan "/b", and start 7 ends the loop. The <= lets an
    // empty path run once, harmlessly.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) scan_dir(path.substr(start, end - start), kinds);
        start = end + 1;
    }
}

// The order matters: the release functions and the records holding them live in the plug-in
// objects, so all are called before the first dlclose. The lists are cleared next, as their
// entries point at records and paths about to vanish. Afterwards the state is empty and a new load
// starts afresh. Release runs once per registered record, not once per object.
void mechkit_loader_unload_all() {
    for (const auto &e : mechkit_state.server_plugs)
        if (e.plug->release) e.plug->release(e.plug->plugin_state, &mechkit_utils_record);
    for (const auto &e : mechkit_state.client_plugs)
        if (e.plug->release) e.plug->release(e.plug->plugin_state, &mechkit_utils_record);
    for (const auto &e : mechkit_state.auxprop_plugs)
        if (e.plug->release) e.plug->release(e.plug->plugin_state, &mechkit_utils_record);
    mechkit_state.server_plugs.clear();
    mechkit_state.client_plugs.clear();
    mechkit_state.auxprop_plugs.clear();
    for (mechkit_loaded *l : mechkit_state.loaded) {
        dlclose(l->handle);
        delete l;
    }
    mechkit_state.loaded.clear();
}

// ---- Plug-in reports ----

namespace {

// "/usr/lib/a.so" gives "a.so"; a path without a slash comes back whole.
std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string feature_text(unsigned f) {
    std::string out;
    // Adds the separator only when something is already there, so client-first and no-authz
    // together give "client-first, no-authz". Bits without a name here do not show up in the text.
    auto add = [&](unsigned bit, const char *name) {
        if (f & bit) out += out.empty() ? name : std::string(", ") + name;
    };
    add(MECHKIT_FEAT_CLIENT_FIRST, "client-first");
    add(MECHKIT_FEAT_SERVER_FIRST, "server-first");
    add(MECHKIT_FEAT_NO_AUTHZ, "no-authz");
    return out.empty() ? "none" : out;
}

std::string security_text(unsigned f) {
    std::string out;
    auto add = [&](unsigned bit, const char *name) {
        if (f & bit) out += out.empty() ? name : std::string(", ") + name;
    };
    add(MECHKIT_SEC_NOPLAIN, "noplain");
    add(MECHKIT_SEC_NOACTIVE, "noactive");
    add(MECHKIT_SEC_NODICT, "nodict");
    add(MECHKIT_SEC_FORWARDSEC, "forwardsec");
    add(MECHKIT_SEC_NOANONYMOUS, "noanonymous");
    add(MECHKIT_SEC_PASSCRED, "passcred");
    add(MECHKIT_SEC_MUTUAL_AUTH, "mutual");
    return out.empty() ? "none" : out;
}

// Names of the callbacks a client mechanism needs, so a user can see why it
// is not offered.
std::string needs_text(const unsigned long *needs) {
    std::string out;
    for (const unsigned long *id = needs; id && *id != MECHKIT_CB_END; ++id) {
        if (!out.empty()) out += ", ";
        switch (*id) {
            case MECHKIT_CB_AUTH_NAME:
                out += "authentication name";
                break;
            case MECHKIT_CB_PASSWORD:
                out += "password";
                break;
            default: {
                char num[24];
                snprintf(num, sizeof num, "callback %#lx", *id);
                out += num;
            }
        }
    }
    return out.empty() ? "none" : out;
}

void print_mech(const char *kind, const std::string &file, const char *name, unsigned features,
                unsigned sec, unsigned ssf) {
    printf(
        "Plug-in \"%s\": %s mechanism %s\n\tfeatures: %s\n\tsecurity flags: %s\n"
        "\tmaximum strength: %u\n",
        base_name(file).c_str(), kind, name, feature_text(features).c_str(),
        security_text(sec).c_str(), ssf);
}

void print_details(const mechkit_server_entry &e) {
    print_mech("server", *e.file, e.plug->name, e.plug->features, e.plug->offers, e.plug->strength);
}

void print_details(const mechkit_client_entry &e) {
    print_mech("client", *e.file, e.plug->name, e.plug->features, e.plug->offers, e.plug->strength);
    printf("\tneeds callbacks: %s\n", needs_text(e.plug->needs).c_str());
}

}  // namespace

namespace {
// Reports the mechanism plug-ins of list (named ones only, when names is
// given) to fn in stages, or prints them when fn is null.
template <typename Info, typename InfoFn, typename Entry>
int mech_plugin_info(const char *names, InfoFn fn, void *rock, const std::vector<Entry> &list) {
    if (fn) fn(nullptr, MECHKIT_INFO_BEGIN, rock);
    for (const auto &e : list) {
        if (names && !mechkit_name_in_list(names, e.plug->name)) continue;
        if (fn) {
            // The info lives on the stack for this one call, so a callback that wants to keep it
            // must copy it.
            Info info{e.file->c_str(), e.plug};
            fn(&info, MECHKIT_INFO_ITEM, rock);
        } else {
            // The entry type selects the overload, and the client one adds the line on needed
            // callbacks.
            print_details(e);
        }
    }
    if (fn) fn(nullptr, MECHKIT_INFO_END, rock);
    return MECHKIT_OK;
}
}  // namespace

extern "C" int sasl_server_plugin_info(const char *names, mechkit_server_info_fn fn, void *rock) {
    return mech_plugin_info<mechkit_server_info>(names, fn, rock, mechkit_state.server_plugs);
}

extern "C" int sasl_client_plugin_info(const char *names, mechkit_client_info_fn fn, void *rock) {
    return mech_plugin_info<mechkit_client_info>(names, fn, rock, mechkit_state.client_plugs);
}

// Follows the same stages as the mechanism reports but has its own printed form, showing store
// support in place of features and strength. Since auxprop names may repeat, one name in names can
// report several plug-ins.
extern "C" int auxprop_plugin_info(const char *names, mechkit_auxprop_info_fn fn, void *rock) {
    if (fn) fn(nullptr, MECHKIT_INFO_BEGIN, rock);
    for (const auto &e : mechkit_state.auxprop_plugs) {
        if (names && !mechkit_name_in_list(names, e.plug->name)) continue;
        if (fn) {
            mechkit_auxprop_info info{e.file->c_str(), e.plug};
            fn(&info, MECHKIT_INFO_ITEM, rock);
        } else {
            printf("Plug-in \"%s\": auxprop %s\n\tstores properties: %s\n",
                   base_name(*e.file).c_str(), e.plug->name, e.plug->store ? "yes" : "no");
        }
    }
    if (fn) fn(nullptr, MECHKIT_INFO_END, rock);
    return MECHKIT_OK;
}
