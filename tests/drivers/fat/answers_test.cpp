// Every row of the FAT-COS answer table, through the builders that send its
// command: a sound answer is taken; the answer cut to nothing or one byte
// short, a "none" status the row does not name, is QV_APDU_ERR_ANSWER and
// leaves the builder's outputs as they were; the statuses it names come back
// as they are.  The rows are the table's own, so a row added there is
// driven here or the test says which is missing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/QvSettings.h"
#include "crypto/QvAsymKey.h"
#include "drivers/fat/FatAnswers.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatEdition.h"
#include "drivers/fat/FatHooks.h"
#include "fake_fat_card.h"
#include "tests/support/temp_dir.h"

using namespace fattest;

namespace {

// One slot serves the whole file: the record helpers and the builders' calls name it, so a record
// set up by Loaded() is the one a builder finds.
constexpr u32 kSlot = 6;

// The count is in bytes, not characters: Rep("5A", 16) gives 32 hex digits, which Hex() turns into
// 16 bytes. A count of zero gives an empty string.
std::string Rep(const std::string& hexByte, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += hexByte;
    return s;
}

// Null means the slot has no driver record. RecordBytes() turns that into an empty picture.
// Loaded() writes its fields through this pointer, so it relies on getting the stored record and
// not a copy.
BlkFatCosInfoTag* Record()
{
    void* blob = nullptr;
    u32 size = 0;
    if (CardDevGetBlob(kSlot, QV_ATTR_DRIVER_INFO, &blob, &size) != 0) return nullptr;
    return static_cast<BlkFatCosInfoTag*>(blob);
}

// The COS information record as after the token's open.
BlkFatCosInfoTag* Loaded(u32 loaded = 1 | 2)
{
    // The old record is dropped before one of full size is asked for, so that nothing a previous
    // drive left in it carries over into this one.
    CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0);
    CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, sizeof(BlkFatCosInfoTag));
    BlkFatCosInfoTag* r = Record();
    r->cosVersion = 0x0205;
    r->readLimit = 1024;
    r->writeLimit = 1024;
    // These bits decide whether a builder still has something to fetch. The two FatCosGetInfo
    // drives start from 0 and FatCosLoadIdentification from 1, and the test requires that their
    // commands are then really sent; the other drives start with both bits set.
    r->loaded = loaded;
    return r;
}

// One builder driving one row's command.  Its outputs are static buffers:
// Fill() marks them, Outputs() reads them back.
struct Drive {
    // Several drives may share a row, as FatCosGetInfo does for two rows and FatCosSignHash and
    // FatCosSignWithData do for one. Coverage is counted by row, not by builder.
    FatCmd row;
    const char* builder;
    // This must be an answer the builder accepts with result 0, because the bad answers are made
    // from it by cutting or altering it. Left empty for a command whose sound answer carries no
    // data; the cut cases are then skipped.
    std::string sound;                        // hex of a sound answer to the row's command
    // A run that sets an in/out length must call Snap() after setting it and before calling the
    // builder, or the length it set itself would count as a changed output.
    std::function<QvErrorCode()> run;
    // The default suits a builder without outputs: an empty picture equals an empty picture, so
    // only the result code is then judged.
    std::function<Bytes()> outputs = [] { return Bytes(); };
    // Runs before the outputs are marked and pictured, so a record it creates is already part of
    // the first picture.
    std::function<void()> before = [] { Loaded(); };
    // The builder's other commands the fake card does not play (false: it plays them).
    std::function<bool(const Bytes&, Reply*)> others = [](const Bytes&, Reply*) { return false; };
};

// Bytes 0 to 3 are CLA, INS, P1 and P2, byte 4 is the length and byte 5 the first data byte, where
// an item command carries its tag. A negative p1 or tag in the row means that any value will do; a
// row with a tag needs at least six bytes.
bool IsRowCommand(FatCmd id, const Bytes& c)
{
    const FatCommandRule& row = FatRuleOf(id);
    if (c.size() < 4 || c[0] != row.cla || c[1] != row.ins) return false;
    if (row.p1 >= 0 && c[2] != row.p1) return false;
    return row.tag < 0 || (c.size() > 5 && c[5] == row.tag);
}

// Which commands of an instruction a row leaves to another (the rows share
// 80 37, 80 38, 80 36 and 80 CC by P1 and P2).
bool Matches(FatCmd id, const Bytes& c)
{
    if (!IsRowCommand(id, c)) return false;
    // Without these cases two rows could claim the same command, and the reply under test would go
    // to the wrong one. GetLanguage and LanguageList, for instance, are split by P2 alone: 03 is
    // the first, any other value the second.
    switch (id) {
    case FatCmd::GetLanguage: return c[3] == 0x03;
    case FatCmd::LanguageList: return c[3] != 0x03;
    case FatCmd::PublicKeys: return c[2] <= 2;
    case FatCmd::HashData: return c[2] == 0x07 || c[2] == 0x08;
    case FatCmd::SKeyInit: return c[2] == 0x01 || c[2] == 0x04;
    case FatCmd::SKeyCipher: return c[2] == 0x02 || c[2] == 0x03;
    default: return true;
    }
}

