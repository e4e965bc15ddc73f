/*
 * Reads the command line, starts both sides of libmechkit with its own callbacks, and prints up to
 * three sections: auxprop, server and client. parse_options fills a settings object and a few
 * file-level pointers; the callbacks read those pointers, so parsing has to come before the
 * library is initialised. Each section collects the installed names, and the server and client
 * ones also open a connection, apply the requirements and ask what is still offered. Errors do not
 * travel back up: usage, fail and saslfail end the process with status 1, and the connections sit
 * at file level so that saslfail can release them.
 */
#include "mechscope.h"

#include <mechkit/mechkit.h>
#include <mechkit/plugin.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// mechscope_main adds at most six entries, the end marker included, so there is room to spare.
constexpr size_t N_CALLBACKS = 16;
// Never a real host: the connections are only asked what they would offer.
constexpr const char *PLACEHOLDER_SERVER = "mechscope.example.org";
constexpr const char *SERVICE = "test";

const char *progname = "mechscope";

// These three point into argv and are never freed. Null means the option was not given.
const char *sasl_mech = nullptr;
const char *auxprop_mech = nullptr;
const char *search_path = nullptr;
mechkit_conn *server_conn = nullptr;
mechkit_conn *client_conn = nullptr;

// getsubopt returns the index of the match, and parse_options relies on it: in the first two
// tables 0 is the first name and anything else the second. The casts are there because getsubopt
// wants char *const *.
char *const bit_subopts[] = {const_cast<char *>("min"), const_cast<char *>("max"), nullptr};
char *const ext_subopts[] = {const_cast<char *>("ssf"), const_cast<char *>("id"), nullptr};
char *const flag_subopts[] = {const_cast<char *>("noplain"),
                              const_cast<char *>("noactive"),
                              const_cast<char *>("nodict"),
                              const_cast<char *>("forwardsec"),
                              const_cast<char *>("noanonymous"),
                              const_cast<char *>("passcred"),
                              nullptr};
// In the order of flag_subopts.
constexpr std::array<unsigned, 6> FLAG_BITS = {MECHKIT_SEC_NOPLAIN,     MECHKIT_SEC_NOACTIVE,
                                               MECHKIT_SEC_NODICT,      MECHKIT_SEC_FORWARDSEC,
                                               MECHKIT_SEC_NOANONYMOUS, MECHKIT_SEC_PASSCRED};

// Also the answer to -h and -?, so asking for help ends with status 1 and prints to standard error
// like a mistake does.
[[noreturn]] void usage() {
    fprintf(stderr,
            "%s: Usage: %s [-a] [-s] [-c] [-b min=N,max=N] [-e ssf=N,id=ID] [-m MECHS] "
            "[-x AUXPROP_MECH] [-f FLAGS] [-i local=IP,remote=IP] [-p PATH]\n"
            "\t-a\tlist auxprop plugins\n"
            "\t-s\tlist server authentication (SASL) plugins\n"
            "\t-c\tlist client authentication (SASL) plugins\n"
            "\t-b ...\t#bits to use for encryption\n"
            "\t\tmin=N\tminumum #bits to use (1 => integrity)\n"
            "\t\tmax=N\tmaximum #bits to use\n"
            "\t-e ...\tassume external encryption\n"
            "\t\tssf=N\texternal mech provides N bits of encryption\n"
            "\t\tid=ID\texternal mech provides authentication id ID\n"
            "\t-m MECHS\tforce to use one of MECHS SASL mechanism\n"
            "\t-x AUXPROP_MECHS\tforce to use one of AUXPROP_MECHS auxprop plugins\n"
            "\t-f ...\tset security flags\n"
            "\t\tnoplain\t\tno plaintext password send during authentication\n"
            "\t\tnoactive\trequire security vs. active attacks\n"
            "\t\tnodict\t\trequire security vs. passive dictionary attacks\n"
            "\t\tforwardsec\trequire forward secrecy\n"
            "\t\tmaximum\t\trequire all security flags\n"
            "\t\tpasscred\tattempt to pass client credentials\n"
            "\t-p PATH\tcolon-separated search path for mechanisms\n",
            progname, progname);
    exit(1);
}

