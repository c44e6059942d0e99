// TRQDevice: start-up. Builds every process-wide object in a fixed order,
// starts the four event loops and the managers, then blocks for the life of
// the process.
#include <curl/curl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "alarm/engine/DatabaseThresholdStore.h"
#include "alarm/engine/ThresholdController.h"
#include "base/Options.h"
#include "base/PrintLine.h"
#include "core/ControllerPlugin.h"
#include "core/DriverManager.h"
#include "core/LineLoops.h"
#include "core/cache/CacheHelper.h"
#include "db/AlertSink.h"
#include "db/ConfigKeys.h"
#include "db/DatabaseHelper.h"
#include "db/Records.h"
#include "drivers/BuiltinMakers.h"
#include "hal/BoardRoot.h"
#include "hal/BoardSetup.h"
#include "hal/FsuBaseHAL.h"
#include "main/MadeOnFirstUse.h"
#include "main/PartSettings.h"
#include "main/ServiceNotify.h"
#include "main/Startup.h"
#include "north/ConnectionManager.h"
#include "north/HttpTool.h"
#include "north/TRQSessionTls.h"
#include "north/Tcp2SpSession.h"
#include "north/b/BSoapServer.h"
#include "north/ws_listener.h"
#include "ports/BoardIo.h"
#include "ports/DevManager.h"
#include "rpc/ThriftServer.h"

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

const char* const kLockPath = "/tmp/trqdevice.pid";
const char* const kOptionsFile = "TRQDevice.conf";

// What start-up makes and hands to the parts that use it. Never destroyed:
// threads that are never joined use it until the process ends. The database
// is made first, before any thread. The RPC and B-interface threads serve
// before the device core is made and the controller plug-in loaded, so they
// read those two through atomics (std::atomic_load for the device core), and
// before the value cache and the alarm engine are made, so those two are
// made by whoever needs them first.
struct Owned {
    // The four event loops (see docs/ARCHITECTURE.md for what runs on each).
    // The sample loop's scheduler keeps a completion, and what its handler
    // posts, on the thread that took it, instead of waking another thread
    // each time: the serial lines' pauses and reads then cost one wake-up,
    // shared by every line whose timer falls due together. Its other threads
    // take the work that comes from outside the loop. Nothing on it waits for
    // another of its handlers (callers that wait for a line run off the loop).
    boost::asio::io_context controller_loop;  // 1 thread: the controller plug-in
    boost::asio::io_context sample_loop{1};   // sample_thread_num threads: polling, sampling
    boost::asio::io_context net_loop;         // 1 thread: WebSocket, central server, broker
    boost::asio::io_context work_loop;        // work_thread_num threads: jobs, network ports
    // Parsed once before anything else is made; b_mode and device_id are then
    // settled from the configuration table before any part is handed them.
    trq::Options options;
    std::unique_ptr<DatabaseHelper> database;
    trq::MadeOnFirstUse<CacheHelper> cache{
        [this] { return std::make_unique<CacheHelper>(trq::CacheConfigFrom(options)); }};
    // On the sample loop, over the database; offline values are read from
    // the value cache.
    trq::MadeOnFirstUse<ThresholdController> engine{[this] {
        auto made = std::make_unique<ThresholdController>(
            sample_loop, std::make_shared<DatabaseThresholdStore>(*database), database.get(),
            trq::AlarmEngineSettingsFrom(options));
        made->SetCacheReader([this](const std::string& key, std::string& out) {
            return cache.Get().GetCacheValue(key, out);
        });
        return made;
    }};
    // The board's GPIO writer and I2C bus, which its HAL uses.
    std::unique_ptr<SPGpio> board_gpio;
    std::unique_ptr<I2cBus> board_i2c;
    std::unique_ptr<FsuBaseHAL> board;
    std::unique_ptr<trq::HalBoardIo> board_io;  // the port layer's view of board
    // The local serial ports' own loops; they outlive the ports and lines.
    LineLoops line_loops;
    std::unique_ptr<DevManager> ports;
    std::shared_ptr<DriverManager> devices;
    // The central link's TLS client context, configured once the threads
    // are about to start.
    std::shared_ptr<boost::asio::ssl::context> tls = trq::MakeCentralTlsContext();
    // The switch first_time: the central sessions clear it at the server's
    // first keepalive.
    std::atomic<bool> first_time{false};
    std::shared_ptr<ConnectionManager> central;
    std::atomic<TRQ3rdController*> controller{nullptr};
};
Owned& owned = *new Owned;