// The buffers are at file scope so that the drives' captureless lambdas and the picture functions
// reach the same memory. RunWith() marks them again for each run, so no result passes from one
// drive to the next.
u8 g_out[2048];
u32 g_len;
u16 g_word;
u8 g_a, g_b;
u32 g_u[4];
BlkAsymKeyTag g_key;
BlkFatSm2DecStateTag g_state;

Bytes Out(u32 n) { return Bytes(g_out, g_out + n); }
// Takes the whole buffer, not just the room offered, so that a stray write anywhere in the 2048
// bytes shows. The low 16 bits of the length follow, which is enough to tell the rooms used here
// from the 0xEEEE mark.
Bytes All()
{
    Bytes b(g_out, g_out + sizeof g_out);
    b.push_back(static_cast<u8>(g_len));
    b.push_back(static_cast<u8>(g_len >> 8));
    return b;
}

// The outputs as the builder gets them: a driver that sets an in/out
// length takes the picture again once it has.
std::function<Bytes()> g_outputs;
Bytes g_before;
// RunWith() takes a first picture after marking the outputs; a drive that sets g_len replaces it.
// If FatCosSignHash's drive did not, the first picture would hold 0xEEEE and the later one 64, and
// a builder that touched nothing would fail.
void Snap() { g_before = g_outputs(); }
// Compares the raw bytes of the whole structure, so a builder that fills in only the type or
// length before it refuses the answer is caught as well.
Bytes KeyBytes()
{
    const u8* p = reinterpret_cast<const u8*>(&g_key);
    return Bytes(p, p + sizeof g_key);
}
// Here the record itself is the output. A record that appears or vanishes during the call also
// counts as a change, since a missing one gives an empty picture.
Bytes RecordBytes()
{
    const u8* p = reinterpret_cast<const u8*>(Record());
    return p ? Bytes(p, p + sizeof(BlkFatCosInfoTag)) : Bytes();
}

const Bytes kData = Bytes(2048, 0x3C);
const Bytes kKey16 = Hex("00112233445566778899AABBCCDDEEFF");
// A header of 4 bytes and two coordinates of 32 make 68 bytes. FatCosReadPublicKey's drive pads
// this with 196 zero bytes to the 264 its answer has.
const std::string kSm2Pub = "00 0100 01" + Rep("11", 32) + Rep("22", 32);
const std::string kSm2Pri = "80 0100 01" + Rep("DD", 32);

BlkAsymKeyTag Point()
{
    // Zeroed first, so the parts of the key not set below have a known value when the key
    // agreement builders read it.
    BlkAsymKeyTag k = {};
    k.keyType = QV_ASYM_SM2;
    k.keyLen = 32;
    std::memset(k.sm2.x, 0x41, 32);
    std::memset(k.sm2.y, 0x42, 32);
    return k;
}
const BlkAsymKeyTag kPoint = Point();

// Makes an "others" function that plays one further command of a builder as a plain success. The
// instruction and P1 are captured by value because the returned function outlives this call. A
// negative P1 accepts any, and a command that does not match returns false and is left to the fake
// card.
auto Ok9000 = [](u8 ins, int p1 = -1) {
    return [ins, p1](const Bytes& c, Reply* r) {
        if (c.size() < 4 || c[1] != ins || (p1 >= 0 && c[2] != p1)) return false;
        *r = Ok();
        return true;
    };
};

