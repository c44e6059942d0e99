// The C-linkage functions that plug-ins export, as the daemon calls them.
// Plug-ins declare their exports with these types, e.g.
//   extern "C" void get_providers(std::vector<std::shared_ptr<Provider>>& out);
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <vector>

class Provider;
class TRQ3rdController;
class TRQDeviceIoControl;
struct device;  // the device row record (db/Records.h)

namespace boost::asio {
class io_context;
}

// "get_providers": appends the library's providers to out.
using GetProvidersFunction = void (*)(std::vector<std::shared_ptr<Provider>>& out);

// "Query" of a legacy serial library: reads the whole device in one call and
// hands each value to the callback; 1 means the round is complete. The
// callback receives the point id, the address of a 24-byte point record and
// the context pointer.
using QueryValueCallback = void (*)(int point_id, void* record, void* context);
using QueryFunction = int (*)(void* comm, unsigned char address, QueryValueCallback callback, void* context);

// "create" of the controller plug-in: receives the device manager as its
// I/O-control interface, the controller loop and every device row in
// ascending id order; returns the plug-in's object, never deleted.
using CreateControllerFunction = TRQ3rdController* (*)(std::shared_ptr<TRQDeviceIoControl> io,
                                                       boost::asio::io_context* loop,
                                                       const std::vector<boost::shared_ptr<device>>& rows);

inline constexpr const char* kGetProvidersSymbol = "get_providers";
inline constexpr const char* kQuerySymbol = "Query";
inline constexpr const char* kCreateSymbol = "create";
