// What a registration needs of the FAT token driver (token type 1): the
// function that fills an operations table.  The shipped library does not
// register it; the FAT test library does (drivers/fat/testlib).
#pragma once
#include "slot/QvTokenFunList.h"

// Fills the 127 operation slots of list (slot 94 stays empty); size and
// version words are the registration code's.  SLOT_ERR_PARAM for NULL.
QvErrorCode FatTokenGetFunctionList(BlkTokenFunListTag* list);