// A usage error caused by one value or flag: names it, then the usage text.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_because(const char *fmt, ...) {
    fprintf(stderr, "%s: ", progname);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    usage();
}

// For failures that carry no library result code; saslfail handles those that do.
[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "%s: %s\n", progname, what);
    exit(1);
}

// Either connection may still be null, as when initialisation fails or a section was not chosen,
// so each is tested first.
void free_conn() {
    if (server_conn) sasl_dispose(&server_conn);
    if (client_conn) sasl_dispose(&client_conn);
}

// The error text is printed before the connections and the library are shut down. sasl_done is
// called twice, as at the end of mechscope_main, which makes two init calls.
[[noreturn]] void saslfail(int why, const char *what) {
    fprintf(stderr, "%s: %s: %s", progname, what, sasl_errstring(why, nullptr, nullptr));
    fputc('\n', stderr);
    free_conn();
    sasl_done();
    sasl_done();
    exit(1);
}

extern "C" int sasl_my_log(void *, int level, const char *message) {
    if (!message) return MECHKIT_BAD_ARGUMENT;
    // Only two levels have a label of their own; a warning, for instance, is printed as "Other".
    const char *label = level == MECHKIT_LOG_ERROR    ? "Error"
                        : level == MECHKIT_LOG_NOTICE ? "Info"
                                                      : "Other";
    fprintf(stderr, "%s: SASL %s: %s\n", progname, label, message);
    return MECHKIT_OK;
}

// The context is the -p text that mechscope_main registered with this callback. The library gets
// that same pointer, which stays valid because it lies in argv.
extern "C" int getpath(void *context, const char **path) {
    if (!path) return MECHKIT_BAD_ARGUMENT;
    *path = static_cast<const char *>(context);
    return MECHKIT_OK;
}

extern "C" int mechscope_sasl_getopt(void *, const char *, const char *option, const char **result,
                                     unsigned *len) {
    // The plug-in name is ignored, so the -m list answers "mech_list" whoever asks, in any letter
    // case. Other options get MECHKIT_ERROR, meaning no answer from here.
    if (!option || strcasecmp(option, "mech_list") != 0) return MECHKIT_ERROR;
    if (result) *result = sasl_mech;
    // Without -m the reply is still MECHKIT_OK, with a null text and length 0.
    if (len) *len = sasl_mech ? static_cast<unsigned>(strlen(sasl_mech)) : 0;
    return MECHKIT_OK;
}

// Appends name to the space-separated list in *list (a malloc'ed text or
// null). Running out of memory ends the tool before the list is touched.
void collect(char **list, const char *name) {
    if (!name) return;
    if (!*list) {
        *list = strdup(name);
        if (!*list) fail("Out of memory collecting plug-in names");
        return;
    }
    // The two extra bytes are the space and the terminating null: "PLAIN" joined with "LOGIN"
    // needs 5 + 1 + 5 + 1 = 12 bytes.
    size_t old_len = strlen(*list), name_len = strlen(name);
    char *joined = static_cast<char *>(malloc(old_len + 1 + name_len + 1));
    if (!joined) fail("Out of memory collecting plug-in names");
    memcpy(joined, *list, old_len);
    joined[old_len] = ' ';
    // Copying name_len + 1 bytes brings the terminating null along from name.
    memcpy(joined + old_len + 1, name, name_len + 1);
    // The old text is released only now, after its bytes were copied into joined.
    free(*list);
    *list = joined;
}

// Called by auxprop_plugin_info. rock is the address of the section's list pointer, which collect
// replaces as the text grows. Stages other than MECHKIT_INFO_ITEM carry no plug-in to record and
// are skipped.
extern "C" void list_installed_auxprop_mechanisms(const mechkit_auxprop_info *info, int stage,
                                                  void *rock) {
    if (stage != MECHKIT_INFO_ITEM || !info || !info->plug) return;
    collect(static_cast<char **>(rock), info->plug->name);
}

// The server-side twin; it differs only in the info type, which the library's callback signature
// fixes.
extern "C" void list_installed_server_mechanisms(const mechkit_server_info *info, int stage,
                                                 void *rock) {
    if (stage != MECHKIT_INFO_ITEM || !info || !info->plug) return;
    collect(static_cast<char **>(rock), info->plug->name);
}

