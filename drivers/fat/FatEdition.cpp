// The bank editions' routines: built as the editions give them and reached
// through a hook table of an edition's own (the shipped table names none).
#include "drivers/fat/FatEdition.h"

#include <cstring>
#include <string>

#include "common/QvCommon.h"
#include "common/QvSettings.h"
#include "crypto/QvSymm.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatCosBuild.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatImage.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatToken.h"
#include "slot/QvPinProtect.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotPin.h"

using namespace fat;

namespace {

// Wiped on every way out.
template <u32 N>
struct Secret {
    u8 b[N] = {};
    // Because the destructor does the clearing, the early error returns in the routines below need
    // no cleanup code, and a key or PIN held in a Secret does not outlive its scope.
    ~Secret() { QvMemSafeClear(b, N); }
};

// A text setting of exactly n characters, or QV_ERR_INVALID_DATA.
QvErrorCode TextSetting(const char* key, u32 n, Secret<16>* out)
{
    std::string v = QvSettingString(key, "");
    const bool ok = v.size() == n;
    if (ok) std::memcpy(out->b, v.data(), n);
    // The setting's string copy has no wiping destructor, so it is cleared here by hand, also when
    // its length was wrong.
    QvMemSafeClear(&v[0], static_cast<u32>(v.size()));
    return ok ? 0 : QV_ERR_INVALID_DATA;
}

// 3DES-ECB(key, v || ~v): 16 bytes.
QvErrorCode Diversify(const u8* key16, const u8* v8, u8* out16)
{
    Secret<16> in;
    std::memcpy(in.b, v8, 8);
    // The second half is the bitwise complement of the first, so an input starting 12 34 gives a
    // ninth and tenth byte of ED CB. The cast is needed because ~ works on the value widened to
    // int.
    for (u32 i = 0; i < 8; ++i) in.b[8 + i] = static_cast<u8>(~v8[i]);
    u32 n = 16;
    return QvSymmEncEcb(QV_SYMM_3DES_2KEY, key16, in.b, 16, out16, &n);
}

// The device key of a card: from the 8-byte input d and the card serial.
QvErrorCode DeviceKey(u32 slot, const u8* d8, u8* key16)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    // FatTokenDevKeyDerive takes the serial without a length and reads 8 bytes of it, so a shorter
    // serial has to be turned away here.
    if (ctx->serialLen < 8) return SLOT_ERR_PARAM;
    return FatTokenDevKeyDerive(d8, ctx->serial, key16);
}

}  // namespace

// ---- diversified device authentication ---------------------------------------------------------------

QvErrorCode FatTokenDevKeyDerive(const u8* d8, const u8* serial8, u8* key16)
{
    if (!d8 || !serial8 || !key16) return SLOT_ERR_PARAM;
    Secret<16> root, kek;
    if (QvErrorCode rc = TextSetting("fat.devkey_root", 16, &root)) return rc;
    // Two levels of the same step: the root key turns d8 into an intermediate key, and that key
    // turns the serial into the result. The order matters, since swapping the two inputs gives
    // another key.
    if (QvErrorCode rc = Diversify(root.b, d8, kek.b)) return rc;
    return Diversify(kek.b, serial8, key16);
}

// Builds the 8-byte input from the text setting and the device policy, derives the card's key
// through DeviceKey and presents it as a PIN. A missing setting, a short policy or a short serial
// ends the routine before the PIN is presented.
QvErrorCode FatTokenDevKeyAuth(u32 slot)
{
    Secret<16> text, key;
    if (QvErrorCode rc = TextSetting("fat.devkey_text", 4, &text)) return rc;
    void* blob = nullptr;
    u32 size = 0;
    if (QvErrorCode rc = CardDevGetBlob(slot, QV_ATTR_POLICY, &blob, &size)) return rc;
    // The highest policy byte read below is number 259, so the policy must hold at least 260
    // bytes.
    if (size < 260) return SLOT_ERR_PARAM;
    const u8* policy = static_cast<const u8*>(blob);
    u8 d[8];
    std::memcpy(d, text.b, 4);
    // The four policy bytes are taken in reverse order: d[4] is byte 259, d[5] byte 258, d[6] byte
    // 257 and d[7] byte 256.
    for (u32 i = 0; i < 4; ++i) d[4 + i] = policy[259 - i];
    if (QvErrorCode rc = DeviceKey(slot, d, key.b)) return rc;
    return FatTokenVerifyPin(slot, 0, 3, key.b, 16);
}

