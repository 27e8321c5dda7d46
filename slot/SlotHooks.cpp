// The product's decisions behind the Slot model hook table that need no
// token: the description of data to be signed, the configuration query and
// signature lengths; and the small routines the other members share.
#include "slot/SlotHooks.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "common/QvCommon.h"
#include "common/LinuxGlobalApi.h"
#include "common/QvXml.h"
#include "slot/QvDevSlot.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"
#include "slot/ui/QvUiRecords.h"

namespace {

// The GM/T 0009 default signer id: "12345678" twice.
constexpr char kDefaultSignerId[] = "1234567812345678";
constexpr u32 kDefaultSignerIdLen = 16;

constexpr u32 kHashMd5 = 0x80000001, kHashSha1 = 0x80000002, kHashSha384 = 0x80000004, kHashSha512 = 0x80000005,
              kHashSm3 = 0x80000006, kHashMd5Sha1 = 0x80000007;
constexpr u32 kSignXmlChildrenMax = 32;
constexpr u32 kSignXmlLinePartsMax = 16;
constexpr u32 kParamHashData = 2;  // SlotGetParamEx: the data a hash handle keeps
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
    if (!out) return SLOT_ERR_PARAM;
    *out = nullptr;
    BlkSlotCtxTag* ctx = nullptr;
    u32 size = sizeof ctx;
    if (u32 rc = QvDevGetAttr(slot, QV_ATTR_SLOT_CONTEXT, &ctx, &size)) return rc;
    if (!ctx || size < sizeof(BlkSlotCtxTag)) return SLOT_ERR_NO_TOKEN;
    *out = ctx;
    return 0;
}

u32 SlotUiFieldLength(const u8* field, u32 max)
{
    u32 len = 0;
    memcpy(&len, field + max + 1, 4);
    if (len > max) len = max;
    const void* nul = memchr(field, 0, len);
    return nul ? static_cast<u32>(static_cast<const u8*>(nul) - field) : len;
}

u32 SlotPinFieldLength(const u8* field) { return SlotUiFieldLength(field, kUiPinMax); }

namespace {

// The description every signing starts from: plain data, the default signer
// id, no display text.  True when the hash id takes no XML reading.
bool FillPlain(u32 hashId, const u8* data, u32 length, BlkSignDataTag* out)
{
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
    case kHashMd5: case kHashSha1: case kHashSha384: case kHashSha512: case kHashMd5Sha1: return true;
    default: return false;
    }
}

// The outcome of a reading: XML with a display text, or plain data.
void Conclude(bool ok, u32 hashId, BlkSignDataTag* out)
{
    if (ok) {
        out->kind = kSignDataXml;
        out->preHashLimit = 0;
        return;
    }
    out->kind = kSignDataPlain;
    memset(out->displayText, 0, sizeof out->displayText);
    if (hashId == kHashSm3) out->preHashLimit = 0;
}

// Whether the data may be an XML document at all: after white space (and a
// UTF-8 byte-order mark) a document starts with '<', and the parser makes
// nothing of anything else.  A long plain message is then not copied and
// scanned only to be found plain.
bool MayBeXml(const u8* data, u32 length)
{
    u32 at = 0;
    if (length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) at = 3;
    while (at < length && (data[at] == ' ' || (data[at] >= '\t' && data[at] <= '\r'))) ++at;
    return at < length && data[at] == '<';
}

// Parses the data as XML; null when it is none.
QvXmlNode ParseXml(const u8* data, u32 length, BlkSignDataTag* out)
{
    if (!MayBeXml(data, length)) return nullptr;
    QvXmlNode doc = nullptr;
    if (QvXmlParse(reinterpret_cast<const char*>(data), length, &doc) != 0 || !doc) return nullptr;
    u32 encoding = 0;
    if (QvXmlGetEncoding(doc, &encoding) == 0) out->xmlEncoding = encoding;
    return doc;
}

