/*
 * Passes the command line to testcredgated_main and exits with its result.
 */
#include "testcredgated.h"

int main(int argc, char **argv) { return testcredgated_main(argc, argv); }
