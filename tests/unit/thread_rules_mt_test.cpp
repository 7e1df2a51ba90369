// The library's threads know themselves, and a broken thread rule stops debug builds and is
// refused in the others.
#include <gtest/gtest.h>

#include "support/Thread.h"

namespace {

// Has the signature of a pthread entry function; the flag it fills belongs to the test, which must
// join before reading it.
void* RecordLibraryThread(void* seen) {
    *static_cast<bool*>(seen) = thread::OnLibraryThread();
    return nullptr;
}

TEST(ThreadRules, OnlyThreadsStartedByTheLibraryAreLibraryThreads) {
    bool seen = false;
    pthread_t handle;
    ASSERT_TRUE(thread::Start(&handle, &RecordLibraryThread, &seen));
    // The join orders the thread's write to seen before the read below.
    ASSERT_EQ(0, pthread_join(handle, nullptr));
    EXPECT_TRUE(seen);
    EXPECT_FALSE(thread::OnLibraryThread());
}

TEST(ThreadRules, BrokenRuleStopsDebugBuildsAndIsRefusedOtherwise) {
    EXPECT_TRUE(thread::RuleHolds(true, "a rule that holds"));
#ifdef NDEBUG
    // With NDEBUG the call returns false, and the rule's text must still appear on stderr.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(thread::RuleHolds(false, "the rule under test"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the rule under test"),
              std::string::npos);
#else
    // The threadsafe style runs the death test in a freshly started process, which is more
    // reliable than a plain fork when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(thread::RuleHolds(false, "the rule under test"), "the rule under test");
#endif
}

}  // namespace
