/*
 * Answers a host's USB requests as a token would: it unwraps card commands from the transport's
 * framing, hands them to the card and wraps the card's events for the host to read. Control and
 * Bulk lock the mutex, pass Enter and then branch by transport, so the framing handlers run with
 * the lock already held. A command and its answer form an exchange owned by one handle; when
 * another handle cuts in, Interleave drops the half-done framing state. Fault arms flags and
 * countdowns that Enter, Shape and the framing code consume as transfers and answers pass.
 */
#include "VtDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vt {
namespace {

// Ceiling for a waiting read. A time-out of 0, which libusb takes as unlimited, is turned into
// this value too, so such a read still ends after two minutes.
constexpr unsigned kMaxWaitMs = 120000;
constexpr size_t kHidReport = 64;
// A 64-byte report less its three header bytes: report id, flags with counter, and data length.
constexpr size_t kHidChunk = 61;
constexpr uint8_t kHidReportId = 0x21;
// Bit 7 of an endpoint address gives the direction: set for device to host.
constexpr uint8_t kEpBulkOut = 0x01, kEpBulkIn = 0x82;
// Must stand at bytes 2 to 10 of a tagged command block; ScsiOut refuses the block otherwise.
const uint8_t kTagged[9] = {'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
const uint8_t kKeyword[5] = {'Q', 'V', 'K', 'E', 'Y'};

// Returns the left side, so an append can be used directly in a return or push_back expression, as
// ConfigDescriptor and CcidOut do.
Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first, as USB descriptors want it: 0x1234 goes out as 34 12.
void Le16(Bytes* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; i++) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The bytes are widened before shifting; otherwise a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
// Appends a 7-byte endpoint descriptor (type 5). The attribute is 2 for bulk and 3 for interrupt;
// the interval matters for the interrupt endpoints, and the bulk ones pass 0.
void Endpoint(Bytes* b, uint8_t addr, uint8_t attr, uint16_t maxPacket, uint8_t interval) {
    *b += Bytes{7, 5, addr, attr};
    Le16(b, maxPacket);
    b->push_back(interval);
}

// The parts must add up to the 18 announced in the first byte: 8 + 2 + 2 + 6. The 1, 2, 3 near the
// end are the string indexes that StringDescriptor answers for maker, product and serial number.
Bytes DeviceDescriptor(const DeviceIdentity& id) {
    Bytes d{18, 1, 0x00, 0x02, 0, 0, 0, 64};
    Le16(&d, id.vendor);
    Le16(&d, id.product);
    d += Bytes{0x00, 0x01, 1, 2, 3, 1};
    return d;
}

// Builds the interface part first, because the configuration header in front has to state the
// total length. For HID that is 9 + 9 + 9 + 7 = 34 bytes.
Bytes ConfigDescriptor(Transport t) {
    Bytes body;
    switch (t) {
    case Transport::kHid:
        // Interface class 3 is HID; the fifth byte counts the endpoints that follow and must match
        // the Endpoint calls of this case.
        body += Bytes{9, 4, 0, 0, 1, 3, 0, 0, 0};
        body += Bytes{9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x22, 0x00};
        Endpoint(&body, 0x81, 3, 64, 10);
        break;
    case Transport::kCcid: {
        body += Bytes{9, 4, 0, 0, 3, 0x0B, 0, 0, 0};
        // The class descriptor's first byte, 0x36, is its full length of 54 bytes. A field added
        // or dropped below must change it, or a host parsing by length loses its place.
        Bytes c{0x36, 0x21, 0x10, 0x01, 0, 0x07};
        Le32(&c, 2);              // dwProtocols: T=1
        Le32(&c, 4000);           // dwDefaultClock
        Le32(&c, 4000);           // dwMaximumClock
        c.push_back(0);
        Le32(&c, 10752);          // dwDataRate
        Le32(&c, 10752);          // dwMaxDataRate
        c.push_back(0);
        Le32(&c, 254);            // dwMaxIFSD
        Le32(&c, 0);              // dwSynchProtocols
        Le32(&c, 0);              // dwMechanical
        Le32(&c, 0x000200BA);     // dwFeatures: short APDU level, automatic parameters
        Le32(&c, 4112);           // dwMaxCCIDMessageLength
        c += Bytes{0xFF, 0xFF, 0, 0, 0, 1};
        body += c;
        Endpoint(&body, kEpBulkOut, 2, 64, 0);
        Endpoint(&body, kEpBulkIn, 2, 64, 0);
        Endpoint(&body, 0x83, 3, 8, 16);
        break;
    }
    case Transport::kScsi:
        // Class 8, subclass 6, protocol 0x50: mass storage with the SCSI command set over
        // bulk-only transport, which is what ScsiOut and ScsiIn speak.
        body += Bytes{9, 4, 0, 0, 2, 8, 6, 0x50, 0};
        Endpoint(&body, kEpBulkOut, 2, 512, 0);
        Endpoint(&body, kEpBulkIn, 2, 512, 0);
        break;
    }
    Bytes c{9, 2};
    // The total covers this 9-byte header as well; for mass storage 9 + 23 = 32.
    Le16(&c, static_cast<uint16_t>(9 + body.size()));
    // One interface, configuration value 1, no name string, bus powered, and 50 units of 2 mA,
    // which makes 100 mA.
    c += Bytes{1, 1, 0, 0x80, 50};
    return c += body;
}

// Index 0 lists the languages, here 0x0409 for US English. Any index other than 0, 1 and 2 yields
// the serial number.
Bytes StringDescriptor(uint8_t index, const std::string& serial) {
    if (index == 0) return Bytes{4, 3, 0x09, 0x04};
    std::string s = index == 1 ? "Quorvex" : index == 2 ? "Quorvex USBKey" : serial;
    // Characters become two bytes each in UTF-16, so a 10-character serial gives a length of 22.
    // The length is a single byte, which limits the text to 126 characters.
    Bytes d{static_cast<uint8_t>(2 + 2 * s.size()), 3};
    for (char ch : s) Le16(&d, static_cast<uint8_t>(ch));
    return d;
}

}  // namespace

const char* TransportName(Transport t) {
    switch (t) {
    case Transport::kHid: return "hid";
    case Transport::kCcid: return "ccid";
    case Transport::kScsi: return "scsi";
    }
    return "?";
}

// HID and mass storage tokens start with a kernel driver bound, so Claim answers busy until the
// host detaches it. A CCID token can be claimed at once.
Token::Token(std::shared_ptr<Card> card, const DeviceIdentity& id)
    : card_(std::move(card)), id_(id), kernelDriver_(id.transport != Transport::kCcid) {}

// Takes no lock: it reads just the identity and the serial number. The configuration descriptor
// and the serial carry a two-byte length in front, while the device descriptor has a fixed size
// and needs none.
Bytes Token::Record() const {
    Bytes r;
    Le32(&r, id_.devId);
    r += Bytes{1, id_.address, 1, id_.port, 0, 0, 0, 0, 0, 0};
    r += DeviceDescriptor(id_);
    r.push_back(1);
    Bytes c = ConfigDescriptor(id_.transport);
    Le16(&r, static_cast<uint16_t>(c.size()));
    r += c;
    Le16(&r, static_cast<uint16_t>(serial().size()));
    r.insert(r.end(), serial().begin(), serial().end());
    return r;
}

bool Token::present() {
    std::lock_guard<std::mutex> lk(mu_);
    return present_;
}

// The card loses power once, even when a remove-after fault has already taken the token away. The
// notification wakes a read sleeping in WaitFor, which then ends with a no-device error.
void Token::Leave() {
    std::lock_guard<std::mutex> lk(mu_);
    if (present_) card_->PowerLoss();
    present_ = false;
    cv_.notify_all();
}

// Stays 0 until Enter has counted slowAfter_ down. The delay is reported, not slept here, so the
// mutex is not held for its length.
unsigned Token::SlowMs() {
    std::lock_guard<std::mutex> lk(mu_);
    return slowOn_ ? slowMs_ : 0;
}

// Reads and clears under one lock, so that one removal is reported to one caller.
bool Token::TakeLeaveRequest() {
    std::lock_guard<std::mutex> lk(mu_);
    bool r = leaveRequested_;
    leaveRequested_ = false;
    return r;
}

int32_t Token::KernelDriverActive(uint8_t iface) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!present_) return kErrNoDevice;
    if (iface != 0) return kErrNotFound;
    return kernelDriver_ ? 1 : 0;
}

