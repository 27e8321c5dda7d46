// The GM card command set: one builder per card instruction.  Each builder
// checks its arguments, assembles exactly one command APDU (class 80, or 84
// where the command carries a MAC; multi-byte fields big-endian), sends it
// through the plain transmit or the driver's hook Transmit (secure channel),
// and decodes the answer into the caller's records.  Every answer is first
// held to its command's rule (drivers/gm/GmAnswers.h): one that does not fit
// is QV_APDU_ERR_ANSWER, and the caller's records are left as they were; a
// status that means "none" for that command stays the card's word, and one
// that means "none" of something the command does not look up does not fit.
// A device error passes unchanged (a token pulled stays a pull).  Builders keep no state;
// the only item they keep is the card's device information record, cached in
// device attribute 256 of the slot.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "common/QvTypes.h"
#include "drivers/gm/GmErrors.h"

struct BlkAsymKeyTag;
struct BlkSkfEnvelopedKeyTag;

// Size of every command and answer buffer.
constexpr u32 GM_APDU_BUFFER = 4096;
// Largest list of file names an application answers.
constexpr u32 GM_FILE_LIST_MAX = 65536;
// Largest data field the 4096-byte command buffer carries after an extended header.
constexpr u32 GM_APDU_MAX_DATA = GM_APDU_BUFFER - 7;

// ---- codes sent to the card ---------------------------------------------------------
// Card hash code of a QvHashAlgId (SHA-1 02, SHA-256 03, SHA-384 04, SHA-512 05,
// SM3 01); 0xFF for any other id.
u8 GmCardHashCode(u32 hashAlg);
// Card code of a symmetric algorithm (QvSymmAlgId) and mode number; 0 when
// either is unknown.
u32 GmSymmAlgCode(u32 symmAlg, u32 mode);
// RSA modulus size code of the public-key commands: modulus bits / 256
// (04 for 1024-bit, 08 for 2048-bit, 10 for 4096-bit keys); 0 for other sizes.
u8 GmRsaSizeCode(u32 modulusLen);

// ---- records --------------------------------------------------------------------
constexpr u32 GM_DEVINFO_SIZE = 288;
// Offsets inside the card's device information record.
constexpr u32 GM_DEVINFO_MANUFACTURER = 4;  // 64 bytes
constexpr u32 GM_DEVINFO_ISSUER = 68;       // 64 bytes
constexpr u32 GM_DEVINFO_LABEL = 132;       // 32 bytes
constexpr u32 GM_DEVINFO_SERIAL = 164;      // 32 bytes
constexpr u32 GM_DEVINFO_HWVERSION = 196;   // 2 bytes
constexpr u32 GM_DEVINFO_BLOCK = 224;       // u16: the largest block the card answers at once

// File attribute record (answer of 80 36), host order.
struct BlkGmFileAttrTag {
    char name[32];
    u32 size;
    u32 readRights;
    u32 writeRights;
};
static_assert(sizeof(BlkGmFileAttrTag) == 44, "the file attribute record is 44 bytes");

constexpr u32 GM_CNT_RECORD_SIZE = 19;   // answer of 80 4A
// The other plain information answers, each held to its one length.
constexpr u32 GM_PININFO_SIZE = 3;           // 80 14: maximum, remaining, default flag
constexpr u32 GM_DEVPININFO_SIZE = 5;        // tag E3: E3 03, maximum, remaining, default flag
constexpr u32 GM_DEVPININFO_SHORT_SIZE = 4;  // tag E3, short form: four bytes
constexpr u32 GM_APP_RECORD_SIZE = 18;   // answer of 80 26
constexpr u32 GM_APP_CREATE_SIZE = 80;   // GmAppRecord of 80 20 / tag E4

// The card's record of a session-key operation, built by the operation's Init.
struct BlkGmSymmParamTag {
    u32 symmAlg;  // QvSymmAlgId
    u32 mode;     // mode number of GmSymmAlgCode
    u32 ivLen;
    u8 iv[64];
    u32 padding;  // 0 or 1
    u32 reserved; // 0
};
static_assert(sizeof(BlkGmSymmParamTag) == 84, "the symmetric parameter record is 84 bytes");

