// The known attribute types as data, and the attribute-list operations.
#include "p11_attr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "common/QvCommon.h"
#include "p11_tokobj.h"

// Keeps PKCS#11 attributes as lists of heap records, each list owning its records, and decides
// which types a client template may name. Templates and packed byte strings are turned into
// records, which go in at the head of a list, so the newest comes first and a lookup returns the
// newest of its type. The packed form runs the other way, oldest first, which restores the same
// order when it is read back. The remaining functions derive class, subtype and disclosure rules
// from a list or straight from a template.
const BlkP11AttrRangeTag gs_blkP11KnownAttrs[kP11KnownAttrRanges] = {
    {CKA_CLASS, CKA_LABEL},                   // 0x0 .. 0x3
    {CKA_APPLICATION, CKA_OBJECT_ID},         // 0x10 .. 0x12
    {CKA_CERTIFICATE_TYPE, CKA_SERIAL_NUMBER}, // 0x80 .. 0x82
    {CKA_KEY_TYPE, CKA_DERIVE},               // 0x100 .. 0x10C
    {CKA_START_DATE, CKA_END_DATE},           // 0x110 .. 0x111
    {CKA_MODULUS, CKA_COEFFICIENT},           // 0x120 .. 0x128
    {CKA_PRIME, CKA_BASE},                    // 0x130 .. 0x132
    {CKA_VALUE_BITS, CKA_ALWAYS_SENSITIVE},   // 0x160 .. 0x165
    {CKA_MODIFIABLE, CKA_MODIFIABLE},         // 0x170
    {CKA_EC_PARAMS, CKA_EC_POINT},            // 0x180 .. 0x181
    {CKA_ALWAYS_AUTHENTICATE, CKA_ALWAYS_AUTHENTICATE},  // 0x202: read by every client of a private key
    {CKA_VENDOR_DEFINED, ~0UL},               // 0x80000000 and above
};

// The initializer must fill the declared size. Slots left over would be zero, which is the number
// of CKA_CLASS, and the class would then be taken for a one-byte boolean.
const CK_ATTRIBUTE_TYPE gs_blkP11BoolAttrs[kP11BoolAttrs] = {
    CKA_TOKEN,          CKA_PRIVATE,          CKA_MODIFIABLE,       CKA_SENSITIVE,   CKA_ENCRYPT,
    CKA_DECRYPT,        CKA_WRAP,             CKA_UNWRAP,           CKA_SIGN,        CKA_SIGN_RECOVER,
    CKA_VERIFY,         CKA_VERIFY_RECOVER,   CKA_DERIVE,           CKA_EXTRACTABLE, CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_ALWAYS_AUTHENTICATE,
};

bool P11AttrTypeIsBool(CK_ATTRIBUTE_TYPE type)
{
    const CK_ATTRIBUTE_TYPE* end = std::end(gs_blkP11BoolAttrs);
    return std::find(std::begin(gs_blkP11BoolAttrs), end, type) != end;
}

bool P11AttrTypeIsKnown(CK_ATTRIBUTE_TYPE type)
{
    // The library's own marks of a pending copy (a record a client gave it
    // would read as no object) and of a key record that keeps its uses.
    if (type == kP11PendingCopyAttribute || type == kP11UsesKeptAttribute) return false;
    // Both ends of a row count as known. The last row takes in everything from 0x80000000 up, so
    // the library's own marks have to be refused before this walk.
    for (const BlkP11AttrRangeTag& r : gs_blkP11KnownAttrs)
        if (type >= r.first && type <= r.last) return true;
    // The SM2 numbers are data, not constants, so they are compared one by one and are known even
    // where they fall outside the rows above.
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    return type == v.attrSm2Curve || type == v.attrSm2X || type == v.attrSm2Y || type == v.attrSm2Private ||
           type == v.attrSm2Bits;
}

// ---- records ------------------------------------------------------------------------------

