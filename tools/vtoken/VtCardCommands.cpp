// The card command set of the virtual token: the GM commands (VtGm*.cpp);
// each answers its data followed by the status word.
#include "VtCard.h"
#include "VtFat.h"
#include "VtGm.h"

namespace vt {

GmCard& Card::gm() {
    if (!gm_) gm_ = std::make_shared<GmCard>(*this);
    return *gm_;
}

FatCard& Card::fat() {
    if (!fat_) fat_ = std::make_shared<FatCard>(*this, vendor_, product_);
    return *fat_;
}

bool Card::Control(const std::string& kind, const std::string& arg, std::string* err) {
    if (family_ == Family::kFat) return fat().Control(kind, arg, err);
    return gm().Control(kind, arg, err);
}

uint64_t Card::plainSecrets() {
    if (family_ == Family::kFat) return fat_ ? fat_->plainSecrets() : 0;
    return gm_ ? gm_->plainSecrets() : 0;
}

std::string Card::FamilyCountersText() { return family_ == Family::kFat ? fat().CountersText() : std::string(); }

Bytes CardCommandSet(Card& card, const Apdu& apdu, const CommandContext& ctx) {
    if (card.family() == Family::kFat) return card.fat().Command(apdu, ctx);
    return card.gm().Command(apdu, ctx);
}

}  // namespace vt
