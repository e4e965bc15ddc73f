// mechscope: lists the auxprop, server and client plug-ins libmechkit finds,
// and the mechanisms that stay usable under given security requirements.
#pragma once

// The whole program; returns its exit status. Usage errors and library
// failures end the process with status 1 from inside.
int mechscope_main(int argc, char **argv);
