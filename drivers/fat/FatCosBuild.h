// Private to the FAT command builders: the command kit at the FAT buffer
// size and FAT route.
#pragma once
#include "drivers/CardCmd.h"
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

// Finishes cmd and sends it by the route given.
template <u32 N>
QvErrorCode Send(u32 slot, FatRoute route, Cmd& cmd, Answer<N>* answer)
{
    return card::Send(FatCosSend, slot, route, cmd, answer);
}
inline QvErrorCode Send(u32 slot, FatRoute route, Cmd& cmd) { return Send<1>(slot, route, cmd, nullptr); }

// Item 88 of the information command, the one builder of it: 80 33 00 00 Lc
// 88 (2 + n) item(2) value(n).
void BuildInfoItem88(Cmd& c, u32 item, const u8* value, u32 valueLength);

}  // namespace fat
