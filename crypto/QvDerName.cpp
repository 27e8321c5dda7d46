// X.509 distinguished names: DER to text "CN=...,O=..." and such text to DER.
#include <cstring>
#include <string>
#include <strings.h>

#include "QvCommon.h"
#include "QvDer.h"

namespace {

// Converts X.509 names between a tree of DER nodes and text. Reading walks the SEQUENCE of SETs,
// has MakeX509Name turn each attribute into "name=value" with the value escaped, and joins the
// pieces into one string. Writing goes the other way: ParseName cuts a private copy of the text
// into name and value, QvDerTreeNewSubject builds one SET from each pair, and the SETs are
// appended to a SEQUENCE in text order. Both directions use the same constant attribute table,
// with the e-mail OID and numeric "OID." names handled beside it.
struct BlkAttrTypeTag {
    u32 arc;  // last arc of 2.5.4.x
    // The spelling written in front of "=" when DER becomes text. The other two spellings matter
    // only when text is read.
    const char* display;
    const char* alternative;
    const char* longName;
};

// One row serves both directions. Arc 8 is written as "S=", while "S", "ST" and
// "stateOrProvinceName" are all read as arc 8. Names are compared in row order and the first match
// wins, so a new row must not reuse a spelling already present.
const BlkAttrTypeTag gs_pblkAttrTypes[] = {
    {3, "CN", "CN", "commonName"},
    {4, "SN", "SN", "surname"},
    {5, "SERIALNUMBER", "serialNumber", "serialNumber"},
    {6, "C", "C", "countryName"},
    {7, "L", "L", "localityName"},
    {8, "S", "ST", "stateOrProvinceName"},
    {9, "STREET", "street", "streetAddress"},
    {10, "O", "O", "organizationName"},
    {11, "OU", "OU", "organizationalUnitName"},
    {12, "T", "title", "title"},
    {13, "Description", "description", "description"},
    {14, "searchGuide", "searchGuide", "searchGuide"},
    {15, "businessCategory", "businessCategory", "businessCategory"},
    {16, "postalAddress", "postalAddress", "postalAddress"},
    {17, "PostalCode", "postalCode", "postalCode"},
    {18, "POBox", "postOfficeBox", "postOfficeBox"},
    {20, "Phone", "telephoneNumber", "telephoneNumber"},
    {42, "G", "GN", "givenName"},
    {43, "I", "initials", "initials"},
    {46, "dnQualifier", "dnQualifier", "dnQualifier"},
    {54, "dmdName", "dmdName", "dmdName"},
    {65, "pseudonym", "pseudonym", "pseudonym"},
    {72, "role", "role", "role"},
};

constexpr u32 kArcCountry = 6;
// The e-mail attribute lies outside 2.5.4, so it cannot have a table row. It is written as "E="
// and read back from "E" in either case.
const char kOidEmail[] = "1.2.840.113549.1.9.1";

// Null for an arc without a row, such as 19; MakeX509Name then falls back to the numeric form
// "OID.2.5.4.19=".
const BlkAttrTypeTag* AttrByArc(u32 arc)
{
    for (const BlkAttrTypeTag& a : gs_pblkAttrTypes)
        if (a.arc == arc) return &a;
    return nullptr;
}

// Value text with the characters that carry meaning in a name written as
// escapes (RFC 4514), so that no value can imitate a separator or another
// attribute.  Control characters are written as \XX.
std::string Escape(const char* v, size_t n)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, because a UTF-8 byte of 0x80 or more could otherwise be negative, pass the
        // control character test and index the hex digits below zero.
        const unsigned char c = static_cast<unsigned char>(v[i]);
        const bool edgeBlank = c == ' ' && (i == 0 || i + 1 == n);
        // This test has to come before strchr, which would match a zero byte against the
        // terminator of its list. A line feed becomes \0A.
        if (c < 0x20 || c == 0x7F) {
            s += '\\';
            s += hex[c >> 4];
            s += hex[c & 15];
        } else if (strchr(",+=\"\\<>;", c) || edgeBlank || (c == '#' && i == 0)) {
            s += '\\';
            s += static_cast<char>(c);
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

bool IsPrintableString(const char* v, u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        const char c = v[i];
        // The check on c is needed because strchr also finds the terminating zero, which would let
        // a NUL byte count as printable.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        (c && strchr(" '()+,-./:=?", c));
        if (!ok) return false;
    }
    // An empty value passes, since no character broke the rule.
    return true;
}

}  // namespace