// Derives the key first and only then asks the card for a challenge, so a missing setting or
// serial costs no challenge. The command answers the challenge fetched in this very call. On
// success *cmdLen becomes 13; a caller may first pass a null cmd to learn that length.
QvErrorCode FatTokenDevKeyAuthResponse(u32 slot, const u8* value8, u8* cmd, u32* cmdLen)
{
    if (!value8 || !cmdLen) return SLOT_ERR_PARAM;
    constexpr u32 kLength = 13;
    // Both the length query and the too small buffer end here, before the key is derived or the
    // card is asked for anything.
    if (!cmd || *cmdLen < kLength) {
        *cmdLen = kLength;
        return cmd ? QV_APDU_ERR_SMALL : 0;
    }
    Secret<16> key;
    if (QvErrorCode rc = DeviceKey(slot, value8, key.b)) return rc;
    Cmd challenge;
    challenge.BeginS0(0x00, 0x84, 0x00, 0x00, 8);
    Answer<64> answer;
    if (QvErrorCode rc = Send(slot, FatRoute::Edition, challenge, &answer, FatCmd::Challenge, 8)) return rc;
    const u8 head[5] = {0x00, 0x82, 0x00, 0x82, 0x08};
    std::memcpy(cmd, head, sizeof head);
    u32 m = 8;
    if (QvErrorCode rc = QvSymmEncEcb(QV_SYMM_3DES_2KEY, key.b, answer.data, 8, cmd + 5, &m)) return rc;
    *cmdLen = kLength;
    return 0;
}

// ---- the bank format routine ---------------------------------------------------------------------------

void FatTokenBankHeader(const u8* serial, u32 serialLen, u8* h)
{
    // Everything not set below has to be zero, including the ends of the text fields, because
    // their characters are copied without a terminator.
    std::memset(h, 0, FAT_HEADER_SIZE);
    h[0] = 1;
    // At most 32 of the field's 33 bytes are filled, so a zero byte always remains behind the
    // serial: a length of 10 copies 10 bytes, a length of 40 copies 32.
    if (serial) std::memcpy(h + FAT_BANK_SERIAL_AT, serial, serialLen < FAT_BANK_SERIAL_FIELD ? serialLen : 32);
    std::memcpy(h + FAT_BANK_APP_AT, "QvkToken", 8);
    h[FAT_HDR_KEYCOUNT] = 8;
    h[FAT_HDR_N] = 64;  // 50 bitmap bytes for 400 clusters, a whole cluster
    // Writes the low byte first whatever the host's byte order; 832 (0x0340) in two bytes becomes
    // 40 03.
    auto le = [h](u32 at, u32 v, u32 width) {
        for (u32 i = 0; i < width; ++i) h[at + i] = static_cast<u8>(v >> (8 * i));
    };
    le(FAT_HDR_A, 832, 2);  // 800 chain-table bytes, whole clusters
    // The region sizes must agree with the tables above: 22528 / 64 is 352 clusters and 3072 / 64
    // is 48, together the 400 clusters that need 50 bitmap bytes and 800 chain-table bytes.
    le(FAT_HDR_R1, 22528, 4);
    le(FAT_HDR_R2, 3072, 4);
    le(FAT_HDR_CLUSTER, 64, 2);
    std::memcpy(h + FAT_BANK_NAME_AT, "PLXCertKeyII", 12);
    le(FAT_HDR_MAGIC, FAT_MAGIC, 2);
    // The unit table: 8 certificate entries, 32 units of 512 bytes, none used.
    h[FAT_HDR_UNITS] = 8;
    // 32 is also the most the unit store can address, since an entry names its units in a 32-bit
    // mask.
    h[FAT_HDR_UNITS + FAT_UNITS_COUNT_AT] = 32;
    le(FAT_HDR_UNITS + FAT_UNITS_SIZE_AT, 512, 2);
}

void FatTokenBankInfo(u8* info)
{
    std::memset(info, 0, FAT_TOKEN_INFO_SIZE);
    info[0] = 1;
    std::memcpy(info + 4, "PLXCertKeyII", 12);
    // This count has to match the container table the format routine lays down: FAT_BANK_CNT_TABLE
    // is 448 bytes, that is 4 containers of 112.
    info[FAT_TOKEN_INFO_CNT_COUNT] = 4;
    info[41] = info[42] = info[43] = 20;
    const u32 flags = 0x0088040D;
    std::memcpy(info + FAT_TOKEN_FLAGS_AT, &flags, 4);
    info[52] = 20;  // PIN maximum
    info[53] = 6;   // PIN minimum
}

