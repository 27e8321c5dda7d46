// A pending copy of the earliest form (its head names the object and no
// digest: its writer's entry held that) found by a program that may write,
// without the entry: nothing tells it whole.  Beside its object missing, or
// left never finished, it may be the only record of the object: every call
// of a writer (a search, a read, a change or a new object in this program,
// a search in another) leaves it as it is.  Beside a whole object it is
// spent and goes, as a copy of the current form does, and the object stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_token.h"
#include "PKCS11/newpkcs11/interface/p11_tokobj.h"
#include "slot/SlotClient.h"
#include "slot/SlotObject.h"
#include "tests/support/p11_token_session.h"

namespace {

using p11test::Bytes;
using p11test::Str;
using p11test::Tmpl;

// What stands beside the copy under the object's id.
enum class Beside { kNothing, kNeverFinished, kWhole };

class P11OldestCopies : public p11test::TokenSession {
protected:
    void SetUp() override
    {
        TokenSession::SetUp();
        if (HasFatalFailure()) return;
        t.slot = static_cast<u32>(slot);
        ASSERT_EQ(P11TokenObjectApp(t.slot, &t.model, &t.app, &t.serial), 0u);
        ASSERT_EQ(t.model, 2u) << "a token whose copies sit beside their objects";
    }

    // A token data object, and beside it its pending copy of the earliest
    // form holding the record a write cut short was making (its label
    // "cut"); the object as beside says.  The object's handle.
    CK_OBJECT_HANDLE Prepare(Beside beside, Bytes* copyBytes)
    {
        const CK_OBJECT_HANDLE h = Create(std::move(
            Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "D").Text(CKA_VALUE, "old")));
        EXPECT_NE(h, 0u);
        const u32 id = static_cast<u32>(h);
        P11Wiped old;
        EXPECT_EQ(p11tok::ReadStored(t.app, id, &old), 0u);
        Bytes record(old.begin(), old.end());
        P11RecordSet(&record, CKA_LABEL, "cut", 3);
        copyBytes->clear();
        P11RecordAppend(copyBytes, static_cast<u32>(kP11PendingCopyAttribute), &id, 4);
        copyBytes->insert(copyBytes->end(), record.begin(), record.end());
        EXPECT_EQ(p11tok::MakeStoredAt(t, id | kSlotObjectCopyBit, p11tok::kTypeData, copyBytes->data(),
                                       static_cast<u32>(copyBytes->size())),
                  0u);
        if (beside == Beside::kNothing) {
            EXPECT_EQ(XSlotObjectDelete(t.app, id), 0u);
        } else if (beside == Beside::kNeverFinished) {
            Bytes unfinished(old.begin(), old.end());
            std::fill(unfinished.begin(), unfinished.begin() + 8, 0);
            EXPECT_EQ(XSlotObjectWrite(t.app, id, unfinished.data(), static_cast<u32>(unfinished.size())), 0u);
        }
        return h;
    }

    // The copy as the card holds it; empty where it is gone.
    Bytes CopyOnCard(CK_OBJECT_HANDLE h)
    {
        P11Wiped copy;
        const u32 id = static_cast<u32>(h) | kSlotObjectCopyBit;
        const u32 rc = p11tok::ReadStored(t.app, id, &copy, kP11TokenRecordMax + 64);
        if (rc != 0) {
            EXPECT_EQ(p11tok::NoSuchObject(rc), SLOT_ERR_NOT_FOUND) << std::hex << rc;
            return Bytes();
        }
        return Bytes(copy.begin(), copy.end());
    }

    p11tok::TokenCtx t;
};

// Beside its object missing or never finished, the copy stays through each
// call of a writer.
TEST_F(P11OldestCopies, ACopyThatCannotBeJudgedStaysWhileItsObjectIsMissing)
{
    const struct {
        const char* what;
        std::function<void(CK_OBJECT_HANDLE)> call;
    } calls[] = {
        {"a search",
         [&](CK_OBJECT_HANDLE) { EXPECT_TRUE(Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA))).empty()); }},
        {"a read by its handle",
         [&](CK_OBJECT_HANDLE h) {
             CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
             EXPECT_EQ(C_GetAttributeValue(session, h, &a, 1), CKR_OBJECT_HANDLE_INVALID);
         }},
        {"a change by its handle",
         [&](CK_OBJECT_HANDLE h) {
             CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>("E"), 1};
             EXPECT_EQ(C_SetAttributeValue(session, h, &a, 1), CKR_OBJECT_HANDLE_INVALID);
         }},
        {"a new object",
         [&](CK_OBJECT_HANDLE) {
             const CK_OBJECT_HANDLE other =
                 Create(std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "other")));
             EXPECT_NE(other, 0u);
             EXPECT_EQ(C_DestroyObject(session, other), CKR_OK);
         }},
        {"a search in another program",
         [&](CK_OBJECT_HANDLE) {
             EXPECT_EQ(StatusInAnotherProcess([](CK_SESSION_HANDLE s) {
                           CK_OBJECT_CLASS cls = CKO_DATA;
                           CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
                           CK_OBJECT_HANDLE found[4];
                           CK_ULONG n = 0;
                           if (C_FindObjectsInit(s, &a, 1) != CKR_OK) return 10;
                           if (C_FindObjects(s, found, 4, &n) != CKR_OK) return 11;
                           C_FindObjectsFinal(s);
                           return static_cast<int>(n);
                       }),
                       0);
         }},
    };
    for (const Beside beside : {Beside::kNothing, Beside::kNeverFinished})
        for (const auto& c : calls) {
            const char* object = beside == Beside::kNothing ? "the object missing: " : "the object never finished: ";
            SCOPED_TRACE(std::string(object) + c.what);
            Bytes copy;
            const CK_OBJECT_HANDLE h = Prepare(beside, &copy);
            ASSERT_NE(h, 0u);
            ASSERT_EQ(CopyOnCard(h), copy);
            c.call(h);
            EXPECT_EQ(CopyOnCard(h), copy) << "the copy stays as it is";
            // Destroyed by its handle, the object goes with its copy.
            EXPECT_EQ(C_DestroyObject(session, h), CKR_OK);
            EXPECT_TRUE(CopyOnCard(h).empty());
        }
}

// Beside a whole object, the copy is spent: a writer's search takes it, and
// the object stands as it was.
TEST_F(P11OldestCopies, ACopyBesideAWholeObjectIsSpent)
{
    Bytes copy;
    const CK_OBJECT_HANDLE h = Prepare(Beside::kWhole, &copy);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(CopyOnCard(h), copy);
    EXPECT_EQ(Find(std::move(Tmpl().Ulong(CKA_CLASS, CKO_DATA))), std::vector<CK_OBJECT_HANDLE>{h});
    EXPECT_TRUE(CopyOnCard(h).empty()) << "the spent copy stays";
    EXPECT_EQ(Text(h, CKA_LABEL), "D");
    EXPECT_EQ(Attr(h, CKA_VALUE), Str("old"));
}

}  // namespace
