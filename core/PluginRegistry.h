// The driver plug-ins of the working directory and what they provide: the
// four provider tables (lower-case model -> provider), the libraries that
// exported "get_providers" (by plug-in name) and the legacy serial libraries
// that exported only "Query" (by lower-case plug-in name). The device manager owns one and fills it once at
// start, before any device is built; afterwards the tables are only read, so
// no lock guards them.
//
// Release order: providers and device objects run code of the libraries, so
// they must go before the libraries close. The registry's destructor,
// ClearProviders and UnloadPlugin drop providers first. Devices made by the
// providers are not the registry's: their owner must release them before the
// registry is destroyed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/LogTopics.h"
#include "base/PrintLine.h"
#include "core/SharedLibrary.h"
#include "vdevice/Provider.h"

class PluginRegistry {
  public:
    template <typename P>
    using ProviderTable = std::map<std::string, std::shared_ptr<P>>;
    using LibraryTable = std::map<std::string, std::unique_ptr<SharedLibrary>>;

    PluginRegistry();
    ~PluginRegistry();
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // Loads "./DIPlugins", "./AIPlugins", "./SPPlugins" and "./SocketPlugins",
    // in this order, each ".so" of a folder into that folder's table.
    void LoadDriverPlugins();

    // Every ".so" of folder, in listed order, through LoadProvider.
    template <typename P>
    void LoadFolder(const std::string& folder);

    // Loads one library and keeps it: its providers of class P go into P's
    // table under their device's lower-case model (replacing an earlier
    // provider of that model); a library with only "Query" goes into the
    // query libraries. Returns 1 when the library was kept, 0 otherwise
    // (already loaded under that name, not loadable, or neither symbol).
    template <typename P>
    int LoadProvider(const std::string& path);

    // Whether a plug-in of that name is loaded.
    bool IsPluginLoaded(const std::string& path) const;

    // Drops the plug-in's providers from the tables, then closes it. Devices
    // made by its providers must already be released. Returns whether a
    // provider library of that name was loaded.
    bool UnloadPlugin(const std::string& path);

    // Empties the four provider tables, then closes every provider library.
    // The query libraries stay.
    void ClearProviders();
    // Closes the query libraries; the devices made over them must be gone.
    void ClearQueryLibraries() { query_libraries_.clear(); }
    // Every library stays mapped though closed: code of it may still run.
    void KeepMapped();
    // The file of the plug-in whose provider of P makes `model`; empty for
    // none. SpFileOf also names a legacy serial library of that name.
    template <typename P>
    std::string FileOf(const std::string& model) const {
        const auto& table = TableOf<P>();
        auto p = table.find(model);
        return p == table.end() ? std::string() : FileOfProvider(p->second.get());
    }
    std::string SpFileOf(const std::string& model) const;

    // ---- the tables, filled by the loads, then only read ----
    const ProviderTable<TRQDIDeviceProvider>& DiProviders() const { return TableOf<TRQDIDeviceProvider>(); }
    const ProviderTable<TRQAIDeviceProvider>& AiProviders() const { return TableOf<TRQAIDeviceProvider>(); }
    const ProviderTable<TRQSPDeviceProvider>& SpProviders() const { return TableOf<TRQSPDeviceProvider>(); }
    const ProviderTable<TRQSocketDeviceProvider>& SocketProviders() const {
        return TableOf<TRQSocketDeviceProvider>();
    }
    const LibraryTable& ProviderLibraries() const { return provider_libraries_; }
    const LibraryTable& QueryLibraries() const { return query_libraries_; }
    // The query library of a lower-case plug-in name, as the slot a device
    // made over it keeps; null when none.
    std::unique_ptr<SharedLibrary>* QueryLibrary(const std::string& name) {
        auto it = query_libraries_.find(name);
        return it == query_libraries_.end() ? nullptr : &it->second;
    }

  private:
    // The provider table of class P.
    template <typename P>
    ProviderTable<P>& TableOf() {
        return std::get<ProviderTable<P>>(providers_);
    }
    template <typename P>
    const ProviderTable<P>& TableOf() const {
        return std::get<ProviderTable<P>>(providers_);
    }

    std::tuple<ProviderTable<TRQDIDeviceProvider>, ProviderTable<TRQAIDeviceProvider>,
               ProviderTable<TRQSPDeviceProvider>, ProviderTable<TRQSocketDeviceProvider>>
        providers_;
    LibraryTable provider_libraries_;
    LibraryTable query_libraries_;

    // What one library load yielded: whether the library was kept, its name,
    // and (for a provider library) each provider with its lower-case model.
    struct LoadedLibrary {
        bool kept = false;
        bool has_providers = false;
        std::string name;
        std::vector<std::pair<std::string, std::shared_ptr<Provider>>> providers;
    };
    LoadedLibrary LoadLibrary(const std::string& path);
    static std::vector<std::string> ListPluginFiles(const std::string& folder);

    template <typename P>
    void DropProvidersOf(ProviderTable<P>& table, const std::string& name);

    // Plug-in name of each stored provider, for UnloadPlugin.
    std::map<const Provider*, std::string> provider_origin_;
    // The file each kept library was loaded from, by its table's key.
    std::map<std::string, std::string> files_;
    std::string FileOfProvider(const Provider* provider) const;
};

template <typename P>
int PluginRegistry::LoadProvider(const std::string& path) {
    ProviderTable<P>& table = TableOf<P>();
    LoadedLibrary loaded = LoadLibrary(path);
    for (auto& [model, provider] : loaded.providers) {
        // A provider of another class than the folder's is skipped.
        auto typed = std::dynamic_pointer_cast<P>(provider);
        if (!typed) continue;
        provider_origin_[provider.get()] = loaded.name;
        table[model] = std::move(typed);
    }
    // The unused references go here, while the library is still open.
    loaded.providers.clear();
    if (loaded.has_providers && trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("Driver ", loaded.name, " is loaded successfully");
    return loaded.kept ? 1 : 0;
}

template <typename P>
void PluginRegistry::DropProvidersOf(ProviderTable<P>& table, const std::string& name) {
    for (auto it = table.begin(); it != table.end();) {
        auto origin = provider_origin_.find(it->second.get());
        if (origin != provider_origin_.end() && origin->second == name) {
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

template <typename P>
void PluginRegistry::LoadFolder(const std::string& folder) {
    for (const std::string& path : ListPluginFiles(folder)) LoadProvider<P>(path);
}