// The order of the entries does not matter, since RunWith() resets the card and the outputs for
// each run. A builder that sends more than its row's command needs an "others" function where the
// fake card does not play the rest.
std::vector<Drive> Drives()
{
    return {
        // ---- files
        {FatCmd::Select, "FatCosSelect", "", [] { return FatCosSelect(kSlot, 0x1000); }},
        {FatCmd::ReadBinary, "FatCosReadBinary", Rep("5A", 16), [] { return FatCosReadBinary(kSlot, 0, 16, g_out); },
         [] { return Out(16); }},
        {FatCmd::UpdateBinary, "FatCosUpdateBinary", "", [] { return FatCosUpdateBinary(kSlot, kData.data(), 0, 16); }},
        {FatCmd::ReadBinary, "FatCosReadPublicKey", kSm2Pub + Rep("00", 264 - 68),
         [] { return FatCosReadPublicKey(kSlot, 32, &g_key); }, KeyBytes},
        // ---- information items
        {FatCmd::VersionItem, "FatCosGetVersion", "BD02 0205", [] { return FatCosGetVersion(kSlot, 0x0201, &g_word); },
         [] { return Bytes{static_cast<u8>(g_word), static_cast<u8>(g_word >> 8)}; },
         [] { CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, nullptr, 0); }},
        {FatCmd::VersionItem, "FatCosGetDisplayInfo", "BD08 0203589B20160819",
         [] {
             g_len = 16;
             Snap();
             return FatCosGetDisplayInfo(kSlot, g_out, &g_len);
         },
         All},
        {FatCmd::Capability, "FatCosGetInfo", "BB0B 0400 0400 00 00000000 00 01",
         [] {
             BlkFatCosInfoTag* r = nullptr;
             return FatCosGetInfo(kSlot, &r);
         },
         RecordBytes, [] { Loaded(0); }},
        {FatCmd::Capacity, "FatCosGetInfo", "B308 00000000 00010000",
         [] {
             BlkFatCosInfoTag* r = nullptr;
             return FatCosGetInfo(kSlot, &r);
         },
         RecordBytes, [] { Loaded(0); },
         [](const Bytes& c, Reply* r) {
             // FatCosGetInfo asks for the BB item before the capacity, so that one is answered
             // soundly here and the bad reply reaches the second command. As the record is the
             // output, this also demands that a bad capacity leaves the record untouched although
             // the first item was good.
             if (c.size() < 6 || c[1] != 0x33 || c[5] != 0xBB) return false;
             *r = Ok(Hex("BB0B 0400 0400 00 00000000 00 01"));
             return true;
         }},
        {FatCmd::Identification, "FatCosLoadIdentification", "B61C 3A59 D015 0102030405060708" + Rep("00", 16),
         [] { return FatCosLoadIdentification(kSlot); }, RecordBytes, [] { Loaded(1); }},
        {FatCmd::PinInfo, "FatCosGetPinInfo", "B906 01 00 00 63 01 00",
         [] { return FatCosGetPinInfo(kSlot, 1, &g_u[0], &g_u[1], &g_u[2]); },
         [] { return Bytes{static_cast<u8>(g_u[0]), static_cast<u8>(g_u[1]), static_cast<u8>(g_u[2])}; }},
        {FatCmd::PinInfo, "FatCosSetPinInfo", "B904 00 33 01 00", [] { return FatCosSetPinInfo(kSlot, 0x33); }},
        {FatCmd::DataItem, "FatCosReadDataItem", "D708" + Rep("5C", 8),
         [] { return FatCosReadDataItem(kSlot, 0x868E, g_out, 8); }, [] { return Out(8); }},
        {FatCmd::DataItem, "FatTokenHookReadDevInfo", "D780" + Rep("5C", 128),
         [] { return FatTokenHookReadDevInfo(kSlot, g_out, 128); }, [] { return Out(128); }},
        {FatCmd::DeviceIdItem, "FatTokenGetInfoItem12", "D10C" + Rep("31", 12),
         [] {
             g_len = 64;
             Snap();
             return FatTokenGetInfoItem12(kSlot, g_out, &g_len);
         },
         All},
        {FatCmd::DeviceIdItem, "FatTokenGetInfoItem16", "D10A" + Rep("32", 10),
         [] {
             g_len = 64;
             Snap();
             return FatTokenGetInfoItem16(kSlot, g_out, &g_len);
         },
         All},
        {FatCmd::ParamGet, "FatCosGetParamE1", "E101 05", [] { return FatCosGetParamE1(kSlot, &g_a); },
         [] { return Bytes{g_a}; }},
        {FatCmd::ParamSet, "FatCosSetParamE0", "", [] { return FatCosSetParamE0(kSlot, 3); }, RecordBytes},
        {FatCmd::ItemD5, "FatCosGetInfoD5", "D502 0010", [] { return FatCosGetInfoD5(kSlot, &g_word); },
         [] { return Bytes{static_cast<u8>(g_word), static_cast<u8>(g_word >> 8)}; }},
        {FatCmd::Item88, "FatCosGetInfoItem88", "8802 A1A2",
         [] {
             g_len = 64;
             Snap();
             return FatCosGetInfoItem88(kSlot, 0x0101, g_out, &g_len);
         },
         All},
        {FatCmd::ProtectKeyInfo, "FatCosGetProtectKeyInfo", "D618 3031 0018" + Rep("37", 14) + Rep("00", 6),
         [] {
             // The answer's value is 24 bytes, 0x18: two words of 2 bytes, 14 bytes of 0x37 and 6
             // of padding. The room is exactly those 14 bytes.
             g_len = 14;
             Snap();
             return FatCosGetProtectKeyInfo(kSlot, &g_word, reinterpret_cast<u16*>(&g_u[0]), g_out, &g_len);
         },
         [] {
             // The two words lie outside what All() pictures, so their low bytes are added; both
             // start as the 0xEE mark.
             Bytes b = All();
             b.push_back(static_cast<u8>(g_word));
             b.push_back(static_cast<u8>(g_u[0]));
             return b;
         }},
        {FatCmd::ProtectKeySet, "FatCosSetProtectKey", "", [] { return FatCosSetProtectKey(kSlot, kData.data(), 24, nullptr, 0); }},
        {FatCmd::SignTimeOut, "FatCosSetSignTimeOut", "", [] { return FatCosSetSignTimeOut(kSlot, 30); }},
        {FatCmd::ExternalAuth, "FatCosExternalAuth", "", [] { return FatCosExternalAuth(kSlot); }},
        {FatCmd::DeviceData, "FatCosGetDeviceData", "3A59 D015 0102030405060708" + Rep("77", 16),
         [] {
             g_len = 64;
             Snap();
             return FatCosGetDeviceData(kSlot, 1, g_out, &g_len);
         },
         All},
        // ---- PINs, device authentication, remote operations
        {FatCmd::Challenge, "FatTokenHookGetRandom", Rep("5C", 8), [] { return FatTokenHookGetRandom(kSlot, 0, g_out, 8); },
         [] { return Out(8); }},
        {FatCmd::Challenge, "FatCosWriteKey (its challenge)", Rep("5C", 4),
         [] { return FatCosWriteKey(kSlot, 1, 0, 0, 0, 0, 1, kKey16.data(), 16); }, [] { return Bytes(); },
         [] { Loaded(); }, Ok9000(0xD4)},
        {FatCmd::Verify, "FatCosPinCommand", "", [] { return FatCosPinCommand(kSlot, 1, kKey16.data(), 16); }},
        {FatCmd::Verify, "FatCosEmptyVerify", "", [] { return FatCosEmptyVerify(kSlot, 1); }},
        {FatCmd::ChangePin, "FatCosChangePinCommand", "",
         [] { return FatCosChangePinCommand(kSlot, 1, kKey16.data(), 16, kKey16.data(), 16); }},
        {FatCmd::ChangePin, "FatCosEmptyChange", "", [] { return FatCosEmptyChange(kSlot, 1); }},
        {FatCmd::Unblock, "FatCosUnblockPinCommand", "",
         [] { return FatCosUnblockPinCommand(kSlot, kKey16.data(), 16, kKey16.data(), 16); }},
        {FatCmd::WriteKey, "FatCosWriteKey", "", [] { return FatCosWriteKey(kSlot, 1, 0, 0, 0, 0, 1, kKey16.data(), 16); }},
        {FatCmd::RemoteParams, "FatCosReadRemoteAuthParam", Rep("5D", 8),
         [] {
             g_len = 8;
             Snap();
             return FatCosReadRemoteAuthParam(kSlot, g_out, &g_len);
         },
         All},
        {FatCmd::RemoteCommand, "FatTokenSendRemoteFormat", "9A9B",
         [] {
             g_len = 64;
             Snap();
             return FatTokenSendRemoteFormat(kSlot, g_out, &g_len);
         },
         All},
        // ---- keys
        {FatCmd::GenKeyPair, "FatCosGenKeyPair (stored)", kSm2Pub,
         [] { return FatCosGenKeyPair(kSlot, 0x8001, 0x9001, 0x01, 0, &g_key); }, KeyBytes},
        {FatCmd::GenKeyPair, "FatCosGenKeyPair (temporary)", kSm2Pub + kSm2Pri,
         [] { return FatCosGenKeyPair(kSlot, 0, 0, 0x01, 0, &g_key); }, KeyBytes},
        {FatCmd::Sign, "FatCosSignHash", Rep("51", 64),
         [] {
             g_len = 64;
             Snap();
             return FatCosSignHash(kSlot, 0x9001, 0x06, kData.data(), 32, g_out, &g_len);
         },
         All},
        {FatCmd::Sign, "FatCosSignWithData", Rep("52", 128),
         [] {
             g_len = 128;
             Snap();
             return FatCosSignWithData(kSlot, 0x9001, 0x01, kData.data(), 32, kData.data(), 10, g_out, &g_len);
         },
         All},
        {FatCmd::SignResult, "FatCosGetSignResult", Rep("53", 256),
         [] {
             g_len = 256;
             Snap();
             return FatCosGetSignResult(kSlot, g_out, &g_len);
         },
         All},
        {FatCmd::SignResult, "FatCosGetConfirmResult", Rep("54", 64),
         [] {
             g_len = 64;
             Snap();
             // This flag is local and not part of the picture, so the test says nothing about its
             // value after a refused answer.
             u32 done = 0;
             return FatCosGetConfirmResult(kSlot, 0x1E, g_out, &g_len, &done);
         },
         All, [] { Loaded(); }, Ok9000(0x38, 0x02)},
        {FatCmd::DisplaySign, "FatCosDisplaySign", Rep("55", 64),
         [] {
             g_len = 64;
             Snap();
             return FatCosDisplaySign(kSlot, 0x9001, 0x06, 0x01, nullptr, 0, kFatNoCount, 0, kData.data(), 8, g_out,
                                      &g_len);
         },
         All},
        {FatCmd::Confirm, "FatCosConfirmPoll", "", [] { return FatCosConfirmPoll(kSlot); }},
        {FatCmd::Confirm, "FatCosSetConfirmTimeOut", "", [] { return FatCosSetConfirmTimeOut(kSlot, 30); }},
        {FatCmd::RsaDecrypt, "FatCosDecrypt", Rep("00", 1) + Rep("02", 127),
         [] {
             g_len = 512;
             Snap();
             return FatCosDecrypt(kSlot, 0x9001, kData.data(), 128, g_out, &g_len);
         },
         All},
        {FatCmd::Sm2Decrypt, "FatCosSm2DecryptPiece", "61626364",
         [] {
             g_len = 64;
             Snap();
             return FatCosSm2DecryptPiece(kSlot, 0x9001, 3, kData.data(), 100, g_out, &g_len);
         },
         [] { return Out(64); }},
        {FatCmd::Sm2Decrypt, "FatCosSm2Decrypt", "61626364",
         [] {
             g_len = 64;
             Snap();
             // The state is cleared for each run so that nothing kept from an earlier piece
             // changes what the builder does. It is not pictured, so clearing it after Snap() does
             // no harm.
             g_state = {};
             return FatCosSm2Decrypt(kSlot, 0x9001, 1, &g_state, kData.data(), 100, g_out, &g_len);
         },
         All},
        {FatCmd::SignMode, "FatCosGetSignMode", "0102", [] { return FatCosGetSignMode(kSlot, 0x8001, &g_a, &g_b); },
         [] { return Bytes{g_a, g_b}; }},
        {FatCmd::CheckKeyPair, "FatCosCheckKeyPair", "", [] { return FatCosCheckKeyPair(kSlot, 0x8001, 0x9001); }},
        {FatCmd::PublicKeys, "FatCosReadEncryptedPubKey", kSm2Pub,
         [] {
             static const u16 ids[] = {0x8001};
             static const BlkFatEncPubKeyReqTag plain = {};
             g_len = 512;
             Snap();
             return FatCosReadEncryptedPubKey(kSlot, 1, ids, &plain, g_out, &g_len);
         },
         All},
        {FatCmd::RangeWipe, "FatCosSendRangeList", "", [] { return FatCosSendRangeList(kSlot, 0x8001, 0x9001, nullptr, 0); }},
        {FatCmd::DeviceSign, "FatCosDeviceSign", "C0 0002 AAAA C1 0000 C2 0001 CC",
         [] {
             static const BlkFatDevSignReqTag req = {0x9001, 6, 0, 0, 0, kData.data(), 4, kData.data(), 4};
             // The three outputs are neighbouring windows of 64 bytes in g_out, so All() covers
             // them together. The lengths live in this local structure, made anew for each run,
             // and are not compared. The sound answer has a middle part of length zero, which must
             // be accepted too.
             BlkFatDevSignOutTag out = {g_out, 64, g_out + 64, 64, g_out + 128, 64};
             return FatCosDeviceSign(kSlot, &req, &out);
         },
         All},
        {FatCmd::SignDeviceData, "FatCosSignDeviceData", Rep("56", 64),
         [] {
             g_len = 64;
             Snap();
             return FatCosSignDeviceData(kSlot, 1, 0x8001, 6, g_out, &g_len);
         },
         All},
        {FatCmd::AgreeSponsor, "FatCosSm2AgreeGenData", kSm2Pub,
         [] { return FatCosSm2AgreeGenData(kSlot, 0x9001, 0x08, kData.data(), 4, &g_key); }, KeyBytes},
        {FatCmd::AgreeResponder, "FatCosSm2AgreeGenDataAndKey", kSm2Pub,
         [] {
             return FatCosSm2AgreeGenDataAndKey(kSlot, 0x9001, 0x08, kData.data(), 4, kData.data(), 4, &kPoint, &kPoint,
                                                &g_key);
         },
         KeyBytes},
        {FatCmd::AgreeKey, "FatCosSm2AgreeGenKey", "", [] { return FatCosSm2AgreeGenKey(kSlot, kData.data(), 4, &kPoint, &kPoint); }},
        {FatCmd::Envelope, "FatCosImportEnvelopedKey", "",
         [] {
             const BlkFatEnvelopeTag env = {8, 0x80, nullptr, 0, kData.data(), 32};
             return FatCosImportEnvelopedKey(kSlot, 0, 0x8001, 0x9001, &env, nullptr);
         }},
        // ---- hashing and session keys
        {FatCmd::HashInit, "FatCosHashInit", "", [] { return FatCosHashInit(kSlot, 0xC2, nullptr, 0); }},
        {FatCmd::HashData, "FatCosHashData", Rep("57", 32),
         [] {
             g_len = 64;
             Snap();
             return FatCosHashData(kSlot, 0xC2, 1, kData.data(), 16, g_out, &g_len);
         },
         All},
        {FatCmd::SKeyInit, "FatCosSKeyInit", "", [] { return FatCosSKeyInit(kSlot, 0x08, 0xFF, nullptr, 0, 0, nullptr, 0); }},
        {FatCmd::SKeyCipher, "FatCosSKeyCipher", Rep("58", 32),
         [] {
             // Only the 64 output bytes are pictured for this builder, not g_len, so a change to
             // the length alone would pass unnoticed.
             g_len = 64;
             Snap();
             return FatCosSKeyCipher(kSlot, 0x08, 1, kData.data(), 32, g_out, &g_len);
         },
         [] { return Out(64); }},
        // ---- settings, confirmation, the commands nothing in the system sends
        {FatCmd::SetLanguage, "FatCosSetLangId", "", [] { return FatCosSetLangId(kSlot, 2); }},
        {FatCmd::GetLanguage, "FatCosGetLangId", "0102", [] { return FatCosGetLangId(kSlot, &g_u[0]); },
         [] { return Bytes{static_cast<u8>(g_u[0])}; }},
        {FatCmd::LanguageList, "FatCosGetCharSetList", "0102",
         [] {
             // The room is counted in entries: 4 is the number of elements in g_u. The sound
             // answer holds two one-byte entries.
             g_len = 4;
             Snap();
             return FatCosGetCharSetList(kSlot, g_u, &g_len);
         },
         [] { return Bytes{static_cast<u8>(g_u[0]), static_cast<u8>(g_u[1]), static_cast<u8>(g_len)}; }},
        {FatCmd::ConfirmCollect, "FatConfirmPoll", "AABBCCDD",
         [] {
             u32 state = 0;
             g_len = 16;
             Snap();
             return FatConfirmPoll(kSlot, &state, g_out, &g_len);
         },
         All},
        {FatCmd::Command0E, "FatCosCommand0E", "", [] { return FatCosCommand0E(kSlot); }},
        {FatCmd::Command0E, "FatCosCommand0EWord", "", [] { return FatCosCommand0EWord(kSlot, 1); }},
        {FatCmd::Command30, "FatCosCommand30", "", [] { return FatCosCommand30(kSlot, 1, nullptr, 0, nullptr, 0); }},
        {FatCmd::Activate, "FatCosActivateFile", "", [] { return FatCosActivateFile(kSlot, 0xEF01); }},
        {FatCmd::CreateFile, "FatCosCreateEf", "", [] { return FatCosCreateEf(kSlot, 0xEF02, 7, 0x100, 1, 0, 1); }},
        {FatCmd::CreateFile, "FatCosCreatePaymentDf", "", [] { return FatCosCreatePaymentDf(kSlot); }},
        {FatCmd::UpdateRecord, "FatCosCreateRecordFile", "", [] { return FatCosCreateRecordFile(kSlot); },
         [] { return Bytes(); }, [] { Loaded(); },
         [](const Bytes& c, Reply* r) {
             // The builder sends commands of both instructions. RunWith() tries the row first, so
             // the reply under test still goes to the first command that matches the row, and only
             // the others are answered here.
             if (c[1] != 0xE0 && c[1] != 0xDC) return false;
             *r = Ok();
             return true;
         }},
    };
}

