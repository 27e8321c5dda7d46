// The PKCS#11 library beside SoftHSM2, in one run: both modules are loaded
// with dlopen as an application loads them and timed on the same calls.
// Ours works against a private vtoken (its socket, state, IPC directory and
// settings file), SoftHSM2 against a token that softhsm2-util makes in a
// private directory named by its own SOFTHSM2_CONF.
//
//   bench_p11 [--benchmark_filter=...] [--p11_ours=PATH] [--p11_softhsm=PATH] [--p11_trace]
//
// --p11_trace prints the card commands of one operation of each of our cases
// (the headers, as vtoken's trace gives them).
//
// Each case is named MODULE/CASE/LATENCY: the latency (microseconds per USB
// transfer, simulated by vtoken) only matters to ours; the token cases run at
// 0 and at 2 ms.  For ours every case also reports the card commands and USB
// transfers per operation from vtoken's counters.  scripts/bench-p11.sh turns
// the JSON report into a section of bench/RESULTS.md (bench/results_p11.py).
//
// C_GetTokenInfo, C_GetSessionInfo and the repeated search of the private
// keys run also under the other conditions of our module's news directory
// (news_conditions.h; at 0 ms only): CASE_news10 with 10 other users' news
// files of the token (made as those users, so only where the benchmark runs
// as root), CASE_busynews in a busy directory.  SoftHSM2's rows of the same
// names are the same call under the same load.
//
// The SHA-256 digests of 64 bytes and 64 KiB run also as OpenSSL itself
// (openssl/CASE/0: EVP_Digest on the same data), beside both modules.
//
// The Keys cases work on a token of their own holding 10, 100, 130, then 300
// RSA-1024 pairs (each module's token is topped up as the cases go): what a
// program that logs in for each key pays (GnuTLS's pattern), and what
// p11tool and pkcs11-tool pay as whole processes.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <p11-kit/pkcs11.h>
}

#include "../tests/support/spawn.h"
#include "../tests/support/temp_dir.h"
#include "../tests/support/uistub_standin.h"
#include "../tests/support/vtoken_fixture.h"
#include "news_conditions.h"

namespace {

std::string g_oursPath = std::string(TOKENP11_BINARY_DIR) + "/libtokenp11.so";
std::string g_softhsmPath = "/usr/lib/softhsm/libsofthsm2.so";
bool g_trace = false;
std::string g_case;  // the running case, for the trace
// The running case is one of those measured under the news conditions: a
// first operation, untimed, takes whatever news the condition's change made.
bool g_settle = false;

constexpr char kUserPin[] = "12345678";
constexpr char kSoPin[] = "61803398";
// Our token refuses key use while the user PIN is the factory one (kUserPin
// here): the benchmark changes it to this one first.
constexpr char kChangedPin[] = "24681357";
constexpr CK_ULONG kBulk = 64 * 1024;  // the bulk cases' data
constexpr CK_ULONG kShort = 64;         // the short digest's message
constexpr CK_ULONG kMebibyte = 1024 * 1024;  // the long message of the signature case
constexpr int kSessionObjects = 100;   // the find case's haystack
// Our vendor numbers (defaults) for SM2: key-pair generation and signing.
constexpr CK_MECHANISM_TYPE kSm2KeyPairGen = 0x10009;
constexpr CK_MECHANISM_TYPE kSm2Sm3Sign = 0x10004;  // SM3 of the message, then SM2

const char* RvName(CK_RV rv)
{
    static char text[32];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(rv));
    return text;
}

// One RSA-2048 key pair made by OpenSSL, imported into both modules, so both
// sign with the same key.
struct RsaKey {
    std::vector<CK_BYTE> n, e, d, p, q, dp, dq, qinv;
};

std::vector<CK_BYTE> BnBytes(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    std::vector<CK_BYTE> out;
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        out.resize(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
    }
    BN_free(bn);
    return out;
}

const RsaKey& TheRsaKey()
{
    static RsaKey key = [] {
        RsaKey k;
        EVP_PKEY* pkey = EVP_RSA_gen(2048);
        if (pkey) {
            k.n = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_N);
            k.e = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_E);
            k.d = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_D);
            k.p = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
            k.q = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
            k.dp = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
            k.dq = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
            k.qinv = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
            EVP_PKEY_free(pkey);
        }
        return k;
    }();
    return key;
}

// vtoken's counters of our token, per operation.
struct Counts {
    long transfers = 0, commands = 0;
};

// One module under test: loaded, initialised, a session open and logged in,
// and the keys the cases use.
class Module {
public:
    const std::string name;  // "ours" or "softhsm"
    std::string error;       // why the module is not usable; empty when it is

    // keysOnly: the module of the Keys cases, whose token holds only the
    // RSA-1024 pairs they make (RsaPairs), on a token of its own.
    Module(std::string n, std::string path, bool keysOnly = false)
        : name(std::move(n)), keysOnly_(keysOnly), path_(std::move(path))
    {
    }
    ~Module()
    {
        Close();
        if (!uiDir_.empty()) {
            uistubtest::StopStandIns(uiDir_ + "/log");
            testtmp::RemoveTempDir(uiDir_);
        }
        if (!softDir_.empty()) testtmp::RemoveTempDir(softDir_);
    }

    bool ours() const { return name == "ours"; }
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE rsa = CK_INVALID_HANDLE, sm2 = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE hmac = CK_INVALID_HANDLE, aes = CK_INVALID_HANDLE, data = CK_INVALID_HANDLE;
    std::string sm2Skip;  // why the SM2 case does not run

