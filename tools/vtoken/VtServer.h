// The virtual bus server: listens on a Unix-domain socket, serves the bus
// requests of the library's virtual back end and the control requests of
// vtoken's client form (PROTOCOL.md).
#pragma once
#include <string>

namespace vt {

struct ServerOptions {
    std::string socketPath;
    std::string stateDir;
    std::string keysDir;
    uint16_t vendor = 0x3A59;
    uint32_t latencyUs = 0;
    // Stop when the process that started the server is gone: a test that
    // dies before its clean-up must not leave a server holding its output.
    bool exitWithParent = false;
};

// Runs until a STOP request, until the socket file is removed or (when
// asked) until its parent is gone; returns the process exit code.
int RunServer(const ServerOptions& opt);

}  // namespace vt
