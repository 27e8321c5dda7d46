// tmcert: puts a certificate on the first token, the way an issuing
// application would, so that the manager has something to show (its
// screenshots and end-to-end tests).  It loads the library the settings
// name (manager.library), logs in with the default user PIN, makes a
// container, generates an SM2 signature key pair in it and writes the
// certificate beside it.  The key pair does not have to match the
// certificate: the manager only reads the certificate.
//
//   tmcert CONTAINER CERT.der
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "tokenmanager/DeviceManager.h"
#include "tokenmanager/SlotLibBinding.h"

using namespace quorvex;

namespace {

constexpr u32 kCfgDefaultUserPin = 0x00000012;
constexpr u32 kKeySm2 = 2;
constexpr u32 kSpecSign = 2;

int Fail(const char* what, u32 rc)
{
    fprintf(stderr, "tmcert: %s failed: 0x%08x\n", what, rc);
    return 1;
}

}  // namespace

// The token library's start allocates a few records (184 bytes) that its
// finalisation keeps in static storage; once unloaded they look leaked.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:CallEntry\n";
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: tmcert CONTAINER CERT.der\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<u8> cert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cert.empty()) return Fail("reading the certificate", 0);
    Ref<IConfig> config(IManagerFactory::GetInstance()->CreateConfig(1));
    Ref<IDeviceManager> manager(IManagerFactory::GetInstance()->GetSingletonDeviceManager(config.get()));
    if (u32 rc = manager->Init(TmLibraryPath().c_str())) return Fail("loading the library", rc);
    // The monitor reports the token, and its device object lists the
    // applications, within a few of its 200 ms rounds.
    Ref<ICryptDevice> device;
    Ref<IApplication> app;
    for (int i = 0; i < 200 && !app; ++i) {
        u32 pos = 0;
        device = Ref<ICryptDevice>(manager->EnumDevice(&pos));
        if (device) app = Ref<IApplication>(device->GetDefaultApp());
        if (!app) usleep(50000);
    }
    int result = 0;
    if (!app) {
        result = Fail("finding a token", 0);
    } else {
        u8 pin[64] = {};
        u32 pinLength = sizeof pin - 1;
        u32 cnt = 0;
        u32 rc = config->GetValue(kCfgDefaultUserPin, pin, &pinLength);
        if (rc == 0) rc = SlotVerifyPin(app->GetAppHandle(), 1, pin, static_cast<u32>(strnlen(reinterpret_cast<char*>(pin), pinLength)));
        if (rc == 0) rc = SlotCntCreate(app->GetAppHandle(), argv[1], &cnt);
        if (rc == 0) rc = SlotCntGenKey(cnt, kSpecSign, kKeySm2, 256, 0, nullptr);
        if (rc == 0) rc = SlotCntWriteCert(cnt, kSpecSign, cert.data(), static_cast<u32>(cert.size()));
        memset(pin, 0, sizeof pin);
        if (rc) result = Fail("storing the certificate", rc);
    }
    app = Ref<IApplication>();
    device = Ref<ICryptDevice>();
    manager->Final();
    return result;
}
