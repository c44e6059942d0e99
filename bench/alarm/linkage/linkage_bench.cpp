// Linkage checks per second of a typical rule set: 10 rows, each reading 3
// values of other devices, with two alarm rules and two actions, on a real
// database file, in the steady state (no transition, so no alarm is stored
// and no command sent). Progress lines go to /dev/null through a file
// stream, so their write cost is counted. Also: finding a script's value
// references, the scan beside the regex it replaced.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "alarm/linkage/DynamicConfig.h"
#include "alarm/linkage/LinkageRegistry.h"
#include "alarm/linkage/LinkageRules.h"
#include "db/DatabaseHelper.h"
#include "db/Schema.h"

namespace {

class Site {
  public:
    Site() {
        char tmpl[] = "/tmp/linkage_bench.XXXXXX";
        dir_ = mkdtemp(tmpl);
        for (const char* name : {"/TRQDevice.db", "/TRQDevice_history.db"}) {
            sqlite3* h = nullptr;
            sqlite3_open((dir_ + name).c_str(), &h);
            sqlite3_exec(h, db::SchemaSql().c_str(), nullptr, nullptr, nullptr);
            sqlite3_close(h);
        }
        helper = std::make_unique<DatabaseHelper>(dir_ + "/TRQDevice.db", dir_ + "/TRQDevice_history.db");
        helper->AddDevice(1, 2, 1, "model", "{}");
        for (int row = 0; row < 10; ++row) {
            device_dynamic_config r;
            r.data_id = 1;
            r.dc_name = "row" + std::to_string(row);
            r.dc_script = "([12,temp_" + std::to_string(row) + "] + [13,temp]) / 2 - [14,offset]";
            r.dc_config = R"([{"level":2,"signal_name":"温度","signal_id":"0)" + std::to_string(row) +
                          R"(","op":">","value":80,"msg":"hot","time":30,"restore_time":60},
                             {"level":0,"op":"<=","value":80,"msg":"normal"}])";
            r.ac_config = R"([{"operator":">","comparevalue":80,"deviceid":5,"cmdid":"fan","cmdparam":"1"},
                             {"operator":"<=","comparevalue":80,"deviceid":5,"cmdid":"fan","cmdparam":"0"}])";
            helper->SaveObject(r);
        }
    }
    ~Site() {
        helper.reset();
        std::remove((dir_ + "/TRQDevice.db").c_str());
        std::remove((dir_ + "/TRQDevice_history.db").c_str());
        rmdir(dir_.c_str());
    }
    std::unique_ptr<DatabaseHelper> helper;

  private:
    std::string dir_;
};

void LinkageCheck(benchmark::State& state) {
    Site site;
    std::map<std::string, float> values;
    for (int row = 0; row < 10; ++row) values["temp_" + std::to_string(row)] = 21.5f + row;
    values["temp"] = 23.25f;
    values["offset"] = 0.5f;
    std::ofstream sink("/dev/null");
    std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
    {
        LinkageRegistry registry([&](std::uint32_t, const std::string& key) { return values.at(key); },
                                 site.helper.get(), /*b_mode=*/1);
        registry.LoadDynamicConfig(1);
        registry.RunDynamicConfig(1);  // first check: recovery queries, the normal state's command
        std::size_t bytes = 0;
        for (auto _ : state) {
            const std::string text = registry.RunDynamicConfig(1);
            bytes += text.size();
            benchmark::DoNotOptimize(text.data());
        }
        state.counters["rows/s"] =
            benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        state.counters["text_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    }
    std::cout.rdbuf(saved);
}
BENCHMARK(LinkageCheck)->Unit(benchmark::kMicrosecond);

// Reference finding, the scan beside the regular expression it replaced, on
// a typical script (arg 0) and on 72 x "[," (arg 1), where the regex gives up.
std::string ReferenceScript(std::int64_t kind) {
    if (kind == 0) return "([12,temp] + [12,humid] * 0.5 - [0x0D,temp]) / 3 + [14,energy] * 0";
    std::string heavy;
    for (int i = 0; i < 72; ++i) heavy += "[,";
    return heavy;
}

void ReferenceScan(benchmark::State& state) {
    const std::string script = ReferenceScript(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(trq::linkage::FindReferences(script));
}
BENCHMARK(ReferenceScan)->Arg(0)->Arg(1);

void ReferenceRegex(benchmark::State& state) {
    const std::string script = ReferenceScript(state.range(0));
    static const boost::regex pattern("\\[(.+?),(.+?)\\]");
    std::int64_t gave_up = 0;
    for (auto _ : state) {
        try {
            std::size_t n = 0;
            for (boost::sregex_iterator it(script.begin(), script.end(), pattern), end; it != end; ++it) ++n;
            benchmark::DoNotOptimize(n);
        } catch (const std::runtime_error&) {
            ++gave_up;
        }
    }
    state.counters["gave_up"] = static_cast<double>(gave_up) / static_cast<double>(state.iterations());
}
BENCHMARK(ReferenceRegex)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
