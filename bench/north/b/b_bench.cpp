// B-interface figures: unit status and forwarded requests per second through
// our SOAP server with b_mode_worker workers (and their p99 latency), GET_DATA
// for 50 devices of 20 signals, and the operator import of 500 devices of 50
// signals. The services' log lines go to a discarding stream.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <thread>

#include "db/DatabaseHelper.h"
#include "north/b/DalventBService.h"
#include "north/b/OstrelBService.h"
#include "rpc/OperatorThresholdImport.h"
#include "tests/north/b/BTestUtil.h"
#include "tests/north/b/TestDevices.h"
#include "tests/support/DaemonSite.h"

namespace {

// Both the worker count of each server and the larger client count of BM_SuInfo and BM_Forwarded,
// so that run has one client for each worker. Changing it changes the load as well as the server.
constexpr int kWorkers = 5;  // b_mode_worker's default
const char* const kPath = "/services/SUService";

// Sends the services' log lines nowhere while a benchmark runs; the figures
// are printed between runs.
class QuietLog : std::streambuf {
  public:
    // std::cout is shared by the whole process, so this also silences the server threads.
    // BM_Forwarded and RunServer each hold one: the inner one saves the outer as its saved_, so
    // they must be destroyed in reverse order, as nested scopes do. Declare it before the servers,
    // so that it outlives them.
    QuietLog() : saved_(std::cout.rdbuf(this)) {}
    ~QuietLog() override { std::cout.rdbuf(saved_); }

  private:
    // Returning end-of-file would count as a failed write and set badbit on std::cout.
    int overflow(int c) override { return c; }
    // Claims that all n characters were written; a smaller count would make the stream report an
    // error.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    std::streambuf* saved_;
};

// Clients post one request at a time each; returns every request's latency.
std::vector<double> RunClients(int port, int clients, int per_client, const std::string& xml) {
    // One vector per client, sized before the threads start, so each thread appends to its own and
    // needs no lock.
    std::vector<std::vector<double>> latencies(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // c is copied because the loop goes on changing it. The rest is captured by reference,
        // which holds because the threads are joined before this function returns.
        threads.emplace_back([&, c] {
            webcc::SoapClient client("127.0.0.1", std::to_string(port));
            client.set_url(kPath);
            client.set_service_ns({"ns1", "urn:a"});
            client.set_result_name("invokeReturn");
            for (int i = 0; i < per_client; ++i) {
                const auto start = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(client.Request("invoke", {{"xmlData", xml, true}}));
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count());
            }
        });
    }
    // The latencies may be read only after every thread has ended.
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    return all;
}

// Takes the latencies by value because it sorts them. There must be at least one, or the p99 index
// points past the end.
void Report(benchmark::State& state, std::vector<double> latencies, double seconds) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["requests_per_s"] = latencies.size() / seconds;
    // Multiplying first keeps the integer division useful: 200 latencies give index 198, the
    // second largest, while 40 give index 39, simply the largest.
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
}

