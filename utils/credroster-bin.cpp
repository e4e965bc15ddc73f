/*
 * Hands the command line to credroster_main and exits with its result.
 */
#include "credroster.h"

int main(int argc, char **argv) { return credroster_main(argc, argv); }