BlkP11AttrTag* P11AttrNew(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    // This limit keeps the sum in the malloc from wrapping and lets P11AttrRelease narrow the
    // length to 32 bits.
    if (length > 0x7FFFFFFF) return nullptr;
    auto* a = static_cast<BlkP11AttrTag*>(malloc(sizeof(BlkP11AttrTag) + length));
    if (!a) return nullptr;
    a->type = type;
    a->ulValueLen = length;
    // An empty value has a null pointer, never one past the header; code that copies or compares
    // tests the length first.
    a->pValue = length ? reinterpret_cast<u8*>(a) + sizeof(BlkP11AttrTag) : nullptr;
    if (length) {
        if (value) memcpy(a->pValue, value, length);
        else memset(a->pValue, 0, length);
    }
    return a;
}

void P11AttrRelease(BlkP11AttrTag* attr)
{
    if (!attr) return;
    if (attr->pValue) QvMemSafeClear(attr->pValue, static_cast<u32>(attr->ulValueLen));
    free(attr);
}

// The list owns its records: one taken out of items must be released by whoever took it, and one
// put in must not be released elsewhere.
BlkP11AttrListTag::~BlkP11AttrListTag()
{
    for (BlkP11AttrTag* a : items) P11AttrRelease(a);
}

namespace {

bool SameValue(const BlkP11AttrTag* a, const void* value, CK_ULONG length)
{
    // The length test comes first because two empty values have null pointers, which must not
    // reach memcmp.
    return a->ulValueLen == length && (length == 0 || memcmp(a->pValue, value, length) == 0);
}

// The CK_ULONG an attribute holds (8 bytes), or def.
CK_ULONG UlongOf(const BlkP11AttrTag* a, CK_ULONG def)
{
    if (!a || a->ulValueLen != sizeof(CK_ULONG)) return def;
    CK_ULONG v;
    memcpy(&v, a->pValue, sizeof v);
    return v;
}

// A missing or empty record reads as false, and only the first byte counts.
bool BoolOf(const BlkP11AttrTag* a) { return a && a->ulValueLen > 0 && a->Bytes()[0] != 0; }

}  // namespace

// The record found still belongs to the list, and the pointer dies when that type is set again or
// removed. On a miss *out becomes null, but a null list leaves it untouched.
bool P11AttrFind(const BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type, const BlkP11AttrTag** out)
{
    if (!list || !out) return false;
    for (const BlkP11AttrTag* a : list->items)
        if (a->type == type) {
            *out = a;
            return true;
        }
    *out = nullptr;
    return false;
}

// Stops at the first match, the newest. Where P11AttrListAppendCopies has left two records of one
// type, the older one remains and becomes visible to P11AttrFind.
void P11AttrRemove(BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type)
{
    auto& v = list->items;
    for (auto it = v.begin(); it != v.end(); ++it)
        if ((*it)->type == type) {
            P11AttrRelease(*it);
            v.erase(it);
            return;
        }
}

