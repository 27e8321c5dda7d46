/*
 * Looks up a slot's policy attribute, whose value is an address, and hands that pointer on; *out
 * stays untouched on failure.
 */
#include "slot/QvDevPolicy.h"

#include "common/QvErrors.h"
#include "slot/QvDevSlot.h"

u32 SlotGetDevPolicy(u32 slot, BlkDevPolicyTag** out)
{
    if (out == nullptr) return QV_ERR_INVALID_PARAM;
    void* blob = nullptr;
    u32 size = sizeof blob;
    const u32 rc = QvDevGetAttr(slot, QV_ATTR_POLICY, &blob, &size);
    if (rc != 0) return rc;
    *out = static_cast<BlkDevPolicyTag*>(blob);
    return 0;
}
