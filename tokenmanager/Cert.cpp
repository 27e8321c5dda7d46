/*
 * Fetches a certificate or application record from the token when asked and turns it into names,
 * dates and flags. Getters for subject and validity go through ReadAndParse, which takes the DER
 * bytes from GetCertData and parses them; helpers then decode the Name or Validity field.
 * Wide-character getters call their narrow counterparts and pass the UTF-8 result through Widen.
 * The objects keep no data they have read, only handles and one reference on the device, taken in
 * the constructor and dropped in the destructor.
 */
#include "tokenmanager/Cert.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvString.h"
#include "crypto/QvCert.h"
#include "crypto/QvDer.h"
#include "slot/SlotApp.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"
#include "tokenmanager/SlotLibBinding.h"

namespace quorvex {

namespace {

constexpr u32 kCertMax = 10240;
constexpr u32 kTextMax = 4096;
constexpr u32 kAlgSm2 = 1;  // container key-pair algorithm word
constexpr u8 kOidCommonName[] = {0x55, 0x04, 0x03};

// A certificate read from the token and parsed; the record points into der.
struct ParsedCert {
    std::vector<u8> der;
    BlkCertInfoTag info;
};

// Fills out in two steps: the raw DER goes into a buffer of fixed capacity, then the parser sets
// pointers into it. Because of those pointers, out->der must not be resized or reassigned while
// out->info is in use, and the ParsedCert must outlive every use of its fields.
u32 ReadAndParse(ICert* cert, ParsedCert* out)
{
    out->der.assign(kCertMax, 0);
    u32 length = kCertMax;
    if (u32 rc = cert->GetCertData(out->der.data(), &length)) return rc;
    // The length comes back from the token call, so it is held against the buffer's capacity
    // before the parser may rely on it.
    if (length > kCertMax) return QV_ERR_INVALID_DATA;
    memset(&out->info, 0, sizeof out->info);
    out->info.depth = 2;
    return QvCertParse(out->der.data(), static_cast<int>(length), nullptr, 1, &out->info);
}

struct Tree {
    BlkBerTreeTag* root = nullptr;
    // Frees the tree on every return path, so the decoders below can leave early at any malformed
    // element.
    ~Tree() { QvBerTreeFree(root); }
};

// The first commonName attribute of a Name, as UTF-8.
u32 CommonName(const u8* name, u32 length, std::string* cn)
{
    // A Name is a SEQUENCE of sets, and each set holds attributes made of an OID followed by a
    // value. The two loops walk sets and attributes in encoded order, so the first match wins. A
    // commonName whose value is empty or unreadable ends the search with an error; later ones are
    // not tried.
    Tree t;
    if (QvBerTreeDeflat(name, length, &t.root) != QV_OK || !t.root || t.root->tag != QV_TAG_SEQUENCE)
        return QV_ERR_INVALID_DATA;
    for (const BlkBerTreeTag* rdn = t.root->children; rdn; rdn = rdn->next) {
        for (const BlkBerTreeTag* atv = rdn->children; atv; atv = atv->next) {
            const BlkBerTreeTag* type = atv->children;
            if (!type || !type->next || type->tag != QV_TAG_OID || type->length != sizeof kOidCommonName ||
                memcmp(type->content, kOidCommonName, sizeof kOidCommonName) != 0)
                continue;
            // The first call, without a buffer, only asks for the size; the second converts. The
            // text is then cut at the first NUL, so a terminator counted in the size does not end
            // up in the string.
            u32 need = 0;
            if (QvBerCopySTRING(type->next, QV_BER_TEXT_UTF8, nullptr, &need) != QV_OK || need == 0)
                return QV_ERR_INVALID_DATA;
            std::string text(need, '\0');
            if (QvBerCopySTRING(type->next, QV_BER_TEXT_UTF8, &text[0], &need) != QV_OK) return QV_ERR_INVALID_DATA;
            text.resize(strnlen(text.c_str(), need));
            *cn = text;
            return 0;
        }
    }
    return QV_ERR_NOT_FOUND;
}

bool Digits(const u8* p, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

int Num(const u8* p, u32 n)
{
    int v = 0;
    for (u32 i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

// Converts a narrow UTF-8 result into the caller's wide buffer.
u32 Widen(const char* text, wchar_t* buf, u32 size)
{
    // Empty text is answered here without the converter: the result is a lone terminator, which
    // still needs room for one character.
    if (!text[0]) {
        if (!buf || size == 0) return QV_ERR_BUFFER_TOO_SMALL;
        buf[0] = L'\0';
        return 0;
    }
    return QvMultiByteToWideChar(text, 65001, buf, &size);
}

}  // namespace

u32 CertCommonName(const u8* name, u32 length, std::string* cn) { return CommonName(name, length, cn); }

int CertDaysLeft(time_t notAfter, time_t now)
{
    // The extra day moves the result away from zero on both sides. With 90000 seconds left, 90000
    // / 86400 + 1 gives 2; at the very moment of expiry 0 - 1 gives -1; 90000 seconds after it the
    // result is -2.
    const long long d = static_cast<long long>(notAfter) - static_cast<long long>(now);
    return static_cast<int>(d > 0 ? d / 86400 + 1 : d / 86400 - 1);
}

u32 CertNotAfter(const u8* validity, u32 length, time_t* notAfter)
{
    Tree t;
    if (QvBerTreeDeflat(validity, length, &t.root) != QV_OK || !t.root || t.root->tag != QV_TAG_SEQUENCE ||
        !t.root->children || !t.root->children->next)
        return QV_ERR_INVALID_DATA;
    // Validity holds notBefore and then notAfter, so the second child is the one wanted. An
    // element without content gets length 0 and fails both format tests below.
    const BlkBerTreeTag* time = t.root->children->next;
    const u8* c = time->content;
    const u32 n = c ? time->length : 0;
    struct tm when;
    memset(&when, 0, sizeof when);
    const u8* rest;
    if (time->tag == QV_TAG_UTCTIME && n == 13 && c[12] == 'Z' && Digits(c, 12)) {
        // Two-digit years pivot at 50: 49 becomes 2049 (tm_year 149) and 50 becomes 1950 (tm_year
        // 50). In both formats rest is left pointing just behind the year, so the month to second
        // offsets below serve either one.
        const int yy = Num(c, 2);
        when.tm_year = (yy < 50 ? 2000 + yy : 1900 + yy) - 1900;
        rest = c + 2;
    } else if (time->tag == QV_TAG_GENTIME && n == 15 && c[14] == 'Z' && Digits(c, 14)) {
        when.tm_year = Num(c, 4) - 1900;
        rest = c + 4;
    } else {
        return QV_ERR_INVALID_DATA;
    }
    when.tm_mon = Num(rest, 2) - 1;
    when.tm_mday = Num(rest + 2, 2);
    when.tm_hour = Num(rest + 4, 2);
    when.tm_min = Num(rest + 6, 2);
    when.tm_sec = Num(rest + 8, 2);
    // The certificate's times are UTC: read them as UTC, whatever the
    // local time zone is.
    *notAfter = timegm(&when);
    return 0;
}

CCert::CCert(ICryptDevice* device, u32 container, u32 keySpec)
    : m_pDevice(device), m_u4Container(container), m_u4KeySpec(keySpec)
{
    if (m_pDevice) m_pDevice->AddRef();
}

CCert::~CCert()
{
    if (m_pDevice) m_pDevice->Release();
}

// A failed container query also answers 0, so 0 does not prove that the key uses another
// algorithm. Key spec 2 selects the signature half, any other value the exchange half.
EnBool CCert::IsSm2()
{
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (SlotCntGetInfo(m_u4Container, &info) != 0) return 0;
    return (m_u4KeySpec == 2 ? info.sign.keyType : info.exchange.keyType) == kAlgSm2 ? 1 : 0;
}

u32 CCert::GetCntName(char* buf, u32 size)
{
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = SlotCntGetInfo(m_u4Container, &info)) return rc;
    // The reported length is limited to one less than the field, and strnlen stops earlier at a
    // NUL, so the name is never read past its array.
    const u32 n = info.nameLen < sizeof info.name ? info.nameLen : sizeof info.name - 1;
    return QvGetReturnString(info.name, static_cast<u32>(strnlen(info.name, n)), buf, &size);
}

u32 CCert::GetCntName(wchar_t* buf, u32 size)
{
    char name[65];
    if (u32 rc = GetCntName(name, sizeof name)) return rc;
    return Widen(name, buf, size);
}

u32 CCert::GetCertData(u8* buf, u32* length) { return SlotCntReadCert(m_u4Container, m_u4KeySpec, buf, length); }

u32 CCert::GetDateInfo(int* daysLeft, char* from, u32* fromSize, char* to, u32* toSize)
{
    ParsedCert cert;
    if (u32 rc = ReadAndParse(this, &cert)) return rc;
    const int length = static_cast<int>(cert.info.validityLen);
    if (u32 rc = QvCertParseValidity(cert.info.validity, length, from, fromSize, to, toSize)) return rc;
    // The day count is optional and comes last: if reading, parsing or formatting the dates fails,
    // *daysLeft stays untouched.
    if (daysLeft) {
        time_t notAfter = 0;
        if (u32 rc = CertNotAfter(cert.info.validity, cert.info.validityLen, &notAfter)) return rc;
        *daysLeft = CertDaysLeft(notAfter, time(nullptr));
    }
    return 0;
}

u32 CCert::GetDateInfo(int* daysLeft, wchar_t* from, u32 fromSize, wchar_t* to, u32 toSize)
{
    // Fifteen bytes hold the 14 digits and a terminator. Both dates are always fetched, and a null
    // from or to merely skips its conversion.
    char narrowFrom[15] = {}, narrowTo[15] = {};
    u32 nf = sizeof narrowFrom, nt = sizeof narrowTo;
    if (u32 rc = GetDateInfo(daysLeft, narrowFrom, &nf, narrowTo, &nt)) return rc;
    if (from) {
        if (u32 rc = Widen(narrowFrom, from, fromSize)) return rc;
    }
    if (to) {
        if (u32 rc = Widen(narrowTo, to, toSize)) return rc;
    }
    return 0;
}

u32 CCert::GetCn(char* buf, u32 size)
{
    ParsedCert cert;
    if (u32 rc = ReadAndParse(this, &cert)) return rc;
    std::string cn;
    if (u32 rc = CommonName(cert.info.subject, cert.info.subjectLen, &cn)) return rc;
    return QvGetReturnString(cn.data(), static_cast<u32>(cn.size()), buf, &size);
}

u32 CCert::GetCn(wchar_t* buf, u32 size)
{
    std::vector<char> text(kTextMax);
    if (u32 rc = GetCn(text.data(), kTextMax)) return rc;
    return Widen(text.data(), buf, size);
}

u32 CCert::GetDn(char* buf, u32 size)
{
    ParsedCert cert;
    if (u32 rc = ReadAndParse(this, &cert)) return rc;
    std::vector<char> text(kTextMax);
    u32 length = kTextMax;
    if (u32 rc = QvCertParseDn(cert.info.subject, static_cast<int>(cert.info.subjectLen), text.data(), &length))
        return rc;
    return QvGetReturnString(text.data(), static_cast<u32>(strnlen(text.data(), kTextMax)), buf, &size);
}

u32 CCert::GetDn(wchar_t* buf, u32 size)
{
    std::vector<char> text(kTextMax);
    if (u32 rc = GetDn(text.data(), kTextMax)) return rc;
    return Widen(text.data(), buf, size);
}

ICryptDevice* CCert::GetDevice()
{
    // The caller receives a reference of its own and has to release it.
    if (m_pDevice) m_pDevice->AddRef();
    return m_pDevice;
}

CApplication::CApplication(ICryptDevice* device, u32 handle) : m_pDevice(device), m_u4Handle(handle)
{
    if (m_pDevice) m_pDevice->AddRef();
}

CApplication::~CApplication()
{
    if (m_pDevice) m_pDevice->Release();
}

u32 CApplication::GetAppName(u8* buf, u32* length)
{
    if (!m_pDevice) return QV_ERR_INVALID_PARAM;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = m_pDevice->GetTokenInfo(&info)) return rc;
    // For this token type the caller's buffer is filled by the enumeration itself; otherwise the
    // name is cut out of the application's record.
    if (info.tokenType == 1) return SlotAppEnum(m_pDevice->GetSlotId(), reinterpret_cast<char*>(buf), length);
    u8 record[50] = {};
    if (u32 rc = SlotAppGetInfo(m_u4Handle, record)) return rc;
    // The name starts at byte 8, and this NUL at byte 49 bounds strlen to the 41 bytes from 8 to
    // 48.
    record[49] = 0;
    const char* name = reinterpret_cast<const char*>(record + 8);
    return QvGetReturnData(name, static_cast<u32>(strlen(name)), buf, length);
}

ICryptDevice* CApplication::GetDevice()
{
    if (m_pDevice) m_pDevice->AddRef();
    return m_pDevice;
}

}  // namespace quorvex