QvErrorCode MakeX509Name(const BlkBerTreeTag* type, const BlkBerTreeTag* value, char* out, u32* length)
{
    if (!length) return QV_ERR_INVALID_PARAM;
    if (!type || type->tag != QV_TAG_OID || type->constructed || !value) return QV_ERR_INVALID_DATA;
    std::string prefix;
    const BlkAttrTypeTag* attr = nullptr;
    // 0x55 is 2 * 40 + 5, so the octets 55 04 xx stand for 2.5.4.xx. Requiring a length of 3 keeps
    // the last arc in a single octet.
    if (type->length == 3 && type->content[0] == 0x55 && type->content[1] == 0x04)
        attr = AttrByArc(type->content[2]);
    if (attr) {
        prefix = std::string(attr->display) + "=";
    } else {
        char text[1024];
        QvErrorCode rc = QvDerOid2Str(type, text, sizeof(text));
        if (rc != QV_OK) return rc;
        prefix = strcmp(text, kOidEmail) == 0 ? std::string("E=") : "OID." + std::string(text) + "=";
    }
    // Two passes: the first learns the size of the UTF-8 text, the second fills the buffer. The
    // size counts the terminator, which is why need - 1 characters are escaped below.
    u32 need = 0;
    QvErrorCode rc = QvBerCopySTRING(value, QV_BER_TEXT_UTF8, nullptr, &need);
    if (rc != QV_OK) return rc;
    std::string raw(need, '\0');
    rc = QvBerCopySTRING(value, QV_BER_TEXT_UTF8, &raw[0], &need);
    if (rc != QV_OK) return rc;
    const std::string text = prefix + Escape(raw.data(), need - 1);
    return QvGetReturnString(text.data(), static_cast<u32>(text.size()), out, length);
}

QvErrorCode QvDerTreeGetDnFromSubject(const BlkBerTreeTag* name, char* out, u32* length)
{
    if (!name || !length) return QV_ERR_INVALID_PARAM;
    if (name->tag != QV_TAG_SEQUENCE || !name->children) return QV_ERR_INVALID_DATA;
    std::string dn;
    for (const BlkBerTreeTag* rdn = name->children; rdn; rdn = rdn->next) {
        if (rdn->tag != QV_TAG_SET || !rdn->children) return QV_ERR_INVALID_DATA;
        // Tracks whether an attribute of this SET has been written yet. A SET with CN=a and OU=b
        // followed by a SET with O=c gives "CN=a+OU=b,O=c".
        bool firstInRdn = true;
        for (const BlkBerTreeTag* atv = rdn->children; atv; atv = atv->next) {
            u32 n = 0;
            if (atv->tag != QV_TAG_SEQUENCE) return QV_ERR_INVALID_DATA;
            // With no output list the call yields only the child count. Exactly two are required,
            // the type and the value, and that makes children->next below valid.
            QvBerTreeGetChildren(atv, nullptr, &n);
            if (n > 2) return QV_ERR_BUFFER_TOO_SMALL;
            if (n != 2) return QV_ERR_INVALID_DATA;
            u32 need = 0;
            QvErrorCode rc = MakeX509Name(atv->children, atv->children->next, nullptr, &need);
            if (rc != QV_OK) return rc;
            std::string part(need, '\0');
            rc = MakeX509Name(atv->children, atv->children->next, &part[0], &need);
            if (rc != QV_OK) return rc;
            // Removes the terminator, which would otherwise end up in the middle of the joined
            // name.
            part.resize(need - 1);
            if (part.empty()) continue;
            // Attributes of one multi-valued RDN are joined by "+", RDNs by
            // ",", so the two shapes read differently.
            if (!dn.empty()) dn += firstInRdn ? "," : "+";
            dn += part;
            firstInRdn = false;
        }
    }
    if (dn.empty()) {
        *length = 0;
        return QV_OK;
    }
    return QvGetReturnString(dn.data(), static_cast<u32>(dn.size()), out, length);
}

QvErrorCode ParseName(char** cursor, char** name, char** value, u32* valueLen)
{
    // Works in place: "=" and "," are overwritten with zeros, and name and value point into the
    // caller's buffer, which must be writable and outlive them. From "CN=a,O=b" it returns "CN",
    // "a" and length 1, and leaves the cursor at "O=b". After the last part the cursor is null.
    if (!cursor || !*cursor || !**cursor || !name || !value || !valueLen) return QV_ERR_INVALID_DATA;
    char* p = *cursor;
    char* eq = strchr(p, '=');
    if (!eq) return QV_ERR_INVALID_DATA;
    *eq = '\0';
    *name = p;
    *value = eq + 1;
    char* comma = strchr(eq + 1, ',');
    if (comma) {
        *comma = '\0';
        *cursor = comma + 1;
    } else {
        *cursor = nullptr;
    }
    *valueLen = static_cast<u32>(strlen(*value));
    return QV_OK;
}