namespace {

// A file of region 1, made when absent, written whole.
QvErrorCode PutFile(BlkFatTokenCtxTag* ctx, u16 id, const u8* data, u32 length)
{
    // Both a successful create and a successful find leave the file as the current one, which is
    // what the write below works on. An existing file keeps its size, so one shorter than length
    // makes the write fail with SLOT_ERR_SHORT_READ.
    QvErrorCode rc = FatFsCreate(ctx, id, length, 1, nullptr, 0);
    if (rc == SLOT_ERR_EXISTS) rc = FatFsFind(ctx, id, nullptr, 0, 1, nullptr);
    if (rc) return rc;
    return FatFsFileWrite(ctx, 0, length, data);
}

// The order is fixed: the header goes to the card first, the context is reloaded from it, and only
// then can files be created in the new file system. A failure part way leaves what was already
// written on the card.
QvErrorCode LayDownFileSystem(u32 slot, BlkFatTokenCtxTag* ctx)
{
    u8 header[FAT_HEADER_SIZE];
    FatTokenBankHeader(ctx->serial, ctx->serialLen, header);
    if (QvErrorCode rc = FatCosSelect(slot, FAT_FILE_HEADER)) return rc;
    if (QvErrorCode rc = FatCosUpdateBinary(slot, header, 0, FAT_HEADER_SIZE)) return rc;
    // PutFile takes cluster size, regions and bitmaps from the context, so without this reload it
    // would work with the geometry from before the header was written.
    if (QvErrorCode rc = FatTokenReloadAfterFormat(ctx)) return rc;
    u8 info[FAT_TOKEN_INFO_SIZE];
    FatTokenBankInfo(info);
    if (QvErrorCode rc = PutFile(ctx, FAT_FILE_TOKEN_INFO, info, sizeof info)) return rc;
    const u8 table[FAT_BANK_CNT_TABLE] = {};
    if (QvErrorCode rc = PutFile(ctx, FAT_FILE_CNT_TABLE, table, sizeof table)) return rc;
    // The file writes above know nothing of these two flags. Clearing them keeps later readers
    // from being served token information or a container table cached before the format.
    FatImageHead(ctx)->cacheFlags &= ~(FAT_CACHE_TOKEN_INFO | FAT_CACHE_CNT_TABLE);
    return 0;
}

}  // namespace

u32 FatTokenBankFormat(u32 slot, const BlkInitTokenParamTag* param, u8* out, u32* outLen)
{
    if (QvErrorCode rc = FatTokenHookFormat(slot, param, out, outLen)) return rc;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    u32 version = 0;
    if (QvErrorCode rc = FatTokenGetCosVersion(slot, &version)) return rc;
    // On these versions the hook's format step is the whole job, and its output stands as it is.
    if (version >= FAT_BANK_COS_BELOW) return 0;
    const QvErrorCode rc = LayDownFileSystem(slot, ctx);
    if (rc) FatTokenSetEvent(slot, 8);  // other processes re-read what is there now
    return rc;
}

u32 FatTokenFormatUnlocked(u32 slot, const BlkInitTokenParamTag* param, u8* out, u32* outLen)
{
    if (QvErrorCode rc = FatTokenDevKeyAuth(slot)) return rc;
    u8 answer[64];
    u32 n = sizeof answer;
    // The content of the answer is not used; only the success of the command decides whether the
    // routine goes on to the second authentication and the format.
    if (QvErrorCode rc = FatCosGetInfoItem88(slot, 0x3E5E, answer, &n)) return rc;
    if (QvErrorCode rc = FatTokenDevKeyAuth(slot)) return rc;
    return FatTokenHookFormat(slot, param, out, outLen);
}

u32 FatTokenFormatWithRecord(u32 slot, const BlkInitTokenParamTag* param, u8* out, u32* outLen)
{
    if (!param || !outLen) return SLOT_ERR_PARAM;
    if (param->kind != 0) return QV_ERR_INVALID_PARAM;
    // A length equal to kInitTokenNoLength means that the field was not given. One given field is
    // enough to take the normal format step.
    if (param->labelLen != kInitTokenNoLength || param->pinLen != kInitTokenNoLength)
        return FatTokenHookFormat(slot, param, out, outLen);
    // The edition's format code for this case is written "0x1X8M", which is
    // no number: nothing is sent.
    *outLen = 0;
    return SLOT_ERR_PARAM;
}

// ---- the remote-operation commands (80 3B) -----------------------------------------------------

