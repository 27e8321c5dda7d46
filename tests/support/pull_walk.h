// The walk of a call pulled at each of its USB transfers: the token leaves
// after 0, 1, 2 ... of them, until a pull comes too late to meet the call.
// Every run the pull meets answers that the token was removed, and the
// bed's session is closed by then (its handle invalid); the token is put
// back for the next run.  A bed has `link` (vtokentest::VtControl),
// `serial`, `session` and PutBack(); a call has `name`, ready(bed) and
// run(bed).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "PKCS11/newpkcs11/interface/p11_types.h"

namespace pullwalk {

// stride: only every stride-th count of transfers is pulled at, and the
// last few (a call may make more transfers than counted: a key generation
// clears up after the one a pull cut off).
template <class Bed, class Call>
void WalkPulls(Bed& bed, const Call& call, long transfers, unsigned long ok, unsigned long removed, long stride = 1)
{
    long n = 0;
    for (;; ++n) {
        if (n % stride != 0 && n + 2 < transfers) continue;
        ASSERT_NO_FATAL_FAILURE(call.ready(bed));
        ASSERT_TRUE(bed.link.Fault(bed.serial, "remove-after", std::to_string(n)));
        const unsigned long answer = call.run(bed);
        if (answer == ok) break;
        EXPECT_EQ(answer, removed) << call.name << ", the token pulled after " << n << " of its " << transfers
                                   << " transfers";
        CK_SESSION_INFO info;
        EXPECT_EQ(C_GetSessionInfo(bed.session, &info), CKR_SESSION_HANDLE_INVALID)
            << "after " << call.name << " met the pull after " << n << " transfers";
        ASSERT_LT(n, 4 * transfers) << "the call never got through";
        ASSERT_NO_FATAL_FAILURE(bed.PutBack());
    }
    ASSERT_TRUE(bed.link.Fault(bed.serial, "clear"));
    EXPECT_GE(n, transfers) << call.name << " answered success with the token pulled after " << n << " transfers";
}

}  // namespace pullwalk
