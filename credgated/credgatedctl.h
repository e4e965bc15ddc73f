// The daemon's control tool: its counters and flushing its cache.
#pragma once

int credgatedctl_main(int argc, char **argv);
