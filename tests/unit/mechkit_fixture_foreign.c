/* A shared object that is not a libmechkit plug-in. When it is loaded its
 * constructor leaves a file named by $MECHKIT_FOREIGN_TOUCH, so a test sees
 * whether the loader ever opened it. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void foreign_loaded(void) {
    const char *path = getenv("MECHKIT_FOREIGN_TOUCH");
    if (!path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) close(fd);
}

int foreign_entry(void) { return 42; }
