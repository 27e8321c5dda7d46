// The FAT card of the virtual token: a card operating system that offers
// transparent files (selected by a two-byte id, READ and UPDATE BINARY with
// 16-bit offsets), a self-description through the 80 33 information items,
// and the key-file, PIN and cryptographic commands of the file-based token
// family.  The host keeps its own file system inside three of the files;
// the card only stores bytes.  Files, settings and PIN keys are kept in the
// card's state file; the security state (logins, challenge, session keys,
// running hashes) lives only while the token stays on the bus.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include <openssl/crypto.h>

#include "VtCard.h"
#include "VtFatHash.h"

namespace vt {

// The state-file key of a card file.
std::string FileKey(uint16_t id);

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
    Bytes deviceId;  // item D1 (up to 32 bytes); a new card's: its serial in hex digits (16 ASCII bytes)
};
constexpr size_t kDeviceIdMax = 32;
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
//  - Remote change 80 3B 01 ref, data C0 L(2) the issuer's authorisation
//    (at least one byte, taken as it stands: the card holds no issuer key),
//    C1 L(2) the 20 bytes of the 80 24 change, checked and run as 80 24 is,
//    over the challenge that 80 3B 00 00 Le (the remote-authentication
//    parameters: Le random bytes, 8 to 256) or GET CHALLENGE gave last.
//    Items out of order, left over or cut short: 6A80; other P1: 6A86.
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
// PIN forms (`pin-form NAME`, kept in the state file): the recipe the card
// expects for the proofs of references 1 and 3 (verify) and the changes of
// references 1 to 3.  A verify name sets the verify form, a change name the
// change form, `standard` puts both back to the recipes above.  A proof of
// another shape is refused as such (another class 6A86, another length
// 6700); one of the same shape made by another recipe is a wrong PIN (63Cx).
// R is the last challenge, K the PIN key, Q = R8 || ~R8 for an 8-byte R.
//  - verify-sm4: 80 82 00 ref 10, SK = SM4-ECB(K, R[8..16) || ~R[8..16)),
//    data = SM4-ECB(SK, R[0..8) || ~R[0..8)).
//  - verify-des: 00 82 00 ref 08, data = 3DES(K, R8).
//  - change-xor: as the change above, the new key XORed with Q before
//    3DES(SK, .).
//  - change-plain: no session key: E = 3DES(K old, K new), MAC4 under K old
//    with the chaining value R8.
//  - change-sm4: SK = SM4-ECB(K old, Q), E = SM4-ECB(SK, K new), then the
//    first 4 bytes of the SM4 CBC-MAC (ISO/IEC 9797-1 padding 2) under SK,
//    chaining value R8 and 8 zeros, over E.
//  - change-sm4-sm3: 80 24 00 ref 34, E = SM4-ECB(SK, K new || SM3(K new))
//    and its MAC as change-sm4; a digest that does not match the key is a
//    wrong PIN.
// Remote operations, authorised by an issuer whose SM2 public key the card
// holds (`remote-issuer-key`, X || Y in hex, kept): the issuer signs
// M = the last 16-byte challenge || the 8-byte card serial (code 6: SM2
// over SM3(Z(default id, issuer key) || M); code 7: over SHA-256(M)); a
// command that gets as far as the signature uses the challenge up, pass or
// fail.
//  - Remote unblock 80 2C 01 code Lc, C0 L(2) r || s (64 bytes), C1 L(2)
//    C || MAC4: C = 3DES(A, the new user key), MAC4 under A with the
//    chaining value R[0..8), A the key of the default user PIN (the unblock
//    goes from the default PIN to the new one, as the host's remote block
//    gives it).  The user PIN gets the new key, its tries back and state
//    bit 0; the SO PIN is not involved.
//  - Remote format: item 88 with 3E 5F, code, r || s: formats as 6B2F does.
//  No issuer key: 6A88; a code other than 6 or 7: 6A86; a signature that
//  does not verify: 6982 (nothing changes); a wrong MAC: 6988; no challenge:
//  6985.  Under `confirm` 2C the remote unblock waits with 908D, under
//  `confirm` 33 the remote format with 9083.
constexpr uint16_t kFormatRemote = 0x3E5F;
enum class VerifyForm : uint8_t { kStandard, kSm4, kDes };
enum class ChangeForm : uint8_t { kStandard, kXor, kPlain, kSm4, kSm4Sm3 };
constexpr const char* kDefaultUserPin = "47203958";
constexpr const char* kDefaultSoPin = "30927617";
constexpr const char* kDefaultDevAuthKey = "3A91C5E7240B6DF8193E5A7C2B604D8F";
constexpr const char* kDefaultDeviceKeyPin = "1234567812345678";
constexpr const char* kDefaultExtAuthKey = "1234567812345678";
constexpr const char* kDefaultKeyWriteConstant = "QVFATKEYS";
constexpr uint8_t kPinTries = 6;
// Keys.  Generation (80 46) writes both key files and answers the public
// layout; private-key use (signing, decryption, generation, the range-list
// wipe) needs the user (6982).  Signing codes (80 38 01 P2): RSA 0 SHA-1,
// 1 SHA-256, 2 SHA-384, 3 SHA-512, 4 MD5, 5 RIPEMD-160 (PKCS#1 v1.5 with
// the DigestInfo), 127 the data signed as it stands; SM2 6 SM3, 7 SHA-256
// (the digest signed as it stands); + 0x80 the card hashes the data first,
// SM2 with SM3 over Z of the default id "1234567812345678" and the data.
// The signature is answered at once and kept for 80 38 03.  RSA decryption
// (80 8A) answers the message of a PKCS#1 type-2 block, any other block as
// it is.  The signing mode of a key file (80 37 03) is 00 00.
constexpr const char* kDefaultSm2Id = "1234567812345678";
// Device signatures: item FA (80 33 00 00 03 FA 01 kind) answers fresh
// device data as it stands (no tag or length echo, the host keeps the whole
// answer): USB vendor and product id, the 8-byte card serial and 16 random
// bytes.  80 47 00 P2 03 pub(2) code signs exactly the last device data with
// the key pair of that public-key file (code 6: SM2 over SM3 of Z with the
// default id and the data; code 1: RSA PKCS#1 v1.5 over SHA-256); the user
// must be logged in; no device data yet: 6985.
// The device signature in one command: 80 FB 00 00 00 Lh Ll C0 08 (00,
// key file (public 0x8000 + k or private 0x9000 + k: the pair k), code 1,
// code 2, two bytes and a word the card does not use) C1 L(2) data C2 L
// data.  The card signs D = vendor id, product id, card serial, 16 fresh
// random bytes, then the host's C1 and C2 data, with code 1 (the signing
// codes of 80 38, the card hashing: SM2 6 SM3 over Z(default id) || D, 7
// SHA-256 of D; RSA PKCS#1 v1.5 with the code's hash) and, when code 2 is
// not 0, once more with code 2; it answers C0 L(2) signature, C1 L(2) the
// second signature (empty without code 2), C2 L(2) D.  D over 2048 bytes:
// 6700; the user must be logged in.
// Envelope import (80 FA P1 02, extended length; the user logged in): the
// header m 00 00 00 (a one-byte header m is taken too), then u16 symmetric
// code (the session-key codes below), u16 kind (0, 1, 2: RSA 1024, 2048,
// 4096; 0x80 SM2), u16 a (the private-key file whose pair unwraps the
// session key; 0: the key comes unwrapped), u16 b, u16 c (the public- and
// private-key files it goes into); then C0 (1- or 2-byte length) the
// wrapped session key, C1 L(2) the enciphered key, C2 L(2) X Y (SM2).  m is
// 1 for an SM2 key without C0, 2 for an SM2 key with C0 under SM4 (code 8),
// else 0 (another m: 6A80).  P1 0 carries it all; an RSA-4096 key comes in
// three: P1 1 (header 03 00 00 00, the fields and C0 with a two-byte
// length), P1 2 (C1 05 00 and the first 1280 bytes of the key), P1 3 (C1
// L(2) the rest); P1 2 or 3 out of order: 6985.  The session key is
// unwrapped as the GM card does: SM2 C1 (X Y) C3 C2 to the SM2 pair of a,
// RSA PKCS#1 v1.5 to the RSA pair of a; the key in ECB under it: SM2 the
// 32-byte scalar (or 64 bytes whose first 32 are zero), RSA the PKCS#1
// RSAPrivateKey DER with PKCS#7 padding; unwrapped, the plain scalar or
// DER.  A C2 that does not match the scalar, a key of another size than the
// kind says, an unwrap or padding that fails: 6A80.  The card writes the
// key files' layouts and answers 9000.
// The public keys of key files (80 37 P1 00 Lc [w(2) 15 bytes] ids(2
// each); plain transmit, no login): P = the concatenated public-key layouts
// of the files (RSA 8 + n bytes, SM2 68).  P1 0 answers P as it stands;
// P1 2 enciphers it, with ISO/IEC 9797-1 padding 2, in SM4-ECB under the
// device key (reference 2); P1 1 the same under K = SM4-ECB(device key,
// the first 16 bytes of SM3(w || 15 bytes)).  A file that holds no public
// key: 6A88; no ids: 6700.
// The enciphered change of the device-authentication key (84 12 00 08 Lc,
// after device authentication, as the GM card takes it): SM4-ECB under the
// old key of the new key's length (u16 low byte first), the key and
// ISO/IEC 9797-1 padding 2, then the first 4 bytes of the SM4 CBC-MAC
// (padding 2) with the chaining value of 8 challenge bytes and 8 zeros over
// 84 12 00 08 00 00 Lc and the cryptogram.  Wrong MAC: 6988; a padding or a
// key length other than 16: 6A80.  80 12 00 08 10 takes the key in plain.
// Display signing (80 38 P1 P2 00 Lh Ll, the user logged in): P1 1 or 0x81
// the whole text, 4 its first piece, 5 a middle piece, 6 the last.  P1 1,
// 4, 0x81: P2 the signing code, data C0 02 keyRef, C1 n state, C2 L(2) and
// the rest: with a state (n > 0) the u32 count of message bytes it covers
// and a count byte (not used), then the text; P1 5, 6: P2 0 and the text.
// With a state the card loads the chaining value (the host's export:
// SHA-1 20 bytes, SHA-256 and SM3 32, SHA-384 and SHA-512 64, big-endian
// words; a count that is not whole blocks: 6A80) and hashes on with its own
// compression code; without one it hashes from the start, an SM2 key Z of
// the default id first.  Codes 4 and 5 (MD5, RIPEMD-160) have no state
// form (6A86).  A text the card cannot show (a byte below 0x20 but tab, CR
// and LF) answers 6FEB and ends the signing.  Pieces answer 9000; 5 or 6
// without a first: 6985; the whole text and the last piece answer the
// signature (kept for 80 38 03 until the next display signing starts).
// Under `confirm` 38 they wait with 908C (908A for P1 0x81), or with the
// status the `sign-confirm` setting names (9088 or 9089: the countdown
// starts over); a cancel or time-out ends the signing.
// Confirmations on the key: the instructions named by the `confirm` setting
// (hex, comma-separated, e.g. 82,24,2C,46,38,39) wait for the user.  Such a
// command answers at once with its confirmation status (verify, change:
// 9090 | tries left; unblock 9090 | SO tries left; key generation 908B;
// signing 90B1; range-list wipe 9083) and becomes the pending answer: the
// host's control command gets busy until the scripted event (`press`
// press|cancel|timeout, one per confirmation, in order) or the card's
// time-out (60 s, or what 80 38 02 P2 set); then the command runs and its
// answer comes (press), or 6FF8 (cancel) or 6FF9 (time-out).  80 38 02 00 00
// cancels a running confirmation (9000, its answer 6FF8); none: 6FFA.
// 80 38 02 P2 00 with P2 not 0, while a display signing waits, also asks
// for the confirmation's result: 90F0 while the user has not answered;
// then the next scripted event ends it: press signs (9000, the signature
// for 80 38 03), cancel 6FF8, time-out 6FF9.
// Language and character set (80 36): languages 01 English, 02 Simplified
// Chinese, 03 Traditional Chinese (default 02); character sets 01 GB18030,
// 02 UTF-8 (default 01).
// The card's own format (items of 88): 6B2F formats with the default
// geometry and PINs, 3E5D g <change-PIN command> formats and then runs the
// change of the user PIN it carries, 3E5E answers 9000 after the device-key
// PIN (reference 2) was verified (6982 before).  Formatting asks for no
// other authentication: this is a test peer.  Item D4 (u16 seconds) sets the
// signing confirmation's time-out.
constexpr uint16_t kFormatCode = 0x6B2F, kFormatWithPin = 0x3E5D, kFormatUnlock = 0x3E5E;
inline const Bytes kLanguages = {0x01, 0x02, 0x03};
inline const Bytes kCharSets = {0x01, 0x02};
// 80 30 03 00 Lc: data that ends with a two-byte word (at least those two
// bytes, else 6700; another P1 or P2 6A86) is taken as it stands and
// answered 9000; nothing of it is kept.
// Card hashing (80 CC 06/07/08, the algorithm in P2): C1 SHA-1, C2 SHA-256,
// C3 SHA-384, C4 SHA-512, C5 SM3, C6 MD5.  The init command's data (a Z
// value, say) is hashed first.
// Session keys (80 CC 01 P2 Lc mode key [iv]): P2 the card's symmetric code
// (0 two-key 3DES, 1 DES, 2 three-key 3DES, 5/6/7 AES-128/192/256, 8 SM4;
// 3 and 4, the external ciphers: 6A80); mode 0/1 ECB encrypt/decrypt, 2/3
// CBC, 4 MAC; an absent IV is zeros.  02 update, 03 final: whole blocks
// only (6700, and a final then ends the operation); CBC chains across
// updates; the MAC final answers the last CBC block in full.  80 CC 04 (a
// card-held key reference): the agreed key of the last SM2 key agreement is
// reference FF (its algorithm the agreement's); others 6A88.
// SM2 key agreement (GM/T 0003.3, the user logged in): 80 83 00 P2 keyRef(2)
// own id starts the sponsor's side and answers its temporary key (public
// layout); 80 87 00 00 C0 responder id, C1 responder key, C2 responder
// temporary key ends it (one use).  80 85 00 P2 C0 keyRef, C1 own id, C2
// sponsor key, C3 sponsor temporary key, C4 sponsor id: the responder's side
// in one step, answering its temporary key.  P2 is the symmetric code of the
// agreed key; an empty id is the default id; Z(sponsor) comes first in the KDF.
struct SymmAlg {
    uint8_t code;
    size_t block, key;
};
const SymmAlg* SymmAlgOf(uint8_t code);
bool SymmCipher(const SymmAlg& alg, bool cbc, bool encrypt, const Bytes& key, Bytes* iv, const Bytes& in, Bytes* out);
// The command log: PIN, key and session-key material that arrives outside
// the secure channel (not wrapped in 80 33 53 4D) is run, counted
// (`plain_secrets`) and logged on standard error, header only.
// The answers' fill where the host leaves bytes unnamed: zeros.
// ATR of a FAT card: 3B 0A "QVFATCARD" 01.
}  // namespace fatrule

