/*
 * Packs call arguments, described by a format string, into one byte message and unpacks them on
 * the other side. A sender may set a function name, then calls Serialize and GetData; a receiver
 * calls SetData, GetFuncName and Deserialize, uses the buffers it was given, and ends with
 * ReleaseBuffers. Both directions share one message buffer, so the first Serialize after SetData
 * discards the loaded message and begins the reply. Each element is a flags byte, length octets
 * and a payload, and ParseFormat reads the format for both sides. Buffers handed out by
 * Deserialize belong to the object, which does no locking.
 */
#include "QvSerializer.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "QvCommon.h"

namespace {

// Also the starting value of m_capacity, from which Grow computes the first allocation.
constexpr u32 kInitialCapacity = 256;
// Fixed value after the data of every guarded buffer; a write past the end
// changes it.
constexpr u32 kEndMarker = 0xFDFDFDFD;
// Guarded buffer: u32 size, u32 checksum flag, data, u32 end marker, u32 checksum.
constexpr u32 kGuardHead = 8;
// 8 bytes before the data and 8 after it; it has to follow any change of the layout above.
constexpr u32 kGuardExtra = 16;

// How an argument is reached. For Value it is the address of the variable itself; for Pointer and
// String it is the address of a pointer variable. String data is measured with strlen when sent,
// whatever lengths the format gives.
enum class Kind { Value, Pointer, String };

struct Param {
    bool in = false, out = false;
    Kind kind = Kind::Value;
    u32 dataLen = 0;  // bytes sent (in)
    u32 maxLen = 0;   // room the receiver provides (out)
};

// ---- format -------------------------------------------------------------------

bool ParseNumber(const std::string& s, u32* v)
{
    *v = 0;
    // An empty text passes as 0, so "in,p," means the same as "in,p,0".
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        *v = *v * 10 + static_cast<u32>(c - '0');
        if (*v > QV_SERIALIZER_MAX_LEN) return false;
    }
    return true;
}

// Empty pieces are kept: "a;;b" gives three parts and "a;" two. A trailing semicolon in a format
// therefore makes an empty parameter, which ParseFormat refuses for having fewer than two fields.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Parses the format into parameters with their lengths as the sender applies
// them.  `named`: an "out" parameter of a named call travels in as well.
bool ParseFormat(const char* format, bool named, std::vector<Param>* params)
{
    params->clear();
    // An empty format is a valid call without parameters. It has to be caught here, since Split
    // would return one empty part and the field count would refuse it.
    if (!*format) return true;
    for (const std::string& text : Split(format, ';')) {
        // The fields are direction, kind, length and maximum, the last two optional, as in
        // "in,p,16;inout,p,16,64".
        const std::vector<std::string> f = Split(text, ',');
        if (f.size() < 2 || f.size() > 4) return false;
        Param p;
        if (f[0] == "in") {
            p.in = true;
        } else if (f[0] == "out") {
            p.out = true;
            p.in = named;
        } else if (f[0] == "inout") {
            p.in = p.out = true;
        } else {
            return false;
        }
        if (f[1] == "v")
            p.kind = Kind::Value;
        else if (f[1] == "p")
            p.kind = Kind::Pointer;
        else if (f[1] == "pz")
            p.kind = Kind::String;
        else
            return false;
        u32 len = 0, max = 0;
        if (f.size() > 2 && !ParseNumber(f[2], &len)) return false;
        if (f.size() > 3 && !ParseNumber(f[3], &max)) return false;
        // With both directions the third field is the data sent and the fourth the room:
        // "inout,p,16,64" gives 16 and 64, "inout,p,16" gives 16 and 16. For one direction only
        // the third counts. "out,p,32" sets just maxLen in an unnamed call, but both lengths in a
        // named one.
        if (p.in && p.out) {
            p.dataLen = len;
            p.maxLen = max ? max : len;
        } else if (p.in) {
            p.dataLen = len;
        } else {
            p.maxLen = len;
        }
        params->push_back(p);
    }
    return true;
}

// ---- length octets ----------------------------------------------------------------

u32 LenSize(u32 v) { return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : 4; }

