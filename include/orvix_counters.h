/*
 * liborvix: the counters that every device connection keeps.
 *
 * OrvixDeviceStats (one connection) and OrvixStats (the sums over all connections) of orvix.h
 * carry each of them as a uint64_t of the same name; a counter added later goes at the end of
 * both. ORVIX_CONNECTION_COUNTERS(X) expands X(name) once for every counter, in the order of
 * the records, so that a program can print or export all of them without a list of its own:
 *
 *     #define PRINT_COUNTER(name) printf(#name "=%llu\n", (unsigned long long)s.name);
 *     ORVIX_CONNECTION_COUNTERS(PRINT_COUNTER)
 */
#ifndef ORVIX_COUNTERS_H
#define ORVIX_COUNTERS_H

#define ORVIX_CONNECTION_COUNTERS(X)                                                   \
    X(framesIn)                                                                        \
    X(bytesIn) X(framesOut) X(bytesOut) X(droppedMagic) X(droppedLength) X(droppedCrc) \
        X(droppedDecrypt) X(droppedJson) X(heartbeats) X(reports) X(commandsSent)      \
            X(commandsAnswered) X(commandsTimedOut) X(commandsLost) X(answersLate)

#endif /* ORVIX_COUNTERS_H */
