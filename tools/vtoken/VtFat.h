// The FAT card of the virtual token: a card operating system that offers
// transparent files (selected by a two-byte id, READ and UPDATE BINARY with
// 16-bit offsets), a self-description through the 80 33 information items,
// and the key-file, PIN and cryptographic commands of the file-based token
// family.  The host keeps its own file system inside three of the files;
// the card only stores bytes.  Files, settings and PIN keys are kept in the
// card's state file; the security state (logins, challenge, session keys,
// running hashes) lives only while the token stays on the bus.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "VtCard.h"

namespace vt {

// ---------------------------------------------------------------------------
// Card-side choices where the host side only sends.  Each choice lives here
// once; PROTOCOL.md section 11 says the same in prose.
namespace fatrule {
// The card's files, made when a card is born.  The three file-system files
// have the size of the format geometry (below); key files are sized for
// their largest layout, so that the host's fixed-size reads (264 bytes of a
// public key, 520 for RSA-4096) stay inside them: public 0x8000 + (k - 1)
// 4 + 512 + 4 = 520 bytes, private 0x9000 + (k - 1) 4 + 2.5 x 512 = 1284.
constexpr uint16_t kHeaderFile = 0x1C4D;
constexpr uint16_t kDataFile = 0x1000;
constexpr uint16_t kUnitStore = 0x5555;
constexpr uint16_t kPublicKeyBase = 0x8000;
constexpr uint16_t kPrivateKeyBase = 0x9000;
constexpr size_t kPublicKeyFileSize = 520;
constexpr size_t kPrivateKeyFileSize = 1284;
// A private-key file is written but never read back (6982); a READ BINARY
// past a file's end answers 6B00 (no partial answer), an UPDATE BINARY past
// it 6A84, more bytes than the card's limits 6700, no file selected 6986.
// The card keeps no access rights on files: the host's file system keeps them.

// The format geometry: by default the bank routine's (cluster 64 bytes,
// bitmap N 64, chain table A 832, region 1 22528 bytes, region 2 3072, 8 key
// numbers, 8 unit entries over 32 units of 512 bytes), with the token
// information file 0xF001 and a container table 0xF002 of 4 containers.
struct Geometry {
    unsigned cluster = 64, n = 64, a = 832, r1 = 22528, r2 = 3072;
    unsigned keys = 8, entries = 8, units = 32, unitSize = 512, containers = 4;
};

// The settings a test can change (`fault --serial S KIND VALUE`); kept in the
// state file.  Defaults: COS version 0x0205 (517: the long forms of the
// capability and PIN-information items), read and write limit 1024 bytes,
// no envelope chaining (flag byte bit 1 clear), card kind 1, capacity
// 64 KiB, the card serial from the token's serial, USB ids those of the
// insert.
struct Settings {
    uint16_t cosVersion = 0x0205;
    uint16_t readLimit = 1024, writeLimit = 1024;
    uint8_t feature = 0x00;  // capability byte 8
    uint8_t flags = 0x00;    // capability flag byte
    uint8_t kind = 1;        // capability byte 10
    uint32_t capacity1 = 0, capacity2 = 65536;
    uint16_t vendor = 0x3A59, product = 0xD015;
    Bytes serial;    // 8 bytes
    Bytes deviceId;  // hook slot 1's device id (up to 32 bytes)
};
// PINs.  References 1 (user) and 3 (SO) hold the PIN key the host's
// encoding makes: H = SM3(PIN || the 8-byte card serial), key =
// SM4-ECB(key H[0..16), H[16..32)); the card stores the key, never the PIN.
// Reference 2 holds the 16-byte device key (or the raw 16-byte value of PIN
// type 3), reference 4 the device-authentication key.  Format sets them from
// its arguments or the project's defaults (user "47203958", SO "30927617",
// device-authentication key 3A91C5E7240B6DF8193E5A7C2B604D8F, the device key
// the 16 ASCII bytes "1234567812345678"), 6 tries each.
//  - A PIN proof uses the last GET CHALLENGE (00 84 00 00 Le, 8 to 2048
//    bytes) once, pass or fail; none: 6985.  Wrong: 63Cx, x = tries left
//    (63C0 the last); none left: 6983 before anything is checked.  Right:
//    the maximum again.  A PIN's state bit 0 is set once it is changed or
//    unblocked.  Logins end when the token leaves the bus.
//  - Verify 80 82 00 ref 08 (1, 3): SK = 3DES(K, R[8..16) || ~R[8..16)),
//    data = 3DES(SK, R[0..8)), R the 16-byte challenge.  80 82 00 02 20:
//    SM4-ECB(K, R || 16 host bytes).  00 82 00 04 10: device authentication,
//    SM4-ECB under the device-authentication key of the first 8 challenge
//    bytes and 8 zeros (as the GM card takes it).
//  - Change 80 24 00 ref 14 (1..3): Q = R8 || ~R8, SK = 3DES(K old, Q),
//    data = 3DES(SK, K new) || MAC4(SK, iv R8) over it.  80 12 00 08 10: the
//    new device-authentication key in plain, after device authentication.
//  - Unblock 80 2C 83 81 14: 3DES(K SO, new user key) || MAC4(K SO) over it;
//    the 16-byte MAC chaining value is the 16-byte challenge, of which the
//    8-byte triple-DES chain takes the first 8 bytes.  A wrong MAC counts down
//    the SO PIN; success resets both counters.
//  - MAC4 is the retail MAC: ISO/IEC 9797-1 padding 2, single-DES CBC under
//    the key's first half, the last block under the whole two-key key;
//    3DES is two-key triple DES in ECB.
//  - External authentication (80 33 00 00 0A 86 08 C): C = 3DES-ECB of the
//    8-byte challenge under the external-authentication key (setting
//    `ext-auth-key`, default the 16 ASCII bytes "1234567812345678"); wrong:
//    6300.  The MAC-protected key write 84 D4 00 00 Lc: the record enciphered
//    (3DES-ECB) under the MAC key, then MAC4 over header and cipher with the
//    chaining value of 4 challenge bytes and 4 zeros; the MAC key is MD5 of
//    the 9-byte constant (setting `key-write-constant`, default "QVFATKEYS")
//    when the record's key id or flags are non-zero, else the
//    external-authentication key.  Key id 0 replaces the external-
//    authentication key; other key ids are kept.  Wrong MAC: 6988.
constexpr const char* kDefaultUserPin = "47203958";
constexpr const char* kDefaultSoPin = "30927617";
constexpr const char* kDefaultDevAuthKey = "3A91C5E7240B6DF8193E5A7C2B604D8F";
constexpr const char* kDefaultDeviceKeyPin = "1234567812345678";
constexpr const char* kDefaultExtAuthKey = "1234567812345678";
constexpr const char* kDefaultKeyWriteConstant = "QVFATKEYS";
constexpr uint8_t kPinTries = 6;
// The command log: PIN, key and session-key material that arrives outside
// the secure channel (not wrapped in 80 33 53 4D) is run, counted
// (`plain_secrets`) and logged on standard error, header only.
// The answers' fill where the host leaves bytes unnamed: zeros.
// ATR of a FAT card: 3B 0A "QVFATCARD" 01.
}  // namespace fatrule

class FatCard {
public:
    FatCard(Card& card, uint16_t vendor, uint16_t product);
    Bytes Command(const Apdu& a, const CommandContext& ctx);
    void PowerLoss();
    bool Control(const std::string& kind, const std::string& arg, std::string* err);
    uint64_t plainSecrets() const { return plainSecrets_; }
    // `name value` lines: commands by class and instruction, bytes moved.
    std::string CountersText() const;

private:
    Bytes Select(const Apdu& a);
    Bytes ReadBinary(const Apdu& a);
    Bytes UpdateBinary(const Apdu& a);
    Bytes Info(const Apdu& a, const CommandContext& ctx);
    // PINs and device authentication (VtFatPin.cpp).
    Bytes Challenge(const Apdu& a);
    Bytes Verify(const Apdu& a);
    Bytes ChangePin(const Apdu& a);
    Bytes ChangeDevAuthKey(const Apdu& a);
    Bytes Unblock(const Apdu& a);
    Bytes ExternalAuth(const Bytes& cryptogram);
    Bytes WriteKey(const Apdu& a);
    Bytes PinInfo(const Bytes& value);
    bool TakeChallenge(size_t n, Bytes* r);  // the last challenge's first n bytes, once
    Bytes WrongPin(uint8_t ref);
    void PlainSecret(const Apdu& a, const CommandContext& ctx);
    bool SetPins(const std::string& user, const std::string& so, std::string* err);
    bool SavePins();
    bool LoadPins();

