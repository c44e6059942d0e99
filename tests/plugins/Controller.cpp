// Test controller plug-in. "create" keeps what it was given where the test can
// read it (through "last_create"), and its object counts Start calls.
#include <boost/shared_ptr.hpp>
#include <memory>
#include <vector>

#include "core/PluginApi.h"
#include "core/TRQ3rdController.h"
#include "core/TRQDeviceIoControl.h"
#include "tests/plugins/TestControllerRecord.h"

namespace {

ControllerCreateRecord g_record;

class TestController : public TRQ3rdController {
public:
    int OnDeviceData(unsigned, int kind, int, const void*, int) override { return kind; }
    int DeviceIoControl(int64_t, int action, const std::string& parameter) override {
        return g_record.io ? g_record.io->DeviceIoControlWait(0, action, parameter, 1) : -1;
    }
    void Start() override { ++g_record.starts; }
};

TestController g_controller;

}  // namespace

extern "C" TRQ3rdController* create(std::shared_ptr<TRQDeviceIoControl> io, boost::asio::io_context* loop,
                                    const std::vector<boost::shared_ptr<device>>& rows) {
    ++g_record.creates;
    g_record.io = std::move(io);
    g_record.loop = loop;
    g_record.rows = rows;
    return &g_controller;
}

// Lets the test read the record and drop the references it holds (so the
// test's objects are released before the library is closed).
extern "C" ControllerCreateRecord* last_create() {
    return &g_record;
}
