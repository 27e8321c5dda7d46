// Default bodies for Slot functions whose family is not in the library yet.
// Each is a weak definition: the family's real function, linked into the
// same library, takes its place without any list being edited.  A caller
// that reaches one gets "not supported", never a crash through a null entry.
#include "../common/QvErrors.h"
#include "SlotFunctionTable.h"

#define QV_PENDING_SLOT_FN(n, name, frame) \
    extern "C" __attribute__((weak, visibility("default"))) u32 name() { return QV_ERR_NOT_SUPPORTED; }
QV_SLOT_FUNCTIONS(QV_PENDING_SLOT_FN)
#undef QV_PENDING_SLOT_FN
