// The device-level functions: listing tokens under their device names,
// connecting and disconnecting, state and information, label, the exclusive
// device lock, raw commands and random numbers.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/QvErrors.h"
#include "skf/SkfDevice.h"
#include "skf/SkfEvents.h"
#include "skf/SkfExports.h"
#include "skf/SkfFrame.h"
#include "slot/QvSgd.h"
#include "slot/SlotClient.h"
#include "slot/SlotTokenInfo.h"

namespace {

// Serves the device-level calls by turning device names or handles into slot ids and passing the
// work on to the XSlot functions. Calls that take a name, or no device at all, first run
// SkfLibInit and then list the slots afresh; calls that take a handle resolve it to a device
// record or a slot id instead. Where a slot lock is taken, a local lock variable records it and
// goes to SkfFinishCall together with the result. QvSKF_ConnectDev keeps the token's identity in
// the new handle's record, and QvSKF_DisConnectDev compares it to tell whether that token is still
// there.
constexpr u32 kMaxSlots = 32;
constexpr u32 kNameCell = 16;  // the 15-character name and its NUL

// The slot ids of the Slot layer's list (which rescans the devices first).
u32 ListSlots(u32 mode, u32 (&ids)[kMaxSlots], u32* count)
{
    *count = 0;
    return XSlotList(mode, ids, count);
}

bool Listed(const u32 (&ids)[kMaxSlots], u32 count, u32 slotId)
{
    // The second bound keeps the walk inside ids even if the reported count is above 32, since
    // QvSKF_ConnectDev and QvSKF_GetDevState pass the count on unclamped.
    for (u32 i = 0; i < count && i < kMaxSlots; ++i)
        if (ids[i] == slotId) return true;
    return false;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The slot id of a device name (the prefix in capitals, then 8 hex digits
// in either case, read as a big-endian number); only the first 15
// characters are looked at.
bool ParseDevName(const char* name, u32* slotId)
{
    const size_t prefix = sizeof kSkfDevNamePrefix - 1;
    if (strncmp(name, kSkfDevNamePrefix, prefix) != 0) return false;
    u32 v = 0;
    for (size_t i = prefix; i < kSkfDevNameLen; ++i) {
        const int d = HexDigit(name[i]);
        // A NUL is no hex digit either, so a short name stops here before anything behind its end
        // is read, and *slotId stays unwritten.
        if (d < 0) return false;
        // Each digit moves the earlier ones up by four bits: the digits 0000001A give 1, then (1
        // << 4) | 10 = 26. Eight digits just fill the u32.
        v = (v << 4) | static_cast<u32>(d);
    }
    *slotId = v;
    return true;
}

// ---- capability maps of the device information ----------------------------------------------

struct CapBit {
    u32 input;
    u32 value;
};
// Every row brings in all the modes along with its algorithm; SkfSymCapFromFlags then takes out
// the modes the token lacks.
constexpr CapBit kSymCaps[] = {
    {0x100, SGD_QV_DES | SGD_ALL_MODES}, {0x200, SGD_QV_3DES_2KEY | SGD_ALL_MODES},
    {0x400, SGD_QV_3DES_3KEY | SGD_ALL_MODES}, {0x20000, SGD_SM1 | SGD_ALL_MODES},
    {0x10000, SGD_SSF33 | SGD_ALL_MODES}, {0x40000, SGD_SMS4 | SGD_ALL_MODES},
};
// Mode bits of the symmetric result that stay only when the token has the
// mode (the ECB bit 0x01 always stays).
constexpr CapBit kSymModeKept[] = {{0x01, SGD_CBC}, {0x02, SGD_CFB}, {0x08, SGD_OFB}, {0x04, SGD_MAC}};
constexpr CapBit kAsymCaps[] = {
    {0x01, SGD_RSA}, {0x02, SGD_SM2 | SGD_SM2_1}, {0x04, SGD_SM2_2}, {0x08, SGD_SM2_3}};
constexpr CapBit kHashCaps[] = {
    {0x02, SGD_SHA1}, {0x04, SGD_SHA256}, {0x08, SGD_QV_SHA384}, {0x10, SGD_QV_SHA512}, {0x20, SGD_SM3}};

template <size_t N>
u32 MapBits(u32 flags, const CapBit (&map)[N])
{
    u32 out = 0;
    // Rows are independent, so several set bits add up in the result, and an input bit without a
    // row is dropped.
    for (const CapBit& b : map)
        if (flags & b.input) out |= b.value;
    return out;
}

}  // namespace

// Collects the algorithms first and then strips modes, so one set of modes applies to all
// algorithms found. Flags 0x40001 give SGD_SMS4 with all modes, of which ECB and CBC remain. Flags
// without an algorithm bit give 0, whatever mode bits they carry.
u32 SkfSymCapFromFlags(u32 flags)
{
    u32 out = MapBits(flags, kSymCaps);
    // The two sides number the modes differently: 0x01 means CBC in the token's flags but ECB in
    // the result, so the bits have to go through the table and cannot be copied across.
    for (const CapBit& m : kSymModeKept)
        if (!(flags & m.input)) out &= ~m.value;
    return out;
}
u32 SkfAsymCapFromFlags(u32 flags) { return MapBits(flags, kAsymCaps); }
u32 SkfHashCapFromFlags(u32 flags) { return MapBits(flags, kHashCaps); }

// Can be called twice: with a null szNameList it only reports the size, and with a buffer it
// writes the names. A buffer that is too small is left unwritten and the needed size goes back in
// *pulSize.
ULONG QvSKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize)
{
    static const char kName[] = "QvSKF_EnumDev";
    if (u32 rc = SkfLibInit()) return SkfFinishCall(kName, rc, nullptr);
    if (!pulSize) return SAR_INVALIDPARAMERR;
    u32 ids[kMaxSlots];
    u32 count = 0;
    if (u32 rc = ListSlots(bPresent ? 1u : 0u, ids, &count)) return SkfFinishCall(kName, rc, nullptr);
    // The loop below indexes ids by this count, and the array has 32 entries.
    if (count > kMaxSlots) count = kMaxSlots;
    // With no device the size is 0, not the 1 of a lone closing NUL, and szNameList is not
    // written, so the caller has to look at the size first.
    if (count == 0) {
        *pulSize = 0;
        return SAR_OK;
    }
    // Each name ends in its own NUL and one more NUL closes the list: two devices need 2 * 16 + 1
    // = 33 bytes.
    const u32 needed = count * kNameCell + 1;
    if (!szNameList) {
        *pulSize = needed;
        return SAR_OK;
    }
    if (*pulSize < needed) {
        *pulSize = needed;
        return SAR_BUFFER_TOO_SMALL;
    }
    // The loop writes only the names' cells; the NUL that closes the list comes from this
    // clearing.
    memset(szNameList, 0, needed);
    for (u32 i = 0; i < count; ++i)
        snprintf(szNameList + i * kNameCell, kNameCell, "%s%08X", kSkfDevNamePrefix, ids[i]);
    *pulSize = needed;
    return SAR_OK;
}

// Accepts only a slot that is in the present list at this moment, then records the slot id and the
// token's identity under a new handle. *phDev is written only on success.
ULONG QvSKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    static const char kName[] = "QvSKF_ConnectDev";
    if (u32 rc = SkfLibInit()) return SkfFinishCall(kName, rc, nullptr);
    u32 slotId = 0;
    // Looking one character beyond the 15 refuses longer names, which QvSKF_GetDevState accepts.
    if (!szName || !phDev || strnlen(szName, kSkfDevNameLen + 1) != kSkfDevNameLen || !ParseDevName(szName, &slotId))
        return SAR_INVALIDPARAMERR;
    u32 ids[kMaxSlots];
    u32 count = 0;
    // A failed listing and a slot that is not listed get the same answer.
    if (ListSlots(1, ids, &count) != 0 || !Listed(ids, count, slotId)) return SAR_VENDOR_NO_DEVICE;
    BlkSkfDevTag rec{};
    rec.slotId = slotId;
    if (u32 rc = SkfGetDevIdentity(slotId, rec.identity)) return SkfFinishCall(kName, rc, nullptr);
    if (u32 rc = SkfNewDevHandle(&rec)) return SkfFinishCall(kName, rc, nullptr);
    *phDev = SkfHandleOf(rec.handle);
    return SAR_OK;
}

