// The exported entries of the smart-token interface, generated from the
// export table: each forwards its arguments to its implementation, inside
// a call scope (SkfCallScope) that the unload at process exit waits for.
#include "skf/SkfExports.h"

#include "common/QvErrors.h"
#include "skf/SkfFrame.h"

#define QV_SKF_PUBLIC extern "C" __attribute__((visibility("default")))

#define QV_SKF_DEFINE_PLAIN(Name, params, args)                           \
    QV_SKF_PUBLIC ULONG SKF_##Name params                                 \
    {                                                                     \
        const SkfCallScope call;                                          \
        return call.Refused() ? SAR_NOTINITIALIZEERR : QvSKF_##Name args; \
    }
#define QV_SKF_DEFINE_SHARED(exp, impl, params, args)             \
    QV_SKF_PUBLIC ULONG exp params                                \
    {                                                             \
        const SkfCallScope call;                                  \
        return call.Refused() ? SAR_NOTINITIALIZEERR : impl args; \
    }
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

// decrypt(hContainer, the key pair's selector, the rest of the arguments).
template <auto decrypt, class... Rest>
ULONG DecryptByType(ULONG refusal, ULONG ulType, HCONTAINER hContainer, Rest... rest)
{
    if (ulType != 1 && ulType != 2) return refusal;
    return decrypt(hContainer, ulType == 2 ? 1 : 0, rest...);
}

}  // namespace

ULONG SkfExRsaDecryptByType(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                            ULONG ulType)
{
    return DecryptByType<QvSKF_RSADecrypt>(QV_ERR_INVALID_PARAM, ulType, hContainer, pbIn, ulInLen, pbOut, pulOutLen);
}

ULONG SkfExEccDecryptByType(HCONTAINER hContainer, ULONG ulType, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                            ULONG* pulPlainTextLen)
{
    return DecryptByType<QvSKF_ECCDecrypt>(QV_ERR_INVALID_PARAM, ulType, hContainer, pCipherText, pbPlainText,
                                           pulPlainTextLen);
}

ULONG SkfRsaDecryptByType(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                          ULONG ulType)
{
    return DecryptByType<QvSKF_RSADecrypt>(SAR_INVALIDPARAMERR, ulType, hContainer, pbIn, ulInLen, pbOut, pulOutLen);
}

ULONG SkfEccDecryptByType(HCONTAINER hContainer, ULONG ulType, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                          ULONG* pulPlainTextLen)
{
    return DecryptByType<QvSKF_ECCDecrypt>(SAR_INVALIDPARAMERR, ulType, hContainer, pCipherText, pbPlainText,
                                           pulPlainTextLen);
}