// A second detach finds no driver and answers not-found, as libusb does, and does not count.
int32_t Token::DetachKernelDriver(uint8_t iface) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!present_) return kErrNoDevice;
    if (iface != 0 || !kernelDriver_) return kErrNotFound;
    kernelDriver_ = false;
    counters_.kernelDetaches++;
    return 0;
}

// The driver cannot come back while a handle holds the interface. Attaching one that is already
// bound succeeds without being counted.
int32_t Token::AttachKernelDriver(uint8_t iface) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!present_) return kErrNoDevice;
    if (iface != 0 || id_.transport == Transport::kCcid) return kErrNotFound;
    if (claimedBy_) return kErrBusy;
    if (!kernelDriver_) counters_.kernelAttaches++;
    kernelDriver_ = true;
    return 0;
}

// Claiming again with the same handle succeeds. 0 in claimedBy_ means nobody, so handle numbers
// must not be 0.
int32_t Token::Claim(uint64_t who, uint8_t iface) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!present_) return kErrNoDevice;
    if (iface != 0) return kErrNotFound;
    if (claimedBy_ == who) return 0;
    if (claimedBy_) {
        // Another handle holds the device: what a missing device mutex looks like.
        counters_.claimConflicts++;
        return kErrBusy;
    }
    // The kernel driver counts as a holder too, but this refusal is not a claim conflict between
    // handles.
    if (kernelDriver_) return kErrBusy;
    claimedBy_ = who;
    return 0;
}

int32_t Token::Release(uint64_t who, uint8_t iface) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!present_) return kErrNoDevice;
    if (iface != 0 || claimedBy_ != who) return kErrNotFound;
    claimedBy_ = 0;
    return 0;
}

// Unlike Release it does not check presence, so a handle can be cleaned up after the token has
// left.
void Token::ReleaseAll(uint64_t who) {
    std::lock_guard<std::mutex> lk(mu_);
    if (claimedBy_ == who) claimedBy_ = 0;
}

