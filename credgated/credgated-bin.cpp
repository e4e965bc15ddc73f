/*
 * Passes the command line to credgated_main and returns its status.
 */
#include "credgated-main.h"

int main(int argc, char **argv) { return credgated_main(argc, argv); }
