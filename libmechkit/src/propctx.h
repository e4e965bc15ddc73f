// Property contexts: named properties with values, which may be secrets
// (every value is wiped before it is freed).
#pragma once

#include <mechkit/mechkit.h>

// True when the property of that name is in the context.
bool mechkit_prop_has(mechkit_propset *ctx, const char *name);
