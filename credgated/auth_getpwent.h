// Password-database mechanism: getpwnam + crypt(3).
#pragma once

char *auth_getpwent(const char *login, const char *password, const char *service,
                    const char *realm);
