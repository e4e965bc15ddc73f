#include "mechanisms.h"

#include "auth_getpwent.h"

// Rows keep the order in which `-v` lists them; only built mechanisms appear.
const mech_entry mechanisms[] = {
    {"getpwent", nullptr, auth_getpwent},
    {nullptr, nullptr, nullptr},
};
