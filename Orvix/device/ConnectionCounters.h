// ConnectionCounters: what one connection counts (the list ORVIX_CONNECTION_COUNTERS of
// orvix_counters.h), as relaxed atomics, so that reading them costs the connection nothing.
// CounterValues holds a reading and adds up connections that have ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "orvix_counters.h"

struct CounterValues {
#define ORVIX_COUNTER_FIELD(name) uint64_t name = 0;
    ORVIX_CONNECTION_COUNTERS(ORVIX_COUNTER_FIELD)
#undef ORVIX_COUNTER_FIELD

    void Add(const CounterValues& other) {
#define ORVIX_COUNTER_ADD(name) name += other.name;
        ORVIX_CONNECTION_COUNTERS(ORVIX_COUNTER_ADD)
#undef ORVIX_COUNTER_ADD
    }
};

struct ConnectionCounters {
#define ORVIX_COUNTER_ATOMIC(name) std::atomic<uint64_t> name{0};
    ORVIX_CONNECTION_COUNTERS(ORVIX_COUNTER_ATOMIC)
#undef ORVIX_COUNTER_ATOMIC

    static void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
        counter.fetch_add(by, std::memory_order_relaxed);
    }

    CounterValues Read() const {
        CounterValues v;
#define ORVIX_COUNTER_READ(name) v.name = name.load(std::memory_order_relaxed);
        ORVIX_CONNECTION_COUNTERS(ORVIX_COUNTER_READ)
#undef ORVIX_COUNTER_READ
        return v;
    }
};
