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
struct BlkSlotCntHalfTag;
struct BlkAsymKeyTag;

// The vendor class of a named file of the application (reported as CKO_DATA).
constexpr CK_OBJECT_CLASS kP11ClassFileObject = 0x80000001UL;
// The attribute that begins a pending copy's stored record (p11_journal.h),
// the library's own: no attribute a client may name.
constexpr CK_ATTRIBUTE_TYPE kP11PendingCopyAttribute = 0xD1560001UL;
// The attribute (empty) that a container key's stored record carries when
// its uses are the ones the key was made with, the library's own as well.
// Records written before it hold CKA_DECRYPT and CKA_ENCRYPT false whether
// or not the template named them, and those keys decrypted and encrypted
// all the same: a record without it reads them true (ReadKeyObject).  No
// object shows it.
constexpr CK_ATTRIBUTE_TYPE kP11UsesKeptAttribute = 0xD1560002UL;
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
// The public values of a key as record attributes: SM2 X and Y, or the RSA
// modulus and public exponent.
void P11RecordAppendPublicValues(std::vector<u8>* record, const BlkAsymKeyTag& key);
// The id of a key of its own, as NSS and OpenSC's PKCS#15 make one: SHA-1
// of the RSA modulus (as CKA_MODULUS reads), or of the SM2 point as the
// uncompressed 04 || X || Y.  A record whose CKA_ID is absent or empty takes
// it (a pair generated without an id); any other id stays.
std::vector<u8> P11KeyIdOf(const BlkAsymKeyTag& key);
void P11RecordGiveKeyId(std::vector<u8>* record, const BlkAsymKeyTag& key);
// The stored record of the public half of a private key the host put on
// the token (imported, unwrapped), from the private key's record: what the
// two halves of a pair generated on the token share (CKA_ID, CKA_LABEL, and
// the subject, dates and CKA_LOCAL of the key), its key type, its uses as
// the private key's seen from the other side (CKA_VERIFY for CKA_SIGN,
// CKA_ENCRYPT for CKA_DECRYPT, ...), and an SM2 key's curve.  Like every
// public record it keeps no public values: they are read from the card.
// It carries kP11UsesKeptAttribute where the private record does (one
// written before that attribute derives the public record it derived then).
void P11RecordPublicHalf(const u8* priv, u32 length, std::vector<u8>* pub);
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
// Removes every attribute of a type; false (the record left as it is) for
// a record that does not parse.
bool P11RecordDrop(std::vector<u8>* record, u32 type);
// Replaces every attribute of a type with one {type, length, value} at the
// end (a record that does not parse is left as it is).
void P11RecordSet(std::vector<u8>* record, u32 type, const void* value, u32 length);
// A copy of a record without the attributes a stored record never keeps
// (kind 1 certificates, 2 public keys, 3 private keys); a key's (kinds 2
// and 3) ends with kP11UsesKeptAttribute.
std::vector<u8> P11RecordFilter(const u8* record, size_t length, u32 kind);

// Key use of a container key from its certificate: 1 both, 2 encryption
// only, 3 signing only.
u32 P11KeyUseOfContainerKey(u32 container, const BlkSlotCntInfoTag& info, u32 keySpec, u32* use);

// ---- the object store as the object code and the journal's recovery share it ---------------
// (p11_journal.h; inside the caller's slot lock)
namespace p11tok {

// Slot object types: 0 data, 1 certificate, 2 public key, 3 private key,
// 4 secret key; data objects and secret keys of the user alone with the
// private flag.
constexpr u32 kTypeData = 0, kTypeCert = 1, kTypePub = 2, kTypePriv = 3, kTypeSecret = 4;
constexpr u32 kPrivateFlag = 0x8000;
// What SlotCntDelete takes from a half besides a whole container.
constexpr u32 kCntDeleteCert = 0x10, kCntDeleteKeyPair = 0x20, kCntDeletePubRecord = 0x1000,
              kCntDeletePriRecord = 0x2000;

// What every operation needs of the token: its model and the application.
struct TokenCtx {
    u32 slot = 0;
    u32 model = 0;
    u32 app = 0;
    std::string serial;   // names the marks of this token's unfinished work
    std::string appName;  // the application's (empty: the slot is the application)
    // Whether the call may write to put right what a cut write left.  A
    // writing call does; a listing or a read by a program without the user
    // logged in on a read-write session leaves the card as it is: the card
    // would refuse much of it, and a write counts as a change even where
    // it is refused, which drops every process's copy of the token.
    bool mayWrite = true;
};

// The card's answers that what a handle names is not there (no file for a
// stored object, no container for a key or certificate, a token without
// applications' "no such item") as SLOT_ERR_NOT_FOUND; others as they are.
u32 NoSuchObject(u32 rc);
// The key specification's half of a container's information.
const BlkSlotCntHalfTag& Half(const BlkSlotCntInfoTag& info, u32 keySpec);
// Bit 0 present, bit 1 a stored record, for kind 1 certificate, 2 public
// key, 3 private key.
u32 KeyStatus(const BlkSlotCntInfoTag& info, u32 keySpec, u32 kind);
std::string CntName(const BlkSlotCntInfoTag& info);
// A stored object's record, in one read into room for the largest record
// (or more room); CKR_DEVICE_MEMORY for a larger one.
u32 ReadStored(u32 app, u32 id, P11Wiped* out, u32 room = kP11TokenRecordMax);
u32 ReadCert(u32 cnt, u32 keySpec, const BlkSlotCntInfoTag& info, std::vector<u8>* der);
// A stored record of a container key (kind 1..3) under its key-pair id:
// the old one goes, the new one is made and written (P11TokenWriteKeyRecord).
u32 WriteKeyRecord(u32 app, u32 kind, u32 id, const std::vector<u8>& record);
// A stored object made again under its id with a record; none is left of
// it where the card will not take the record whole.
u32 MakeStoredAt(const TokenCtx& t, u32 id, u32 type, const u8* record, u32 length);
// A certificate kept in the files beside a container (key specification
// 0): the names of its file and of its record's file (false where the
// container's name makes none the card can have), whether its file stands
// there (only the card's "no such file" says it does not), and a file of
// the application deleted by its name.
bool CertFileNames(const BlkSlotCntInfoTag& info, std::string* der, std::string* record);
u32 CertFileBeside(u32 app, const BlkSlotCntInfoTag& info, bool* there);
u32 DeleteNamedFile(u32 app, const std::string& name);
// Deletes the container when it holds nothing more.  0 when it is gone or
// holds something; an error when that could not be told or the container
// could not be deleted.
u32 DropEmptyContainer(u32 app, u32 cnt);
// The stored objects of one list (0 public, 1 private; with
// kSlotObjectListCopies, their pending copies too), however many.
u32 ListStoredIds(u32 app, u32 privateFlag, std::vector<u32>* ids);

}  // namespace p11tok
