// A driver context of a slot as an open token leaves it, with an image of
// the test's own in place of the shared cache (nothing read of a card):
// for tests of the driver's parts that work on a context, the card behind
// them scripted (fake_card.h).
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "drivers/CardDevice.h"
#include "drivers/gm/GmToken.h"

namespace gmtest {

class StandInContext {
public:
    BlkGmTokenCtxTag* ctx = nullptr;

    // Made in the slot's context attribute; the caller asserts no failure.
    void Make(u32 slot)
    {
        ASSERT_EQ(CardDevSetBlob(slot, QV_ATTR_GM_CONTEXT, nullptr, sizeof(BlkGmTokenCtxTag)), 0u);
        ASSERT_EQ(GmTokenCtxGet(slot, &ctx), 0u);
        image_.assign(sizeof(BlkGmTokenCacheTag), 0);
        ctx->device = slot;
        ctx->cache = reinterpret_cast<QvShareMemHandle>(&cacheStandIn_);
        ctx->image = reinterpret_cast<BlkGmTokenCacheTag*>(image_.data());
        ctx->image->tokenType = 2;
        ctx->image->device = slot;
        for (u32 i = 0; i < GM_APP_COUNT; ++i) ctx->apps[i].index = i;
    }
    // The stand-ins are let go of before the context goes.
    void Drop()
    {
        if (!ctx) return;
        ctx->cache = nullptr;
        ctx->image = nullptr;
    }

private:
    std::vector<u8> image_;
    int cacheStandIn_ = 0;
};

}  // namespace gmtest
