// The model hook members that read the token, over the scripted token:
// key-use policies, room for containers and the finger rounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "slot/SlotHooks.h"
#include "slotui_fixture.h"

namespace {

// ---- over the scripted token ----------------------------------------------------------

class HookSlot : public slotui::TokenSlot {};

struct Words {
    u32 w1, w2, w3;
    bool operator==(const Words& o) const { return w1 == o.w1 && w2 == o.w2 && w3 == o.w3; }
};
std::ostream& operator<<(std::ostream& os, const Words& w) { return os << w.w1 << "," << w.w2 << "," << w.w3; }

TEST_F(HookSlot, KeyUsePolicyPerOperationKind)
{
    // The product's triples: GM tokens never skip the check of kinds 1, 5, 6.
    const Words gm[] = {{1, 0, 1}, {1, 0, 0}, {1, 0, 2}, {1, 0, 2}, {2, 0, 2},
                        {1, 0, 2}, {1, 0, 2}, {1, 0, 0}, {1, 0, 2}};
    const Words other[] = {{1, 0, 1}, {0, 0, 0}, {1, 0, 2}, {1, 0, 2}, {2, 0, 2},
                           {1, 0, 2}, {0, 0, 2}, {1, 0, 0}, {1, 0, 2}};
    for (u32 kind = 0; kind < 9; ++kind) {
        Words w{9, 9, 9};
        EXPECT_EQ(SlotHookGetKeyUsePolicy(slot, kind, &w.w1, &w.w2, &w.w3), 0u);
        EXPECT_EQ(w, gm[kind]) << "kind " << kind;
    }
    scripted::With(slot, [](scripted::Token& t) { t.tokenType = QV_TOKEN_TYPE_FAT; });
    for (u32 kind = 0; kind < 9; ++kind) {
        Words w{9, 9, 9};
        EXPECT_EQ(SlotHookGetKeyUsePolicy(slot, kind, &w.w1, &w.w2, &w.w3), 0u);
        EXPECT_EQ(w, other[kind]) << "kind " << kind;
    }
}

TEST_F(HookSlot, KeyUsePolicyAlwaysWritesItsOutputs)
{
    // An unknown kind and a token that cannot be asked both answer
    // "ask for the PIN, check off" instead of leaving the caller's words.
    Words w{0, 9, 9};
    EXPECT_EQ(SlotHookGetKeyUsePolicy(slot, 9u, &w.w1, &w.w2, &w.w3), 0u);
    EXPECT_EQ(w, (Words{2, 0, 0}));
    scripted::With(slot, [](scripted::Token& t) { t.tokenInfoResult = 0xE0616A82; });
    w = {0, 9, 9};
    EXPECT_EQ(SlotHookGetKeyUsePolicy(slot, 0u, &w.w1, &w.w2, &w.w3), 0u);
    EXPECT_EQ(w, (Words{2, 0, 0}));
    w = {0, 9, 9};
    EXPECT_EQ(SlotHookGetKeyUsePolicy(33u, 0u, &w.w1, &w.w2, &w.w3), 0u) << "no such slot";
    EXPECT_EQ(w, (Words{2, 0, 0}));
    scripted::With(slot, [](scripted::Token& t) { t.tokenInfoResult = 0; });
    // The third word is optional.
    w = {9, 9, 9};
    EXPECT_EQ(SlotHookGetKeyUsePolicy(slot, 4u, &w.w1, &w.w2, nullptr), 0u);
    EXPECT_EQ(w, (Words{2, 0, 9}));
}

TEST_F(HookSlot, ContainerRoomTakesOnlyContainersWithoutCertificate)
{
    const struct {
        u32 limit;
        std::vector<scripted::Container> have;
        std::vector<u32> deleted;
    } cases[] = {
        {0xFFFFFFFF, {{1, false}, {2, false}, {3, false}}, {}},  // no limit
        {3, {{1, false}, {2, true}, {3, false}}, {1, 3}},          // full: certificate-less go
        {3, {{1, true}, {2, true}, {3, true}}, {}},                // full of identities: all stay
        {3, {{1, false}, {2, false}}, {}},                         // room left
        {0, {}, {}},                                               // empty application
    };
    for (const auto& c : cases) {
        scripted::With(slot, [&](scripted::Token& t) {
            t.containerLimit = c.limit;
            t.containers = c.have;
            t.deleted.clear();
        });
        EXPECT_EQ(SlotHookCntCreatePrepare(app, "new"), 0u);
        EXPECT_EQ(scripted::With(slot, [](scripted::Token& t) { return t.deleted; }), c.deleted) << c.limit;
    }
    scripted::With(slot, [](scripted::Token& t) { t.tokenInfoResult = 0xE0616A82; });
    EXPECT_EQ(SlotHookCntCreatePrepare(app, "new"), 0xE0616A82u);
    EXPECT_NE(SlotHookCntCreatePrepare(SlotHandlePack(31, 1, 0), "new"), 0u) << "no token in slot 31";
}

TEST_F(HookSlot, FingerRoundsStopAtTheFirstOtherAnswer)
{
    const struct {
        std::vector<u32> answers;
        u32 remaining;
        u32 result;
        u32 rounds;
    } cases[] = {
        {{0xE06163CF, 0xE06163CF, 0}, 3, 0, 3},
        {{0xE06163CF, 0xE0603008}, 3, 0xE0603008, 2},
        {{0xE06163C2}, 3, 0xE06163C2, 1},
        {{}, 3, 0xE06163CF, 3},  // the profile's three rounds, no match
        {{}, 0, 0xE06163CF, 1},  // no tries left after the first
    };
    for (const auto& c : cases) {
        scripted::With(slot, [&](scripted::Token& t) {
            t.fpAnswers = c.answers;
            t.fpVerifies = 0;
            t.remaining = c.remaining;
        });
        EXPECT_EQ(SlotHookUiVerifyPin(app, 6u, 0u), c.result);
        EXPECT_EQ(scripted::With(slot, [](scripted::Token& t) { return t.fpVerifies; }), c.rounds);
    }
}

}  // namespace
