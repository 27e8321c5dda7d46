// Declarations generated from the export table: the exported entries, the
// implementation each forwards to, and the list of exported names.
#pragma once
#include "skf/SkfExportTable.h"

#define QV_SKF_DECLARE_PLAIN(Name, params, args) \
    extern "C" ULONG SKF_##Name params;          \
    ULONG QvSKF_##Name params;
#define QV_SKF_DECLARE_SHARED_EXPORT(exp, impl, params, args) extern "C" ULONG exp params;
QV_SKF_EXPORTS(QV_SKF_DECLARE_PLAIN, QV_SKF_DECLARE_SHARED_EXPORT)
#undef QV_SKF_DECLARE_PLAIN
#undef QV_SKF_DECLARE_SHARED_EXPORT

#define QV_SKF_DECLARE_IMPL(impl, params) ULONG impl params;
QV_SKF_SHARED_IMPLEMENTATIONS(QV_SKF_DECLARE_IMPL)
#undef QV_SKF_DECLARE_IMPL

// The two extension forms that pick the key pair by a type word: 1 the
// exchange pair, 2 the signature pair; any other type is refused with
// QV_ERR_INVALID_PARAM as it stands, before any work.
ULONG SkfExRsaDecryptByType(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                            ULONG ulType);
ULONG SkfExEccDecryptByType(HCONTAINER hContainer, ULONG ulType, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                            ULONG* pulPlainTextLen);
// The product's own forms of the two, beside the exported ones (nothing
// exported reaches them): an unknown type is refused with
// SAR_INVALIDPARAMERR.
ULONG SkfRsaDecryptByType(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                          ULONG ulType);
ULONG SkfEccDecryptByType(HCONTAINER hContainer, ULONG ulType, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                          ULONG* pulPlainTextLen);

// Every exported name, in table order.
constexpr unsigned kSkfExportCount = 101;
extern const char* const kSkfExportNames[kSkfExportCount];
