// The whole daemon on a test site: it loads the device plug-in, builds the
// rows (a built-in driver's too), prints the start-up lines, and hands the controller plug-in a working
// I/O interface.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/north/central/CentralTestUtil.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/ProcessRunner.h"

namespace {

using trq::test::ChildProcess;
using trq::test::DaemonSite;

TEST(DaemonDevices, BuildsTheRowsAndServesTheControllerPlugin) {
    DaemonSite site;
    site.InstallPlugin(TEST_PLUGIN_DIR "/plugin_settings_echo.so", "SPPlugins", "echo.so");
    site.InstallPlugin(TEST_PLUGIN_DIR "/plugin_settings_echo.so", "SocketPlugins", "echo_s.so");
    site.InstallPlugin(TEST_PLUGIN_DIR "/plugin_io_controller.so", "3rdController", "ctl.so");
    site.Sql(R"(INSERT INTO device (data_id, dev_type, port, device_name, model, device_id, extra_para,
                threshold_setting) VALUES
                (5, 2, 10001, 'a', 'echo-sp', 'd5', '{"addr":3}', '{}'),
                (6, 4, 7000, 'b', 'echo-socket', 'd6', '', ''),
                (7, 2, 10001, 'c', 'missing-model', 'd7', '', ''),
                (8, 2, 10001, 'e', 'doorqmb', 'd8', '{"doorId":5}', '');)");
    ChildProcess daemon(
        TRQDEVICE_BINARY,
        trq::test::TestDaemonArgs({"--log_driver", "--controller", "ctl", "--refresh_interval", "1"}),
        site.path());
    ASSERT_TRUE(daemon.WaitForOutput("Load 3rd controller ctl success\n")) << daemon.Output();
    const std::string out = daemon.Output();
    for (const char* line : {"StartOfflineRun\n", "model is echo-sp\n", "device_model is echo-sp\n",
                             " CreateSpDevice data_id:5Port:10001 extra_para:{\"addr\":3}\n", "addr:3\n",
                             "data_id:7Port:10001 Model: missing-model created failed",
                             // A built-in driver: start-up handed the manager its makers.
                             " CreateSpDevice data_id:8Port:10001 extra_para:{\"doorId\":5}\n",
                             "controller io:1 event:1 rows:4\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_LT(out.find("StartOfflineRun"), out.find("Load 3rd controller ctl success"));
    // The plug-in's event goes to the alarm writer, which stores it in its
    // own time.
    auto alerts = [&] {
        return trq::test::RunProcess("/usr/bin/sqlite3",
                                     {site.file("TRQDevice.db"), "SELECT data_id, signal_name FROM alert"})
            .out;
    };
    trq::test::Eventually([&] { return !alerts().empty(); });
    EXPECT_EQ(alerts(), "5|controller\n");
}

}  // namespace
