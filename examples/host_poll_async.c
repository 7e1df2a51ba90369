/*
 * host_poll_async.c: polls every device on line from one thread without blocking, in C99.
 *
 * Once a second it lists the reachable devices and sends each of them a clock read with
 * Orvix_CommonAsync, which returns at once; the answers arrive on the library's threads in
 * on_answer, which decodes and prints them. A device whose previous read is still waiting is
 * skipped in that round, so one slow device never holds up the others.
 *
 *   host_poll_async PORT [DEVICE_ID [SECONDS]]
 *
 * It runs for SECONDS (default 10) and exits 0 when at least one answer came; with DEVICE_ID
 * it stops as soon as that device has answered three times.
 *
 * Build: cc -std=c99 host_poll_async.c $(pkg-config --cflags --libs orvix) -lpthread
 *    or: find_package(orvix) and target_link_libraries(... orvix::orvix) in CMake.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvix.h"

#define MAX_DEVICES 256     /* devices polled per round */
#define ANSWERS_TO_STOP 3   /* answers of DEVICE_ID after which the program stops */
#define READ_TIME_REQUEST "{\"command\":\"COM_READ_TIME_YX\"}"

/* Per-device state: whether a read is waiting, and how many answers came. Guarded by lock;
 * the callbacks run on the library's threads while main sends the next round. */
struct poller {
    pthread_mutex_t lock;
    char ids[MAX_DEVICES][ORVIX_ID_SIZE];
    int waiting[MAX_DEVICES];
    int answers[MAX_DEVICES];
    int count;
    long totalAnswers;
};

static struct poller g_poller = {PTHREAD_MUTEX_INITIALIZER, {{0}}, {0}, {0}, 0, 0};

/* The slot of a device, added when new; -1 when the table is full. Called with lock held. */
static int slot_of(struct poller* p, const char* id) {
    int i;
    for (i = 0; i < p->count; ++i) {
        if (strncmp(p->ids[i], id, ORVIX_ID_SIZE) == 0) return i;
    }
    if (p->count == MAX_DEVICES) return -1;
    memcpy(p->ids[p->count], id, ORVIX_ID_SIZE);
    p->ids[p->count][ORVIX_ID_SIZE - 1] = '\0';
    return p->count++;
}

static void on_answer(void* user, const char* id, uint16_t cmd, int result, const char* answer,
                      int32_t answerLen) {
    struct poller* p = (struct poller*)user;
    ReadTimeResponse rec;
    char* copy = NULL;
    int slot;
    (void)cmd;
    memset(&rec, 0, sizeof rec);
    /* The answer is valid during the callback only, and the reader writes into its text. */
    if (result == ORVIX_OK && answer != NULL && answerLen > 0) {
        copy = (char*)malloc((size_t)answerLen + 1);
        if (copy != NULL) {
            memcpy(copy, answer, (size_t)answerLen);
            copy[answerLen] = '\0';
            CharToReadTime(&rec, copy);
            free(copy);
        }
    }
    if (result == ORVIX_OK) {
        printf("%s: the device's clock reads %s\n", id, rec.time);
    } else {
        printf("%s: no clock (result %d, %s)\n", id, result, Orvix_StrError(result));
    }
    fflush(stdout);
    pthread_mutex_lock(&p->lock);
    slot = slot_of(p, id);
    if (slot >= 0) {
        p->waiting[slot] = 0;
        if (result == ORVIX_OK) ++p->answers[slot];
    }
    if (result == ORVIX_OK) ++p->totalAnswers;
    pthread_mutex_unlock(&p->lock);
}

static void on_register(const char* id, uint16_t cmd, const char* json, int32_t len, char* answer,
                        int32_t* answerLen) {
    DeviceRegisterResponse rec;
    int length = 0;
    (void)cmd;
    (void)json;
    (void)len;
    memset(&rec, 0, sizeof rec);
    strcpy(rec.command, "COM_DEV_REGISTER_YX");
    rec.result = 0; /* accepted; the library fills in the connection key */
    DeviceRegisterResponseToChar(&rec, answer, &length);
    *answerLen = length;
    printf("device %s registered\n", id);
    fflush(stdout);
}

static bool on_device(const char* id, uint16_t cmd, const char* json, int32_t len) {
    (void)id;
    (void)cmd;
    (void)json;
    (void)len;
    return true; /* heartbeats and reports are acknowledged */
}

/* One round: a clock read to every reachable device that has none waiting. */
static void poll_round(struct poller* p) {
    static char ids[MAX_DEVICES * ORVIX_ID_SIZE];
    int n = Orvix_ListDevices(ids, MAX_DEVICES);
    int i;
    if (n > MAX_DEVICES) n = MAX_DEVICES;
    for (i = 0; i < n; ++i) {
        const char* id = ids + (size_t)i * ORVIX_ID_SIZE;
        int slot, rc;
        pthread_mutex_lock(&p->lock);
        slot = slot_of(p, id);
        if (slot < 0 || p->waiting[slot]) {
            pthread_mutex_unlock(&p->lock);
            continue;
        }
        p->waiting[slot] = 1;
        pthread_mutex_unlock(&p->lock);
        rc = Orvix_CommonAsync(id, ORVIX_CMD_READ_TIME, READ_TIME_REQUEST,
                               (int32_t)strlen(READ_TIME_REQUEST), on_answer, p);
        if (rc != ORVIX_OK) {
            /* Not sent (the device went away meanwhile): no callback will come. */
            pthread_mutex_lock(&p->lock);
            p->waiting[slot] = 0;
            pthread_mutex_unlock(&p->lock);
        }
    }
}

static int answers_of(struct poller* p, const char* id) {
    int slot, n;
    pthread_mutex_lock(&p->lock);
    slot = slot_of(p, id);
    n = slot >= 0 ? p->answers[slot] : 0;
    pthread_mutex_unlock(&p->lock);
    return n;
}

static void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
    char wanted[ORVIX_ID_SIZE] = {0};
    long rounds, round;
    long total;

    if (argc < 2 || (argc > 2 && strlen(argv[2]) >= ORVIX_ID_SIZE)) {
        fprintf(stderr, "usage: %s PORT [DEVICE_ID [SECONDS]]\n", argv[0]);
        return 2;
    }
    if (argc > 2) strcpy(wanted, argv[2]);
    rounds = argc > 3 ? atol(argv[3]) : 10;

    Orvix_SetCallBack(on_device);
    Orvix_SetNeedResponseCallBack(on_register);
    Orvix_SetTimeOut(3000); /* an answer later than this reaches on_answer as result 2 */
    if (Orvix_Init((uint16_t)atoi(argv[1]), 2) != 1) {
        fprintf(stderr, "the library could not start on port %s\n", argv[1]);
        return 1;
    }
    printf("listening on port %s, polling every device on line once a second\n", argv[1]);
    fflush(stdout);

    for (round = 0; round < rounds; ++round) {
        poll_round(&g_poller);
        sleep_ms(1000);
        if (wanted[0] != '\0' && answers_of(&g_poller, wanted) >= ANSWERS_TO_STOP) break;
    }

    Orvix_Release(); /* calls every callback still waiting (result 12) before it returns */
    pthread_mutex_lock(&g_poller.lock);
    total = g_poller.totalAnswers;
    pthread_mutex_unlock(&g_poller.lock);
    printf("%ld answer(s) in all\n", total);
    return total > 0 ? 0 : 1;
}
