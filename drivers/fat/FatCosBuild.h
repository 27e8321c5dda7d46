// Private to the FAT command builders: the command kit at the FAT buffer
// size and FAT route, and the one way a command goes out: with its row of
// the answer table, so that its answer is checked before it is read.
#pragma once
#include <memory>
#include <new>

#include "drivers/CardCmd.h"
#include "drivers/fat/FatAnswers.h"
#include "drivers/fat/FatCos.h"

namespace fat {

using card::GetBe16;
using card::GetBe32;
using card::PutBe16;
using card::SizedCopy;

// Every FAT command is built in one buffer of the largest command's size;
// answers take the room each command names.
using Cmd = card::Cmd<FAT_CMD_MAX>;
template <u32 N>
using Answer = card::Answer<N>;

// Room for answers that go on into the caller's buffer, as large as a piece
// (a READ BINARY's, a session-key cipher's): each piece lands here first and
// reaches the caller only once its answer fits.  Wiped, as answers carry keys
// and plaintext.
class Stage {
public:
    explicit Stage(u32 size) : data_(new (std::nothrow) u8[size ? size : 1]), size_(size) {}
    ~Stage()
    {
        if (data_) QvMemSafeClear(data_.get(), size_);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    u8* Data() { return data_.get(); }
    u32 Size() const { return size_; }

private:
    std::unique_ptr<u8[]> data_;
    u32 size_;
};

// Sends command bytes by route, the answer (up to room bytes) into answer,
// its length into *length, and holds it to the command's row with the length
// expected of this call.  An answer that does not fit leaves nothing: its
// bytes wiped, *length 0, QV_APDU_ERR_ANSWER.  answer NULL: no answer room.
QvErrorCode SendBytes(u32 slot, FatRoute route, const u8* command, u32 commandLength, u8* answer, u32 room,
                      u32* length, FatCmd row, u32 expected = card::kNoLength);

// Finishes cmd (a part that did not fit: QV_APDU_ERR_TOO_LONG, nothing sent)
// and sends it, its answer into *answer.
template <u32 N>
QvErrorCode Send(u32 slot, FatRoute route, Cmd& cmd, Answer<N>* answer, FatCmd row, u32 expected = card::kNoLength)
{
    if (QvErrorCode rc = cmd.Finish()) return rc;
    answer->len = 0;
    return SendBytes(slot, route, cmd.Data(), cmd.Length(), answer->data, N, &answer->len, row, expected);
}
// A command whose answer the host does not read.
inline QvErrorCode Send(u32 slot, FatRoute route, Cmd& cmd, FatCmd row)
{
    if (QvErrorCode rc = cmd.Finish()) return rc;
    u32 none = 0;
    return SendBytes(slot, route, cmd.Data(), cmd.Length(), nullptr, 0, &none, row);
}

// Item 88 of the information command, the one builder of it: 80 33 00 00 Lc
// 88 (2 + n) item(2) value(n).
void BuildInfoItem88(Cmd& c, u32 item, const u8* value, u32 valueLength);

}  // namespace fat