QvErrorCode QvDerTreeNewSubject(const char* name, u32 valueLen, const char* value, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (!name || (valueLen && !value)) return QV_ERR_INVALID_PARAM;
    const BlkAttrTypeTag* attr = nullptr;
    if (*name) {
        for (const BlkAttrTypeTag& a : gs_pblkAttrTypes) {
            // Exact comparison, with case and blanks significant. In "CN=a, O=b" the second name
            // is " O", which matches nothing and is refused.
            if (!strcmp(name, a.alternative) || !strcmp(name, a.display) || !strcmp(name, a.longName)) {
                attr = &a;
                break;
            }
        }
    }
    BlkBerTreeTag* type = nullptr;
    QvErrorCode rc;
    if (attr) {
        // Every arc in the table is below 128, so it fits one base 128 octet.
        const u8 content[3] = {0x55, 0x04, static_cast<u8>(attr->arc)};
        rc = QvDerTreeNew(QV_TAG_OID, content, sizeof(content), &type);
    } else if (!strcasecmp(name, "E")) {
        rc = QvDerTreeNewOid(kOidEmail, &type);
    } else if (strlen(name) > 4 && !strncasecmp(name, "OID.", 4)) {
        rc = QvDerTreeNewOid(name + 4, &type);
    } else {
        return QV_ERR_INVALID_PARAM;
    }
    if (rc != QV_OK) return rc;

    // countryName is a PrintableString; everything else is written as UTF-8,
    // which must then be valid.
    const bool country = attr && attr->arc == kArcCountry;
    BlkBerTreeTag* val = nullptr;
    if (country && !IsPrintableString(value, valueLen)) rc = QV_ERR_INVALID_DATA;
    if (rc == QV_OK) rc = QvDerTreeNew(country ? QV_TAG_PRINTABLE : QV_TAG_UTF8, value, valueLen, &val);
    u32 check = 0;
    // Run only as a check: the conversion must succeed, and the size it returns is not used.
    if (rc == QV_OK) rc = QvBerCopySTRING(val, QV_BER_TEXT_UTF8, nullptr, &check);
    BlkBerTreeTag* atv = type;
    if (rc == QV_OK) {
        rc = QvDerTreeNewParent2(QV_TAG_SEQUENCE, &val, &atv);
        // The OID node now belongs to the SEQUENCE. Clearing type tells the cleanup below to free
        // through atv; while type is still set, atv is just a second pointer to the same node and
        // must not be freed as well.
        if (rc == QV_OK) type = nullptr;
    }
    if (rc == QV_OK) rc = QvDerTreeNewParent(QV_TAG_SET, &atv);
    if (rc != QV_OK) {
        QvDerTreeFree(&val);
        if (type) QvBerTreeFree(type);
        else QvDerTreeFree(&atv);
        return rc;
    }
    *out = atv;
    return QV_OK;
}

QvErrorCode QvDerTreeNewSubjectSequence(const char* text, u32 length, BlkBerTreeTag** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (!text && length) return QV_ERR_INVALID_PARAM;
    // ParseName writes into its input and needs a terminator, so it gets a copy of exactly length
    // characters.
    std::string copy(text ? text : "", length);
    BlkBerTreeTag* seq = nullptr;
    QvErrorCode rc = QvDerTreeNewSequence(&seq);
    if (rc != QV_OK) return rc;
    // For empty text this points at the terminator, the loop does not run and the result is an
    // empty SEQUENCE. One trailing comma is accepted for the same reason.
    char* cursor = &copy[0];
    // Every part must become an RDN: a part that cannot be built fails the
    // whole name instead of silently vanishing from it.
    while (cursor && *cursor) {
        char *name = nullptr, *value = nullptr;
        u32 valueLen = 0;
        rc = ParseName(&cursor, &name, &value, &valueLen);
        BlkBerTreeTag* rdn = nullptr;
        if (rc == QV_OK) rc = QvDerTreeNewSubject(name, valueLen, value, &rdn);
        if (rc == QV_OK) {
            rc = QvBerTreeAddChild(seq, rdn);
            // The SET belongs to seq only after a successful add, so until then it has to be freed
            // here.
            if (rc != QV_OK) QvBerTreeFree(rdn);
        }
        if (rc != QV_OK) {
            QvBerTreeFree(seq);
            QvMemSafeClear(&copy[0], static_cast<u32>(copy.size()));
            return rc;
        }
    }
    *out = seq;
    return QV_OK;
}
