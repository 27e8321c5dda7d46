// The unexported vendor commands of the provider: raw extended-length
// commands addressed by file ids, with the group's own result map.
#include "skf/SkfExtension.h"

#include <cstring>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvSymm.h"
#include "skf/SkfFrame.h"
#include "skf/SkfSessionKeys.h"
#include "slot/QvSgd.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"

namespace {

// INS codes of the group.
constexpr u8 kInsKey = 0xC3;
constexpr u8 kInsBc = 0xBC, kInsBe = 0xBE;
constexpr u8 kInsCnt = 0xA0;
constexpr u8 kInsRead = 0x3C, kInsWrite = 0x3E;

// The command family of a piecewise operation: its init, the pieces but
// the last, the last piece, and the one command when everything fits.
struct Family {
    u8 init, piece, last, single;
};
constexpr Family kFamilyAc = {0xAC, 0xB0, 0xB2, 0xAE};
constexpr Family kFamilyA4 = {0xA4, 0xA8, 0xAA, 0xA6};

constexpr u32 kBlockLen = 16;    // lengths of the group's data are whole SM4 blocks
constexpr u32 kThroughHook = 1;  // the exchange takes the slot's secure-transmit path

// Command data, wiped when it goes (it may carry a key).
class Data {
public:
    ~Data() { QvMemSafeClear(bytes_.data(), static_cast<u32>(bytes_.size())); }
    Data& U16(u32 v)
    {
        // High byte first: 0x0804 goes in as 08 04. The casts drop anything above 16 bits.
        bytes_.push_back(static_cast<u8>(v >> 8));
        bytes_.push_back(static_cast<u8>(v));
        return *this;
    }
    // Sets the top bit over the low 15 bits of the number, so kSkfExtAlgA6 (0xA6) becomes 0x80A6
    // and is sent as 80 A6.
    Data& Designator(u32 alg) { return U16(0x8000 | (alg & 0x7FFF)); }
    Data& Add(const u8* p, u32 n)
    {
        // With n zero the pointer is never touched, which lets callers pass a null IV, body or
        // data together with a zero length. A non-zero n needs a valid pointer; that check is left
        // to the callers.
        if (n) bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    const std::vector<u8>& bytes() const { return bytes_; }

private:
    std::vector<u8> bytes_;
};

// One command: 80 INS 00 00 00 Lh Ll data; the answer's data into resp
// (capacity in *respLen, length out).
u32 SkfSendExtApdu(u32 slot, u8 ins, const Data& data, u8* resp, u32* respLen)
{
    const std::vector<u8>& d = data.bytes();
    // The length field has two bytes, so 65535 is the most one command can carry. For example,
    // 2048 bytes of data behind a file id and a designator make 2052, sent as Lh 08, Ll 04.
    if (d.size() > 0xFFFF) return QV_ERR_INVALID_LENGTH;
    std::vector<u8> apdu = {0x80, ins, 0x00, 0x00, 0x00, static_cast<u8>(d.size() >> 8), static_cast<u8>(d.size())};
    apdu.insert(apdu.end(), d.begin(), d.end());
    const u32 rc = XSlotSendApduPlus(slot, static_cast<const u8*>(apdu.data()), static_cast<u32>(apdu.size()), resp,
                                     respLen, kThroughHook);
    // The frame is a second copy of the data, possibly with a key in it, so it is cleared whatever
    // the exchange returned; Data clears its own copy.
    QvMemSafeClear(apdu.data(), static_cast<u32>(apdu.size()));
    return rc;
}

u32 CheckAlg(u32 algNumber)
{
    return algNumber == kSkfExtAlgA6 || algNumber == kSkfExtAlgA2 ? 0 : SKFEXT_ERR_ALGORITHM;
}

// The slot of an application, locked for the whole sequence of commands.
struct AppScope {
    u32 slot = 0;
    u16 fid = 0;
    u32 lock = 0;
    // Must stay the last member: members are initialised in declaration order, and HAppParse
    // writes slot and fid while rc is being initialised. Declared earlier, rc would have its
    // results overwritten by the zero defaults.
    u32 rc;
    // Callers must test rc before using slot or fid. On success the lock is held until the object
    // goes out of scope, so the key, init and data commands of one operation follow each other
    // under a single lock.
    explicit AppScope(HAPPLICATION h) : rc(HAppParse(h, &slot, &fid))
    {
        if (rc == 0) rc = SkfLockSlot(slot, kSkfForever, &lock);
    }
    ~AppScope() { SkfUnlockSlot(&lock); }
};

// The optional key command.
u32 SendKey(const AppScope& app, u32 algNumber, u32 useKey, const u8* key, u32 keyLen)
{
    // Without useKey nothing is sent and the key arguments are not looked at. Otherwise the
    // token's answer is dropped and only the result code counts.
    if (!useKey) return 0;
    if (!key || keyLen != kSkfExtKeyLen) return SAR_FAIL;
    Data d;
    d.U16(app.fid).Designator(algNumber).Add(key, keyLen);
    u8 resp[kSkfExtResponseMax];
    u32 n = sizeof resp;
    return SkfSendExtApdu(app.slot, kInsKey, d, resp, &n);
}

// Common body of the AC and A4 operations: optional key, init with the IV, then the data, all
// under one AppScope. sgdId never goes into a command; it only decides the IV rule and the block
// size, while the token sees algNumber's designator.
u32 Piecewise(const Family& f, HAPPLICATION hApplication, u32 algNumber, u32 sgdId, const u8* iv, u32 ivLen,
              u32 useKey, const u8* key, u32 keyLen, const u8* data, u32 length, u8* out, u32* outLen)
{
    if (u32 rc = CheckAlg(algNumber)) return rc;
    // ECB comes without an IV, every other mode with one.
    const bool ecb = sgdId == SGD_SMS4_ECB;
    if ((ecb && (iv || ivLen)) || (!ecb && (!iv || ivLen == 0))) return SAR_FAIL;
    // Zero length is allowed, even with null data; the loop below then still sends one command,
    // the single form with no data.
    if (length % kBlockLen != 0 || (length && !data) || !outLen) return SAR_FAIL;
    if (useKey && keyLen != kSkfExtKeyLen) return SAR_FAIL;
    u32 alg = 0, block = 0;
    // The zero test on block also protects the division that follows.
    if (SkfSymmAlgToInternal(sgdId, &alg, nullptr) != 0 || QvSymmGetInfo(alg, &block, nullptr) != 0 || block == 0)
        return SAR_FAIL;
    // Largest whole number of blocks within kSkfExtPieceMax; with 16-byte blocks that is 2048
    // itself.
    const u32 piece = kSkfExtPieceMax / block * block;
    AppScope app(hApplication);
    if (app.rc) return app.rc;
    if (u32 rc = SendKey(app, algNumber, useKey, key, keyLen)) return rc;
    u8 resp[kSkfExtResponseMax];
    u32 n = sizeof resp;
    Data init;
    init.U16(app.fid).Designator(algNumber).Add(iv, ivLen);
    if (u32 rc = SkfSendExtApdu(app.slot, f.init, init, resp, &n)) return rc;
    // A null out asks for the length only. By now the key and init commands have been sent, but no
    // data.
    if (!out) {
        *outLen = length;
        return 0;
    }
    // The buffer must have room for as many bytes as went in, before any data is sent.
    if (*outLen < length) return SAR_FAIL;
    u32 done = 0, written = 0;
    u32 rc = 0;
    do {
        const u32 take = length - done < piece ? length - done : piece;
        const bool last = done + take == length;
        // With 2048-byte pieces, 2048 bytes go as one single command, while 4112 bytes go as piece
        // (2048), piece (2048) and last (16).
        const u8 ins = length <= piece ? f.single : last ? f.last : f.piece;
        Data d;
        d.U16(app.fid).Designator(algNumber).Add(data + done, take);
        // n is capacity going in and answer length coming out, so it has to be reset before each
        // exchange.
        n = sizeof resp;
        rc = SkfSendExtApdu(app.slot, ins, d, resp, &n);
        // written never exceeds *outLen, so the subtraction cannot wrap; comparing n with the room
        // left also avoids overflow in a sum.
        if (rc == 0 && n > *outLen - written) rc = SAR_FAIL;
        if (rc == 0) {
            memcpy(out + written, resp, n);
            written += n;
        }
        done += take;
    } while (rc == 0 && done < length);
    QvMemSafeClear(resp, sizeof resp);
    // *outLen changes only on success. After a failure in a later piece, out may already hold the
    // answers of earlier ones.
    if (rc == 0) *outLen = written;
    return rc;
}

}  // namespace

u32 SkfMapExtResult(u32 code, bool containerCommand)
{
    if (code == 0 || SkfExtIsOwnCode(code)) return code;
    if (code == QV_SW_NOT_VERIFIED) return SKFEXT_ERR_SECURITY;
    // Only HCntParse passes containerCommand as true, so only it reports a bad handle as
    // SKFEXT_ERR_CNT_HANDLE.
    if (code == SAR_INVALIDHANDLEERR) return containerCommand ? SKFEXT_ERR_CNT_HANDLE : SKFEXT_ERR_HANDLE;
    return SAR_FAIL;
}

u32 HAppParse(HAPPLICATION hApplication, u32* slotId, u16* appFileId)
{
    u32 lock = 0;
    BlkSkfAppTag* app = nullptr;
    u32 rc = SkfAcquireApp(SkfHandleValue(hApplication), 1, &app, &lock);
    u32 slot = 0, fid = 0;
    // The last selector picks the id: 0 the slot, 1 the application's file id. Outputs are written
    // only when both lookups succeed.
    if (rc == 0) rc = XSlotGetIdViaHandle(app->slotAppId, 0u, 0u, &slot);
    if (rc == 0) rc = XSlotGetIdViaHandle(app->slotAppId, 0u, 1u, &fid);
    if (rc == 0 && slotId) *slotId = slot;
    if (rc == 0 && appFileId) *appFileId = static_cast<u16>(fid);
    return SkfFinishCall("HAppParse", rc, &lock);
}

u32 HCntParse(HCONTAINER hContainer, u32 algNumber, const BlkSkfExtCntRecordTag* record)
{
    u32 lock = 0;
    BlkSkfCntTag* cnt = nullptr;
    u32 rc = SkfAcquireCnt(SkfHandleValue(hContainer), 1, &cnt, &lock);
    u32 slot = 0, appFid = 0, cntFid = 0;
    if (rc == 0) rc = XSlotGetIdViaHandle(cnt->slotCntId, 1u, 0u, &slot);
    if (rc == 0) rc = XSlotGetIdViaHandle(cnt->slotCntId, 1u, 1u, &appFid);
    if (rc == 0) rc = XSlotGetIdViaHandle(cnt->slotCntId, 1u, 2u, &cntFid);
    // The ids are now in locals and cnt is not used again; the command below takes the slot lock
    // separately. Since the algorithm is checked after this, a bad handle is reported ahead of a
    // bad algorithm.
    rc = SkfFinishCall("HCntParse", rc, &lock);
    if (rc == 0) rc = CheckAlg(algNumber);
    if (rc == 0 && (!record || (record->bodyLen && !record->body))) rc = SAR_FAIL;
    if (rc == 0) {
        Data d;
        // Three 2-byte fields and the 104-byte head make 110 bytes before the body, so a 32-byte
        // body gives 142 in all.
        d.U16(appFid).U16(cntFid).Designator(algNumber).Add(record->head, kSkfExtCntHeadLen).Add(record->body,
                                                                                                  record->bodyLen);
        u8 resp[kSkfExtResponseMax];
        u32 n = sizeof resp;
        u32 held = 0;
        rc = SkfLockSlot(slot, kSkfForever, &held);
        if (rc == 0) rc = SkfSendExtApdu(slot, kInsCnt, d, resp, &n);
        SkfUnlockSlot(&held);
    }
    return SkfMapExtResult(rc, true);
}

u32 SkfExtCommandBcBe(HAPPLICATION hApplication, u32 algNumber, u32 sgdId, const u8* data1, u32 length1,
                      u32 useKey, const u8* key, u32 keyLen, const u8* data2, u32 length2, u8* out, u32* outLen)
{
    u32 rc = CheckAlg(algNumber);
    // Only CBC is accepted. data1 may have any non-zero length, data2 must be whole blocks but may
    // be empty, and a null out is refused here instead of serving as a length query.
    if (rc == 0 && (sgdId != SGD_SMS4_CBC || !data1 || length1 == 0 || length2 % kBlockLen != 0 ||
                    (length2 && !data2) || !out || !outLen))
        rc = SAR_FAIL;
    if (rc == 0) {
        AppScope app(hApplication);
        rc = app.rc;
        if (rc == 0) rc = SendKey(app, algNumber, useKey, key, keyLen);
        u8 resp[kSkfExtResponseMax];
        u32 n = sizeof resp;
        if (rc == 0) {
            Data d;
            d.U16(app.fid).Designator(algNumber).Add(data1, length1);
            rc = SkfSendExtApdu(app.slot, kInsBc, d, resp, &n);
        }
        if (rc == 0) {
            Data d;
            // data2 is not split: the id and designator leave 65531 bytes of a command, so 65520
            // is the longest whole-block length that fits.
            d.U16(app.fid).Designator(algNumber).Add(data2, length2);
            n = sizeof resp;
            rc = SkfSendExtApdu(app.slot, kInsBe, d, resp, &n);
        }
        // The output holds the whole answer or nothing.
        if (rc == 0) rc = n <= *outLen ? 0 : SAR_FAIL;
        if (rc == 0) {
            memcpy(out, resp, n);
            *outLen = n;
        }
        QvMemSafeClear(resp, sizeof resp);
    }
    return SkfMapExtResult(rc, false);
}

u32 SkfExtCommandAc(HAPPLICATION hApplication, u32 algNumber, u32 sgdId, const u8* iv, u32 ivLen, u32 useKey,
                    const u8* key, u32 keyLen, const u8* data, u32 length, u8* out, u32* outLen)
{
    return SkfMapExtResult(
        Piecewise(kFamilyAc, hApplication, algNumber, sgdId, iv, ivLen, useKey, key, keyLen, data, length, out, outLen),
        false);
}

u32 SkfExtCommandA4(HAPPLICATION hApplication, u32 algNumber, u32 sgdId, const u8* iv, u32 ivLen, u32 useKey,
                    const u8* key, u32 keyLen, const u8* data, u32 length, u8* out, u32* outLen)
{
    return SkfMapExtResult(
        Piecewise(kFamilyA4, hApplication, algNumber, sgdId, iv, ivLen, useKey, key, keyLen, data, length, out, outLen),
        false);
}

u32 SkfExtReadCommand(HAPPLICATION hApplication, u32 algNumber, u32, u8* out, u32* outLen)
{
    u32 rc = CheckAlg(algNumber);
    if (rc == 0 && !outLen) rc = SAR_FAIL;
    if (rc == 0) {
        AppScope app(hApplication);
        rc = app.rc;
        u8 resp[kSkfExtResponseMax];
        u32 n = sizeof resp;
        if (rc == 0) {
            Data d;
            d.U16(app.fid).Designator(algNumber);
            rc = SkfSendExtApdu(app.slot, kInsRead, d, resp, &n);
        }
        u32 plain = n;
        // Unpads in place; plain enters as the capacity and leaves as the length without padding.
        if (rc == 0) rc = QvPaddingRemove(resp, n, QV_PAD_PKCS5, kBlockLen, resp, &plain);
        if (rc == 0) rc = QvGetReturnData(resp, plain, out, outLen);
        QvMemSafeClear(resp, sizeof resp);
    }
    return SkfMapExtResult(rc, false);
}

u32 SkfExtWriteCommand(HAPPLICATION hApplication, const u8* data, u32 length)
{
    // Zero length passes as long as data is not null.
    u32 rc = (!data || length > kSkfExtWriteMax || length % kBlockLen != 0) ? SAR_FAIL : 0;
    if (rc == 0) {
        AppScope app(hApplication);
        rc = app.rc;
        if (rc == 0) {
            Data d;
            d.U16(app.fid).Add(data, length);
            u8 resp[kSkfExtResponseMax];
            u32 n = sizeof resp;
            rc = SkfSendExtApdu(app.slot, kInsWrite, d, resp, &n);
        }
        // Reached only after a successful write and still under the slot lock. If this notice
        // fails, the call reports failure although the token has already accepted the data.
        if (rc == 0)
            rc = XSlotSetParamEx(app.slot, kParamExDataChanged, static_cast<const u8*>(nullptr), 0u, 0u,
                                 static_cast<void*>(nullptr));
    }
    return SkfMapExtResult(rc, false);
}
