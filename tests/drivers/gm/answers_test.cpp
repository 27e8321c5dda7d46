// Every GM card command held to its row of the command table: each builder
// is called against a scripted card that answers soundly, then cut to
// nothing, one byte short, one byte long, with each status that means "none"
// and with a plain refusal.  A bad answer is QV_APDU_ERR_ANSWER and leaves
// the builder's outputs as they were; a "none" the row names and a refusal
// stay the card's word (as the builder gives it on); a "none" the row does
// not name does not fit.  The table drives the test: a row without a call
// here, or a call that sends another command than its row's, fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvSymm.h"
#include "drivers/gm/GmAnswers.h"
#include "drivers/gm/GmApdu.h"
#include "fake_card.h"
#include "slot/QvSkfBlob.h"
#include "slot/SlotPin.h"

using namespace gmtest;

namespace {

constexpr u32 kSlot = 4;

// Every output a builder writes, in one block so that a failed call can be
// seen to leave all of it as it was.
struct Out {
    // Builders are told this size as their room. Answered fills the whole struct with a pattern
    // and compares it bytewise after the call, so a new output added here is covered without
    // further code.
    u8 buf[4200];
    u32 len;
    u8 pub[64];
    BlkAsymKeyTag key;
    BlkGmFileAttrTag attr;
    // Room for three groups; count goes in as 3 and must match this array.
    BlkGmFpGroupTag groups[3];
    u32 count;
    u32 words[7];
    u32 a, b, c, d;
    u16 id;
    u32 id32;
    const u8* devInfo;
};

// One builder call: the row it sends, a sound answer, the answers of the
// commands it sends first, and what a "none" status its row names comes
// back as where the builder gives it another meaning.
struct Call {
    const char* name;
    GmCmd row;
    // For a command that answers with data this is a body the builder must accept, and the bad
    // answers are made from it by cutting or lengthening. It is empty for a command that answers
    // with a status alone.
    Bytes sound;
    std::function<QvErrorCode(Out&)> run;
    // Answers queued ahead of the reply under test, one for each command the builder sends first,
    // such as the random bytes a PIN change fetches. Answered expects exactly before.size() + 1
    // commands sent.
    std::vector<Bytes> before = {};
    // Expected results by status word, used in place of QvCardStatus(sw). The listings map 0x6A88,
    // 0x6A94 or 0x6A83 to 0, since an empty list is a success to their callers.
    std::map<u16, QvErrorCode> named = {};
    // Set where the builder relies on the device record kept from an earlier GmApduGetDevInfo.
    // Answered fetches it first and leaves that command out of the count.
    bool needsDevInfo = false;
    // Set where the builder returns nothing, so no status can be judged and the status test skips
    // the call.
    bool resultDropped = false;
};

// Most answers carry their numbers high byte first, so 256 is 00 00 01 00. The length inside a
// cipher image is low byte first, so 2 is 02 00 00 00.
Bytes Be32(u32 v) { return {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }
Bytes Le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }
// The string must be built with its length given, because the zeros that end the names, and the
// extra one that ends the list, would cut a plain literal short: "APP1", 0, "APP2", 0, 0 is 4 + 1
// + 4 + 1 + 1 = 11 bytes.
Bytes Names(const std::string& list) { return Str(list); }

// An SKF cipher blob image as the card answers 80 7A and 80 80.
Bytes CipherImage(u32 cipherLen)
{
    // 64 + 64 + 32 + 4 = 164 bytes stand before the cipher text, so cipherLen 2 gives 166 bytes
    // and 16 gives 180. An image cut or lengthened by one byte contradicts the length it carries.
    return Cat({Bytes(64, 0x41), Bytes(64, 0x42), Bytes(32, 0x43), Le32(cipherLen), Bytes(cipherLen, 0x44)});
}

std::vector<u8>& Envelope()
{
    // Built once and kept for the program's life, since Env() hands out a pointer into this vector
    // and the calls use it after Calls() has returned.
    static std::vector<u8> raw = [] {
        // The eight spare bytes let cipher bytes that run past the end of the struct still lie
        // inside the vector.
        std::vector<u8> r(sizeof(BlkSkfEnvelopedKeyTag) + 8, 0);
        auto* env = reinterpret_cast<BlkSkfEnvelopedKeyTag*>(r.data());
        env->Version = 1;
        env->ulSymmAlgID = 0x401;
        env->ulBits = 256;
        env->PubKey.BitLen = 256;
        env->ECCCipherBlob.CipherLen = 2;
        return r;
    }();
    return raw;
}
const BlkSkfEnvelopedKeyTag* Env() { return reinterpret_cast<const BlkSkfEnvelopedKeyTag*>(Envelope().data()); }

BlkGmSymmParamTag SymmParam()
{
    BlkGmSymmParamTag p = {};
    p.symmAlg = QV_SYMM_SM4;
    p.mode = 1;
    p.ivLen = 16;
    return p;
}

// A PIN command built as the hook table builds it, then sent.
QvErrorCode SendVerify(u32 pinType)
{
    u8 command[GM_APDU_BUFFER];
    // The length goes in as the buffer's room and comes out as the command's length, which the
    // send then needs.
    u32 length = sizeof(command);
    const Bytes proof(16, 0x5A);
    if (QvErrorCode rc = GmApduVerifyPinCmd(1, pinType, proof.data(), 16, command, &length))
        return rc;
    return GmApduSendPinCmd(kSlot, pinType, false, command, length);
}
QvErrorCode SendChange(u32 pinType)
{
    u8 command[GM_APDU_BUFFER];
    u32 length = sizeof(command);
    const u8 key[16] = {1};
    const Bytes cipher(16, 0x3C);
    // Unlike the verify, building a change takes the slot, because it first asks the card for
    // random bytes. That is why the calls using it queue random8 ahead of the answer under test.
    if (QvErrorCode rc = GmApduChangePinCmd(kSlot, 1, pinType, key, cipher.data(), 16, command, &length))
        return rc;
    return GmApduSendPinCmd(kSlot, pinType, true, command, length);
}

// Builds the list the table tests run through. An entry's fields stand in the order of Call: name,
// row, sound answer, builder call, earlier answers, own meanings of a status, device record
// needed, result dropped. Some rows occur more than once, for different builders or answer forms,
// and each entry has to keep the rules. A new row in the command table needs an entry here, or
// EveryRowHasACallAndEveryCallItsRow fails.
std::vector<Call> Calls()
{
    // Static, because the lambdas use these without capturing them and run after this function has
    // returned. The locals len and cipher are captured by value for the same reason.
    static const BlkAsymKeyTag sm2 = Sm2Key();
    static const BlkAsymKeyTag rsa = RsaKey(128);
    static const BlkGmSymmParamTag param = SymmParam();
    static const Bytes d16(16, 0x5A), d20(20, 0x6B), d24(24, 0x7C);
    const Bytes random8(8, 0x77);
    // One byte and sixteen more, 17 in all. With the 06 ahead of it in the finger list that makes
    // 18, which is the 0x12 in front.
    const std::string fpEntry = "05" + std::string(32, '6');
    const Bytes sm2Sig = Cat({Be32(256), Bytes(64, 0x0A)});
    const Bytes sm2Point = Bytes(64, 0x42);
    const Bytes agreement = Cat({Be32(256), Bytes(64, 3), Be32(0xABCD)});
    // 96 bytes and then five of cipher text, to match the five bytes of plain text in the sound
    // answer of the decryption.
    const Bytes cipher = Cat({Bytes(96, 0x0C), Bytes(5, 0x0F)});
    // Sets the length to the buffer's room and hands out its address in one expression. Answered
    // has already put the same value there, so doing it again does not count as a written output.
    auto len = [](Out& o) { return o.len = sizeof(o.buf), &o.len; };
    return {
        // device, applications and PINs
        {"device information", GmCmd::GetDevInfo, FakeCard::DevInfo(0x0800),
         [](Out& o) { return GmApduGetDevInfo(kSlot, &o.devInfo); }},
        {"label", GmCmd::SetLabel, {}, [](Out&) { return GmApduSetLabel(kSlot, "AB", 2); }},
        {"random bytes", GmCmd::GenRandom, Bytes(16, 7), [](Out& o) { return GmApduGenRandom(kSlot, o.buf, 16); },
         {}, {}, true},
        {"random bytes, secure", GmCmd::GenRandom, Bytes(16, 7),
         [](Out& o) { return GmApduGenRandomHook(kSlot, o.buf, 16); }, {}, {}, true},
        {"device authentication", GmCmd::DevAuth, {},
         [](Out&) { return GmApduDevAuth(kSlot, QV_SYMM_SM4, 2, d16.data(), 16); }},
        {"device key, plain form", GmCmd::ChangeDevAuthKey, {},
         [](Out&) { return GmApduChangeDevAuthKey(kSlot, QV_SYMM_SM4, d16.data(), 16); }},
        {"device key, with its MAC", GmCmd::ChangeDevAuthKey, {},
         [](Out&) { return GmApduChangeDevAuthKeyV(kSlot, QV_SYMM_SM4, 2, d20.data(), 20); }},
        {"PIN information", GmCmd::GetPinInfo, Hex("0A 05 01"),
         [](Out& o) { return GmApduGetPinInfo(kSlot, 1, 1, &o.a, &o.b, &o.c); }},
        {"PIN change with its MAC", GmCmd::ChangePin, {},
         [](Out&) { return GmApduChangePinMac(kSlot, 1, 1, d16.data(), 4, d16.data(), 16); }, {random8}, {}, true},
        {"PIN change as the hooks build it", GmCmd::ChangePin, {}, [](Out&) { return SendChange(1); }, {random8}, {},
         true},
        {"PIN verification", GmCmd::VerifyPin, {}, [](Out&) { return GmApduVerifyPinRaw(kSlot, 1, 1, d16.data(), 16); }},
        {"PIN verification as the hooks build it", GmCmd::VerifyPin, {}, [](Out&) { return SendVerify(2); }},
        {"PIN unblock", GmCmd::UnblockPin, {}, [](Out&) { return GmApduUnblockPinMac(kSlot, 1, d20.data(), 20); }},
        {"security state cleared", GmCmd::ClearSecureState, {}, [](Out&) { return GmApduClearSecureState(kSlot, 1); }},
        {"application made", GmCmd::CreateApp, {},
         [](Out&) {
             u8 record[GM_APP_CREATE_SIZE] = {'A'};
             return GmApduCreateApp(kSlot, record);
         }},
        {"applications listed", GmCmd::EnumApp, Names(std::string("APP1\0APP2\0\0", 11)),
         [len](Out& o) { return GmApduEnumApp(kSlot, o.buf, len(o)); }, {}, {{0x6A88, 0}}},
        {"application deleted", GmCmd::DeleteApp, {}, [](Out&) { return GmApduDeleteApp(kSlot, "APP", 3); }},
        {"application opened", GmCmd::OpenApp, Hex("00000102 0304 0506 0708"),
         [](Out& o) { return GmApduOpenApp(kSlot, "APP", 3, o.buf); }},
        {"extended application opened", GmCmd::OpenApp, Hex("00000102 0304 0506 0708 01 0A"),
         [](Out& o) { return GmApduOpenApp(kSlot, "APP", 3, o.buf); }},
        {"application closed", GmCmd::CloseApp, {},
         [](Out&) {
             // The builder has no result to pass on, so a plain 0 is returned and the entry is
             // marked resultDropped. The sound-answer test still checks that the right command is
             // sent.
             GmApduCloseApp(kSlot, 1);
             return QvErrorCode{0};
         },
         {}, {}, false, true},
        {"remote unblock parameters", GmCmd::RemoteAuthParam,
         Cat({Hex("C0 0002 AABB C1 0084"), Be32(256), Bytes(64, 0x0C), Bytes(64, 0)}),
         [len](Out& o) { return GmApduGetRemoteAuthParam(kSlot, 1, d16.data(), 2, o.buf, len(o), o.pub); }},
        {"remote unblock", GmCmd::UnblockPinRemote, {},
         [](Out&) { return GmApduUnblockPinRemote(kSlot, 1, 0x80000006, d16.data(), 16, d20.data(), 20); }},
        // containers and certificates
        {"container made", GmCmd::CreateCnt, Hex("0007"), [](Out& o) { return GmApduCreateCnt(kSlot, 1, "C", 1, &o.id); }},
        {"container opened", GmCmd::OpenCnt, Hex("0009"), [](Out& o) { return GmApduOpenCnt(kSlot, 1, "C", 1, &o.id); }},
        {"container closed", GmCmd::CloseCnt, {}, [](Out&) { return GmApduCloseCnt(kSlot, 1, 2); }},
        {"containers listed", GmCmd::EnumCnt, Names(std::string("CNT1\0CNT2\0\0", 11)),
         [len](Out& o) { return GmApduEnumCnt(kSlot, 1, o.buf, len(o)); }, {}, {{0x6A94, 0}}},
        {"container deleted", GmCmd::DeleteCnt, {}, [](Out&) { return GmApduDeleteCnt(kSlot, 1, "C", 1); }},
        {"container information", GmCmd::GetCntInfo, Bytes(GM_CNT_RECORD_SIZE, 1),
         [](Out& o) { return GmApduGetCntInfo(kSlot, 1, "C", 1, o.buf); }},
        {"certificate written", GmCmd::ImportCert, {},
         [](Out&) { return GmApduImportCert(kSlot, 1, 2, 2, d16.data(), 16); }},
        {"certificate read", GmCmd::ExportCert, Hex("00000003 308201"),
         [len](Out& o) { return GmApduExportCert(kSlot, 1, 2, 2, o.buf, len(o)); }},
        // key pairs, private-key operations and session keys
        {"RSA key pair", GmCmd::GenRsaKeyPair, Bytes(128, 0xC5),
         [](Out& o) { return GmApduGenRsaKeyPair(kSlot, 1, 2, 1024, &o.key); }},
        {"RSA key pair imported", GmCmd::ImportRsaKeyPair, {},
         [](Out&) { return GmApduImportRsaKeyPair(kSlot, 1, 2, QV_SYMM_SM4, 0, d16.data(), 2, 1024, d16.data(), 1); }},
        {"RSA signature", GmCmd::RsaSign, Bytes(128, 0x51),
         [len](Out& o) { return GmApduRsaSign(kSlot, 1, 2, 1, 0x80000003, d16.data(), 16, 128, o.buf, len(o)); }},
        {"RSA-wrapped session key made", GmCmd::RsaGenSessionKey, Cat({Hex("0005"), Bytes(128, 0x57)}),
         [](Out& o) {
             o.len = sizeof(o.buf);
             return GmApduRsaGenSessionKey(kSlot, 1, 2, QV_SYMM_SM4, 0, &rsa, &o.id, o.buf, &o.len);
         }},
        {"session key wrapped to an RSA key", GmCmd::RsaExportSessionKey, Bytes(128, 0xEE),
         [len](Out& o) { return GmApduRsaExportSessionKey(kSlot, 1, 2, 3, &rsa, o.buf, len(o)); }},
        {"RSA verification on the card", GmCmd::ExtRsaVerify, {},
         [](Out&) { return GmApduExtRsaVerify(kSlot, 1, 0x80000003, &rsa, d16.data(), 1, d16.data(), 1); }},
        {"SM2 key pair", GmCmd::GenEccKeyPair, sm2Point,
         [](Out& o) { return GmApduGenEccKeyPair(kSlot, 1, 2, 256, &o.key); }},
        {"SM2 key pair imported", GmCmd::ImportEccKeyPair, {},
         [](Out&) { return GmApduImportEccKeyPair(kSlot, 1, 2, 2, 0x00020100, Env()); }},
        {"SM2 signature", GmCmd::EccSign, sm2Sig,
         [](Out& o) { return GmApduEccSign(kSlot, 1, 2, 1, nullptr, 0, d16.data(), 16, o.buf, &o.len); }},
        {"SM2 verification on the card", GmCmd::ExtEccVerify, {},
         [](Out&) { return GmApduExtEccVerify(kSlot, &sm2, d16.data(), 1, Bytes(64, 1).data()); }},
        {"SM2-wrapped session key made", GmCmd::EccGenSessionKey,
         Cat({Be32(256), Bytes(96, 0x01), Hex("00000003 AABBCC 0007")}),
         [](Out& o) { return GmApduEccGenSessionKey(kSlot, 1, 2, QV_SYMM_SM4, 0, &sm2, o.buf, 300, &o.id); }},
        {"SM2 encryption on the card", GmCmd::ExtEccEncrypt, CipherImage(2),
         [len](Out& o) { return GmApduExtEccEncrypt(kSlot, &sm2, d16.data(), 2, o.buf, len(o)); }},
        {"session key wrapped to an SM2 key", GmCmd::EccExportSessionKey, CipherImage(16),
         [len](Out& o) { return GmApduEccExportSessionKey(kSlot, 1, 2, 3, &sm2, o.buf, len(o)); }},
        {"agreement data", GmCmd::GenAgreementData, agreement,
         [](Out& o) { return GmApduGenAgreementData(kSlot, 1, 2, QV_SYMM_SM4, 0, d16.data(), 4, &o.key, &o.id32); }},
        {"agreement data and key", GmCmd::GenAgreementDataAndKey, agreement,
         [](Out& o) {
             return GmApduGenAgreementDataAndKey(kSlot, 1, 2, QV_SYMM_SM4, 0, &sm2, &sm2, d16.data(), 1, d16.data(),
                                                 1, &o.key, &o.id32);
         }},
        {"agreed key", GmCmd::GenKeyWithEcc, Be32(9),
         [](Out& o) { return GmApduGenKeyWithEcc(kSlot, 1, 2, 7, &sm2, &sm2, d16.data(), 1, &o.id32); }},
        {"SM2 public key", GmCmd::ExportPublicKey, Cat({Be32(256), sm2Point}),
         [](Out& o) { return GmApduExportPublicKey(kSlot, 1, 2, 1, &o.key); }},
        {"RSA public key", GmCmd::ExportPublicKey, Cat({Be32(1024), Bytes(128, 0x33), Hex("00010001")}),
         [](Out& o) { return GmApduExportPublicKey(kSlot, 1, 2, 2, &o.key); }},
        {"wrapped session key", GmCmd::ImportSessionKey, Hex("0005"),
         [](Out& o) { return GmApduImportSessionKey(kSlot, 1, 2, QV_SYMM_SM4, 0, d16.data(), 16, &o.id); }},
        {"plain session key", GmCmd::SetSymmKey, Hex("0005"),
         [](Out& o) { return GmApduSetSymmKey(kSlot, 1, 2, QV_SYMM_SM4, 0, d16.data(), 16, &o.id); }},
        // files
        {"file made", GmCmd::CreateFile, {}, [](Out&) { return GmApduCreateFile(kSlot, 1, "F", 16, 0xFF, 0xFF, 0); }},
        {"file deleted", GmCmd::DeleteFile, {}, [](Out&) { return GmApduDeleteFile(kSlot, 1, "F", 1); }},
        {"files listed", GmCmd::EnumFiles, Names(std::string("FILE1\0FILE2\0\0", 13)),
         [len](Out& o) { return GmApduEnumFiles(kSlot, 1, o.buf, len(o)); }, {}, {{0x6A94, 0}}},
        {"file information", GmCmd::GetFileInfo, Hex("00000010 000000FF 000000FF"),
         [](Out& o) { return GmApduGetFileInfo(kSlot, 1, "F", 1, &o.attr); }},
        {"file read", GmCmd::ReadFile, Hex("01020304"),
         [len](Out& o) { return GmApduReadFile(kSlot, 1, "F", 1, 0, 4, o.buf, len(o)); }},
        {"file written", GmCmd::WriteFile, {}, [](Out&) { return GmApduWriteFile(kSlot, 1, "F", 1, 0, d16.data(), 4); }},
        // session-key ciphers, MACs and the card's digest
        {"encryption begun", GmCmd::EncryptInit, {}, [](Out&) { return GmApduEncryptInit(kSlot, 1, 2, 3, &param); }},
        {"decryption begun", GmCmd::DecryptInit, {}, [](Out&) { return GmApduDecryptInit(kSlot, 1, 2, 3, &param); }},
        {"MAC begun", GmCmd::MacInit, {}, [](Out&) { return GmApduMacInit(kSlot, 1, 2, 3, &param); }},
        {"encryption at once", GmCmd::Encrypt, Bytes(16, 0xE1),
         [len](Out& o) { return GmApduEncrypt(kSlot, 1, 2, 3, d16.data(), 16, 16, o.buf, len(o)); }},
        {"encryption step", GmCmd::EncryptUpdate, Bytes(16, 0xE2),
         [len](Out& o) { return GmApduEncryptUpdate(kSlot, 1, 2, 3, d16.data(), 16, o.buf, len(o)); }},
        {"encryption's end", GmCmd::EncryptFinal, Bytes(16, 0xE3),
         [len](Out& o) { return GmApduEncryptFinal(kSlot, 1, 2, 3, d16.data(), 16, 16, o.buf, len(o)); }},
        {"decryption at once", GmCmd::Decrypt, Bytes(16, 0xD1),
         [len](Out& o) { return GmApduDecrypt(kSlot, 1, 2, 3, d16.data(), 16, 16, o.buf, len(o)); }},
        {"decryption step", GmCmd::DecryptUpdate, Bytes(16, 0xD2),
         [len](Out& o) { return GmApduDecryptUpdate(kSlot, 1, 2, 3, d16.data(), 16, o.buf, len(o)); }},
        {"decryption's end", GmCmd::DecryptFinal, Bytes(16, 0xD3),
         [len](Out& o) { return GmApduDecryptFinal(kSlot, 1, 2, 3, d16.data(), 16, 16, o.buf, len(o)); }},
        {"MAC at once", GmCmd::Mac, Bytes(16, 0x4D),
         [len](Out& o) { return GmApduMac(kSlot, 1, 2, 3, d16.data(), 16, 16, o.buf, len(o)); }},
        {"MAC step", GmCmd::MacUpdate, {}, [](Out&) { return GmApduMacUpdate(kSlot, 1, 2, 3, d16.data(), 16); }},
        {"MAC's end", GmCmd::MacFinal, Bytes(16, 0x4E),
         [len](Out& o) { return GmApduMacFinal(kSlot, 1, 2, 3, d16.data(), 16, 16, o.buf, len(o)); }},
        {"session key destroyed", GmCmd::DestroySessionKey, {},
         [](Out&) { return GmApduDestroySessionKey(kSlot, 1, 2, 3); }},
        {"digest begun", GmCmd::DigestInit, {},
         [](Out&) { return GmApduDigestInit(kSlot, 0x80000003, nullptr, nullptr, 0); }},
        {"digest at once", GmCmd::Digest, Bytes(32, 0xDD),
         [len](Out& o) { return GmApduDigest(kSlot, d16.data(), 16, 32, o.buf, len(o)); }},
        {"digest step", GmCmd::DigestUpdate, {}, [](Out&) { return GmApduDigestUpdate(kSlot, d16.data(), 16); }},
        {"digest's end", GmCmd::DigestFinal, Bytes(32, 0xDE),
         [len](Out& o) { return GmApduDigestFinal(kSlot, d16.data(), 16, 32, o.buf, len(o)); }},
        // the tagged commands
        {"media id", GmCmd::SetMediaId, {}, [](Out&) { return GmApduSetMediaId(kSlot, d16.data(), 2); }},
        {"device value", GmCmd::ReadTagD1, Hex("D1 03 AABBCC"),
         [len](Out& o) { return GmApduReadTagD1(kSlot, 33, o.buf, len(o)); }},
        {"parameters", GmCmd::SetParam, {}, [](Out&) { return GmApduSetParamData(kSlot, d16.data(), 4); }},
        {"parameter command", GmCmd::SetParam, {}, [](Out&) { return GmApduSetParamCommand(kSlot); }},
        {"device PIN verification", GmCmd::DevicePinVerify, {}, [](Out&) { return SendVerify(kPinDevice); }},
        {"device PIN change", GmCmd::DevicePinChange, {}, [](Out&) { return SendChange(kPinDevice); }, {random8},
         {}, true},
        {"device PIN information", GmCmd::GetDevPinInfo, Hex("E3 03 06 05 01"),
         [](Out& o) { return GmApduGetDevPinInfo(kSlot, 0, &o.a, &o.b, &o.c); }},
        {"device PIN information, short form", GmCmd::GetDevPinInfoShort, Hex("06 05 01 00"),
         [](Out& o) { return GmApduGetDevPinInfoShort(kSlot, 0, &o.a, &o.b, &o.c, &o.d); }},
        {"application made, tagged", GmCmd::CreateAppTlv, {},
         [](Out&) {
             u8 record[GM_APP_CREATE_SIZE] = {'A'};
             return GmApduCreateAppTlv(kSlot, record, 0, 0x00010103);
         }},
        {"object item declared", GmCmd::ObjectCreate, {},
         [](Out&) { return GmApduObjectCreate(kSlot, 1, 2, 3, 16, 0xFF, 0xFF, 0xFF); }},
        {"object items", GmCmd::ObjectInfo, Bytes(28, 0x01), [](Out& o) { return GmApduObjectInfo(kSlot, 1, 2, o.words); }},
        {"object item read", GmCmd::ObjectRead, Hex("00000005 0102030405"),
         [len](Out& o) { return GmApduObjectRead(kSlot, 1, 2, 3, 16, o.buf, len(o)); }},
        {"object item written", GmCmd::ObjectWrite, {},
         [](Out&) { return GmApduObjectWrite(kSlot, 1, 2, 3, d16.data(), 16); }},
        {"object item deleted", GmCmd::ObjectDelete, {}, [](Out&) { return GmApduObjectDelete(kSlot, 1, 2, 3, 0); },
         {}, {{0x6A93, 0}}},
        {"SM2 key pair, tagged", GmCmd::GenKeyPairTlv, sm2Point,
         [](Out& o) { return GmApduGenKeyPairTlv(kSlot, 1, 2, 2, 256, &o.key); }},
        {"RSA key pair, tagged", GmCmd::GenKeyPairTlv, Bytes(256, 0x42),
         [](Out& o) { return GmApduGenKeyPairTlv(kSlot, 1, 2, 1, 2048, &o.key); }},
        {"key pair deleted", GmCmd::KeyPairDelete, {}, [](Out&) { return GmApduCntKeyDelete(kSlot, 1, 2, 32, 2); }},
        {"certificate deleted", GmCmd::CertDelete, {}, [](Out&) { return GmApduCntKeyDelete(kSlot, 1, 2, 16, 2); }},
        {"SM2 signature, tagged", GmCmd::EccSignTlv, Cat({Be32(32), Bytes(64, 0x0B)}),
         [](Out& o) { return GmApduEccSignTlv(kSlot, 1, 2, 2, nullptr, 0, d16.data(), 16, o.buf, &o.len); }},
        {"SM2 decryption", GmCmd::EccDecryptTlv, Hex("00000005 4142434445"),
         [len, cipher](Out& o) {
             return GmApduEccDecryptTlv(kSlot, 1, 2, 1, cipher.data(), static_cast<u32>(cipher.size()), 32, o.buf,
                                        len(o));
         }},
        {"RSA private operation", GmCmd::PrivKeyOpTlv, Cat({Be32(128), Bytes(128, 0x9A)}),
         [len](Out& o) {
             // One block of a 1024-bit modulus: the input, the length passed and the sound
             // answer's data are 128 bytes alike.
             const Bytes block(128, 0x01);
             return GmApduPrivKeyOpTlv(kSlot, 1, 2, 2, block.data(), 128, 128, o.buf, len(o));
         }},
        {"key pair written", GmCmd::ImportKeyPairTlv, {},
         [](Out&) { return GmApduWriteAsymKeyTlv(kSlot, 1, 2, 0, d16.data(), 8); }},
        {"SM2 envelope, tagged", GmCmd::ImportKeyPairTlv, {},
         [](Out&) { return GmApduEnvImportEccTlv(kSlot, 1, 2, 2, 1, Env()); }},
        {"RSA envelope, tagged", GmCmd::ImportKeyPairTlv, {},
         [](Out&) {
             return GmApduEnvImportRsaTlv(kSlot, 1, 2, 1, 1, QV_SYMM_SM4, 0, d16.data(), 2, 2048, d16.data(), 2);
         }},
        {"wrapped session key, tagged", GmCmd::ImportSessionKeyTlv, Hex("0005"),
         [](Out& o) { return GmApduImportSessionKeyTlv(kSlot, 1, 2, QV_SYMM_SM4, 0, d16.data(), 16, &o.id); }},
        // fingerprints
        {"fingers listed", GmCmd::FpList, Hex("12 06" + fpEntry),
         [](Out& o) {
             // Goes in as the room in groups. A failed call must leave it at 3, the value Answered
             // put there too.
             o.count = 3;
             return GmApduFpList(kSlot, 1, 0xFF, 1, o.groups, &o.count);
         },
         {}, {{0x6A83, 0}}},
        {"finger tries", GmCmd::FpGetInfo, Hex("0005 0003 01"),
         [](Out& o) { return GmApduFpGetInfo(kSlot, 1, 6, 0, &o.a, &o.b, &o.c); }},
        {"finger enrolled", GmCmd::FpRegister, {},
         [](Out&) {
             u8 record[29] = {'t'};
             return GmApduFpRegister(kSlot, 1, 6, 2, record);
         }},
        {"finger checked", GmCmd::FpVerify, {}, [](Out&) { return GmApduFpVerify(kSlot, 1, 6, 0); }},
        {"finger checked, long form", GmCmd::FpVerify, {}, [](Out&) { return GmApduFpVerify(kSlot, 1, 6, 1); }},
        {"finger deleted", GmCmd::FpDelete, {}, [](Out&) { return GmApduFpDelete(kSlot, 1, 6, 2); }},
        {"finger wait cancelled", GmCmd::FpCancel, {}, [](Out&) { return GmApduFpCancel(kSlot); }},
        {"finger alias", GmCmd::FpSetAlias, {}, [](Out&) { return GmApduFpSetAlias(kSlot, 1, 4, "thumb"); }},
        {"cached finger value", GmCmd::CachePinVerify, {},
         [](Out&) { return GmApduCachePinVerify(kSlot, 1, 6, 0x80000006, d24.data()); }, {},
         {{0x6A83, SLOT_ERR_NO_LOGIN}}},
    };
}

// The command of a row: its instruction, and where the row names one the tag
// of 80 33 (the first data byte, after a one- or three-byte Lc) or P1.
bool IsRowCommand(const GmCardCommand& row, const Bytes& c)
{
    // Classes 80 and 84 count as the same command. Bytes too few for a four-byte header and a
    // length byte match no row.
    if (c.size() < 5 || (c[0] != 0x80 && c[0] != 0x84) || c[1] != row.ins)
        return false;
    if (row.sel == kGmAnySel)
        return true;
    if (row.ins == 0x33) {
        // A zero where the length starts means the three-byte form. 80 33 00 00 02 E3 00 has its
        // tag at index 5, and 80 33 00 00 00 00 02 E3 00 has it at index 7. The size is checked
        // against that index before the tag is read.
        const size_t tagAt = c[4] == 0 ? 7 : 5;
        return c.size() > tagAt && c[tagAt] == row.sel;
    }
    return c[2] == row.sel;
}

class GmAnswerRules : public ::testing::Test {
protected:
    void SetUp() override { FakeCard::Get().Install(); }
    void TearDown() override { FakeCard::Get().Uninstall(); }

