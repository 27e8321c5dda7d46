// The manager's model against the real library (loaded at run time), a
// private vtoken and the tokenui stand-in: a device manager from the
// factory, bound to the library, with a handler that records the events.
#pragma once
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"
#include "tokenmanager/CryptDevice.h"
#include "tokenmanager/DeviceManager.h"
#include "tokenmanager/SlotLibBinding.h"

namespace tmtest {

using namespace quorvex;

// Records the kinds it is handed, in order.
class Recorder : public IDeviceEventHandler, public CObject {
public:
    u32 Lock(u32) override { return 0; }
    u32 Unlock() override { return 0; }
    EnBool IsEventSupported(EnDeviceEventTag) override { return 1; }
    u32 HandleEvent(EnDeviceEventTag kind, ICryptDevice* device) override
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            kinds_.push_back(kind);
        }
        cv_.notify_all();
        if (device) device->Release();  // the event's reference
        return 0;
    }
    // The kinds recorded since the last call, once at least n arrived
    // (or what arrived within 20 s).
    std::vector<u32> Take(size_t n)
    {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, std::chrono::seconds(20), [&] { return kinds_.size() >= n; });
        std::vector<u32> out(kinds_.begin(), kinds_.end());
        kinds_.clear();
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<u32> kinds_;
};

class ManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        config = Ref<IConfig>(IManagerFactory::GetInstance()->CreateConfig(1));
        manager = Ref<IDeviceManager>(IManagerFactory::GetInstance()->GetSingletonDeviceManager(config.get()));
        recorder = Ref<Recorder>(new Recorder);
        recorder->AddRef();
        ASSERT_EQ(manager->RegisterEventHandler(recorder.get()), 0u);
        ASSERT_EQ(manager->Init(TOKENP11_LIB_PATH), 0u);
        Script("");
    }

    void TearDown() override
    {
        manager->Final();
        manager->UnregisterAllHandler();
        uistubtest::StopStandIns(ui + "/log");
        testtmp::RemoveTempDir(ui);
    }

    // Inserts a token and waits for the manager's device object of it.
    Ref<ICryptDevice> InsertDevice(std::vector<u32>* kinds = nullptr, size_t expectKinds = 2)
    {
        const std::string sn = vt.Insert("hid");
        std::vector<u32> got = recorder->Take(expectKinds);
        if (kinds) *kinds = got;
        return WaitForDevice(sn);
    }

    // The manager's device object of a token, once its monitor has seen it
    // (bounded: 10 s).
    Ref<ICryptDevice> WaitForDevice(const std::string& sn)
    {
        for (int i = 0; i < 200; ++i) {
            u32 pos = 0;
            while (ICryptDevice* d = manager->EnumDevice(&pos)) {
                char text[65] = {};
                if (d->GetSn(text, sizeof text) == 0 && sn == text) return Ref<ICryptDevice>(d);
                d->Release();
            }
            usleep(50000);
        }
        return Ref<ICryptDevice>();
    }

    void Script(const std::string& rules) { std::ofstream(ui + "/script") << rules; }

    // Requests the stand-in received, by type (e.g. "10003").
    int Requests(const std::string& type)
    {
        int n = 0;
        if (DIR* d = opendir((ui + "/cap").c_str())) {
            while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind(type + "-", 0) == 0;
            closedir(d);
        }
        return n;
    }

    std::string DefaultPin(u32 id)
    {
        u8 buf[64] = {};
        u32 len = sizeof buf - 1;
        if (config->GetValue(id, buf, &len) != 0) return "";
        return std::string(reinterpret_cast<char*>(buf), strnlen(reinterpret_cast<char*>(buf), len));
    }

    // Declared first: the token's settings name the stand-in's files here.
    std::string ui = testtmp::MakeTempDir("tmui");
    vtokentest::Vtoken vt{uistubtest::StandInSettings(ui, 20000)};
    Ref<IConfig> config;
    Ref<IDeviceManager> manager;
    Ref<Recorder> recorder;
};

}  // namespace tmtest
