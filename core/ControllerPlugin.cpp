/*
 * A plug-in library is opened, its create function looked up and called, and the object it returns
 * started, in that order. A failure that is returned rather than thrown leaves both members of the
 * result null, so a caller need only test controller.
 */
#include "core/ControllerPlugin.h"


#include "base/PrintLine.h"

namespace trq {

ControllerPlugin LoadControllerPlugin(
    const std::string& name, std::shared_ptr<TRQDeviceIoControl> io, boost::asio::io_context* loop,
    const std::function<std::vector<boost::shared_ptr<device>>()>& read_rows) {
    ControllerPlugin result;
    // Each line goes out in one write: the loops' threads print already.
    const std::string path = "./3rdController/" + name + ".so";
    // A NUL inside the name would end the path early for the C loader, losing the ".so" and
    // opening some other file.
    const bool plain_name = name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
    if (plain_name) result.library.reset(SharedLibrary::Load(path));
    if (!result.library) {
        trq::PrintError("Load 3rd controller " + name + " failed! No Such file:" + path);
        return result;
    }
    auto create = result.library->GetFunction<CreateControllerFunction>(kCreateSymbol);
    if (!create) {
        trq::PrintError("Load 3rd controller failed! Can't find create function");
        result.library.reset();
        return result;
    }
    // An empty read_rows is allowed: create then gets an empty list.
    const std::vector<boost::shared_ptr<device>> rows =
        read_rows ? read_rows() : std::vector<boost::shared_ptr<device>>{};
    try {
        result.controller = create(std::move(io), loop, rows);
        if (!result.controller) {
            trq::PrintError("Load 3rd controller " + name + " failed! create returned no object");
            result.library.reset();
            return result;
        }
        result.controller->Start();
    } catch (...) {
        (void)result.library.release();  // the exception may need the plug-in's code
        throw;
    }
    trq::PrintLine("Load 3rd controller " + name + " success");
    return result;
}

}  // namespace trq
