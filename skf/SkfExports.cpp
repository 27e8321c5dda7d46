// The exported entries of the smart-token interface, generated from the
// export table: each forwards its arguments to its implementation.
#include "skf/SkfExports.h"

#include "common/QvErrors.h"

#define QV_SKF_PUBLIC extern "C" __attribute__((visibility("default")))

#define QV_SKF_DEFINE_PLAIN(Name, params, args) \
    QV_SKF_PUBLIC ULONG SKF_##Name params { return QvSKF_##Name args; }
#define QV_SKF_DEFINE_SHARED(exp, impl, params, args) \
    QV_SKF_PUBLIC ULONG exp params { return impl args; }
QV_SKF_EXPORTS(QV_SKF_DEFINE_PLAIN, QV_SKF_DEFINE_SHARED)
#undef QV_SKF_DEFINE_PLAIN
#undef QV_SKF_DEFINE_SHARED

#define QV_SKF_NAME_PLAIN(Name, params, args) "SKF_" #Name,
#define QV_SKF_NAME_SHARED(exp, impl, params, args) #exp,
const char* const kSkfExportNames[kSkfExportCount] = {QV_SKF_EXPORTS(QV_SKF_NAME_PLAIN, QV_SKF_NAME_SHARED)};
#undef QV_SKF_NAME_PLAIN
#undef QV_SKF_NAME_SHARED

#define QV_SKF_COUNT(...) +1
static_assert(0 QV_SKF_EXPORTS(QV_SKF_COUNT, QV_SKF_COUNT) == kSkfExportCount, "the interface has 101 exports");
#undef QV_SKF_COUNT

// The type word picks the key pair; the dispatch itself is the export's
// whole work, so an unknown type never reaches the implementation.
ULONG SkfExRsaDecryptByType(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                            ULONG ulType)
{
    if (ulType != 1 && ulType != 2) return QV_ERR_INVALID_PARAM;
    return QvSKF_RSADecrypt(hContainer, ulType == 2 ? 1 : 0, pbIn, ulInLen, pbOut, pulOutLen);
}

ULONG SkfExEccDecryptByType(HCONTAINER hContainer, ULONG ulType, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                            ULONG* pulPlainTextLen)
{
    if (ulType != 1 && ulType != 2) return QV_ERR_INVALID_PARAM;
    return QvSKF_ECCDecrypt(hContainer, ulType == 2 ? 1 : 0, pCipherText, pbPlainText, pulPlainTextLen);
}
