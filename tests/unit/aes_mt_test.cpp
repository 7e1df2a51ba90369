// CAES from many threads at once: no call fails for want of a lock, and every result is the one
// a single thread would get.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wire/AES.h"
#include "openssl_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeLimit = std::chrono::seconds(120);

struct Case {
    std::string key;
    std::string plain;
    Bytes cipher;
};

// Cases with their own random keys, and their ciphertexts from the oracle.
std::vector<Case> MakeCases(size_t count, size_t maxLen, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Case> cases(count);
    for (Case& c : cases) {
        c.key.resize(16);
        for (char& ch : c.key) ch = static_cast<char>('a' + rng() % 26);
        c.plain.resize(rng() % (maxLen + 1));
        for (char& ch : c.plain) ch = static_cast<char>(rng());
        c.cipher =
            OracleEcbEncrypt(reinterpret_cast<const uint8_t*>(c.key.data()), 16,
                             reinterpret_cast<const uint8_t*>(c.plain.data()), c.plain.size());
    }
    return cases;
}

// Encodes and decodes one case; false on any failure or difference.
bool RoundTrip(const Case& c, std::vector<char>& cipher, std::vector<char>& plain) {
    int cipherLen = -1;
    int plainLen = -1;
    const int len = static_cast<int>(c.plain.size());
    if (CAES::Encode(c.key.data(), c.plain.data(), len, cipher.data(), &cipherLen) != 0 ||
        cipherLen != static_cast<int>(c.cipher.size()) ||
        std::memcmp(cipher.data(), c.cipher.data(), c.cipher.size()) != 0)
        return false;
    if (CAES::Decode(c.key.data(), cipher.data(), cipherLen, plain.data(), &plainLen) != 0 ||
        plainLen != len || std::memcmp(plain.data(), c.plain.data(), c.plain.size()) != 0)
        return false;
    return true;
}

// Starts `threads` workers that begin together and run body(thread index) until it returns.
template <class Body>
void RunTogether(int threads, Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const auto deadline = Clock::now() + kTimeLimit;
            while (!go.load(std::memory_order_acquire) && Clock::now() < deadline)
                std::this_thread::yield();
            body(t);
        });
    }
    go.store(true, std::memory_order_release);
    for (auto& w : workers) w.join();
}

// Declared first: when this file runs as one process (and always under ctest, which starts each
// test alone) these calls are the first cipher use of the process, so they race to build the
// block tables.
TEST(AesConcurrency, FirstUseFromManyThreads) {
    const std::vector<Case> cases = MakeCases(16, 200, 11);
    std::atomic<int> failures{0};
    RunTogether(16, [&](int t) {
        std::vector<char> cipher(256), plain(256);
        if (!RoundTrip(cases[t], cipher, plain)) failures.fetch_add(1);
    });
    EXPECT_EQ(failures.load(), 0);
}

enum class Path { kTable, kHardware };

class AesConcurrencyPath : public testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam() == Path::kHardware && !orvix_aes::HardwarePathAvailable())
            GTEST_SKIP() << "this processor has no AES instructions";
        orvix_aes::ForceTablePath(GetParam() == Path::kTable);
    }
    void TearDown() override { orvix_aes::ForceTablePath(false); }
};

// Eight threads encrypt and decrypt with different keys while another keeps replacing the
// wrappers' current key; no call may fail and none may see another call's key.
TEST_P(AesConcurrencyPath, ManyThreadsWithTheirOwnKeys) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    const std::vector<Case> cases = MakeCases(61, 300, 5);
    const auto deadline = Clock::now() + kTimeLimit;
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::atomic<int> setKeyFailures{0};
    RunTogether(kThreads + 1, [&](int t) {
        if (t == kThreads) {
            char key[17] = "0000000000000000";
            for (int i = 0; i < kCalls && Clock::now() < deadline; ++i) {
                key[i % 16] = static_cast<char>('a' + i % 26);
                if (CAES::SetKey(key, 16) != 0) setKeyFailures.fetch_add(1);
            }
            return;
        }
        std::vector<char> cipher(320), plain(320);
        for (int i = 0; i < kCalls && Clock::now() < deadline; ++i) {
            if (!RoundTrip(cases[(t * 7 + i) % cases.size()], cipher, plain)) failures.fetch_add(1);
            done.fetch_add(1);
        }
    });
    EXPECT_EQ(done.load(), kThreads * kCalls);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(setKeyFailures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, AesConcurrencyPath,
                         testing::Values(Path::kTable, Path::kHardware),
                         [](const testing::TestParamInfo<Path>& info) {
                             return info.param == Path::kTable ? "Table" : "Hardware";
                         });

}  // namespace
