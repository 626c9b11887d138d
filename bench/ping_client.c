/* Ping round trips on one pipe connection, without an interpreter in the
 * way: prints p50 and p99 in microseconds. Usage: ping_client SOCKET COUNT */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int read_exact(int fd, void* buf, size_t n) {
    for (size_t done = 0; done < n;) {
        ssize_t r = read(fd, (char*)buf + done, n - done);
        if (r <= 0) return -1;
        done += (size_t)r;
    }
    return 0;
}

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int count = atoi(argv[2]), warm = 50;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    struct timeval limit = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return perror("connect"), 1;
    unsigned char ready = 0;
    if (read_exact(fd, &ready, 1) != 0 || ready != 1) return fprintf(stderr, "no ready byte\n"), 1;
    const char payload[] = "{\"version\":1,\"command\":{\"type\":\"Ping\"}}";
    unsigned char frame[4 + sizeof payload];
    const uint32_t len = sizeof payload - 1;
    for (int i = 0; i < 4; ++i) frame[i] = (unsigned char)(len >> (8 * i));
    memcpy(frame + 4, payload, len);
    double* samples = malloc(sizeof(double) * (size_t)count);
    char answer[4096];
    for (int i = 0; i < count + warm; ++i) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        if (write(fd, frame, 4 + len) != (ssize_t)(4 + len)) return perror("write"), 1;
        unsigned char head[4];
        if (read_exact(fd, head, 4) != 0) return fprintf(stderr, "no answer\n"), 1;
        uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | (uint32_t)head[3] << 24;
        if (n >= sizeof answer || read_exact(fd, answer, n) != 0) return fprintf(stderr, "bad answer\n"), 1;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        if (i == 0 && (n != 16 || memcmp(answer, "{\"success\":true}", 16) != 0))
            return fprintf(stderr, "unexpected answer\n"), 1;
        if (i >= warm) samples[i - warm] = (t1.tv_sec - t0.tv_sec) * 1e6 + (t1.tv_nsec - t0.tv_nsec) / 1e3;
    }
    qsort(samples, (size_t)count, sizeof(double), cmp);
    printf("%.1f %.1f\n", samples[count / 2], samples[(int)(0.99 * count)]);
    close(fd);
    free(samples);
    return 0;
}
