// One virtual USB token on the bus: its descriptors, its interface state
// (kernel driver, claim, halted endpoints), the device side of its transport
// (HID framing B, CCID, bulk-only mass storage) over the card, the faults a
// test can arm, and its counters.  Transfers of one device run one at a time.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "VtCard.h"

namespace vt {

enum class Transport : uint8_t { kHid = 1, kCcid = 2, kScsi = 4 };
const char* TransportName(Transport t);

struct DeviceIdentity {
    uint32_t devId;
    uint16_t vendor, product;
    uint8_t port, address;
    Transport transport;
};

class Token {
public:
    Token(std::shared_ptr<Card> card, const DeviceIdentity& id);

    const DeviceIdentity& identity() const { return id_; }
    const std::string& serial() const { return card_->serial(); }
    // The device record of the bus protocol (without a leading event byte).
    Bytes Record() const;

    // Handle-level requests; `who` names the handle bus-wide.  All answer a
    // libusb code.
    int32_t KernelDriverActive(uint8_t iface);
    int32_t DetachKernelDriver(uint8_t iface);
    int32_t AttachKernelDriver(uint8_t iface);
    int32_t Claim(uint64_t who, uint8_t iface);
    int32_t Release(uint64_t who, uint8_t iface);
    void ReleaseAll(uint64_t who);
    int32_t Control(uint64_t who, uint8_t reqType, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                    uint32_t timeoutMs, const Bytes& out, Bytes* in);
    int32_t Bulk(uint64_t who, uint8_t endpoint, uint32_t length, uint32_t timeoutMs, const Bytes& out, Bytes* in,
                 uint32_t* transferred);
    int32_t ClearHalt(uint64_t who, uint8_t endpoint);

    // The token leaves the bus: every transfer from now on answers NO_DEVICE.
    void Leave();
    bool present();
    // True once when a remove-after fault has made the token leave.
    bool TakeLeaveRequest();
    // Extra milliseconds the transfer just served takes (a slow-after fault).
    unsigned SlowMs();

    std::string CountersText();
    // The card's command trace since the last call (and empties it).
    std::string TakeTrace();
    bool Fault(const std::string& kind, const std::string& arg, std::string* err);

private:
    int32_t Enter(uint64_t who, uint8_t iface, bool needClaim);
    void Interleave(uint64_t who);
    void BeginExchange(uint64_t who);
    void EndExchange() { inExchange_ = false; }
    Bytes Shape(Bytes answer);  // truncate and tamper faults

    int32_t HidSetReport(uint64_t who, const Bytes& data);
    int32_t HidGetReport(uint64_t who, Bytes* in);
    void HidQueue(const CardEvent& ev);
    void HidQueueAnswer(Bytes answer);

    // HID framing A (FAT cards, device class 1): size-coded reports, one
    // frame each, and the HID session (VtHidA.cpp).
    int32_t HidASetReport(uint64_t who, uint8_t id, const Bytes& data);
    int32_t HidAGetReport(uint64_t who, uint8_t id, uint16_t length, Bytes* in);
    CardEvent HidAKeyExchange(const Bytes& payload);
    CardEvent HidAEnciphered(const Bytes& payload);
    bool HidAWrap(const Bytes& inner, Bytes* payload);
    Bytes HidAFrame(uint8_t type, const Bytes& payload, uint16_t length);

    int32_t CcidOut(uint64_t who, const Bytes& msg);
    int32_t CcidIn(uint32_t length, uint32_t timeoutMs, std::unique_lock<std::mutex>& lk, Bytes* in);

    int32_t ScsiOut(uint64_t who, const Bytes& data);
    int32_t ScsiIn(uint32_t length, uint32_t timeoutMs, std::unique_lock<std::mutex>& lk, Bytes* in);
    void ScsiRunCommand(const Bytes& cmd);
    bool ScsiDataIn(uint32_t timeoutMs, std::unique_lock<std::mutex>& lk, Bytes* data);
    void ScsiStall() { haltIn_ = haltOut_ = true; scsiState_ = ScsiState::kCbw; }
    bool WaitFor(std::unique_lock<std::mutex>& lk, Clock::time_point until);

    std::shared_ptr<Card> card_;
    DeviceIdentity id_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool present_ = true;
    bool leaveRequested_ = false;
    bool kernelDriver_;
    uint64_t claimedBy_ = 0;
    bool haltIn_ = false, haltOut_ = false;

    // One exchange (command frames, then answer frames) at a time.
    bool inExchange_ = false;
    uint64_t exchangeOwner_ = 0;

    // HID framing B.
    Bytes hidCommand_;
    bool hidCommandActive_ = false;
    unsigned hidNextCounter_ = 0;
    std::deque<Bytes> hidReports_;
    bool hidWaitAck_ = false;

    // HID framing A: the answer waiting for the host's read, its frame type
    // (4 answer, 8 answer to reset, 32 key exchange, 36 enciphered), and the
    // HID session (id as it goes on the wire, two-key triple DES key).
    bool hidAQueued_ = false;
    CardEvent hidAEvent_;
    uint8_t hidAType_ = 4;
    bool hidALastWrapped_ = false;
    bool hidSession_ = false;
    uint8_t hidSessionId_[4] = {};
    uint8_t hidSessionKey_[16] = {};

    // CCID.
    std::deque<Bytes> ccidQueue_;

    // Mass storage (bulk-only).
    enum class ScsiState { kCbw, kDataOut, kDataIn, kCsw } scsiState_ = ScsiState::kCbw;
    uint8_t cbw_[31] = {};
    uint32_t cbwLength_ = 0;
    Bytes scsiDataOut_;
    uint32_t scsiSent_ = 0;
    bool scsiHasEvent_ = false;
    CardEvent scsiEvent_;

    // Faults.
    unsigned waitReports_ = 0;
    bool truncateArmed_ = false;
    size_t truncateTo_ = 0;
    bool tamperArmed_ = false;  // the next answer's byte tamperAt_ flipped in its lowest bit
    size_t tamperAt_ = 0;
    bool malformedArmed_ = false;
    bool stallArmed_ = false;
    long removeAfter_ = -1;
    long slowAfter_ = -1;    // transfers left before every transfer is slowed
    unsigned slowMs_ = 0;    // extra time each transfer takes once slowed
    bool slowOn_ = false;

    struct {
        uint64_t usb = 0, control = 0, bulk = 0, interleaved = 0, claimConflicts = 0, stalls = 0;
        uint64_t hidKeyExchanges = 0, hidEnciphered = 0;  // framing A's session: set-ups, commands served in it
        uint64_t kernelDetaches = 0, kernelAttaches = 0;
    } counters_;
};

}  // namespace vt
