// Loads the built plug-in with dlopen and drives it as a host would: only
// through KXGetInterface and the interface slots, with a fake host object,
// HTTP server and request objects.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KXSafeCheck/KXPluginInterface.h"
#include "tests/plugin/TestCrypto.h"

namespace {

// Statements of the code under test stay in this process's own namespace.
const bool kLoggingIsolated = (testcrypto::IsolateLogging(), true);

class FakeServer : public IKXHTTPServer {
public:
    HRESULT QueryInterface(const IID&, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        ++releases;
        return --refs;
    }
    HRESULT RegisterHandler(const char* path, IKXHTTPHandler* handler) override {
        registeredPath = path;
        registeredHandler = handler;
        return registerResult;
    }
    std::atomic<int> refs{0};
    std::atomic<int> releases{0};
    std::string registeredPath;
    IKXHTTPHandler* registeredHandler = nullptr;
    HRESULT registerResult = S_OK;
};

class FakeHost : public IKXPluginHost {
public:
    explicit FakeHost(FakeServer& server) : m_server(server) {}
    HRESULT QueryInterface(const IID&, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetService(const GUID& sid, void** ppService) override {
        askedFor = sid;
        if (serviceResult != S_OK) return serviceResult;
        if (!(sid == SID_KXHTTPServer)) return E_NOINTERFACE;
        m_server.AddRef();
        *ppService = static_cast<IKXHTTPServer*>(&m_server);
        return S_OK;
    }
    HRESULT serviceResult = S_OK;
    GUID askedFor{};

private:
    FakeServer& m_server;
};

class FakeRequest : public IKXHTTPRequest {
public:
    FakeRequest(std::string path, std::map<std::string, std::string> params, int skip = 0)
        : m_path(std::move(path)), m_params(std::move(params)), m_skip(skip) {}
    const char* GetPath() override { return m_path.c_str(); }
    int32_t ShouldSkip() override { return m_skip; }
    const char* GetParam(const char* name) override {
        asked.push_back(name);
        auto it = m_params.find(name);
        return it == m_params.end() ? nullptr : it->second.c_str();
    }
    int32_t Unused3() override {
        ADD_FAILURE() << "slot 3 must never be called";
        return 0;
    }
    int32_t SetHeader(const char* name, const char* value) override {
        calls.push_back("header");
        headers.emplace_back(name, value);
        return 0;
    }
    int32_t WriteBody(const void* data, uint32_t size) override {
        calls.push_back("body");
        body.assign(static_cast<const char*>(data), size);
        ++bodyWrites;
        return 0;
    }
    int32_t SetStatus(uint32_t s) override {
        calls.push_back("status");
        status = s;
        return 0;
    }
    bool Answered() const { return !calls.empty(); }

    std::vector<std::string> asked;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int bodyWrites = 0;
    uint32_t status = 0;

private:
    std::string m_path;
    std::map<std::string, std::string> m_params;
    int m_skip;
};

constexpr GUID kOtherIid = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class PluginHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_lib = dlopen(KXSAFECHECK_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_lib, nullptr) << dlerror();
        s_getInterface = reinterpret_cast<PFN_KXGetInterface>(dlsym(s_lib, "KXGetInterface"));
        ASSERT_NE(s_getInterface, nullptr);
    }

    void SetUp() override {
        m_root = testcrypto::MakeTempDir();
        ASSERT_FALSE(m_root.empty());
        setenv("KX_COMMON_APPDATA", m_root.c_str(), 1);
        m_dataDir = m_root + "/Halvarn/ReduDiriro/";
        std::filesystem::create_directories(m_dataDir);
        m_keyFile = m_root + "/key.pem";
        setenv("KXSAFECHECK_PRIVATE_KEY_FILE", m_keyFile.c_str(), 1);
    }

    void TearDown() override {
        testcrypto::RemoveTree(m_root);
        unsetenv("KX_COMMON_APPDATA");
        unsetenv("KXSAFECHECK_PRIVATE_KEY_FILE");
    }

    static const testcrypto::KeyPair& Keys() {
        static testcrypto::KeyPair keys = testcrypto::MakeKeyPair(1024);
        return keys;
    }

