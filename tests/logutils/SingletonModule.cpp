// A module with its own copy of the library: its once-only object is torn
// down when the module is unloaded.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "LogUtils/Singleton.h"

namespace {

void Say(const char* text) {
    if (::write(1, text, std::strlen(text)) < 0) std::_Exit(3);
}

class ModuleObject {
protected:
    ModuleObject() = default;
    ~ModuleObject() { Say("module object destroyed\n"); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* TouchModuleSingleton() {
    return KXLogUtils::CSingletonEx<ModuleObject>::Instance();
}
