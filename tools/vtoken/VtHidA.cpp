// HID framing A, the device side (tokens of device class 1, the FAT cards):
// one frame per feature report, the report id coding the report's size.
//   frame: report id, pad count p, frame type, payload, p zero bytes
//   types: 4 plain command / answer, 8 answer to reset, 32 HID session key
//   exchange, 36 enciphered command / answer.
// The host reads the answer with the report id of the last answer it read
// (51 at first); a status frame (type byte 0) says busy (byte 7 0x60) or
// gives a progress or token error code (byte 7 0x00, the code in byte 6).
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "VtDevice.h"
#include "VtGmCrypto.h"

namespace vt {
namespace {

constexpr uint32_t kDes2Key = 0x80000200;  // two-key triple DES, the HID session cipher
constexpr uint8_t kTypeCommand = 4, kTypeReset = 8, kTypeKeyExchange = 32, kTypeEnciphered = 36;

size_t ReportSize(unsigned id) {
    if (id <= 34) return 8 * id;
    if (id <= 38) return 64 * id - 1904;
    if (id <= 42) return 128 * id - 4336;
    return 256 * id - 9712;
}

// The smallest report that holds n payload bytes and its three header bytes.
size_t ReportFor(size_t n, unsigned* id) {
    for (unsigned k = 1; k <= 255; k++)
        if (ReportSize(k) >= n + 3) {
            *id = k;
            return ReportSize(k);
        }
    *id = 0;
    return 0;
}

// The largest report no longer than the host's read.
size_t LargestWithin(size_t length) {
    for (unsigned k = 255; k >= 1; k--)
        if (ReportSize(k) <= length) return ReportSize(k);
    return 0;
}

}  // namespace

Bytes Token::HidAFrame(uint8_t type, const Bytes& given, uint16_t length) {
    unsigned id = 0;
    // No report holds more than 55,565 payload bytes (the card's answers
    // stay far below): a card error in a plain frame instead.
    const Bytes error = Sw(0x6F00);
    size_t size = ReportFor(given.size(), &id);
    const Bytes& payload = size ? given : error;
    if (!size) {
        type = 4;
        size = ReportFor(payload.size(), &id);
    }
    // A frame larger than the host's read is cut as USB would cut it (only
    // answers to reset and key exchanges can be: the others go in pieces).
    Bytes f(size, 0);
    f[0] = static_cast<uint8_t>(id);
    f[1] = static_cast<uint8_t>(size - payload.size() - 3);
    f[2] = type;
    std::copy(payload.begin(), payload.end(), f.begin() + 3);
    if (malformedArmed_) {
        malformedArmed_ = false;
        f[1] = 0xFF;  // a pad count larger than the report allows
    }
    if (f.size() > length) f.resize(length);
    return f;
}

int32_t Token::HidASetReport(uint64_t who, uint8_t id, const Bytes& r) {
    const size_t size = ReportSize(id);
    if (id == 0 || r.size() != size || r[0] != id || static_cast<size_t>(r[1]) + 3 > size) return kErrPipe;
    const uint8_t type = r[2];
    Bytes payload(r.begin() + 3, r.end() - r[1]);
    BeginExchange(who);
    hidAQueued_ = false;
    switch (type) {
    case kTypeReset:
        hidAEvent_ = CardEvent{CardEvent::kAnswer, card_->PowerOn(), 0};
        hidAType_ = kTypeReset;
        break;
    case kTypeCommand:
        hidALastWrapped_ = false;
        hidAEvent_ = card_->Command(payload);
        hidAType_ = kTypeCommand;
        break;
    case kTypeKeyExchange:
        hidAEvent_ = HidAKeyExchange(payload);
        break;
    case kTypeEnciphered:
        hidAEvent_ = HidAEnciphered(payload);
        break;
    default:
        EndExchange();
        return kErrPipe;
    }
    OPENSSL_cleanse(payload.data(), payload.size());
    hidAQueued_ = true;
    return static_cast<int32_t>(size);
}

// Type 32: payload 00 and the host's 1024-bit modulus (exponent 65537).  The
// answer: 00 and the 128-byte RSA PKCS#1 v1.5 encryption of the session id
// (4 bytes) and key (16 bytes), so that the host's raw private operation
// finds them in bytes 108..127.  A new exchange replaces the session.
CardEvent Token::HidAKeyExchange(const Bytes& p) {
    hidAType_ = kTypeCommand;
    if (p.size() != 129 || p[0] != 0) return CardEvent{CardEvent::kAnswer, Sw(0x6700), 0};
    PKey host = RsaFromPublic(Bytes(p.begin() + 1, p.end()), Bytes{0x01, 0x00, 0x01});
    if (!host || EVP_PKEY_get_bits(host.get()) != 1024) return CardEvent{CardEvent::kAnswer, Sw(0x6A80), 0};
    uint8_t secret[20];
    Bytes cipher;
    bool ok = RandomBytes(secret, sizeof secret) && RsaEncryptPkcs1(host.get(), Bytes(secret, secret + 20), &cipher) &&
              cipher.size() == 128;
    if (ok) {
        memcpy(hidSessionId_, secret, 4);
        memcpy(hidSessionKey_, secret + 4, 16);
        hidSession_ = true;
        counters_.hidKeyExchanges++;
    }
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) return CardEvent{CardEvent::kAnswer, Sw(0x6F00), 0};
    hidAType_ = kTypeKeyExchange;
    Bytes answer{0x00};
    answer.insert(answer.end(), cipher.begin(), cipher.end());
    return CardEvent{CardEvent::kAnswer, answer, 0};
}

