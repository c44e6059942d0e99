// Test controller plug-in for the whole daemon: on Start it uses the I/O
// interface it was given (an event alert for the first device row) and prints
// what it saw, so a test reads it from the daemon's output.
#include <boost/shared_ptr.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/PluginApi.h"
#include "core/TRQ3rdController.h"
#include "core/TRQDeviceIoControl.h"
#include "db/Records.h"

namespace {

class IoController : public TRQ3rdController {
  public:
    int OnDeviceData(unsigned, int kind, int, const void*, int) override { return kind; }
    int DeviceIoControl(int64_t, int, const std::string&) override { return 0; }
    void Start() override {
        const int event = io && first_id ? io->AddEventAlert(first_id, "controller", "started") : -1;
        std::cout << ("controller io:" + std::to_string(io ? 1 : 0) + " event:" + std::to_string(event) +
                      " rows:" + std::to_string(rows) + "\n")
                  << std::flush;
    }
    std::shared_ptr<TRQDeviceIoControl> io;
    unsigned first_id = 0;
    std::size_t rows = 0;
};

IoController g_controller;

}  // namespace

extern "C" TRQ3rdController* create(std::shared_ptr<TRQDeviceIoControl> io, boost::asio::io_context*,
                                    const std::vector<boost::shared_ptr<device>>& rows) {
    g_controller.io = std::move(io);
    g_controller.rows = rows.size();
    if (!rows.empty()) g_controller.first_id = rows.front()->data_id;
    return &g_controller;
}
