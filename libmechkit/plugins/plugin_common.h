// Header-only so that plug-ins which link nothing else can share it.
#pragma once

#include <mechkit/plugin.h>

#include <cstddef>

// Hands the loader a plug-in's table of mechanisms, its size taken from the
// array so the count cannot drift from the table.
template <class Plug, std::size_t N>
int mk_entries(const Plug (&table)[N], const Plug **plugs, int *count) {
    if (!plugs || !count) return MECHKIT_BAD_ARGUMENT;
    *plugs = table;
    *count = static_cast<int>(N);
    return MECHKIT_OK;
}
