#include "credgatedctl.h"

int main(int argc, char **argv) { return credgatedctl_main(argc, argv); }