    // Loads and initialises the module, opens the logged-in session and makes
    // the keys (once per run: the token keeps the RSA key).
    bool Open()
    {
        if (f) return error.empty();
        error.clear();
        if (!Prepare()) return false;
        UseEnv();
        if (!Load(&handle_, &f)) return false;
        CK_RV rv = f->C_Initialize(nullptr);
        if (rv != CKR_OK) return Fail("C_Initialize", rv);
        if (!FindSlot()) return false;
        rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK) return Fail("C_OpenSession", rv);
        if (ours() && !pinChanged_) {
            rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                            sizeof kUserPin - 1);
            if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return Fail("C_Login (factory PIN)", rv);
            rv = f->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                             sizeof kUserPin - 1, Pin(), PinLen());
            if (rv != CKR_OK) return Fail("C_SetPIN", rv);
            pinChanged_ = true;
        }
        rv = f->C_Login(session, CKU_USER, Pin(), PinLen());
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return Fail("C_Login", rv);
        return keysOnly_ || MakeKeys();
    }

    // C_Finalize and C_Initialize again, then the session and the login as
    // Open leaves them: where a new process starts from.  The session
    // objects are gone with the old session (the case closes the module
    // when it ends).
    bool Restart()
    {
        f->C_Finalize(nullptr);
        session = CK_INVALID_HANDLE;
        CK_RV rv = f->C_Initialize(nullptr);
        if (rv != CKR_OK) return Fail("C_Initialize", rv);
        if (!FindSlot()) return false;
        rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK) return Fail("C_OpenSession", rv);
        rv = f->C_Login(session, CKU_USER, Pin(), PinLen());
        return rv == CKR_OK || Fail("C_Login", rv);
    }

    // The environment the module reads at C_Initialize: ours its settings
    // file, SoftHSM2 its configuration (each module of a kind has its own
    // token; programs started for a module inherit it too).
    void UseEnv()
    {
        if (ours() && vt_) setenv("TOKENP11_SETTINGS", vt_->settings.c_str(), 1);
        if (!ours() && !softDir_.empty()) setenv("SOFTHSM2_CONF", (softDir_ + "/softhsm2.conf").c_str(), 1);
    }
    const std::string& path() const { return path_; }
    // Ours: the token's serial and the news directory its settings name.
    const std::string& serial() const { return serial_; }
    std::string newsDir() const { return vt_ ? vt_->news : ""; }

    // Tops the token's RSA-1024 pairs up to n (labels key-0 .. key-<n-1>,
    // each pair's CKA_ID its label), in the open session.
    bool RsaPairs(int n)
    {
        if (rsaPairs_ < 0) {
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
            std::vector<CK_OBJECT_HANDLE> h(4096);
            CK_ULONG got = 0;
            if (f->C_FindObjectsInit(session, &t, 1) != CKR_OK) return Fail("C_FindObjectsInit");
            const CK_RV rv = f->C_FindObjects(session, h.data(), h.size(), &got);
            f->C_FindObjectsFinal(session);
            if (rv != CKR_OK) return Fail("C_FindObjects", rv);
            rsaPairs_ = static_cast<int>(got);
        }
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        CK_BYTE exponent[] = {1, 0, 1};
        CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        for (; rsaPairs_ < n; ++rsaPairs_) {
            const std::string label = "key-" + std::to_string(rsaPairs_);
            CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_VERIFY, &yes, sizeof yes},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                   {CKA_ID, const_cast<char*>(label.data()), label.size()}};
            CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_PRIVATE, &yes, sizeof yes},
                                    {CKA_SIGN, &yes, sizeof yes},
                                    {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                    {CKA_ID, const_cast<char*>(label.data()), label.size()}};
            CK_OBJECT_HANDLE pub, priv;
            if (CK_RV rv = f->C_GenerateKeyPair(session, &gen, pubT, 6, privT, 5, &pub, &priv); rv != CKR_OK)
                return Fail("C_GenerateKeyPair (" + label + ")", rv);
        }
        return true;
    }

    void Close()
    {
        if (!f) return;
        f->C_Finalize(nullptr);
        f = nullptr;
        session = CK_INVALID_HANDLE;
        rsa = sm2 = hmac = aes = data = CK_INVALID_HANDLE;
        found_.clear();
        dlclose(handle_);
        handle_ = nullptr;
    }

    // dlopen and C_GetFunctionList only.
    bool Load(void** handle, CK_FUNCTION_LIST_PTR* list)
    {
        *handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!*handle) return Fail(std::string("dlopen: ") + dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(*handle, "C_GetFunctionList"));
        if (!get || get(list) != CKR_OK) {
            dlclose(*handle);
            return Fail("C_GetFunctionList");
        }
        return true;
    }

    // The settings our library reads with no token anywhere (no virtual bus).
    bool NoToken(bool on)
    {
        if (!Prepare()) return false;
        if (ours()) setenv("TOKENP11_SETTINGS", (on ? noBus_ : vt_->settings).c_str(), 1);
        return true;
    }

    Counts Read()
    {
        Counts c;
        if (!ours() || !vt_) return c;
        c.transfers = vt_->Counter(serial_, "usb_transfers");
        c.commands = vt_->Counter(serial_, "commands");
        return c;
    }
    std::string TakeTrace() { return ours() && vt_ ? vt_->Ctl({"trace", "--serial", serial_}) : ""; }
    void Latency(long us)
    {
        if (ours() && vt_) vt_->Ctl({"latency", std::to_string(us)});
    }

    bool Fail(const std::string& what, CK_RV rv = CKR_OK)
    {
        error = name + ": " + what + (rv != CKR_OK ? std::string(" ") + RvName(rv) : "");
        return false;
    }

    // The user PIN the cases log in with.
    CK_UTF8CHAR_PTR Pin() const
    {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(ours() ? kChangedPin : kUserPin));
    }
    CK_ULONG PinLen() const { return strlen(reinterpret_cast<const char*>(Pin())); }

    // The session objects the find and read cases look through.
    std::vector<CK_OBJECT_HANDLE> found_;

    // Tops the token's data objects up to n (the token keeps them across
    // cases, so the search cases run with 1, then 50, then 200).
    bool TokenDataObjects(int n)
    {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE value[48] = {7, 7, 7};
        for (; tokenData_ < n; ++tokenData_) {
            const std::string label = "bench-data-" + std::to_string(tokenData_);
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                {CKA_VALUE, value, sizeof value}};
            CK_OBJECT_HANDLE h;
            if (CK_RV rv = f->C_CreateObject(session, t, 4, &h); rv != CKR_OK) return Fail("C_CreateObject", rv);
        }
        return true;
    }
    int tokenData_ = 0;

