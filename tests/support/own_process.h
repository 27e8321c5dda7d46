// A case that watches what a loaded library keeps for its whole process (its
// first start, the device events it noticed, the slots it numbered as tokens
// came and went) needs a process that has run nothing else.  Run alone and
// once, as CTest runs every case, it runs in place; in a run of several cases
// (or of repeats) it runs again, alone and once, in a new process of this
// program, and that run's result is the case's.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "spawn.h"

namespace testproc {

// True when the case ran in a new process: its result is recorded and the
// caller returns at once.  False when the case runs alone here and goes on.
inline bool RanInOwnProcess()
{
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (unit.test_to_run_count() <= 1 && GTEST_FLAG_GET(repeat) == 1) return false;
    const testing::TestInfo* info = unit.current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        ADD_FAILURE() << "this program's path cannot be read";
        return true;
    }
    std::string out;
    const int rc = testspawn::Run({self, "--gtest_filter=" + name, "--gtest_repeat=1"}, &out, {}, 280000);
    EXPECT_EQ(rc, 0) << name << " alone in a process of its own:\n" << out;
    return true;
}

}  // namespace testproc
