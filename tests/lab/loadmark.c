// A library that does nothing but leave a mark: loading it creates the file $HOPWARDEN_LOAD_MARK names.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMark(void)
{
    const char *path = getenv("HOPWARDEN_LOAD_MARK");
    if (!path || !*path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}