// One fingerprint group of GmApduFpList (186 bytes).
struct BlkGmFpGroupTag {
    u8 groupId;
    u8 count;
    u8 aliasFlag;
    u8 zero[3];
    struct {
        u8 id;
        u8 alias[16];
        u8 zero;
    } entries[10];
};
static_assert(sizeof(BlkGmFpGroupTag) == 186, "a fingerprint group record is 186 bytes");

// ---- the route of a command ------------------------------------------------------------
// How a command reaches the card: plainly (device transmit mode 0), or
// through the hook table's Transmit, the secure channel the product's hooks
// set up.  Each builder names the route its command takes; this is the one
// place that turns a route into a transmit.
enum class GmRoute { Plain, Secure };
// An empty Transmit slot of the hook table answers QV_ERR_INVALID_DATA.
QvErrorCode GmApduTransmit(u32 slot, GmRoute route, const u8* command, u32 length, u8* answer, u32* answerLength);
QvErrorCode GmApduHookGetDevInfo(u32 slot, u8* out, u32* length);

// ---- device, application and PIN ----------------------------------------------------
// Hands out the slot's cached device information record (read from the card
// once per attachment, words in host order).
QvErrorCode GmApduGetDevInfo(u32 slot, const u8** record);
QvErrorCode GmDevInfoCopy(u32 slot, u8* out /* 288 */);
QvErrorCode GmDevGetAtr(u32 slot, u8* out, u32* length);
QvErrorCode GmDevGetIds(u32 slot, u16* high, u16* low);
QvErrorCode GmApduSetLabel(u32 slot, const char* label, u32 length);
// pinType 1 user, 2 SO.  Outputs may be NULL.
QvErrorCode GmApduGetPinInfo(u32 slot, u16 appId, u32 pinType, u32* maxRetries, u32* remaining, u32* defaultPin);
QvErrorCode GmApduClearSecureState(u32 slot, u16 appId);
QvErrorCode GmApduEnumApp(u32 slot, u8* names, u32* length);
QvErrorCode GmApduDeleteApp(u32 slot, const char* name, u32 nameLen);
QvErrorCode GmApduOpenApp(u32 slot, const char* name, u32 nameLen, u8* record /* 18 */);
void GmApduCloseApp(u32 slot, u16 appId);
QvErrorCode GmApduGenRandom(u32 slot, u8* buffer, u32 count);
QvErrorCode GmApduGenRandomHook(u32 slot, u8* buffer, u32 count);

// ---- containers and certificates ------------------------------------------------------
QvErrorCode GmApduCreateCnt(u32 slot, u16 appId, const char* name, u32 nameLen, u16* cntId);
QvErrorCode GmApduOpenCnt(u32 slot, u16 appId, const char* name, u32 nameLen, u16* cntId);
// No caller in the library (containers stay open while the application is).
QvErrorCode GmApduCloseCnt(u32 slot, u16 appId, u16 cntId);
QvErrorCode GmApduEnumCnt(u32 slot, u16 appId, u8* names, u32* length);
QvErrorCode GmApduDeleteCnt(u32 slot, u16 appId, const char* name, u32 nameLen);
QvErrorCode GmApduGetCntInfo(u32 slot, u16 appId, const char* name, u32 nameLen, u8* record /* 19 */);
QvErrorCode GmApduImportCert(u32 slot, u16 appId, u16 cntId, u32 keySpec, const u8* cert, u32 certLen);
QvErrorCode GmApduExportCert(u32 slot, u16 appId, u16 cntId, u32 keySpec, u8* cert, u32* certLen);

// ---- key pairs, public keys and session-key export ------------------------------------
QvErrorCode GmApduGenRsaKeyPair(u32 slot, u16 appId, u16 cntId, u32 bits, BlkAsymKeyTag* key);
QvErrorCode GmApduGenEccKeyPair(u32 slot, u16 appId, u16 cntId, u32 bits, BlkAsymKeyTag* key);
QvErrorCode GmApduRsaExportSessionKey(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkAsymKeyTag* pubKey,
                                      u8* out, u32* outLen);
