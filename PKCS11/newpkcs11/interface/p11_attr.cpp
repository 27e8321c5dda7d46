// The known attribute types as data.
#include "p11_attr.h"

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
    {CKA_VENDOR_DEFINED, ~0UL},               // 0x80000000 and above
};

bool P11AttrTypeIsKnown(CK_ATTRIBUTE_TYPE type)
{
    for (const BlkP11AttrRangeTag& r : gs_blkP11KnownAttrs)
        if (type >= r.first && type <= r.last) return true;
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    return type == v.attrSm2Curve || type == v.attrSm2X || type == v.attrSm2Y || type == v.attrSm2Private ||
           type == v.attrSm2Bits;
}
