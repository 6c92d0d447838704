/* The limit the monitoring cycle is measured against: one thread pings the hops in turn, one request at a
 * time, over one datagram ICMP socket, and sleeps in poll until the reply. Nothing else is done per ping,
 * so no program that pings the same way can go faster or spend less.
 *
 *   limit [--handoff] ADDRESS... SECONDS
 *
 * The addresses are dotted IPv4 or, all of them, IPv6: then the socket is an ICMPv6 datagram socket and
 * the requests carry hop limit 32.
 *
 * With --handoff the same pings take the way of a program whose one thread decides what to ping and a
 * second performs the blocking echo call: each request is handed to a worker that sleeps on a futex word,
 * each result handed back through an eventfd that the first thread sleeps on in poll. Nothing else is
 * done per ping, so that is the least such a program can spend: two thread wake-ups on top of the limit.
 *
 * Prints one line of key=value figures: requests sent, replies, seconds, requests per second and the
 * process's processor time per request (getrusage, user and system). Requests carry time-to-live 32, as
 * the program's monitoring pings do, so the same nftables counter sees both. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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

/* The family of the addresses, their socket addresses and the echo reply type that answers. */
static int family = AF_INET;
static struct sockaddr_storage hops[MAX_HOPS];
static socklen_t hop_size;
static unsigned char reply_type = ICMP_ECHOREPLY;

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
        if (reply->type == reply_type && ntohs(reply->un.echo.sequence) == sequence)
            return 1;
    }
}

/* The hand-off: the request (a hop's index, sequence number) and the worker's wake-up word. */
static struct
{
    int fd;
    unsigned char *request;
    size_t request_size;
    atomic_uint word; /* bumped per request; the worker sleeps while it stays the same */
    int hop;
    unsigned short sequence;
    int done; /* the result goes back through this eventfd: 1 = reply, 2 = none */
} handoff;

static void *worker(void *unused)
{
    (void)unused;
    unsigned seen = 0;
    for (;;) {
        unsigned now;
        while ((now = atomic_load(&handoff.word)) == seen)
            syscall(SYS_futex, &handoff.word, FUTEX_WAIT_PRIVATE, seen, NULL, NULL, 0);
        seen = now;
        if (handoff.hop < 0)
            return NULL;
        struct icmphdr *header = (struct icmphdr *)handoff.request;
        header->un.echo.sequence = htons(handoff.sequence);
        uint64_t outcome = 2;
        if (sendto(handoff.fd, handoff.request, handoff.request_size, 0, (const struct sockaddr *)&hops[handoff.hop],
                hop_size)
            >= 0)
            outcome = await_reply(handoff.fd, handoff.sequence, seconds_now() + TIMEOUT_MS / 1000.0) ? 1 : 2;
        if (write(handoff.done, &outcome, sizeof outcome) < 0)
            return NULL;
    }
}

/* One ping through the worker: hand the request over, sleep until its result is back. */
static int ping_through_worker(int hop, unsigned short sequence)
{
    handoff.hop = hop;
    handoff.sequence = sequence;
    atomic_fetch_add(&handoff.word, 1);
    syscall(SYS_futex, &handoff.word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
    struct pollfd waiting = { .fd = handoff.done, .events = POLLIN };
    while (poll(&waiting, 1, -1) < 0 && errno == EINTR) { }
    uint64_t outcome = 0;
    if (read(handoff.done, &outcome, sizeof outcome) < 0)
        return 0;
    return outcome == 1;
}

int main(int argc, char **argv)
{
    const int through_worker = argc > 1 && strcmp(argv[1], "--handoff") == 0;
    if (through_worker) {
        --argc;
        ++argv;
    }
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
    if (strchr(argv[1], ':')) {
        family = AF_INET6;
        reply_type = 129; /* ICMPv6 echo reply */
    }
    for (int i = 0; i < hop_count; ++i) {
        memset(&hops[i], 0, sizeof hops[i]);
        hops[i].ss_family = (sa_family_t)family;
        void *address = family == AF_INET6 ? (void *)&((struct sockaddr_in6 *)&hops[i])->sin6_addr
                                           : (void *)&((struct sockaddr_in *)&hops[i])->sin_addr;
        if (inet_pton(family, argv[i + 1], address) != 1) {
            fprintf(stderr, "limit: '%s' is not a dotted IPv4 address, or not all are IPv6\n", argv[i + 1]);
            return 2;
        }
    }
    hop_size = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    const int fd = socket(family, SOCK_DGRAM, family == AF_INET6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
    if (fd < 0) {
        perror("limit: datagram ICMP socket (is net.ipv4.ping_group_range set?)");
        return 1;
    }
    const int ttl = MONITORING_TTL;
    if (family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    else
        setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

    unsigned char request[sizeof(struct icmphdr) + PAYLOAD_SIZE];
    memset(request, 0, sizeof request);
    struct icmphdr *header = (struct icmphdr *)request;
    header->type = family == AF_INET6 ? 128 : ICMP_ECHO; /* ICMPv6 echo request */

    pthread_t worker_thread;
    if (through_worker) {
        handoff.fd = fd;
        handoff.request = request;
        handoff.request_size = sizeof request;
        handoff.done = eventfd(0, EFD_CLOEXEC);
        if (handoff.done < 0 || pthread_create(&worker_thread, NULL, worker, NULL) != 0) {
            perror("limit: worker");
            return 1;
        }
    }

    long sent = 0, replies = 0;
    unsigned short sequence = 0;
    const double cpu_start = cpu_microseconds();
    const double start = seconds_now();
    const double end = start + seconds;
    double now = start;
    while (now < end) {
        for (int i = 0; i < hop_count && now < end; ++i) {
            /* The kernel fills in the identifier and the checksum of a datagram ICMP socket. */
            ++sequence;
            if (through_worker) {
                ++sent;
                replies += ping_through_worker(i, sequence);
                now = seconds_now();
                continue;
            }
            header->un.echo.sequence = htons(sequence);
            if (sendto(fd, request, sizeof request, 0, (const struct sockaddr *)&hops[i], hop_size) < 0) {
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
    if (through_worker) {
        handoff.hop = -1;
        atomic_fetch_add(&handoff.word, 1);
        syscall(SYS_futex, &handoff.word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
        pthread_join(worker_thread, NULL);
    }
    printf("sent=%ld replies=%ld seconds=%.3f rate=%.1f cpu_us=%.0f us_per_ping=%.3f\n", sent, replies, elapsed,
        sent / elapsed, cpu, sent > 0 ? cpu / sent : 0.0);
    return 0;
}
