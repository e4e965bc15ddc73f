// What credroster2 and credscribe2 share: the option-lookup callback that
// answers "credvault_path", the callback list built on it, the program name
// and the attribution and version texts.
#pragma once

#include <mechkit/mechkit.h>

#include <cstdio>

// The user database path answered to the library; null answers nothing.
extern const char *credvault_path;
// The option lookup (identifier 1), the log lines below, then the list end.
extern const mechkit_callback goodsasl_cb[];

// The library's lines go to the system log as by default; the ones an
// administrator has to act on (errors, warnings) also to standard error
// after the tool's name (goodopt_progname's), so a failure says why where
// the command was typed. The library has escaped them already.
extern "C" int good_log(void *context, int level, const char *message);

// Answers "credvault_path" (exactly that name) when credvault_path is set.
extern "C" int good_getopt(void *context, const char *plugin_name, const char *option,
                           const char **result, unsigned *len);

// The text after the last "/" of argv0, or fallback without one; also the
// name good_log prints.
const char *goodopt_progname(int argc, char **argv, const char *fallback);
// The notice that opens usage and version texts.
void goodopt_print_notice(FILE *out);
// Notice, the interface version built against, and the library's version.
void goodopt_print_version(FILE *out);
