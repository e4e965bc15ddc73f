// The daemon's test client: one request per connection, prints the outcome.
#pragma once

#include <sys/types.h>

#include <cstddef>

int testcredgated_main(int argc, char **argv);
// 0 when the reply begins "OK", -1 otherwise (printed on stdout/stderr).
int credgated_verify_password(const char *path, const char *user, const char *password,
                              const char *service, const char *realm);
// Exactly count bytes, retrying EINTR/EAGAIN; count or -1.
ssize_t retry_read(int fd, void *buf, size_t count);
