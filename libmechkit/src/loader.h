// Plug-in discovery: the search path, the checks that a file is one of ours
// before and after it is opened, the registry of loaded records, and the
// plug-in reports.
// Tied to core both ways: it fills core's global record, and core's
// init and done run it.
#pragma once

constexpr unsigned MECHKIT_LOAD_SERVER = 1;
constexpr unsigned MECHKIT_LOAD_CLIENT = 2;
constexpr unsigned MECHKIT_LOAD_AUXPROP = 4;

// Scans every directory of the plug-in path and registers the records of the
// given kinds. Files that are not ours, or broken, are skipped with a log line.
void mechkit_loader_load(unsigned kinds);
// Releases every record and closes every shared object.
void mechkit_loader_unload_all();

// The directory searched when neither the application nor the environment
// names one: beside the library itself when configured so (the install can
// be moved), else the build-time directory. Valid for the process's life.
const char *mechkit_default_plugin_dir();
