// The pending request between threads: a waiter is woken by an answer stored on another
// thread, and always reads a complete answer while further answers replace it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/Helper.h"
#include "wire/Protocol.h"

TEST(PendingRequestThreads, AnswerFromAnotherThreadWakesTheWaiter) {
    CProtocol p;
    std::thread completer([&p] {
        // The pause normally lets the main thread enter WaitAnswer first, so that the wake-up is
        // tested and not an answer found on arrival.
        CHelper::Sleep(50);
        p.StoreAnswer("{\"result\":0}", 12);
    });
    const uint64_t start = CHelper::GetTickCount();
    const bool answered = p.WaitAnswer(5000);
    const uint64_t waited = CHelper::GetTickCount() - start;
    // The join comes before the checks and before p goes out of scope, because the thread works on
    // p.
    completer.join();
    EXPECT_TRUE(answered);
    EXPECT_LT(waited, 2000u);
    EXPECT_EQ(p.AnswerLen(), 12);
}

TEST(PendingRequestThreads, ReaderNeverSeesAHalfReplacedAnswer) {
    CProtocol p;
    // The answers differ in length and in letter, so a mixture of old and new bytes, or a wrong
    // length, matches neither. The last round has the odd index 1999, so b must remain at the end.
    const std::string a(100, 'A');
    const std::string b(50, 'B');
    std::atomic<bool> done{false};
    std::thread completer([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::string& answer = i % 2 == 0 ? a : b;
            p.StoreAnswer(answer.data(), static_cast<int>(answer.size()));
        }
        done.store(true);
    });
    // Once the first answer is there, the loop cannot meet the empty state before it.
    ASSERT_TRUE(p.WaitAnswer(5000));
    int reads = 0;
    while (!done.load() && reads < 100000) {
        char out[128];
        const int len = p.CopyAnswer(out, sizeof out);
        const std::string seen(out, static_cast<size_t>(len));
        ASSERT_TRUE(seen == a || seen == b) << seen;
        ++reads;
    }
    completer.join();
    char out[128];
    EXPECT_EQ(std::string(out, static_cast<size_t>(p.CopyAnswer(out, sizeof out))), b);
}
