/* Another PKCS#11 / SKF / Slot module as a host program may hold loaded with
   RTLD_GLOBAL: the same exported names, each call counted so a test sees
   whether anyone reached it. */
#include <stdint.h>

int standin_calls = 0;

#define STANDIN(name) \
    uint32_t name(void) { return (uint32_t)++standin_calls | 0x80000000u; }

STANDIN(C_GetFunctionList)
STANDIN(C_Initialize)
STANDIN(C_Finalize)
STANDIN(C_GetSlotList)
STANDIN(C_Sign)
STANDIN(SKF_EnumDev)
STANDIN(SKF_ConnectDev)
STANDIN(SlotGetFunctionList)
STANDIN(SlotGetFunction)
STANDIN(SlotLibInit)
STANDIN(SlotLibFinal)
STANDIN(SlotList)
STANDIN(SlotVerifyPin)
STANDIN(SlotGetEvent)
