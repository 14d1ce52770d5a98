// A plug-in for host tests. It writes each life-cycle call, and what the host
// answered, as one line to the file KXHOST_TEST_LOG names, and registers a
// few handlers whose answers show what the host hands to a request.
//   KXHOST_TEST_ENTRY_HR  hex HRESULT for KXGetInterface to fail with
//   KXHOST_TEST_INIT_HR   hex HRESULT for Initialize to fail with, after registering
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "KXSafeCheck/KXPluginInterface.h"

namespace {

constexpr GUID kOtherService = {0x0BADF00D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// One write per line with O_APPEND, so lines from request threads never mix.
void Log(const std::string& line) {
    const char* path = std::getenv("KXHOST_TEST_LOG");
    if (!path) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
}

HRESULT HrSetting(const char* name) {
    const char* text = std::getenv(name);
    return text ? static_cast<HRESULT>(std::strtoul(text, nullptr, 16)) : S_OK;
}

std::string Text(const char* s) { return s ? std::string(s) : std::string("<null>"); }

// IUnknown of a heap object with one interface besides: the reference
// count, and a log line when the last reference goes.
template <class Interface>
class Counted : public Interface {
public:
    Counted(const IID& iid, ULONG refs) : m_iid(iid), m_refs(refs) {}
    virtual ~Counted() = default;

    HRESULT QueryInterface(const IID& riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown) && !(riid == m_iid)) return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            Log(Farewell());
            delete this;
        }
        return left;
    }

protected:
    virtual std::string Farewell() const = 0;

private:
    const IID& m_iid;
    std::atomic<ULONG> m_refs;
};

class Handler final : public Counted<IKXHTTPHandler> {
public:
    enum Kind { kEcho, kSilent, kSlow, kFixed };
    Handler(const char* name, Kind kind, const char* answer = "")
        : Counted(IID_IKXHTTPHandler, 1), m_name(name), m_kind(kind), m_answer(answer) {}

    HRESULT HandleRequest(IKXHTTPRequest* request) override {
        switch (m_kind) {
            case kEcho: return Echo(request);
            case kSilent: return E_FAIL;  // a failure result alone is no answer
            case kSlow: return Slow(request);
            case kFixed: {
                if (request->ShouldSkip()) return S_OK;
                Answer(request, m_answer);
                return S_OK;
            }
        }
        return S_OK;
    }

private:
    static void Answer(IKXHTTPRequest* request, const std::string& body) {
        request->SetStatus(200);
        request->SetHeader("Content-Type", "text/plain");
        request->WriteBody(body.data(), static_cast<uint32_t>(body.size()));
    }

    // Answers even a skipped request, so the test sees ShouldSkip for every method.
    HRESULT Echo(IKXHTTPRequest* request) {
        std::string body = "path=" + Text(request->GetPath()) + "|skip=" + std::to_string(request->ShouldSkip());
        for (const char* name : {"a", "b", "empty"}) body += std::string("|") + name + "=" + Text(request->GetParam(name));
        // What the host refuses: broken names, line breaks, framing, 1xx statuses.
        body += "|refused=";
        body += std::to_string(request->SetHeader("Bad Name", "x"));
        body += std::to_string(request->SetHeader("X-Inject", "a\r\nSet-Cookie: b=c"));
        body += std::to_string(request->SetHeader("Content-Length", "1"));
        body += std::to_string(request->SetStatus(100));
        body += "|taken=";
        body += std::to_string(request->SetHeader("X-Echo", "one"));
        body += std::to_string(request->SetHeader("x-echo", "two"));
        request->SetStatus(201);
        request->SetHeader("Content-Type", "text/plain");
        // Two writes make one body.
        const size_t half = body.size() / 2;
        request->WriteBody(body.data(), static_cast<uint32_t>(half));
        request->WriteBody(body.data() + half, static_cast<uint32_t>(body.size() - half));
        return S_OK;
    }

    // Waits for the test to create "<log>.release", so it is still running
    // when the host is told to stop.
    HRESULT Slow(IKXHTTPRequest* request) {
        Log("slow begin");
        const std::string release = Text(std::getenv("KXHOST_TEST_LOG")) + ".release";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Answer(request, "slow done");
        Log("slow end");
        return S_OK;
    }

    std::string Farewell() const override { return "destroy handler " + m_name; }

    std::string m_name;
    Kind m_kind;
    std::string m_answer;
};

class TestPlugin final : public Counted<IKXPlugin> {
public:
    TestPlugin() : Counted(IID_IKXPlugin, 0) {}

    HRESULT Initialize(IKXPluginHost* host) override {
        Log("initialize");
        void* other = reinterpret_cast<void*>(0x1);
        const HRESULT otherHr = host->GetService(kOtherService, &other);
        Log("service other " + Hex(otherHr) + (other ? " set" : " null"));
        Log("service null-out " + Hex(host->GetService(SID_KXHTTPServer, nullptr)));
        void* unknown = nullptr;
        const HRESULT hostQi = host->QueryInterface(IID_IUnknown, &unknown);
        if (unknown) static_cast<IUnknown*>(unknown)->Release();
        Log("host query unknown " + Hex(hostQi));

        void* service = nullptr;
        const HRESULT hr = host->GetService(SID_KXHTTPServer, &service);
        Log("service http " + Hex(hr));
        if (hr != S_OK) return hr;
        m_server = static_cast<IKXHTTPServer*>(service);
        void* same = nullptr;
        Log("server query other " + Hex(m_server->QueryInterface(kOtherService, &same)));

        Register("/lc/echo", new Handler("echo", Handler::kEcho));
        Register("/lc/silent", new Handler("silent", Handler::kSilent));
        Register("/lc/slow", new Handler("slow", Handler::kSlow));
        // Two handlers on one path: the first that answers ends the request.
        Register("/lc/chain", new Handler("chain-silent", Handler::kSilent));
        Register("/lc/chain", new Handler("chain-first", Handler::kFixed, "first"));
        Register("/lc/chain", new Handler("chain-second", Handler::kFixed, "second"));
        Log("register relative " + Hex(m_server->RegisterHandler("lc/relative", nullptr)));
        return HrSetting("KXHOST_TEST_INIT_HR");
    }

    HRESULT Uninitialize(uint32_t) override {
        Log("uninitialize");
        if (IKXHTTPServer* server = m_server) {
            m_server = nullptr;
            Log("server released " + std::to_string(server->Release()));
        }
        return S_OK;
    }
    HRESULT Reserved(uint32_t, uint32_t, uint32_t) override { return S_OK; }

private:
    // The host keeps its own reference; this plug-in keeps none.
    void Register(const char* path, Handler* handler) {
        Log(std::string("register ") + path + " " + Hex(m_server->RegisterHandler(path, handler)));
        handler->Release();
    }

    std::string Farewell() const override { return "destroy plugin"; }

    IKXHTTPServer* m_server = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT KXGetInterface(const IID& riid, void** ppv) {
    Log("entry");
    const HRESULT fail = HrSetting("KXHOST_TEST_ENTRY_HR");
    if (fail != S_OK) return fail;
    if (!(riid == IID_IKXPlugin)) return E_NOINTERFACE;
    if (!ppv) return E_INVALIDARG;
    auto* plugin = new TestPlugin();
    return plugin->QueryInterface(riid, ppv);
}