class FatCard {
public:
    FatCard(Card& card, uint16_t vendor, uint16_t product);
    ~FatCard() { EVP_MD_CTX_free(hash_); }
    FatCard(const FatCard&) = delete;
    FatCard& operator=(const FatCard&) = delete;
    // The host's control command while a confirmation runs.
    CardEvent ConfirmPoll();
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
    Bytes ChangePinBy(uint8_t ref, const Bytes& data);
    Bytes Remote(const Apdu& a);
    Bytes ChangeDevAuthKey(const Apdu& a);
    Bytes Unblock(const Apdu& a);
    Bytes ExternalAuth(const Bytes& cryptogram);
    Bytes WriteKey(const Apdu& a);
    Bytes PinInfo(const Bytes& value);
    // The remote operations under the issuer's signature (fatrule).
    Bytes RemoteUnblock(const Apdu& a);
    Bytes RemoteFormat(const uint8_t* v, size_t len, const CommandContext& ctx);
    uint16_t CheckIssuer(uint8_t code, const Bytes& rs, Bytes* challenge);
    bool SetPinForm(const std::string& name, std::string* err);
    bool SetIssuerKey(const std::string& hex, std::string* err);
    void LoadPinForms();
    bool TakeChallenge(size_t n, Bytes* r);  // the last challenge's first n bytes, once
    Bytes WrongPin(uint8_t ref);
    void PlainSecret(const Apdu& a, const CommandContext& ctx);
    bool SetPins(const std::string& user, const std::string& so, std::string* err);
    bool SavePins();
    bool LoadPins();
    // Keys (VtFatKeys.cpp).
    static bool KeyLayouts(EVP_PKEY* k, Bytes* pub, Bytes* priv);
    PKey KeyOf(uint16_t privFile);
    Bytes GenKeyPair(const Apdu& a);
    Bytes WriteKeyFiles(uint16_t pubId, uint16_t privId, const Bytes& pub, const Bytes& priv);
    Bytes SignHash(const Apdu& a);
    Bytes RsaDecrypt(const Apdu& a);
    Bytes Sm2DecryptPiece(const Apdu& a);
    Bytes KeyQuery(const Apdu& a);
    Bytes RangeWipe(const Apdu& a);
    Bytes DeviceData();
    Bytes DeviceSign(const Apdu& a);
    // A signature by a signing code over a digest (SM2: the digest as it
    // stands; RSA: PKCS#1 v1.5 with the code's DigestInfo); empty when the
    // code does not fit the key.
    static Bytes SignDigest(EVP_PKEY* key, uint8_t code, const Bytes& digest);
    // The digest of data by a signing code, the card hashing (SM2 with SM3:
    // over Z of the default id first).
    static Bytes DigestForCode(EVP_PKEY* key, uint8_t code, const Bytes& data);
    // Display signing, envelope import, device signature in one command,
    // public-key export (VtFatDisplay.cpp, VtFatEnvelope.cpp).
    bool IsDisplaySign(const Apdu& a) const;
    Bytes DisplaySign(const Apdu& a);
    Bytes ImportEnvelope(const Apdu& a);
    Bytes RunEnvelope(const Bytes& head, const Bytes& wrapped, const Bytes& enc, const Bytes& xy);
    Bytes DeviceSignature(const Apdu& a);
    Bytes ExportPublicKeys(const Apdu& a);
    // Confirmations, language, hashing, session keys (VtFatMore.cpp).
    uint16_t ConfirmStatus(const Apdu& a) const;
    bool NeedsConfirm(const Apdu& a) const;
    Bytes StartConfirm(const Apdu& a, const CommandContext& ctx);
    Bytes ConfirmControl(const Apdu& a);
    Bytes ConfirmResult();
    std::string NextConfirmEvent();
    Bytes Language(const Apdu& a);
    Bytes Command30(const Apdu& a);
    static const EVP_MD* HashOf(uint8_t code);
    Bytes Hash(const Apdu& a);
    Bytes SessionKey(const Apdu& a, const CommandContext& ctx);
    Bytes Agree(const Apdu& a);