// Where the shape cannot tell an answer cut at an entry's end from a whole
// one: a list of one-byte entries, answers taken as they stand up to a room.
bool CutTellable(const FatCommandRule& row)
{
    if (row.rule.shape == card::Shape::None || row.rule.shape == card::Shape::UpTo) return false;
    // A plain answer in a range may be cut and still lie within its bounds: 0102 cut to 01 looks
    // like a shorter list. The other forms of a range stay tellable.
    return !(row.rule.shape == card::Shape::Range && row.form == FatAnswerForm::Plain);
}

class FatAnswerTable : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order matters: the settings file is written and closed before the variable points to
        // it, and the reload comes last, so the driver sees the complete file. The reload is
        // needed because settings may have been read earlier in the process.
        dir_ = testtmp::MakeTempDir("fatanswers");
        ASSERT_FALSE(dir_.empty());
        FILE* f = fopen((dir_ + "/settings").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "fat.ext_auth_key = 00112233445566778899AABBCCDDEEFF\nfat.key_write_constant = 515646415445594B53\n");
        fclose(f);
        setenv("TOKENP11_SETTINGS", (dir_ + "/settings").c_str(), 1);
        QvSettingsReload();
    }
    static void TearDownTestSuite()
    {
        // The variable goes before the reload, so that later suites in the same process fall back
        // to the ordinary settings and do not look for a file in the directory removed next.
        unsetenv("TOKENP11_SETTINGS");
        QvSettingsReload();
        testtmp::RemoveTempDir(dir_);
    }
    void SetUp() override { FakeFatCard::Get().Install(); }
    void TearDown() override
    {
        // The hook refers to objects of the last RunWith() call that no longer exist, so it is
        // dropped before anything else can send the card a command.
        FakeFatCard::Get().extra = nullptr;
        FakeFatCard::Get().Uninstall();
    }

    // Runs d with the first command of its row answered by reply; the rest
    // as the card plays them.  The outputs before the call, and the result.
    static QvErrorCode RunWith(const Drive& d, const Reply& reply, Bytes* before, size_t* aimed)
    {
        // The steps depend on each other: the card is reset, the record prepared, the outputs
        // marked, and only then is the first picture taken. The hook comes after that, so commands
        // sent while preparing would not count as aimed.
        FakeFatCard& card = FakeFatCard::Get();
        card.Reset();
        d.before();
        // The mark is not zero, so a builder that clears its output before it refuses the answer
        // is caught like one that writes data.
        std::memset(g_out, 0xEE, sizeof g_out);
        g_len = 0xEEEE;
        g_word = 0xEEEE;
        g_a = g_b = 0xEE;
        std::memset(g_u, 0xEE, sizeof g_u);
        std::memset(&g_key, 0xEE, sizeof g_key);
        // Must be set before Snap(), both for the call below and for the one a drive makes from
        // inside its run.
        g_outputs = d.outputs;
        Snap();
        *aimed = 0;
        // It holds references to d and reply and the caller's counter, and stays installed after
        // this function returns. No command may reach the card between the return and the next
        // RunWith() or TearDown().
        card.extra = [&d, &reply, aimed](const Bytes& c, Reply* r) {
            // Each command that matches the row is counted, but only the first gets the reply
            // under test. A second one raises the count to 2 and goes on to the drive's "others",
            // then to the card, so a builder that repeats its command still meets a single bad
            // answer.
            if (Matches(d.row, c) && (*aimed)++ == 0) {
                *r = reply;
                return true;
            }
            return d.others(c, r);
        };
        // The picture is handed out only after the run, because the drive may have replaced it
        // with its own Snap() in the meantime.
        const QvErrorCode rc = d.run();
        *before = g_before;
        return rc;
    }

    static std::string dir_;
};
std::string FatAnswerTable::dir_;