private:
    const bool keysOnly_;
    int rsaPairs_ = -1;  // the token's pairs, counted at the first top-up
    std::string path_;
    void* handle_ = nullptr;
    std::unique_ptr<vtokentest::Vtoken> vt_;
    std::string serial_, noBus_, softDir_, uiDir_;
    bool prepared_ = false;
    bool pinChanged_ = false;
    std::string prepError_;

    // The token each module works against, made once.
    bool Prepare()
    {
        if (prepared_) return prepError_.empty() || Fail(prepError_);
        prepared_ = true;
        const bool ok = PrepareOnce();
        if (!ok) prepError_ = error.substr(name.size() + 2);
        return ok;
    }
    bool PrepareOnce()
    {
        if (ours()) {
            // A key import asks for the PIN in a dialog: the UI stand-in
            // answers it with the PIN the cases log in with.
            uiDir_ = testtmp::MakeTempDir("benchui");
            std::ofstream(uiDir_ + "/script") << "* pin " << kChangedPin << "\n";
            vt_ = std::make_unique<vtokentest::Vtoken>(std::string("pin.default_user = ") + kUserPin +
                                                       "\npin.default_so = " + kSoPin + "\n" +
                                                       uistubtest::StandInSettings(uiDir_, 60000));
            serial_ = vt_->Insert("hid");
            if (serial_.empty()) return Fail("vtoken did not insert a token");
            // No token anywhere, and the dialog program (the stand-in) named
            // as with a token: once started it keeps running, as tokenui does
            // on a desktop, and a library start finds it there.
            noBus_ = vt_->dir + "/nobus";
            std::ofstream(noBus_) << "ipc.dir = " << vt_->ipc << "\n" << uistubtest::StandInSettings(uiDir_, 60000);
            return true;
        }
        softDir_ = testtmp::MakeTempDir("benchsofthsm");
        if (softDir_.empty()) return Fail("no temporary directory");
        mkdir((softDir_ + "/tokens").c_str(), 0700);
        const std::string conf = softDir_ + "/softhsm2.conf";
        std::ofstream(conf) << "directories.tokendir = " << softDir_ << "/tokens\n"
                            << "objectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        std::string out;
        if (vtokentest::Run({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "bench", "--so-pin",
                             kSoPin, "--pin", kUserPin},
                            &out) != 0)
            return Fail("softhsm2-util --init-token: " + out);
        return true;
    }

    bool FindSlot()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            CK_SLOT_ID ids[16];
            CK_ULONG count = 16;
            if (f->C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count > 0) {
                slot = ids[0];
                return true;
            }
            usleep(50000);
        }
        return Fail("no slot with a token");
    }

    bool MakeKeys()
    {
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY, privClass = CKO_PRIVATE_KEY, dataClass = CKO_DATA;
        CK_KEY_TYPE generic = CKK_GENERIC_SECRET, aesType = CKK_AES, rsaType = CKK_RSA;
        CK_BYTE hmacValue[20], aesValue[16];
        for (size_t i = 0; i < sizeof hmacValue; ++i) hmacValue[i] = static_cast<CK_BYTE>(0x0B + i);
        for (size_t i = 0; i < sizeof aesValue; ++i) aesValue[i] = static_cast<CK_BYTE>(0x2B * i + 1);
        CK_ATTRIBUTE hmacT[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &generic, sizeof generic},
                                {CKA_TOKEN, &no, sizeof no},        {CKA_SIGN, &yes, sizeof yes},
                                {CKA_VERIFY, &yes, sizeof yes},     {CKA_VALUE, hmacValue, sizeof hmacValue}};
        CK_RV rv = f->C_CreateObject(session, hmacT, 6, &hmac);
        if (rv != CKR_OK) return Fail("C_CreateObject (HMAC key)", rv);
        CK_ATTRIBUTE aesT[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aesType, sizeof aesType},
                               {CKA_TOKEN, &no, sizeof no},        {CKA_ENCRYPT, &yes, sizeof yes},
                               {CKA_DECRYPT, &yes, sizeof yes},    {CKA_VALUE, aesValue, sizeof aesValue}};
        rv = f->C_CreateObject(session, aesT, 6, &aes);
        if (rv != CKR_OK) return Fail("C_CreateObject (AES key)", rv);

        // The haystack of session data objects: obj0 .. obj99, 64 bytes each.
        CK_BYTE value[64];
        memset(value, 0x5A, sizeof value);
        for (int i = 0; i < kSessionObjects; ++i) {
            char label[16];
            snprintf(label, sizeof label, "obj%d", i);
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                {CKA_TOKEN, &no, sizeof no},
                                {CKA_LABEL, label, strlen(label)},
                                {CKA_VALUE, value, sizeof value}};
            CK_OBJECT_HANDLE h;
            rv = f->C_CreateObject(session, t, 4, &h);
            if (rv != CKR_OK) return Fail("C_CreateObject (data)", rv);
            found_.push_back(h);
        }
        data = found_[42];

        // The RSA-2048 key, on the token: ours puts it into container
        // "bench" as its signature pair ("bench#1").
        const RsaKey& k = TheRsaKey();
        if (k.n.empty()) return Fail("OpenSSL made no RSA key");
        static const char kLabel[] = "bench", kId[] = "bench#1";
        CK_ATTRIBUTE rsaT[] = {
            {CKA_CLASS, &privClass, sizeof privClass},
            {CKA_KEY_TYPE, &rsaType, sizeof rsaType},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_SIGN, &yes, sizeof yes},
            {CKA_LABEL, const_cast<char*>(kLabel), sizeof kLabel - 1},
            {CKA_ID, const_cast<char*>(kId), sizeof kId - 1},
            {CKA_MODULUS, const_cast<CK_BYTE*>(k.n.data()), k.n.size()},
            {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(k.e.data()), k.e.size()},
            {CKA_PRIVATE_EXPONENT, const_cast<CK_BYTE*>(k.d.data()), k.d.size()},
            {CKA_PRIME_1, const_cast<CK_BYTE*>(k.p.data()), k.p.size()},
            {CKA_PRIME_2, const_cast<CK_BYTE*>(k.q.data()), k.q.size()},
            {CKA_EXPONENT_1, const_cast<CK_BYTE*>(k.dp.data()), k.dp.size()},
            {CKA_EXPONENT_2, const_cast<CK_BYTE*>(k.dq.data()), k.dq.size()},
            {CKA_COEFFICIENT, const_cast<CK_BYTE*>(k.qinv.data()), k.qinv.size()},
        };
        rsa = FindByLabel(privClass, kLabel);
        if (rsa == CK_INVALID_HANDLE) {
            rv = f->C_CreateObject(session, rsaT, sizeof rsaT / sizeof rsaT[0], &rsa);
            if (rv != CKR_OK) return Fail("C_CreateObject (RSA-2048 private key)", rv);
        }

        // SM2: ours only, a pair generated on the token in container "sm2".
        sm2Skip.clear();
        if (ours()) {
            sm2 = FindByLabel(privClass, "sm2");
            if (sm2 == CK_INVALID_HANDLE) {
                static const char kSmLabel[] = "sm2", kSmId[] = "sm2#1";
                CK_MECHANISM gen = {kSm2KeyPairGen, nullptr, 0};
                CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_LABEL, const_cast<char*>(kSmLabel), sizeof kSmLabel - 1},
                                       {CKA_ID, const_cast<char*>(kSmId), sizeof kSmId - 1}};
                CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, sizeof yes},
                                        {CKA_PRIVATE, &yes, sizeof yes},
                                        {CKA_SIGN, &yes, sizeof yes},
                                        {CKA_LABEL, const_cast<char*>(kSmLabel), sizeof kSmLabel - 1},
                                        {CKA_ID, const_cast<char*>(kSmId), sizeof kSmId - 1}};
                CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
                rv = f->C_GenerateKeyPair(session, &gen, pubT, 3, privT, 5, &pub, &sm2);
                if (rv != CKR_OK) {
                    sm2 = CK_INVALID_HANDLE;
                    sm2Skip = std::string("SM2 key-pair generation: ") + RvName(rv);
                }
            }
        } else {
            sm2Skip = "SoftHSM2 has no SM2";
        }
        return true;
    }

    CK_OBJECT_HANDLE FindByLabel(CK_OBJECT_CLASS cls, const char* label)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_LABEL, const_cast<char*>(label), strlen(label)}};
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        CK_ULONG n = 0;
        if (f->C_FindObjectsInit(session, t, 2) != CKR_OK) return h;
        if (f->C_FindObjects(session, &h, 1, &n) != CKR_OK || n == 0) h = CK_INVALID_HANDLE;
        f->C_FindObjectsFinal(session);
        return h;
    }
};

