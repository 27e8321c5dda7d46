// The FAT driver's PINs: the PIN encoding, the cached PINs, the PIN counters
// (the user PIN's cached in the shared image), verification, change and
// unblock with confirmation on the token (locally, or under a remote
// authority's block), device authentication, and token initialisation
// (likewise).  The host never sends a PIN: the encoding turns it into a
// 16-byte key, and the PIN commands carry cryptograms over card challenges,
// built by hook slots 7 to 11.
#pragma once
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatImage.h"
#include "slot/QvTokenFunList.h"
#include "slot/ui/QvUiRecords.h"

// Card PIN references.
constexpr u32 FAT_PIN_REF_USER = 1, FAT_PIN_REF_DEVICE_KEY = 2, FAT_PIN_REF_SO = 3, FAT_PIN_REF_DEV_AUTH = 4;
// Cache-flag bits of the image head (bits 0 and 1, the token information
// and the container table, are FatCnt.h's).
constexpr u32 FAT_CACHE_PIN_INFO = 1u << 2;
// The user-PIN-to-be-changed mark: bit 19 of the token-flags word at offset
// 44 of the token information file.
constexpr u32 FAT_TOKEN_FLAGS_AT = 44;
constexpr u32 FAT_FLAG_PIN_TO_BE_CHANGED = 0x00080000;

// The confirmation dialog of one operation that opens it at its own moment
// (the PIN operations, the card parameter, the signing time-out and the
// protect key): the payload of a confirmation kind, the dialog opened when
// the operation says, the wait for the card's final answer, and the close
// on every way out (the destructor).
class FatConfirmDialog {
public:
    FatConfirmDialog(u32 slot, u32 app);
    ~FatConfirmDialog() { Close(); }
    FatConfirmDialog(const FatConfirmDialog&) = delete;
    FatConfirmDialog& operator=(const FatConfirmDialog&) = delete;

    // The payload's fixed words; with readSettings the kind's time-out and
    // flag from hook slot 16 (empty: QV_ERR_INVALID_DATA), else both 0.
    QvErrorCode Prepare(u32 kind, u32 value, bool readSettings = true);
    void Set(u32 at, u32 value);
    QvErrorCode Open();
    // After the command went: the deadline of the card's wait.
    void Deadline();
    QvErrorCode Wait(u8* answer = nullptr, u32* answerLen = nullptr);
    void Close();
    bool IsOpen() const { return open_; }

private:
    u32 slot_, app_;
    u32 timeout_ = 0, flag_ = 0;
    u8 payload_[kUiPayloadSize];
    tagBlkUiParam* record_ = nullptr;
    bool open_ = false;
};

QvErrorCode FatTokenEncodePin(u32 slot, u32* type, const u8* pin, u32 len, u8* out, u32* outLen);
QvErrorCode FatTokenCachePinGet(u32 slot, u8 app, u32 type, u32 where, BlkCachedPinTag* out);
QvErrorCode FatTokenCachePinSet(u32 slot, u8 app, u32 type, const BlkCachedPinTag* value);
QvErrorCode FatTokenCachePinClr(u32 slot, u8 app, u32 type);
QvErrorCode FatTokenCachePinClrAll(u32 slot, u32 type, u32 mode);
QvErrorCode FatTokenClearPinState(u32 slot, u8 app, u32 type);
QvErrorCode FatTokenClearSecureState(u32 slot, u8 app);

// The one implicit application (id 0): neither created nor deleted.  Each
// operation answers the formatted-token accessor's result; create and open
// give application 0, GetId id 0 (an application other than 0 or 255:
// QV_ERR_INVALID_PARAM), enumeration writes nothing.
QvErrorCode FatTokenAppCreate(u32 slot, const char* name, const u8* soPin, u32 soPinLen, u32 soPinRetries,
                              const u8* userPin, u32 userPinLen, u32 userPinRetries, u32 fileRights, u32* app);
QvErrorCode FatTokenAppEnum(u32 slot, char* names, u32* length);
QvErrorCode FatTokenAppDelete(u32 slot, const char* name);
QvErrorCode FatTokenAppOpen(u32 slot, const char* name, u32* app);
QvErrorCode FatTokenAppGetId(u32 slot, u8 app, u32* id);
QvErrorCode FatTokenAppClose(u32 slot, u8 app);

// remaining, maximum and state of a card reference; reference 1 answers from
// the image's cache while it is valid and fills it otherwise.
QvErrorCode FatTokenReadPinCounters(BlkFatTokenCtxTag* ctx, u32 ref, u32* remaining, u32* maximum, u32* state);
QvErrorCode FatTokenClearPinChangeMark(BlkFatTokenCtxTag* ctx);

QvErrorCode FatTokenVerifyPin(u32 slot, u8 app, u32 type, const u8* pin, u32 len);
QvErrorCode FatTokenChangePin(u32 slot, u8 app, u32 type, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen);
QvErrorCode FatTokenUnblockPin(u32 slot, u8 app, const u8* soPin, u32 soLen, const u8* newPin, u32 newLen);
// Remote unblock of the user PIN under a remote authority's block (kind 0,
// its hash one the product's key family signs with): hook slot 22 builds the
// command from the block, value (the encoding of the default user PIN) and
// the new PIN, and it goes as the local unblock goes (kind-11 dialog, the
// card's confirmation, on success the to-be-changed mark cleared and the
// user counters read again, full).  Slot 22 empty: QV_ERR_INVALID_DATA
// before any counter read or dialog.
QvErrorCode FatTokenUnblockPinRemote(u32 slot, u8 app, const BlkRemoteAuthTag* auth, const u8* value, u32 length,
                                     const u8* newPin, u32 newLen);
