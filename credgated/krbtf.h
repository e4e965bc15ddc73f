// Name of the credential cache that each Kerberos verification uses: an
// in-memory cache private to the serving process.
#pragma once

#include <cstddef>

// Records the cache name; returns 0.
int krbtf_init();

// Copies the NUL-terminated name into buf. Returns 0, or -1 when it does not
// fit (any buffer of 9 bytes or more holds it) or krbtf_init has not run.
int krbtf_name(char *buf, size_t size);
