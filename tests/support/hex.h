// Hex text and bytes for the tests: known-answer vectors and expected APDUs
// are written as hex, with spaces, colons or line breaks between the digits
// wherever they make a table easier to read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testhex {

// The bytes of the hex digits in `text`; every other character is a
// separator and skipped, and a lone last digit is ignored.
inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

enum class Case { Lower, Upper };

// Two digits per byte, no separators.
inline std::string ToHex(const uint8_t* p, size_t n, Case letters = Case::Lower)
{
    const char* digits = letters == Case::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const std::vector<uint8_t>& b, Case letters = Case::Lower)
{
    return ToHex(b.data(), b.size(), letters);
}

}  // namespace testhex