    bool Format(const std::string& arg, std::string* err);
    bool RawWrite(const std::string& arg, std::string* err);
    void MakeBlankFiles();
    bool Load();
    bool SaveFile(uint16_t id);
    bool SaveSettings();

    Card& card_;
    fatrule::Settings set_;
    std::map<uint16_t, Bytes> files_;
    int current_ = -1;  // the selected file, -1: none
    // Information items the card only stores: device data (D7), items of
    // 88, the parameter (E0/E1), the value of D5, the media id (D1/D0) and
    // the protection key (D2/D6).
    std::map<uint16_t, Bytes> dataItems_, items88_;
    uint8_t param_ = 0;
    uint16_t d5_ = 0;
    Bytes mediaId_, protectKey_;

    struct Pin {
        Bytes key;  // 16 bytes
        uint8_t max = fatrule::kPinTries, left = fatrule::kPinTries, state = 0;
    };
    Pin pins_[5];  // references 1..4
    bool verified_[5] = {};
    Bytes challenge_;
    bool extAuthed_ = false;
    Bytes extAuthKey_, keyWriteConstant_;
    std::map<uint8_t, Bytes> writtenKeys_;  // 84 D4 records by key id

    std::map<uint16_t, uint64_t> commandCount_;
    uint64_t readBytes_ = 0, writtenBytes_ = 0, plainSecrets_ = 0;
};

}  // namespace vt