// The client-side twin, handed to sasl_client_plugin_info.
extern "C" void list_installed_client_mechanisms(const mechkit_client_info *info, int stage,
                                                 void *rock) {
    if (stage != MECHKIT_INFO_ITEM || !info || !info->plug) return;
    collect(static_cast<char **>(rock), info->plug->name);
}

// The callback list stores every function under one generic pointer type. The cast switches off
// the compiler's signature check, so the function must match what the library expects for the id
// it is added with.
template <typename F>
mechkit_cb_fn as_cb(F f) {
    return reinterpret_cast<mechkit_cb_fn>(f);
}

// Declares the name and password callbacks present, so client mechanisms
// that need them count as usable. The tool never starts an exchange; should
// anything ask all the same, it gets no answer rather than a wild jump.
extern "C" int placeholder(void *, int, const char **result, unsigned *len) {
    if (result) *result = nullptr;
    if (len) *len = 0;
    return MECHKIT_NO_CALLBACK;
}

// Builds the array handed to both init calls. It lives in mechscope_main's frame and so outlasts
// the library calls made there. The library finds the end by MECHKIT_CB_END, so that entry must be
// added last.
struct callback_list {
    std::array<mechkit_callback, N_CALLBACKS> entries{};
    size_t used = 0;
    void add(unsigned long id, mechkit_cb_fn fn, void *context) {
        // Checked before the write, so a full list ends the tool instead of running past the
        // array.
        if (used >= N_CALLBACKS) fail("Out of callback space; recompile with larger N_CALLBACKS");
        entries[used++] = mechkit_callback{id, fn, context};
    }
};

// What the options ask for. The defaults demand no minimum strength, put the maximum at the
// largest 32-bit value and list all three kinds; chosen records whether -a, -s or -c has already
// narrowed that.
struct settings {
    mechkit_security secprops{0, 0xffffffffu, 2048, 0, nullptr, nullptr};
    unsigned extssf = 0;
    const char *ext_authid = nullptr;
    bool list_auxprop = true, list_server = true, list_client = true, chosen = false;
};

// The names of table, comma-separated, for a message.
std::string names_of(char *const *table) {
    std::string out;
    // For bit_subopts this gives "min, max"; the loop stops at the table's closing null.
    for (char *const *n = table; *n; ++n) out += (out.empty() ? "" : ", ") + std::string(*n);
    return out;
}

// The next sub-option of text after option letter opt, which must (or must
// not) carry a value; a usage error names the one at fault.
int next_subopt(char opt, char **text, char *const *table, bool with_value, char **value) {
    const char *given = *text;  // getsubopt ends it at its comma
    // getsubopt cuts the text at the comma and moves *text past it. With "min=1,max=256", given
    // becomes "min=1", *value "1", *text "max=256" and the result 0. The text is changed in place,
    // so it cannot be read a second time.
    int i = getsubopt(text, table, value);
    if (i < 0) {
        if (opt == 'f' && strcmp(given, "maximum") == 0)
            usage_because("-f maximum: not supported; name the flags one by one");
        usage_because("-%c %s: not one of %s", opt, given, names_of(table).c_str());
    }
    // "min" leaves *value null and "min=" leaves it empty; both are refused, so number_value never
    // sees an empty text.
    if (with_value && (!*value || !**value))
        usage_because("-%c %s: needs a value (%s=%s)", opt, given, table[i],
                      strcmp(table[i], "id") == 0 ? "ID" : "N");
    if (!with_value && *value) usage_because("-%c %s: takes no value", opt, given);
    return i;
}

// value converted like atoi, as the option always was; a value that is not
// a plain decimal number of 32 bits is said to be taken as what it became.
unsigned number_value(const char *name, const char *value) {
    // atoi's result, without its undefined behaviour out of range.
    unsigned n = static_cast<unsigned>(static_cast<int>(strtol(value, nullptr, 10)));
    std::string_view v(value);
    // A sign counts as a non-digit: "-1" becomes 4294967295 and is reported as not a number.
    // "12abc" becomes 12 with the same message.
    bool digits = v.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits)
        fprintf(stderr, "%s: %s=%s: not a number, taken as %u\n", progname, name, value, n);
    else if (v.size() > 10 || strtoul(value, nullptr, 10) > 0xffffffffUL)
        fprintf(stderr, "%s: %s=%s: too large, taken as %u\n", progname, name, value, n);
    // The converted number is used even after a message; a bad value warns but does not stop the
    // tool.
    return n;
}

