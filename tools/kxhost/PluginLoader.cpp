#include "PluginLoader.h"

#include <dlfcn.h>

#include "ExitCodes.h"
#include "HostObject.h"
#include "HttpServerService.h"
#include "Hresult.h"

namespace kxhost {

namespace {

// Under a sanitizer the libraries stay mapped after dlclose: reports made at
// exit can then name their frames, and what a plug-in keeps in its globals
// for the life of the process is not mistaken for a leak of the host.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#endif

std::string LastDlError() {
    const char* text = dlerror();
    return text ? text : "unknown reason";
}

}  // namespace

int PluginLoader::Load(const std::string& path, std::string& error) {
    const std::string who = "plug-in " + path + ": ";
    Plugin p;
    p.path = path;
    dlerror();
    p.library = dlopen(path.c_str(), kOpenFlags);
    if (!p.library) {
        error = who + "cannot be loaded: " + LastDlError();
        return kExitPluginLoad;
    }
    dlerror();
    void* entry = dlsym(p.library, "KXGetInterface");
    if (!entry) {
        error = who + "has no KXGetInterface entry: " + LastDlError();
        Unload(p);
        return kExitPluginLoad;
    }
    void* object = nullptr;
    const HRESULT got = reinterpret_cast<PFN_KXGetInterface>(entry)(IID_IKXPlugin, &object);
    if (got != S_OK || !object) {
        // On failure the out pointer means nothing: it is never touched.
        error = who + (got != S_OK ? "KXGetInterface failed: " + HresultText(got) : "KXGetInterface returned no object");
        Unload(p);
        return kExitPluginLoad;
    }
    p.plugin = static_cast<IKXPlugin*>(object);
    p.host = HostObject::Create(&m_server);
    if (!p.host) {
        error = who + "out of memory for its host object";
        Unload(p);
        return kExitPluginInit;
    }
    p.owner = m_nextOwner++;
    m_server.SetOwner(p.owner);
    const HRESULT init = p.plugin->Initialize(p.host);
    m_server.SetOwner(0);
    if (init != S_OK) {
        error = who + "Initialize failed: " + HresultText(init);
        Unload(p);
        return kExitPluginInit;
    }
    m_plugins.push_back(p);
    return 0;
}

void PluginLoader::Unload(Plugin& p) {
    if (p.plugin) {
        // Also after a failed Initialize: the plug-in may still hold the service.
        if (p.host) p.plugin->Uninitialize(0);
        p.plugin->Release();
        p.plugin = nullptr;
    }
    // The handlers' code lives in the library: release them before it goes.
    if (p.owner) m_server.ReleaseHandlers(p.owner);
    if (p.host) {
        p.host->Release();
        p.host = nullptr;
    }
    if (p.library) {
        dlclose(p.library);
        p.library = nullptr;
    }
}

void PluginLoader::UnloadAll() {
    while (!m_plugins.empty()) {
        Unload(m_plugins.back());
        m_plugins.pop_back();
    }
}

}  // namespace kxhost