QvErrorCode FatTokenGetPinInfo(u32 slot, u8 app, u32 type, u32* maximum, u32* remaining, u32* isInitial);
QvErrorCode FatTokenDevAuth(u32 slot, const u8* data, u32 len);
QvErrorCode FatTokenChangeDevAuthKey(u32 slot, const u8* key, u32 len, u32 reserved);
// Delegated to hook slot 20 with buffer, inLen and outLen (kind only picks
// an application on tokens that have several; app must be 0 or 255).  Slot
// 20 empty: QV_ERR_INVALID_DATA.
QvErrorCode FatTokenGetRemoteAuthParam(u32 slot, u8 app, u32 kind, u8* buffer, u32 inLen, u32* outLen);
QvErrorCode FatTokenInitToken(u32 slot, const BlkInitTokenParamTag* param);
// After the card was formatted: the image is rebuilt from the card, and the
// shared cached PIN and PIN information go, since the format reset the
// card's PINs and a cached one would burn a retry.
QvErrorCode FatTokenReloadAfterFormat(BlkFatTokenCtxTag* ctx);
// Remote initialisation: what FatTokenInitToken does (kind-2 dialog, the
// card's confirmation, the 90 00 check, the token read again) with hook slot
// 21 as the card step, given the card's code of the block's hash, the block
// and the parameters.  The arguments are the Slot interface's (slot, block,
// parameters, two words), which its callers rely on: no buffer travels for
// the card's answer, so it is checked and kept by no one, and the two words
// mean nothing to this driver.  Slot 21 empty: QV_ERR_INVALID_DATA before
// any dialog.
QvErrorCode FatTokenInitTokenRemote(u32 slot, const BlkRemoteAuthTag* auth, const BlkInitTokenParamTag* param,
                                    u32 extra1, u32 extra2);

// ---- hook members of this configuration (FatPinCrypt.cpp) ---------------------------------
// PIN cryptograms: each fetches its card challenge through hook slot 2 and
// builds the whole command into cmd (room in *cmdLen, length out).
u32 FatTokenHookVerifyCmd(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen);         // 7
u32 FatTokenHookVerifyCmdSm4(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen);      // 8
u32 FatTokenHookExtAuthCmd(u32 slot, u32 ref, const u8* data, u32 len, u8* cmd, u32* cmdLen);       // 9
u32 FatTokenHookChangeCmd(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                          u32* cmdLen);                                                            // 10
u32 FatTokenHookChangeKeyCmd(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* key, u32 len, u8* cmd,
                             u32* cmdLen);                                                         // 11
// The format step of initialisation (12): the card's answer into out.
u32 FatTokenHookFormat(u32 slot, const BlkInitTokenParamTag* param, u8* out, u32* outLen);
u32 FatTokenFormatWithPin(u32 slot, const u8* defaultPin, u32 defaultLen, const u8* newPin, u32 newLen);
u32 FatTokenIsDefaultUserPin(const u8* pin, u32 len);

// Further cryptogram forms no shipped table names (FatPinCrypt.cpp).  Each
// is computed over a challenge the caller gives (...WithChallenge: 16 bytes
// for the SM4 and masked verify forms, 8 for the others; another length,
// or a key that is not 16 bytes: SLOT_ERR_PARAM), and has a wrapper with
// the signature of the slot an edition may point at it, verify (7 or 8) and
// change (10), that fetches the challenge through hook slot 2.  The change
// forms over a given challenge have the shape of hook slot 19, so the
// remote change of a PIN (80 3B 01) can carry any of them.
using FatPinCmdWithChallenge = u32 (*)(u32 slot, u32 ref, const u8* challenge, u32 challengeLen, const u8* pin,
                                       u32 len, u8* cmd, u32* cmdLen);
u32 FatTokenVerifyCmdSm4(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen);
u32 FatTokenVerifyCmdSm4WithChallenge(u32 slot, u32 ref, const u8* challenge, u32 challengeLen, const u8* pin,
                                      u32 len, u8* cmd, u32* cmdLen);
u32 FatTokenVerifyCmdDes(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen);
u32 FatTokenVerifyCmdDesWithChallenge(u32 slot, u32 ref, const u8* challenge, u32 challengeLen, const u8* pin,
                                      u32 len, u8* cmd, u32* cmdLen);
// pin: 32 bytes, the PIN and the value it is XORed with.
u32 FatTokenVerifyCmdRef2Masked(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen);
u32 FatTokenVerifyCmdRef2MaskedWithChallenge(u32 slot, u32 ref, const u8* challenge, u32 challengeLen,
                                             const u8* pin, u32 len, u8* cmd, u32* cmdLen);
u32 FatTokenChangeCmdXor(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                         u32* cmdLen);
u32 FatTokenChangeCmdXorWithChallenge(u32 slot, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin,
                                      u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen);
u32 FatTokenChangeCmdNoSession(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen,
                               u8* cmd, u32* cmdLen);
u32 FatTokenChangeCmdNoSessionWithChallenge(u32 slot, u32 ref, const u8* challenge, u32 challengeLen,
                                            const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                                            u32* cmdLen);
u32 FatTokenChangeCmdSm4(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                         u32* cmdLen);
u32 FatTokenChangeCmdSm4WithChallenge(u32 slot, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin,
                                      u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen);
u32 FatTokenChangeCmdSm4Sm3(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                            u32* cmdLen);
u32 FatTokenChangeCmdSm4Sm3WithChallenge(u32 slot, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin,
                                         u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen);
