// Second process of the token-cache test: attaches the token, then reads the
// token information once and prints how many card commands that read cost
// (vtoken's command counter before and after).
//   tokeninfo_probe SOCKET SERIAL
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/vtoken_fixture.h"
#include "e2e_support.h"

namespace {

long Commands(const std::string& socket, const std::string& serial)
{
    std::string out;
    vtokentest::Run({vtokentest::VtokenPath(), "--socket", socket, "counters", "--serial", serial}, &out);
    const size_t at = out.find("\ncommands ");
    if (out.rfind("commands ", 0) == 0) return atol(out.c_str() + 9);
    return at == std::string::npos ? -1 : atol(out.c_str() + at + 10);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    if (XSlotLibInit() != 0) return 3;
    const u32 slot = e2epin::AttachedSlot(false);
    if (slot == 0) return 4;
    const long before = Commands(argv[1], argv[2]);
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    const u32 rc = XSlotGetTokenInfo(slot, &info);
    const long after = Commands(argv[1], argv[2]);
    printf("%u %ld %s\n", rc, after - before, e2epin::Label(info).c_str());
    XSlotLibFinal();
    return rc == 0 ? 0 : 5;
}
