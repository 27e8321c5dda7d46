// What every test client of a private vtoken does the same way: the private
// directory (bus socket and state directory in it), the server started and
// waited for, and its end once it was asked to stop.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "spawn.h"
#include "temp_dir.h"

namespace vtokentest {

inline std::string VtokenPath() { return std::string(TOKENP11_BINARY_DIR) + "/tools/vtoken/vtoken"; }

// A new /tmp/<prefix>-XXXXXX with the state directory in it; socket and state
// get their paths.  "" when no directory could be made.
inline std::string MakeServerDir(const std::string& prefix, std::string* socket, std::string* state)
{
    const std::string dir = testtmp::MakeTempDir(prefix);
    if (dir.empty()) return dir;
    *socket = dir + "/bus";
    *state = dir + "/state";
    mkdir(state->c_str(), 0700);
    return dir;
}

// Starts vtoken serve on socket and state with the further arguments given;
// returns with the server's pid once the socket is there, which vtoken makes
// only when it accepts connections.  A server that ends first is waited for
// and gives -1; one that is not ready within a minute (a sanitised build on a
// loaded machine takes seconds) is returned as it is, and the test fails at
// its first request.
inline pid_t StartServer(const std::string& socket, const std::string& state, const std::vector<std::string>& more,
                         const testspawn::Stdio& io)
{
    std::vector<std::string> argv = {VtokenPath(), "serve", "--socket", socket, "--state", state};
    argv.insert(argv.end(), more.begin(), more.end());
    const pid_t server = testspawn::Spawn(argv, io);
    struct stat st;
    for (int i = 0; server > 0 && i < 6000 && stat(socket.c_str(), &st) != 0; ++i) {
        if (waitpid(server, nullptr, WNOHANG) == server) return -1;
        usleep(10000);
    }
    return server;
}

// The exit of a server asked to stop, waited for 3 s; then it is killed.
// server becomes -1.
inline void AwaitServerExit(pid_t* server)
{
    for (int i = 0; i < 300; ++i) {
        if (waitpid(*server, nullptr, WNOHANG) == *server) {
            *server = -1;
            return;
        }
        usleep(10000);
    }
    kill(*server, SIGKILL);
    waitpid(*server, nullptr, 0);
    *server = -1;
}

}  // namespace vtokentest
