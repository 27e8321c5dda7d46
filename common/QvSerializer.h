// Argument serializer: packs a call (an optional function name and its
// arguments, described by a small format string) into one byte buffer, and on
// the receiving side unpacks such a buffer into variables and freshly
// allocated guarded buffers for pointer arguments.  After the call the guarded
// buffers are checked for overruns and for writes into input-only data.
//
// Format: parameters separated by ';', each "direction,kind[,length[,maximum]]"
// with direction "in", "out" or "inout" and kind "v" (the argument points at
// the data itself), "p" (the argument points at a data pointer) or "pz" (the
// argument points at a string pointer).  Lengths are decimal, at most
// QV_SERIALIZER_MAX_LEN; missing ones are 0.
//
// Message: a sequence of elements {flags byte, length octets, payload}; the
// first may be the name element (flags 0x02, the name and a zero byte).
//
// One object belongs to one thread at a time.  Results are 1 for success and
// 0 for failure.
#pragma once
#include "QvTypes.h"

// Largest length one element or field can carry (three length octets).
constexpr u32 QV_SERIALIZER_MAX_LEN = 0xFFFFFF;

// Flags byte of a parameter element.
enum : u8 {
    QV_SER_IN = 0x80,       // the caller's data travels with the message
    QV_SER_OUT = 0x40,      // the receiver provides a result buffer
    QV_SER_PTR = 0x20,      // passed by pointer (kinds p and pz)
    QV_SER_NULL = 0x10,     // the pointer is NULL (always with QV_SER_PTR)
    QV_SER_HAS_LEN = 0x08,  // payload starts with a data-length field
    QV_SER_HAS_MAX = 0x04,  // payload holds a maximum-length field
    QV_SER_NAME = 0x02,     // flags byte of the name element
};

class ISerializer {
public:
    virtual ~ISerializer() = default;
    // Stores the function name that Serialize puts first.  NULL or "": 0.
    virtual int SetFuncName(const char* name) = 0;
    // One pointer argument per parameter of the format.  0 on a NULL format,
    // a format error, a NULL argument or a length that does not fit; the
    // buffer is then as it was before the call.
    virtual int Serialize(const char* format, ...) = 0;
    // *len := the message length; with out given, *len is its capacity on
    // entry and the message is copied only when it fits (else 0 and *len :=
    // the length needed).  0 when no message exists.
    virtual int GetData(u8* out, u32* len) = 0;
    // Loads a received message; 0 unless its elements add up to size exactly.
    virtual int SetData(const u8* data, u32 size) = 0;
    // *name := the message's function name; NULL and 0 when there is none.
    virtual int GetFuncName(const char** name) = 0;
    // Unpacks the loaded message against the receiver's own format (same
    // grammar as Serialize), one destination per parameter: the variable
    // itself for kind v, a pointer variable that receives a guarded buffer
    // (or NULL) for kinds p and pz.  Every element is checked against the
    // message and the declaration before anything is written: by-value data
    // never exceeds the variable's declared length, a guarded buffer is never
    // smaller than the declared length, an in-out buffer's data never exceeds
    // its maximum, a pz string is terminated.  0 when anything does not fit.
    virtual int Deserialize(const char* format, ...) = 0;
    // Checks and releases every guarded buffer handed out: *overrun := 1 when
    // one was written past its end, *changed := 1 when input-only data was
    // modified.  Either pointer may be NULL.
    virtual int ReleaseBuffers(u8* overrun, u8* changed) = 0;
    // Size of a guarded buffer handed out by Deserialize; 0 for anything else.
    virtual u32 GetBufferSize(const void* buffer) = 0;
};

// A new serializer (delete it when done).  NULL when memory is short.
ISerializer* QvSerializerCreate();