// The card-side public-key operations below have no caller in the library:
// signatures are checked and data enciphered on the host with the public key
// the container record keeps.
QvErrorCode GmApduExtRsaVerify(u32 slot, u32 flag, u32 hashAlg, const BlkAsymKeyTag* pubKey, const u8* data,
                               u32 dataLen, const u8* sig, u32 sigLen);
QvErrorCode GmApduExtEccVerify(u32 slot, const BlkAsymKeyTag* pubKey, const u8* data, u32 dataLen,
                               const u8* sig /* r || s */);
// out receives the card's answer after its first 165 bytes are zeroed;
// *outLen: capacity in, answer length out.
QvErrorCode GmApduExtEccEncrypt(u32 slot, const BlkAsymKeyTag* pubKey, const u8* data, u32 dataLen, u8* out,
                                u32* outLen);
QvErrorCode GmApduEccExportSessionKey(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkAsymKeyTag* pubKey,
                                      u8* out, u32* outLen);
QvErrorCode GmApduGenAgreementData(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* id,
                                   u32 idLen, BlkAsymKeyTag* tempKey, u32* agreementId);
QvErrorCode GmApduGenAgreementDataAndKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode,
                                         const BlkAsymKeyTag* firstKey, const BlkAsymKeyTag* secondKey,
                                         const u8* id1, u32 id1Len, const u8* id2, u32 id2Len,
                                         BlkAsymKeyTag* tempKey, u32* keyId);
QvErrorCode GmApduGenKeyWithEcc(u32 slot, u16 appId, u16 cntId, u32 agreementId, const BlkAsymKeyTag* firstKey,
                                const BlkAsymKeyTag* secondKey, const u8* id, u32 idLen, u32* keyId);

// ---- files (the application id travels in P1-P2) ----------------------------------------
QvErrorCode GmApduCreateFile(u32 slot, u16 appId, const char* name, u32 size, u32 readRights, u32 writeRights,
                             u32 longName);
QvErrorCode GmApduDeleteFile(u32 slot, u16 appId, const char* name, u32 nameLen);
QvErrorCode GmApduEnumFiles(u32 slot, u16 appId, u8* names, u32* length);
QvErrorCode GmApduGetFileInfo(u32 slot, u16 appId, const char* name, u32 nameLen, BlkGmFileAttrTag* attr);
// At most length bytes: fewer where the file ends first.
QvErrorCode GmApduReadFile(u32 slot, u16 appId, const char* name, u32 nameLen, u32 offset, u32 length, u8* out,
                           u32* outLen);
QvErrorCode GmApduWriteFile(u32 slot, u16 appId, const char* name, u32 nameLen, u32 offset, const u8* data,
                            u32 dataLen);

// ---- session-key cipher, MAC and digest --------------------------------------------------
// Each operation is its own instruction (drivers/gm/GmAnswers.h): init,
// single shot, update, final; a MAC update answers nothing.
QvErrorCode GmApduEncryptInit(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkGmSymmParamTag* param);
QvErrorCode GmApduDecryptInit(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkGmSymmParamTag* param);
QvErrorCode GmApduMacInit(u32 slot, u16 appId, u16 cntId, u16 keyId, const BlkGmSymmParamTag* param);
// The single-shot forms (Encrypt, Decrypt, Mac) and the card digest
// (DigestInit .. DigestFinal) have no caller in the library: session-key
// operations go through Init/Update/Final, digests are computed on the host.
// An update answers as many bytes as it is given (the card takes whole
// blocks); a single-shot or final command answers resultLen bytes, which its
// caller knows (the bytes given where the host pads, a block of MAC), and a
// digest digestLen bytes.  Any other length is QV_APDU_ERR_ANSWER.
QvErrorCode GmApduEncrypt(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen, u8* out,
                          u32* outLen);
QvErrorCode GmApduEncryptUpdate(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u8* out,
                                u32* outLen);
QvErrorCode GmApduEncryptFinal(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen,
                               u8* out, u32* outLen);
QvErrorCode GmApduDecrypt(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen, u8* out,
                          u32* outLen);
