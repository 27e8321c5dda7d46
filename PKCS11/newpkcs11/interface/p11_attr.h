// Attribute types the provider knows, and the attribute lists every object
// of the provider is: one owned record per type, newest first, with the
// small operations the object store, search and the mechanism layer share.
// No locking of their own: callers hold the global mutex.
#pragma once
#include <memory>
#include <vector>

#include "p11_types.h"

// One run of consecutive known types.
struct BlkP11AttrRangeTag {
    CK_ATTRIBUTE_TYPE first;
    CK_ATTRIBUTE_TYPE last;
};
constexpr size_t kP11KnownAttrRanges = 12;
extern const BlkP11AttrRangeTag gs_blkP11KnownAttrs[kP11KnownAttrRanges];

// Known: a type of the table, any vendor-range type (above 0x7FFFFFFF), or
// one of the five configured SM2 attribute types.
bool P11AttrTypeIsKnown(CK_ATTRIBUTE_TYPE type);
// The known types whose value is a CK_BBOOL, as data.
constexpr size_t kP11BoolAttrs = 18;
extern const CK_ATTRIBUTE_TYPE gs_blkP11BoolAttrs[kP11BoolAttrs];
bool P11AttrTypeIsBool(CK_ATTRIBUTE_TYPE type);

// ---- attribute records and lists ------------------------------------------------------

// One attribute: the CK_ATTRIBUTE header with the value bytes after it in the
// same allocation; an empty value has a NULL pointer and length 0.
struct BlkP11AttrTag {
    CK_ATTRIBUTE_TYPE type;
    void* pValue;
    CK_ULONG ulValueLen;
    const u8* Bytes() const { return static_cast<const u8*>(pValue); }
};
static_assert(sizeof(BlkP11AttrTag) == 24, "an attribute record is three words before its value");

// Operation kinds (bit flags) the builders pass to the validators.
enum P11AttrOp : u32 {
    kP11AttrCopy = 1,
    kP11AttrCreate = 2,
    kP11AttrGenerate = 4,
    kP11AttrSet = 8,
    kP11AttrOp16 = 16,  // named by the rules, passed by no caller
    kP11AttrUnwrap = 32,
};

