// The card inside a virtual token, common to all transports: answer to reset,
// 61xx continuation of long answers, the pending answer collected by the
// host's control command, the card side of the secure channel (SM2 set-up,
// SM4-ECB wrapping) and the dispatch of card commands.
#pragma once
#include <openssl/evp.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "VtCrypto.h"
#include "VtState.h"
#include "VtWire.h"

namespace vt {

class GmCard;
class FatCard;

// The card command set a card speaks: chosen at its birth, kept in its state.
enum class Family : uint8_t { kAuto = 0, kFat = 1, kGm = 2 };
using Clock = std::chrono::steady_clock;

// What the card gives the transport for a command or a poll.
struct CardEvent {
    enum Kind { kAnswer, kBusy, kProgress } kind = kAnswer;
    Bytes answer;      // kAnswer: data followed by the status word
    uint8_t code = 0;  // kProgress: the progress / token error byte
};

// A parsed command APDU (short or extended length).
struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    uint32_t le = 0;  // 0: absent
    bool ok = false;
    static Apdu Parse(const Bytes& raw);
};

// Where a command came from: the secure session that wrapped it (0: plain).
struct CommandContext {
    uint32_t sessionId = 0;
};

struct CardCounters {
    uint64_t commands = 0, controlCommands = 0, powerOn = 0, secureSetups = 0, wrappedCommands = 0;
};

// The maker's private keys (the published test set) that vouch for a
// token's own key in the secure-channel set-ups: SM2 for mode 4, the RSA
// key with the 128-byte modulus for modes 2 and 3.
struct MakerKeys {
    PKey sm2, rsa1024;
};

class Card {
public:
    // Loads (or, for a new serial, creates) the card of that serial.
    // A new card speaks the family asked for (kAuto: GM); a known one keeps
    // its own, and asking for the other family is refused.  vendor and
    // product are the USB ids of its first insert (the FAT card reports them).
    static std::unique_ptr<Card> Open(const std::string& stateDir, const std::string& serial,
                                      const MakerKeys* maker, Family family, uint16_t vendor, uint16_t product,
                                      std::string* err);
    Family family() const { return family_; }
    FatCard& fat();
    // Splits an answer (data + SW) that does not fit a transport frame of
    // maxBytes: the first part with 61xx, the rest for GET RESPONSE.
    Bytes Reslice(Bytes answer, size_t maxBytes);

    Bytes PowerOn();
    CardEvent Command(const Bytes& apdu);
    CardEvent Collect();  // the host's control command
    void PowerLoss();     // removal: sessions, pending answer and remainder go

    // Faults.
    void ArmStatus(uint16_t sw) { armedStatus_ = sw; hasArmedStatus_ = true; }
    // The command that follows the next one of this class and instruction
    // answers sw (a refusal in the middle of the host's sequence).
    void ArmStatusAfter(uint16_t claIns, uint16_t sw)
    {
        afterClaIns_ = claIns;
        afterStatus_ = sw;
        hasAfterStatus_ = true;
    }
    void ArmBusy(unsigned polls) { armedBusy_ = polls; }
    // The command set ran the command now served and its answer is lost on
    // the way back: the transport breaks the answer's frame (as `malformed`
    // does).  Taken once by the transport.
    void LoseAnswer() { answerLost_ = true; }
    bool TakeAnswerLost()
    {
        const bool lost = answerLost_;
        answerLost_ = false;
        return lost;
    }
    void LoseSessions() { sessions_.clear(); }
    void ArmSlowWrite(unsigned ms) { state_.ArmSlowWrite(ms); }
    // The token's count of USB transfers as the one now being served leaves
    // it; with transfer tracing on, each trace line ends " @N" with it.
    void NoteTransfer(uint64_t n) { transferAt_ = n; }
    void TraceTransfers(bool on) { traceTransfers_ = on; }
    // Test hook: while on, the state file is not written (the card changes in
    // memory); turning it off, or the card's end with the server, writes
    // whatever waited, once.  For tests that make a large token in one go.
    bool DeferStateWrites(bool on);
    bool StateWritesDeferred() const { return deferWrites_; }
    void ClearFaults() { hasArmedStatus_ = hasAfterStatus_ = false; armedBusy_ = 0; }

    const CardCounters& counters() const { return counters_; }
    // The headers of the commands the card received since the last call, one
    // line each (no data: commands carry PINs and keys), and empties the list.
    std::string TakeTrace();
    // The GM command set's state, made on first use; its card settings are
    // reached through the fault control command.
    GmCard& gm();
    bool Control(const std::string& kind, const std::string& arg, std::string* err);
    uint64_t plainSecrets();
    // The FAT card's own counters (`name value` lines); empty for GM.
    std::string FamilyCountersText();
    const std::string& serial() const { return serial_; }

