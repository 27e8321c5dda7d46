// What each FAT-COS command must answer: one row per card command, the one
// place its answer's shape and its "none" statuses are written.  Every
// builder sends through fat::Send (drivers/fat/FatCosBuild.h) with its
// command's row, so an answer is held to the row before a byte of it is
// read; the builder's tests are generated from the same rows.
//
// X(Name, CLA, INS, P1, TAG, FORM, SHAPE, MIN, MAX, NONE1, NONE2)
//   P1     the command's P1 where it tells this command from another of
//          the same instruction, else kFatAnyP1
//   TAG    the item of 80 33 (its first data byte), else kFatNoTag
//   FORM   Plain        the shape alone
//          Item         an 80 33 item: the tag and the value's length in one
//                       byte come before the value, and must be the ones of
//                       this answer; the shape bounds the whole answer.  The
//                       byte is the value's whole length, but where the shape
//                       holds the answer to one length (Fixed, Expected): a
//                       card writes the low byte of a length above 255
//          ItemOrEmpty  an item, or nothing at all (an item that acts)
//          OrEmpty      the shape, or nothing at all (the card keeps the
//                       result for a later fetch)
//   SHAPE, MIN, MAX  card::Shape and its bounds (drivers/CardCmd.h);
//          Expected and UpTo take the length the builder expects of the call
//   NONE1, NONE2  the statuses by which the card says "none" to this command
//          (0: unused); no other status is absence
#pragma once
#include "drivers/CardCmd.h"

constexpr int kFatAnyP1 = -1;
constexpr int kFatNoTag = -1;

