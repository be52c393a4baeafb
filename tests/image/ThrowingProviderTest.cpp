/*
 * Checks that a Logging temporary, destroyed at the statement's end, prints one report and lets no
 * exception escape.
 */
#include "image/Logging.h"

#include <gtest/gtest.h>

TEST(LoggingWithThrowingProvider, DestructorReportsAndSwallows)
{
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW({ Logging() << "boom"; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception in destructor ~Logging.\n");
}