ULONG QvSKF_DisConnectDev(DEVHANDLE hDev)
{
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    const u64 h = SkfHandleValue(hDev);
    u32 rc = SkfAcquireDevice(h, 0, kSkfForever, &dev, &lock);
    if (rc == 0) {
        // Objects on the token are given back only while the slot still
        // holds the token they were made on.
        u8 now[8];
        // A failed identity query counts as a different token. The comparison has to come before
        // the handles are closed, as it decides how they are closed.
        const bool same = SkfGetDevIdentity(dev->slotId, now) == 0 && memcmp(now, dev->identity, sizeof now) == 0;
        rc = SkfCloseDevHandles(h, same);
    } else if (rc == SAR_DEVICE_REMOVED && dev) {
        // The token is gone, and its objects with it: the handles here go.
        rc = SkfCloseDevHandles(h, false);
    }
    return SkfFinishCall("QvSKF_DisConnectDev", rc, &lock);
}

// Needs no handle: the state is 1 if the name's slot is in the present list and 0 if not. An
// absent device is therefore a success with state 0, not an error.
ULONG QvSKF_GetDevState(LPSTR szDevName, ULONG* pulDevState)
{
    static const char kName[] = "QvSKF_GetDevState";
    if (u32 rc = SkfLibInit()) return SkfFinishCall(kName, rc, nullptr);
    if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
    *pulDevState = 0;
    u32 slotId = 0;
    // Fewer than 15 characters are refused; anything after the fifteenth is ignored.
    if (strnlen(szDevName, kSkfDevNameLen) != kSkfDevNameLen || !ParseDevName(szDevName, &slotId))
        return SAR_INVALIDPARAMERR;
    u32 ids[kMaxSlots];
    u32 count = 0;
    if (u32 rc = ListSlots(1, ids, &count)) return SkfFinishCall(kName, rc, nullptr);
    *pulDevState = Listed(ids, count, slotId) ? 1 : 0;
    return SAR_OK;
}

