// Writes of several card commands that a pull of the token or a kill can
// cut short, and what puts the card right after them.
//
// The card has no transaction, and the token may be pulled at any transfer,
// used elsewhere (another machine, another user, a program with another IPC
// folder) and put back.  A write of more than one command declares, before
// its first command, what it is about to leave (a journal entry, a mark in
// the user's private IPC directory: common/QvMark.h), and says more as it
// learns it.  Whoever finds an entry of a writer that has ended, or that
// left it for its token's going, puts right only what the card still holds
// exactly as the write left it: compare, then act.  A newer record, an object
// destroyed or made again since, an id given to another object, or a read
// the card refused this time is someone else's state or no proof at all:
// it is left as it is, and the entry is dropped or kept for a later try.
// Nothing is deleted that is not proven to be a cut write's own leftover.
//
// Two leftovers prove themselves, whoever finds them:
//  - a stored record that begins with an empty attribute header (eight zero
//    bytes): the card made the object and its writing was cut short (the
//    drivers write a record's first piece last, and no record begins so);
//  - a whole pending copy of a stored object (P11PendingCopyOf): it names
//    its object and carries its record's digest.  An object made again
//    under its id is taken down only once its copy is whole, and every
//    destruction of the object takes the copy first: a whole copy beside an
//    object that is missing or never finished holds the only record of it,
//    and whoever may write the object finishes it; beside a whole object it
//    is spent, and goes.
#pragma once
#include <string>
#include <vector>

#include "common/QvCommon.h"
#include "p11_tokobj.h"

// What an entry is about (one letter in its text).
enum class P11WriteKind : char {
    kNewStored = 'O',    // a data object or secret key made
    kReplace = 'R',      // a data object or secret key made again under its id
    kKeyRecord = 'K',    // a container key's or certificate's record written again
    kCertificate = 'C',  // a certificate into a container's half, with its record
    kImport = 'I',       // a private key imported into a half, with its record
    kCertFiles = 'F',    // a certificate's files beside a container deleted, and the container with them
};

// One write's journal entry, this process's for the token.  Each declaration
// rewrites the entry and comes before the command it announces; it answers
// CKR_FUNCTION_FAILED where the entry cannot be written (the write must not
// go then).  An entry not marked done when the write ends is put right at
// once on a token still there, or left to whoever finds the token back.
class P11WriteJournal {
public:
    P11WriteJournal(const p11tok::TokenCtx& t, P11WriteKind kind);
    ~P11WriteJournal();
    P11WriteJournal(const P11WriteJournal&) = delete;
    P11WriteJournal& operator=(const P11WriteJournal&) = delete;

    // kNewStored: the Slot type and the record's length, before the card
    // makes the object; then the id it gave, before the record goes.
    u32 NewStored(u32 type, u32 length);
    u32 NewStoredId(u32 id);
    // kReplace: the object, its Slot type and where its pending copy goes
    // (0: the card gives the copy its id, told by ReplaceCopy), with the
    // copy's length.
    u32 Replace(u32 type, u32 id, u32 copy, u32 copyLength);
    u32 ReplaceCopy(u32 copy);
    // Writes into a container's half: the container by name, the key
    // specification, whether this write makes the container; before it is
    // made, or before the first command in a container that was there.
    // kCertFiles: the container, key specification 0, and whether the
    // destruction takes the container (nothing else is in it).
    u32 Half(const std::string& container, u32 keySpec, bool made);
    bool HalfNamed() const;
    // Whether anything was declared beyond the half.
    bool Declared() const;
    // kKeyRecord: the record of a key or certificate of the half, with what
    // it describes (P11PublicValueOf of the key, P11RecordDigest of the
    // certificate) and the record's digest before ("": none).
    u32 KeyRecord(u32 kind, const std::string& describes, const std::string& oldDigest,
                  const std::vector<u8>& record);
    // kCertificate: the certificate's digest, the digest of the record that
    // stood in the half before ("": none) and the new record.
    u32 Certificate(const std::string& certDigest, const std::string& oldDigest, const std::vector<u8>& record);
    // kImport: the key the import brings (its public value), the digest of
    // the private record the half kept before ("": none) and the key's
    // record, the same of its public half; then, where the container's
    // signature pair is made for the envelope, that it is (before) and
    // which pair it is (after; "": not read).
    u32 Import(const std::string& publicValue, const std::string& oldDigest, const std::vector<u8>& record,
               const std::string& oldPublicDigest, const std::vector<u8>& publicRecord);
    u32 ImportPair(const std::string& pairValue);

