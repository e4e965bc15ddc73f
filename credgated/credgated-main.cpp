#include "credgated-main.h"

int credgated_main(int, char **) { return 1; }
