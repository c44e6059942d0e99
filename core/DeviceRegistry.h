// DeviceRegistry: the builder of the device manager's tables. It loads the
// driver plug-ins, builds one device object per device row (the builders,
// all run by Build) and fills the one DeviceTables it is handed: the rows,
// the devices by kind and channel or port, the frame-routing entries, the
// serial lines with their poll chains, and each device's own lock. Readers
// get those tables, not the registry.
//
// Its face is the start: Build, MarkReady, the composite devices' first
// requests, the driver list, Stop. The builders' steps are private; tests
// and benchmarks reach those they use through their peer
// (tests/core/DriverManagerPeer.h), as they do the builder's state only they
// read.
//
// Threads: Build fills the tables on one thread before MarkReady; afterwards
// only Stop and the destructor touch them (see DeviceTables).
//
// Release order: the devices and their lines go before the plug-in libraries
// whose code they run. A reader may hold the tables past the registry, so the
// destructor empties every table holding devices or lines, then lets the
// plug-ins go. A device call whose line gave up waiting for it may still run
// a plug-in's code: the libraries then stay mapped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/DeviceTables.h"
#include "core/PluginRegistry.h"

class DeviceServices;
class PollCounts;
class TRQController;

namespace Json {
class Value;
}

namespace trq::test {
class DriverManagerPeer;
}

class DeviceRegistry {
  public:
    using DeviceRow = DeviceTables::DeviceRow;
    using SPDevicePtr = DeviceTables::SPDevicePtr;

    // The serial drivers built into the daemon, chosen after the plug-ins;
    // start-up passes them in, the core knows none itself.
    struct BuiltinMakers {
        std::function<SPDevicePtr(const std::string&, std::unique_ptr<SharedLibrary>*)> query_library;
        std::function<SPDevicePtr(const std::string&)> outside_driver;
        std::function<SPDevicePtr()> door_controller;
    };

    // Makes the line of a port key, with its first device.
    using MakeLine = std::function<std::shared_ptr<SerialLine>(int port_key)>;

    // Fills tables, with lines made by make_line; counts gets every serial
    // device built.
    DeviceRegistry(std::shared_ptr<DeviceTables> tables, DeviceServices& services, PollCounts& counts,
                   MakeLine make_line);
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    void SetBuiltinMakers(BuiltinMakers makers) { builtin_ = std::move(makers); }
    // Loads the plug-ins and builds every device row, the devices' controller
    // being controller. Returns the composite devices built, by port key,
    // for StartCompositeDevice once the tables are ready.
    std::vector<std::pair<int, SPDevicePtr>> Build(std::weak_ptr<TRQController> controller);
    // The tables are complete: the receive path and the I/O control may use
    // them from now on.
    void MarkReady() { tables_->SetReady(true); }
    // The composite device's first request goes out on its line.
    void StartCompositeDevice(int port_key, const SPDevicePtr& device);
    // The loaded drivers under the cache key "s109".
    void PublishDriverList();
    // Every line's calls end and the devices by kind are emptied; the lines
    // and the routing entries go with the registry.
    void Stop();

  private:
    enum class BuilderKind { kDi, kAi, kSerial, kSocket };

    // Tests and benchmarks reach EnterPolledDevice, the builders by model
    // and the builder's own state through this peer.
    friend class trq::test::DriverManagerPeer;

    // A serial device joins its port's poll chain; its line is made with the
    // port's first device (the builders; the peer).
    void EnterPolledDevice(int port_key, unsigned data_id, const SPDevicePtr& device);

    // ---- device builders (Build's) ----
    TRQDIDevice* CreateDiDeviceByModel(const std::string& model);
    TRQAIDevice* CreateAiDeviceByModel(const std::string& model);
    TRQSocketDevice* CreateSocketDeviceByModel(const std::string& model);
    SPDevicePtr CreateSpDeviceByModel(const std::string& model);
    void CreateDiDevice(const DeviceRow& row);
    void CreateAiDevice(const DeviceRow& row);
    void CreateSocketDevice(const DeviceRow& row);
    void CreateSpDevice(const DeviceRow& row, const std::string& model_override,
                        const std::string& py_driver);

    // Build's steps.
    std::vector<std::string> LoadDriverKinds();
    void ReadEnvironmentDevice(const std::vector<DeviceRow>& rows);
    void BuildRow(const DeviceRow& row, const std::vector<std::string>& env_models);
    void BuildSerialRow(const DeviceRow& row);

    // Builder steps.
    bool ChooseThreshold(const DeviceRow& row, Json::Value& doc, BuilderKind b);
    bool InitDevice(const std::shared_ptr<TRQVDevice>& device, unsigned data_id, const Json::Value& doc);
    SPDevicePtr BuildCompositeSpDevice(int port_key);
    void EnterSerialDevice(const DeviceRow& row, const SPDevicePtr& device, const Json::Value& doc);
    // A DI or AI device, initialised and registered; null when none.
    template <typename Device>
    std::shared_ptr<Device> CreateChannelDevice(const DeviceRow& row, Device* raw, const char* log_name,
                                                const char* index_name, BuilderKind kind);

    // Declaration order is release order (last first): the tables, whose
    // devices run the plug-ins' code, go after the plug-ins, so the
    // destructor empties them first.
    const std::shared_ptr<DeviceTables> tables_;
    DeviceServices& services_;
    PollCounts& counts_;
    const MakeLine make_line_;
    BuiltinMakers builtin_;
    bool calls_left_ = false;  // a call's code still ran when the lines ended
    std::weak_ptr<TRQController> controller_;  // the devices' controller, from Build

    PluginRegistry plugins_;
    std::map<std::string, int> model_kinds_;  // driver model -> dev_type
    std::map<int, std::vector<DeviceRow>> composite_rows_;
    std::vector<int> composite_ports_;
    std::string venv_threshold_setting_;
};