// Everything that is built before the TLS set-up, from the database to the
// managers. Returns the exit status of an early end (a bad board file), else
// 0; an error raised here ends the process with a failure status.
int BuildProcessObjects() {
    trq::Options& options = owned.options;
    // Stored raises and ends are told to the web front end at web_port.
    owned.database = std::make_unique<DatabaseHelper>(
        AlertNotifier::ForWebPort(options.web_port, trq::GetAlertUrlOverHttp));
    DatabaseHelper& database = *owned.database;
    trq::SayMissingFiles(database.Files(), "a database file, made by the web front end");
    options.b_mode = trq::BModeFromConfig(database.GetConfigKey("b_mode"), options.b_mode);
    // Read here, announced where it always was: after the RPC service starts.
    options.device_id = trq::DeviceIdFromConfig(database.GetConfigKey("device_no"), options.device_id);
    // Alarm writes an earlier run journalled go to the writer ahead of every
    // write the engine decides in this run; start-up does not wait for them.
    database.StartAlarmWriter();
    trq::PrintLine("fsu model ", options.fsu_model, " b_mode:", options.b_mode);

    trq::BoardSetup board = trq::SetupBoardHAL(std::cout, trq::BoardRoot(options.board_root),
                                               options.fsu_model, options.board_version);
    owned.board_gpio = std::move(board.gpio);
    owned.board_i2c = std::move(board.i2c);
    owned.board = std::move(board.hal);
    if (board.status != 0) return board.status;

    if (options.b_mode_port != 0) {
        trq::b::BParts b_parts = trq::BPartsFrom(options);
        b_parts.devices = [] { return owned.database->GetAllObjects<device>(0, -1); };
        b_parts.cache_int = [](const std::string& key, int& value) {
            return owned.cache.Get().GetCacheInt(key, value);
        };
        // The device manager is made later; a request reads it when it arrives.
        b_parts.io_control = [](std::uint32_t data_id, int code, const void* in, int in_len, void* out,
                                int out_len, int& ret, const std::function<void()>& while_locked) {
            auto manager = std::atomic_load(&owned.devices);
            return manager ? manager->DeviceIoControlLocked(data_id, code, in, in_len, out, out_len, ret,
                                                            while_locked)
                           : -1;
        };
        trq::b::StartBSoapServer(std::move(b_parts));
    }
    // The live view; a port it cannot bind is reported by the listener, and
    // start-up goes on without it.
    const boost::asio::ip::tcp::endpoint ws_endpoint(boost::asio::ip::tcp::v4(),
                                                     static_cast<unsigned short>(options.ws_port));
    auto live_view =
        std::make_shared<ws_listener>(owned.net_loop, ws_endpoint, trq::LiveViewSettingsFrom(options));

    trq::rpc::ServerSettings rpc = trq::RpcServerSettingsFrom(options);
    rpc.parts.database = []() -> DatabaseHelper& { return *owned.database; };
    rpc.parts.cache = owned.cache.Link();
    rpc.parts.engine = owned.engine.Link();
    rpc.parts.devices = [] { return std::atomic_load(&owned.devices); };
    rpc.parts.controller = [] { return owned.controller.load(); };
    rpc.parts.board = owned.board.get();
    // A held port does not hold start-up: the server retries it meanwhile
    // and prints its success line once it listens.
    if (trq::rpc::StartThriftServerThread(std::move(rpc)) == trq::rpc::StartOutcome::kFailed) {
        trq::PrintError("thrift server start failed,quit");
        return 1;
    }

    trq::PrintLine("device id:", options.device_id);

    CacheHelper& cache = owned.cache.Get();
    cache.SetCacheText("feed_php_dog", "trqdevice", 60);

    owned.board_io = std::make_unique<trq::HalBoardIo>(*owned.board);
    DevManager::Env ports = trq::DevManagerEnvFrom(options);
    ports.board = owned.board_io.get();
    // A DI sample's liveness mark: published, the sample loop waits for no cache.
    ports.set_cache_text = [cache = &cache](const std::string& key, const std::string& value, unsigned) {
        cache->PublishText(key, value);
    };
    ports.loop_of = [](int index) { return owned.line_loops.ContextOf(index); };
    owned.ports = std::make_unique<DevManager>(owned.sample_loop, std::move(ports));
    DriverManager::Env devices;
    devices.db = &database;
    devices.cache = &cache;
    devices.ports = owned.ports.get();
    devices.board = owned.board.get();
    devices.line_loop = [](int port_key) -> std::shared_ptr<LineLoop> { return owned.line_loops.LoopOf(port_key); };
    devices.settings = trq::CoreSettingsFrom(options);
    // The central sessions clear the switch after their first hand-shake.
    owned.first_time = options.first_time;
    devices.settings.first_time = &owned.first_time;
    auto manager = std::make_shared<DriverManager>(owned.sample_loop, owned.work_loop, owned.controller_loop,
                                                   std::move(devices));
    manager->SetBuiltinMakers(
        trq::BuiltinDriverMakers(database, owned.ports.get(), trq::HuxAddressFrom(options)));
    // The service manager's watchdog is fed while the refresh cycle turns.
    manager->SetRefreshPassDone(trq::NotifyAlive);
    std::atomic_store(&owned.devices, manager);
    owned.ports->SetDataSink(manager->PortSink());

    auto central =
        trq::DaemonConnectionSettings(trq::ConnectionSettingsFrom(options), *owned.tls, owned.work_loop,
                                      owned.ports.get(), owned.board.get(), &owned.first_time);
    owned.central = std::make_shared<ConnectionManager>(owned.net_loop, central);
    // The device core's reports leave through the central link.
    manager->SetReportSink(owned.central);
    // The live view's sessions watch the ports; it accepts once the network
    // loop runs.
    live_view->run(*owned.ports);

    for (int v : options.ai_noise) std::printf("ai_noise:%d\n", v);
    std::fflush(stdout);
    return 0;
}