// Has to write exactly LenSize(v) bytes, because Append computes element lengths with LenSize. 100
// becomes 64, 200 becomes 81 C8 and 300 becomes 82 01 2C, in hex.
u8* PutLen(u8* p, u32 v)
{
    if (v < 128) {
        *p++ = static_cast<u8>(v);
    } else if (v < 256) {
        *p++ = 0x81;
        *p++ = static_cast<u8>(v);
    } else if (v < 65536) {
        *p++ = 0x82;
        *p++ = static_cast<u8>(v >> 8);
        *p++ = static_cast<u8>(v);
    } else {
        *p++ = 0x83;
        *p++ = static_cast<u8>(v >> 16);
        *p++ = static_cast<u8>(v >> 8);
        *p++ = static_cast<u8>(v);
    }
    return p;
}

// Reads length octets at p (avail bytes there).  0x80 is length 0; 0x81 to
// 0xFF are followed by that many big-endian bytes.  Values beyond what a
// writer can produce are refused.
bool GetLen(const u8* p, size_t avail, u32* v, size_t* used)
{
    if (avail < 1) return false;
    if (p[0] < 0x80) {
        *v = p[0];
        *used = 1;
        return true;
    }
    const size_t n = p[0] & 0x7F;
    // avail is at least 1 here, so the subtraction cannot wrap.
    if (avail - 1 < n) return false;
    u64 value = 0;
    for (size_t i = 1; i <= n; ++i) {
        value = (value << 8) | p[i];
        // Tested on each byte, since up to 127 may follow and the value must not outgrow its type.
        // Leading zeros are accepted: 84 00 00 01 2C reads as 300, like 82 01 2C.
        if (value > QV_SERIALIZER_MAX_LEN) return false;
    }
    *v = static_cast<u32>(value);
    *used = 1 + n;
    return true;
}

// One element of a message, located and checked against the message bounds.
struct Element {
    u8 flags = 0;
    u32 len = 0;         // data-length field (0 when absent)
    u32 max = 0;         // maximum-length field (0 when absent)
    const u8* data = nullptr;  // the data bytes (len of them) when present
    size_t end = 0;      // offset just past the element
};

// Reads the flags and the element length at pos and sets *payload to the offset behind them. True
// means the whole payload lies inside the message, so callers may add *elemLen to *payload without
// a further check.
bool ReadHeader(const u8* msg, size_t size, size_t pos, u8* flags, u32* elemLen, size_t* payload)
{
    // Also keeps size - pos - 1 below from wrapping.
    if (pos >= size) return false;
    *flags = msg[pos];
    size_t used = 0;
    if (!GetLen(msg + pos + 1, size - pos - 1, elemLen, &used)) return false;
    *payload = pos + 1 + used;
    // Compared by subtraction, so a huge length cannot overflow a sum; *payload is at most size
    // because GetLen stays within the bytes it was given.
    return *elemLen <= size - *payload;
}

// The payload is the data length, the maximum length and the data, the first two present only if
// flagged. Five bytes sent by an in pointer take a payload of 6: one length octet, 05, and the
// data.
bool ReadParam(const u8* msg, size_t size, size_t pos, Element* e)
{
    u32 elemLen = 0;
    size_t at = 0;
    if (!ReadHeader(msg, size, pos, &e->flags, &elemLen, &at)) return false;
    const u8 f = e->flags;
    if (f & 0x03) return false;                             // not a parameter element
    // These four tests admit the combinations Serialize produces: null only on a pointer and
    // without lengths, a data length only on an in element, a maximum only on an out element.
    if ((f & QV_SER_NULL) && !(f & QV_SER_PTR)) return false;
    if ((f & QV_SER_NULL) && (f & (QV_SER_HAS_LEN | QV_SER_HAS_MAX))) return false;
    if ((f & QV_SER_HAS_LEN) && !(f & QV_SER_IN)) return false;
    if ((f & QV_SER_HAS_MAX) && !(f & QV_SER_OUT)) return false;
    const size_t end = at + elemLen;
    size_t used = 0;
    e->len = e->max = 0;
    if (f & QV_SER_HAS_LEN) {
        // Bounded by the element's end rather than the message's, so a length field cannot run
        // into the next element.
        if (!GetLen(msg + at, end - at, &e->len, &used)) return false;
        at += used;
    }
    if (f & QV_SER_HAS_MAX) {
        if (!GetLen(msg + at, end - at, &e->max, &used)) return false;
        at += used;
    }
    // The data follows only for in elements with a pointer, and it must fill
    // the element exactly.
    const u32 dataLen = (f & QV_SER_HAS_LEN) ? e->len : 0;
    if (end - at != dataLen) return false;
    e->data = msg + at;
    e->end = end;
    return true;
}

