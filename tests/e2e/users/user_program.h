// One program of a user on the token, kept loaded (user_probe serve) and
// driven one command a line.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "tests/slot/usb/busy/probe_child.h"

namespace userprobe {

class User {
public:
    explicit User(const std::vector<std::string>& argv) : child_(argv) { ready_ = child_.Line() == "ready"; }
    bool ready() const { return ready_; }
    std::string Ask(const std::string& line)
    {
        child_.Say(line);
        return child_.Line();
    }
    // A command whose answer is "rc RC": RC.
    std::string Do(const std::string& line)
    {
        const std::string answer = Ask(line);
        return answer.rfind("rc ", 0) == 0 ? answer.substr(3) : answer;
    }
    std::vector<std::string> List()
    {
        std::istringstream in(Ask("list"));
        std::vector<std::string> labels;
        std::string word;
        in >> word;
        while (in >> word) labels.push_back(word);
        return labels;
    }

private:
    probetest::Child child_;
    bool ready_ = false;
};

}  // namespace userprobe
