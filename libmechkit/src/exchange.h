// Mechanism choice and exchanges (listmech, start, step), password setting,
// and the auxiliary-property requests, lookups and stores of a connection.
#pragma once
// Everything here is public interface, declared in mechkit/mechkit.h.
#include <mechkit/mechkit.h>
