#include "mechanisms.h"

#include "auth_getpwent.h"
#include "auth_krb5.h"
#include "auth_ldap.h"
#include "auth_pam.h"
#include "auth_rimap.h"
#include "auth_shadow.h"
#include "credgated_config.h"
#include "utils.h"

// The LDAP records are sized for the listener's largest field.
static_assert(LAK_REQ_VALUE_MAX == MAX_REQ_LEN);

namespace {
constexpr char CONF_OPTION[] = "FILE (without -O: " CREDGATED_CONF_FILE ")";
}

// Rows keep the order in which `-v` lists them; only built mechanisms appear.
const mech_entry mechanisms[] = {
    // clang-format off
    {"getpwent", nullptr, auth_getpwent},
    {"kerberos5", auth_krb5_init, auth_krb5, CONF_OPTION},
    {"pam", nullptr, auth_pam},
    {"rimap", auth_rimap_init, auth_rimap, "HOST[/PORT]"},
    {"shadow", auth_shadow_init, auth_shadow},
    {"ldap", auth_ldap_init, auth_ldap, CONF_OPTION},
    // clang-format on
    {nullptr, nullptr, nullptr},
};