Module& Ours()
{
    static Module m("ours", g_oursPath);
    return m;
}
Module& Softhsm()
{
    static Module m("softhsm", g_softhsmPath);
    return m;
}
// The modules of the Keys cases: the same libraries, each with a token of its
// own.  A library is loaded once per process, so one module of a kind is
// open at a time (the Keys cases close the others first).
Module& OursKeys()
{
    static Module m("ours", g_oursPath, true);
    return m;
}
Module& SofthsmKeys()
{
    static Module m("softhsm", g_softhsmPath, true);
    return m;
}

// Reads our token's counters around the timed loop and reports them per
// operation, with the simulated latency of the case set for its duration.
class Meter {
public:
    Meter(benchmark::State& state, Module& m) : state_(state), m_(m)
    {
        m_.Latency(state.range(0));
        before_ = m_.Read();
    }
    void Done()
    {
        const Counts after = m_.Read();
        m_.Latency(0);
        const double n = static_cast<double>(state_.iterations());
        if (n == 0) return;
        if (m_.ours()) {
            state_.counters["commands"] = static_cast<double>(after.commands - before_.commands) / n;
            state_.counters["transfers"] = static_cast<double>(after.transfers - before_.transfers) / n;
        }
        state_.counters["latency_us"] = static_cast<double>(state_.range(0));
        state_.counters["ops_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    }

private:
    benchmark::State& state_;
    Module& m_;
    Counts before_;
};

#define CHECK_RV(expr)                                                       \
    if (CK_RV rv_ = (expr); rv_ != CKR_OK) {                                 \
        state.SkipWithError((std::string(#expr " ") + RvName(rv_)).c_str()); \
        break;                                                               \
    }

bool Ready(benchmark::State& state, Module& m)
{
    if (!m.Open()) {
        state.SkipWithError(m.error.c_str());
        return false;
    }
    return true;
}

// Times op, one PKCS#11 operation (a CK_RV), with the counters.
template <typename Op>
void Measure(benchmark::State& state, Module& m, Op op)
{
    static std::set<std::string> shown;
    if (g_settle) op();
    if (g_trace && m.ours() && state.range(0) == 0 && shown.insert(g_case).second) {
        m.TakeTrace();
        const CK_RV rv = op();
        fprintf(stderr, "---- %s (rv %s): card commands of one operation\n%s\n", g_case.c_str(), RvName(rv),
                m.TakeTrace().c_str());
    }
    Meter meter(state, m);
    for (auto _ : state) {
        CHECK_RV(op());
    }
    meter.Done();
}

// ---- the cases -------------------------------------------------------------------------------

// dlopen, C_GetFunctionList, C_Initialize, C_Finalize and dlclose, with no
// token anywhere (ours: no virtual bus in its settings), or with the token
// plugged in and the module closed first: ours then attaches the token in
// C_Initialize and binds its token cache image, which the previous round left
// fresh, as when one program starts after another.
// How far a round goes between C_Initialize and C_Finalize.
enum class StartUse {
    None,       // nothing: what a program that loads every module pays
    TokenInfo,  // the present slots and the first one's token information
};

// C_GetSlotList of the present slots, then C_GetTokenInfo of the first:
// what a program that looks for its token does first.
CK_RV FirstTokenInfo(CK_FUNCTION_LIST_PTR list)
{
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (CK_RV rv = list->C_GetSlotList(CK_TRUE, slots, &count); rv != CKR_OK) return rv;
    if (count == 0) return CKR_TOKEN_NOT_PRESENT;
    CK_TOKEN_INFO info;
    return list->C_GetTokenInfo(slots[0], &info);
}

void LoadInitFinalizeRounds(benchmark::State& state, Module& m, bool withToken, StartUse use = StartUse::None)
{
    m.Close();
    if (!m.NoToken(!withToken)) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    // One round untimed: the first start of our library launches the dialog
    // program, which later starts find running.
    auto round = [&] {
        void* handle = nullptr;
        CK_FUNCTION_LIST_PTR list = nullptr;
        if (!m.Load(&handle, &list)) return CKR_GENERAL_ERROR;
        CK_RV rv = list->C_Initialize(nullptr);
        if (rv == CKR_OK && use == StartUse::TokenInfo) rv = FirstTokenInfo(list);
        if (rv == CKR_OK) rv = list->C_Finalize(nullptr);
        else list->C_Finalize(nullptr);
        dlclose(handle);
        return rv;
    };
    round();
    Meter meter(state, m);
    for (auto _ : state) {
        if (CK_RV rv = round(); rv != CKR_OK) {
            state.SkipWithError(m.error.empty() ? RvName(rv) : m.error.c_str());
            break;
        }
    }
    meter.Done();
    if (!withToken) m.NoToken(false);
}

void LoadInitFinalize(benchmark::State& state, Module& m) { LoadInitFinalizeRounds(state, m, false); }
void LoadInitFinalizeWithToken(benchmark::State& state, Module& m) { LoadInitFinalizeRounds(state, m, true); }
void LoadInitTokenInfoFinalize(benchmark::State& state, Module& m)
{
    LoadInitFinalizeRounds(state, m, true, StartUse::TokenInfo);
}

void OpenCloseSession(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    Measure(state, m, [&] {
        CK_SESSION_HANDLE s;
        CK_RV rv = m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
        return rv != CKR_OK ? rv : m.f->C_CloseSession(s);
    });
}

void GetTokenInfo(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    CK_TOKEN_INFO info;
    Measure(state, m, [&] { return m.f->C_GetTokenInfo(m.slot, &info); });
}

// A client polling the slot information in a tight loop (NSS's way of
// watching a token): ours looks at the bus once a second per slot, which
// the loop pays for spread over its calls.
void GetSlotInfo(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    CK_SLOT_INFO info;
    Measure(state, m, [&] { return m.f->C_GetSlotInfo(m.slot, &info); });
}

void GetSessionInfo(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    CK_SESSION_INFO info;
    Measure(state, m, [&] { return m.f->C_GetSessionInfo(m.session, &info); });
}

// C_Login and C_Logout of the user on the main session.  A logout destroys
// the private session objects (SoftHSM2 makes its objects private by
// default): the module is closed afterwards and opened afresh by the next
// case.
void LoginLogout(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    m.f->C_Logout(m.session);
    Measure(state, m, [&] {
        CK_RV rv = m.f->C_Login(m.session, CKU_USER, m.Pin(), m.PinLen());
        return rv != CKR_OK ? rv : m.f->C_Logout(m.session);
    });
    m.Close();
}

void CreateDestroySessionObject(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_BYTE value[64] = {1, 2, 3};
    char label[] = "scratch";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_LABEL, label, sizeof label - 1},
                        {CKA_VALUE, value, sizeof value}};
    Measure(state, m, [&] {
        CK_OBJECT_HANDLE h;
        CK_RV rv = m.f->C_CreateObject(m.session, t, 4, &h);
        return rv != CKR_OK ? rv : m.f->C_DestroyObject(m.session, h);
    });
}

// One session object by label among 100, with CKA_TOKEN false in the template.
void FindSessionObject(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    CK_BBOOL no = CK_FALSE;
    char label[] = "obj42";
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_LABEL, label, sizeof label - 1}};
    Measure(state, m, [&] {
        CK_OBJECT_HANDLE h[4];
        CK_ULONG n = 0;
        CK_RV rv = m.f->C_FindObjectsInit(m.session, t, 2);
        if (rv == CKR_OK) rv = m.f->C_FindObjects(m.session, h, 4, &n);
        CK_RV end = m.f->C_FindObjectsFinal(m.session);
        if (rv == CKR_OK && (n != 1 || h[0] != m.data)) rv = CKR_GENERAL_ERROR;
        return rv != CKR_OK ? rv : end;
    });
}

// The private keys of the token: a search that lists the token's objects.
void FindTokenKeys(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    Measure(state, m, [&] {
        CK_OBJECT_HANDLE h[8];
        CK_ULONG n = 0;
        CK_RV rv = m.f->C_FindObjectsInit(m.session, t, 1);
        if (rv == CKR_OK) rv = m.f->C_FindObjects(m.session, h, 8, &n);
        CK_RV end = m.f->C_FindObjectsFinal(m.session);
        if (rv == CKR_OK && n == 0) rv = CKR_GENERAL_ERROR;
        return rv != CKR_OK ? rv : end;
    });
}

// A search for the token's data objects (CKA_CLASS and CKA_TOKEN), with
// n of them on the token.  A process's first search reads them from the
// token: each timed search here follows a fresh C_Initialize, a session and
// a login (untimed, their card commands not counted), which starts our
// library with nothing kept of the token (a login alone keeps it; SoftHSM2
// keeps nothing between searches).
void FindTokenData(benchmark::State& state, Module& m, int n)
{
    if (!Ready(state, m)) return;
    if (!m.TokenDataObjects(n)) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
    auto search = [&] {
        std::vector<CK_OBJECT_HANDLE> h(static_cast<size_t>(n) + 8);
        CK_ULONG got = 0;
        CK_RV rv = m.f->C_FindObjectsInit(m.session, t, 2);
        if (rv == CKR_OK) rv = m.f->C_FindObjects(m.session, h.data(), h.size(), &got);
        CK_RV end = m.f->C_FindObjectsFinal(m.session);
        if (rv == CKR_OK && got != static_cast<CK_ULONG>(n)) rv = CKR_GENERAL_ERROR;
        return rv != CKR_OK ? rv : end;
    };
    m.Latency(state.range(0));
    Counts spent;
    for (auto _ : state) {
        state.PauseTiming();
        CK_RV rv = m.Restart() ? CKR_OK : CKR_GENERAL_ERROR;
        const Counts before = m.Read();
        state.ResumeTiming();
        if (rv == CKR_OK) rv = search();
        state.PauseTiming();
        const Counts after = m.Read();
        spent.commands += after.commands - before.commands;
        spent.transfers += after.transfers - before.transfers;
        state.ResumeTiming();
        if (rv != CKR_OK) {
            state.SkipWithError(m.error.empty() ? RvName(rv) : m.error.c_str());
            break;
        }
    }
    m.Latency(0);
    const double k = static_cast<double>(state.iterations());
    if (k > 0 && m.ours()) {
        state.counters["commands"] = static_cast<double>(spent.commands) / k;
        state.counters["transfers"] = static_cast<double>(spent.transfers) / k;
    }
    state.counters["latency_us"] = static_cast<double>(state.range(0));
    // The session objects the other cases use went with the restarts: the
    // next case opens the module afresh.
    m.Close();
}
void FindTokenData1(benchmark::State& state, Module& m) { FindTokenData(state, m, 1); }
void FindTokenData50(benchmark::State& state, Module& m) { FindTokenData(state, m, 50); }
void FindTokenData200(benchmark::State& state, Module& m) { FindTokenData(state, m, 200); }

// The same search over 200 data objects, repeated with nothing changed.
void FindTokenDataAgain(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    if (!m.TokenDataObjects(200)) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
    std::vector<CK_OBJECT_HANDLE> h(256);
    Measure(state, m, [&] {
        CK_ULONG got = 0;
        CK_RV rv = m.f->C_FindObjectsInit(m.session, t, 2);
        if (rv == CKR_OK) rv = m.f->C_FindObjects(m.session, h.data(), h.size(), &got);
        CK_RV end = m.f->C_FindObjectsFinal(m.session);
        if (rv == CKR_OK && got != 200) rv = CKR_GENERAL_ERROR;
        return rv != CKR_OK ? rv : end;
    });
}

// ---- many keys -------------------------------------------------------------------------------
// GnuTLS (p11tool, and every GnuTLS program that looks a key up by URL),
// OpenSSL's provider and engine and NSS open a session, log in, search and
// close again for each key; closing the last session ends the login.

// The Keys module of m's kind, open, its token holding n RSA-1024 pairs; the
// other module of the kind is closed first (one library, one state).
Module* KeysReady(benchmark::State& state, Module& m, int n)
{
    Module& keys = m.ours() ? OursKeys() : SofthsmKeys();
    (m.ours() ? Ours() : Softhsm()).Close();
    if (!keys.Open() || !keys.RsaPairs(n)) {
        state.SkipWithError(keys.error.c_str());
        keys.Close();
        return nullptr;
    }
    return &keys;
}

// A session, the user's login, a search and the close, as such a program
// makes them; the search reads some of each object found.  The found
// handles in *found when given.
CK_RV LoginSearchClose(Module& m, const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>* found)
{
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    CK_RV rv = m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    if (rv != CKR_OK) return rv;
    rv = m.f->C_Login(s, CKU_USER, m.Pin(), m.PinLen());
    std::vector<CK_OBJECT_HANDLE> h(512);
    CK_ULONG got = 0;
    if (rv == CKR_OK) rv = m.f->C_FindObjectsInit(s, const_cast<CK_ATTRIBUTE*>(tmpl), count);
    if (rv == CKR_OK) {
        rv = m.f->C_FindObjects(s, h.data(), h.size(), &got);
        const CK_RV end = m.f->C_FindObjectsFinal(s);
        if (rv == CKR_OK) rv = end;
    }
    char label[64];
    CK_KEY_TYPE type = 0;
    for (CK_ULONG i = 0; rv == CKR_OK && i < got; ++i) {
        CK_ATTRIBUTE a[] = {{CKA_LABEL, label, sizeof label}, {CKA_KEY_TYPE, &type, sizeof type}};
        rv = m.f->C_GetAttributeValue(s, h[i], a, 2);
    }
    const CK_RV closed = m.f->C_CloseSession(s);
    if (found) found->assign(h.begin(), h.begin() + static_cast<long>(got));
    return rv != CKR_OK ? rv : closed;
}

// The whole pattern in a process that starts (C_Initialize, untimed): the
// private keys listed once, then each looked up by its CKA_ID, each step in
// a session of its own with a login.  Reports the card commands of the
// listing (the token read once) and of each key's step apart.
void PerKeyLogins(benchmark::State& state, Module& base, int n)
{
    Module* keys = KeysReady(state, base, n);
    if (!keys) return;
    Module& m = *keys;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    m.Latency(state.range(0));
    Counts listing, perKey;
    for (auto _ : state) {
        state.PauseTiming();
        m.f->C_Finalize(nullptr);
        CK_RV rv = m.f->C_Initialize(nullptr);
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (rv == CKR_OK) rv = m.f->C_GetSlotList(CK_TRUE, slots, &count);
        const Counts start = m.Read();
        state.ResumeTiming();
        CK_ATTRIBUTE all = {CKA_CLASS, &cls, sizeof cls};
        std::vector<CK_OBJECT_HANDLE> found;
        if (rv == CKR_OK) rv = LoginSearchClose(m, &all, 1, &found);
        state.PauseTiming();
        const Counts listed = m.Read();
        if (rv == CKR_OK && found.size() != static_cast<size_t>(n)) rv = CKR_GENERAL_ERROR;
        state.ResumeTiming();
        for (int i = 0; rv == CKR_OK && i < n; ++i) {
            const std::string id = "key-" + std::to_string(i);
            CK_ATTRIBUTE one[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(id.data()), id.size()}};
            std::vector<CK_OBJECT_HANDLE> key;
            rv = LoginSearchClose(m, one, 2, &key);
            if (rv == CKR_OK && key.size() != 1) rv = CKR_GENERAL_ERROR;
        }
        state.PauseTiming();
        const Counts end = m.Read();
        listing.commands += listed.commands - start.commands;
        listing.transfers += listed.transfers - start.transfers;
        perKey.commands += end.commands - listed.commands;
        perKey.transfers += end.transfers - listed.transfers;
        state.ResumeTiming();
        if (rv != CKR_OK) {
            state.SkipWithError(RvName(rv));
            break;
        }
    }
    m.Latency(0);
    const double k = static_cast<double>(state.iterations());
    if (k > 0 && m.ours()) {
        state.counters["commands"] = static_cast<double>(listing.commands + perKey.commands) / k;
        state.counters["transfers"] = static_cast<double>(listing.transfers + perKey.transfers) / k;
        state.counters["listing_commands"] = static_cast<double>(listing.commands) / k;
        state.counters["per_key_commands"] = static_cast<double>(perKey.commands) / k / n;
    }
    state.counters["keys"] = n;
    state.counters["latency_us"] = static_cast<double>(state.range(0));
    m.Close();
}

