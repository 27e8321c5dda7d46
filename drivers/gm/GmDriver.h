// What the registration table needs of the GM token driver (token type 2):
// the function that fills an operations table with the driver's operations.
#pragma once
#include "slot/QvTokenFunList.h"

// Fills the 127 operation slots of list (nothing else); 0, or SLOT_ERR_PARAM
// for NULL.  Size and version words are the registration code's business.
QvErrorCode GmTokenGetFunctionList(BlkTokenFunListTag* list);
