// P producer threads allocate blocks of random sizes from 8 to 4,096 bytes
// and hand them to P consumer threads, which release them: every block is
// released by a thread other than the one that allocated it. Each producer
// feeds one consumer through a ring of its own, a fixed array, so the
// hand-over itself allocates nothing and takes no lock. Waiting threads
// yield, so that the run stays fair on a machine with few cores.
//
//     cross-thread [P] [blocks per producer] [seed]
//
// prints: cross-thread producers=P blocks=T ns_per_block=X
#include "bench.h"

#include <pthread.h>
#include <sched.h>

enum { max_pairs = 64, ring_capacity = 256 };

struct ring {
    // Written by the producer only.
    alignas(64) unsigned long head;
    // Written by the consumer only.
    alignas(64) unsigned long tail;
    alignas(64) unsigned char *slots[ring_capacity];
    long blocks;
    uint64_t seed;
    long damaged;
};

static struct ring rings[max_pairs];

static void *produce(void *argument) {
    struct ring *ring = (struct ring *)argument;
    uint64_t random = ring->seed;
    for (long i = 0; i < ring->blocks; i++) {
        size_t size = random_size(&random, 8, 4096);
        unsigned char *block = (unsigned char *)malloc(size);
        if (!block) {
            fprintf(stderr, "cross-thread: cannot allocate %zu bytes\n", size);
            exit(1);
        }
        block[0] = (unsigned char)i;
        block[size - 1] = (unsigned char)i;
        while (ring->head - __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE) ==
               ring_capacity)
            sched_yield();
        ring->slots[ring->head % ring_capacity] = block;
        __atomic_store_n(&ring->head, ring->head + 1, __ATOMIC_RELEASE);
    }
    return NULL;
}

static void *consume(void *argument) {
    struct ring *ring = (struct ring *)argument;
    for (long i = 0; i < ring->blocks; i++) {
        while (__atomic_load_n(&ring->head, __ATOMIC_ACQUIRE) == ring->tail)
            sched_yield();
        unsigned char *block = ring->slots[ring->tail % ring_capacity];
        __atomic_store_n(&ring->tail, ring->tail + 1, __ATOMIC_RELEASE);
        if (block[0] != (unsigned char)i)
            ring->damaged++;
        free(block);
    }
    return NULL;
}

int main(int argc, char **argv) {
    long pairs = argument(argc, argv, 1, 2);
    long blocks = argument(argc, argv, 2, 200000);
    uint64_t seed = (uint64_t)argument(argc, argv, 3, 1);
    if (pairs > max_pairs) {
        fprintf(stderr, "cross-thread: at most %d producers\n", max_pairs);
        return 2;
    }
    pthread_t producers[max_pairs], consumers[max_pairs];
    double start = now_ns();
    for (long p = 0; p < pairs; p++) {
        rings[p].blocks = blocks;
        rings[p].seed = seed + (uint64_t)p;
        if (pthread_create(&consumers[p], NULL, consume, &rings[p]) ||
            pthread_create(&producers[p], NULL, produce, &rings[p])) {
            fprintf(stderr, "cross-thread: cannot create threads\n");
            return 1;
        }
    }
    long damaged = 0;
    for (long p = 0; p < pairs; p++) {
        pthread_join(producers[p], NULL);
        pthread_join(consumers[p], NULL);
        damaged += rings[p].damaged;
    }
    double end = now_ns();
    if (damaged) {
        fprintf(stderr, "cross-thread: %ld blocks changed in transit\n", damaged);
        return 1;
    }
    long total = pairs * blocks;
    printf("cross-thread producers=%ld blocks=%ld ns_per_block=%.1f\n", pairs,
           total, (end - start) / (double)total);
    return 0;
}
