/*
 * Runs credscribe_main, which returns only 0; its failures exit the process directly.
 */
#include "credscribe.h"

int main(int argc, char **argv) { return credscribe_main(argc, argv); }
