// Test main for the tests that broadcast: enters the private network namespace before
// GoogleTest (or anything else) starts a thread.
#include <gtest/gtest.h>

#include <cstdio>

#include "NetNs.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests) && !netns::Enter())
        fprintf(stderr, "network namespace unavailable (%s): the broadcasting tests skip\n",
                netns::Reason().c_str());
    return RUN_ALL_TESTS();
}
