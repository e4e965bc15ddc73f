// Daemon entry and its options: reads the command line, selects the
// mechanism, prepares the run directory, then hands over to the process
// model, the cache and the listener.
#pragma once

int credgated_main(int argc, char **argv);

void set_auth_mech(const char *name);
[[noreturn]] void show_version();
[[noreturn]] void show_usage(int status);
