// What the test controller plug-in's "create" received, shared between the
// plug-in and the tests that read it through the plug-in's "last_create".
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <vector>

#include "core/PluginApi.h"
#include "core/TRQDeviceIoControl.h"

struct ControllerCreateRecord {
    std::shared_ptr<TRQDeviceIoControl> io;
    boost::asio::io_context* loop = nullptr;
    std::vector<boost::shared_ptr<device>> rows;
    int starts = 0;
    int creates = 0;
};
