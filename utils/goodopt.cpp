/*
 * Supplies the callbacks and texts the password tools share. The library calls good_getopt for
 * options and good_log for messages; both read file-level state, so credvault_path and the name
 * set by goodopt_progname should be in place before the library starts.
 */
#include "goodopt.h"

#include <syslog.h>

#include <cstring>

const char *credvault_path = nullptr;

const mechkit_callback goodsasl_cb[] = {
    {MECHKIT_CB_OPTION, reinterpret_cast<mechkit_cb_fn>(good_getopt), nullptr},
    {MECHKIT_CB_LOG, reinterpret_cast<mechkit_cb_fn>(good_log), nullptr},
    {MECHKIT_CB_END, nullptr, nullptr},
};

namespace {
// Borrowed, not copied: it points into argv[0] or at the caller's fallback, which must outlive all
// logging.
const char *log_name = "";
}

extern "C" int good_log(void *, int level, const char *message) {
    int priority;
    switch (level) {
        case MECHKIT_LOG_ERROR:
        case MECHKIT_LOG_DENIED:
            priority = LOG_ERR;
            break;
        case MECHKIT_LOG_WARNING:
            priority = LOG_WARNING;
            break;
        case MECHKIT_LOG_NOTICE:
            priority = LOG_NOTICE;
            break;
        default:
            // Other levels are dropped, yet still reported to the library as handled.
            return MECHKIT_OK;
    }
    syslog(LOG_AUTH | priority, "%s", message);
    // Notices stop at the system log.
    if (priority != LOG_NOTICE) fprintf(stderr, "%s: %s\n", log_name, message);
    return MECHKIT_OK;
}

extern "C" int good_getopt(void *, const char *, const char *option, const char **result,
                           unsigned *len) {
    if (credvault_path && option && result && strcmp(option, "credvault_path") == 0) {
        *result = credvault_path;
        // The length leaves out the terminating null.
        if (len) *len = static_cast<unsigned>(strlen(credvault_path));
        return MECHKIT_OK;
    }
    return MECHKIT_ERROR;
}

const char *goodopt_progname(int argc, char **argv, const char *fallback) {
    if (argc < 1 || !argv || !argv[0] || !*argv[0]) return log_name = fallback;
    const char *slash = strrchr(argv[0], '/');
    return log_name = slash ? slash + 1 : argv[0];
}

void goodopt_print_notice(FILE *out) {
    fputs(
        "\nThis product includes software developed by the credgated project\n"
        "and its contributors (the credgated authors).\n\n",
        out);
}

void goodopt_print_version(FILE *out) {
    const char *implementation = nullptr;
    int version = 0;
    sasl_version(&implementation, &version);
    goodopt_print_notice(out);
    // One byte major, one byte minor, two bytes step: 0x0201001c prints as 2.1.28.
    unsigned v = static_cast<unsigned>(version);
    fprintf(out, "Built against SASL API version %u.%u.%u\nLibMechkit version %u.%u.%u by \"%s\"\n",
            MECHKIT_API_MAJOR, MECHKIT_API_MINOR, MECHKIT_API_STEP, (v >> 24) & 0xff,
            (v >> 16) & 0xff, v & 0xffff, implementation ? implementation : "");
}