// One run of a client program against the Keys module of m's kind, whose
// token holds n pairs: its wall time and, for ours, its card commands.  The
// module is closed in this process first, so the program starts as the only
// user of the token.
void ClientRun(benchmark::State& state, Module& base, int n, const std::vector<std::string>& args,
               const char* expect)
{
    Module* keys = KeysReady(state, base, n);
    if (!keys) return;
    Module& m = *keys;
    m.Close();
    m.UseEnv();
    const std::string pin(reinterpret_cast<const char*>(m.Pin()), m.PinLen());
    setenv("GNUTLS_PIN", pin.c_str(), 1);
    // MODULE and PIN in args stand for the module's path and its user PIN.
    std::vector<std::string> argv;
    for (const std::string& a : args) argv.push_back(a == "MODULE" ? m.path() : a == "PIN" ? pin : a);
    Counts spent;
    for (auto _ : state) {
        state.PauseTiming();
        const Counts before = m.Read();
        state.ResumeTiming();
        std::string out;
        testspawn::Stdio io;
        io.err = testspawn::kDevNull;
        const int rc = testspawn::Run(argv, &out, io, 600000);
        state.PauseTiming();
        const Counts after = m.Read();
        spent.commands += after.commands - before.commands;
        spent.transfers += after.transfers - before.transfers;
        size_t listed = 0;
        for (size_t at = out.find(expect); at != std::string::npos; at = out.find(expect, at + 1)) ++listed;
        state.ResumeTiming();
        if (rc != 0 || listed != static_cast<size_t>(n)) {
            const std::string why = argv[0] + " exited " + std::to_string(rc) + " listing " + std::to_string(listed) +
                                    " keys: " + out.substr(0, 300);
            state.SkipWithError(why.c_str());
            break;
        }
    }
    unsetenv("GNUTLS_PIN");
    const double k = static_cast<double>(state.iterations());
    if (k > 0 && m.ours()) {
        state.counters["commands"] = static_cast<double>(spent.commands) / k;
        state.counters["transfers"] = static_cast<double>(spent.transfers) / k;
    }
    state.counters["keys"] = n;
    state.counters["latency_us"] = 0;
}