// Takes ownership of attr on every path, failures included, so the caller must not release it
// afterwards. The record must not already be in this list: the removal below would free it before
// it is inserted.
CK_RV P11AttrSet(BlkP11AttrListTag* list, BlkP11AttrTag* attr)
{
    if (!list || !attr) {
        P11AttrRelease(attr);
        return CKR_FUNCTION_FAILED;
    }
    // The old record goes before the new one is in, so when the insert runs out of memory the list
    // ends up with neither.
    P11AttrRemove(list, attr->type);
    try {
        list->items.insert(list->items.begin(), attr);
    } catch (...) {
        P11AttrRelease(attr);
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV P11AttrSetValue(BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    // The value is copied before the old record is removed, so it may point into the very record
    // being replaced.
    BlkP11AttrTag* a = P11AttrNew(type, value, length);
    if (!a) return CKR_HOST_MEMORY;
    return P11AttrSet(list, a);
}

CK_RV P11AttrSetUlong(BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return P11AttrSetValue(list, type, &value, sizeof value);
}

// With overwrite false this fills in a default: a record already there keeps its value. With
// overwrite true the first byte is changed in place, so the record keeps its position in the list.
CK_RV P11AttrSetBool(BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type, u8 value, bool overwrite)
{
    if (!list) return CKR_FUNCTION_FAILED;
    for (BlkP11AttrTag* a : list->items)
        if (a->type == type) {
            if (overwrite && a->ulValueLen > 0) static_cast<u8*>(a->pValue)[0] = value;
            return CKR_OK;
        }
    return P11AttrSetValue(list, type, &value, 1);
}

// Only an operation with the kP11AttrCreate bit needs a class; for the others a missing one
// passes.
CK_RV P11AttrRequireClass(const BlkP11AttrListTag* list, u32 op)
{
    const BlkP11AttrTag* a = nullptr;
    if (!P11AttrFind(list, CKA_CLASS, &a) && (op & kP11AttrCreate)) return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

// Returns whether a class was found. Outputs with no matching record are not written, so callers
// preset them, as P11AttrCanReveal does. The subtype may be set even when the result is false, and
// a value of the wrong length reads as ~0UL.
bool P11AttrGetClassAndSubtype(const BlkP11AttrListTag* list, CK_OBJECT_CLASS* cls, CK_ULONG* subtype)
{
    if (!list || list->items.empty() || !cls || !subtype) return false;
    bool found = false;
    // The list is newest first: walking it from the tail, the later wins.
    for (auto it = list->items.rbegin(); it != list->items.rend(); ++it) {
        const BlkP11AttrTag* a = *it;
        if (a->type == CKA_CLASS) {
            *cls = UlongOf(a, ~0UL);
            found = true;
        } else if (a->type == CKA_CERTIFICATE_TYPE || a->type == CKA_KEY_TYPE) {
            *subtype = UlongOf(a, ~0UL);
        }
    }
    return found;
}

CK_ULONG P11AttrListSize(const BlkP11AttrListTag* list)
{
    CK_ULONG n = 0;
    if (!list) return 0;
    // Counts the header as it is in memory; the size of the packed form comes from
    // P11AttrListToPacked.
    for (const BlkP11AttrTag* a : list->items) n += a->ulValueLen + sizeof(BlkP11AttrTag);
    return n;
}

// Entries are applied in order, so a type given twice ends with its later value. An error at entry
// i leaves the entries before it in the list.
CK_RV P11AttrAddTemplate(BlkP11AttrListTag* list, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (!list || (count && !tmpl)) return CKR_FUNCTION_FAILED;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!P11AttrTypeIsKnown(tmpl[i].type)) return CKR_ATTRIBUTE_TYPE_INVALID;
        // A value the caller says is there must be there.
        if (tmpl[i].ulValueLen && !tmpl[i].pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
        // P11AttrNew would refuse this length too, but the caller would then see CKR_HOST_MEMORY
        // instead of a bad value.
        if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (P11AttrTypeIsBool(tmpl[i].type)) {
            // One byte, read as PKCS#11 reads a CK_BBOOL: anything but
            // CK_FALSE is true, and reads back as CK_TRUE.
            if (tmpl[i].ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
            // The pointer is known to be non-null here: the length is one, and a nonzero length
            // without a pointer was refused above.
            const CK_BBOOL b = *static_cast<const CK_BBOOL*>(tmpl[i].pValue) != CK_FALSE ? CK_TRUE : CK_FALSE;
            if (CK_RV rc = P11AttrSetValue(list, tmpl[i].type, &b, sizeof b)) return rc;
            continue;
        }
        if (CK_RV rc = P11AttrSetValue(list, tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen)) return rc;
    }
    return CKR_OK;
}

// Adds without replacing, so a type may then occur twice, with the copy found first. Each copy
// goes in at the head, which reverses their order: src {1, 2} onto dst {3} gives {2, 1, 3}. The
// lists must be distinct, since inserting invalidates the walk over src.
CK_RV P11AttrListAppendCopies(BlkP11AttrListTag* dst, const BlkP11AttrListTag* src)
{
    if (!dst || !src) return CKR_FUNCTION_FAILED;
    for (const BlkP11AttrTag* a : src->items) {
        BlkP11AttrTag* c = P11AttrNew(a->type, a->pValue, a->ulValueLen);
        if (!c) return CKR_HOST_MEMORY;
        try {
            dst->items.insert(dst->items.begin(), c);
        } catch (...) {
            P11AttrRelease(c);
            return CKR_HOST_MEMORY;
        }
    }
    return CKR_OK;
}

CK_RV P11AttrListMerge(BlkP11AttrListTag* dst, BlkP11AttrListTag* src)
{
    if (!dst || !src) return CKR_FUNCTION_FAILED;
    std::vector<BlkP11AttrTag*> moving;
    // Emptying src first means its destructor cannot free records that now belong to dst or to
    // this function.
    moving.swap(src->items);
    for (size_t i = 0; i < moving.size(); ++i) {
        if (CK_RV rc = P11AttrSet(dst, moving[i])) {
            // P11AttrSet has already released record i, so the clean-up starts at the next one.
            // Records moved earlier stay in dst.
            for (size_t j = i + 1; j < moving.size(); ++j) P11AttrRelease(moving[j]);
            return rc;
        }
    }
    return CKR_OK;
}

// Drops from list what ref already holds with the same type and value; a record of the same type
// with another value stays.
void P11AttrRemoveEqual(const BlkP11AttrListTag* ref, BlkP11AttrListTag* list)
{
    if (!ref || !list) return;
    auto& v = list->items;
    for (auto it = v.begin(); it != v.end();) {
        bool equal = false;
        for (const BlkP11AttrTag* r : ref->items)
            if (r->type == (*it)->type && SameValue(r, (*it)->pValue, (*it)->ulValueLen)) {
                equal = true;
                break;
            }
        if (equal) {
            P11AttrRelease(*it);
            it = v.erase(it);
        } else {
            ++it;
        }
    }
}

bool P11TemplateMatches(const CK_ATTRIBUTE* tmpl, CK_ULONG count, const BlkP11AttrListTag* list)
{
    // An empty template matches everything, even a null list.
    if (count == 0) return true;
    if (!tmpl || !list) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        const BlkP11AttrTag* a = nullptr;
        if (!P11AttrFind(list, tmpl[i].type, &a)) return false;
        // This has to come before SameValue, which would compare through the null pointer when the
        // lengths agree.
        if (tmpl[i].ulValueLen && !tmpl[i].pValue) return false;
        if (!SameValue(a, tmpl[i].pValue, tmpl[i].ulValueLen)) return false;
    }
    return true;
}

bool P11AttrCanReveal(const BlkP11AttrListTag* list, CK_ATTRIBUTE_TYPE type)
{
    if (!list) return false;
    // Presetting to ~0UL makes a list without a class count as no key, so all its attributes may
    // be shown.
    CK_OBJECT_CLASS cls = ~0UL;
    CK_ULONG subtype = ~0UL;
    P11AttrGetClassAndSubtype(list, &cls, &subtype);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return true;
    // A secret part stays on the token where the key is sensitive, and
    // where it is not extractable: a key that may not leave in a wrapping
    // does not leave in the clear either.
    const BlkP11AttrTag* sensitive = nullptr;
    // A key that does not say whether it is sensitive reveals nothing, not even its public
    // attributes.
    if (!P11AttrFind(list, CKA_SENSITIVE, &sensitive)) return false;
    const BlkP11AttrTag* extractable = nullptr;
    const bool kept = BoolOf(sensitive) || (P11AttrFind(list, CKA_EXTRACTABLE, &extractable) && !BoolOf(extractable));
    if (!kept) return true;
    if (cls == CKO_SECRET_KEY) return type != CKA_VALUE;
    // The private RSA parts are consecutive numbers, 0x123 to 0x128; the modulus, its bit length
    // and the public exponent lie just below and stay readable.
    if (subtype == CKK_RSA) return type < CKA_PRIVATE_EXPONENT || type > CKA_COEFFICIENT;
    if (subtype == CKK_EC) return type != CKA_VALUE;
    // A sensitive SM2 private key keeps its private value too.
    if (subtype == gs_blkP11VendorNumbers.keySm2) return type != gs_blkP11VendorNumbers.attrSm2Private;
    return true;
}

CK_RV P11AttrCheckCommon(const BlkP11AttrListTag* list, const BlkP11AttrTag* attr, u32 op)
{
    if (!list || !attr) return CKR_FUNCTION_FAILED;
    switch (attr->type) {
    case CKA_CLASS:
        // This mask and the next differ only in bit 0x01: an op of 0x01 alone is refused for the
        // class but accepted for CKA_TOKEN, CKA_PRIVATE and CKA_MODIFIABLE.
        return (op & 0x36) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
        return (op & 0x37) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_LABEL:
    case CKA_VALUE:
        return CKR_OK;
    default:
        // Types with the top bit set are vendor types and pass.
        return attr->type > 0x7FFFFFFF ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
    }
}

// ---- packed lists and lists of pointers ----------------------------------------------------

CK_RV P11AttrListFromPacked(const u8* in, CK_ULONG length, std::unique_ptr<BlkP11AttrListTag>* out)
{
    if (!out || (length && !in)) return CKR_FUNCTION_FAILED;
    std::unique_ptr<BlkP11AttrListTag> list(new (std::nothrow) BlkP11AttrListTag);
    if (!list) return CKR_HOST_MEMORY;
    // Each record is three CK_ULONG words (type, a word ignored here, value length) and then the
    // value, with no padding; a one-byte value takes 24 + 1 = 25 bytes with 8-byte words. Records
    // may therefore start unaligned, hence the memcpy. Types are not checked against the known
    // ones, so the library's own marks load too.
    for (CK_ULONG at = 0; at < length;) {
        if (length - at < kP11PackedHeader) return CKR_DATA_INVALID;
        CK_ULONG type, valueLen;
        memcpy(&type, in + at, sizeof type);
        memcpy(&valueLen, in + at + 2 * sizeof(CK_ULONG), sizeof valueLen);
        // Compared without adding to the length word: it may be anything.
        if (valueLen > kP11PackedRecordMax - kP11PackedHeader) return CKR_DATA_INVALID;
        at += kP11PackedHeader;
        if (length - at < valueLen) return CKR_DATA_INVALID;
        if (CK_RV rc = P11AttrSetValue(list.get(), type, in + at, valueLen)) return rc;
        at += valueLen;
    }
    *out = std::move(list);
    return CKR_OK;
}

CK_RV P11AttrListToPacked(const BlkP11AttrListTag* list, u8* out, CK_ULONG* length)
{
    if (!list || !length) return CKR_FUNCTION_FAILED;
    CK_ULONG need = 0;
    for (const BlkP11AttrTag* a : list->items) {
        // The same limit as in P11AttrListFromPacked, so no record is written that the reader
        // would refuse for its length.
        if (a->ulValueLen > kP11PackedRecordMax - kP11PackedHeader) return CKR_DATA_INVALID;
        need += kP11PackedHeader + a->ulValueLen;
    }
    if (!out) {
        *length = need;
        return CKR_OK;
    }
    if (*length < need) {
        *length = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG at = 0;
    // Oldest first: the head of the list is its newest record.
    for (auto it = list->items.rbegin(); it != list->items.rend(); ++it) {
        // The middle word is written as zero. These three words must add up to kP11PackedHeader,
        // with which the needed size was computed.
        const CK_ULONG header[3] = {(*it)->type, 0, (*it)->ulValueLen};
        memcpy(out + at, header, sizeof header);
        at += sizeof header;
        if ((*it)->ulValueLen) memcpy(out + at, (*it)->pValue, (*it)->ulValueLen);
        at += (*it)->ulValueLen;
    }
    *length = need;
    return CKR_OK;
}

// Each element points to a structure whose first field is a pointer, and those whose first field
// equals lead are dropped. Null elements stay, the order is kept, and the structures themselves
// are not freed.
void P11PtrListRemoveLeading(std::vector<void*>* list, const void* lead)
{
    if (!list) return;
    auto leads = [lead](const void* element) {
        if (!element) return false;
        const void* first = nullptr;
        memcpy(&first, element, sizeof first);
        return first == lead;
    };
    list->erase(std::remove_if(list->begin(), list->end(), leads), list->end());
}

namespace {

CK_ULONG TemplateUlong(const CK_ATTRIBUTE& a)
{
    if (!a.pValue || a.ulValueLen != sizeof(CK_ULONG)) return ~0UL;
    CK_ULONG v;
    memcpy(&v, a.pValue, sizeof v);
    return v;
}

// Scans a template for the class and the subtype.
bool ScanTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS* cls, CK_ULONG* subtype,
                  bool* hasSubtype)
{
    bool found = false;
    *hasSubtype = false;
    // Walks forward, so a repeated entry's last value wins, as it does once P11AttrAddTemplate has
    // built a list.
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type == CKA_CLASS) {
            *cls = TemplateUlong(tmpl[i]);
            found = true;
        } else if (tmpl[i].type == CKA_CERTIFICATE_TYPE || tmpl[i].type == CKA_KEY_TYPE) {
            *subtype = TemplateUlong(tmpl[i]);
            *hasSubtype = true;
        }
    }
    return found;
}

}  // namespace

