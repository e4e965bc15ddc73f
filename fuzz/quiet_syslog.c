/* Linked into every fuzz target: the system-log calls of the code under test
 * go nowhere, so millions of inputs never reach the host's log. The program's
 * own definitions win over the C library's, in its libraries too (exported). */
#include <stdarg.h>
#include <syslog.h>

void openlog(const char *ident, int option, int facility) {
    (void)ident;
    (void)option;
    (void)facility;
}
void closelog(void) {}
int setlogmask(int mask) {
    (void)mask;
    return 0xff;
}
void vsyslog(int pri, const char *fmt, va_list ap) {
    (void)pri;
    (void)fmt;
    (void)ap;
}
void syslog(int pri, const char *fmt, ...) {
    (void)pri;
    (void)fmt;
}
void __vsyslog_chk(int pri, int flag, const char *fmt, va_list ap) {
    (void)pri;
    (void)flag;
    (void)fmt;
    (void)ap;
}
void __syslog_chk(int pri, int flag, const char *fmt, ...) {
    (void)pri;
    (void)flag;
    (void)fmt;
}
