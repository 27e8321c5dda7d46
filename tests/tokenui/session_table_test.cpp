// The session table of tokenui's server, in this process: a session that
// ends takes only its own entry out, never a newer session of the same id.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "common/QvSettings.h"
#include "crypto/QvCommonLib.h"
#include "tokenui/UiServer.h"

namespace {

TEST(SessionTable, AnEndingSessionLeavesTheNewerOneOfItsId)
{
    const std::string dir = testtmp::MakeTempDir("tokenuitable");
    ASSERT_FALSE(dir.empty());
    const std::string settings = dir + "/settings";
    FILE* f = fopen(settings.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "ipc.dir = %s/ipc\n", dir.c_str());
    fclose(f);
    setenv("TOKENP11_SETTINGS", settings.c_str(), 1);
    QvSettingsReload();
    ASSERT_EQ(QvCommonLibInit(), 0u);
    {
        CUiServer server("tabletest");
        ASSERT_EQ(server.CreateMainSession(), 0u);
        // The first session's client is a process that is about to go.
        testspawn::Stdio io;
        const pid_t client = testspawn::Spawn({"/bin/sleep", "60"}, io);
        ASSERT_GT(client, 0);
        char name[256];
        ASSERT_EQ(server.StartSession(9, static_cast<u32>(client), name, sizeof name), 0u);
        ASSERT_EQ(server.StartSession(9, static_cast<u32>(getpid()), name, sizeof name), 0u);
        EXPECT_EQ(server.SessionCount(), 1u) << "one entry per id: the newer replaced it";
        EXPECT_EQ(server.LiveSessions(), 2) << "the older keeps running";
        kill(client, SIGKILL);
        testspawn::Wait(client);
        for (int i = 0; i < 3000 && server.LiveSessions() > 1; ++i) usleep(10000);
        EXPECT_EQ(server.LiveSessions(), 1) << "the older session saw its client go";
        EXPECT_EQ(server.SessionCount(), 1u) << "and left the newer session's entry";

        // A client that is no process gets no session.
        EXPECT_NE(server.StartSession(10, 0, name, sizeof name), 0u);
        server.Shutdown();
        EXPECT_EQ(server.LiveSessions(), 0);
    }
    QvCommonLibRelease();
    unsetenv("TOKENP11_SETTINGS");
    QvSettingsReload();
    testtmp::RemoveTempDir(dir);
}

}  // namespace