    bool Format(const std::string& arg, std::string* err);
    Bytes CardFormat(const Bytes& changePin, const CommandContext& ctx);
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
    // 88, the parameter (E0/E1), the value of D5 and the protection key
    // (D2/D6).
    std::map<uint16_t, Bytes> dataItems_, items88_;
    uint8_t param_ = 0;
    uint16_t d5_ = 0;
    Bytes protectKey_;

    struct Pin {
        Bytes key;  // 16 bytes
        uint8_t max = fatrule::kPinTries, left = fatrule::kPinTries, state = 0;
    };
    Pin pins_[5];  // references 1..4
    bool verified_[5] = {};
    fatrule::VerifyForm verifyForm_ = fatrule::VerifyForm::kStandard;
    fatrule::ChangeForm changeForm_ = fatrule::ChangeForm::kStandard;
    Bytes issuerKey_;  // X || Y, empty: none
    Bytes challenge_;
    bool extAuthed_ = false;
    Bytes extAuthKey_, keyWriteConstant_;
    std::map<uint8_t, Bytes> writtenKeys_;  // 84 D4 records by key id
    Bytes lastSignature_;
    // The running display signing: key, code, and the hash it goes on with
    // (its own engine, or OpenSSL's for MD5 and RIPEMD-160 from the start).
    struct Display {
        bool running = false;
        uint16_t keyRef = 0;
        uint8_t code = 0;
        bool own = false;
        MidHash mid;
        EVP_MD_CTX* evp = nullptr;
        void Reset() {
            EVP_MD_CTX_free(evp);
            evp = nullptr;
            mid.Start(MidHash::kSha256);
            running = false;
        }
        ~Display() { Reset(); }
    } display_;
    // The envelope of an RSA-4096 key in its three commands.
    struct Envelope {
        int next = 0;  // the P1 expected next: 2, 3; 0 none
        Bytes head, wrapped, key;
        void Reset() {
            OPENSSL_cleanse(key.data(), key.size());
            next = 0;
            head.clear(), wrapped.clear(), key.clear();
        }
        ~Envelope() { Reset(); }
    } envelope_;
    Bytes deviceData_;  // the last answer of item FA
    // The running SM2 decryption: the shared point, the key stream, C3's hash.
    struct Sm2Stream {
        bool running = false;
        uint8_t xy[64] = {}, block[32] = {};
        size_t used = 32;
        uint32_t counter = 0;
        EVP_MD_CTX* hash = nullptr;
        bool Start(const uint8_t d[32], const uint8_t c1[64]);
        Bytes Run(const Bytes& c2);
        bool Check(const Bytes& c3);
        void Stop();
        ~Sm2Stream() { Stop(); }
    } sm2_;

