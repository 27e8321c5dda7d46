// The card command set of the virtual token: the GM commands (VtGm*.cpp);
// each answers its data followed by the status word.
#include "VtCard.h"
#include "VtGm.h"

namespace vt {

GmCard& Card::gm() {
    if (!gm_) gm_ = std::make_shared<GmCard>(*this);
    return *gm_;
}

bool Card::Control(const std::string& kind, const std::string& arg, std::string* err) {
    return gm().Control(kind, arg, err);
}

uint64_t Card::plainSecrets() { return gm_ ? gm_->plainSecrets() : 0; }

Bytes CardCommandSet(Card& card, const Apdu& apdu, const CommandContext& ctx) { return card.gm().Command(apdu, ctx); }

}  // namespace vt
