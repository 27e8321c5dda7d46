// Default bodies for the implementations whose family is not in the library
// yet.  Each is a weak definition: the family's own function, linked into the
// same library, takes its place without this file being edited.  An export
// that reaches one answers "not supported yet".
#include "skf/SkfExports.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#define QV_SKF_PENDING_PLAIN(Name, params, args) \
    __attribute__((weak)) ULONG QvSKF_##Name params { return SAR_NOTSUPPORTYETERR; }
#define QV_SKF_PENDING_NONE(exp, impl, params, args)
QV_SKF_EXPORTS(QV_SKF_PENDING_PLAIN, QV_SKF_PENDING_NONE)
#undef QV_SKF_PENDING_PLAIN
#undef QV_SKF_PENDING_NONE

#define QV_SKF_PENDING_IMPL(impl, params) \
    __attribute__((weak)) ULONG impl params { return SAR_NOTSUPPORTYETERR; }
QV_SKF_SHARED_IMPLEMENTATIONS(QV_SKF_PENDING_IMPL)
#undef QV_SKF_PENDING_IMPL
