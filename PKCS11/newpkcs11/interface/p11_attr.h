// Attribute types the provider knows: the table every template is checked
// against before an attribute record is made of it.
#pragma once
#include "p11_types.h"

// One run of consecutive known types.
struct BlkP11AttrRangeTag {
    CK_ATTRIBUTE_TYPE first;
    CK_ATTRIBUTE_TYPE last;
};
constexpr size_t kP11KnownAttrRanges = 11;
extern const BlkP11AttrRangeTag gs_blkP11KnownAttrs[kP11KnownAttrRanges];

// Known: a type of the table, any vendor-range type (above 0x7FFFFFFF), or
// one of the five configured SM2 attribute types.
bool P11AttrTypeIsKnown(CK_ATTRIBUTE_TYPE type);