QvErrorCode FatCosBuildRemoteCmd(u8 p1, u8 p2, const u8* c0, u32 c0Len, const u8* c1, u32 c1Len, u8* cmd, u32* cmdLen)
{
    if ((c0Len && !c0) || (c1Len && !c1) || !cmd || !cmdLen) return QV_APDU_ERR_ARG;
    // Summed in 64 bits so that two large 32-bit lengths cannot wrap round and pass the limit
    // below. Each item costs 3 bytes beyond its content: the tag and a two-byte length.
    const u64 data = 3ull + c0Len + 3ull + c1Len;
    if (data > 0xFFFF || c0Len > 0xFFFF || c1Len > 0xFFFF) return QV_APDU_ERR_ANSWER;
    // Items of 200 and 50 bytes make 256 data bytes, so the header takes 7 bytes with Lc 00 01 00;
    // one byte less and it takes 5 with Lc FF.
    const u32 head = data < 256 ? 5 : 7;
    if (*cmdLen < head + data) {
        *cmdLen = static_cast<u32>(head + data);
        return QV_APDU_ERR_SMALL;
    }
    cmd[0] = 0x80, cmd[1] = 0x3B, cmd[2] = p1, cmd[3] = p2;
    if (head == 5) {
        cmd[4] = static_cast<u8>(data);
    } else {
        cmd[4] = 0;
        PutBe16(cmd + 5, static_cast<u32>(data));
    }
    u8* p = cmd + head;
    *p++ = 0xC0;
    PutBe16(p, c0Len);
    p += 2;
    if (c0Len) std::memcpy(p, c0, c0Len);
    p += c0Len;
    *p++ = 0xC1;
    PutBe16(p, c1Len);
    p += 2;
    if (c1Len) std::memcpy(p, c1, c1Len);
    *cmdLen = static_cast<u32>(head + data);
    return 0;
}

QvErrorCode FatCosBuildRemotePinCmd(u32 slot, u32 recordType, const BlkRemoteAuthTag* record, const u8* oldPin,
                                    u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen)
{
    if (recordType != FAT_REMOTE_RECORD_USER_PIN) return QV_ERR_INVALID_DATA;
    if (!record || record->kind != 0) return SLOT_ERR_PARAM;
    constexpr u32 kChallenge = 8;
    if (!record->dataA || record->dataALen == 0 || !record->dataB || record->dataBLen < kChallenge)
        return SLOT_ERR_PARAM;
    const FatHookChangeCmdWithChallenge change = FatTokenGetHooks()->BuildChangeCmdWithChallenge;
    if (!change) return QV_ERR_INVALID_DATA;
    Secret<64> inner;
    u32 n = sizeof inner.b;
    if (QvErrorCode rc = change(slot, FAT_PIN_REF_USER, record->dataB, kChallenge, oldPin, oldLen, newPin, newLen,
                                inner.b, &n))
        return rc;
    // The cryptogram is the change command's data: a short command whose Lc
    // covers the rest.
    if (n <= 5 || n > sizeof inner.b || inner.b[4] != n - 5) return QV_APDU_ERR_ANSWER;
    // The inner command's five header bytes are dropped and only its data travels: an inner
    // command of 29 bytes with Lc 24 puts 24 bytes into item C1.
    return FatCosBuildRemoteCmd(0x01, static_cast<u8>(FAT_PIN_REF_USER), record->dataA, record->dataALen,
                                inner.b + 5, n - 5, cmd, cmdLen);
}

QvErrorCode FatTokenSendRemoteFormat(u32 slot, u8* out, u32* outLen)
{
    const u8 code[2] = {0x3E, 0x5D};
    // The command takes 13 of these bytes: 5 of header, 3 for the empty C0 item, 3 for the head of
    // C1 and the 2 code bytes.
    u8 cmd[16];
    u32 n = sizeof cmd;
    if (QvErrorCode rc = FatCosBuildRemoteCmd(0x02, 0x00, nullptr, 0, code, sizeof code, cmd, &n)) return rc;
    Answer<256> a;
    if (QvErrorCode rc = SendBytes(slot, FatRoute::Hook, cmd, n, a.data, sizeof a.data, &a.len, FatCmd::RemoteCommand))
        return rc;
    if (!outLen) return 0;
    return SizedCopy(a.data, a.len, out, outLen);
}

