/* A library another user plants in a shared folder under the name of one the splash or the starter
   needs: when any process loads it, its constructor leaves the marker file named by
   $ZOLM_PLANTED_MARKER. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void Planted(void) {
    const char *marker = getenv("ZOLM_PLANTED_MARKER");
    if (marker == NULL) return;
    int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}