// A new record holding a copy of the value; null when memory runs out.
BlkP11AttrTag* P11AttrNew(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
// Wipes the value (it may be key material) and frees the record.
void P11AttrRelease(BlkP11AttrTag* attr);

// An object: its attribute list, head (newest) first.  Owns its records.
struct BlkP11AttrListTag {
    std::vector<BlkP11AttrTag*> items;
    BlkP11AttrListTag() = default;
    ~BlkP11AttrListTag();
    BlkP11AttrListTag(const BlkP11AttrListTag&) = delete;
    BlkP11AttrListTag& operator=(const BlkP11AttrListTag&) = delete;
};

// First record of the type; false (and *out null) when absent.
bool P11AttrFind(const BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type, const BlkP11AttrTag** out);
// Replaces a record of the same type and puts this one at the head; the list
// owns it from then on (also on failure, when it is freed).
CK_RV P11AttrSet(BlkP11AttrListTag* list, BlkP11AttrTag* attr);
CK_RV P11AttrSetValue(BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
CK_RV P11AttrSetUlong(BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
// Present: its first byte is replaced only with overwrite; absent: added.
CK_RV P11AttrSetBool(BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type, u8 value, bool overwrite);
void P11AttrRemove(BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type);
// No CKA_CLASS while creating → CKR_TEMPLATE_INCOMPLETE.
CK_RV P11AttrRequireClass(const BlkP11AttrListTag* list, u32 op);
// CKA_CLASS and the subtype (CKA_CERTIFICATE_TYPE or CKA_KEY_TYPE, the newer
// wins); true when a class was found.
bool P11AttrGetClassAndSubtype(const BlkP11AttrListTag* list, CK_OBJECT_CLASS* cls, CK_ULONG* subtype);
// Σ (24 + value length).
CK_ULONG P11AttrListSize(const BlkP11AttrListTag* list);
// Unknown type → CKR_ATTRIBUTE_TYPE_INVALID; a CK_BBOOL of another length
// than one byte → CKR_ATTRIBUTE_VALUE_INVALID, and any other byte than
// CK_FALSE kept as CK_TRUE; records set in template order.
CK_RV P11AttrAddTemplate(BlkP11AttrListTag* list, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
// Fresh copies of every source record put at the head, in source order.
CK_RV P11AttrListAppendCopies(BlkP11AttrListTag* dst, const BlkP11AttrListTag* src);
// Moves every source record into dst (setting, so replacing); src is emptied.
CK_RV P11AttrListMerge(BlkP11AttrListTag* dst, BlkP11AttrListTag* src);
// Drops from list every record equal (type, length, bytes) to one of ref.
void P11AttrRemoveEqual(const BlkP11AttrListTag* ref, BlkP11AttrListTag* list);
// Every template entry present with the same length and bytes; count 0 → true.
bool P11TemplateMatches(const CK_ATTRIBUTE* tmpl, CK_ULONG count, const BlkP11AttrListTag* list);
// May C_GetAttributeValue reveal this attribute of the object?  A key's
// secret parts not where it is sensitive or not extractable.
bool P11AttrCanReveal(const BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type);
// The common rule every validator ends in.
CK_RV P11AttrCheckCommon(const BlkP11AttrListTag* list, const BlkP11AttrTag* attr, u32 op);

// ---- packed lists and lists of pointers ----------------------------------------------------
// A packed list: records {CK_ATTRIBUTE_TYPE type, a pointer word (ignored;
// written 0), CK_ULONG length, the value bytes}, one after the other with
// no gap, oldest first (as a template), so that reading one back puts the
// records in the order the list had.  No record, header included, is
// longer than kP11PackedRecordMax.
constexpr CK_ULONG kP11PackedHeader = 3 * sizeof(CK_ULONG);
constexpr CK_ULONG kP11PackedRecordMax = 0xFFFF;
// A new list of the buffer's records (a type given twice keeps the later
// one).  A record past the limit, or one that runs past the end of the
// buffer: CKR_DATA_INVALID, and nothing is made.
CK_RV P11AttrListFromPacked(const u8* in, CK_ULONG length, std::unique_ptr<BlkP11AttrListTag>* out);
// Writes the list packed; out NULL: *length = the size needed; *length
// smaller than that: CKR_BUFFER_TOO_SMALL and the size; a record past the
// limit: CKR_DATA_INVALID and nothing written.
CK_RV P11AttrListToPacked(const BlkP11AttrListTag* list, u8* out, CK_ULONG* length);
// Removes from a list of pointers every element whose first word is the
// pointer lead (null elements stay); the elements themselves are not freed.
void P11PtrListRemoveLeading(std::vector<void*>* list, const void* lead);

// Class and subtype of a template (both all-ones when absent).
CK_RV P11TemplateGetClassForCreate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS* cls,
                                   CK_ULONG* subtype);
CK_RV P11TemplateGetClass(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS* cls, CK_ULONG* subtype);

// Removes leading zero bytes of the value in place (all zero → empty).
void P11AttrStripLeadingZeros(BlkP11AttrTag* attr);
// 1 when the byte has an odd number of one bits.
int P11OddParity(u8 byte);

// ---- per class and key type (the tables of p11_attr_rules.cpp) ---------------------------

// The rule switches of the object store.
struct BlkP11TemplateSwitchesTag {
    u8 unused;           // read by nothing
    u8 desParity;        // DES key bytes must have odd parity
    u8 usageSettable;    // usage attributes may be changed by C_SetAttributeValue
    u8 secretValueLen;   // CKA_VALUE_LEN accepted in secret-key templates
};
extern const BlkP11TemplateSwitchesTag gs_blkP11TemplateSwitches;

CK_RV P11AttrApplyDefaults(BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_ULONG subtype, u32 op);
// What an object answers for an attribute of its class that it does not
// hold: PKCS#11's default where that holds whatever made the object (empty
// dates, CKA_DERIVE false, a data object's empty CKA_OBJECT_ID), false for
// a use or a claim it was not given (CKA_VERIFY, CKA_LOCAL).  False where
// the class has no such attribute, or every object of it holds it.
struct BlkP11AttrDefaultTag {
    u8 bytes[sizeof(CK_ULONG)];
    CK_ULONG length;
};
bool P11AttrReadDefault(const BlkP11AttrListTag* obj, CK_ATTRIBUTE_TYPE type, BlkP11AttrDefaultTag* out);
CK_RV P11AttrValidateEach(BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_ULONG subtype, u32 op);
CK_RV P11AttrValidateObject(const BlkP11AttrListTag* list, CK_OBJECT_CLASS cls, CK_ULONG subtype, u32 op);