// Common entry of a transfer: presence, counters, armed transfer faults, claim.
int32_t Token::Enter(uint64_t who, uint8_t iface, bool needClaim) {
    // Expects the mutex to be held by the caller.
    if (!present_) return kErrNoDevice;
    // With removeAfter_ at 2, two transfers pass and the third finds 0 and takes the token off the
    // bus. The decrement then leaves -1, which means unarmed.
    if (removeAfter_ >= 0 && removeAfter_-- == 0) {
        card_->PowerLoss();
        present_ = false;
        leaveRequested_ = true;
        cv_.notify_all();
        return kErrNoDevice;
    }
    counters_.usb++;
    card_->NoteTransfer(counters_.usb);
    // Counts like remove-after, but slowOn_ stays set: with N = 2 the third transfer and those
    // after it are slow.
    if (slowAfter_ >= 0 && slowAfter_-- == 0) slowOn_ = true;
    // Checked after the counters and before the stall, so a transfer refused for want of a claim
    // is still counted and leaves an armed stall in place.
    if (needClaim && (iface != 0 || claimedBy_ != who)) return kErrBusy;
    // A one-time stall: the halt flags are not touched, so the next transfer goes through without
    // ClearHalt.
    if (stallArmed_) {
        stallArmed_ = false;
        counters_.stalls++;
        return kErrPipe;
    }
    return 0;
}

// Resets the framing state of the transports without asking which one is in use. Halted endpoints,
// the claim and armed faults stay. The message needs exchangeOwner_ to name the old owner still,
// so it must run before BeginExchange sets the new one.
void Token::Interleave(uint64_t who) {
    counters_.interleaved++;
    fprintf(stderr, "vtoken: token %s: exchange of handle %llx broken by handle %llx\n", serial().c_str(),
            static_cast<unsigned long long>(exchangeOwner_), static_cast<unsigned long long>(who));
    hidCommand_.clear();
    hidCommandActive_ = false;
    hidReports_.clear();
    hidWaitAck_ = false;
    hidAQueued_ = false;
    ccidQueue_.clear();
    scsiState_ = ScsiState::kCbw;
    scsiHasEvent_ = false;
    inExchange_ = false;
}

// The same handle starting over is no interleaving; it simply keeps the exchange.
void Token::BeginExchange(uint64_t who) {
    if (inExchange_ && exchangeOwner_ != who) Interleave(who);
    inExchange_ = true;
    exchangeOwner_ = who;
}

// Applies one-shot faults to a real card answer. Truncation comes first: cut to 4 bytes, an answer
// with tamperAt_ 6 is left unflipped, and the tamper fault is spent all the same.
Bytes Token::Shape(Bytes answer) {
    // An answer the card reports as lost is turned into a malformed frame. Callers therefore have
    // to test malformedArmed_ after calling Shape, not before.
    if (card_->TakeAnswerLost()) malformedArmed_ = true;
    if (truncateArmed_) {
        truncateArmed_ = false;
        if (answer.size() > truncateTo_) answer.resize(truncateTo_);
    }
    if (tamperArmed_) {
        tamperArmed_ = false;
        if (tamperAt_ < answer.size()) answer[tamperAt_] ^= 0x01;
    }
    return answer;
}

// Sleeps with the mutex released and may return early, so callers check their deadline again. The
// result tells whether the token is still on the bus.
bool Token::WaitFor(std::unique_lock<std::mutex>& lk, Clock::time_point until) {
    cv_.wait_until(lk, until);
    return present_;
}

int32_t Token::Control(uint64_t who, uint8_t reqType, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                       uint32_t /*timeoutMs*/, const Bytes& out, Bytes* in) {
    std::unique_lock<std::mutex> lk(mu_);
    counters_.control++;
    // Reading descriptors is allowed without a claim, as a host does it before opening the
    // interface. That also keeps Enter from taking the index, a language id for strings, as an
    // interface number.
    bool standard = reqType == 0x80 && req == 6;
    if (int32_t r = Enter(who, static_cast<uint8_t>(index), !standard)) return r;
    if (standard) {
        Bytes d;
        // The high byte of the value is the descriptor type, the low byte the string index.
        switch (value >> 8) {
        case 1: d = DeviceDescriptor(id_); break;
        case 2: d = ConfigDescriptor(id_.transport); break;
        case 3: d = StringDescriptor(static_cast<uint8_t>(value), serial()); break;
        default: return kErrPipe;
        }
        // A short answer is normal: hosts first read 9 bytes of the configuration to learn its
        // total length and then ask again.
        if (d.size() > length) d.resize(length);
        *in = d;
        return static_cast<int32_t>(d.size());
    }
    if (id_.transport != Transport::kHid) return kErrPipe;
    // The card family picks the HID framing: FAT cards use framing A, where the report id varies,
    // the others framing B with the one fixed id below.
    if (card_->family() == Family::kFat) {
        if (reqType == 0x21 && req == 0x09 && (value >> 8) == 3 && out.size() == length)
            return HidASetReport(who, static_cast<uint8_t>(value), out);
        if (reqType == 0xA1 && req == 0x01 && (value >> 8) == 3) return HidAGetReport(who, static_cast<uint8_t>(value), length, in);
        return kErrPipe;
    }
    // 0x09 is SET_REPORT, and 3 in the high byte of the value means a feature report.
    if (reqType == 0x21 && req == 0x09 && value == (0x0300 | kHidReportId) && length == kHidReport)
        return HidSetReport(who, out);
    if (reqType == 0xA1 && req == 0x01 && value == (0x0300 | kHidReportId) && length == kHidReport)
        return HidGetReport(who, in);
    return kErrPipe;
}