    IKXPlugin* NewPlugin() {
        void* out = nullptr;
        EXPECT_EQ(s_getInterface(IID_IKXPlugin, &out), S_OK);
        return static_cast<IKXPlugin*>(out);
    }

    IKXHTTPHandler* HandlerOf(IKXPlugin* plugin) {
        void* out = nullptr;
        EXPECT_EQ(plugin->QueryInterface(IID_IKXHTTPHandler, &out), S_OK);
        plugin->Release();  // keep the count where it was
        return static_cast<IKXHTTPHandler*>(out);
    }

    void WriteMid(const std::string& mid) {
        ASSERT_TRUE(testcrypto::WriteFile(m_dataDir + "Enterprise_GlobalMgr.db", "[enterprise]\nmid=" + mid + "\n", 0644));
    }
    void WriteStatus(const std::string& body) {
        ASSERT_TRUE(testcrypto::WriteFile(m_dataDir + "KXNetworkMgr.ini", body, 0644));
    }
    void WriteKey() { ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, Keys().privatePem, 0600)); }

    std::string Request(IKXHTTPHandler* handler, std::map<std::string, std::string> params) {
        FakeRequest request("/safe/check", std::move(params));
        EXPECT_EQ(handler->HandleRequest(&request), S_OK);
        return request.body;
    }

    // The styled report inside a signed body, recovered with the public key.
    std::string RecoverReport(const std::string& body) {
        const std::string prefix = "check({\"data\":\"";
        const std::string suffix = "\",\"error\":0}\n)";
        if (body.compare(0, prefix.size(), prefix) != 0 || body.size() < prefix.size() + suffix.size() ||
            body.compare(body.size() - suffix.size(), suffix.size(), suffix) != 0)
            return "<not a signed body: " + body + ">";
        const std::string data = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
        std::string text;
        if (!testcrypto::RecoverBlocks(Keys().publicPem, testcrypto::Base64Decode(data), text)) return "<no verify>";
        return text;
    }

    static inline void* s_lib = nullptr;
    static inline PFN_KXGetInterface s_getInterface = nullptr;
    std::string m_root, m_dataDir, m_keyFile;
};

TEST_F(PluginHostTest, EntryAcceptsOnlyThePluginIdentifier) {
    for (const GUID* iid : {&IID_IUnknown, &IID_IKXHTTPHandler, &kOtherIid}) {
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(s_getInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1234)) << "out pointer must stay untouched";
    }
    EXPECT_EQ(s_getInterface(IID_IKXPlugin, nullptr), E_INVALIDARG);
}

TEST_F(PluginHostTest, FacesShareOneCountAndEachCallMakesANewObject) {
    IKXPlugin* a = NewPlugin();
    IKXPlugin* b = NewPlugin();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, b);
    EXPECT_EQ(a->AddRef(), 2u);  // handed out with count 1
    EXPECT_EQ(a->Release(), 1u);

    void* handler = nullptr;
    ASSERT_EQ(a->QueryInterface(IID_IKXHTTPHandler, &handler), S_OK);
    auto* h = static_cast<IKXHTTPHandler*>(handler);
    void* back = nullptr;
    ASSERT_EQ(h->QueryInterface(IID_IKXPlugin, &back), S_OK);
    EXPECT_EQ(back, a);
    void* unk = nullptr;
    ASSERT_EQ(h->QueryInterface(IID_IUnknown, &unk), S_OK);
    EXPECT_EQ(unk, a);
    EXPECT_EQ(h->AddRef(), 5u);  // 1 + handler + plugin + unknown + this one
    void* none = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(h->QueryInterface(kOtherIid, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(h->QueryInterface(IID_IKXPlugin, nullptr), E_POINTER);
    for (int i = 0; i < 4; ++i) h->Release();
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(b->Release(), 0u);
}

TEST_F(PluginHostTest, LifeCycleWithTheServerService) {
    FakeServer server;
    FakeHost host(server);
    IKXPlugin* plugin = NewPlugin();
    EXPECT_EQ(plugin->Uninitialize(0), S_OK);  // before Initialize: nothing to release
    EXPECT_EQ(plugin->Reserved(1, 2, 3), S_OK);
    ASSERT_EQ(plugin->Initialize(&host), S_OK);
    EXPECT_TRUE(host.askedFor == SID_KXHTTPServer);
    EXPECT_EQ(server.registeredPath, "/safe/check");
    void* handlerFace = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IKXHTTPHandler, &handlerFace), S_OK);
    EXPECT_EQ(server.registeredHandler, handlerFace);
    plugin->Release();
    EXPECT_EQ(plugin->AddRef(), 2u) << "registration takes no reference on the plug-in";
    plugin->Release();

    EXPECT_EQ(plugin->Uninitialize(7), S_OK);
    EXPECT_EQ(server.releases, 1);
    EXPECT_EQ(plugin->Uninitialize(0), S_OK);
    EXPECT_EQ(server.releases, 1) << "a second Uninitialize releases nothing";
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(server.refs, 0);
}

