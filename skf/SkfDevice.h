// What the device functions share with the tests: the capability maps of the
// device information, and the unexported media-id setter.
#pragma once
#include "common/QvTypes.h"
#include "skf/SkfTypes.h"

// Token-information capability bits to the standard's algorithm identifiers.
u32 SkfSymCapFromFlags(u32 flags);
u32 SkfAsymCapFromFlags(u32 flags);
u32 SkfHashCapFromFlags(u32 flags);

ULONG QvSKF_Ex_SetDevSn(DEVHANDLE hDev, BYTE* pbSerial, ULONG ulLen);
