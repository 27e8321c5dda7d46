// The card command set of the virtual token.  The GM commands join here; each
// answers its data followed by the status word.
#include "VtCard.h"

namespace vt {

Bytes CardCommandSet(Card& /*card*/, const Apdu& apdu, const CommandContext& /*ctx*/) {
    switch (apdu.cla & 0xFC) {
    case 0x00:
    case 0x80:
    case 0x84:
        return Sw(0x6D00);
    default:
        return Sw(0x6E00);
    }
}

}  // namespace vt