TEST_F(FatAnswerTable, EveryRowIsHeldToItsRuleByEveryBuilderOfIt)
{
    std::set<u32> driven;
    for (const Drive& d : Drives()) {
        const FatCommandRule& row = FatRuleOf(d.row);
        SCOPED_TRACE(std::string(row.name) + " by " + d.builder);
        driven.insert(static_cast<u32>(d.row));
        const Bytes sound = Hex(d.sound);
        Bytes before;
        size_t aimed = 0;

        // Comes first to prove the drive itself: if the sound answer were refused, the refusals
        // below would prove nothing. Only the result is checked here, not the decoded values. A
        // failure ends the whole test, including the coverage check at the end.
        ASSERT_EQ(RunWith(d, Ok(sound), &before, &aimed), 0u) << std::hex << "a sound answer";
        // Guards against a drive that succeeds without sending the command, for example because
        // the record already held the value; its bad answers would then never be delivered.
        ASSERT_GE(aimed, 1u) << "the builder sends the row's command";

        struct Bad {
            const char* what;
            Reply reply;
            QvErrorCode want;
        };
        std::vector<Bad> bad;
        const bool mayBeEmpty = row.form == FatAnswerForm::OrEmpty || row.form == FatAnswerForm::ItemOrEmpty;
        // An empty answer is wrong only where the row demands data. A plain range with a minimum
        // above zero is included although its shorter cuts are not judged: 01 in place of 0102 may
        // pass, nothing at all may not.
        if (!sound.empty() && !mayBeEmpty && row.rule.shape != card::Shape::UpTo &&
            (CutTellable(row) || row.rule.min > 0))
            bad.push_back({"cut to nothing", Ok(), QV_APDU_ERR_ANSWER});
        // Only the last byte is dropped, so an item keeps its old length byte: D1 0C followed by
        // 11 bytes instead of 12.
        if (!sound.empty() && CutTellable(row))
            bad.push_back({"one byte short", Ok(Bytes(sound.begin(), sound.end() - 1)), QV_APDU_ERR_ANSWER});
        // Each status known as a "none" is tried on every row. If the row names it, the caller
        // gets that status back as its own code; otherwise it counts as a bad answer, so one
        // command's "nothing there" cannot pass for another's.
        for (u16 none : card::kNoneStatuses) {
            bool named = false;
            for (u16 n : row.rule.none) named = named || n == none;
            bad.push_back({named ? "a none it names" : "a none of another command", Sw(none),
                           named ? QvCardStatus(none) : QV_APDU_ERR_ANSWER});
        }
        // An ordinary error status must come back as it is for every row and must not be turned
        // into QV_APDU_ERR_ANSWER, so a caller can tell a refusing card from a malformed answer.
        bad.push_back({"a refusal", Sw(0x6F00), QvCardStatus(0x6F00)});
        for (const Bad& b : bad) {
            SCOPED_TRACE(b.what);
            const QvErrorCode rc = RunWith(d, b.reply, &before, &aimed);
            EXPECT_EQ(rc, b.want) << std::hex;
            // Both pictures come from the same run. A mismatch means the builder wrote to its
            // outputs before it had finished judging the answer.
            EXPECT_EQ(d.outputs(), before) << "the outputs as they were";
        }
    }
    // Relies on the row numbers running from 0 up to Count without gaps and on the table being
    // indexed by them. A row without a drive fails here under its own name.
    for (u32 i = 0; i < static_cast<u32>(FatCmd::Count); ++i)
        EXPECT_TRUE(driven.count(i)) << kFatCommandRules[i].name << " has no builder driven here";
}

