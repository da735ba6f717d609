/*
 * The floor of the USB benchmark: a raw read() loop on a hidraw node, one line per input
 * report ("<input lines>"), flushed at once. What any receiver of the same reports through
 * the same node cannot beat.
 *
 *   kestrum_usb_floor /dev/hidraw0 COUNT TIMEOUT_MS
 */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: kestrum_usb_floor NODE COUNT TIMEOUT_MS\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    const long count = atol(argv[2]);
    const int timeout_ms = atoi(argv[3]);
    unsigned char report[64];
    for (long received = 0; received < count;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        const ssize_t n = read(fd, report, sizeof report);
        if (n < 4) break;
        printf("%u\n", report[3]);
        fflush(stdout);
        ++received;
    }
    close(fd);
    return 0;
}