// clang-format off
#define QV_FAT_COMMANDS(X) \
    /* files */ \
    X(Select,          0x00, 0xA4, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0x6A82, 0) \
    X(ReadBinary,      0x80, 0xB0, kFatAnyP1, kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    X(UpdateBinary,    0x80, 0xD6, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    /* information items: version (and the display information), capability, capacity, identification */ \
    X(VersionItem,     0x80, 0x33, kFatAnyP1, 0xBD,      Item,        Expected, 0,  0,    0x6A88, 0) \
    X(Capability,      0x80, 0x33, kFatAnyP1, 0xBB,      Item,        Range,    12, 13,   0,      0) \
    X(Capacity,        0x80, 0x33, kFatAnyP1, 0xB3,      Item,        Fixed,    10, 0,    0,      0) \
    X(Identification,  0x80, 0x33, kFatAnyP1, 0xB6,      Item,        Range,    14, 30,   0,      0) \
    X(PinInfo,         0x80, 0x33, kFatAnyP1, 0xB9,      Item,        Expected, 0,  0,    0,      0) \
    X(DataItem,        0x80, 0x33, kFatAnyP1, 0xD7,      Item,        Expected, 0,  0,    0x6A88, 0) \
    X(DeviceIdItem,    0x80, 0x33, kFatAnyP1, 0xD1,      Item,        Range,    3,  48,   0,      0) \
    X(ParamGet,        0x80, 0x33, kFatAnyP1, 0xE1,      Item,        Fixed,    3,  0,    0x6A88, 0) \
    X(ParamSet,        0x80, 0x33, kFatAnyP1, 0xE0,      Plain,       None,     0,  0,    0,      0) \
    X(ItemD5,          0x80, 0x33, kFatAnyP1, 0xD5,      Item,        Fixed,    4,  0,    0x6A88, 0) \
    X(Item88,          0x80, 0x33, kFatAnyP1, 0x88,      ItemOrEmpty, Range,    2,  257,  0x6A88, 0) \
    X(ProtectKeyInfo,  0x80, 0x33, kFatAnyP1, 0xD6,      Item,        Range,    2,  26,   0x6A88, 0) \
    X(ProtectKeySet,   0x80, 0x33, kFatAnyP1, 0xD2,      Plain,       None,     0,  0,    0,      0) \
    X(SignTimeOut,     0x80, 0x33, kFatAnyP1, 0xD4,      Plain,       None,     0,  0,    0,      0) \
    X(ExternalAuth,    0x80, 0x33, kFatAnyP1, 0x86,      Plain,       None,     0,  0,    0,      0) \
    X(DeviceData,      0x80, 0x33, kFatAnyP1, 0xFA,      Plain,       Fixed,    28, 0,    0,      0) \
    /* PINs, device authentication, remote operations */ \
    X(Challenge,       0x00, 0x84, kFatAnyP1, kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    X(Verify,          0x80, 0x82, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(ChangePin,       0x80, 0x24, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(Unblock,         0x80, 0x2C, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(WriteKey,        0x84, 0xD4, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(RemoteParams,    0x80, 0x3B, 0x00,      kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    X(RemoteCommand,   0x80, 0x3B, 0x02,      kFatNoTag, Plain,       Range,    0,  256,  0,      0) \
    /* keys */ \
    X(GenKeyPair,      0x80, 0x46, kFatAnyP1, kFatNoTag, Plain,       Parsed,   0,  0,    0,      0) \
    X(Sign,            0x80, 0x38, 0x01,      kFatNoTag, OrEmpty,     Expected, 0,  0,    0,      0) \
    X(SignResult,      0x80, 0x38, 0x03,      kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    X(DisplaySign,     0x80, 0x38, kFatAnyP1, kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    X(Confirm,         0x80, 0x38, 0x02,      kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(RsaDecrypt,      0x80, 0x8A, kFatAnyP1, kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    X(Sm2Decrypt,      0x80, 0x34, kFatAnyP1, kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    X(SignMode,        0x80, 0x37, 0x03,      kFatNoTag, Plain,       Fixed,    2,  0,    0,      0) \
    X(CheckKeyPair,    0x80, 0x37, 0x04,      kFatNoTag, Plain,       None,     0,  0,    0x6A88, 0) \
    X(PublicKeys,      0x80, 0x37, kFatAnyP1, kFatNoTag, Plain,       Parsed,   0,  0,    0x6A88, 0) \
    X(RangeWipe,       0x80, 0x39, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(DeviceSign,      0x80, 0xFB, kFatAnyP1, kFatNoTag, Plain,       Parsed,   0,  0,    0,      0) \
    X(SignDeviceData,  0x80, 0x47, kFatAnyP1, kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    X(AgreeSponsor,    0x80, 0x83, kFatAnyP1, kFatNoTag, Plain,       Fixed,    68, 0,    0,      0) \
    X(AgreeResponder,  0x80, 0x85, kFatAnyP1, kFatNoTag, Plain,       Fixed,    68, 0,    0,      0) \
    X(AgreeKey,        0x80, 0x87, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(Envelope,        0x80, 0xFA, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    /* hashing and session keys */ \
    X(HashInit,        0x80, 0xCC, 0x06,      kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(HashData,        0x80, 0xCC, kFatAnyP1, kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    X(SKeyInit,        0x80, 0xCC, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(SKeyCipher,      0x80, 0xCC, kFatAnyP1, kFatNoTag, Plain,       Expected, 0,  0,    0,      0) \
    /* settings, confirmation, and the commands nothing in the system sends */ \
    X(SetLanguage,     0x80, 0x36, 0x02,      kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(GetLanguage,     0x80, 0x36, 0x03,      kFatNoTag, Plain,       Fixed,    2,  0,    0,      0) \
    X(LanguageList,    0x80, 0x36, 0x03,      kFatNoTag, Plain,       Range,    1,  255,  0,      0) \
    /* the confirmation wait's control block FF FF FF FF: the waiting command's own answer */ \
    X(ConfirmCollect,  0xFF, 0xFF, kFatAnyP1, kFatNoTag, Plain,       UpTo,     0,  0,    0,      0) \
    X(Command0E,       0x80, 0x0E, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(Command30,       0x80, 0x30, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(Activate,        0x00, 0x44, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(CreateFile,      0x80, 0xE0, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0) \
    X(UpdateRecord,    0x00, 0xDC, kFatAnyP1, kFatNoTag, Plain,       None,     0,  0,    0,      0)
// clang-format on

enum class FatAnswerForm : u8 { Plain, Item, ItemOrEmpty, OrEmpty };

enum class FatCmd : u8 {
#define QV_FAT_COMMAND_ID(name, ...) name,
    QV_FAT_COMMANDS(QV_FAT_COMMAND_ID)
#undef QV_FAT_COMMAND_ID
        Count
};

struct FatCommandRule {
    const char* name;
    u8 cla, ins;
    int p1, tag;
    FatAnswerForm form;
    card::AnswerRule rule;
};

inline constexpr FatCommandRule kFatCommandRules[] = {
#define QV_FAT_COMMAND_ROW(name, cla, ins, p1, tag, form, shape, min, max, none1, none2) \
    {#name, cla, ins, p1, tag, FatAnswerForm::form, {card::Shape::shape, min, max, {none1, none2}}},
    QV_FAT_COMMANDS(QV_FAT_COMMAND_ROW)
#undef QV_FAT_COMMAND_ROW
};
static_assert(sizeof kFatCommandRules / sizeof kFatCommandRules[0] == static_cast<u32>(FatCmd::Count),
              "one rule per command");

constexpr const FatCommandRule& FatRuleOf(FatCmd c) { return kFatCommandRules[static_cast<u32>(c)]; }

// An answer held to its command's row: rc as the card's transmit gave it, the
// answer's bytes, and the length the builder expects of this call (the
// shapes Expected and UpTo).  0 when it fits; a status the row names as
// "none", or any other failure, as it came; else QV_APDU_ERR_ANSWER.
QvErrorCode FatCheckAnswer(FatCmd c, QvErrorCode rc, const u8* data, u32 len, u32 expected = card::kNoLength);