TEST_F(PluginHostTest, DestructionReleasesAServerStillHeld) {
    FakeServer server;
    FakeHost host(server);
    IKXPlugin* plugin = NewPlugin();
    ASSERT_EQ(plugin->Initialize(&host), S_OK);
    EXPECT_EQ(server.refs, 1);
    EXPECT_EQ(plugin->Release(), 0u);
    EXPECT_EQ(server.refs, 0);
    EXPECT_EQ(server.releases, 1);
}

TEST_F(PluginHostTest, HostFailuresAreReturnedUnchanged) {
    FakeServer server;
    FakeHost host(server);
    IKXPlugin* plugin = NewPlugin();
    host.serviceResult = KX_HR(0x80070005u);
    EXPECT_EQ(plugin->Initialize(&host), KX_HR(0x80070005u));
    EXPECT_TRUE(server.registeredPath.empty());

    host.serviceResult = S_OK;
    server.registerResult = KX_HR(0x8007000Eu);
    EXPECT_EQ(plugin->Initialize(&host), KX_HR(0x8007000Eu));
    EXPECT_EQ(server.refs, 1) << "the service stays held after a failed registration";
    EXPECT_EQ(plugin->Uninitialize(0), S_OK);
    EXPECT_EQ(server.refs, 0);
    plugin->Release();
}

TEST_F(PluginHostTest, OnlyTheCheckPathIsAnsweredAndSkipIsObeyed) {
    IKXPlugin* plugin = NewPlugin();
    IKXHTTPHandler* handler = HandlerOf(plugin);
    const struct {
        const char* path;
        int skip;
        bool answered;
    } cases[] = {
        {"/safe/check", 0, true},   {"/SAFE/Check", 0, true},   {"/safe/check/", 0, false},
        {"/safe/checkx", 0, false}, {"/safe/chec", 0, false},   {"", 0, false},
        {"/safe/check", 1, false},  {"/safe/check", -1, false},
    };
    for (const auto& c : cases) {
        FakeRequest request(c.path, {}, c.skip);
        EXPECT_EQ(handler->HandleRequest(&request), S_OK);
        EXPECT_EQ(request.Answered(), c.answered) << c.path << " skip=" << c.skip;
        if (c.answered) {
            EXPECT_EQ(request.calls, (std::vector<std::string>{"status", "header", "body"}));
            EXPECT_EQ(request.status, 200u);
            ASSERT_EQ(request.headers.size(), 1u);
            EXPECT_EQ(request.headers[0].first, "Content-Type");
            EXPECT_EQ(request.headers[0].second, "application/javascript");
            EXPECT_EQ(request.bodyWrites, 1);
            EXPECT_EQ(request.asked, (std::vector<std::string>{"rand", "callback"}));
        } else {
            EXPECT_TRUE(c.skip || request.asked.empty());
        }
    }
    plugin->Release();
}

