/* Looks like a libmechkit plug-in but carries another revision marker, and
 * an entry point that must never be called. */
#include <stdlib.h>

const unsigned mechkit_plugin_abi = 0x4d4b00ffu;

int mechkit_server_entries(const void *utils, const void **plugs, int *count) {
    (void)utils; (void)plugs; (void)count;
    abort();
}