// ---- guarded buffers ----------------------------------------------------------------

u32 Checksum(const u8* p, u32 size)
{
    u32 x = 0, i = 0;
    for (; i + 4 <= size; i += 4) {
        u32 w;
        memcpy(&w, p + i, 4);
        x ^= w;  // little-endian words on every target we build for
    }
    // The last one to three bytes are packed with the first one highest: 01 02 03 gives 0x010203.
    // Empty data has checksum 0.
    u32 tail = 0;
    for (; i < size; ++i) tail = (tail << 8) | p[i];
    return x ^ tail;
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "checksum reads little-endian words");

// Returns a pointer to the data, 8 bytes into the block, so it must be freed through
// ReleaseGuarded and not directly. initLen must not exceed size; Deserialize checks that
// beforehand. For size 5 the block is 21 bytes: data at 8, marker at 13, checksum at 17. Those
// offsets may be unaligned, hence the memcpy calls.
u8* NewGuarded(u32 size, const u8* init, u32 initLen, bool checksum)
{
    void* block = nullptr;
    if (QvMemAlloc(&block, nullptr, size + kGuardExtra) != QV_OK) return nullptr;
    u8* b = static_cast<u8*>(block);
    const u32 flag = checksum ? 1 : 0;
    memcpy(b, &size, 4);
    memcpy(b + 4, &flag, 4);
    if (initLen) memcpy(b + kGuardHead, init, initLen);
    memcpy(b + kGuardHead + size, &kEndMarker, 4);
    const u32 sum = checksum ? Checksum(b + kGuardHead, size) : 0;
    memcpy(b + kGuardHead + size + 4, &sum, 4);
    return b + kGuardHead;
}

// Reads the word in front of the data, so the pointer must be one that NewGuarded returned;
// GetBufferSize makes sure by searching m_guarded first.
u32 GuardedSize(const u8* data)
{
    u32 size;
    memcpy(&size, data - kGuardHead, 4);
    return size;
}

// Checks and frees one guarded buffer.
void ReleaseGuarded(u8* data, u8* overrun, u8* changed)
{
    u8* b = data - kGuardHead;
    u32 size, flag, marker, sum;
    // The stored size comes first because it locates the marker and the checksum.
    memcpy(&size, b, 4);
    memcpy(&flag, b + 4, 4);
    memcpy(&marker, b + kGuardHead + size, 4);
    memcpy(&sum, b + kGuardHead + size + 4, 4);
    // The results are only ever set here, never cleared, so one caller can gather them over many
    // buffers. Either pointer may be null, as in the destructor.
    if (marker != kEndMarker && overrun) *overrun = 1;
    if (flag == 1 && sum != Checksum(data, size) && changed) *changed = 1;
    QvMemSafeClear(b, size + kGuardExtra);
    void* block = b;
    QvMemFree(&block);
}

// ---- the serializer -------------------------------------------------------------------

class CSerializer final : public ISerializer {
public:
    CSerializer() = default;
    ~CSerializer() override;

    int SetFuncName(const char* name) override;
    int Serialize(const char* format, ...) override;
    int GetData(u8* out, u32* len) override;
    int SetData(const u8* data, u32 size) override;
    int GetFuncName(const char** name) override;
    int Deserialize(const char* format, ...) override;
    int ReleaseBuffers(u8* overrun, u8* changed) override;
    u32 GetBufferSize(const void* buffer) override;

private:
    // Makes m_capacity larger than needed, keeping the bytes in use. The buffer may move, so
    // pointers into it must be taken after the call.
    bool Grow(u64 needed);
    void Empty();
    bool Append(u8 flags, const Param& p, const u8* data);

    // Set by SetFuncName or by loading a message that carries a name. It makes Serialize write a
    // name element and makes out parameters travel in as well, so both sides must agree on it.
    u8 m_named = 0;
    std::string m_name;
    u8* m_buf = nullptr;
    u32 m_used = 0;
    // Size of m_buf, or the size to start from while m_buf is still null.
    u32 m_capacity = kInitialCapacity;
    // m_buf holds a message from SetData; the next Serialize with a valid format drops it.
    u8 m_loaded = 0;
    // Data pointers of the buffers Deserialize handed out. Receivers use them but must not free
    // them.
    std::vector<u8*> m_guarded;
};

