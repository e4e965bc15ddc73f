// Password-database mechanism: getpwnam + crypt(3).
#pragma once

// Start-up check: warns through logger when accounts of the password database
// carry "x" (their hash in the shadow file, which this mechanism never reads)
// and a shadow file exists. Always 0: the daemon still starts.
int auth_getpwent_init();

char *auth_getpwent(const char *login, const char *password, const char *service,
                    const char *realm);
