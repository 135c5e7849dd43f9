#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/errno_error.h"

// The text callers print and their tests read: "WHAT: REASON" with the C
// library's reason, and the number kept for callers that act on it.
TEST(ErrnoError, WhatIsTheActionAndTheReasonOfItsNumber)
{
    for (const int number : {EACCES, ENOENT, ENOSPC, EEXIST, 4242}) {
        SCOPED_TRACE(number);
        const std::system_error given = runtime::errno_error("cannot open /x", number);
        EXPECT_EQ(std::string("cannot open /x: ") + std::strerror(number), given.what());
        EXPECT_EQ(number, given.code().value());

        errno = number;
        const std::system_error read = runtime::errno_error("cannot sync " + std::string("/y"));
        EXPECT_EQ(std::string("cannot sync /y: ") + std::strerror(number), read.what());
        EXPECT_EQ(number, read.code().value());
    }
}
