// A request target as a web client sends it: kxhost's query splitting and
// decoding, then what the plug-in makes of "rand" and "callback". The
// plug-in's own reading happens inside its request handler, so its public
// pieces are called here: StrToUInt32 and IsValidCallbackName.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "KXSafeCheck/Plugin.h"
#include "KXSafeCheck/TextConvert.h"
#if KX_FUZZ_HOST_QUERY
#include "tools/kxhost/QueryString.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string target(reinterpret_cast<const char*>(data), size);
    std::string rand, callback;
#if KX_FUZZ_HOST_QUERY
    const std::string_view query = kxhost::QueryOf(target);
    const kxhost::QueryParams params = kxhost::ParseQuery(query);
    for (const auto& [name, value] : params) {
        // Decoding never lengthens a text.
        kxfuzz::Expect(name.size() <= query.size() && value.size() <= query.size());
    }
    if (const std::string* r = kxhost::FindFirst(params, "rand")) rand = *r;
    if (const std::string* c = kxhost::FindFirst(params, "callback")) callback = *c;
    kxfuzz::Expect(kxhost::DecodeQueryComponent(target).size() <= target.size());
#else
    const size_t split = target.find('&');
    rand = target.substr(0, split);
    if (split != std::string::npos) callback = target.substr(split + 1);
#endif
    uint32_t value = 7;
    StrToUInt32(rand.c_str(), value);
    if (IsValidCallbackName(callback.c_str())) {
        // A name the plug-in accepts is only letters, digits, '_', '$' and
        // '.', up to the first NUL (the plug-in gets the text as a C string).
        for (unsigned char c : std::string(callback.c_str())) {
            kxfuzz::Expect((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '$' || c == '.');
        }
    }
    return 0;
}