// The letters of the option string that take an argument.
constexpr const char *WITH_ARGUMENT = "bemfpx";

// The first of -a, -s and -c clears the default of listing everything; later ones only add. So -s
// -c lists server and client but not auxprop. which must point into s, and is set last so that the
// clearing cannot undo it.
void choose(settings &s, bool *which) {
    if (!s.chosen) s.list_auxprop = s.list_server = s.list_client = false;
    s.chosen = true;
    *which = true;
}

void parse_options(int argc, char **argv, settings &s) {
    // Silences getopt's own messages; the default case below words them instead.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "acshb:e:m:f:p:x:?")) != -1) {
        char *text = optarg, *value = nullptr;
        switch (c) {
            case 'a':
                choose(s, &s.list_auxprop);
                break;
            case 's':
                choose(s, &s.list_server);
                break;
            case 'c':
                choose(s, &s.list_client);
                break;
            case 'b':
                // Each next_subopt call moves text on, and the loop ends at the closing null. A
                // name given twice keeps its last value.
                while (*text) {
                    int i = next_subopt('b', &text, bit_subopts, true, &value);
                    unsigned n = number_value(bit_subopts[i], value);
                    if (i == 0)
                        s.secprops.min_strength = n;
                    else
                        s.secprops.max_strength = n;
                }
                break;
            case 'e':
                while (*text) {
                    // For id, value points into argv, so ext_authid needs no copy.
                    int i = next_subopt('e', &text, ext_subopts, true, &value);
                    if (i == 0)
                        s.extssf = number_value("ssf", value);
                    else
                        s.ext_authid = value;
                }
                break;
            case 'f':
                // Flags add up, both within one -f and across several: "noplain,nodict" sets two
                // bits. The index from next_subopt picks the bit, so FLAG_BITS and flag_subopts
                // must change together.
                while (*text)
                    s.secprops.flags |=
                        FLAG_BITS[next_subopt('f', &text, flag_subopts, false, &value)];
                break;
            case 'm':
                sasl_mech = optarg;
                break;
            case 'x':
                auxprop_mech = optarg;
                break;
            case 'p':
                search_path = optarg;
                break;
            case 'h':
                // No break is needed, since usage does not return.
                usage();
            default:
                // getopt answers '?' both for -? itself (optopt then 0) and
                // for a mistake (optopt: the letter at fault).
                if (optopt == 0 || optopt == '?') usage();
                // The test for 0 above matters here too, because strchr would find a 0 at the
                // string's terminating null. A final "-b" with nothing after it ends up here with
                // optopt 'b'.
                if (strchr(WITH_ARGUMENT, optopt)) usage_because("-%c: needs an argument", optopt);
                // i is not in the option string, so getopt reports it as unknown; this gives it a
                // message of its own, as the usage text still shows it.
                if (optopt == 'i') usage_because("-i: not supported");
                usage_because("-%c: unknown option", optopt);
        }
    }
    if (optind < argc) usage_because("%s: unexpected argument", argv[optind]);
}

// Names on standard error each directory of path (the -p text, or the
// environment's; source says which) that is missing or no directory.
void check_plugin_dirs(const char *source, const char *path) {
    // Only warns: a missing directory does not stop the tool, as the others in the path may still
    // hold plug-ins.
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // Without a further colon the rest becomes empty and the loop ends after this directory.
        // "/a::/b" yields "/a", an empty part that is skipped, and "/b".
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        struct stat st;
        // Gives 0 for a directory, errno when stat fails, and ENOTDIR for something that exists
        // but is another kind of file, so strerror can word each case.
        int err = stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        if (err)
            fprintf(stderr, "%s: plug-in directory %s (from %s): %s\n", progname, dir.c_str(),
                    source, strerror(err));
    }
}