// GnuTLS's p11tool listing the private keys: its own session, login, search
// and close for each key.
void P11toolListPrivkeys(benchmark::State& state, Module& m, int n)
{
    ClientRun(state, m, n, {"/usr/bin/p11tool", "--provider", "MODULE", "--login", "--list-privkeys"},
              "Type: Private key");
}

// OpenSC's pkcs11-tool listing every object after a login.
void Pkcs11ToolListObjects(benchmark::State& state, Module& m, int n)
{
    ClientRun(state, m, n, {"/usr/bin/pkcs11-tool", "--module", "MODULE", "--login", "--pin", "PIN", "-O"},
              "Private Key Object");
}

// A Keys case with its count of pairs, in the shape of every case.
template <void (*Case)(benchmark::State&, Module&, int), int N>
void WithPairs(benchmark::State& state, Module& m)
{
    Case(state, m, N);
}

void ReadSessionObject(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    CK_BYTE value[64];
    char label[16];
    Measure(state, m, [&] {
        CK_ATTRIBUTE t[] = {{CKA_VALUE, value, sizeof value}, {CKA_LABEL, label, sizeof label}};
        return m.f->C_GetAttributeValue(m.session, m.data, t, 2);
    });
}

// A fixed pattern of n bytes, the same in every run.
std::vector<CK_BYTE> Pattern(CK_ULONG n, unsigned step, unsigned first)
{
    std::vector<CK_BYTE> d(n);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<CK_BYTE>(i * step + first);
    return d;
}