CSerializer::~CSerializer()
{
    // Buffers not yet released go with the object, so pointers obtained from Deserialize must not
    // outlive it.
    for (u8* g : m_guarded) ReleaseGuarded(g, nullptr, nullptr);
    m_guarded.clear();
    if (m_buf) {
        QvMemSafeClear(m_buf, m_capacity);  // arguments may hold PINs or keys
        QvMemFree(&m_buf);
    }
}

bool CSerializer::Grow(u64 needed)
{
    if (m_buf && needed < m_capacity) return true;
    // Bounds the result as well: the last step adds at most half to a value no larger than this,
    // so cap still fits in 32 bits. Capacity doubles up to 131072 and then grows by half, so a
    // need of 200000 goes through 131072 and 196608 to 294912.
    if (needed > 0x7FFFFFFFu) return false;
    u64 cap = m_capacity;
    while (needed >= cap) cap = cap <= 65536 ? cap * 2 : cap * 3 / 2;
    void* block = nullptr;
    // On failure the old buffer and its contents are still in place.
    if (QvMemAlloc(&block, nullptr, static_cast<u32>(cap)) != QV_OK) return false;
    if (m_buf) {
        memcpy(block, m_buf, m_used);
        QvMemSafeClear(m_buf, m_capacity);
        QvMemFree(&m_buf);
    }
    m_buf = static_cast<u8*>(block);
    m_capacity = static_cast<u32>(cap);
    return true;
}

void CSerializer::Empty()
{
    // Keeps the allocation but wipes it, so nothing of the old message remains behind a shorter
    // new one. Guarded buffers are separate copies and stay valid.
    m_used = 0;
    if (m_buf) memset(m_buf, 0, m_capacity);
}

int CSerializer::SetFuncName(const char* name)
{
    if (!name || !*name) return 0;
    // The zero byte is counted because it is sent with the name. A refused name leaves the earlier
    // one in force.
    if (strlen(name) + 1 > QV_SERIALIZER_MAX_LEN) return 0;
    m_name = name;
    m_named = 1;
    return 1;
}

bool CSerializer::Append(u8 flags, const Param& p, const u8* data)
{
    const bool hasLen = flags & QV_SER_HAS_LEN, hasMax = flags & QV_SER_HAS_MAX;
    const u32 dataBytes = hasLen ? p.dataLen : 0;
    // Summed in 64 bits so that large lengths cannot wrap before the limit test. An inout pointer
    // with 200 bytes of data and room for 300 needs 2 + 3 + 200 = 205; the flags byte and two
    // octets for 205 bring the element to 208 bytes.
    const u64 elemLen =
        (hasLen ? LenSize(p.dataLen) : 0) + (hasMax ? LenSize(p.maxLen) : 0) + static_cast<u64>(dataBytes);
    if (elemLen > QV_SERIALIZER_MAX_LEN) return false;
    const u32 el = static_cast<u32>(elemLen);
    if (!Grow(static_cast<u64>(m_used) + 1 + LenSize(el) + el + 16)) return false;
    u8* w = m_buf + m_used;
    *w++ = flags;
    w = PutLen(w, el);
    if (hasLen) w = PutLen(w, p.dataLen);
    if (hasMax) w = PutLen(w, p.maxLen);
    if (dataBytes) memcpy(w, data, dataBytes);
    w += dataBytes;
    m_used = static_cast<u32>(w - m_buf);
    return true;
}

