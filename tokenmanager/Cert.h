// One certificate on a token (one key pair of one container) and one opened
// application.  Both read everything from the token on demand.
#pragma once
#include <ctime>
#include <string>

#include "tokenmanager/ManagerObjects.h"

namespace quorvex {

class CCert : public ICert, public CObject {
public:
    CCert(ICryptDevice* device, u32 container, u32 keySpec);
    ~CCert() override;
    CCert(const CCert&) = delete;
    CCert& operator=(const CCert&) = delete;

    u32 GetCntHandle() override { return m_u4Container; }
    u32 GetKeySpec() override { return m_u4KeySpec; }
    EnBool IsSm2() override;
    u32 GetCntName(wchar_t* buf, u32 size) override;
    u32 GetCntName(char* buf, u32 size) override;
    u32 GetCertData(u8* buf, u32* length) override;
    u32 GetDateInfo(int* daysLeft, wchar_t* from, u32 fromSize, wchar_t* to, u32 toSize) override;
    // from and to: the validity as 14 digits YYYYMMDDhhmmss in local time.
    u32 GetDateInfo(int* daysLeft, char* from, u32* fromSize, char* to, u32* toSize) override;
    u32 GetCn(wchar_t* buf, u32 size) override;
    // UTF-8: the subject's commonName attribute.
    u32 GetCn(char* buf, u32 size) override;
    u32 GetDn(wchar_t* buf, u32 size) override;
    u32 GetDn(char* buf, u32 size) override;
    ICryptDevice* GetDevice() override;

private:
    ICryptDevice* m_pDevice;
    u32 m_u4Container;
    u32 m_u4KeySpec;
};

class CApplication : public IApplication, public CObject {
public:
    CApplication(ICryptDevice* device, u32 handle);
    ~CApplication() override;
    CApplication(const CApplication&) = delete;
    CApplication& operator=(const CApplication&) = delete;

    u32 GetAppHandle() override { return m_u4Handle; }
    u32 GetAppName(u8* buf, u32* length) override;
    ICryptDevice* GetDevice() override;

private:
    ICryptDevice* m_pDevice;
    u32 m_u4Handle;
};

// Days left until notAfter at `now`: rounded up while the end lies ahead,
// and -1 or less once it has come.
int CertDaysLeft(time_t notAfter, time_t now);
// The first commonName attribute of a DER Name, as UTF-8; QV_ERR_NOT_FOUND
// when it has none.
u32 CertCommonName(const u8* name, u32 length, std::string* cn);
// notAfter of a DER Validity as seconds since the epoch (UTC).
u32 CertNotAfter(const u8* validity, u32 length, time_t* notAfter);

}  // namespace quorvex
