/*
 * Keeps rule sets in a map by data_id, all built on one shared services object. A load completes
 * the replacement before it touches the map, and a run works on the pointer that Find copied out.
 */
#include "alarm/linkage/LinkageRegistry.h"

#include <utility>

#include "alarm/linkage/DynamicConfig.h"
#include "base/PrintLine.h"

const char* const LinkageRegistry::kNoRules = "没有配置规则";

LinkageRegistry::LinkageRegistry(LinkageServices::ValueLookup lookup, DatabaseHelper* database, int b_mode)
    : services_(std::make_shared<LinkageServices>(std::move(lookup), database, b_mode)) {}

LinkageRegistry::~LinkageRegistry() = default;

void LinkageRegistry::SetDeviceControl(std::weak_ptr<TRQDeviceIoControl> control) {
    services_->SetDeviceControl(std::move(control));
}

void LinkageRegistry::SetCommandRunner(LinkageServices::CommandRunner runner) {
    services_->SetCommandRunner(std::move(runner));
}

void LinkageRegistry::LoadDynamicConfig(std::uint32_t data_id) {
    if (!services_->Database()) return;
    std::shared_ptr<DynamicConfig> fresh;
    try {
        // Every rule set shares services_, so a device control or command runner set later also
        // reaches the sets already built.
        fresh = std::make_shared<DynamicConfig>(data_id, services_);
    } catch (const std::exception& e) {
        // Keep the rule set that was working rather than none.
        trq::PrintLine("LoadDynamicConfig ", data_id, " failed: ", e.what());
        return;
    }
    std::shared_ptr<DynamicConfig> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // On a device's first load operator[] creates an empty slot, so `old` is null. If loads of
        // one data_id overlap, the one that locks last stays registered.
        std::shared_ptr<DynamicConfig>& slot = configs_[data_id];
        old = std::move(slot);
        slot = std::move(fresh);
    }
    // `old` goes here, outside the lock, unless a check still holds it.
}

std::string LinkageRegistry::RunDynamicConfig(std::uint32_t data_id) {
    std::shared_ptr<DynamicConfig> config = Find(data_id);
    if (!config) return kNoRules;
    return config->RunCheck();
}

std::shared_ptr<DynamicConfig> LinkageRegistry::Find(std::uint32_t data_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = configs_.find(data_id);
    // The pointer is copied while the lock is still held; using find instead of operator[] means
    // an unknown data_id adds no entry.
    return it == configs_.end() ? nullptr : it->second;
}