// The older display: "R" holds "S" (else "E"); each of its "V" children is
// one line made of the texts of its "T" and "D" children.
bool ReadDisplayR(QvXmlNode doc, BlkSignDataTag* out)
{
    QvXmlNode root = nullptr, body = nullptr;
    if (QvXmlFindChild(doc, "R", &root) != 0 || !root) return false;
    if (QvXmlFindChild(root, "S", &body) != 0 || !body) {
        body = nullptr;
        if (QvXmlFindChild(root, "E", &body) != 0 || !body) return false;
    }
    u32 n = 0;
    if (QvXmlGetChildElements(body, nullptr, &n) != 0) return false;
    size_t used = 0;
    for (QvXmlNode v : Children(body, n)) {
        if (strcmp(NameOf(v), "V") != 0) continue;
        for (QvXmlNode part : Children(v, kSignXmlLinePartsMax)) {
            const char* name = NameOf(part);
            if (strcmp(name, "T") != 0 && strcmp(name, "D") != 0) return false;
            if (!Append(out, &used, TextOf(part))) return false;
        }
        if (!Append(out, &used, kLineEnd)) return false;
    }
    return true;
}

}  // namespace

extern "C" u32 SlotHookParseSignData(u32, u32 hashId, const u8* data, u32 length, BlkSignDataTag* out)
{
    if (!out || FillPlain(hashId, data, length, out)) return 0;
    if (!data || length == 0) {
        Conclude(false, hashId, out);
        return 0;
    }
    // Text content must reach the display exactly as written.
    u32 condense = 0;
    QvXmlGetCondenseWhiteSpace(&condense);
    if (condense) QvXmlSetCondenseWhiteSpace(0);
    QvXmlNode doc = ParseXml(data, length, out);
    if (condense) QvXmlSetCondenseWhiteSpace(1);
    Conclude(doc && ReadDisplay(doc, out), hashId, out);
    if (doc) QvXmlFree(doc);
    return 0;
}

u32 SlotHookParseSignDataR(u32, u32 hashId, const u8* data, u32 length, BlkSignDataTag* out)
{
    if (!out || FillPlain(hashId, data, length, out)) return 0;
    QvXmlNode doc = data && length ? ParseXml(data, length, out) : nullptr;
    Conclude(doc && ReadDisplayR(doc, out), hashId, out);
    if (doc) QvXmlFree(doc);
    return 0;
}

u32 SlotHookDefaultSignData(u32, u32 hashId, const u8* data, u32 length, BlkSignDataTag* out)
{
    if (out) FillPlain(hashId, data, length, out);
    return 0;
}

void SlotHookSplitHandle(u32 handle, u32* slot, u32* app)
{
    if (slot) *slot = SlotHandleSlotId(handle);
    if (app) *app = SlotHandleAppIndex(handle);
}

void SlotHookSplitCntHandle(u32 handle, u32* slot, u32* app, u32* cnt)
{
    SlotHookSplitHandle(handle, slot, app);
    if (cnt) *cnt = SlotHandleContainerId(handle);
}

u32 SlotHookPackHandle(u32 slot, u32 app) { return SlotHandlePack(slot, app, 0); }
u32 SlotHookPackCntHandle(u32 slot, u32 app, u32 cnt) { return SlotHandlePack(slot, app, cnt); }

u32 SlotHookCheckRemoteSession() { return QvOsProcRunInRemoteSession() ? SLOT_ERR_REMOTE_SESSION : 0; }

u32 SlotHookGetParam2(u32 slot, u32 hashHandle, u8* out, u32* length)
{
    return SlotGetParamEx(slot, kParamHashData, out, length, hashHandle);
}

extern "C" u32 SlotHookGetConfigValue(u32, u32 query, u32* value)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (u32 rc = TokenDrvGetProductConfig(&cfg)) return rc;
    if (!cfg) return QV_ERR_INVALID_DATA;
    if (!value) return SLOT_ERR_PARAM;
    *value = query == 1 ? cfg->pinCacheMode : 0;
    return 0;
}

extern "C" u32 SlotHookGetSignatureLength(u32, u32 keyType, u32 keyBits, u32, u32* length)
{
    if (!length) return SLOT_ERR_PARAM;
    *length = keyBits / 8 * (keyType == 2 ? 2 : 1);
    return 0;
}
