// Default bodies for the implementations whose family is not in the library
// yet, generated from the second part of the export table.  An export that
// reaches one answers "not supported yet".  A family that is built moves its
// rows to the first part of the table, and its bodies leave this file with
// them.
#include "skf/SkfExports.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#define QV_SKF_PENDING_PLAIN(Name, params, args) \
    ULONG QvSKF_##Name params { return SAR_NOTSUPPORTYETERR; }
#define QV_SKF_PENDING_NONE(exp, impl, params, args)
QV_SKF_EXPORTS_TO_COME(QV_SKF_PENDING_PLAIN, QV_SKF_PENDING_NONE)
#undef QV_SKF_PENDING_PLAIN
#undef QV_SKF_PENDING_NONE