int32_t Token::Bulk(uint64_t who, uint8_t endpoint, uint32_t length, uint32_t timeoutMs, const Bytes& out, Bytes* in,
                    uint32_t* transferred) {
    std::unique_lock<std::mutex> lk(mu_);
    counters_.bulk++;
    *transferred = 0;
    if (int32_t r = Enter(who, 0, true)) return r;
    if (id_.transport == Transport::kHid || (endpoint != kEpBulkOut && endpoint != kEpBulkIn)) return kErrPipe;
    if (endpoint == kEpBulkOut) {
        // A halted endpoint keeps refusing until the host clears it with ClearHalt.
        if (haltOut_) return kErrPipe;
        int32_t r = id_.transport == Transport::kCcid ? CcidOut(who, out) : ScsiOut(who, out);
        if (r == 0) *transferred = static_cast<uint32_t>(out.size());
        return r;
    }
    if (haltIn_) return kErrPipe;
    // Writes check ownership in the framing code; for reads it happens here, so that one handle
    // does not pick up another's answer.
    if (inExchange_ && exchangeOwner_ != who) Interleave(who);
    // The lock object goes along because these reads can sleep and must release the mutex while
    // they do.
    int32_t r = id_.transport == Transport::kCcid ? CcidIn(length, timeoutMs, lk, in) : ScsiIn(length, timeoutMs, lk, in);
    if (r == 0) *transferred = static_cast<uint32_t>(in->size());
    return r;
}

// Clears one direction per call, whereas a framing error halts both, so the host has to clear
// both. Endpoint 0 is accepted without effect.
int32_t Token::ClearHalt(uint64_t who, uint8_t endpoint) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!present_) return kErrNoDevice;
    if (claimedBy_ != who) return kErrBusy;
    if (endpoint == kEpBulkOut && id_.transport != Transport::kHid)
        haltOut_ = false;
    else if (endpoint == kEpBulkIn && id_.transport != Transport::kHid)
        haltIn_ = false;
    else if (endpoint != 0)
        return kErrNotFound;
    return 0;
}

// ---- HID framing B: 64-byte feature reports with id 0x21

int32_t Token::HidSetReport(uint64_t who, const Bytes& r) {
    // Byte 1 holds 0x20 when more reports follow, or 0 in the last one, plus a 4-bit counter; byte
    // 2 is the data length. A 130-byte command comes as 61, 61 and 8 bytes with byte 1 at 0x20,
    // 0x21 and 0x02.
    if (r.size() != kHidReport || r[0] != kHidReportId || r[2] > kHidChunk || ((r[1] & 0xF0) != 0 && (r[1] & 0xF0) != 0x20)) {
        hidCommandActive_ = false;
        return kErrPipe;
    }
    unsigned counter = r[1] & 0x0F;
    bool more = (r[1] & 0xF0) == 0x20;
    size_t len = r[2];
    // An empty final report normally means power on. After a wait report it is an acknowledgement
    // instead, and must not reset the card or drop the queued answer.
    if (!hidCommandActive_ && !more && len == 0 && counter == 0 && hidWaitAck_) {
        hidWaitAck_ = false;  // the host's nudge after a wait report
        return static_cast<int32_t>(kHidReport);
    }
    hidWaitAck_ = false;
    if (hidCommandActive_ && exchangeOwner_ != who) Interleave(who);  // drops the partial command
    if (!hidCommandActive_) {
        BeginExchange(who);
        if (counter != 0) return kErrPipe;
        hidCommand_.clear();
        hidReports_.clear();
        hidCommandActive_ = true;
    } else {
        // A report out of sequence discards the command; the host has to begin again at counter 0.
        if (counter != hidNextCounter_) {
            hidCommandActive_ = false;
            return kErrPipe;
        }
    }
    hidCommand_.insert(hidCommand_.end(), r.begin() + 3, r.begin() + 3 + len);
    // The counter has four bits, so 15 is followed by 0.
    hidNextCounter_ = (counter + 1) & 0x0F;
    if (more) return static_cast<int32_t>(kHidReport);
    hidCommandActive_ = false;
    // A complete command without data asks for power on, and its answer is queued like any other.
    if (hidCommand_.empty())
        HidQueueAnswer(card_->PowerOn());
    else
        HidQueue(card_->Command(hidCommand_));
    return static_cast<int32_t>(kHidReport);
}

