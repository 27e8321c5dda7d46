// The vtoken of a program whose cases share one loaded copy of the library,
// as an application loads it once and keeps it (the tests through the C
// client).  That copy reads its settings (bus socket, IPC directory, dialog
// program) once, at its start, so every case of the process runs on one
// place with those settings: the bus socket, IPC directory and settings file
// are made at the first case and removed at exit.  What a case changes stays
// its own: each case starts a server of its own on that socket, with no
// token and an empty state directory.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "temp_dir.h"
#include "vtoken_fixture.h"

namespace vtokentest {

// The process's vtoken, whose settings file holds extraSettings (made at the
// first call; every later call must give the same text).
inline Vtoken& ProcessVtoken(const std::string& extraSettings = "")
{
    static const std::string first = extraSettings;
    static Vtoken vt(extraSettings);
    EXPECT_EQ(extraSettings, first) << "one loaded library, one settings file";
    return vt;
}

// A server of the case's own on the process's bus: none of an earlier
// case's tokens, card states or faults.
inline void FreshServer(Vtoken& vt)
{
    vt.Stop();
    unlink(vt.socket.c_str());  // left by a server that had to be killed
    testtmp::RemoveTempDir(vt.state);
    mkdir(vt.state.c_str(), 0700);
    vt.Start();
}

}  // namespace vtokentest
