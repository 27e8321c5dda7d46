// RC4 key scheduling and key stream.
#include "QvCipher.h"

void QvRc4Setup(Rc4State* st, const u8* key, u32 keyLen) {
    st->i = st->j = 0;
    for (u32 k = 0; k < 256; ++k) st->s[k] = k;
    if (key == nullptr || keyLen == 0) return;
    u32 j = 0;
    for (u32 k = 0; k < 256; ++k) {
        const u32 t = st->s[k];
        // A key shorter than 256 bytes repeats; bytes past the 256th have no effect.
        j = (j + t + key[k % keyLen]) & 0xFF;
        st->s[k] = st->s[j];
        st->s[j] = t;
    }
}

// Encrypts and decrypts alike. The state moves on with each byte, so consecutive calls continue
// one key stream.
void QvRc4Crypt(Rc4State* st, u8* buf, u32 length) {
    u32 i = st->i, j = st->j;
    u32* s = st->s;
    for (u32 n = 0; n < length; ++n) {
        i = (i + 1) & 0xFF;
        const u32 a = s[i];
        j = (j + a) & 0xFF;
        const u32 b = s[j];
        s[i] = b;
        s[j] = a;
        buf[n] ^= static_cast<u8>(s[(a + b) & 0xFF]);
    }
    st->i = i;
    st->j = j;
}
