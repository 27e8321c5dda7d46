// The product's decisions behind the Slot model hook table that need no
// token: the description of data to be signed, the configuration query and
// signature lengths; and the small routines the other members share.
#include "slot/SlotHooks.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvXml.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRecords.h"

namespace {

constexpr u32 kErrParam = 0xE0603004;   // a missing output
constexpr u32 kErrAbsent = 0xE0600003;  // no product profile

// The GM/T 0009 default signer id: "12345678" twice.
constexpr char kDefaultSignerId[] = "1234567812345678";
constexpr u32 kDefaultSignerIdLen = 16;

constexpr u32 kHashMd5 = 0x80000001, kHashSha1 = 0x80000002, kHashSha384 = 0x80000004, kHashSha512 = 0x80000005,
              kHashSm3 = 0x80000006, kHashMd5Sha1 = 0x80000007;
constexpr u32 kSignXmlChildrenMax = 32;
constexpr char kLineEnd[] = "<BR>";

// ---- the signing XML --------------------------------------------------------------------

// Appends text to the display text; false when it would not fit with its NUL.
bool Append(BlkSignDataTag* out, size_t* used, const char* text)
{
    const size_t n = strlen(text);
    if (n >= sizeof out->displayText - *used) return false;
    memcpy(out->displayText + *used, text, n + 1);
    *used += n;
    return true;
}

std::vector<QvXmlNode> Children(QvXmlNode node, u32 max)
{
    u32 n = 0;
    if (QvXmlGetChildElements(node, nullptr, &n) != 0 || n == 0) return {};
    std::vector<QvXmlNode> all(n);
    if (QvXmlGetChildElements(node, all.data(), &n) != 0) return {};
    all.resize(n < max ? n : max);
    return all;
}

const char* NameOf(QvXmlNode node)
{
    const char* name = nullptr;
    return QvXmlGetElementName(node, &name) == 0 && name ? name : "";
}

const char* TextOf(QvXmlNode node)
{
    const char* text = nullptr;
    return QvXmlGetElementText(node, &text) == 0 && text ? text : "";
}

// One "M" element: its "k" and "v" texts, key first, then the line end.
bool ReadPair(QvXmlNode m, BlkSignDataTag* out, size_t* used)
{
    if (strcmp(NameOf(m), "M") != 0) return false;
    u32 n = 0;
    if (QvXmlGetChildElements(m, nullptr, &n) != 0 || n < 2) return false;
    QvXmlNode k = nullptr, v = nullptr;
    if (QvXmlFindChild(m, "k", &k) != 0 || !k || QvXmlFindChild(m, "v", &v) != 0 || !v) return false;
    return Append(out, used, TextOf(k)) && Append(out, used, TextOf(v)) && Append(out, used, kLineEnd);
}

// The display text of a document: "T" (or "t") holds "D" elements of "M"
// pairs.  False for anything else, or for text the display cannot hold.
bool ReadDisplay(QvXmlNode doc, BlkSignDataTag* out)
{
    QvXmlNode root = nullptr;
    if (QvXmlFindChild(doc, "T", &root) != 0 || !root) {
        root = nullptr;
        if (QvXmlFindChild(doc, "t", &root) != 0 || !root) return false;
    }
    size_t used = 0;
    for (QvXmlNode d : Children(root, kSignXmlChildrenMax)) {
        if (strcasecmp(NameOf(d), "D") != 0) continue;
        u32 n = 0;
        if (QvXmlGetChildElements(d, nullptr, &n) != 0) return false;
        for (QvXmlNode m : Children(d, n))
            if (!ReadPair(m, out, &used)) return false;
    }
    return true;
}

}  // namespace

u32 SlotHookGetSlotCtx(u8 slot, BlkSlotCtxTag** out)
{
    if (!out) return kErrParam;
    *out = nullptr;
    BlkSlotCtxTag* ctx = nullptr;
    u32 size = sizeof ctx;
    if (u32 rc = QvDevGetAttr(slot, QV_ATTR_SLOT_CONTEXT, &ctx, &size)) return rc;
    if (!ctx || size < sizeof(BlkSlotCtxTag)) return QV_SLOT_ERR_NO_TOKEN;
    *out = ctx;
    return 0;
}

u32 SlotPinFieldLength(const u8* field)
{
    u32 len = 0;
    memcpy(&len, field + kUiPinMax + 1, 4);
    if (len > kUiPinMax) len = kUiPinMax;
    const void* nul = memchr(field, 0, len);
    return nul ? static_cast<u32>(static_cast<const u8*>(nul) - field) : len;
}

extern "C" u32 SlotHookParseSignData(u32, u32 hashId, const u8* data, u32 length, BlkSignDataTag* out)
{
    if (!out) return 0;
    out->hashId = hashId;
    out->data = data;
    out->dataLen = length;
    out->kind = kSignDataPlain;
    out->xmlEncoding = kSignDataNoXmlEncoding;
    out->preHashLimit = length;
    out->sm2ZFlag = 1;
    memset(out->signerId, 0, sizeof out->signerId);
    memcpy(out->signerId, kDefaultSignerId, kDefaultSignerIdLen);
    out->signerIdLen = kDefaultSignerIdLen;
    out->displayText[0] = 0;
    switch (hashId) {
    case kHashMd5: case kHashSha1: case kHashSha384: case kHashSha512: case kHashMd5Sha1: return 0;
    default: break;
    }
    if (!data || length == 0) {
        if (hashId == kHashSm3) out->preHashLimit = 0;
        return 0;
    }

    // Text content must reach the display exactly as written.
    u32 condense = 0;
    QvXmlGetCondenseWhiteSpace(&condense);
    if (condense) QvXmlSetCondenseWhiteSpace(0);
    QvXmlNode doc = nullptr;
    const bool parsed = QvXmlParse(reinterpret_cast<const char*>(data), length, &doc) == 0 && doc;
    if (condense) QvXmlSetCondenseWhiteSpace(1);

    bool ok = false;
    if (parsed) {
        u32 encoding = 0;
        if (QvXmlGetEncoding(doc, &encoding) == 0) out->xmlEncoding = encoding;
        ok = ReadDisplay(doc, out);
    }
    if (ok) {
        out->kind = kSignDataXml;
        out->preHashLimit = 0;
    } else {
        out->kind = kSignDataPlain;
        memset(out->displayText, 0, sizeof out->displayText);
        if (hashId == kHashSm3) out->preHashLimit = 0;
    }
    if (doc) QvXmlFree(doc);
    return 0;
}

extern "C" u32 SlotHookGetConfigValue(u32, u32 query, u32* value)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;
    if (!cfg) return kErrAbsent;
    if (!value) return kErrParam;
    *value = query == 1 ? cfg->policyWords[3] : 0;
    return 0;
}

extern "C" u32 SlotHookGetSignatureLength(u32, u32 keyType, u32 keyBits, u32, u32* length)
{
    if (!length) return kErrParam;
    *length = keyBits / 8 * (keyType == 2 ? 2 : 1);
    return 0;
}
