// AES with the processor's AES instructions (x86-64 AES-NI).  Compiled with
// per-function target attributes, so the rest of the tree never assumes the
// instructions; callers ask AesNiSupported() first.  The schedules are the
// portable ones of QvCipher.h (the decryption schedule already carries
// InvMixColumns, as AESDEC wants).
#pragma once
#include <cstddef>

#include "QvCipher.h"

bool AesNiSupported();
void AesNiEcbEncrypt(const AesKeySchedule* ks, const u8* in, u8* out, size_t blocks);
void AesNiEcbDecrypt(const AesKeySchedule* dks, const u8* in, u8* out, size_t blocks);
void AesNiCbcEncrypt(const AesKeySchedule* ks, u8* iv, const u8* in, u8* out, size_t blocks);
void AesNiCbcDecrypt(const AesKeySchedule* dks, u8* iv, const u8* in, u8* out, size_t blocks);