// Every variadic argument is passed as an address and becomes one element, in format order. Calls
// add up: until SetData loads a message, each one appends behind the last.
int CSerializer::Serialize(const char* format, ...)
{
    if (!format) return 0;
    std::vector<Param> params;
    // Parsed before anything is touched, so a malformed format leaves even a loaded message
    // intact.
    if (!ParseFormat(format, m_named != 0, &params)) return 0;
    if (m_loaded) {
        Empty();  // a reply starts a fresh message
        m_loaded = 0;
    }
    // Where a failed call is cut back to; it lies before the name element, so that is removed too.
    const u32 start = m_used;
    bool ok = true;

    if (m_named) {
        // The name element is a bare payload: the name and its zero byte.
        const u32 el = static_cast<u32>(m_name.size() + 1);
        ok = Grow(static_cast<u64>(m_used) + 1 + LenSize(el) + el + 16);
        if (ok) {
            u8* w = m_buf + m_used;
            *w++ = QV_SER_NAME;
            w = PutLen(w, el);
            memcpy(w, m_name.c_str(), el);
            m_used = static_cast<u32>(w + el - m_buf);
        }
    }

    va_list ap;
    va_start(ap, format);
    // A copy, because the lengths are adjusted below for strings and null pointers.
    for (Param p : params) {
        if (!ok) break;
        void* arg = va_arg(ap, void*);
        if (!arg) {
            ok = false;
            break;
        }
        u8 flags = 0;
        const u8* data = nullptr;
        if (p.kind == Kind::Value) {
            data = static_cast<const u8*>(arg);
        } else {
            data = *static_cast<const u8* const*>(arg);
            flags = data ? QV_SER_PTR : (QV_SER_PTR | QV_SER_NULL);
            if (p.kind == Kind::String && data) {
                // The length includes the terminator: "abc" gives 4 for both data and room,
                // replacing the format's numbers. An out string therefore offers only as much room
                // as its present text takes.
                const size_t n = strlen(reinterpret_cast<const char*>(data)) + 1;
                if (n > QV_SERIALIZER_MAX_LEN) {
                    ok = false;
                    break;
                }
                p.dataLen = p.maxLen = static_cast<u32>(n);
            }
        }
        if (p.in) {
            flags |= QV_SER_IN;
            // A null pointer is sent by its flags alone, without lengths or data, which is the
            // form ReadParam demands.
            if (data)
                flags |= QV_SER_HAS_LEN;
            else
                p.dataLen = 0;
        }
        if (p.out) {
            flags |= QV_SER_OUT;
            if (data) flags |= QV_SER_HAS_MAX;
        }
        ok = Append(flags, p, data);
    }
    va_end(ap);

    if (!ok) {
        // Never leave half a call in the buffer for someone to send.
        if (m_buf) memset(m_buf + start, 0, m_used - start);
        // The call leaves either all of its elements or none. m_buf may still be null when the
        // very first allocation failed.
        m_used = start;
        return 0;
    }
    return 1;
}

int CSerializer::GetData(u8* out, u32* len)
{
    // A null out asks for the size only. With a buffer that is too small, nothing is copied and
    // *len tells the size needed. The message stays in place and can be fetched again.
    if (!m_buf || !len) return 0;
    if (out) {
        if (*len < m_used) {
            *len = m_used;
            return 0;
        }
        memcpy(out, m_buf, m_used);
    }
    *len = m_used;
    return 1;
}

int CSerializer::SetData(const u8* data, u32 size)
{
    if (!data) return 0;
    // Every element must lie inside the message, and together fill it.
    for (size_t pos = 0; pos < size;) {
        u8 flags;
        u32 elemLen;
        size_t payload;
        if (!ReadHeader(data, size, pos, &flags, &elemLen, &payload)) return 0;
        pos = payload + elemLen;
    }

    // Reached only after the whole message has been checked, so a malformed one leaves the
    // previous state alone.
    Empty();
    m_loaded = 1;
    // Runs even for size 0, so m_buf exists afterwards and Deserialize can tell an empty message
    // from none.
    if (!Grow(size)) return 0;
    size_t skip = 0;
    m_named = 0;
    m_name.clear();
    // The name moves to m_name and is left out of m_buf, which then begins with the first
    // parameter.
    if (size && data[0] == QV_SER_NAME) {
        u8 flags;
        u32 elemLen;
        size_t payload;
        // The result needs no test: the loop above has already accepted this element.
        ReadHeader(data, size, 0, &flags, &elemLen, &payload);
        const char* text = reinterpret_cast<const char*>(data + payload);
        // The name may arrive without a zero byte, so the search and the copy are bounded by the
        // element length.
        const void* nul = memchr(text, 0, elemLen);
        m_name.assign(text, nul ? static_cast<const char*>(nul) - text : elemLen);
        m_named = 1;
        skip = payload + elemLen;
    }
    memcpy(m_buf, data + skip, size - skip);
    m_used = static_cast<u32>(size - skip);
    return 1;
}

// The returned text lives in m_name, so it is valid only until the next SetFuncName or accepted
// SetData, or the end of the object.
int CSerializer::GetFuncName(const char** name)
{
    if (!name) return 0;
    if (m_named && !m_name.empty()) {
        *name = m_name.c_str();
        return 1;
    }
    *name = nullptr;
    return 0;
}

