/*
 * Loads driver libraries and keeps them by name in two maps: those that export get_providers, and
 * legacy ones that export only Query, whose names are folded to lower case. LoadLibrary sorts a
 * file into one of them and hands back its providers, each with the model read from a sample
 * device. Unloading goes the other way round: the registry lets go of the providers first and of
 * the library holding their code last.
 */
#include "base/LogTopics.h"
#include "core/PluginRegistry.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "base/PrintLine.h"
#include "core/PluginApi.h"
#include "core/PluginFiles.h"

namespace {

std::string ToLower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 may give.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The lower-case model of the devices the provider makes, read from a sample
// device; false (with a message) when the provider makes none or fails.
bool ProviderModel(const std::string& plugin, Provider& p, std::string& model) {
    try {
        // The sample is owned here and destroyed before the function returns, while the plug-in is
        // still loaded.
        std::unique_ptr<TRQVDevice> sample(p.create());
        if (!sample) {
            std::cerr << "Plugin \"" << plugin << "\": a provider made no device, skipped" << std::endl;
            return false;
        }
        model = ToLower(sample->DeviceType());
        return true;
    } catch (...) {
        std::cerr << "Plugin \"" << plugin << "\": a provider failed, skipped" << std::endl;
        return false;
    }
}

}  // namespace

PluginRegistry::PluginRegistry() = default;

PluginRegistry::~PluginRegistry() {
    ClearProviders();
    query_libraries_.clear();
}

void PluginRegistry::LoadDriverPlugins() {
    LoadFolder<TRQDIDeviceProvider>("./DIPlugins");
    LoadFolder<TRQAIDeviceProvider>("./AIPlugins");
    LoadFolder<TRQSPDeviceProvider>("./SPPlugins");
    LoadFolder<TRQSocketDeviceProvider>("./SocketPlugins");
}

std::vector<std::string> PluginRegistry::ListPluginFiles(const std::string& folder) {
    std::vector<std::string> files;
    ListFilesByExtension(files, folder, "so", false);
    return files;
}

// Only the bare file name counts, so "./DIPlugins/abc.so" and "./SPPlugins/abc.so" are the same
// plug-in and the second one is not loaded.
bool PluginRegistry::IsPluginLoaded(const std::string& path) const {
    const std::string name = GetPluginName(path);
    // Legacy libraries are keyed in lower case; a name that differs only in
    // case is the same plug-in for this check.
    return provider_libraries_.count(name) != 0 || query_libraries_.count(name) != 0 ||
           query_libraries_.count(ToLower(name)) != 0;
}

PluginRegistry::LoadedLibrary PluginRegistry::LoadLibrary(const std::string& path) {
    LoadedLibrary loaded;
    loaded.name = GetPluginName(path);
    // A plug-in already loaded comes back with only its name set, just like one that failed to
    // open.
    if (IsPluginLoaded(path)) return loaded;

    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("before load ", path);
    std::unique_ptr<SharedLibrary> lib(SharedLibrary::Load(ResolvePluginPath(path)));
    if (!lib) return loaded;
    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("load 1 ", path);

    auto get_providers = lib->GetFunction<GetProvidersFunction>(kGetProvidersSymbol);
    if (get_providers) {
        if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("load 2 ", path);
        // The library goes into the map before its code is called, so it outlives the local
        // provider list. If get_providers throws, the library stays kept with has_providers set,
        // but its provider list is empty.
        files_[loaded.name] = path;
        provider_libraries_[loaded.name] = std::move(lib);
        loaded.kept = loaded.has_providers = true;
        std::vector<std::shared_ptr<Provider>> providers;
        try {
            get_providers(providers);
        } catch (...) {
            std::cerr << "Plugin \"" << loaded.name << "\": get_providers failed" << std::endl;
            providers.clear();
        }
        for (const auto& p : providers) {
            std::string model;
            if (p && ProviderModel(loaded.name, *p, model)) loaded.providers.emplace_back(model, p);
        }
        return loaded;
    }

    if (trq::LogOn(trq::LogTopic::kDriver)) {
        std::cerr << "Failed to initialize plugin \"" << loaded.name
                  << "\": pluma_connect or connect function not found\n";
    }
    const std::string lower = ToLower(loaded.name);
    // Both maps use the lower-case name, so "ABC.so" is stored as "abc", the form SpFileOf needs
    // to match a lower-case model.
    if (lib->GetSymbol(kQuerySymbol)) {
        files_[lower] = path;
        query_libraries_[lower] = std::move(lib);
        loaded.kept = true;
        if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("ALBA Driver ", lower, " is loaded successfully");
    }
    return loaded;  // a library not kept closes here
}

// Covers provider libraries only: for a legacy Query library the name is not found and the result
// is false.
bool PluginRegistry::UnloadPlugin(const std::string& path) {
    const std::string name = GetPluginName(path);
    auto it = provider_libraries_.find(name);
    if (it == provider_libraries_.end()) return false;
    std::apply([&](auto&... table) { (DropProvidersOf(table, name), ...); }, providers_);
    // Origins are keyed by the provider's address; one left behind could match a later provider
    // created at the same address and name the wrong file.
    for (auto o = provider_origin_.begin(); o != provider_origin_.end();) {
        o = o->second == name ? provider_origin_.erase(o) : std::next(o);
    }
    // This comes last because destroying a provider runs code that lives in the library.
    provider_libraries_.erase(it);
    return true;
}

void PluginRegistry::KeepMapped() {
    for (auto* table : {&provider_libraries_, &query_libraries_})
        for (auto& [name, lib] : *table)
            if (lib) lib->KeepMapped();
}

std::string PluginRegistry::FileOfProvider(const Provider* provider) const {
    auto origin = provider_origin_.find(provider);
    if (origin == provider_origin_.end()) return {};
    auto file = files_.find(origin->second);
    return file == files_.end() ? std::string() : file->second;
}

std::string PluginRegistry::SpFileOf(const std::string& model) const {
    if (std::string file = FileOf<TRQSPDeviceProvider>(model); !file.empty()) return file;
    // files_ also records provider libraries under their names, so the query map is checked first;
    // otherwise a provider library that happens to be named like the model would be returned.
    auto file = query_libraries_.count(model) ? files_.find(model) : files_.end();
    return file == files_.end() ? std::string() : file->second;
}

void PluginRegistry::ClearProviders() {
    // The tables are emptied before the libraries for the same reason as in UnloadPlugin; the
    // legacy libraries stay loaded.
    std::apply([](auto&... table) { (table.clear(), ...); }, providers_);
    provider_origin_.clear();
    provider_libraries_.clear();
}
