// A connection of the test's own to a running vtoken's control requests:
// a token's insertion, faults, trace and counters without a program started
// for each (a started client costs a tenth of a second on a loaded machine,
// which a table that pulls the token at every transfer of a call pays many
// times over), also between two USB transfers of the program under test.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

namespace vtokentest {

class VtControl {
public:
    explicit VtControl(const std::string& socketPath)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof a.sun_path) return;
        memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
        std::string hello, reply;
        Put32(&hello, 0x4E4B5456);  // "VTKN", then version 1
        hello += std::string("\x01\x00", 2);
        if (fd_ >= 0 && (!Exchange(0x01, hello, &reply) || reply.substr(0, 4) != std::string(4, '\0'))) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~VtControl()
    {
        if (fd_ >= 0) close(fd_);
    }
    VtControl(const VtControl&) = delete;
    VtControl& operator=(const VtControl&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Plugs in the token of that serial (its state comes back with it) on a
    // transport ("hid", "ccid", "scsi") as a GM card, or as a file-based
    // one: its serial, "" when vtoken refused.
    std::string Insert(const std::string& transport, const std::string& serial, bool fat = false)
    {
        const char kind = transport == "ccid" ? 2 : transport == "scsi" ? 4 : 1;
        const uint16_t product = fat ? 0xD015 : 0xC11F;
        std::string fields{kind, static_cast<char>(product), static_cast<char>(product >> 8)};
        fields += Str16(serial);
        fields += static_cast<char>(fat ? 1 : 2);
        int status = -1;
        const std::string text = Text(0x40, fields, &status);
        return status == 0 ? text.substr(0, text.find('\n')) : "";
    }
    // forget: the card goes too, and its next insertion reads its state
    // file again (also for a card that left the bus by itself).
    bool Remove(const std::string& serial, bool forget = false)
    {
        int status = -1;
        Text(0x41, Str16(serial) + (forget ? std::string(1, '\x01') : std::string()), &status);
        return status == 0;
    }
    bool Fault(const std::string& serial, const std::string& kind, const std::string& arg = "")
    {
        int status = -1;
        Text(0x46, Str16(serial) + Str16(kind) + Str16(arg), &status);
        return status == 0;
    }
    // The card's command trace since the last look (and empties it).
    std::string Trace(const std::string& serial) { return Text(0x47, Str16(serial)); }
    long Counter(const std::string& serial, const std::string& name)
    {
        std::istringstream in(Text(0x45, Str16(serial)));
        std::string key;
        long value = -1;
        while (in >> key >> value)
            if (key == name) return value;
        return -1;
    }

private:
    static void Put32(std::string* b, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) b->push_back(static_cast<char>(v >> (8 * i)));
    }
    static uint32_t Get32(const std::string& b, size_t at)
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
        return v;
    }
    static std::string Str16(const std::string& s)
    {
        return std::string{static_cast<char>(s.size()), static_cast<char>(s.size() >> 8)} + s;
    }
    bool Exchange(uint8_t op, const std::string& fields, std::string* reply)
    {
        std::string msg;
        Put32(&msg, static_cast<uint32_t>(fields.size() + 1));
        msg += static_cast<char>(op);
        msg += fields;
        if (write(fd_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return false;
        std::string head;
        if (!ReadAll(4, &head)) return false;
        const uint32_t n = Get32(head, 0);
        std::string body;
        if (n == 0 || n > (1u << 20) || !ReadAll(n, &body) || static_cast<uint8_t>(body[0]) != (op | 0x80))
            return false;
        *reply = body.substr(1);
        return true;
    }
    bool ReadAll(size_t n, std::string* out)
    {
        out->clear();
        while (out->size() < n) {
            char buf[4096];
            const ssize_t got = read(fd_, buf, std::min(sizeof buf, n - out->size()));
            if (got <= 0) return false;
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    // A control reply: i32 status, u32 length, the text.
    std::string Text(uint8_t op, const std::string& fields, int* status = nullptr)
    {
        std::string reply;
        if (fd_ < 0 || !Exchange(op, fields, &reply) || reply.size() < 8) return "";
        if (status) *status = static_cast<int>(Get32(reply, 0));
        return reply.substr(8, Get32(reply, 4));
    }

    int fd_ = -1;
};

}  // namespace vtokentest
