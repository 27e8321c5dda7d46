// Hashes that go on from a mid-state the host exported: the host hashes the
// leading whole blocks of a message, sends the chaining value and the byte
// count it covers, and the card hashes the rest.  OpenSSL's EVP interface
// cannot be started from a chaining value, so the compression functions of
// SHA-1, SHA-256, SHA-384 / SHA-512 and SM3 are the card's own here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "VtCrypto.h"

namespace vt {

class MidHash {
public:
    enum Kind { kSha1, kSha256, kSha384, kSha512, kSm3 };
    ~MidHash() { Wipe(); }

    // The hash at its initial value.
    void Start(Kind kind);
    // The hash at a chaining value (20, 32 or 64 bytes, big-endian words)
    // covering count bytes, a whole number of blocks.  False for a value of
    // the wrong length or a count that is not a whole number of blocks.
    bool Resume(Kind kind, const Bytes& chain, uint64_t count);
    void Update(const uint8_t* p, size_t n);
    void Update(const Bytes& b) { Update(b.data(), b.size()); }
    // The digest (20, 32, 48 or 64 bytes); the hash is spent.
    Bytes Final();

    static size_t BlockSize(Kind kind) { return kind == kSha384 || kind == kSha512 ? 128 : 64; }
    static size_t ChainSize(Kind kind) { return kind == kSha1 ? 20 : kind == kSha384 || kind == kSha512 ? 64 : 32; }

private:
    void Compress(const uint8_t* block);
    void Wipe();

    Kind kind_ = kSha256;
    uint32_t h32_[8] = {};
    uint64_t h64_[8] = {};
    uint8_t pending_[128] = {};
    size_t used_ = 0;
    uint64_t count_ = 0;  // message bytes, the resumed count included
};

}  // namespace vt
