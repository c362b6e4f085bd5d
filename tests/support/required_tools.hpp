#pragma once

// Tools some tests need beside the programs under test. Where one is
// missing such a test skips and says what to install, unless CI asked for
// every tool (VANTU_REQUIRE_TOOLS=1): there a missing tool fails the test,
// so that nothing goes untested unnoticed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "harness.hpp"

namespace vantu::test {

inline bool tools_are_required() {
    const char* value = std::getenv("VANTU_REQUIRE_TOOLS");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace vantu::test

// Skips the current test (fails it under VANTU_REQUIRE_TOOLS=1) unless
// strace is there and allowed to trace; `what_for` says what it does here.
#define VANTU_NEED_STRACE(what_for)                                                                  \
    do {                                                                                             \
        if (!::vantu::test::strace_can_trace()) {                                                    \
            if (::vantu::test::tools_are_required()) {                                               \
                FAIL() << "needs strace (package strace), allowed to trace, " << (what_for)          \
                       << "; VANTU_REQUIRE_TOOLS=1 asks for every tool";                             \
            }                                                                                        \
            GTEST_SKIP() << "needs strace (package strace), allowed to trace, " << (what_for);      \
        }                                                                                            \
    } while (false)
