// The stand-in driver and the fixture of the Slot key and hash tests: the
// driver's operations record what the Slot layer hands them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvScopedOverride.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvCommonLib.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "slot/SlotKeys.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotTokenInfo.h"
#include "tests/slot/ctx/slot_layer_fixture.h"

namespace {

// Runs the Slot layer over driver functions that store their arguments in g and answer from it. A
// test sets the answers in g, calls a Slot function, and then reads what arrived at the driver.
// SetUp clears g, fills in the driver's operations, starts the layer with one token and patches
// the model hooks last; TearDown undoes the hooks before the layer. The handles slot, app and cnt
// are valid only between the two.
constexpr u32 kErrParam = 0xE0603004;
constexpr u32 kErrBadHash = 0xE0603005;
constexpr u32 kErrFinished = 0xE060300B;
constexpr u32 kErrSmall = 0xE060300C;
constexpr u32 kErrNoCert = 0xE0603106;

// ---- what the stand-in driver saw and answers ------------------------------------------------
struct Seen {
    // Only the lengths are kept, which is enough to see how the layer split the data into calls.
    std::vector<u32> hashUpdates, hashFinals;
    std::vector<u32> deletes;
    u32 genKeys = 0, decCalls = 0;
    BlkSlotCntInfoTag info{};
    std::vector<u8> cert;
    u32 writeCertRc = 0;
    BlkAsymKeyTag key{};
    u32 decRc = 0;
    std::vector<u8> decOut;
    std::vector<u8> lastDecIn;
    // Signing and verification.
    u32 signAlg = 0;
    std::vector<u8> signValue;
    BlkSignDescTag desc{};
    // Holds its own copy of the bytes, because the data pointer inside desc still refers to the
    // caller's memory after the call.
    std::vector<u8> descData;
    u32 verifyAlg = 0;
    std::vector<u8> verifyValue;
};
// The driver operations are plain functions without a context argument, so what they share with
// the tests has to be global.
Seen g;

u32 HashInit(u32, u32, u32, u32) { return 0; }
u32 HashUpdate(u32, u32, const u8*, u32 len, u8*, u32*)
{
    g.hashUpdates.push_back(len);
    return 0;
}
// Writes 32 bytes whatever the algorithm and does not look at the room in outLen, so the caller's
// buffer must hold at least 32.
u32 HashFinal(u32, u32, const u8*, u32 len, u8* out, u32* outLen)
{
    g.hashFinals.push_back(len);
    memset(out, 0xAB, 32);
    *outLen = 32;
    return 0;
}
// Copies a whole info record; rec must have room for all of it.
u32 CntGetInfo(u32, u8, u16, u8* rec)
{
    memcpy(rec, &g.info, sizeof g.info);
    return 0;
}
u32 CntReadCert(u32, u8, u16, u32, u8* out, u32* len)
{
    return QvGetReturnData(g.cert.data(), static_cast<u32>(g.cert.size()), out, len);
}
u32 CntWriteCert(u32, u8, u16, u32, const u8*, u32) { return g.writeCertRc; }
// Two containers, listed into the caller's room as a driver lists them.
u32 CntList(u32, u8, u32* list, u32* count)
{
    const u32 ids[] = {0x8000, 0x8001};
    return QvGetReturnCount(ids, 2, list, count, sizeof(u32));
}
// Ignores the name and answers with one fixed id. It serves as the create operation too, so a new
// container also gets 0x8005.
u32 CntFind(u32, u8, const char*, u32* cnt)
{
    *cnt = 0x8005;
    return 0;
}
u32 CntDelete(u32, u8, u16, u32 what)
{
    g.deletes.push_back(what);
    return 0;
}
u32 CntGenKey(u32, u8, u16, u32, u32, u32, u32)
{
    ++g.genKeys;
    return 0;
}
u32 CntReadPubKey(u32, u8, u16, u32, BlkAsymKeyTag* key)
{
    memcpy(key, &g.key, sizeof g.key);
    return 0;
}
u32 CntDec(u32, u8, u16, u32, u8, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    // Counted and recorded before the result code is looked at, so a refused call shows up as
    // well.
    ++g.decCalls;
    g.lastDecIn.assign(in, in + inLen);
    if (g.decRc)
        return g.decRc;
    return QvGetReturnData(g.decOut.data(), static_cast<u32>(g.decOut.size()), out, outLen);
}
u32 CntGetSignMode(u32, u8, u16, u32 spec, u32* mode)
{
    *mode = spec == 2 ? 1 : 4;
    return 0;
}
// The value is copied because the pointer belongs to the caller. The signature is 64 fixed bytes,
// and sig must have room for them.
u32 CntSignHash(u32, u8, u16, u32, u32 alg, const u8* value, u32 len, u32, u8* sig, u32* sigLen)
{
    g.signAlg = alg;
    g.signValue.assign(value, value + len);
    memset(sig, 0x5A, 64);
    *sigLen = 64;
    return 0;
}
u32 VerifySignHash(u32, const BlkAsymKeyTag*, u32 alg, const u8* value, u32 len, const u8*, u32)
{
    g.verifyAlg = alg;
    g.verifyValue.assign(value, value + len);
    return 0;
}
u32 VerifySignHash2(u32, const BlkAsymKeyTag*, const BlkSignDescTag* d, const u8*, u32)
{
    // This copies the record but not the bytes it points to; the next line saves those.
    g.desc = *d;
    g.descData.assign(d->data, d->data + d->dataLen);
    return 0;
}

// ---- the product hooks a test runs with -----------------------------------------------------------
u32 g_preHashLimit = 0;
// Describes the input as plain data without copying it: out->data points into the caller's buffer,
// which must outlive the record. The limit is read at each call, so a test may change
// g_preHashLimit after SetUp.
u32 ParseSignData(u32, u32 alg, const u8* data, u32 len, BlkSignDataTag* out)
{
    out->hashId = alg;
    out->data = data;
    out->dataLen = len;
    out->kind = kSignDataPlain;
    out->xmlEncoding = kSignDataNoXmlEncoding;
    out->preHashLimit = g_preHashLimit;
    out->sm2ZFlag = 1;
    // Sixteen characters without a terminator; the length travels in signerIdLen.
    memcpy(out->signerId, "1234567812345678", 16);
    out->signerIdLen = 16;
    return 0;
}
// Type 2 gives a quarter of the bits, so 256 bits make 64 bytes; other types give an eighth, so
// 2048 bits make 256.
u32 SignatureLength(u32, u32 keyType, u32 bits, u32, u32* len)
{
    *len = keyType == 2 ? bits / 4 : bits / 8;
    return 0;
}
// The build's hooks, with the container and signing members of this test
// (the override reaches every Slot function, not only these).
inline void PatchHooks(BlkSlotModelHooksTag& t)
{
    // With these members null, the build's own functions for these steps do not run and cannot add
    // driver calls to the counts in g.
    t.pfnCntCreatePrepare = nullptr;
    t.pfnCntDelete = nullptr;
    t.pfnCertWriteBegin = t.pfnCertWriteEnd = nullptr;
    t.pfnCntCreated = nullptr;
    t.pfnCntSignHash = t.pfnVerifySignHash = nullptr;
    t.pfnParseSignData = &ParseSignData;
    t.pfnGetSignatureLength = &SignatureLength;
}

class SlotKeys : public slottest::SlotLayer {
protected:
    u32 slot = 0;
    u32 app = 0;  // application handle (index 0)
    u32 cnt = 0;  // container handle
    // Optional, because the patch may begin only once SetUp has started the layer and must end
    // before TearDown stops it.
    std::optional<ScopedPatch<SlotModelHooksInstall>> hooks;

