// A product's hook that puts certificates into the files beside their
// container (key specification 0), which the default hook never names:
// installed while a certificate is made, it leaves one there.
#pragma once
#include "PKCS11/newpkcs11/interface/p11_hooks.h"
#include "common/QvScopedOverride.h"

namespace p11test {

inline u32 CertFilesHook(u32 slot, u32 app, CK_OBJECT_CLASS cls, const u8* rec, u32 len, u32* cnt, u32* spec)
{
    const u32 rc = P11HookGetObjectContainer(slot, app, cls, rec, len, cnt, spec);
    if (rc == 0 && cls == CKO_CERTIFICATE) *spec = 0;
    return rc;
}

// The hook installed for the scope's life.
struct CertsInFiles {
    ScopedPatch<P11HooksInstall> hooks{P11Hooks(),
                                       [](BlkP11ModelHooksTag& h) { h.pfnGetObjectContainer = CertFilesHook; }};
};

}  // namespace p11test