// Builds the whole record in a local and copies it out at the end, so a failure leaves the
// caller's record as it was.
ULONG QvSKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo)
{
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0 && !pDevInfo) rc = SAR_INVALIDPARAMERR;
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    if (rc == 0) rc = XSlotGetTokenInfo(dev->slotId, &info);
    if (rc == 0) {
        DEVINFO out;
        memset(&out, 0, sizeof out);
        out.Version = {2, 0};
        // Each text is cut to its field, and one that fills the field has no closing NUL, such as
        // a 32-byte label. Shorter ones are followed by the zeros set above.
        memcpy(out.Manufacturer, info.manufacturer, info.manufacturerLen < 64 ? info.manufacturerLen : 64);
        memcpy(out.Issuer, info.issuer, info.issuerLen < 64 ? info.issuerLen : 64);
        memcpy(out.Label, info.label, info.labelLen < 32 ? info.labelLen : 32);
        memcpy(out.SerialNumber, info.serial, info.serialLen < 32 ? info.serialLen : 32);
        // Both version words carry the major number in their high half (the
        // token-information record's own form), the minor in the low byte.
        out.HWVersion = {static_cast<BYTE>(info.hwVersion >> 16), static_cast<BYTE>(info.hwVersion)};
        // A word of 0x00030005 becomes major 3, minor 5.
        out.FirmwareVersion = {static_cast<BYTE>(info.fwVersion >> 16), static_cast<BYTE>(info.fwVersion)};
        out.AlgSymCap = SkfSymCapFromFlags(info.symmAlgs);
        out.AlgAsymCap = SkfAsymCapFromFlags(info.asymAlgs);
        out.AlgHashCap = SkfHashCapFromFlags(info.hashAlgs);
        out.DevAuthAlgId = SkfSymCapFromFlags(info.devAuthAlg);
        out.TotalSpace = info.totalMemory;
        out.FreeSpace = info.freeMemory;
        out.MaxECCBufferSize = info.maxDataPart;
        out.MaxBufferSize = info.commandBuffer;
        memcpy(pDevInfo, &out, sizeof out);
    }
    return SkfFinishCall("QvSKF_GetDevInfo", rc, &lock);
}