// One body serves all three info types because it never looks at the info. rock is the address of
// the shared counter.
template <typename Info>
void count_plugin(const Info *, int stage, void *rock) {
    if (stage == MECHKIT_INFO_ITEM) ++*static_cast<int *>(rock);
}

// Says on standard error when the library found no plug-in of any kind; the
// listing goes on and shows "<none>".
void check_plugins_found(const char *source, const char *path) {
    // The three calls add to the same counter, so a single plug-in of any kind is enough to stay
    // silent.
    int count = 0;
    auxprop_plugin_info(nullptr, count_plugin<mechkit_auxprop_info>, &count);
    sasl_server_plugin_info(nullptr, count_plugin<mechkit_server_info>, &count);
    sasl_client_plugin_info(nullptr, count_plugin<mechkit_client_info>, &count);
    if (count > 0) return;
    // path is null when neither -p nor the environment named one.
    if (path)
        fprintf(stderr, "%s: no plug-in found in %s (from %s)\n", progname, path, source);
    else
        fprintf(stderr, "%s: no plug-in found in the built-in plug-in directory\n", progname);
}

// Applies the external layer and the requirements to a new connection.
void apply_properties(mechkit_conn *conn, const settings &s) {
    int r;
    // 0 stands for no external layer, so the property is left unset, also for an explicit ssf=0.
    if (s.extssf) {
        r = sasl_setprop(conn, MECHKIT_PROP_EXTERNAL_STRENGTH, &s.extssf);
        if (r != MECHKIT_OK) saslfail(r, "Setting external SSF");
    }
    if (s.ext_authid) {
        r = sasl_setprop(conn, MECHKIT_PROP_EXTERNAL_ID, s.ext_authid);
        if (r != MECHKIT_OK) saslfail(r, "Setting external authid");
    }
    // Set even when no option changed it, so the connection is judged by the defaults in settings.
    r = sasl_setprop(conn, MECHKIT_PROP_SECURITY, &s.secprops);
    if (r != MECHKIT_OK) saslfail(r, "Setting security properties");
}

// The usable mechanisms of conn; their count is returned.
int usable_mechanisms(mechkit_conn *conn, const settings &s, const char **text) {
    unsigned len = 0;
    int count = 0;
    // The names come back joined by single spaces, ready to print and, in server_section, to pass
    // on as a plug-in list. Failure ends the tool, so the count returned is always from a
    // successful call.
    int r = sasl_listmech(conn, s.ext_authid, nullptr, " ", nullptr, text, &len, &count);
    if (r != MECHKIT_OK) saslfail(r, "Listing SASL mechanisms");
    return count;
}

void print_installed(const char *heading, char *list) {
    printf(heading, list ? list : "<none>");
    free(list);
}

void auxprop_section() {
    char *list = nullptr;
    auxprop_plugin_info(nullptr, list_installed_auxprop_mechanisms, &list);
    print_installed("Installed and properly configured auxprop mechanisms are:\n%s\n", list);
    // Unlike the call above, this one passes no callback and is limited to the -x names, if given.
    auxprop_plugin_info(auxprop_mech, nullptr, nullptr);
}

// Shows everything installed first, then what the requirements leave. The order is fixed: the
// mechanisms can be asked for only once the connection exists, and the answer counts only after
// apply_properties.
void server_section(const settings &s) {
    char *list = nullptr;
    sasl_server_plugin_info(nullptr, list_installed_server_mechanisms, &list);
    print_installed("Installed and properly configured SASL (server side) mechanisms are:\n  %s\n",
                    list);
    int r = sasl_server_new(SERVICE, PLACEHOLDER_SERVER, nullptr, nullptr, nullptr, nullptr, 0,
                            &server_conn);
    // A missing connection is an error even if the call reported success; MECHKIT_ERROR then takes
    // the place of the success code in the message.
    if (r != MECHKIT_OK || !server_conn)
        saslfail(r != MECHKIT_OK ? r : MECHKIT_ERROR,
                 "Allocating sasl connection state (server side)");
    apply_properties(server_conn, s);
    const char *available = nullptr;
    if (usable_mechanisms(server_conn, s, &available) > 0) {
        printf("Available SASL (server side) mechanisms matching your criteria are:\n  %s\n",
               available);
        // Limited to the usable names just printed, not all the installed ones.
        sasl_server_plugin_info(available, nullptr, nullptr);
    } else {
        printf("No server side SASL mechanisms matching your criteria found\n");
    }
}

