/*
 * Provides main, which passes its arguments to mechscope_main and returns its status.
 */
#include "mechscope.h"

int main(int argc, char **argv) { return mechscope_main(argc, argv); }
