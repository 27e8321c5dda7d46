// The FAT card's own symmetric cryptography, on OpenSSL's EVP interface:
// two-key triple DES, the retail MAC and the PIN key.
#pragma once
#include "VtCrypto.h"

namespace vt {

// Two-key triple DES in ECB over whole 8-byte blocks.
bool Des2Ecb(bool encrypt, const Bytes& key16, const Bytes& in, Bytes* out);
// The retail MAC (ISO/IEC 9797-1 algorithm 3, padding method 2) with an
// 8-byte chaining value; its first 4 bytes.
Bytes RetailMac4(const Bytes& key16, const uint8_t iv[8], const Bytes& data);
// The host's PIN key: H = SM3(PIN || serial), SM4-ECB(key H[0..16), H[16..32)).
Bytes FatPinKey(const Bytes& pin, const Bytes& serial);
Bytes Md5(const Bytes& data);

}  // namespace vt