void StartThreads(boost::asio::io_context& loop, int count, std::vector<std::thread>& threads) {
    for (int i = 0; i < count; ++i) threads.emplace_back([&loop] { loop.run(); });
}

}  // namespace

int main(int argc, char** argv) {
    trq::BoundMallocArenas();
    // Before the first line: a reader of the output that goes away (a pipe
    // to head or tee) must cost only the lines it no longer reads.
    trq::IgnoreBrokenPipes();
    trq::BatchOutput();
    trq::WriteOutputOnTerm();
    trq::PrintLine("float 135.75: atof value:", std::strtod("135.75", nullptr));

    if (trq::TakeInstanceLock(kLockPath) == trq::InstanceLock::kHeldByAnother) {
        trq::PrintError("there is already a trqevice running");
        return 0;
    }

    trq::PrintLine(trq::BannerLine());

    const trq::Options& options = owned.options;
    switch (trq::ParseOptions(argc, argv, kOptionsFile, std::cout, std::cerr, owned.options)) {
        case trq::OptionsResult::kHelp:
            return 0;
        case trq::OptionsResult::kError:
            return 1;
        case trq::OptionsResult::kOk:
            break;
    }
    trq::TurnOnLogSwitches(options);
    if (!trq::ListenerOptionsValid(options, std::cerr)) return 1;
    trq::RaiseDescriptorLimit();

    curl_global_init(CURL_GLOBAL_DEFAULT);

    try {
        if (const int rc = BuildProcessObjects(); rc != 0) trq::EndProcess(rc);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        trq::EndProcess(1);
    }

    std::vector<WorkGuard> guards;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Tcp2SpSession>> bridges;
    trq::ControllerPlugin controller_plugin;
    try {
        trq::ConfigureSslContext(*owned.tls, options.key_pass);

        guards.push_back(boost::asio::make_work_guard(owned.controller_loop));
        bridges = trq::StartBridges(
            owned.sample_loop, *owned.ports,
            [](const std::string& key) { return owned.database->GetConfigKey(key); },
            trq::BridgeSettingsFrom(options));

        // The alarm engine and its 2-second pass: the device manager's checks
        // go to it, its alarms go straight to the database, and linkage
        // actions drive the devices.
        ThresholdController& engine = owned.engine.Get();
        owned.devices->SetAlarmEngine(&engine);
        engine.SetAlertSink(std::make_shared<DatabaseAlertSink>(*owned.database));
        engine.RegisterDeviceControl(owned.devices);
        engine.SetLinkageCommandLoop(owned.work_loop);
        engine.CheckTimer();

        guards.push_back(boost::asio::make_work_guard(owned.sample_loop));
        guards.push_back(boost::asio::make_work_guard(owned.net_loop));
        guards.push_back(boost::asio::make_work_guard(owned.work_loop));
        StartThreads(owned.controller_loop, 1, threads);
        StartThreads(owned.sample_loop, options.sample_thread_num, threads);
        StartThreads(owned.net_loop, 1, threads);
        StartThreads(owned.work_loop, options.work_thread_num, threads);

        owned.central->Start();
        owned.devices->StartOfflineRun();
        owned.ports->Start();

        if (!options.controller.empty()) {
            controller_plugin = trq::LoadControllerPlugin(
                options.controller, owned.devices, &owned.controller_loop,
                [] { return owned.database->GetAllObjects<device>(0, -1); });
            owned.controller = controller_plugin.controller;
            owned.devices->SetController(controller_plugin.controller);
        }
    } catch (const std::exception& e) {
        std::cerr << "Exception: " << e.what() << std::endl;
        if (const auto* file = dynamic_cast<const trq::TlsFileError*>(&e))
            std::cerr << file->line() << std::endl;
        trq::EndProcess(1);
    }
    trq::NotifyReady();

    for (auto& t : threads) t.join();
    trq::PrintLine("lala 6");
    bridges.clear();  // before the ports they use
    owned.ports.reset();
    owned.controller = nullptr;
    controller_plugin.library.reset();
    guards.clear();
    return 0;
}
