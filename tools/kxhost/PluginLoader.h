// Plug-in libraries: dlopen, KXGetInterface, Initialize with a host object,
// and the reverse at the end. Used from the main thread only.
#ifndef KXHOST_PLUGINLOADER_H
#define KXHOST_PLUGINLOADER_H

#include <string>
#include <vector>

#include "KXSafeCheck/KXPluginInterface.h"

namespace kxhost {

class HttpServerService;
class HostObject;

class PluginLoader {
public:
    explicit PluginLoader(HttpServerService& server) : m_server(server) {}
    ~PluginLoader() { UnloadAll(); }
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // Loads and initialises one plug-in. On failure nothing of it stays
    // loaded, error names the plug-in and the cause, and the result is the
    // exit code to end with; 0 on success.
    int Load(const std::string& path, std::string& error);

    // Uninitialize, last Release, handlers released, dlclose: newest first.
    void UnloadAll();

private:
    struct Plugin {
        std::string path;
        void* library = nullptr;
        IKXPlugin* plugin = nullptr;
        HostObject* host = nullptr;
        int owner = 0;
    };
    void Unload(Plugin& plugin);

    HttpServerService& m_server;
    std::vector<Plugin> m_plugins;
    int m_nextOwner = 1;
};

}  // namespace kxhost

#endif
