/* Loaded before the C library (LD_PRELOAD) into a program under test: every
   fsync fails as it does after a write the device could not take. */
#include <errno.h>

int fsync(int fd) {
    (void)fd;
    errno = EIO;
    return -1;
}

int fdatasync(int fd) {
    (void)fd;
    errno = EIO;
    return -1;
}