QvErrorCode FatCosReadRemoteAuthParam(u32 slot, u8* buffer, u32* length)
{
    if (!buffer || !length || *length < 8) return SLOT_ERR_PARAM;
    Cmd c;
    // Le is a single byte, so a length up to 255 is asked for as it is, while 300 is sent as 0 and
    // limited to the 256 bytes the answer buffer holds.
    c.BeginS0(0x80, 0x3B, 0x00, 0x00, *length > 255 ? 0 : *length);
    Answer<256> a;
    // Le 0 asks for 256 bytes.
    if (QvErrorCode rc = Send(slot, FatRoute::Plain, c, &a, FatCmd::RemoteParams, *length > 255 ? 256 : *length))
        return rc;
    return SizedCopy(a.data, a.len, buffer, length);
}

// ---- small routines ----------------------------------------------------------------------------------

QvErrorCode FatCosEmptyVerify(u32 slot, u8 ref)
{
    Cmd c;
    c.BeginS0(0x80, 0x82, 0x00, ref, 0);
    return Send(slot, FatRoute::Hook, c, FatCmd::Verify);
}

QvErrorCode FatCosEmptyChange(u32 slot, u8 ref)
{
    Cmd c;
    c.BeginS0(0x80, 0x24, 0x00, ref, 0);
    return Send(slot, FatRoute::Hook, c, FatCmd::ChangePin);
}

QvErrorCode FatTokenGetCosVersion(u32 slot, u32* version)
{
    if (!version) return SLOT_ERR_PARAM;
    u16 v = 0;
    // The version is read into a local first, so the caller's variable stays as it was when the
    // read fails.
    if (QvErrorCode rc = FatCosGetVersion(slot, 0x0201, &v)) return rc;
    *version = v;
    return 0;
}

QvErrorCode FatTokenEditionTransmit(u32 slot, bool alt, const u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    u32 version = 0;
    if (QvErrorCode rc = FatTokenGetCosVersion(slot, &version)) return rc;
    // alt makes a difference only below version 515; from there on it is ignored.
    const u32 mode = version < 515 ? (alt ? 1 : 3) : CARD_DEV_MODE_SECURE_SM2;
    return CardDevTransmit(slot, mode, cmd, len, rsp, rspLen);
}

QvErrorCode FatTokenRefreshPinCounters(u32 slot)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // The flag is dropped before the read so that the counters come from the card and not from the
    // cache. The null pointers are there because only the refresh is wanted.
    FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_PIN_INFO;
    return FatTokenReadPinCounters(ctx, FAT_PIN_REF_USER, nullptr, nullptr, nullptr);
}

QvErrorCode FatTokenSignWithPin(u32 slot, u16 keyRef, u8 p2, const u8* data, u32 length, u8* out, u32* outLen)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    const FatHookPinCmd verify = FatTokenGetHooks()->BuildVerifyCmd;
    if (!verify) return QV_ERR_INVALID_DATA;
    BlkCachedPinRecTag rec;
    static_assert(sizeof rec == sizeof ctx->cachedPin, "the context keeps one cached PIN record");
    std::memcpy(&rec, ctx->cachedPin, sizeof rec);
    Secret<QV_TOKEN_PINVALUE_SIZE> pin;
    u32 pinLen = sizeof pin.b;
    // The length is checked before the decryption runs, so an empty or oversized record never
    // reaches it. An empty, an oversized and an undecryptable record all end in the same
    // SLOT_ERR_NO_LOGIN.
    const bool usable = rec.length != 0 && rec.length <= sizeof rec.value &&
                        P11PinProtectDecrypt(slot, rec.value, rec.length, pin.b, &pinLen) == 0;
    QvMemSafeClear(&rec, sizeof rec);
    if (!usable) return SLOT_ERR_NO_LOGIN;
    Secret<64> cmd;
    u32 cmdLen = sizeof cmd.b;
    if (QvErrorCode rc = verify(slot, FAT_PIN_REF_USER, pin.b, pinLen, cmd.b, &cmdLen)) return rc;
    // The first test keeps cmdLen - 5 from wrapping below zero; the second leaves room for the two
    // leading bytes of the proof. A verify command of 21 bytes gives a 16-byte cryptogram and an
    // 18-byte proof.
    if (cmdLen <= 5 || cmdLen - 5 > sizeof cmd.b - 2) return QV_APDU_ERR_ANSWER;
    Secret<64> proof;
    proof.b[0] = 0x01, proof.b[1] = 0x01;
    std::memcpy(proof.b + 2, cmd.b + 5, cmdLen - 5);
    return FatCosSignWithData(slot, keyRef, p2, data, length, proof.b, cmdLen - 5 + 2, out, outLen);
}