// Follows the same steps as server_section with the client calls, and keeps its connection in
// client_conn, so both can be open until free_conn runs.
void client_section(const settings &s) {
    char *list = nullptr;
    sasl_client_plugin_info(nullptr, list_installed_client_mechanisms, &list);
    print_installed("Installed and properly configured SASL (client side) mechanisms are:\n  %s\n",
                    list);
    int r =
        sasl_client_new(SERVICE, PLACEHOLDER_SERVER, nullptr, nullptr, nullptr, 0, &client_conn);
    if (r != MECHKIT_OK || !client_conn)
        saslfail(r != MECHKIT_OK ? r : MECHKIT_ERROR,
                 "Allocating sasl connection state (client side)");
    apply_properties(client_conn, s);
    const char *available = nullptr;
    if (usable_mechanisms(client_conn, s, &available) > 0) {
        printf("Available SASL (client side) mechanisms matching your criteria are:\n  %s\n",
               available);
        sasl_client_plugin_info(sasl_mech, nullptr, nullptr);
    } else {
        printf("No client side SASL mechanisms matching your criteria found\n");
    }
}

}  // namespace

// Sets the name for messages, parses, registers callbacks, initialises both sides, prints the
// chosen sections and shuts down. Parsing comes first because usage errors should end the tool
// before the library is touched, and because the callback list depends on -p.
int mechscope_main(int argc, char **argv) {
    if (argc >= 1 && argv && argv[0] && *argv[0]) {
        const char *slash = strrchr(argv[0], '/');
        progname = slash ? slash + 1 : argv[0];
    }
    settings s;
    parse_options(argc, argv, s);

    callback_list cbs;
    cbs.add(MECHKIT_CB_LOG, as_cb(sasl_my_log), nullptr);
    // Registered only with -p; otherwise the library is left to find its own path. The const_cast
    // only fits the context's type, as getpath does not write through it.
    if (search_path)
        cbs.add(MECHKIT_CB_PLUGIN_PATH, as_cb(getpath), const_cast<char *>(search_path));
    cbs.add(MECHKIT_CB_OPTION, as_cb(mechscope_sasl_getopt), nullptr);
    cbs.add(MECHKIT_CB_AUTH_NAME, as_cb(placeholder), nullptr);
    cbs.add(MECHKIT_CB_PASSWORD, as_cb(placeholder), nullptr);
    cbs.add(MECHKIT_CB_END, nullptr, nullptr);

    // The path the library searches, as far as the tool can tell.
    const char *env_path = secure_getenv(MECHKIT_PLUGIN_ENV);
    const char *path_source = search_path ? "-p" : MECHKIT_PLUGIN_ENV;
    // -p wins over the environment, and an empty variable counts as unset. With neither, path is
    // null and the directory check is skipped.
    const char *path = search_path ? search_path : env_path && *env_path ? env_path : nullptr;
    if (path) check_plugin_dirs(path_source, path);

    int r = sasl_client_init(cbs.entries.data());
    if (r != MECHKIT_OK) saslfail(r, "Initializing client side of libmechkit");
    r = sasl_server_init(cbs.entries.data(), "mechscope");
    if (r != MECHKIT_OK) saslfail(r, "Initializing server side of libmechkit");
    // Has to follow both init calls, since it asks the library what it has loaded.
    check_plugins_found(path_source, path);

    // The sections appear in this order whatever the order of the options.
    if (s.list_auxprop) auxprop_section();
    if (s.list_server) server_section(s);
    if (s.list_client) client_section(s);

    // Writes the listing out before the shutdown, so trouble there cannot hold it back.
    fflush(stdout);
    // Connections go before the library they belong to; then there is one sasl_done for each of
    // the two init calls.
    free_conn();
    sasl_done();
    sasl_done();
    return 0;
}