    // For the card command set: persistent items and the pending answer.
    CardState& state() { return state_; }
    bool SaveState();
    struct PendingStep {
        unsigned delayMs;
        uint8_t progress;
    };
    void StartPending(std::deque<PendingStep> steps, Bytes finalAnswer, const CommandContext& ctx);
    // A pending answer whose end the command set decides (a confirmation on
    // the key): the host's control command asks FatCard::ConfirmPoll.
    void StartHeldPending(const CommandContext& ctx) {
        pending_ = true;
        heldByCommandSet_ = true;
        steps_.clear();
        pendingSession_ = ctx.sessionId;
    }
    // Ends a running pending answer at once with this answer; false when none runs.
    bool heldPending() const { return pending_ && heldByCommandSet_; }
    bool CancelPending(Bytes finalAnswer) {
        if (!pending_) return false;
        heldByCommandSet_ = false;
        steps_.clear();
        pendingAnswer_ = std::move(finalAnswer);
        return true;
    }

private:
    Card() = default;
public:
    ~Card();

private:
    CardEvent Finish(Bytes outer);  // continuation, armed busy
    Bytes Dispatch(const Apdu& apdu, const CommandContext& ctx);
    Bytes TestCommand(const Apdu& apdu, const CommandContext& ctx);
    Bytes SecureSetup(const Apdu& apdu);
    Bytes Sm2Setup(const Apdu& apdu);
    Bytes RsaSetupStart(const Apdu& apdu);
    Bytes RsaSetupFinish(const Apdu& apdu);
    Bytes RsaSetupOneStep(const Apdu& apdu);
    EVP_PKEY* RsaTokenKey();
    bool NewSecret(uint8_t secret[20]);
    void AddSession(uint8_t block, const uint8_t secret[20]);
    Bytes Unwrap(const Apdu& apdu);
    Bytes Wrap(uint32_t sessionId, const Bytes& inner);
    Bytes GetResponse(const Apdu& apdu, bool* collect);
    void Trace(const char* kind, const Apdu& apdu);
    void AddTrace(std::string line);

    struct Session {
        uint32_t id;
        uint8_t key[16];
        uint8_t block;  // 16: SM4 (mode 4); 8: two-key triple DES (modes 2 and 3)
        uint64_t lastUse;
    };
    Session* FindSession(uint32_t id);
    bool SessionEcb(const Session& s, bool encrypt, const Bytes& in, Bytes* out);

    std::string serial_;
    CardState state_;
    bool deferWrites_ = false, writesWaiting_ = false;
    const MakerKeys* maker_ = nullptr;
    PKey deviceKey_;
    PKey rsaKey_;  // the token's RSA key of the RSA set-ups, made on first use
    // Mode 2 between its two commands: the transcript so far (command A's
    // data and the card's answer); empty when no set-up waits.
    Bytes rsaTranscript_;
    std::deque<Session> sessions_;
    uint64_t useClock_ = 0;

    Bytes remainder_;    // answer bytes still to give through GET RESPONSE
    uint16_t remainderSw_ = 0x9000;

    // The pending answer.
    bool pending_ = false;
    bool heldByCommandSet_ = false;
    std::deque<PendingStep> steps_;
    Clock::time_point stepReady_;
    Bytes pendingAnswer_;
    uint32_t pendingSession_ = 0;

    // An answer held back behind armed busy polls.
    bool held_ = false;
    unsigned heldPolls_ = 0;
    Bytes heldAnswer_;

    bool hasArmedStatus_ = false;
    uint16_t armedStatus_ = 0;
    bool hasAfterStatus_ = false;
    uint16_t afterClaIns_ = 0, afterStatus_ = 0;
    unsigned armedBusy_ = 0;
    bool answerLost_ = false;
    CardCounters counters_;
    std::deque<std::string> trace_;  // the newest kMaxTrace command headers
    uint64_t traceDropped_ = 0;
    uint64_t transferAt_ = 0;
    bool traceTransfers_ = false;
    std::shared_ptr<GmCard> gm_;
    std::shared_ptr<FatCard> fat_;
    Family family_ = Family::kGm;
    uint16_t vendor_ = 0, product_ = 0;
};

// The card command set (GM commands); answers data + SW.  Unknown
// instructions answer 6D00, unknown classes 6E00.
Bytes CardCommandSet(Card& card, const Apdu& apdu, const CommandContext& ctx);

inline Bytes Sw(uint16_t sw) { return Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

}  // namespace vt