QvErrorCode GmApduDecryptUpdate(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u8* out,
                                u32* outLen);
QvErrorCode GmApduDecryptFinal(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen,
                               u8* out, u32* outLen);
QvErrorCode GmApduMac(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen, u8* out,
                      u32* outLen);
QvErrorCode GmApduMacUpdate(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen);
QvErrorCode GmApduMacFinal(u32 slot, u16 appId, u16 cntId, u16 keyId, const u8* in, u32 inLen, u32 resultLen, u8* out,
                           u32* outLen);
QvErrorCode GmApduDestroySessionKey(u32 slot, u16 appId, u16 cntId, u16 keyId);
QvErrorCode GmApduDigestInit(u32 slot, u32 hashAlg, const BlkAsymKeyTag* signerKey, const u8* id, u32 idLen);
QvErrorCode GmApduDigest(u32 slot, const u8* in, u32 inLen, u32 digestLen, u8* out, u32* outLen);
QvErrorCode GmApduDigestUpdate(u32 slot, const u8* in, u32 inLen);
QvErrorCode GmApduDigestFinal(u32 slot, const u8* in, u32 inLen, u32 digestLen, u8* out, u32* outLen);

// ---- extension and secure-channel commands ------------------------------------------------
QvErrorCode GmSignatureJoin(const u8* first /* 64 */, const u8* second /* 64 */, u32 n, u8* out, u32* outLen);
QvErrorCode GmApduCreateApp(u32 slot, u8* record /* 80, words turned big-endian in place */);
QvErrorCode GmApduCreateAppTlv(u32 slot, u8* record /* 80 */, u32 extra1, u32 extra2);
QvErrorCode GmApduExportPublicKey(u32 slot, u16 appId, u16 cntId, u32 keySpec, BlkAsymKeyTag* key);
// mode 1: data is the hash (P1 02); otherwise the card hashes signerData
// (P1 01) and the data.
QvErrorCode GmApduEccSign(u32 slot, u16 appId, u16 cntId, u32 mode, const u8* signerData, u32 signerLen,
                          const u8* data, u32 dataLen, u8* sig, u32* sigLen);
// The signature is as long as the key's modulus (modulusLen).
QvErrorCode GmApduRsaSign(u32 slot, u16 appId, u16 cntId, u32 flag, u32 hashAlg, const u8* data, u32 dataLen,
                          u32 modulusLen, u8* sig, u32* sigLen);
QvErrorCode GmApduSetSymmKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* key, u32 keyLen,
                             u16* keyId);
QvErrorCode GmApduImportSessionKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* wrapped,
                                   u32 wrappedLen, u16* keyId);
QvErrorCode GmApduImportSessionKeyTlv(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* wrapped,
                                      u32 wrappedLen, u16* keyId);
QvErrorCode GmApduRsaGenSessionKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode,
                                   const BlkAsymKeyTag* pubKey, u16* keyId, u8* wrapped, u32* wrappedLen);
QvErrorCode GmApduGetRemoteAuthParam(u32 slot, u16 appId, const u8* data, u32 dataLen, u8* out, u32* outLen,
                                     u8* publicKey /* 64: X then Y */);
QvErrorCode GmApduCachePinVerify(u32 slot, u16 appId, u8 pinKind, u32 hashAlg, const u8* proof /* 24 */);
QvErrorCode GmApduSetMediaId(u32 slot, const u8* id, u32 length);
QvErrorCode GmApduSetParamData(u32 slot, const u8* data, u32 length);
QvErrorCode GmApduSetParamCommand(u32 slot);
QvErrorCode GmApduGetDevPinInfo(u32 slot, u8 kind, u32* maxRetries, u32* remaining, u32* defaultPin);
QvErrorCode GmApduObjectCreate(u32 slot, u16 appId, u16 cntId, u8 index, u32 size, u32 access1, u32 access2,
                               u32 access3);
