/* For the C clients of the tests: the first slot with a token, waited for
 * (the library sees an insertion at its next scan of the bus); 0 when none
 * shows within tries tenths of a second. */
#pragma once
#include <p11-kit/pkcs11.h>
#include <unistd.h>

static inline CK_SLOT_ID p11_token_slot(CK_FUNCTION_LIST_PTR p11, int tries)
{
    for (int i = 0; i < tries; ++i) {
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        if (p11->C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0) return ids[0];
        usleep(100000);
    }
    return 0;
}