// Busy and progress both use 0xC3 and differ in the length byte: 0 for busy, 1 with the code
// behind it for progress. They bypass Shape, so armed answer faults wait for the real answer.
void Token::HidQueue(const CardEvent& ev) {
    Bytes rep(kHidReport, 0);
    rep[0] = kHidReportId;
    switch (ev.kind) {
    case CardEvent::kBusy:
        rep[1] = 0xC3;
        hidReports_.push_back(rep);
        break;
    case CardEvent::kProgress:
        rep[1] = 0xC3;
        rep[2] = 1;
        rep[3] = ev.code;
        hidReports_.push_back(rep);
        break;
    case CardEvent::kAnswer:
        HidQueueAnswer(ev.answer);
        break;
    }
}

void Token::HidQueueAnswer(Bytes answer) {
    // Wait reports go ahead of the answer and use up the whole armed count.
    for (; waitReports_ > 0; waitReports_--) {
        Bytes w(kHidReport, 0);
        w[0] = kHidReportId;
        w[1] = 0xC4;
        hidReports_.push_back(w);
    }
    answer = Shape(std::move(answer));
    size_t off = 0;
    unsigned counter = 0;
    // Runs at least once, so an empty answer still gives one report with length 0. An answer of
    // 100 bytes becomes 61 and 39, with byte 1 at 0x20 and then 0x01.
    do {
        size_t n = std::min(kHidChunk, answer.size() - off);
        Bytes rep(kHidReport, 0);
        rep[0] = kHidReportId;
        bool more = answer.size() - off > kHidChunk;
        rep[1] = static_cast<uint8_t>((counter & 0x0F) | (more ? 0x20 : 0));
        rep[2] = static_cast<uint8_t>(n);
        std::copy(answer.begin() + off, answer.begin() + off + n, rep.begin() + 3);
        hidReports_.push_back(rep);
        off += n;
        counter++;
    } while (off < answer.size());
    if (malformedArmed_) {
        malformedArmed_ = false;
        // Spoils the report id of the first report queued, which is a wait report if any were
        // armed.
        hidReports_.front()[0] = 0x20;
    }
}

int32_t Token::HidGetReport(uint64_t who, Bytes* in) {
    if (inExchange_ && exchangeOwner_ != who) Interleave(who);
    // The partial command is given up, so the next report has to start a new one.
    if (hidCommandActive_) {  // reading before the command is complete
        hidCommandActive_ = false;
        return kErrPipe;
    }
    if (hidReports_.empty()) {
        // Nothing due: this read is the host's control command.
        BeginExchange(who);
        // Puts at least one report in the queue for each event kind, which the front() below
        // depends on.
        HidQueue(card_->Collect());
    }
    *in = hidReports_.front();
    hidReports_.pop_front();
    // Lets HidSetReport take the host's next empty report as an acknowledgement.
    if ((*in)[1] == 0xC4) hidWaitAck_ = true;
    if (hidReports_.empty()) EndExchange();
    return static_cast<int32_t>(kHidReport);
}

// ---- CCID: PC_to_RDR_XfrBlock / RDR_to_PC_DataBlock

int32_t Token::CcidOut(uint64_t who, const Bytes& m) {
    // A message is a 10-byte header plus data: type, little-endian data length, slot, sequence
    // number. A wrong length halts both endpoints.
    if (m.size() < 10 || GetLe32(&m[1]) != m.size() - 10) {
        haltIn_ = haltOut_ = true;
        return kErrPipe;
    }
    BeginExchange(who);
    // An answer the host did not fetch is dropped, so a new command is not met with an old reply.
    ccidQueue_.clear();
    uint8_t seq = m[6];
    Bytes data;
    uint8_t type = 0x80;
    // 0x62 is power on, 0x6F carries a command for the card.
    if (m[0] == 0x62) {
        data = Shape(card_->PowerOn());
    } else if (m[0] == 0x6F) {
        CardEvent ev = card_->Command(Bytes(m.begin() + 10, m.end()));
        // CCID has no frame of its own here for busy or progress, so both travel as status words:
        // 9060 for busy, 90 with the code as low byte for progress.
        if (ev.kind == CardEvent::kBusy)
            data = Sw(0x9060);
        else if (ev.kind == CardEvent::kProgress)
            data = Sw(static_cast<uint16_t>(0x9000 | ev.code));
        else
            data = Shape(std::move(ev.answer));
    } else {
        Bytes st{0x81, 0, 0, 0, 0, 0, seq, 0x40, 0x00, 0};  // RDR_to_PC_SlotStatus: command not supported
        ccidQueue_.push_back(st);
        return 0;
    }
    // Tested after Shape, which may have armed it. The reply then carries the slot status type
    // 0x81 in place of the data block type 0x80.
    if (malformedArmed_) {
        malformedArmed_ = false;
        type = 0x81;
    }
    Bytes r{type};
    Le32(&r, static_cast<uint32_t>(data.size()));
    // The sequence number is echoed so that the host can match the reply to its request.
    r += Bytes{0, seq, 0, 0, 0};
    ccidQueue_.push_back(r += data);
    return 0;
}

int32_t Token::CcidIn(uint32_t length, uint32_t timeoutMs, std::unique_lock<std::mutex>& lk, Bytes* in) {
    if (ccidQueue_.empty()) {
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs ? std::min(timeoutMs, kMaxWaitMs) : kMaxWaitMs);
        while (ccidQueue_.empty()) {
            if (!WaitFor(lk, until)) return kErrNoDevice;
            if (Clock::now() >= until) return kErrTimeout;
        }
    }
    // The message stays queued, so a read with a larger buffer can still fetch it.
    if (ccidQueue_.front().size() > length) return kErrOverflow;
    *in = ccidQueue_.front();
    ccidQueue_.pop_front();
    EndExchange();
    return 0;
}