// Type 36: g, session id, then the command with 80 and g - 1 zeros,
// enciphered (two-key triple DES, ECB).  An unknown session answers 6FFB
// in a plain frame; a body that is not whole blocks or not padded 6988.
CardEvent Token::HidAEnciphered(const Bytes& p) {
    hidAType_ = kTypeCommand;
    if (!hidSession_ || p.size() < 5 || memcmp(&p[1], hidSessionId_, 4) != 0)
        return CardEvent{CardEvent::kAnswer, Sw(0x6FFB), 0};
    hidAType_ = kTypeEnciphered;
    hidALastWrapped_ = true;
    const size_t g = p[0];
    Bytes plain;
    if (p.size() == 5 || (p.size() - 5) % 8 || g >= 8 ||
        !SymmRun(kDes2Key, false, false, Bytes(hidSessionKey_, hidSessionKey_ + 16), nullptr,
                 Bytes(p.begin() + 5, p.end()), &plain))
        return CardEvent{CardEvent::kAnswer, Sw(0x6988), 0};
    if (g) {
        const size_t at = plain.size() - g;
        if (plain[at] != 0x80 || !std::all_of(plain.begin() + static_cast<long>(at) + 1, plain.end(),
                                             [](uint8_t x) { return x == 0; })) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return CardEvent{CardEvent::kAnswer, Sw(0x6988), 0};
        }
        plain.resize(at);
    }
    counters_.hidEnciphered++;
    CardEvent ev = card_->Command(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return ev;
}

// g, session id, then the answer with 80 and g - 1 zeros, enciphered.
bool Token::HidAWrap(const Bytes& inner, Bytes* payload) {
    const size_t g = (8 - inner.size() % 8) % 8;
    Bytes plain = inner;
    if (g) {
        plain.push_back(0x80);
        plain.resize(inner.size() + g, 0);
    }
    Bytes cipher;
    bool ok = SymmRun(kDes2Key, false, true, Bytes(hidSessionKey_, hidSessionKey_ + 16), nullptr, plain, &cipher);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) return false;
    *payload = Bytes{static_cast<uint8_t>(g)};
    payload->insert(payload->end(), hidSessionId_, hidSessionId_ + 4);
    payload->insert(payload->end(), cipher.begin(), cipher.end());
    return true;
}

int32_t Token::HidAGetReport(uint64_t who, uint8_t id, uint16_t length, Bytes* in) {
    if (inExchange_ && exchangeOwner_ != who) Interleave(who);
    if (id == 0 || length < 8) return kErrPipe;
    CardEvent ev;
    uint8_t type;
    if (hidAQueued_) {
        ev = std::move(hidAEvent_);
        type = hidAType_;
        hidAQueued_ = false;
    } else {
        // Nothing due: this read is the host's control command.
        BeginExchange(who);
        ev = card_->Collect();
        type = hidALastWrapped_ ? kTypeEnciphered : kTypeCommand;
    }
    if (ev.kind != CardEvent::kAnswer) {
        // A status frame in the report the host reads: busy (wait 2 x 5 ms)
        // or a progress / token error code.  The exchange goes on.
        Bytes f(std::min<size_t>(length, std::max<size_t>(ReportSize(id), 8)), 0);
        f[0] = id;
        if (ev.kind == CardEvent::kBusy) {
            f[5] = 3;
            f[6] = 2;
            f[7] = 0x60;
        } else {
            f[6] = ev.code;
            f[7] = 0x00;
        }
        *in = std::move(f);
        return static_cast<int32_t>(in->size());
    }
    // An answer larger than the report the host reads goes in pieces: the
    // first with 61xx, the rest through GET RESPONSE (see PROTOCOL.md 4).
    const size_t room = LargestWithin(length);
    Bytes payload;
    if (type == kTypeEnciphered) {
        if (room >= 16) ev.answer = card_->Reslice(std::move(ev.answer), (room - 8) / 8 * 8);
        ev.answer = Shape(std::move(ev.answer));
        if (!HidAWrap(ev.answer, &payload)) payload = Sw(0x6F00), type = kTypeCommand;
    } else {
        if (type == kTypeCommand && room >= 8) ev.answer = card_->Reslice(std::move(ev.answer), room - 3);
        payload = Shape(std::move(ev.answer));
    }
    *in = HidAFrame(type, payload, length);
    OPENSSL_cleanse(payload.data(), payload.size());
    EndExchange();
    return static_cast<int32_t>(in->size());
}

}  // namespace vt
