// What shadow_home and its test share: the file and the bytes written.
#pragma once
#include <cstddef>
#include <vector>

#include "common/QvTypes.h"

namespace shadowhome {

constexpr char kFile[] = "F";
// More than two write commands of the card (2007 bytes each): the write
// goes through a shadow, in three pieces.
constexpr u32 kSize = 5000;
// The few bytes another home writes.
constexpr u32 kPatch = 100;
// What the file holds before the write, what the write brings, the other
// home's few bytes.
enum Seed : u8 { kOld = 1, kNew = 2, kLater = 3 };

inline std::vector<u8> Pattern(size_t n, u8 seed)
{
    std::vector<u8> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed * 29 + i * 7 + (i >> 8));
    return b;
}

}  // namespace shadowhome
