// The one way tests replace a layer's table: what a layer's seat answers,
// how a scope puts back what it replaced, and that every table the library
// lets tests replace follows the same rule.
#include <gtest/gtest.h>

#include "PKCS11/newpkcs11/interface/p11_hooks.h"
#include "PKCS11/newpkcs11/interface/p11_keyref.h"
#include "common/QvScopedOverride.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/gm/GmHooks.h"
#include "skf/SkfModelHooks.h"
#include "slot/SlotModelHooks.h"

namespace {

struct Table {
    int a;
    int b;
};
const Table kOwn{1, 2};
QvOverridable<const Table*> g_seat{&kOwn};
const Table* Current() { return g_seat.Current(); }
const Table* Install(const Table* t) { return g_seat.Install(t); }

TEST(QvOverridable, InstallReturnsTheReplacedAndNullPutsTheOwnBack)
{
    const Table other{3, 4};
    EXPECT_EQ(Current(), &kOwn);
    EXPECT_EQ(Install(&other), &kOwn);
    EXPECT_EQ(Current(), &other);
    EXPECT_EQ(Install(nullptr), &other);
    EXPECT_EQ(Current(), &kOwn);
    EXPECT_EQ(Install(nullptr), &kOwn) << "putting the own back twice is harmless";
}

TEST(ScopedOverride, NestedScopesPutBackWhatEachReplaced)
{
    const Table outer{5, 6}, inner{7, 8};
    {
        ScopedOverride<Install> first(&outer);
        EXPECT_EQ(Current(), &outer);
        {
            ScopedOverride<Install> second(&inner);
            EXPECT_EQ(Current(), &inner);
        }
        EXPECT_EQ(Current(), &outer) << "the inner scope puts back the outer table, not the own";
        {
            ScopedOverride<Install> own(nullptr);
            EXPECT_EQ(Current(), &kOwn);
        }
        EXPECT_EQ(Current(), &outer);
    }
    EXPECT_EQ(Current(), &kOwn);
}

TEST(ScopedPatch, PatchesACopyBeforeInstallingItAndLeavesTheBaseAlone)
{
    const Table* seen = nullptr;
    {
        ScopedPatch<Install> p(*Current(), [&](Table& t) {
            seen = Current();  // the patch runs before the copy is in force
            t.b = 20;
        });
        EXPECT_EQ(seen, &kOwn);
        EXPECT_NE(Current(), &kOwn);
        EXPECT_EQ(Current()->a, 1) << "copied";
        EXPECT_EQ(Current()->b, 20) << "patched";
        p->a = 10;
        EXPECT_EQ(Current()->a, 10) << "patched again while installed";
        {
            ScopedPatch<Install> q(*Current(), [](Table& t) { t.b = 30; });
            EXPECT_EQ(Current()->a, 10) << "a patch of the patch keeps the outer changes";
            EXPECT_EQ(Current()->b, 30);
        }
        EXPECT_EQ(Current()->b, 20);
    }
    EXPECT_EQ(Current(), &kOwn);
    EXPECT_EQ(kOwn.b, 2);
}

// Every replaceable table of the library: installing returns the one in
// force, null puts the library's own back, and a scope leaves no trace.
template <auto Install, class Current>
void CheckSeat(Current current)
{
    using Pointer = decltype(Install(nullptr));
    const Pointer own = current();
    ASSERT_NE(own, nullptr);
    {
        ScopedOverride<Install> none(nullptr);
        EXPECT_EQ(current(), own);
    }
    EXPECT_EQ(Install(nullptr), own);
    EXPECT_EQ(current(), own);
}

CK_RV NoKey(CK_SLOT_ID, BlkP11SessionTag*, CK_OBJECT_HANDLE, P11KeyObject*) { return CKR_KEY_HANDLE_INVALID; }
u32 NoPlace(u32, CK_OBJECT_HANDLE, u32*, u32*, u32*) { return 1; }

TEST(ScopedOverride, EveryLibraryTableFollowsTheSameRule)
{
    CheckSeat<SlotModelHooksInstall>(SlotModelHooks);
    CheckSeat<GmTokenInstallHooks>(GmTokenGetHooks);
    CheckSeat<FatTokenInstallHooks>(FatTokenGetHooks);
    CheckSeat<P11HooksInstall>([] { return &P11Hooks(); });
    CheckSeat<SkfModelHooksInstall>(SkfModelHooks);
    EXPECT_EQ(SlotModelHooks(), &gs_blkSlotModelHooks);
    EXPECT_EQ(FatTokenGetHooks(), &g_blkFatTokenHooks);
    EXPECT_EQ(&P11Hooks(), &gs_blkP11ModelHooks);
    EXPECT_EQ(SkfModelHooks(), &gs_blkSkfModelHooks);

    // The key source and place of the PKCS#11 provider have no reader of
    // their own: what an install returns shows what was in force.
    const P11KeySourceFn store = P11KeySourceInstall(NoKey);
    ASSERT_NE(store, nullptr);
    {
        ScopedOverride<P11KeySourceInstall> again(nullptr);
        EXPECT_EQ(P11KeySourceInstall(NoKey), store) << "null put the object store's back";
        P11KeySourceInstall(nullptr);
    }
    EXPECT_EQ(P11KeySourceInstall(nullptr), NoKey) << "the scope put back the one it replaced";
    const P11KeyResolverFn place = P11KeyResolverInstall(NoPlace);
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(P11KeyResolverInstall(nullptr), NoPlace);
    EXPECT_EQ(P11KeyResolverInstall(nullptr), place);
}

}  // namespace