    // The write left the card whole (done or surely refused): the entry goes.
    void Done();

private:
    u32 Set();

    const p11tok::TokenCtx& t_;
    P11WriteKind kind_;
    std::string name_;
    std::vector<std::string> half_, fields_;
    bool done_ = false;
};

// Whether a failed command surely changed nothing: the card answered it
// with a refusal, or it was refused before it went.  One whose answer never
// came (the token gone, the link broken), or came in a shape its command
// does not give, may have run.
bool P11SurelyRefused(u32 rc);

// What a journal keeps of a record or certificate: a SHA-256 in hex.
std::string P11RecordDigest(const u8* data, size_t length);
// What a journal keeps of a public key: the digest of its values as the
// records carry them (an RSA exponent without leading zero bytes, however
// the key came: from a template or from the card).
std::string P11PublicValueOf(const BlkAsymKeyTag& key);
// Whether a journal's value is that key's.
bool P11IsPublicValueOf(const BlkAsymKeyTag& key, const std::string& value);

// Whether a stored record is one that no reader takes for an object: a
// pending copy, one never finished, one whose attributes do not fill it
// exactly, or one that names a class other than once.
bool P11RecordBroken(const u8* record, size_t length);
// Whether a record begins as no record does (eight zero bytes, or fewer and
// all zero): the card made it and its writing was cut short.
bool P11RecordNeverFinished(const u8* record, size_t length);

// The id of a stored object's pending copy where the token keeps it beside
// the object (0: the card gives one), and the copy's bytes: a head naming
// the object with the record's digest, then the record.
u32 P11PendingCopyId(const p11tok::TokenCtx& t, u32 id);
P11Wiped P11PendingCopyOf(u32 id, const u8* record, u32 length);
// Whether a listed id is a pending copy (never an object).
bool P11IsPendingCopyId(const p11tok::TokenCtx& t, u32 id);

// What settling a stored object's pending copy came to.
struct P11Settled {
    bool done = false;      // nothing of the copy is left to do
    bool remade = false;    // the object was made again from it
    // The object stands in its whole copy alone, not made again: the
    // program may not write (TokenCtx::mayWrite), or the card did not take
    // the writing (rc).  The copy is the object then.
    bool standing = false;
    u32 rc = 0;        // what failed: a read (nothing is known of the object then) or the writing
    P11Wiped record;   // made again or standing: the object's record, as its copy holds it
};

// Under the slot lock: the pending copy of a stored object of a Slot type
// (tokens that keep it beside the object), found in a write's way or by a
// read of the object, put right from what the card holds: a whole copy
// beside its object missing or never finished makes the object again from
// it (where the program may write); one beside a whole object, or one
// never finished, goes; anything else stays.
void P11SettleCopy(const p11tok::TokenCtx& t, u32 type, u32 id, P11Settled* settled);
// Under the slot lock: the record of an object found missing or never
// finished by its handle, from its whole copy: made again from it where
// the program may write, else read from it as it stands.  SLOT_ERR_NOT_FOUND
// where no whole copy holds the object; the failure of a read of the copy or
// of the object, or of a writing whose answer never came, as it is.
u32 P11ObjectFromCopy(const p11tok::TokenCtx& t, u32 type, u32 id, P11Wiped* record);
// Under the slot lock: the pending copies among a listing's ids (a listing
// asked for them with kSlotObjectListCopies) settled so.  *changed: the
// objects may have changed (list them again); *standing: the objects that
// stand in their whole copies alone and were not made again, which the
// listing shows all the same (a listing never shows fewer objects than the
// token holds).  A read the card refused or answered badly, or a writing
// whose answer never came, is the answer: the listing fails then.
u32 P11SettleCopies(const p11tok::TokenCtx& t, const std::vector<u32>& listed, bool* changed,
                    std::vector<u32>* standing);

