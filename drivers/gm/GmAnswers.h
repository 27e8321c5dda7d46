// The GM card's commands and the answer each must give: the one place that
// names every command the builders send (GmApdu.cpp, GmApduExtension.cpp)
// with the shape of its 9000 answer and the statuses by which the card says
// "none" for it.  The builders send through gm::Send with their row, so an
// answer is held to its rule before a byte of it is read; the builders' test
// walks this table, so a builder cannot send a command without its row nor
// a row be left without a check.  The PIN commands that the hook table
// builds as bytes are held to the row their own instruction and selector
// name.  Two kinds of exchange go without a row, as no rule of ours could
// judge their answers: the pass-through (SendApdu: a caller's own command,
// whose answer is the caller's to read) and the poll of the wait for the
// user at the token (FF FF FF FF, a control block of the transport, no card
// command: what it collects is the answer of the command that waits).
//
// X(name, ins, sel, shape, min, max, none...)
//   ins    the instruction byte
//   sel    what tells the commands of one instruction apart: the tag of
//          80 33 (the first data byte), P1 of 80 3B and 80 57; kGmAnySel
//          where the instruction alone names the command.  Two rows may
//          share an instruction and selector where the card answers two
//          forms of one command differently (the device PIN information).
//   shape  card::Shape: None, Fixed (min bytes), Range (min..max), Expected
//          (the length the call expects), UpTo (min bytes up to the length
//          the call expects), Counted (u32 n then n bytes, n at most what the
//          call expects), NameList, Parsed (the builder's own parser takes
//          the answer apart whole and refuses what does not fit exactly)
//   none   the statuses that mean "nothing of that name" for this command,
//          up to card::kRuleNoneMax (0: unused); every other status of
//          card::kNoneStatuses is an answer that does not fit.  6A88 is the
//          card's word for an application, container, key, certificate or
//          session key it does not hold (applications: also 6A82), 6A82 for
//          a file, 6A93 for an object item, 6A94 for an empty container or
//          file list, 6A83 for nothing enrolled (and an unknown cached
//          value), 6A8B for an application to delete that is not there.  A
//          card that keeps no object items at all says so to 80 33 E6 as it
//          says it does not know a command: instruction (6D00), class
//          (6E00), function (6A81) or tag (6A86) unknown.
#pragma once
#include "common/QvCommon.h"
#include "drivers/CardCmd.h"
#include "drivers/gm/GmApdu.h"

constexpr u16 kGmAnySel = 0x100;