// ---- Mass storage, bulk-only: CBW, data, CSW

int32_t Token::ScsiOut(uint64_t who, const Bytes& d) {
    if (scsiState_ == ScsiState::kDataOut) {
        // Interleave puts the state back to expecting a CBW, and the bytes just received are then
        // examined as one below.
        if (exchangeOwner_ != who) Interleave(who);
        else {
            scsiDataOut_.insert(scsiDataOut_.end(), d.begin(), d.end());
            // The data may arrive in several transfers, but not exceed the length announced in the
            // CBW. The command runs when the last byte is in.
            if (scsiDataOut_.size() > cbwLength_) {
                ScsiStall();
                return kErrPipe;
            }
            if (scsiDataOut_.size() == cbwLength_) {
                ScsiRunCommand(scsiDataOut_);
                scsiState_ = ScsiState::kCsw;
            }
            return 0;
        }
    }
    // Expecting a CBW.
    if (scsiState_ != ScsiState::kCbw && scsiState_ != ScsiState::kDataOut) {
        if (exchangeOwner_ != who) Interleave(who);
    }
    // A valid CBW has 31 bytes, the signature, unit 0 and a command block of 1 to 16 bytes.
    if (d.size() != 31 || memcmp(d.data(), "USBC", 4) != 0 || d[13] != 0 || d[14] == 0 || d[14] > 16) {
        ScsiStall();
        return kErrPipe;
    }
    BeginExchange(who);
    memcpy(cbw_, d.data(), 31);
    cbwLength_ = GetLe32(&d[8]);
    const uint8_t* cb = &d[15];
    bool dataIn = (d[12] & 0x80) != 0;
    bool tagged = cb[0] == 0xFE && (cb[1] == 0x01 || cb[1] == 0x02) && memcmp(cb + 2, kTagged, 9) == 0;
    bool taggedAtr = cb[0] == 0xFE && cb[1] == 0xFF;
    // The sub-code 4 sends a command, 0xC0 fetches its answer and 8 asks for the answer to reset.
    bool keyword = cb[0] == 0xFF && memcmp(cb + 1, kKeyword, 5) == 0 && (cb[6] == 4 || cb[6] == 0xC0 || cb[6] == 8);
    if (!tagged && !taggedAtr && !keyword) {
        ScsiStall();
        return kErrPipe;
    }
    bool wantsOut = (tagged && cb[1] == 0x01) || (keyword && cb[6] == 4);
    if (wantsOut) {
        // The card command travels in the data stage, so the direction must be host to device and
        // the length above 0.
        if (dataIn || cbwLength_ == 0) {
            ScsiStall();
            return kErrPipe;
        }
        scsiDataOut_.clear();
        scsiState_ = ScsiState::kDataOut;
    } else {
        scsiState_ = ScsiState::kDataIn;
    }
    scsiSent_ = 0;
    return 0;
}

// The card's event is kept for a later CBW that reads it; the CSW of this one does not carry the
// card's result.
void Token::ScsiRunCommand(const Bytes& data) {
    const uint8_t* cb = &cbw_[15];
    Bytes cmd;
    if (cb[0] == 0xFE) {  // tagged: 12 LL LL command
        // The length is big-endian and must cover the rest exactly: 12 00 05 and five bytes, eight
        // in all. A mismatch is answered with status 6700 rather than a stall.
        if (data.size() < 3 || data[0] != 0x12 || Be16(&data[1]) != data.size() - 3) {
            scsiHasEvent_ = true;
            scsiEvent_ = CardEvent{CardEvent::kAnswer, Sw(0x6700), 0};
            return;
        }
        cmd.assign(data.begin() + 3, data.end());
    } else {
        cmd = data;
    }
    scsiEvent_ = card_->Command(cmd);
    scsiHasEvent_ = true;
}

