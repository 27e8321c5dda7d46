// Fixed-width integer names used across every layer, and the result code.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t i32;
typedef int64_t i64;

// 0 is success; everything else is one of the spaces in QvErrors.h.
typedef u32 QvErrorCode;