TEST_F(PluginHostTest, CallbackRules) {
    IKXPlugin* plugin = NewPlugin();
    IKXHTTPHandler* handler = HandlerOf(plugin);
    const struct {
        std::optional<std::string> callback;
        const char* name;
    } cases[] = {
        {std::nullopt, "check"}, {"", "check"},         {"cb", "cb"},        {"ns.cb", "ns.cb"},
        {"$_x9", "$_x9"},        {"a(b", "check"},       {"a\"b", "check"},   {"a;b", "check"},
        {"a b", "check"},        {"alert')//", "check"}, {"a\xC3\xA9", "check"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> params;
        if (c.callback) params["callback"] = *c.callback;
        EXPECT_EQ(Request(handler, params), std::string(c.name) + "({\"error\":-1}\n)")
            << (c.callback ? *c.callback : "<absent>");
    }
    plugin->Release();
}

TEST_F(PluginHostTest, SignedReportCarriesRandAndStatusExactly) {
    WriteMid("0123456789ABCDEF0123456789ABCDEF");
    WriteStatus("[SafeStatus]\nUnFixed=0\nScanTime=1579419692\n");
    WriteKey();
    IKXPlugin* plugin = NewPlugin();
    IKXHTTPHandler* handler = HandlerOf(plugin);

    const std::string body = Request(handler, {{"rand", "12345"}});
    EXPECT_EQ(body.size(), std::string("check({\"data\":\"\",\"error\":0}\n)").size() + 344);
    EXPECT_EQ(RecoverReport(body),
              "{\n"
              "   \"info\" : {\n"
              "      \"problems\" : {},\n"
              "      \"score\" : 10,\n"
              "      \"timestamp\" : 1579419692\n"
              "   },\n"
              "   \"mid\" : \"0123456789ABCDEF0123456789ABCDEF\",\n"
              "   \"rand\" : 12345\n"
              "}\n");
    EXPECT_EQ(Request(handler, {{"rand", "12345"}}), body) << "padding type 1 is deterministic";
    plugin->Release();
}

TEST_F(PluginHostTest, RandAndStatusRules) {
    WriteMid("m");
    WriteKey();
    IKXPlugin* plugin = NewPlugin();
    IKXHTTPHandler* handler = HandlerOf(plugin);
    const struct {
        std::optional<std::string> rand;
        const char* status;
        const char* expectRand;
        const char* expectScore;
        const char* expectTime;
    } cases[] = {
        {std::nullopt, "[SafeStatus]\nUnFixed=0\nScanTime=5\n", "0", "10", "5"},
        {"", "[SafeStatus]\nUnFixed=3\n", "0", "0", "0"},
        {"abc", "[SafeStatus]\nUnFixed=-1\nScanTime=abc\n", "0", "0", "0"},
        {"42abc", "[SafeStatus]\nScanTime=4294967297\n", "42", "0", "1"},
        {"  7", "[safestatus]\nunfixed=0\nscantime=2147483648\n", "7", "10", "-2147483648"},
        {"4000000000", "[Other]\nUnFixed=0\n", "4000000000", "0", "0"},
        {"4294967295", "", "4294967295", "0", "0"},
    };
    for (const auto& c : cases) {
        WriteStatus(c.status);
        std::map<std::string, std::string> params;
        if (c.rand) params["rand"] = *c.rand;
        const std::string report = RecoverReport(Request(handler, params));
        EXPECT_NE(report.find(std::string("\"rand\" : ") + c.expectRand + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find(std::string("\"score\" : ") + c.expectScore + ",\n"), std::string::npos) << report;
        EXPECT_NE(report.find(std::string("\"timestamp\" : ") + c.expectTime + "\n"), std::string::npos) << report;
    }
    plugin->Release();
}

TEST_F(PluginHostTest, ErrorObjectWithoutIdentifierOrKey) {
    IKXPlugin* plugin = NewPlugin();
    IKXHTTPHandler* handler = HandlerOf(plugin);
    const std::string error = "({\"error\":-1}\n)";
    EXPECT_EQ(Request(handler, {{"callback", "cb"}}), "cb" + error) << "no enterprise file";
    WriteMid("");
    WriteKey();
    EXPECT_EQ(Request(handler, {}), "check" + error) << "empty mid";

    WriteMid("m");
    ASSERT_EQ(unlink(m_keyFile.c_str()), 0);
    EXPECT_EQ(Request(handler, {}), "check" + error) << "no key file";
    ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(Request(handler, {}), "check" + error) << "damaged key";
    ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, Keys().privatePem, 0640));
    EXPECT_EQ(Request(handler, {}), "check" + error) << "a key others may read is refused";
    ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, Keys().privatePem, 0600));
    EXPECT_NE(Request(handler, {}).find("\"error\":0"), std::string::npos);
    plugin->Release();
}