const std::vector<CK_BYTE>& Bulk()
{
    static const std::vector<CK_BYTE> data = Pattern(kBulk, 31, 7);
    return data;
}

const std::vector<CK_BYTE>& Mebibyte()
{
    static const std::vector<CK_BYTE> data = Pattern(kMebibyte, 131, 3);
    return data;
}

// The figure in bytes per second too: perRound bytes each round.
void ShowBytes(benchmark::State& state, CK_ULONG perRound)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * perRound);
}

// Each round, a SHA-256 init and a single-part digest of data.
void DigestData(benchmark::State& state, Module& m, const std::vector<CK_BYTE>& data)
{
    CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
    CK_BYTE out[32];
    Measure(state, m, [&] {
        CK_ULONG len = sizeof out;
        CK_RV rv = m.f->C_DigestInit(m.session, &mech);
        return rv != CKR_OK ? rv
                            : m.f->C_Digest(m.session, const_cast<CK_BYTE*>(data.data()), data.size(), out, &len);
    });
}

// Each round, a sign init with key and a single-part signature of data.
void SignData(benchmark::State& state, Module& m, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const CK_BYTE* data,
              CK_ULONG dataLen)
{
    CK_MECHANISM mech = {type, nullptr, 0};
    CK_BYTE sig[512];
    Measure(state, m, [&] {
        CK_ULONG len = sizeof sig;
        CK_RV rv = m.f->C_SignInit(m.session, &mech, key);
        return rv != CKR_OK ? rv : m.f->C_Sign(m.session, const_cast<CK_BYTE*>(data), dataLen, sig, &len);
    });
}

void DigestSha256(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    DigestData(state, m, Bulk());
    ShowBytes(state, kBulk);
}

// A short message: what a digest costs beside the hashing itself.
const std::vector<CK_BYTE>& Short()
{
    static const std::vector<CK_BYTE> data = Pattern(kShort, 17, 5);
    return data;
}

void DigestSha256Short(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    DigestData(state, m, Short());
}