// Under the slot lock: what this user's writes cut short on the token left
// (key-pair generations and the other writes), for every writer that has
// ended (or is this process), put right where the card shows it.
void P11RecoverCutShort(const p11tok::TokenCtx& t);

// ---- key-pair generations -----------------------------------------------------------------
// A key-pair generation takes several card commands (a container made, the
// pair, its two records), which a kill can cut short.  Its mark goes down
// before the first of them, follows each step, and comes off after the
// last; the next use of the token that finds the mark clears up after it
// (P11KeyGenRecover).  The mark is this process's for the token, by the
// serial P11TokenObjectApp gives.
//
// What a generation cut short may take back besides the records it left half
// written: the container it made, with all in it (kContainer); in a
// container that was there, the key it made in a half that held none
// (kKey); nothing more where its key replaced another one (kRecords), since
// the two cannot be told apart.
enum class P11KeyGenMade { kContainer, kKey, kRecords };
// How far the generation got, and the card command it has in flight.  A
// mark is rewritten before and after each command that changes the token,
// with the token's write tally (kParamExWriteTally) and the other users'
// news of writes (kParamExOthersNews) of that moment: the tally names the
// program whose writes came last, so the recovery can tell the effect of
// the one command a kill may have cut off from the work of another program
// of the user, which moves the tally as its own; another user's writes
// move the news.
enum class P11KeyGenStage : char {
    kPlaced = 'p',      // the place settled; nothing sent has made anything yet
    kCreating = 'c',    // the container's creation sent
    kMade = 'm',        // the container made, nothing in flight
    kGenerating = 'g',  // the pair's generation sent
    kGenerated = 'k',   // the pair made; its public value not read yet
    kRecording = 'r',   // the pair's public value in the mark; its records being written
};
struct P11KeyGenMark {
    std::string serial;     // the token's: names the mark
    std::string container;  // by name: a card id may be given to a container made again
    P11KeyGenMade made = P11KeyGenMade::kRecords;
    u32 keySpec = 0;
    P11KeyGenStage stage = P11KeyGenStage::kPlaced;
    std::string publicValue;  // kRecording: the pair's, as P11KeyGenMarkKey keeps it
};
// Under the slot lock: records the mark with the tally and the news read now.
u32 P11KeyGenMarkSet(u32 slot, const P11KeyGenMark& mark);
// The pair's public value into the mark, which moves on to kRecording.
void P11KeyGenMarkKey(P11KeyGenMark* mark, const BlkAsymKeyTag& key);
void P11KeyGenMarkClear(const std::string& serial);
// Under the slot lock: after every generation on the token that was cut
// short and whose process has ended (or is this one), what the generation
// can show to be its own goes and the mark with it; a mark stays while
// something of it cannot be read or deleted (no login yet, a card error),
// and so does the mark of a process that still runs.  A pair whose records
// were all written stays.  What the mark cannot show to be the generation's
// own stays: a key whose public value differs from the mark's, or (before
// the value is known) any key in the half while the tally or the news says
// that another program wrote to the token since the mark; the container the
// generation made goes only when it is left empty and nothing else has
// written since, or when it held the generation's own key.
void P11KeyGenRecover(u32 slot, const std::string& serial, u32 app);
// A generation of this process that did not finish: cleared up after at
// once on a token still there; on one this process found gone, its mark is
// left to whichever process (this one too) finds the token back.
void P11KeyGenUnfinished(u32 slot, const std::string& serial, u32 app);
