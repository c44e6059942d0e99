// The linkage registry: one DynamicConfig per device, by data_id. The alarm
// engine holds one and forwards LoadDynamicConfig and RunDynamicConfig.
//
// Threads: loads come from the start-up thread and RPC threads, runs from
// the device core's strand and loop threads. mutex_ guards only the map; a
// rule set is built and checked outside it, and a run holds its own strong
// reference, so a reload never waits for a check and never frees a rule set
// that is being checked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "alarm/linkage/LinkageServices.h"

class DynamicConfig;

class LinkageRegistry {
  public:
    // The text of a run for a device without a rule set.
    static const char* const kNoRules;

    // lookup: the engine's value lookup. database: where the rule sets' rows
    // are read and their alarms stored; null: none, and no device has rules.
    // b_mode: the option (LinkageServices::BMode).
    LinkageRegistry(LinkageServices::ValueLookup lookup, DatabaseHelper* database, int b_mode);
    ~LinkageRegistry();
    LinkageRegistry(const LinkageRegistry&) = delete;
    LinkageRegistry& operator=(const LinkageRegistry&) = delete;

    // Where action commands go (the device manager), held weakly as the
    // engine holds its controller; while none is set or alive, every command
    // fails and is logged.
    void SetDeviceControl(std::weak_ptr<TRQDeviceIoControl> control);
    // Where command sends run (LinkageServices::SetCommandRunner).
    void SetCommandRunner(LinkageServices::CommandRunner runner);

    // Builds the device's rule set afresh from the database and registers it,
    // replacing (and releasing, once no check holds it) the one before.
    void LoadDynamicConfig(std::uint32_t data_id);
    // One check of the device's rule set: its JSON text, or kNoRules.
    std::string RunDynamicConfig(std::uint32_t data_id);

    // The registered rule set, or null.
    std::shared_ptr<DynamicConfig> Find(std::uint32_t data_id) const;

  private:
    const std::shared_ptr<LinkageServices> services_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<DynamicConfig>> configs_;  // guarded by mutex_
};