// OpenSSL itself on the same data: SHA-256 through EVP_Digest, the digest
// fetched once, as a program that hashes without a PKCS#11 module would.
void OpensslSha256(benchmark::State& state, const std::vector<CK_BYTE>& data)
{
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!sha256) {
        state.SkipWithError("OpenSSL has no SHA-256");
        return;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int len = 0;
        if (EVP_Digest(data.data(), data.size(), out, &len, sha256, nullptr) != 1 || len != 32) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(sha256);
    state.counters["latency_us"] = 0;
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
void OpensslSha256Short(benchmark::State& state) { OpensslSha256(state, Short()); }
void OpensslSha256Bulk(benchmark::State& state)
{
    OpensslSha256(state, Bulk());
    ShowBytes(state, kBulk);
}

void HmacSha1(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    SignData(state, m, CKM_SHA_1_HMAC, m.hmac, Bulk().data(), kBulk);
    ShowBytes(state, kBulk);
}

void Aes128Cbc(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    CK_BYTE iv[16] = {0};
    CK_MECHANISM mech = {CKM_AES_CBC, iv, sizeof iv};
    std::vector<CK_BYTE> out(kBulk);
    Measure(state, m, [&] {
        CK_ULONG len = kBulk;
        CK_RV rv = m.f->C_EncryptInit(m.session, &mech, m.aes);
        return rv != CKR_OK ? rv
                            : m.f->C_Encrypt(m.session, const_cast<CK_BYTE*>(Bulk().data()), kBulk, out.data(), &len);
    });
    ShowBytes(state, kBulk);
}

void Sign(benchmark::State& state, Module& m, CK_MECHANISM_TYPE type, bool sm2)
{
    if (!Ready(state, m)) return;
    if (sm2 && m.sm2 == CK_INVALID_HANDLE) {
        state.SkipWithError(("skipped: " + m.sm2Skip).c_str());
        return;
    }
    static const char kMessage[] = "Pay 100.00 to the order of the benchmark.";
    SignData(state, m, type, sm2 ? m.sm2 : m.rsa, reinterpret_cast<const CK_BYTE*>(kMessage), sizeof kMessage - 1);
}
void SignRsa2048(benchmark::State& state, Module& m) { Sign(state, m, CKM_SHA256_RSA_PKCS, false); }

// SHA-256 of 1 MiB, and the RSA-2048 signature of the same 1 MiB: the sign
// time should be the digest's plus the signature's own (SignRsa2048Sha256).
void DigestSha256_1M(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    DigestData(state, m, Mebibyte());
}

void SignRsa2048_1M(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    SignData(state, m, CKM_SHA256_RSA_PKCS, m.rsa, Mebibyte().data(), kMebibyte);
}
// SM2 over the SM3 hash of the message (the library hashes, the card signs
// the hash, as in the Slot-level figure).
void SignSm2(benchmark::State& state, Module& m) { Sign(state, m, kSm2Sm3Sign, true); }

void GenerateRandom(benchmark::State& state, Module& m)
{
    if (!Ready(state, m)) return;
    CK_BYTE out[32];
    Measure(state, m, [&] { return m.f->C_GenerateRandom(m.session, out, sizeof out); });
}

struct Case {
    const char* name;
    void (*fn)(benchmark::State&, Module&);
    bool token;     // runs at 0 and at 2 ms per transfer (ours only)
    bool oursOnly;
    bool news = false;  // runs under each news condition too (at 0 ms)
    // OpenSSL's own figure of the same work, run right after the modules'
    // rows (named openssl/CASE/0); none for most cases.
    void (*openssl)(benchmark::State&) = nullptr;
};

// Brings our module's news directory to the condition of the case (the
// other cases run with no other user's news); false, and the case skipped,
// when it cannot.  SoftHSM2 has no news: its rows are the same call under
// the same load.
bool NewsFor(benchmark::State& state, benchnews::News news)
{
    static benchnews::NewsDir dir;
    Module& ours = Ours();
    // The other users' files carry the key of our token, whose own news the
    // module's first opening leaves (it writes the keys).
    if (news != benchnews::News::None && !ours.Open()) {
        state.SkipWithError(ours.error.c_str());
        return false;
    }
    const std::string key = ours.serial().empty() ? "" : benchnews::GmKey(ours.serial());
    const std::string why = dir.Set(news, ours.newsDir(), key);
    if (!why.empty()) state.SkipWithError(why.c_str());
    return why.empty();
}

const Case kCases[] = {
    {"LoadInitFinalize", LoadInitFinalize, false, false},
    {"LoadInitFinalizeWithToken", LoadInitFinalizeWithToken, false, false},
    {"LoadInitTokenInfoFinalize", LoadInitTokenInfoFinalize, false, false},
    {"OpenCloseSession", OpenCloseSession, false, false},
    {"GetTokenInfo", GetTokenInfo, true, false, true},
    {"GetSlotInfo", GetSlotInfo, false, false},
    {"GetSessionInfo", GetSessionInfo, false, false, true},
    {"LoginLogout", LoginLogout, true, false},
    {"CreateDestroySessionObject", CreateDestroySessionObject, false, false},
    {"FindSessionObject", FindSessionObject, false, false},
    {"ReadSessionObject", ReadSessionObject, false, false},
    {"FindTokenKeys", FindTokenKeys, true, false, true},
    {"FindTokenData1", FindTokenData1, true, false},
    {"FindTokenData50", FindTokenData50, false, false},
    {"FindTokenData200", FindTokenData200, false, false},
    {"FindTokenDataAgain200", FindTokenDataAgain, true, false},
    {"DigestSha256_64", DigestSha256Short, false, false, false, OpensslSha256Short},
    {"DigestSha256_64K", DigestSha256, false, false, false, OpensslSha256Bulk},
    {"HmacSha1_64K", HmacSha1, false, false},
    {"Aes128Cbc_64K", Aes128Cbc, false, false},
    {"GenerateRandom32", GenerateRandom, true, false},
    {"SignRsa2048Sha256", SignRsa2048, true, false},
    {"SignSm2", SignSm2, true, true},
    {"DigestSha256_1M", DigestSha256_1M, false, false},
    {"SignRsa2048Sha256_1M", SignRsa2048_1M, false, false},
    // Last: they close the modules above and use tokens of their own.
    {"KeysPerKeyLogins10", WithPairs<PerKeyLogins, 10>, false, false},
    {"KeysP11tool10", WithPairs<P11toolListPrivkeys, 10>, false, false},
    {"KeysPkcs11Tool10", WithPairs<Pkcs11ToolListObjects, 10>, false, false},
    {"KeysPerKeyLogins100", WithPairs<PerKeyLogins, 100>, false, false},
    {"KeysP11tool100", WithPairs<P11toolListPrivkeys, 100>, false, false},
    {"KeysPkcs11Tool100", WithPairs<Pkcs11ToolListObjects, 100>, false, false},
    {"KeysPerKeyLogins130", WithPairs<PerKeyLogins, 130>, true, false},
    {"KeysP11tool130", WithPairs<P11toolListPrivkeys, 130>, false, false},
    {"KeysPkcs11Tool130", WithPairs<Pkcs11ToolListObjects, 130>, false, false},
    {"KeysPerKeyLogins300", WithPairs<PerKeyLogins, 300>, false, false},
    {"KeysP11tool300", WithPairs<P11toolListPrivkeys, 300>, false, false},
    {"KeysPkcs11Tool300", WithPairs<Pkcs11ToolListObjects, 300>, false, false},
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--p11_ours=", 0) == 0)
            g_oursPath = a.substr(11);
        else if (a.rfind("--p11_softhsm=", 0) == 0)
            g_softhsmPath = a.substr(14);
        else if (a == "--p11_trace")
            g_trace = true;
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    // Both modules case by case, so that a load change on the machine touches both alike.
    // A case measured under the news conditions runs under each in turn,
    // both modules under one before the next.
    for (const Case& c : kCases) {
        for (const benchnews::Condition& cond : benchnews::kConditions) {
            const bool plain = cond.news == benchnews::News::None;
            if (!plain && !c.news) continue;
            for (Module* m : {&Ours(), &Softhsm()}) {
                if (c.oursOnly && !m->ours()) continue;
                const std::string name = m->name + "/" + c.name + cond.suffix;
                auto* b = benchmark::RegisterBenchmark(
                    name.c_str(), [fn = c.fn, m, name, news = cond.news, settle = c.news](benchmark::State& s) {
                        g_case = name;
                        g_settle = settle;
                        if (NewsFor(s, news)) fn(s, *m);
                    });
                b->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
                if (c.token && m->ours() && plain) b->Arg(2000);
            }
        }
        if (c.openssl) {
            const std::string name = std::string("openssl/") + c.name;
            benchmark::RegisterBenchmark(name.c_str(), c.openssl)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
        }
    }
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Ours().Close();
    Softhsm().Close();
    OursKeys().Close();
    SofthsmKeys().Close();
    return 0;
}
