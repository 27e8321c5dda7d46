// Token objects: where PKCS#11 objects sit on the token, how their handles
// are made and read, and how their attribute descriptions (P11ObjectToTlv) are
// read, written and removed through the Slot interface.  Results are
// internal codes or CKR_* values; the exports map them.  Every entry takes
// the slot lock itself.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "p11_types.h"

// A buffer that may carry key material, wiped when it goes.
struct P11Wiped : std::vector<u8> {
    using std::vector<u8>::vector;
    ~P11Wiped()
    {
        if (!empty()) QvMemSafeClear(data(), static_cast<u32>(size()));
    }
};

// A key record wiped when it goes.
struct P11KeyRecord : BlkAsymKeyTag {
    P11KeyRecord() { memset(static_cast<BlkAsymKeyTag*>(this), 0, sizeof(BlkAsymKeyTag)); }
    ~P11KeyRecord() { QvMemSafeClear(static_cast<BlkAsymKeyTag*>(this), sizeof(BlkAsymKeyTag)); }
    P11KeyRecord(const P11KeyRecord&) = delete;
    P11KeyRecord& operator=(const P11KeyRecord&) = delete;
};

struct BlkSlotCntInfoTag;
struct BlkAsymKeyTag;

// The vendor class of a named file of the application (reported as CKO_DATA).
constexpr CK_OBJECT_CLASS kP11ClassFileObject = 0x80000001UL;
// Largest description a token object may have.
constexpr u32 kP11TokenRecordMax = 61440;
// SlotCntDelete's "everything": both pairs, certificates and records.
constexpr u32 kP11CntDeleteAll = 0x33;

// The description of a token object, read from the token.
u32 P11TokenReadObject(u32 slot, CK_OBJECT_HANDLE handle, std::vector<u8>* record);
// Class from the handle alone; private: the handle names a private object
// (private keys, private data objects and secret keys).
u32 P11TokenObjectClass(u32 slot, CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS* cls, bool* isPrivate);
// Creates a token object of the class from its complete description.
u32 P11TokenCreateObject(u32 slot, CK_OBJECT_CLASS cls, const u8* record, u32 length, CK_OBJECT_HANDLE* handle);
// An SM2 private value as a template gives it (big-endian, leading zero
// bytes allowed): 0 when it is a key, 1 to n - 2 in at most 32 bytes, else
// CKR_MECHANISM_INVALID, the answer to a private key that does not parse.
// Every private key, on the token or in a session, is held to it.
u32 P11CheckSm2PrivateValue(const u8* value, u32 length);
// Replaces the description (C_SetAttributeValue); the handle stays valid.
u32 P11TokenUpdateObject(u32 slot, CK_OBJECT_HANDLE handle, const u8* record, u32 length);
u32 P11TokenDestroyObject(u32 slot, CK_OBJECT_HANDLE handle);
// Every token object of the slot of a class (all-ones: any); privacy 0 both,
// 1 public only, 2 private only.
u32 P11TokenListObjects(u32 slot, std::vector<CK_OBJECT_HANDLE>* handles, CK_ULONG classFilter, u32 privacy);
// Every container of an application (Slot container handles), in one
// listing of the token, however many there are.
u32 P11TokenListContainers(u32 app, std::vector<u32>* containers);
// Forgets the handles of file objects (the final: a handle names nothing
// once the provider has stopped).
void P11FileObjectsForget();

// Where a key handle sits: key specification, container, class, application.
// Outputs keep the caller's presets when a step fails (and the result says
// why).  Unlike the entries above it runs inside the caller's slot lock (the
// token operations that use the key hold it).
u32 P11ObjectResolveKey(u32 slot, CK_OBJECT_HANDLE handle, u32* keySpec, u32* container, CK_OBJECT_CLASS* cls,
                        u32* appHandle);

// ---- pieces the key-pair code shares (inside the caller's slot lock) ------------------------

// The token's application model (1: the slot is the application, 2: named
// applications) and the handle of the provider's application, or, given
// the record of an object to be made, of the application its name goes to
// (P11TokenGetObjectAppName); serial, when given, gets the token's serial,
// which names its key-generation mark.
u32 P11TokenObjectApp(u32 slot, u32* model, u32* app, std::string* serial = nullptr, const u8* record = nullptr,
                      u32 length = 0);