QvErrorCode GmApduObjectInfo(u32 slot, u16 appId, u16 cntId, u32 words[7]);
QvErrorCode GmApduObjectRead(u32 slot, u16 appId, u16 cntId, u8 index, u32 length, u8* out, u32* outLen);
QvErrorCode GmApduObjectWrite(u32 slot, u16 appId, u16 cntId, u8 index, const u8* data, u32 dataLen);
QvErrorCode GmApduObjectDelete(u32 slot, u16 appId, u16 cntId, u8 index, u8 flag);
// The card generates a key pair for a key specification (1 exchange, 2
// signing); 256 bits make an SM2 key, 1024/2048/4096 an RSA key.
QvErrorCode GmApduGenKeyPairTlv(u32 slot, u16 appId, u16 cntId, u32 keySpec, u32 bits, BlkAsymKeyTag* key);
QvErrorCode GmApduCntKeyDelete(u32 slot, u16 appId, u16 cntId, u32 size, u32 keySpec);
// The raw RSA private operation: its result is as long as the key's modulus
// (modulusLen).
QvErrorCode GmApduPrivKeyOpTlv(u32 slot, u16 appId, u16 cntId, u32 keySpec, const u8* data, u32 dataLen,
                               u32 modulusLen, u8* out, u32* outLen);
QvErrorCode GmApduFpCancel(u32 slot);
QvErrorCode GmApduFpSetAlias(u32 slot, u16 appId, u8 fingerId, const char* alias);
QvErrorCode GmApduFpDelete(u32 slot, u16 appId, u8 arg, u8 fingerId);

// ---- PIN proofs and device authentication (through the hook Transmit) ----------------------
// The PIN key: the first 16 bytes of SHA-1 of the PIN.
QvErrorCode GmPinKeyDerive(const u8* pin, u32 length, u8 key[16]);
// The verify and change commands as bytes, for the hook table that returns
// them to its caller (BuildPinCmd, BuildPinCmdEx), which sends them as they
// are.  pinType 1 user, 2 SO, 5 the device PIN's tagged form (a 16-byte
// proof or cipher).  *length is the room of command on the way in and the
// command's length on the way out; a command longer than the room is refused
// with QV_APDU_ERR_SMALL and the length it needs, nothing written (and, for
// the change command, nothing asked of the card).  The change command takes
// the card random of its MAC (one plain command); key is the old PIN's.
QvErrorCode GmApduVerifyPinCmd(u16 appId, u32 pinType, const u8* proof, u32 proofLen, u8* command, u32* length);
QvErrorCode GmApduChangePinCmd(u32 slot, u16 appId, u32 pinType, const u8 key[16], const u8* cipher, u32 cipherLen,
                               u8* command, u32* length);
// The same commands, sent: pinType 1 user, 2 SO; the proof is built by the
// caller.  No caller in the library: the PIN operations send the hook
// table's bytes, with GmApduSendPinCmd.
QvErrorCode GmApduVerifyPinRaw(u32 slot, u16 appId, u32 pinType, const u8* proof, u32 proofLen);
// A verify (change false) or change command of PIN type pinType (1 user,
// 2 SO, 5 the device PIN) as the hook table built it, sent as it is through
// the hook Transmit and its answer held to the rule of the command its bytes
// name.  Bytes that name no PIN verify or change, or one of another kind
// than change and pinType say, are not sent: QV_APDU_ERR_ARG.
QvErrorCode GmApduSendPinCmd(u32 slot, u32 pinType, bool change, const u8* command, u32 length);
// symmAlg SM1, SM4 or SSF33 (QvSymmAlgId); cosVersion: device information byte 196.
QvErrorCode GmApduDevAuth(u32 slot, u32 symmAlg, u32 cosVersion, const u8* data, u32 length);
QvErrorCode GmApduChangeDevAuthKey(u32 slot, u32 symmAlg, const u8* key, u32 keyLen);
QvErrorCode GmApduChangeDevAuthKeyV(u32 slot, u32 symmAlg, u32 cosVersion, const u8* key, u32 keyLen);
QvErrorCode GmApduUnblockPinMac(u32 slot, u16 appId, const u8* data, u32 length);
// newPin is the enciphered new PIN; the MAC is keyed by SHA-1 of the old PIN
// over a card challenge.
QvErrorCode GmApduChangePinMac(u32 slot, u16 appId, u32 pinType, const u8* oldPin, u32 oldLen, const u8* newPin,
                               u32 newLen);
