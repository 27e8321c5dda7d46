// Bodies for the exports whose module is not in the library yet
// (cryptographic entry points, key management): each answers
// CKR_FUNCTION_NOT_SUPPORTED through the mapper.  A module that lands takes
// its functions out of this list; there are no weak definitions, so a test
// linked against the static archive calls the same body as the library.
#include "p11_frame.h"
#include "p11_session.h"

#define P11_PENDING_FUNCTIONS(X)                                                                            \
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