// The handle of a stored object of a kind (1..4) under the model's scheme.
CK_OBJECT_HANDLE P11ObjectMakeHandle(u32 model, u32 id, u32 kind);
// A container key's stored record (kind 1..3) under its key-pair id: the old
// one goes, the new one is made and written; a token without room for it
// (6A80) keeps the key without a record (its attributes are then
// synthesised), any other failure is returned.
u32 P11TokenWriteKeyRecord(u32 app, u32 kind, u32 id, const std::vector<u8>& record);
// A key-pair generation takes several card commands (a container made, the
// pair, its two records), which a kill can cut short.  Its mark goes down
// before the first of them, follows each step, and comes off after the
// last; the next use of the token that finds the mark clears up after it
// (P11KeyGenRecover).  The mark is this process's for the token, by the
// serial P11TokenObjectApp gives.
//
// What a generation cut short may take back besides the records it left half
// written: the container it made, with all in it (kContainer); in a
// container that was there, the key it made in a half that held none
// (kKey); nothing more where its key replaced another one (kRecords), since
// the two cannot be told apart.
enum class P11KeyGenMade { kContainer, kKey, kRecords };
// How far the generation got, and the card command it has in flight.  A
// mark is rewritten before and after each command that changes the token,
// with the token's write tally (kParamExWriteTally) and the other users'
// news of writes (kParamExOthersNews) of that moment: the tally names the
// program whose writes came last, so the recovery can tell the effect of
// the one command a kill may have cut off from the work of another program
// of the user, which moves the tally as its own; another user's writes
// move the news.
enum class P11KeyGenStage : char {
    kPlaced = 'p',      // the place settled; nothing sent has made anything yet
    kCreating = 'c',    // the container's creation sent
    kMade = 'm',        // the container made, nothing in flight
    kGenerating = 'g',  // the pair's generation sent
    kGenerated = 'k',   // the pair made; its public value not read yet
    kRecording = 'r',   // the pair's public value in the mark; its records being written
};
struct P11KeyGenMark {
    std::string serial;     // the token's: names the mark
    std::string container;  // by name: a card id may be given to a container made again
    P11KeyGenMade made = P11KeyGenMade::kRecords;
    u32 keySpec = 0;
    P11KeyGenStage stage = P11KeyGenStage::kPlaced;
    std::string publicValue;  // kRecording: the pair's, as P11KeyGenMarkKey keeps it
};
// Under the slot lock: records the mark with the tally and the news read now.
u32 P11KeyGenMarkSet(u32 slot, const P11KeyGenMark& mark);
// The pair's public value into the mark, which moves on to kRecording.
void P11KeyGenMarkKey(P11KeyGenMark* mark, const BlkAsymKeyTag& key);
void P11KeyGenMarkClear(const std::string& serial);
// Under the slot lock: after every generation on the token that was cut
// short and whose process has ended (or is this one), what the generation
// can show to be its own goes and the mark with it; a mark stays while
// something of it cannot be read or deleted (no login yet, a card error),
// and so does the mark of a process that still runs.  A pair whose records
// were all written stays.  What the mark cannot show to be the generation's
// own stays: a key whose public value differs from the mark's, or (before
// the value is known) any key in the half while the tally or the news says
// that another program wrote to the token since the mark; the container the generation
// made goes only when it is left empty and nothing else has written since,
// or when it held the generation's own key.
void P11KeyGenRecover(u32 slot, const std::string& serial, u32 app);
// A generation of this process that did not finish: cleared up after at
// once on a token still there; on one this process found gone, its mark is
// left to whichever process (this one too) finds the token back.
void P11KeyGenUnfinished(u32 slot, const std::string& serial, u32 app);
// The public values of a key as record attributes: SM2 X and Y, or the RSA
// modulus and public exponent.
void P11RecordAppendPublicValues(std::vector<u8>* record, const BlkAsymKeyTag& key);
// The id of a key of its own, as NSS and OpenSC's PKCS#15 make one: SHA-1
// of the RSA modulus (as CKA_MODULUS reads), or of the SM2 point as the
// uncompressed 04 || X || Y.  A record whose CKA_ID is absent or empty takes
// it (a pair generated without an id); any other id stays.
std::vector<u8> P11KeyIdOf(const BlkAsymKeyTag& key);
void P11RecordGiveKeyId(std::vector<u8>* record, const BlkAsymKeyTag& key);
// The container name a CKA_LABEL names: the label's bytes, less the NULs a
// caller may count at its end.  False for an empty name, a NUL inside it, or
// one longer than a container name may be (64).
bool P11LabelToContainerName(const u8* label, u32 length, std::string* name);

// ---- the record format and helpers (exposed for tests) ------------------------------------

// Reads the attribute {u32 type, u32 length, value} at *at and moves *at past
// it; false at the record's end, or where the attribute runs past it (*at
// then stays where it stood).  A record is whole where the reads end with
// *at at its length.
bool P11RecordNext(const u8* record, size_t length, size_t* at, u32* type, const u8** value, u32* valueLength);
// Finds the first attribute of a type in a record; false when absent, with
// *value and *valueLength as they were.
bool P11RecordFind(const u8* record, size_t length, u32 type, const u8** value, u32* valueLength);
// Whether a record's CKA_ID is the client's own (or absent) rather than a
// container name with a half's suffix: only the stored record can report it.
bool P11RecordHasClientId(const u8* record, size_t length);
// Appends one attribute {type, length, value} to a record.
void P11RecordAppend(std::vector<u8>* record, u32 type, const void* value, u32 length);
void P11RecordAppendU32(std::vector<u8>* record, u32 type, u32 value);
// Replaces every attribute of a type with one {type, length, value} at the
// end (a record that does not parse is left as it is).
void P11RecordSet(std::vector<u8>* record, u32 type, const void* value, u32 length);
// A copy of a record without the attributes a stored record never keeps
// (kind 1 certificates, 2 public keys, 3 private keys).
std::vector<u8> P11RecordFilter(const u8* record, size_t length, u32 kind);

// Key use of a container key from its certificate: 1 both, 2 encryption
// only, 3 signing only.
u32 P11KeyUseOfContainerKey(u32 container, const BlkSlotCntInfoTag& info, u32 keySpec, u32* use);