CK_RV P11TemplateGetClassForCreate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS* cls,
                                   CK_ULONG* subtype)
{
    *cls = *subtype = 0xFFFFFFFF;
    if (count == 0 || !tmpl) return CKR_TEMPLATE_INCOMPLETE;
    bool hasSubtype = false;
    if (!ScanTemplate(tmpl, count, cls, subtype, &hasSubtype)) return CKR_TEMPLATE_INCOMPLETE;
    // Data and file objects need no subtype and keep 0xFFFFFFFF. A certificate without one becomes
    // X.509 below, while a key without CKA_KEY_TYPE is incomplete.
    if (hasSubtype || *cls == CKO_DATA || *cls == kP11ClassFileObject) return CKR_OK;
    if (*cls == CKO_CERTIFICATE) {
        *subtype = CKC_X_509;
        return CKR_OK;
    }
    return CKR_TEMPLATE_INCOMPLETE;
}

// The lenient counterpart of P11TemplateGetClassForCreate: the class is still required, but a key
// without a type passes with subtype 0xFFFFFFFF. A malformed value reads as ~0UL instead, a
// different number where CK_ULONG has 8 bytes.
CK_RV P11TemplateGetClass(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS* cls, CK_ULONG* subtype)
{
    *cls = *subtype = 0xFFFFFFFF;
    if (count == 0 || !tmpl) return CKR_ATTRIBUTE_VALUE_INVALID;
    bool hasSubtype = false;
    if (!ScanTemplate(tmpl, count, cls, subtype, &hasSubtype)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!hasSubtype && *cls == CKO_CERTIFICATE) *subtype = CKC_X_509;
    return CKR_OK;
}

void P11AttrStripLeadingZeros(BlkP11AttrTag* attr)
{
    if (!attr || !attr->pValue) return;
    u8* p = static_cast<u8*>(attr->pValue);
    CK_ULONG skip = 0;
    while (skip < attr->ulValueLen && p[skip] == 0) ++skip;
    if (skip == 0) return;
    // Shifts within the record's own storage, since the value cannot be freed or moved apart from
    // its header: 00 00 01 F0 becomes 01 F0 with length 2.
    memmove(p, p + skip, attr->ulValueLen - skip);
    attr->ulValueLen -= skip;
    // An all-zero value ends as an empty record, in the same form P11AttrNew gives one.
    if (attr->ulValueLen == 0) attr->pValue = nullptr;
}

// Returns 1 when the number of set bits is odd: 0x07 gives 1, 0x03 and 0x00 give 0.
int P11OddParity(u8 byte) { return __builtin_popcount(byte) & 1; }