// state.range(0) clients against one server with kWorkers workers.
void RunServer(benchmark::State& state, trq::b::ForwardTarget forward, const std::string& xml,
               int per_client) {
    QuietLog quiet;
    trq::test::ServerThread server(kWorkers);
    // The service is bound before Start, so no request can arrive at an unbound path.
    server.server().Bind(std::make_shared<OstrelBService>(forward), kPath);
    server.Start();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto latencies = RunClients(server.port(), static_cast<int>(state.range(0)), per_client, xml);
        // The elapsed time is taken before Report's body runs, so the sort is not in it; starting
        // and joining the client threads is. Each call overwrites the counters, so they describe
        // the last iteration.
        Report(state, std::move(latencies),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_SuInfo(benchmark::State& state) {
    RunServer(state, {}, trq::test::RequestDoc("GET_SUINFO", "SU"), 40);
}
// One iteration is already a whole batch, 40 or 200 requests. Real time is needed because the work
// runs on other threads while this one waits in join.
BENCHMARK(BM_SuInfo)->Arg(1)->Arg(kWorkers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Forwarded(benchmark::State& state) {
    QuietLog quiet;
    // The target that the server in RunServer forwards to. It is declared here so that it outlives
    // that server, which is gone when RunServer returns.
    trq::test::ServerThread local(kWorkers);
    local.server().Bind(std::make_shared<trq::test::FakeLocalService>("<Response>ok</Response>"), kPath);
    local.Start();
    RunServer(state, {"127.0.0.1", std::to_string(local.port())}, trq::test::RequestDoc("SET_POINT", "SU"),
              400);
}
BENCHMARK(BM_Forwarded)->Arg(1)->Arg(kWorkers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 50 devices of 20 signals, each handing out its own value object (803),
// which the service copies.
void BM_GetData50x20(benchmark::State& state) {
    QuietLog quiet;
    trq::test::TempDir ini;
    trq::b::DalventSources sources;
    // The lookup below refers to this map and does not own it, so it must outlive the service.
    std::map<std::uint32_t, std::shared_ptr<VDeviceInterface>> devices;
    std::string list = "<DeviceList>";
    // One id ties the parts together: id 7 gives data_id 7, device_id "D7", the file 7.yaml and
    // the entry devices[7].
    for (std::uint32_t id = 1; id <= 50; ++id) {
        auto row = boost::make_shared<device>();
        row->data_id = id;
        row->device_id = "D" + std::to_string(id);
        sources.devices.push_back(row);
        list += "<Device ID=\"" + row->device_id + "\"/>";
        std::string yaml = "AI:\n";
        Json::Value values;
        for (int s = 0; s < 20; ++s) {
            // The key must match the one in values. For s = 19 the line is v19: "0310000019,name"
            // and the value is 31.5.
            yaml += "  v" + std::to_string(s) + ": \"03" + std::to_string(10000000 + s) + ",name\"\n";
            values["v" + std::to_string(s)] = 12.5 + s;
        }
        // A 21st member of the value object, with no entry in the yaml file.
        values["更新时间"] = "2026-12-14 10:00:00";
        ini.Write(std::to_string(id) + ".yaml", yaml);
        devices[id] =
            std::make_shared<trq::test::ValueDevice>(id, trq::test::ValueDevice::Mode::kObject, values);
    }
    sources.ini_root = ini.path() + "/";
    sources.io_control = trq::b::IoControlThroughLookup([&devices](std::uint32_t id) { return devices[id]; });
    // Reports every key as absent and leaves the output untouched.
    sources.cache_int = [](const std::string&, int&) { return false; };
    // sources is moved from here, so all its fields must be set before this.
    DalventBService service(std::move(sources));
    webcc::SoapRequest request;
    request.set_operation("invoke");
    request.AddParameter("xmlData", trq::test::RequestDoc("GET_DATA", "SU", "SUID", list + "</DeviceList>"));
    for (auto _ : state) {
        webcc::SoapResponse response;
        service.Handle(request, &response);
        benchmark::DoNotOptimize(response.result);
    }
    // An item is one GET_DATA call, not one signal.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetData50x20)->Unit(benchmark::kMillisecond);

// The operator's files for 500 devices of 50 signals, each signal with three
// options in the dictionary.
void WriteOperatorFiles(const trq::test::TempDir& folder) {
    // The folder name must equal what config_key returns in BM_Import500x50.
    std::filesystem::create_directories(folder.file("SU1"));
    std::string dic = "<StdSPConfigOptionDic><DeviceTypeList><DeviceType>";
    for (int s = 0; s < 50; ++s) {
        dic += "<Signal SPID=\"AB" + std::to_string(1000 + s) + "\"><OptionList>";
        for (int o = 1; o <= 3; ++o)
            dic += "<Option OptionID=\"" + std::to_string(o) +
                   "\" StartDelay=\"10\" EndDelay=\"5\" AlarmLevel=\"2\" AlarmThreshold=\"45\"/>";
        dic += "</OptionList></Signal>";
    }
    folder.Write("SU1/StdSPConfigOptionDic.xml",
                 dic + "</DeviceType></DeviceTypeList></StdSPConfigOptionDic>");
    std::string inst = "<SU><DeviceList>";
    for (int d = 0; d < 500; ++d) {
        inst += "<Device DeviceID=\"D" + std::to_string(d) + "\">";
        // OptionID runs 1, 2, 3, 1 and so on, so each signal names an option that the dictionary
        // has; s = 49 gives AB1049 with option 2.
        for (int s = 0; s < 50; ++s)
            inst += "<Signal SPID=\"AB" + std::to_string(1000 + s) + "\" OptionID=\"" +
                    std::to_string(1 + s % 3) + "\"/>";
        inst += "</Device>";
    }
    folder.Write("SU1/SUConfigInstance.xml", inst + "</DeviceList></SU>");
}

// state.range(0): 1 stores in a real database file, 0 only counts.
void BM_Import500x50(benchmark::State& state) {
    QuietLog quiet;
    trq::test::TempDir folder;
    WriteOperatorFiles(folder);
    trq::test::DaemonSite site;
    // A single transaction, so the 500 inserts share one commit. The device ids D0 to D499 match
    // those in SUConfigInstance.xml.
    std::string rows = "BEGIN;";
    for (int d = 0; d < 500; ++d)
        rows +=
            "INSERT INTO device (data_id, dev_type, port, device_name, model, device_id, extra_para, "
            "threshold_setting) VALUES (" +
            std::to_string(d + 1) + ", 2, 1, 'd', 'm', 'D" + std::to_string(d) + "', '', '');";
    site.Sql(rows + "COMMIT;");
    DatabaseHelper db(site.file("TRQDevice.db"), site.file("TRQDevice_history.db"));
    int stored = 0;
    trq::rpc::OperatorImportServices services;
    services.config_key = [](const std::string&) { return std::string("SU1"); };
    services.cache_get = [](const std::string& key, std::string& value) {
        value = key == "SUID" ? "SU1" : "";
        return true;
    };
    services.cache_set_text = [](const std::string&, const std::string&, unsigned) { return true; };
    const bool real_db = state.range(0) == 1;
    // stored counts calls in both modes and adds up over all iterations, hence the division at the
    // end. With real_db, later iterations update the same rows with the same input.
    services.update_device_threshold = [&](const std::string& id, const std::string& text) {
        ++stored;
        return real_db ? db.UpdateDeviceThreshold(id, text) : 1;
    };
    services.folder = folder.path() + "/";
    trq::rpc::OperatorThresholdImport import(services);
    for (auto _ : state) benchmark::DoNotOptimize(import.ImportThresholds());
    state.counters["devices_stored"] = stored / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Import500x50)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Stays outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
