/* The limit the monitoring cycle is measured against: one thread pings the hops in turn, one request at a
 * time, over one datagram ICMP socket, and sleeps in poll until the reply. Nothing else is done per ping,
 * so no program that pings the same way can go faster or spend less.
 *
 *   limit ADDRESS... SECONDS
 *
 * Prints one line of key=value figures: requests sent, replies, seconds, requests per second and the
 * process's processor time per request (getrusage, user and system). Requests carry time-to-live 32, as
 * the program's monitoring pings do, so the same nftables counter sees both. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

enum
{
    MONITORING_TTL = 32,
    PAYLOAD_SIZE = 56,
    TIMEOUT_MS = 1000,
    MAX_HOPS = 64
};

static double seconds_now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

static double cpu_microseconds(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

/* Waits for the reply to the request with this sequence number; others are stale and skipped. */
static int await_reply(int fd, unsigned short sequence, double deadline)
{
    unsigned char buffer[1500];
    for (;;) {
        const double left = deadline - seconds_now();
        if (left <= 0)
            return 0;
        struct pollfd waiting = { .fd = fd, .events = POLLIN };
        const int ready = poll(&waiting, 1, (int)(left * 1000) + 1);
        if (ready < 0 && errno != EINTR)
            return 0;
        if (ready <= 0)
            continue;
        const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
        if (size < (ssize_t)sizeof(struct icmphdr))
            continue;
        const struct icmphdr *reply = (const struct icmphdr *)buffer;
        if (reply->type == ICMP_ECHOREPLY && ntohs(reply->un.echo.sequence) == sequence)
            return 1;
    }
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s ADDRESS... SECONDS\n", argv[0]);
        return 2;
    }
    const double seconds = atof(argv[argc - 1]);
    const int hop_count = argc - 2;
    if (seconds <= 0 || hop_count > MAX_HOPS) {
        fprintf(stderr, "limit: SECONDS must be positive and at most %d addresses given\n", MAX_HOPS);
        return 2;
    }
    struct sockaddr_in hops[MAX_HOPS];
    for (int i = 0; i < hop_count; ++i) {
        memset(&hops[i], 0, sizeof hops[i]);
        hops[i].sin_family = AF_INET;
        if (inet_pton(AF_INET, argv[i + 1], &hops[i].sin_addr) != 1) {
            fprintf(stderr, "limit: '%s' is not a dotted IPv4 address\n", argv[i + 1]);
            return 2;
        }
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0) {
        perror("limit: datagram ICMP socket (is net.ipv4.ping_group_range set?)");
        return 1;
    }
    const int ttl = MONITORING_TTL;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

    unsigned char request[sizeof(struct icmphdr) + PAYLOAD_SIZE];
    memset(request, 0, sizeof request);
    struct icmphdr *header = (struct icmphdr *)request;
    header->type = ICMP_ECHO;

    long sent = 0, replies = 0;
    unsigned short sequence = 0;
    const double cpu_start = cpu_microseconds();
    const double start = seconds_now();
    const double end = start + seconds;
    double now = start;
    while (now < end) {
        for (int i = 0; i < hop_count && now < end; ++i) {
            /* The kernel fills in the identifier and the checksum of a datagram ICMP socket. */
            header->un.echo.sequence = htons(++sequence);
            if (sendto(fd, request, sizeof request, 0, (const struct sockaddr *)&hops[i], sizeof hops[i]) < 0) {
                perror("limit: sendto");
                return 1;
            }
            ++sent;
            replies += await_reply(fd, sequence, seconds_now() + TIMEOUT_MS / 1000.0);
            now = seconds_now();
        }
    }
    const double elapsed = now - start;
    const double cpu = cpu_microseconds() - cpu_start;
    printf("sent=%ld replies=%ld seconds=%.3f rate=%.1f cpu_us=%.0f us_per_ping=%.3f\n", sent, replies, elapsed,
        sent / elapsed, cpu, sent > 0 ? cpu / sent : 0.0);
    return 0;
}
