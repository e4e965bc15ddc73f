// Shadow-file mechanism: the account must exist in the password database, the
// password must match the shadow hash, and neither the account nor the
// password may have expired.
#pragma once

// Start-up check: warns through logger (the system log, and standard error
// while it is kept) when no shadow entry at all can be read by this process,
// with the shadow file's own error. Always 0: the daemon still starts.
int auth_shadow_init();

// Returns a malloc'd verdict ("OK" or "NO <reason>") that the caller frees;
// null only when the verdict cannot be allocated. Service and realm are unused.
char *auth_shadow(const char *login, const char *password, const char *service, const char *realm);