// clang-format off
#define GM_CARD_COMMANDS(X) \
    /* device, applications and PINs */ \
    X(GetDevInfo,            0x04, kGmAnySel, Fixed,    GM_DEVINFO_SIZE,  GM_DEVINFO_SIZE,  0, 0, 0) \
    X(SetLabel,              0x02, kGmAnySel, None,     0,   0,   0,      0,      0) \
    X(GenRandom,             0x50, kGmAnySel, Expected, 0,   0,   0,      0,      0) \
    X(DevAuth,               0x10, kGmAnySel, None,     0,   0,   0,      0,      0) \
    X(ChangeDevAuthKey,      0x12, kGmAnySel, None,     0,   0,   0,      0,      0) \
    X(GetPinInfo,            0x14, kGmAnySel, Fixed,    GM_PININFO_SIZE,  GM_PININFO_SIZE,  0x6A88, 0, 0) \
    X(ChangePin,             0x16, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(VerifyPin,             0x18, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(UnblockPin,            0x1A, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(ClearSecureState,      0x1C, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(CreateApp,             0x20, kGmAnySel, None,     0,   0,   0,      0,      0) \
    X(EnumApp,               0x22, kGmAnySel, NameList, 0,   0,   0x6A88, 0,      0) \
    X(DeleteApp,             0x24, kGmAnySel, None,     0,   0,   0x6A8B, 0,      0) \
    X(OpenApp,               0x26, kGmAnySel, Parsed,   0,   0,   0x6A88, 0x6A82, 0) \
    X(CloseApp,              0x28, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(RemoteAuthParam,       0x3B, 0x02,      Parsed,   0,   0,   0x6A88, 0,      0) \
    X(UnblockPinRemote,      0x3B, 0x03,      None,     0,   0,   0x6A88, 0,      0) \
    /* containers and certificates */ \
    X(CreateCnt,             0x40, kGmAnySel, Fixed,    2,   2,   0x6A88, 0,      0) \
    X(OpenCnt,               0x42, kGmAnySel, Fixed,    2,   2,   0x6A88, 0,      0) \
    X(CloseCnt,              0x44, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(EnumCnt,               0x46, kGmAnySel, NameList, 0,   0,   0x6A94, 0x6A88, 0) \
    X(DeleteCnt,             0x48, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(GetCntInfo,            0x4A, kGmAnySel, Fixed,    GM_CNT_RECORD_SIZE, GM_CNT_RECORD_SIZE, 0x6A88, 0, 0) \
    X(ImportCert,            0x4C, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(ExportCert,            0x4E, kGmAnySel, Counted,  0,   0,   0x6A88, 0,      0) \
    /* key pairs, private-key operations and session keys */ \
    X(GenRsaKeyPair,         0x54, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(ImportRsaKeyPair,      0x56, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(RsaSign,               0x58, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(RsaGenSessionKey,      0x5A, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(RsaExportSessionKey,   0x5C, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(ExtRsaVerify,          0x5E, kGmAnySel, None,     0,   0,   0,      0,      0) \
    X(GenEccKeyPair,         0x70, kGmAnySel, Fixed,    64,  64,  0x6A88, 0,      0) \
    X(ImportEccKeyPair,      0x72, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(EccSign,               0x74, kGmAnySel, Fixed,    68,  68,  0x6A88, 0,      0) \
    X(ExtEccVerify,          0x76, kGmAnySel, None,     0,   0,   0,      0,      0) \
    X(EccGenSessionKey,      0x78, kGmAnySel, Parsed,   0,   0,   0x6A88, 0,      0) \
    X(ExtEccEncrypt,         0x7A, kGmAnySel, Parsed,   0,   0,   0,      0,      0) \
    X(EccExportSessionKey,   0x80, kGmAnySel, Parsed,   0,   0,   0x6A88, 0,      0) \
    X(GenAgreementData,      0x82, kGmAnySel, Fixed,    72,  72,  0x6A88, 0,      0) \
    X(GenAgreementDataAndKey,0x84, kGmAnySel, Fixed,    72,  72,  0x6A88, 0,      0) \
    X(GenKeyWithEcc,         0x86, kGmAnySel, Fixed,    4,   4,   0x6A88, 0,      0) \
    X(ExportPublicKey,       0x88, kGmAnySel, Parsed,   0,   0,   0x6A88, 0,      0) \
    X(ImportSessionKey,      0xA0, kGmAnySel, Fixed,    2,   2,   0x6A88, 0,      0) \
    X(SetSymmKey,            0xA2, kGmAnySel, Fixed,    2,   2,   0x6A88, 0,      0) \
    /* files */ \
    X(CreateFile,            0x30, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(DeleteFile,            0x32, kGmAnySel, None,     0,   0,   0x6A82, 0x6A88, 0) \
    X(EnumFiles,             0x34, kGmAnySel, NameList, 0,   0,   0x6A94, 0x6A88, 0) \
    X(GetFileInfo,           0x36, kGmAnySel, Fixed,    12,  12,  0x6A82, 0x6A88, 0) \
    X(ReadFile,              0x38, kGmAnySel, UpTo,     0,   0,   0x6A82, 0x6A88, 0) \
    X(WriteFile,             0x3A, kGmAnySel, None,     0,   0,   0x6A82, 0x6A88, 0) \
    /* session-key ciphers and MACs, the card's digest */ \
    X(EncryptInit,           0xA4, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(Encrypt,               0xA6, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(EncryptUpdate,         0xA8, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(EncryptFinal,          0xAA, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(DecryptInit,           0xAC, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(Decrypt,               0xAE, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(DecryptUpdate,         0xB0, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(DecryptFinal,          0xB2, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(MacInit,               0xBC, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(Mac,                   0xBE, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(MacUpdate,             0xC0, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(MacFinal,              0xC2, kGmAnySel, Expected, 0,   0,   0x6A88, 0,      0) \
    X(DestroySessionKey,     0xC4, kGmAnySel, None,     0,   0,   0x6A88, 0,      0) \
    X(DigestInit,            0xB4, kGmAnySel, None,     0,   0,   0,      0,      0) \
    X(Digest,                0xB6, kGmAnySel, Expected, 0,   0,   0,      0,      0) \
    X(DigestUpdate,          0xB8, kGmAnySel, None,     0,   0,   0,      0,      0) \
    X(DigestFinal,           0xBA, kGmAnySel, Expected, 0,   0,   0,      0,      0) \
    /* the tagged commands of 80 33 */ \
    X(SetMediaId,            0x33, 0xD0,      None,     0,   0,   0,      0,      0) \
    X(ReadTagD1,             0x33, 0xD1,      Parsed,   0,   0,   0,      0,      0) \
    X(SetParam,              0x33, 0xE0,      None,     0,   0,   0,      0,      0) \
    X(DevicePinVerify,       0x33, 0xE1,      None,     0,   0,   0,      0,      0) \
    X(DevicePinChange,       0x33, 0xE2,      None,     0,   0,   0,      0,      0) \
    X(GetDevPinInfo,         0x33, 0xE3,      Fixed,    GM_DEVPININFO_SIZE, GM_DEVPININFO_SIZE, 0, 0, 0) \
    X(GetDevPinInfoShort,    0x33, 0xE3,      Fixed,    GM_DEVPININFO_SHORT_SIZE, GM_DEVPININFO_SHORT_SIZE, 0, 0, 0) \
    X(CreateAppTlv,          0x33, 0xE4,      None,     0,   0,   0,      0,      0) \
    X(ObjectCreate,          0x33, 0xE5,      None,     0,   0,   0x6A88, 0,      0) \
    X(ObjectInfo,            0x33, 0xE6,      Fixed,    28,  28,  0x6A93, 0x6A88, 0x6D00, 0x6E00, 0x6A81, 0x6A86) \
    X(ObjectRead,            0x33, 0xE7,      Counted,  0,   0,   0x6A93, 0x6A88, 0) \
    X(ObjectWrite,           0x33, 0xE8,      None,     0,   0,   0x6A88, 0,      0) \
    X(ObjectDelete,          0x33, 0xE9,      None,     0,   0,   0x6A93, 0x6A88, 0) \
    X(GenKeyPairTlv,         0x33, 0xEA,      Expected, 0,   0,   0x6A88, 0,      0) \
    X(KeyPairDelete,         0x33, 0xEB,      None,     0,   0,   0x6A88, 0,      0) \
    X(CertDelete,            0x33, 0xEC,      None,     0,   0,   0x6A88, 0,      0) \
    X(EccSignTlv,            0x33, 0xED,      Fixed,    68,  68,  0x6A88, 0,      0) \
    X(EccDecryptTlv,         0x33, 0xED,      Counted,  0,   0,   0x6A88, 0,      0) \
    X(PrivKeyOpTlv,          0x33, 0xED,      Counted,  0,   0,   0x6A88, 0,      0) \
    X(ImportKeyPairTlv,      0x33, 0xEF,      None,     0,   0,   0x6A88, 0,      0) \
    X(ImportSessionKeyTlv,   0x33, 0xF7,      Fixed,    2,   2,   0x6A88, 0,      0) \
    /* fingerprints (80 57, by P1) */ \
    X(FpList,                0x57, 0x00,      Parsed,   0,   0,   0x6A83, 0x6A88, 0) \
    X(FpGetInfo,             0x57, 0x01,      Fixed,    5,   5,   0x6A88, 0,      0) \
    X(FpRegister,            0x57, 0x02,      None,     0,   0,   0x6A88, 0,      0) \
    X(FpVerify,              0x57, 0x03,      None,     0,   0,   0x6A88, 0,      0) \
    X(FpDelete,              0x57, 0x04,      None,     0,   0,   0x6A88, 0,      0) \
    X(FpCancel,              0x57, 0x05,      None,     0,   0,   0,      0,      0) \
    X(FpSetAlias,            0x57, 0x0B,      None,     0,   0,   0x6A88, 0,      0) \
    X(CachePinVerify,        0x57, 0x0D,      None,     0,   0,   0x6A83, 0x6A88, 0)
// clang-format on

enum class GmCmd : u8 {
#define GM_CMD_ID(name, ...) name,
    GM_CARD_COMMANDS(GM_CMD_ID)
#undef GM_CMD_ID
};

struct GmCardCommand {
    const char* name;
    u8 ins;
    u16 sel;
    card::AnswerRule rule;
};

inline constexpr GmCardCommand kGmCardCommands[] = {
#define GM_CMD_ROW(name, ins, sel, shape, min, max, ...) \
    {#name, ins, sel, {card::Shape::shape, min, max, {__VA_ARGS__}}},
    GM_CARD_COMMANDS(GM_CMD_ROW)
#undef GM_CMD_ROW
};
constexpr u32 kGmCardCommandCount = sizeof(kGmCardCommands) / sizeof(kGmCardCommands[0]);

constexpr const GmCardCommand& GmCardCommandOf(GmCmd c) { return kGmCardCommands[static_cast<u32>(c)]; }
constexpr const card::AnswerRule& GmAnswerRule(GmCmd c) { return GmCardCommandOf(c).rule; }

// A container's object items are none (80 33 E6): a status its row names as
// "none" other than the card's word for a container or application it does
// not hold (6A88), which says nothing of the items of one it holds.
constexpr bool GmNoObjectItems(QvErrorCode rc)
{
    return rc != QV_SW_NO_DATA && card::NamesNone(GmAnswerRule(GmCmd::ObjectInfo), rc);
}
