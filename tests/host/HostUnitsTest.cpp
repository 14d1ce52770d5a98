// The host's pieces below the process: query decoding, path matching, the
// listen address and the COM objects' counts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostObject.h"
#include "HttpRequestAdapter.h"
#include "HttpServerService.h"
#include "Options.h"
#include "QueryString.h"

using namespace kxhost;

// Each row runs the whole chain: QueryOf cuts the query out of the target, ParseQuery decodes it
// and FindFirst looks a name up. In the row with %41%62%2b+c, the escapes give A, b and a literal
// plus, while the bare plus becomes a space, hence "Ab+ c". A name without a value is found with
// empty text, which differs from the null pointer for an absent name.
TEST(HostQuery, DecodingAndFirstValue) {
    const struct {
        const char* target;
        const char* name;
        const char* value;  // null: absent
    } cases[] = {
        {"/p?rand=12&callback=cb", "callback", "cb"},
        {"/p?callback=one&callback=two", "callback", "one"},
        {"/p?a=%41%62%2b+c", "a", "Ab+ c"},
        {"/p?a=%zz%4", "a", "%zz%4"},  // broken escapes stay as they are
        {"/p?a=1%00b", "a", "1"},      // the text ends where the plug-in reads it
        {"/p?%61=x", "a", "x"},
        {"/p?a", "a", ""},
        {"/p?a=", "a", ""},
        {"/p?&&a=1&", "a", "1"},
        {"/p?ab=1", "a", nullptr},
        {"/p?A=1", "a", nullptr},  // names are case-sensitive
        {"/p?a=1#b=2", "b", nullptr},
        {"/p", "a", nullptr},
        {"/p?x=a?b=c", "x", "a?b=c"},
    };
    for (const auto& c : cases) {
        const QueryParams params = ParseQuery(QueryOf(c.target));
        const std::string* got = FindFirst(params, c.name);
        if (!c.value) {
            EXPECT_EQ(got, nullptr) << c.target;
        } else {
            // This must be an ASSERT, because the next line dereferences the pointer.
            ASSERT_NE(got, nullptr) << c.target;
            // The comparison stops at the first NUL, so the %00 row checks only the text a
            // C-string reader would see.
            EXPECT_STREQ(got->c_str(), c.value) << c.target;
        }
    }
}

TEST(HostRouting, PathEqualityIgnoresOnlyAsciiCase) {
    EXPECT_TRUE(PathEqualsIgnoreAsciiCase("/safe/check", "/SAFE/Check"));
    EXPECT_TRUE(PathEqualsIgnoreAsciiCase("", ""));
    EXPECT_FALSE(PathEqualsIgnoreAsciiCase("/safe/check", "/safe/check/"));
    EXPECT_FALSE(PathEqualsIgnoreAsciiCase("/safe/check/", "/safe/check"));
    EXPECT_FALSE(PathEqualsIgnoreAsciiCase("/safe/chec", "/safe/check"));
    // In UTF-8 these two letters differ only by bit 0x20 in their last byte (0xA9 and 0x89), just
    // as ASCII cases do. A fold that flips that bit without a range check would match them; the
    // same goes for @ (0x40) against the backtick (0x60) below.
    EXPECT_FALSE(PathEqualsIgnoreAsciiCase("/a\xC3\xA9", "/A\xC3\x89"));  // not beyond ASCII
    EXPECT_FALSE(PathEqualsIgnoreAsciiCase("/a@", "/a`"));                // neighbours of the letter ranges
    EXPECT_FALSE(PathEqualsIgnoreAsciiCase("/a[", "/a{"));
}

TEST(HostOptions, ListenAddresses) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"127.0.0.1:0", true, "127.0.0.1", 0, true},
        {"127.9.9.9:1", true, "127.9.9.9", 1, true},
        {"localhost:65535", true, "localhost", 65535, true},
        {"[::1]:80", true, "::1", 80, true},
        {"0.0.0.0:80", true, "0.0.0.0", 80, false},
        {"192.168.1.2:80", true, "192.168.1.2", 80, false},
        {"[::]:80", true, "::", 80, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {"127.0.0.1:8x", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {"::1:80", false, "", 0, false},
        {"example.com:80", false, "", 0, false},
        {"[::1]80", false, "", 0, false},
        {":80", false, "", 0, false},
    };
    for (const auto& c : cases) {
        std::string host;
        // Starting at -1 makes the port 0 row meaningful, since a parser that left the port unset
        // would fail it.
        int port = -1;
        ASSERT_EQ(ParseListenAddress(c.text, host, port), c.ok) << c.text;
        // For refused texts only the result is checked, not what host and port hold afterwards.
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(IsLoopbackHost(host), c.loopback) << c.text;
    }
    // An IPv6 host needs its brackets back, or its own colons would run into the one before the
    // port.
    EXPECT_EQ(UrlAuthority("::1", 5), "[::1]:5");
    EXPECT_EQ(UrlAuthority("127.0.0.1", 5), "127.0.0.1:5");
}