// The data-in stage of the current CBW.
bool Token::ScsiDataIn(uint32_t timeoutMs, std::unique_lock<std::mutex>& lk, Bytes* out) {
    const uint8_t* cb = &cbw_[15];
    bool tagged = cb[0] == 0xFE;
    bool atr = tagged ? cb[1] == 0xFF : cb[6] == 8;
    Bytes answer;
    if (atr) {
        answer = card_->PowerOn();
    } else {
        CardEvent ev;
        // The first read takes the event saved by ScsiRunCommand; later reads ask the card again.
        if (scsiHasEvent_) {
            ev = std::move(scsiEvent_);
            scsiHasEvent_ = false;
        } else {
            ev = card_->Collect();
        }
        if (tagged) {
            // The tagged exchange has no busy answer: the read waits.
            Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs ? std::min(timeoutMs, kMaxWaitMs) : kMaxWaitMs);
            while (ev.kind == CardEvent::kBusy) {
                // Sleeps in steps of 20 ms at most with the mutex released, then polls the card,
                // until it has something or the deadline passes.
                if (!WaitFor(lk, std::min(until, Clock::now() + std::chrono::milliseconds(20)))) return false;
                if (Clock::now() >= until) return false;
                ev = card_->Collect();
            }
        }
        // Reached by the keyword exchange alone, as the tagged one has waited above. It reports
        // busy in a 10-byte block and leaves the repeat to the host.
        if (ev.kind == CardEvent::kBusy) {
            *out = Bytes{0x01, 0x00, 0, 0, 0, 0x03, 0x0A, 0x60, 0, 0};
            return true;
        }
        if (ev.kind == CardEvent::kProgress) {
            if (tagged)
                answer = Sw(static_cast<uint16_t>(0x9000 | ev.code));
            else {
                *out = Bytes{0x01, 0x00, 0, 0, 0, 0x00, ev.code, 0x00, 0, 0};
                return true;
            }
        } else {
            answer = std::move(ev.answer);
        }
    }
    answer = Shape(std::move(answer));
    // Read after Shape, since Shape can arm it.
    bool broken = malformedArmed_;
    malformedArmed_ = false;
    if (tagged) {
        *out = Bytes{static_cast<uint8_t>(broken ? 0x13 : 0x12), static_cast<uint8_t>(answer.size() >> 8),
                     static_cast<uint8_t>(answer.size())};
    } else if (atr) {
        out->clear();
    } else {
        // The malformed fault overstates the length by 100: a 20-byte answer claims 120.
        size_t l = answer.size() + (broken ? 100 : 0);
        *out = Bytes{static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
    }
    out->insert(out->end(), answer.begin(), answer.end());
    return true;
}

int32_t Token::ScsiIn(uint32_t length, uint32_t timeoutMs, std::unique_lock<std::mutex>& lk, Bytes* in) {
    if (scsiState_ == ScsiState::kDataIn) {
        Bytes data;
        if (!ScsiDataIn(timeoutMs, lk, &data)) {
            if (!present_) return kErrNoDevice;
            return kErrTimeout;  // the CBW stays current; the host may read again
        }
        // The device may not send more than the CBW asked for; a CBW length of 0 leaves the data
        // uncut.
        if (cbwLength_ && data.size() > cbwLength_) data.resize(cbwLength_);
        if (data.size() > length) {
            ScsiStall();
            return kErrOverflow;
        }
        scsiSent_ = static_cast<uint32_t>(data.size());
        *in = std::move(data);
        scsiState_ = ScsiState::kCsw;
        return 0;
    }
    if (scsiState_ == ScsiState::kCsw) {
        // The state is left alone, so the host can read the CSW again with enough room.
        if (length < 13) return kErrOverflow;
        Bytes csw{'U', 'S', 'B', 'S', cbw_[4], cbw_[5], cbw_[6], cbw_[7]};
        // The residue is what was asked for less what was sent: 512 asked and 20 sent leaves 492.
        // The tag copied above ties the CSW to its CBW.
        Le32(&csw, cbwLength_ > scsiSent_ ? cbwLength_ - scsiSent_ : 0);
        csw.push_back(0);
        *in = csw;
        scsiState_ = ScsiState::kCbw;
        EndExchange();
        return 0;
    }
    // Nothing to send: the read runs into its time-out.
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs ? std::min(timeoutMs, kMaxWaitMs) : kMaxWaitMs);
    // The clock is checked again because a wait can end early without the token having left.
    while (Clock::now() < until)
        if (!WaitFor(lk, until)) return kErrNoDevice;
    return kErrTimeout;
}

// ---- Control: counters and faults

std::string Token::CountersText() {
    // One name and value per line, taken under the lock so that the numbers belong to the same
    // moment. The card family adds its own lines at the end.
    std::lock_guard<std::mutex> lk(mu_);
    const CardCounters& c = card_->counters();
    std::ostringstream os;
    os << "usb_transfers " << counters_.usb << "\n"
       << "control_transfers " << counters_.control << "\n"
       << "bulk_transfers " << counters_.bulk << "\n"
       << "commands " << c.commands << "\n"
       << "control_commands " << c.controlCommands << "\n"
       << "power_on " << c.powerOn << "\n"
       << "secure_setups " << c.secureSetups << "\n"
       << "wrapped_commands " << c.wrappedCommands << "\n"
       << "interleaved " << counters_.interleaved << "\n"
       << "hid_key_exchanges " << counters_.hidKeyExchanges << "\n"
       << "hid_enciphered " << counters_.hidEnciphered << "\n"
       << "claim_conflicts " << counters_.claimConflicts << "\n"
       << "stalls " << counters_.stalls << "\n"
       << "kernel_driver " << (kernelDriver_ ? 1 : 0) << "\n"
       << "kernel_detaches " << counters_.kernelDetaches << "\n"
       << "kernel_attaches " << counters_.kernelAttaches << "\n"
       << "plain_secrets " << card_->plainSecrets() << "\n"
       << card_->FamilyCountersText();
    return os.str();
}

std::string Token::TakeTrace() {
    std::lock_guard<std::mutex> lk(mu_);
    return card_->TakeTrace();
}

