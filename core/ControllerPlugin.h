// Loading the optional controller plug-in at start-up.
#pragma once

#include <boost/shared_ptr.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/PluginApi.h"
#include "core/SharedLibrary.h"
#include "core/TRQ3rdController.h"
#include "core/TRQDeviceIoControl.h"

namespace trq {

struct ControllerPlugin {
    std::unique_ptr<SharedLibrary> library;  // stays open while controller is in use
    TRQ3rdController* controller = nullptr;  // the plug-in's object, never deleted
};

// Loads "./3rdController/" + name + ".so", calls its "create" with io, loop
// and the rows that read_rows returns (called only once "create" is found),
// then the object's Start. On failure prints the reason on standard output
// and returns no controller (and no library). Names must be plain file names:
// a name with "/" is refused like a missing file, so the plug-in always comes
// from that folder of the working directory. An exception from the plug-in
// passes to the caller; the library then stays loaded, since the exception
// object's code lives in it.
ControllerPlugin LoadControllerPlugin(
    const std::string& name, std::shared_ptr<TRQDeviceIoControl> io, boost::asio::io_context* loop,
    const std::function<std::vector<boost::shared_ptr<device>>()>& read_rows);

}  // namespace trq