// A sound answer of more than the room, and one of another item's tag.
TEST_F(FatAnswerTable, AnItemOfAnotherTagOrLengthIsNoAnswer)
{
    for (const Drive& d : Drives()) {
        const FatCommandRule& row = FatRuleOf(d.row);
        // Only these two forms begin with a tag byte and a length byte, which the changes below
        // alter. A drive of such a row must therefore have a sound answer of at least two bytes.
        if (row.form != FatAnswerForm::Item && row.form != FatAnswerForm::ItemOrEmpty) continue;
        SCOPED_TRACE(std::string(row.name) + " by " + d.builder);
        Bytes garbled = Hex(d.sound);
        Bytes before;
        size_t aimed = 0;
        // One flipped bit gives a different tag while length and value stay right, D1 becoming D0,
        // so only the check of the tag can refuse the answer.
        garbled[0] ^= 0x01;
        EXPECT_EQ(RunWith(d, Ok(garbled), &before, &aimed), QV_APDU_ERR_ANSWER) << "another tag";
        EXPECT_EQ(d.outputs(), before);
        // Starts again from the sound answer so that the length is the only thing wrong. D1 0C
        // with its 12 bytes becomes D1 0D, which promises 13.
        garbled = Hex(d.sound);
        garbled[1] = static_cast<u8>(garbled[1] + 1);
        EXPECT_EQ(RunWith(d, Ok(garbled), &before, &aimed), QV_APDU_ERR_ANSWER) << "a length its answer has not";
        EXPECT_EQ(d.outputs(), before);
    }
}