int CSerializer::Deserialize(const char* format, ...)
{
    if (!format || !m_buf) return 0;
    std::vector<Param> params;
    if (!ParseFormat(format, m_named != 0, &params)) return 0;

    // Collected up front because both passes need the destinations.
    std::vector<void*> dests(params.size());
    va_list ap;
    va_start(ap, format);
    for (void*& d : dests) d = va_arg(ap, void*);
    va_end(ap);

    // First pass: check every element against the message and the
    // receiver's declaration; nothing is written unless all of them fit.
    std::vector<Element> elems(params.size());
    size_t pos = 0;
    if (m_used && m_buf[0] == QV_SER_NAME) {  // our own message, name still in front
        u8 flags;
        u32 elemLen;
        size_t payload;
        if (!ReadHeader(m_buf, m_used, 0, &flags, &elemLen, &payload)) return 0;
        pos = payload + elemLen;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        Element& e = elems[i];
        if (!dests[i] || !ReadParam(m_buf, m_used, pos, &e)) return 0;
        pos = e.end;
        const u8 f = e.flags;
        const bool byPtr = f & QV_SER_PTR;
        // The message must agree with the format on pointer or value; otherwise a pointer would be
        // stored in a plain variable, or data bytes over a pointer.
        if (byPtr != (p.kind != Kind::Value)) return 0;
        if (!byPtr) {
            // The variable holds what the declaration says, no more.
            const u32 room = p.dataLen > p.maxLen ? p.dataLen : p.maxLen;
            if (e.len > room) return 0;
            continue;
        }
        // A null pointer has no size to check and fits any pointer declaration.
        if (f & QV_SER_NULL) continue;
        const bool in = f & QV_SER_IN, out = f & QV_SER_OUT;
        if (!in && !out) return 0;
        if (in && out && e.len > e.max) return 0;     // data larger than its buffer
        // An out buffer gets the sender's full room, an in buffer just the data: lengths 16 and 64
        // on an inout element give 64 bytes with the first 16 filled.
        const u32 size = out ? e.max : e.len;
        const u32 declared = out ? p.maxLen : p.dataLen;
        // A smaller buffer than declared is refused, since the receiver would run past it:
        // declared room 64 against a maximum of 32 fails. A declared 0 sets no minimum.
        if (p.kind != Kind::String && declared && size < declared) return 0;
        // A string must end inside its buffer, whatever the receiver does with it.
        if (p.kind == Kind::String && (size == 0 || (in && !memchr(e.data, 0, e.len)))) return 0;
    }

    // Second pass: hand out the values and buffers.
    for (size_t i = 0; i < params.size(); ++i) {
        const Element& e = elems[i];
        const u8 f = e.flags;
        if (!(f & QV_SER_PTR)) {
            // A pure out value carries no data, so the receiver's variable keeps what it held.
            if (f & QV_SER_HAS_LEN) memcpy(dests[i], e.data, e.len);
            continue;
        }
        void** slot = static_cast<void**>(dests[i]);
        if (f & QV_SER_NULL) {
            *slot = nullptr;
            continue;
        }
        const bool in = f & QV_SER_IN, out = f & QV_SER_OUT;
        const u32 dataLen = (f & QV_SER_HAS_LEN) ? e.len : 0;
        // Buffers the receiver may write to get no checksum, only the end marker. In-only buffers
        // are checksummed, so that ReleaseBuffers can report a change to them.
        u8* g = out ? NewGuarded(e.max, e.data, in ? dataLen : 0, false) : NewGuarded(e.len, e.data, dataLen, true);
        // Slots filled before a failed allocation stay filled; their buffers are already in
        // m_guarded and are freed by ReleaseBuffers.
        if (!g) return 0;
        m_guarded.push_back(g);
        *slot = g;
    }
    return 1;
}

// Invalidates every pointer Deserialize handed out, so a reply that sends those buffers back has
// to be serialized first. Each result is 1 if at least one buffer was affected.
int CSerializer::ReleaseBuffers(u8* overrun, u8* changed)
{
    if (overrun) *overrun = 0;
    if (changed) *changed = 0;
    for (u8* g : m_guarded) ReleaseGuarded(g, overrun, changed);
    m_guarded.clear();
    return 1;
}

u32 CSerializer::GetBufferSize(const void* buffer)
{
    if (!buffer) return 0;
    // Matches the start address only, and before the header is read, so a foreign pointer or one
    // into the middle of a buffer gives 0 without being followed.
    for (u8* g : m_guarded)
        if (g == buffer) return GuardedSize(g);
    return 0;
}

}  // namespace

// Null when the object cannot be allocated; otherwise the caller owns it.
ISerializer* QvSerializerCreate() { return new (std::nothrow) CSerializer(); }
