/* Built by the install test against the installed headers and library only,
 * as a C program: lists the server and auxprop plug-ins the library finds. */
#include <mechkit/mechkit.h>
#include <mechkit/plugin.h>
#include <stdio.h>

static void server_item(const mechkit_server_info *info, int stage, void *rock) {
    (void)rock;
    if (stage == MECHKIT_INFO_ITEM) printf("server %s\n", info->plug->name);
}

static void auxprop_item(const mechkit_auxprop_info *info, int stage, void *rock) {
    (void)rock;
    if (stage == MECHKIT_INFO_ITEM) printf("auxprop %s\n", info->plug->name);
}

int main(void) {
    int r = sasl_server_init(NULL, "probe");
    if (r != MECHKIT_OK) {
        fprintf(stderr, "init: %s\n", sasl_errstring(r, NULL, NULL));
        return 1;
    }
    sasl_server_plugin_info(NULL, server_item, NULL);
    auxprop_plugin_info(NULL, auxprop_item, NULL);
    sasl_done();
    return 0;
}