// An item's one length byte cannot say a value of 256 bytes or more: an
// answer whose value is 256 bytes longer than its byte says (the byte cut
// by 256) is no answer of the item, whatever the row's bounds.
TEST_F(FatAnswerTable, AnItemLongerThanItsLengthByteSaysIsNoAnswer)
{
    for (const Drive& d : Drives()) {
        const FatCommandRule& row = FatRuleOf(d.row);
        if (row.form != FatAnswerForm::Item && row.form != FatAnswerForm::ItemOrEmpty) continue;
        SCOPED_TRACE(std::string(row.name) + " by " + d.builder);
        Bytes longer = Hex(d.sound);
        // With D1 0C and 12 bytes the answer grows from 14 to 270 bytes. Its value is then 268
        // bytes, 0x10C, whose low byte is still 0C, so a builder that compares only that byte
        // would take it.
        longer.insert(longer.end(), 256, 0x5D);
        ASSERT_GT(longer.size(), 257u);
        // Checks the test's own data: the sound answer's length byte must have been right, or the
        // refusal below could come from an ordinary wrong length instead of the cut one.
        ASSERT_EQ(longer[1], static_cast<u8>(longer.size() - 2)) << "the byte as a card cuts it";
        Bytes before;
        size_t aimed = 0;
        EXPECT_EQ(RunWith(d, Ok(longer), &before, &aimed), QV_APDU_ERR_ANSWER);
        EXPECT_EQ(d.outputs(), before) << "the outputs as they were";
    }
}

}  // namespace
