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
};

// Runs until a STOP request or until the socket file is removed; returns the
// process exit code.
int RunServer(const ServerOptions& opt);

}  // namespace vt
