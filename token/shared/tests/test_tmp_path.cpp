/*
 * Checks the socket and semaphore path helpers: the socket name with and without a numeric suffix,
 * the semaphore name built around a given text, and refusal when the buffer is too small or the
 * text is too long or null.
 */
#include <gtest/gtest.h>

#include <string>

#include "TokvarTmpPath.h"

using namespace Tokvar;

TEST(TmpPath, NamesFollowOneRule)
{
    char out[TOKVAR_PATH_MAX];
    ASSERT_TRUE(GetSocketPath(out, sizeof(out), 0));
    EXPECT_STREQ("/tmp/.VRX_ZANB.sock", out);
    ASSERT_TRUE(GetSocketPath(out, sizeof(out), 12));
    EXPECT_STREQ("/tmp/.VRX_ZANB_12.sock", out);
    ASSERT_TRUE(GetSemaphorePath(out, sizeof(out), "2f91-0101-1-9-4-2.4"));
    EXPECT_STREQ("/tmp/.2f91-0101-1-9-4-2.4.sem", out);
}

TEST(TmpPath, RefusesWhatDoesNotFit)
{
    char small[19];  // one short of "/tmp/.VRX_ZANB.sock"
    EXPECT_FALSE(GetSocketPath(small, sizeof(small), 0));
    // A refused call leaves the buffer as an empty string, not a partial path.
    EXPECT_STREQ("", small);
    char exact[20];
    // Twenty bytes hold the 19 characters of the name plus the terminating zero.
    EXPECT_TRUE(GetSocketPath(exact, sizeof(exact), 0));
    const std::string huge(2000, 'a');
    char out[TOKVAR_PATH_MAX];
    EXPECT_FALSE(GetSemaphorePath(out, sizeof(out), huge.c_str()));
    EXPECT_FALSE(GetSemaphorePath(out, sizeof(out), nullptr));
}