    struct Agreement {
        uint16_t keyRef = 0;
        const fatrule::SymmAlg* alg = nullptr;
        Bytes id, tempD, tempXY;
    } agreement_;  // the sponsor's first step, waiting for its second
    Bytes agreedKey_;
    const fatrule::SymmAlg* agreedAlg_ = nullptr;

    std::set<uint8_t> confirmIns_;
    std::deque<std::string> confirmEvents_;
    bool inConfirm_ = false;
    Apdu confirmApdu_;
    CommandContext confirmCtx_;
    Clock::time_point confirmDeadline_;
    unsigned confirmTimeoutS_ = 60;
    uint16_t signConfirmSw_ = 0x908C;  // what a display signing waits with (`sign-confirm`)
    uint8_t lang_ = 0x02, charSet_ = 0x01;
    EVP_MD_CTX* hash_ = nullptr;
    uint8_t hashCode_ = 0;
    struct Cipher {
        bool running = false;
        const fatrule::SymmAlg* alg = nullptr;
        uint8_t mode = 0;
        Bytes key, iv;
        void Reset() {
            OPENSSL_cleanse(key.data(), key.size());
            key.clear();
            iv.clear();
            running = false;
            alg = nullptr;
            mode = 0;
        }
        ~Cipher() { Reset(); }
    } cipher_;

    std::map<uint16_t, uint64_t> commandCount_;
    uint64_t readBytes_ = 0, writtenBytes_ = 0, plainSecrets_ = 0;

    // One command answered badly, as the GM card's: `fail-command
    // INS[.TAG]=SW` answers the next command of that instruction (and, for
    // 80 33, that tag) SW without running it; `cut-command INS[.TAG]=N` runs
    // it and keeps the first N bytes of a 9000 answer's data;
    // `lose-answer INS[.TAG]` runs it and loses its answer on the way back.
    // Queued, each serves one command; not kept in the state file.
    struct AimedFault {
        uint8_t ins = 0;
        int tag = -1;  // -1: any data
        uint16_t sw = 0;
        long cut = -1;  // >= 0: run it, keep this many data bytes
        bool lost = false;  // run it and lose its answer
    };
    std::deque<AimedFault> aimed_;
    bool Aim(const std::string& kind, const std::string& arg, std::string* err);
    Bytes Dispatch(const Apdu& a, const CommandContext& ctx);
};

}  // namespace vt
