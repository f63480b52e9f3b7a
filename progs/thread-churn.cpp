// Times 25,000 short-lived allocations made from ten waves of 2,500 threads,
// checking that no buffer is disturbed while its thread uses it. It links no
// allocator: malloc and free are whichever ones serve the process.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

enum { waves = 10, threads_per_wave = 2500 };

static pthread_t threads[threads_per_wave];

static double get_time(void) {
    struct timeval now;
    gettimeofday(&now, NULL);
    return now.tv_sec + now.tv_usec / 1000000.0;
}

static void *thread_proc(void *arg) {
    intptr_t index = (intptr_t)arg;
    int r = rand() % 2050;
    // Volatile so that the compiler cannot fold the sum into index * r: the
    // point is to read back what another thread may have overwritten.
    volatile int32_t *array = (volatile int32_t *)malloc(r * sizeof(int32_t));
    if (!array && r > 0) {
        fprintf(stderr, "thread-churn: thread %ld could not allocate %d integers\n",
                (long)index, r);
        return NULL;
    }
    for (int i = 0; i < r; i++)
        array[i] = (int32_t)index;
    uint64_t total = 0;
    for (int i = 0; i < r; i++)
        total += (int64_t)array[i];
    if (total != (uint64_t)index * (uint64_t)r)
        printf("Mismatch of array total! Memory corruption?\n");
    free((void *)array);
    return NULL;
}

int main(void) {
    srand((unsigned)time(NULL));
    double start = get_time();
    for (int wave = 0; wave < waves; wave++) {
        int created = 0;
        for (; created < threads_per_wave; created++) {
            int error = pthread_create(&threads[created], NULL, thread_proc,
                                       (void *)(intptr_t)created);
            if (error) {
                fprintf(stderr, "thread-churn: cannot create thread %d of wave %d: %s\n",
                        created, wave, strerror(error));
                break;
            }
        }
        for (int j = 0; j < created; j++)
            pthread_join(threads[j], NULL);
        // Fewer allocations than the count line claims: no count line.
        if (created < threads_per_wave)
            return 1;
    }
    double end = get_time();
    printf("Performed %d multi-threaded allocations in %.2fs\n",
           waves * threads_per_wave, end - start);
    return 0;
}
