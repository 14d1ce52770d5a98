// Builds a once-only object here and one in a loaded module, unloads the
// module and ends; each step and each exit hook prints a line.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "LogUtils/Singleton.h"

namespace {

void Say(const char* text) {
    if (::write(1, text, std::strlen(text)) < 0) std::_Exit(3);
}

class ProgramObject {
protected:
    ProgramObject() { Say("program object built\n"); }
    ~ProgramObject() { Say("program object destroyed\n"); }
};

using Program = KXLogUtils::CSingletonEx<ProgramObject>;

// Registered before the object is built, so it runs after the object's hook.
void AfterHook() {
    Say(Program::Instance() == nullptr && Program::Peek() == nullptr ? "after the hook: none\n"
                                                                     : "after the hook: still there\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::atexit(&AfterHook);
    ProgramObject* mine = Program::Instance();
    void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return 4;
    using Touch = void* (*)();
    Touch touch = reinterpret_cast<Touch>(::dlsym(module, "TouchModuleSingleton"));
    if (!touch) return 5;
    void* theirs = touch();
    Say(theirs && theirs != static_cast<void*>(mine) ? "module object built, not the program's\n" : "same object\n");
    ::dlclose(module);
    Say("module unloaded\n");
    return 0;
}
