// Bodies for the exports whose module is not in the library yet (object
// store, cryptographic entry points, key management): each answers
// CKR_FUNCTION_NOT_SUPPORTED through the mapper.  A module that lands takes
// its functions out of this list; there are no weak definitions, so a test
// linked against the static archive calls the same body as the library.
#include "p11_frame.h"
#include "p11_session.h"

#define P11_PENDING_FUNCTIONS(X)                                                                            \
    X(C_CreateObject, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))                \
    X(C_CopyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)) \
    X(C_DestroyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))                                               \
    X(C_GetObjectSize, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR))                                 \
    X(C_GetAttributeValue, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))               \
    X(C_SetAttributeValue, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))               \
    X(C_FindObjectsInit, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))                                   \
    X(C_FindObjects, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR))                     \
    X(C_FindObjectsFinal, (CK_SESSION_HANDLE))                                                              \
    X(C_GenerateKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)) \
    X(C_GenerateKeyPair, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,   \
                          CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR))                              \
    X(C_WrapKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,         \
                  CK_ULONG_PTR))                                                                              \
    X(C_UnwrapKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,               \
                    CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))                                        \
    X(C_DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,          \
                    CK_OBJECT_HANDLE_PTR))                                                                    \

extern "C" {
#define P11_PENDING_BODY(name, params) \
    CK_RV name params { return P11MapReturnCode(#name, CKR_FUNCTION_NOT_SUPPORTED); }
P11_PENDING_FUNCTIONS(P11_PENDING_BODY)
#undef P11_PENDING_BODY
}

// Session objects belong to the object store; until it lands a session has none.
void P11SessionObjectsFree(BlkP11SessionTag*) {}
void P11SessionObjectsDropPrivate(BlkP11SessionTag*) {}