    void SetUp() override
    {
        // g outlives a single test, so answers and records of the previous one are wiped here.
        g = Seen();
        g_preHashLimit = 0;
        QvCommonLibInit();
        // The operations are in place before the layer starts and the token is inserted.
        drv.ops.HashInit = HashInit;
        drv.ops.HashUpdate = HashUpdate;
        drv.ops.HashFinal = HashFinal;
        drv.ops.CntGetInfo = CntGetInfo;
        drv.ops.CntReadCert = CntReadCert;
        drv.ops.CntWriteCert = CntWriteCert;
        drv.ops.CntList = CntList;
        drv.ops.CntFind = CntFind;
        drv.ops.CntCreate = CntFind;
        drv.ops.CntDelete = CntDelete;
        drv.ops.CntGenKey = CntGenKey;
        drv.ops.CntReadPubKey = CntReadPubKey;
        drv.ops.CntDec = CntDec;
        drv.ops.CntGetSignMode = CntGetSignMode;
        drv.ops.CntSignHash = CntSignHash;
        drv.ops.VerifySignHash = VerifySignHash;
        drv.ops.VerifySignHash2 = VerifySignHash2;
        SlotLayer::SetUp();
        slot = InsertAndList();
        ASSERT_NE(slot, 0u);
        // With application index 0 and no container the packed handle equals the slot number.
        app = slot;
        // The same id that CntFind reports, so handles found by name and this one agree.
        cnt = SlotHandlePack(slot, 0, 0x8005);
        hooks.emplace(*SlotModelHooks(), PatchHooks);
    }
    void TearDown() override
    {
        hooks.reset();
        SlotLayer::TearDown();
    }

    // A failed init is reported but does not end the test; the handle is then whatever the call
    // left, 0 if it wrote nothing.
    u32 NewHash(u32 alg)
    {
        u32 h = 0;
        EXPECT_EQ(SlotHashInit(slot, alg, &h), 0u);
        return h;
    }
    // Fills in a fresh key pair, so the values differ from run to run. The assertion at the end
    // leaves only this helper on failure; the calling test goes on.
    void Sm2Key(BlkAsymKeyTag* key)
    {
        memset(key, 0, sizeof *key);
        key->keyType = QV_ASYM_SM2;
        key->keyLen = 32;
        ASSERT_EQ(QvSm2GenKey(key->sm2.d, key->sm2.x, key->sm2.y), 0u);
    }
};

}  // namespace
