// The INI reader on any file bytes (the enterprise and status files and
// KXLogEx.ini are written by other components and users), and the edits on
// the document it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzInput.h"
#include "platform/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    plat::IniDocument doc;
    doc.Parse(bytes);
    doc.Get(u"SafeStatus", u"UnFixed");
    doc.Get(u"SafeStatus", u"ScanTime");
    doc.Get(u"enterprise", u"mid");
    doc.Get(u"", u"");
    doc.Serialize();

    // A value set is what a fresh read of the written file gives.
    doc.Set(u"SafeStatus", u"ScanTime", u"1579419692");
    plat::IniDocument again;
    again.Parse(doc.Serialize());
    const auto value = again.Get(u"SafeStatus", u"ScanTime");
    kxfuzz::Expect(value && *value == u"1579419692");
    // ... and the written file has the document's lines, none merged or split.
    kxfuzz::Expect(again.lines() == doc.lines());

    doc.DeleteKey(u"enterprise", u"mid");
    doc.DeleteSection(u"SafeStatus");
    doc.Serialize();
    return 0;
}
