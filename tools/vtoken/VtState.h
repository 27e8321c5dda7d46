// The per-token state file: "vtoken-state 1", then "key = value" lines.
// Keys this version does not know are kept and written back, so later
// versions can add their own.  Every save is atomic (temporary file, fsync,
// rename, directory fsync): a kill at any moment leaves the old or the new file.
#pragma once
#include <map>
#include <string>

namespace vt {

class CardState {
public:
    // Reads DIR/<serial>.state; a missing file gives an empty state (created
    // by the first Save).  False with a message for a file that is not ours.
    bool Load(const std::string& dir, const std::string& serial, std::string* err);
    bool Save(std::string* err);

    bool Has(const std::string& key) const { return kv_.count(key) != 0; }
    std::string Get(const std::string& key) const;
    // Keys: [a-z0-9._-]+; values: one line of printable text.
    bool Set(const std::string& key, const std::string& value);
    void Erase(const std::string& key) { kv_.erase(key); }
    bool existed() const { return existed_; }

    // Test hook: the next save pauses this long halfway through its write.
    void ArmSlowWrite(unsigned ms) { slowWriteMs_ = ms; }

    // Removes temporary files a killed writer left behind.
    static void CleanTemporaries(const std::string& dir);

private:
    std::string dir_, path_, serial_;
    std::map<std::string, std::string> kv_;
    bool existed_ = false;
    unsigned slowWriteMs_ = 0;
};

}  // namespace vt
