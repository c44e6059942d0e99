// EngineLinkage: the alarm engine's linkage rule sets. It holds the linkage
// registry, whose value lookup is the engine's, and sets where the rule sets'
// device commands go and on which loop their sends run.
//
// Threads: loads come from the start-up thread and RPC threads, runs from
// the device core's strand and loop threads; the registry guards itself.
// Command sends run one at a time, in order, on a strand of the loop set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "alarm/linkage/LinkageRegistry.h"

namespace boost::asio {
class io_context;
}

class EngineLinkage {
  public:
    // database: where the rule sets' rows are read and their alarms stored;
    // null: no device has linkage rules. b_mode: the option, which sets the
    // form of action commands.
    EngineLinkage(LinkageServices::ValueLookup lookup, DatabaseHelper* database, int b_mode);
    EngineLinkage(const EngineLinkage&) = delete;
    EngineLinkage& operator=(const EngineLinkage&) = delete;

    // Builds the device's linkage rule set afresh from the database and
    // replaces the one registered before. Never throws for bad row content.
    void LoadDynamicConfig(std::uint32_t data_id) { registry_.LoadDynamicConfig(data_id); }
    // One check of the device's linkage rule set: its JSON text, "" without
    // a device row, "没有配置规则" when none is registered.
    std::string RunDynamicConfig(std::uint32_t data_id) { return registry_.RunDynamicConfig(data_id); }
    // Where linkage actions send their device commands (the device manager).
    void SetDeviceControl(std::weak_ptr<TRQDeviceIoControl> control) {
        registry_.SetDeviceControl(std::move(control));
    }
    // Command sends run one at a time, in order, on a strand of this loop.
    void SetCommandLoop(boost::asio::io_context& loop);

  private:
    LinkageRegistry registry_;
};