bool Token::Fault(const std::string& kind, const std::string& arg, std::string* err) {
    // An empty argument selects the default. Otherwise the whole text must be a number within the
    // limit; a leading minus is refused because strtoul would wrap it into a large positive value.
    auto number = [&](unsigned long def, unsigned long max, int base, unsigned long* v) {
        if (arg.empty()) {
            *v = def;
            return true;
        }
        char* end = nullptr;
        errno = 0;
        *v = strtoul(arg.c_str(), &end, base);
        if (errno || *end || arg[0] == '-' || *v > max) {
            *err = "bad argument for " + kind + ": " + arg;
            return false;
        }
        return true;
    };
    std::lock_guard<std::mutex> lk(mu_);
    unsigned long v = 0;
    if (kind == "busy") {
        if (!number(1, 100000, 10, &v)) return false;
        card_->ArmBusy(static_cast<unsigned>(v));
    } else if (kind == "wait") {
        if (!number(1, 100, 10, &v)) return false;
        waitReports_ = static_cast<unsigned>(v);
    } else if (kind == "status") {
        // Has no default, so the empty argument is caught before number would accept it as 0.
        if (arg.empty() || !number(0, 0xFFFF, 16, &v)) {
            if (arg.empty()) *err = "status needs a status word";
            return false;
        }
        card_->ArmStatus(static_cast<uint16_t>(v));
    } else if (kind == "status-after") {
        // CLAINS:SW, both hexadecimal.
        unsigned long header = 0, sw = 0;
        char* end = nullptr;
        errno = 0;
        header = strtoul(arg.c_str(), &end, 16);
        // The number must end at the colon: 00A4:6A82 gives header 0x00A4 and status 0x6A82.
        // Nothing is armed until both halves have passed.
        const bool headerOk = !errno && end != arg.c_str() && *end == ':' && arg[0] != '-' && header <= 0xFFFF;
        if (headerOk) {
            const char* swText = end + 1;
            sw = strtoul(swText, &end, 16);
            if (!errno && end != swText && !*end && *swText != '-' && sw <= 0xFFFF) {
                card_->ArmStatusAfter(static_cast<uint16_t>(header), static_cast<uint16_t>(sw));
                return true;
            }
        }
        *err = "bad argument for status-after (CLAINS:SW): " + arg;
        return false;
    } else if (kind == "truncate") {
        if (!number(1, 65535, 10, &v)) return false;
        truncateArmed_ = true;
        truncateTo_ = v;
    } else if (kind == "tamper") {
        if (!number(0, 65535, 10, &v)) return false;
        tamperArmed_ = true;
        tamperAt_ = v;
    } else if (kind == "malformed") {
        malformedArmed_ = true;
    } else if (kind == "lose-session") {
        // The HID session ends together with the card's sessions, so the host has to set up both
        // anew.
        card_->LoseSessions();
        hidSession_ = false;
    } else if (kind == "remove-after") {
        if (!number(0, 1000000, 10, &v)) return false;
        removeAfter_ = static_cast<long>(v);
    } else if (kind == "slow-after") {
        // N:MS -- after N more transfers, every transfer takes MS longer.
        auto whole = [](const std::string& t, unsigned long max, unsigned long* out) {
            char* e = nullptr;
            errno = 0;
            *out = strtoul(t.c_str(), &e, 10);
            return !t.empty() && t[0] != '-' && !errno && !*e && *out <= max;
        };
        const size_t colon = arg.find(':');
        unsigned long n = 0;
        // Both halves must be plain numbers, and a delay of 0 is refused because it would slow
        // nothing.
        if (colon == std::string::npos || !whole(arg.substr(0, colon), 1000000, &n) ||
            !whole(arg.substr(colon + 1), 60000, &v) || v == 0) {
            *err = "bad argument for slow-after (N:MS): " + arg;
            return false;
        }
        slowAfter_ = static_cast<long>(n);
        slowMs_ = static_cast<unsigned>(v);
        // Ends a slowdown already running, so the new count begins at normal speed.
        slowOn_ = false;
    } else if (kind == "trace-transfers") {
        if (arg != "on" && arg != "off") {
            *err = "bad argument for trace-transfers (on or off): " + arg;
            return false;
        }
        card_->TraceTransfers(arg == "on");
    } else if (kind == "stall") {
        stallArmed_ = true;
    } else if (kind == "slow-write") {
        if (!number(1000, 600000, 10, &v)) return false;
        card_->ArmSlowWrite(static_cast<unsigned>(v));
    } else if (kind == "defer-writes") {
        if (arg != "on" && arg != "off") {
            *err = "bad argument for defer-writes (on or off): " + arg;
            return false;
        }
        // Switching can fail when the card state cannot be saved, and the caller then gets an
        // error.
        if (!card_->DeferStateWrites(arg == "on")) {
            *err = "cannot save the card state";
            return false;
        }
    } else if (kind == "clear") {
        // Disarms the faults kept here and in the card. Halted endpoints and the claim stay as
        // they are.
        card_->ClearFaults();
        waitReports_ = 0;
        truncateArmed_ = tamperArmed_ = malformedArmed_ = stallArmed_ = false;
        removeAfter_ = -1;
        slowAfter_ = -1;
        slowOn_ = false;
    } else {
        // Kinds not known here go to the card, still under the lock, and its verdict is returned
        // as it is.
        return card_->Control(kind, arg, err);  // the card's own settings
    }
    return true;
}

}  // namespace vt
