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

// The type word picks the key pair (1 the exchange pair, 2 the signature
// pair); the dispatch itself is the whole work, so an unknown type never
// reaches the implementation.  The exported forms and the product's own
// twins differ only in the code that refuses one.
namespace {

bool KnownKeyType(ULONG ulType) { return ulType == 1 || ulType == 2; }
ULONG SelectorOf(ULONG ulType) { return ulType == 2 ? 1 : 0; }

ULONG RsaDecryptByType(ULONG refusal, HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                       ULONG* pulOutLen, ULONG ulType)
{
    if (!KnownKeyType(ulType)) return refusal;
    return QvSKF_RSADecrypt(hContainer, SelectorOf(ulType), pbIn, ulInLen, pbOut, pulOutLen);
}

ULONG EccDecryptByType(ULONG refusal, HCONTAINER hContainer, ULONG ulType, ECCCIPHERBLOB* pCipherText,
                       BYTE* pbPlainText, ULONG* pulPlainTextLen)
{
    if (!KnownKeyType(ulType)) return refusal;
    return QvSKF_ECCDecrypt(hContainer, SelectorOf(ulType), pCipherText, pbPlainText, pulPlainTextLen);
}

}  // namespace

ULONG SkfExRsaDecryptByType(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                            ULONG ulType)
{
    return RsaDecryptByType(QV_ERR_INVALID_PARAM, hContainer, pbIn, ulInLen, pbOut, pulOutLen, ulType);
}

ULONG SkfExEccDecryptByType(HCONTAINER hContainer, ULONG ulType, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                            ULONG* pulPlainTextLen)
{
    return EccDecryptByType(QV_ERR_INVALID_PARAM, hContainer, ulType, pCipherText, pbPlainText, pulPlainTextLen);
}

ULONG SkfRsaDecryptByType(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                          ULONG ulType)
{
    return RsaDecryptByType(SAR_INVALIDPARAMERR, hContainer, pbIn, ulInLen, pbOut, pulOutLen, ulType);
}

ULONG SkfEccDecryptByType(HCONTAINER hContainer, ULONG ulType, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                          ULONG* pulPlainTextLen)
{
    return EccDecryptByType(SAR_INVALIDPARAMERR, hContainer, ulType, pCipherText, pbPlainText, pulPlainTextLen);
}
