/*
 * host_minimal.c: the smallest useful host program, in plain C99.
 *
 * It starts the library on a port, accepts every device that registers, prints heartbeats and
 * reports, waits until one device is on line, shows a text on that device's LED display, and
 * stops the library again.
 *
 *   host_minimal PORT DEVICE_ID [SECONDS]
 *
 * Build: cc -std=c99 host_minimal.c $(pkg-config --cflags --libs orvix)
 *    or: find_package(orvix) and target_link_libraries(... orvix::orvix) in CMake.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "orvix.h"

/* Callbacks run on the library's threads, one message at a time per device. */

static bool on_device(const char* id, uint16_t cmd, const char* json, int32_t len) {
    (void)json;
    printf("device %s sent command %u (%d bytes)\n", id, (unsigned)cmd, (int)len);
    fflush(stdout);
    return true; /* accepted: a report is answered with "result" 0 */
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
    rec.result = 0; /* 0 accepts the device; the library fills in the connection key */
    DeviceRegisterResponseToChar(&rec, answer, &length);
    *answerLen = length;
    printf("device %s registered\n", id);
    fflush(stdout);
}

static void on_offline(const char* id) {
    printf("device %s went off line\n", id);
    fflush(stdout);
}

static void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
    static char text[ORVIX_MAX_PAYLOAD];
    static char answer[ORVIX_MAX_PAYLOAD];
    char id[21] = {0};
    TextRequest led;
    int textLen = 0;
    int32_t answerLen = ORVIX_MAX_PAYLOAD;
    long waited = 0, limit;
    int rc;

    if (argc < 3 || strlen(argv[2]) > 20) {
        fprintf(stderr, "usage: %s PORT DEVICE_ID [SECONDS]\n", argv[0]);
        return 2;
    }
    strcpy(id, argv[2]);
    limit = argc > 3 ? atol(argv[3]) * 1000 : 30000;

    /* The log files go to this program's directory unless Orvix_SetLogPath names another. */
    Orvix_SetCallBack(on_device);
    Orvix_SetNeedResponseCallBack(on_register);
    Orvix_SetOfflineCallBack(on_offline);
    if (Orvix_Init((uint16_t)atoi(argv[1]), 2) != 1) {
        fprintf(stderr, "the library could not start on port %s\n", argv[1]);
        return 1;
    }
    printf("listening on port %s, waiting for %s\n", argv[1], id);
    fflush(stdout);

    while (Orvix_IsOnline(id) != ORVIX_ONLINE && waited < limit) {
        sleep_ms(100);
        waited += 100;
    }

    /* One command: a text for the LED display, built with the converter. */
    memset(&led, 0, sizeof led);
    strcpy(led.command, "PAK_LED_DISPLAY_YX");
    strcpy(led.content, "Hello from a C host");
    TextLedVoiceToChar(&led, text, &textLen);
    rc = Orvix_Common(id, 74, text, textLen, answer, &answerLen);
    if (rc == ORVIX_OK || rc == ORVIX_FAILED) {
        printf("LED display answered (result code %d): %s\n", rc, answer);
    } else {
        printf("LED display command failed with result code %d\n", rc);
    }
    fflush(stdout);

    Orvix_Release();
    return rc == ORVIX_OK ? 0 : 1;
}