// Gives the same information in the DEVINFO_P0 layout, by calling QvSKF_GetDevInfo and moving the
// result over in two pieces.
ULONG QvSKF_GetDevInfoP0(DEVHANDLE hDev, DEVINFO_P0* pDevInfo)
{
    if (!hDev || !pDevInfo) return SAR_INVALIDPARAMERR;
    DEVINFO packed;
    const ULONG rc = QvSKF_GetDevInfo(hDev, &packed);
    if (rc != SAR_OK) return rc;
    DEVINFO_P0 out;
    memset(&out, 0, sizeof out);
    // AlgSymCap may sit at another offset in each layout, so the part before it and the part from
    // it on are copied separately. This holds only while both records have the same fields in the
    // same order, with the same layout inside each part.
    memcpy(&out, &packed, offsetof(DEVINFO, AlgSymCap));
    memcpy(reinterpret_cast<u8*>(&out) + offsetof(DEVINFO_P0, AlgSymCap),
           reinterpret_cast<const u8*>(&packed) + offsetof(DEVINFO, AlgSymCap), sizeof packed - offsetof(DEVINFO, AlgSymCap));
    memcpy(pDevInfo, &out, sizeof out);
    return SAR_OK;
}

ULONG QvSKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    // At most 33 characters are looked at: 32 pass, 33 do not. A null label gets the length error
    // too, while an empty one goes through to the token.
    if (!szLabel || strnlen(szLabel, 33) > 32) return SAR_NAMELENERR;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0) rc = XSlotChangeLabel(dev->slotId, static_cast<const char*>(szLabel));
    return SkfFinishCall("QvSKF_SetLabel", rc, &lock);
}

// Waits for the slot with the caller's timeout, where the other calls here that take the lock wait
// with kSkfForever.
ULONG QvSKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut)
{
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    const u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, ulTimeOut, &dev, &lock);
    // The slot lock outlives the call, until SKF_UnlockDev.
    if (rc == 0) lock = 0;
    return SkfFinishCall("QvSKF_LockDev", rc, &lock);
}

ULONG QvSKF_UnlockDev(DEVHANDLE hDev)
{
    u32 slotId = 0;
    u32 rc = SkfResolveHandleSlot(SkfHandleValue(hDev), &slotId);
    // The slot lookup alone does not tell which kind of object the handle names, so the type is
    // checked before the unlock.
    if (rc == 0 && SkfHandleTypeOf(SkfHandleValue(hDev)) != kSkfDev) rc = SAR_INVALIDHANDLEERR;
    if (rc == 0) rc = XSlotUnlock(slotId);
    return SkfFinishCall("QvSKF_UnlockDev", rc, nullptr);
}

// Resolves the handle without taking the slot lock here; a caller whose commands must stay
// together brackets them with QvSKF_LockDev and QvSKF_UnlockDev.
ULONG QvSKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen)
{
    u32 slotId = 0;
    u32 rc = SkfResolveDevice(SkfHandleValue(hDev), &slotId);
    if (rc == 0)
        rc = XSlotSendApdu(slotId, static_cast<const u8*>(pbCommand), static_cast<u32>(ulCommandLen),
                           static_cast<u8*>(pbData), static_cast<u32*>(pulDataLen));
    return SkfFinishCall("QvSKF_Transmit", rc, nullptr);
}

ULONG QvSKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)
{
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    // Checked after the device is acquired, so a bad handle is reported ahead of a bad buffer. A
    // length of 0 is an error, not an empty success.
    if (rc == 0 && (!pbRandom || ulRandomLen == 0)) rc = SAR_INVALIDPARAMERR;
    if (rc == 0) rc = XSlotGenRand(dev->slotId, static_cast<u8*>(pbRandom), static_cast<u32>(ulRandomLen));
    return SkfFinishCall("QvSKF_GenRandom", rc, &lock);
}

// Not exported, and called by nothing: the token's media id.
ULONG QvSKF_Ex_SetDevSn(DEVHANDLE hDev, BYTE* pbSerial, ULONG ulLen)
{
    // The length is checked before the device is touched; 32 bytes are the most, and 0 passes on
    // to the Slot layer.
    if (!pbSerial || ulLen > 32) return SAR_NAMELENERR;
    u32 lock = 0;
    BlkSkfDevTag* dev = nullptr;
    u32 rc = SkfAcquireDevice(SkfHandleValue(hDev), 1, kSkfForever, &dev, &lock);
    if (rc == 0) rc = XSlotChangeMediaId(dev->slotId, static_cast<const u8*>(pbSerial), static_cast<u32>(ulLen));
    return SkfFinishCall("QvSKF_Ex_SetDevSn", rc, &lock);
}