TEST_F(PluginHostTest, ManyThreadsGetIdenticalBodies) {
    WriteMid("0123456789ABCDEF0123456789ABCDEF");
    WriteStatus("[SafeStatus]\nUnFixed=0\nScanTime=1579419692\n");
    WriteKey();
    IKXPlugin* plugin = NewPlugin();
    IKXHTTPHandler* handler = HandlerOf(plugin);
    const std::string expected = Request(handler, {{"rand", "99"}, {"callback", "cb"}});
    ASSERT_EQ(expected.compare(0, 3, "cb("), 0);
    ASSERT_NE(expected.find("\"error\":0"), std::string::npos);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                FakeRequest request("/safe/check", {{"rand", "99"}, {"callback", "cb"}});
                handler->HandleRequest(&request);
                if (request.body != expected) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
    plugin->Release();
}

// The key file replaced again and again (the same key, a new file each time)
// while threads sign: each report is read from one whole key text.
TEST_F(PluginHostTest, KeyFileReplacedWhileThreadsSign) {
    WriteMid("0123456789ABCDEF0123456789ABCDEF");
    WriteStatus("[SafeStatus]\nUnFixed=0\nScanTime=1579419692\n");
    WriteKey();
    IKXPlugin* plugin = NewPlugin();
    IKXHTTPHandler* handler = HandlerOf(plugin);
    const std::string expected = Request(handler, {{"rand", "7"}});
    ASSERT_NE(expected.find("\"error\":0"), std::string::npos);

    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!done) {
                FakeRequest request("/safe/check", {{"rand", "7"}});
                handler->HandleRequest(&request);
                if (request.body != expected) ++mismatches;
                ++answered;
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(testcrypto::WriteFile(m_keyFile + ".new", Keys().privatePem, 0600));
        ASSERT_EQ(rename((m_keyFile + ".new").c_str(), m_keyFile.c_str()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (answered < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
    plugin->Release();
}

TEST_F(PluginHostTest, DataFolderSubFoldersAreCreated) {
    testcrypto::RemoveTree(m_root + "/Halvarn");
    IKXPlugin* plugin = NewPlugin();
    IKXHTTPHandler* handler = HandlerOf(plugin);
    Request(handler, {});
    struct stat st {};
    EXPECT_EQ(stat((m_root + "/Halvarn").c_str(), &st), 0);
    EXPECT_EQ(stat((m_root + "/Halvarn/ReduDiriro").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    plugin->Release();
}

TEST_F(PluginHostTest, WithoutAppDataFolderThePluginFolderIsTheBase) {
    setenv("KX_COMMON_APPDATA", "", 1);
    const std::string libDir = std::filesystem::canonical(KXSAFECHECK_SO).parent_path().string();
    const std::string base = libDir + "/Halvarn";
    const bool existed = std::filesystem::exists(base);
    std::filesystem::create_directories(base + "/ReduDiriro");
    ASSERT_TRUE(testcrypto::WriteFile(base + "/ReduDiriro/Enterprise_GlobalMgr.db", "[enterprise]\nmid=x\n", 0644));
    WriteKey();
    IKXPlugin* plugin = NewPlugin();
    IKXHTTPHandler* handler = HandlerOf(plugin);
    const std::string body = Request(handler, {{"rand", "5"}});
    EXPECT_NE(RecoverReport(body).find("\"mid\" : \"x\""), std::string::npos) << body;
    plugin->Release();
    if (!existed) testcrypto::RemoveTree(base);
    else std::filesystem::remove(base + "/ReduDiriro/Enterprise_GlobalMgr.db");
}

}  // namespace