TEST(HostOptions, CommandLines) {
    // The arguments are taken by value so that data() gives writable characters, as a real argv
    // does. The char pointers refer to this local copy and are valid only during the call.
    auto parse = [](std::vector<std::string> args, Options& options, std::string& error) {
        std::vector<char*> argv{const_cast<char*>("kxhost")};
        for (std::string& a : args) argv.push_back(a.data());
        return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
    };
    Options o;
    std::string error;
    // Covers both spellings, a separate value and one after an equals sign; repeated --plugin
    // options add up in the order given.
    ASSERT_TRUE(parse({"--plugin", "a.so", "--threads=3", "--listen", "127.0.0.1:0", "--plugin=b.so"}, o, error)) << error;
    EXPECT_EQ(o.plugins, (std::vector<std::string>{"a.so", "b.so"}));
    EXPECT_EQ(o.threads, 3u);
    EXPECT_EQ(o.port, 0);
    Options defaults;
    ASSERT_TRUE(parse({"--plugin", "a.so"}, defaults, error));
    EXPECT_EQ(defaults.host, "127.0.0.1");
    EXPECT_EQ(defaults.port, 8080);
    Options help;
    // Help is accepted without a plug-in, although an otherwise empty command line is refused
    // below.
    EXPECT_TRUE(parse({"--help"}, help, error));
    EXPECT_TRUE(help.help);
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {}, {"--threads", "2"}, {"--plugin"}, {"--plugin", "a.so", "--threads", "0"},
             {"--plugin", "a.so", "--threads", "257"}, {"--plugin", "a.so", "--threads", "-1"},
             {"--plugin", "a.so", "--listen", "nowhere"}, {"--plugin", "a.so", "--bogus"},
             {"--plugin", "a.so", "--idle-timeout", "0"}, {"--plugin="}}) {
        Options x;
        // Cleared for each command line, so the check for a message cannot pass on text left by an
        // earlier one.
        error.clear();
        EXPECT_FALSE(parse(bad, x, error)) << (bad.empty() ? "<none>" : bad.back());
        EXPECT_FALSE(error.empty());
    }
}

namespace {

// Lives on the test's stack, so Release only counts down and deletes nothing. The count starts at
// 1 for the test itself; a value of 2 therefore means that the service holds one reference.
struct CountingHandler final : IKXHTTPHandler {
    HRESULT QueryInterface(const IID&, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT HandleRequest(IKXHTTPRequest* request) override {
        ++calls;
        // Writes a body but sets no status, which lets the test see the default status.
        if (answer) request->WriteBody("x", 1);
        return S_OK;
    }
    int refs = 1;
    int calls = 0;
    bool answer = false;
};

}  // namespace

TEST(HostObjects, ServiceCountsAndHandlerReferences) {
    HttpServerService* service = HttpServerService::Create();
    HostObject* host = HostObject::Create(service);
    // A non-null start value shows that the refused GetService call really clears the output.
    void* out = reinterpret_cast<void*>(0x1);
    constexpr GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(host->GetService(other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(host->GetService(SID_KXHTTPServer, nullptr), E_POINTER);
    ASSERT_EQ(host->GetService(SID_KXHTTPServer, &out), S_OK);
    EXPECT_EQ(out, static_cast<IKXHTTPServer*>(service));
    EXPECT_EQ(service->AddRef(), 4u) << "host's own, host object's, the one handed out, this one";
    // These two releases undo the AddRef above and the reference GetService handed out, taking the
    // count from 4 to 2.
    service->Release();
    static_cast<IKXHTTPServer*>(out)->Release();

    CountingHandler a, b, c;
    b.answer = true;
    // The owner set here applies to the registrations that follow: a and b belong to owner 1, c to
    // owner 2. ReleaseHandlers later tells them apart by this number.
    service->SetOwner(1);
    EXPECT_EQ(service->RegisterHandler("/x", &a), S_OK);
    EXPECT_EQ(service->RegisterHandler("/X", &b), S_OK);
    service->SetOwner(2);
    EXPECT_EQ(service->RegisterHandler("/x", &c), S_OK);
    EXPECT_EQ(service->RegisterHandler("x", &c), E_INVALIDARG);
    EXPECT_EQ(service->RegisterHandler(nullptr, &c), E_INVALIDARG);
    EXPECT_EQ(service->RegisterHandler("/x", nullptr), E_POINTER);
    // Three handlers start at 1 and each was registered successfully once, which makes 6. The
    // three refused calls must not have taken a reference.
    EXPECT_EQ(a.refs + b.refs + c.refs, 6);
    service->Seal();
    EXPECT_EQ(service->RegisterHandler("/late", &c), E_UNEXPECTED);
    // Still the test's reference plus one from the registration before Seal; the late attempt
    // added none.
    EXPECT_EQ(c.refs, 2);

    const std::string method = "GET", path = "/x", target = "/x?q=1";
    HttpRequestAdapter request(method, path, target);
    // The handlers for the path run in registration order. Here a runs without answering, b
    // matches despite its capital X and writes a body, and c is never reached.
    service->Dispatch(request);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(c.calls, 0) << "the first answer ends the request";
    EXPECT_EQ(request.Status(), 200) << "a body without a status is a 200";

    service->ReleaseHandlers(1);
    EXPECT_EQ(a.refs, 1);
    EXPECT_EQ(b.refs, 1);
    EXPECT_EQ(c.refs, 2) << "another owner's handlers stay";
    // The host object must give up its reference to the service first, otherwise the release below
    // could not reach 0.
    host->Release();
    EXPECT_EQ(service->Release(), 0u);
    EXPECT_EQ(c.refs, 1) << "the last release of the service releases what is left";
}