    // Runs the call with the command under test answered as given; rc out,
    // and whether the outputs are as they were before.
    static QvErrorCode Answered(const Call& call, const Reply& reply, bool* untouched)
    {
        FakeCard& card = FakeCard::Get();
        // The count of sent commands and the check for a kept device record below both depend on
        // nothing being left from the run before.
        card.Reset();
        if (call.needsDevInfo) {
            card.Queue(FakeCard::DevInfo(0x0800));
            const u8* record = nullptr;
            EXPECT_EQ(GmApduGetDevInfo(kSlot, &record), 0u);
            // Fetching the device record is preparation; forgetting it keeps the count below to
            // the commands of the builder itself.
            card.sent.clear();
        }
        for (const Bytes& b : call.before)
            card.Queue(b);
        // Queued last, so that it answers the command under test, and given as a Reply because it
        // carries a status word of its own beside the data.
        card.replies.push_back(reply);
        // The outputs as a caller leaves them: a pattern, the lengths at
        // their room.
        static Out out, was;
        // The pattern is not zero, so a builder that clears an output on failure is seen to have
        // written it.
        std::memset(&out, 0xA5, sizeof(out));
        out.len = sizeof(out.buf);
        out.count = 3;
        // Copied after the lengths are set and byte for byte, so that padding is equal in both
        // blocks and memcmp reports nothing but the builder's own writes.
        std::memcpy(&was, &out, sizeof(out));
        const QvErrorCode rc = call.run(out);
        *untouched = std::memcmp(&was, &out, sizeof(out)) == 0;
        const GmCardCommand& row = GmCardCommandOf(call.row);
        // This holds after a refusal or a bad answer too: the builder must not send again or go on
        // to another command.
        EXPECT_EQ(card.sent.size(), call.before.size() + 1) << "the commands it sends";
        if (!card.sent.empty()) {
            // The last command sent is the one under test; those ahead of it are the preparation
            // that before answers.
            EXPECT_TRUE(IsRowCommand(row, card.sent.back().bytes))
                << "sends " << row.name << ", not " << testhex::ToHex(card.sent.back().bytes);
        }
        // A call that fails must leave no device record in the slot's store, where a later call
        // could rely on it. The check is left out when needsDevInfo is set, since the preparation
        // itself fetched a record.
        if (!call.needsDevInfo && rc != 0) {
            EXPECT_EQ(card.blobs.count({kSlot, QV_ATTR_DRIVER_INFO}), 0u) << "no device record kept";
        }
        return rc;
    }
};

TEST_F(GmAnswerRules, EveryRowHasACallAndEveryCallItsRow)
{
    const std::vector<Call> calls = Calls();
    // GmCmd values are indexes into kGmCardCommands, so the loop looks for each index among the
    // calls. The other half of the test's name, that a call sends its row's command, is checked by
    // IsRowCommand whenever Answered runs.
    for (u32 i = 0; i < kGmCardCommandCount; ++i) {
        bool called = false;
        for (const Call& c : calls)
            called = called || static_cast<u32>(c.row) == i;
        EXPECT_TRUE(called) << kGmCardCommands[i].name << " has no call here";
    }
}

TEST_F(GmAnswerRules, ASoundAnswerIsTakenAndABadOneLeavesNothing)
{
    for (const Call& call : Calls()) {
        SCOPED_TRACE(call.name);
        const card::AnswerRule& rule = GmAnswerRule(call.row);
        bool untouched = false;
        // An ASSERT, because the bad answers are made from the sound one and their refusal proves
        // nothing if the builder refuses that as well.
        ASSERT_EQ(Answered(call, Reply{0x9000, call.sound}, &untouched), 0u) << "the sound answer";
        // A command that answers without data has no body to cut, so the sound answer is its whole
        // check here.
        if (rule.shape == card::Shape::None)
            continue;
        struct Bad {
            std::string what;
            Bytes answer;
        };
        std::vector<Bad> bad;
        const Bytes& s = call.sound;
        Bytes longer = s;
        longer.push_back(0x00);
        // Tried for UpTo as well: such a read may end early but may not bring more than was asked
        // for. For the file read of 4 bytes the answer is then 5.
        bad.push_back({"one byte long", longer});
        // A read that stops at its file's end may come shorter.
        if (rule.shape != card::Shape::UpTo) {
            bad.push_back({"cut to nothing", {}});
            // Needs a sound answer of at least one byte, which an entry must supply when its row's
            // shape is neither None nor UpTo.
            bad.push_back({"one byte short", Bytes(s.begin(), s.end() - 1)});
            // Three bytes of "CNT1" hold no finished name, whereas the list that is one byte short
            // lacks just the zero that closes it.
            if (rule.shape == card::Shape::NameList)
                bad.push_back({"cut inside a name", Bytes(s.begin(), s.begin() + 3)});
        }
        for (const Bad& b : bad) {
            SCOPED_TRACE(b.what);
            // The status is 9000 here, so the refusal has to come from the check of the body.
            EXPECT_EQ(Answered(call, Reply{0x9000, b.answer}, &untouched), QV_APDU_ERR_ANSWER);
            EXPECT_TRUE(untouched) << "outputs written";
        }
    }
}

TEST_F(GmAnswerRules, OnlyTheStatusesARowNamesMeanNone)
{
    for (const Call& call : Calls()) {
        SCOPED_TRACE(call.name);
        if (call.resultDropped)
            continue;
        const card::AnswerRule& rule = GmAnswerRule(call.row);
        // The common list is tried on each row, so a status that means "none" to one command is
        // shown not to mean it to a command that does not name it.
        std::vector<u16> statuses(std::begin(card::kNoneStatuses), std::end(card::kNoneStatuses));
        statuses.push_back(0x6F00);  // a refusal
        statuses.push_back(0x6982);
        // The row's own, those outside the common list among them (a card
        // that does not know the command keeps no object items).
        for (u16 n : rule.none)
            if (n != 0 && std::find(statuses.begin(), statuses.end(), n) == statuses.end())
                statuses.push_back(n);
        for (u16 sw : statuses) {
            SCOPED_TRACE(testing::Message() << std::hex << sw);
            // These two are refusals and stand as the card's word whatever the row names.
            bool named = sw == 0x6F00 || sw == 0x6982;
            // Zero entries are unused places in the row's list and must not match.
            for (u16 n : rule.none)
                named = named || (n != 0 && n == sw);
            // A status the row names goes back as the card's word; one it does not name is treated
            // like a body that does not fit. So the same status word can be expected as two
            // different results, depending on the row.
            QvErrorCode want = named ? QvCardStatus(sw) : QV_APDU_ERR_ANSWER;
            const auto given = call.named.find(sw);
            // The entry's own meaning wins, since it is applied last: 0x6A83 becomes 0 for the
            // finger list but SLOT_ERR_NO_LOGIN for the cached finger value.
            if (given != call.named.end())
                want = given->second;
            bool untouched = false;
            EXPECT_EQ(Answered(call, Reply{sw, {}}, &untouched), want);
            // A "none" that is turned into 0 may write its outputs, an empty list for instance, so
            // they are held to their old content just for errors.
            if (want != 0) {
                EXPECT_TRUE(untouched) << "outputs written";
            }
        }
    }
}

// What tells a container with no object items (80 33 E6) is its row alone:
// the card keeps none for it (6A93), or keeps none at all and says it does
// not know the command.  The card's word that the container is not there
// (6A88), a refusal, a bad answer or a token gone say nothing of the items.
TEST(GmObjectItems, NoneAreToldByTheStatusesTheirRowNames)
{
    // The codes are given as a builder returns them, status words passed through QvCardStatus
    // first. 0 is among them because a success means the items were told, which is not "none".
    const struct {
        QvErrorCode rc;
        bool none;
    } cases[] = {
        {QvCardStatus(0x6A93), true},  {QvCardStatus(0x6D00), true},  {QvCardStatus(0x6E00), true},
        {QvCardStatus(0x6A81), true},  {QvCardStatus(0x6A86), true},  {QvCardStatus(0x6A88), false},
        {QvCardStatus(0x6F00), false}, {QvCardStatus(0x6982), false}, {QvCardStatus(0x6A82), false},
        {QV_APDU_ERR_ANSWER, false},   {QV_DEV_ERR_GONE, false},      {0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GmNoObjectItems(c.rc), c.none) << std::hex << c.rc;
        // Ties the function to the table: a code taken here as "none" must also be named by the
        // ObjectInfo row, so changing one without the other fails.
        if (c.none) {
            EXPECT_TRUE(card::NamesNone(GmAnswerRule(GmCmd::ObjectInfo), c.rc))
                << std::hex << c.rc << " not in its row";
        }
    }
}

// A PIN command the hook table built goes under the row its own bytes name,
// and only where it is the command the caller asked for: a verify where it
// verifies, a change where it changes, the device PIN's form for the device
// PIN.  Any other is not sent.
TEST_F(GmAnswerRules, APinCommandIsSentOnlyAsTheCommandItIs)
{
    FakeCard& card = FakeCard::Get();
    u8 verifyUser[GM_APDU_BUFFER], verifyDevice[GM_APDU_BUFFER];
    u32 userLen = sizeof(verifyUser), deviceLen = sizeof(verifyDevice);
    const Bytes proof(16, 0x5A);
    // Two soundly built commands, so that the refusals below are owed to the mismatch with what
    // the caller asks for and not to malformed bytes.
    ASSERT_EQ(GmApduVerifyPinCmd(1, 1, proof.data(), 16, verifyUser, &userLen), 0u);
    ASSERT_EQ(GmApduVerifyPinCmd(1, kPinDevice, proof.data(), 16, verifyDevice, &deviceLen), 0u);
    // A header and one length byte: a complete command, but not one about a PIN.
    const Bytes random = Hex("80500000 08");
    // The three length bytes 00 00 02 put the tag at index 7 and make 9 bytes in all. The
    // instruction is the one the device PIN's commands share, so the tag has to tell them apart.
    const Bytes otherTag = Hex("80330000 000002 E300");
    // The rows set a command against a pinType and a change flag that do not suit it. The last
    // passes 4 as the length of a valid command and so cuts it before its length byte.
    const struct {
        const char* what;
        const u8* command;
        u32 length;
        u32 pinType;
        bool change;
    } refused[] = {
        {"the device PIN's verify for the user PIN", verifyDevice, deviceLen, 1, false},
        {"the user PIN's verify for the device PIN", verifyUser, userLen, kPinDevice, false},
        {"a verify for a change", verifyUser, userLen, 1, true},
        {"a verify of the device PIN for its change", verifyDevice, deviceLen, kPinDevice, true},
        {"random bytes for a verify", random.data(), 5, 1, false},
        {"another tag of 80 33 for the device PIN", otherTag.data(), 9, kPinDevice, false},
        {"a header cut short", verifyUser, 4, 1, false},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        card.Reset();
        // A success is waiting, so a command sent by mistake would return 0 and leave an entry in
        // sent, failing both checks.
        card.Queue(0x9000);
        EXPECT_EQ(GmApduSendPinCmd(kSlot, r.pinType, r.change, r.command, r.length), QV_APDU_ERR_ARG);
        EXPECT_TRUE(card.sent.empty()) << "sent";
    }
}

// A device error is no answer of the card's: it passes as it is (a token
// pulled stays a pull), and so does the refusal of a list.
TEST_F(GmAnswerRules, ADeviceErrorPassesUnchanged)
{
    FakeCard& card = FakeCard::Get();
    // Four device operations that fail alike, in place of the fake card's. The one that reports a
    // size also sets it to 0, so that its caller is not left with an old length.
    static const BlkCardDevOpsTag gone = {
        [](u32, u32, const u8*, u32, u8*, u32*) -> u32 { return QV_DEV_ERR_GONE; },
        [](u32, u32, void*, u32* size) -> u32 { return *size = 0, QV_DEV_ERR_GONE; },
        [](u32, u32, const void*, u32) -> u32 { return QV_DEV_ERR_GONE; },
        [](u32, u8*, u32*) -> u32 { return QV_DEV_ERR_GONE; }};
    CardDevSetOps(&gone);
    u16 id = 0;
    u8 list[16];
    u32 n = sizeof(list);
    EXPECT_EQ(GmApduOpenCnt(kSlot, 1, "C", 1, &id), QV_DEV_ERR_GONE);
    // The listing turns a "none" status into a success with an empty list, and a token pulled out
    // must not look like that.
    EXPECT_EQ(GmApduEnumCnt(kSlot, 1, list, &n), QV_DEV_ERR_GONE);
    // Puts the fake card's operations back, so that TearDown removes what SetUp installed.
    card.Install();
}

}  // namespace