QvErrorCode GmApduUnblockPinRemote(u32 slot, u16 appId, u32 hashAlg, const u8* first, u32 firstLen,
                                   const u8* second, u32 secondLen);

// ---- key import, session keys and private-key operations (hook Transmit) ----------------------
// blob: an ECCCIPHERBLOB with room for blobLen bytes (164 + cipher length).
QvErrorCode GmApduEccGenSessionKey(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode,
                                   const BlkAsymKeyTag* pubKey, u8* blob, u32 blobLen, u16* keyId);
// first may be empty; second is required.  sig receives r || s.
QvErrorCode GmApduEccSignTlv(u32 slot, u16 appId, u16 cntId, u32 keySpec, const u8* first, u32 firstLen,
                             const u8* second, u32 secondLen, u8* sig, u32* sigLen);
// cipher: x || y (coordLen bytes each) || hash (32) || cipher, total bytes in
// all; the plaintext is as long as the cipher.
QvErrorCode GmApduEccDecryptTlv(u32 slot, u16 appId, u16 cntId, u32 keySpec, const u8* cipher, u32 total,
                                u32 coordLen, u8* out, u32* outLen);
// keyData: 4..4074 bytes, its leading u32 in host order.
QvErrorCode GmApduWriteAsymKeyTlv(u32 slot, u16 appId, u16 cntId, u32 descriptor, const u8* keyData, u32 length);
// usageX, usageY give the key-usage byte: (x == 2 ? 3 : 1) | (y == 2 ? 4 : 0).
QvErrorCode GmApduEnvImportEccTlv(u32 slot, u16 appId, u16 cntId, u32 usageX, u32 usageY,
                                  const BlkSkfEnvelopedKeyTag* env);
// A 4096-bit key goes out in three commands.
QvErrorCode GmApduEnvImportRsaTlv(u32 slot, u16 appId, u16 cntId, u32 usageX, u32 usageY, u32 symmAlg, u32 mode,
                                  const u8* wrapped, u32 wrappedLen, u32 keyBits, const u8* keyData, u32 keyLen);
QvErrorCode GmApduImportEccKeyPair(u32 slot, u16 appId, u16 cntId, u32 cosVersion, u32 algWord,
                                   const BlkSkfEnvelopedKeyTag* env);
QvErrorCode GmApduImportRsaKeyPair(u32 slot, u16 appId, u16 cntId, u32 symmAlg, u32 mode, const u8* wrapped,
                                   u32 wrappedLen, u32 keyBits, const u8* keyData, u32 keyLen);

// ---- device values (plain transmit) and fingerprints ---------------------------------------------
QvErrorCode GmApduReadTagD1(u32 slot, u8 n, u8* out, u32* outLen);
// Answer bytes 0..3 to the optional outputs in the order second, first, third, fourth.
// No caller in the library (the device PIN's retries come from GetDevPinInfo).
QvErrorCode GmApduGetDevPinInfoShort(u32 slot, u8 kind, u32* first, u32* second, u32* third, u32* fourth);
// The fingerprint commands below go through the hook Transmit, like the
// poll that collects an enrolment's or a verification's pending answer: a
// card wraps that answer in the channel its command came in.
// groupId 0xFF: every group.  *count: records in, records filled out.
QvErrorCode GmApduFpList(u32 slot, u16 appId, u8 groupId, u32 aliasFlag, BlkGmFpGroupTag* records, u32* count);
// *flag: 2 when the card's flag byte is set, else 0.
QvErrorCode GmApduFpGetInfo(u32 slot, u16 appId, u8 kind, u32 clear, u32* maxRetries, u32* remaining, u32* flag);
// record: alias (bytes 0-16, NUL-terminated), u16 at 17 and 19, u32 at 21 and 25, host order.
QvErrorCode GmApduFpRegister(u32 slot, u16 appId, u8 arg1, u8 arg2, const u8* record /* 29 */);
// longForm: try 80 57 03 02 first, falling back on status 6A86.
QvErrorCode GmApduFpVerify(u32 slot, u16 appId, u8 arg, u32 longForm);
