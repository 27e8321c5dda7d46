// The mechanisms the provider announces: 46 standard ones in a constant
// table and 15 vendor ones whose numbers are configurable, with what
// C_GetMechanismList and C_GetMechanismInfo report for each.
#pragma once
#include "p11_types.h"

struct BlkP11MechanismTag {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
};

constexpr CK_ULONG kP11StdMechanismCount = 46;
constexpr CK_ULONG kP11VendorMechanismCount = 15;
extern const BlkP11MechanismTag gs_blkP11StdMechanisms[kP11StdMechanismCount];
extern BlkP11MechanismTag gs_blkP11Mechanisms[kP11VendorMechanismCount];

// Copies the vendor mechanism numbers into the vendor table (at load).
void P11MechTableFill();
CK_RV P11MechIsKnown(CK_MECHANISM_TYPE type);
CK_ULONG P11MechVendorCount();
CK_RV P11MechVendorList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
CK_RV P11MechVendorInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
// Standard table first, then the vendor table.
CK_RV P11MechInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
// The whole list: the standard types in table order, then the vendor types.
CK_ULONG P11MechCount();
CK_RV P11MechList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
