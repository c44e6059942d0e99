// ChunkRouter: where the bytes of a serial or network serial port go. A
// received chunk goes to its port's line, which hands it to the device it
// awaits an answer from; on a listened-to port (enable_sp_hook, sp_monitor)
// it goes to the port's hook device instead, and on a port without a device
// out through the report sink. A request frame seen on a listened-to port is
// routed on the manager's strand by its address: the addressed device
// becomes the port's hook device and parses the frame.
//
// Threads: SendSPData runs on the thread that received the bytes; the hook
// devices are guarded by their own mutex, which is never held across a
// device call.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/PortKeys.h"

class DeviceTables;
class DeviceServices;
class ReportPath;
class TRQSPDevice;

class ChunkRouter : public std::enable_shared_from_this<ChunkRouter> {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using SPDevicePtr = std::shared_ptr<TRQSPDevice>;

    ChunkRouter(const DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                std::shared_ptr<ReportPath> reports, Strand strand);

    // Every chunk received on a port (port key), on the receiving thread.
    void SendSPData(int port_key, const unsigned char* data, int len);
    // A request frame seen on a listened-to port: routed on the strand (at
    // once when called there); the queued job keeps its own copy of the bytes.
    void SendSPCmd(int port, const unsigned char* data, int len);
    // On the strand: the addressed device becomes the port's hook device.
    void RouteSerialFrame(int port, const unsigned char* data, int len);
    // The hook device of the port key's routing entry; null when none.
    SPDevicePtr Hook(int port_key) const;

    // The Modbus RTU CRC, its first byte on the line in the high half.
    static std::uint16_t ModbusCrc16(const unsigned char* data, int len);
    // False for a frame shorter than 2 bytes.
    static bool CheckModbusCrc(const unsigned char* frame, int len);

  private:
    void ToHookDevice(int port_key, std::vector<unsigned char>& bytes);

    const DeviceServices& services_;
    const std::shared_ptr<const DeviceTables> devices_;
    const std::shared_ptr<ReportPath> reports_;
    const Strand strand_;
    mutable std::mutex hooks_mutex_;
    SPDevicePtr hooks_[trq::kPortTables];  // hooks_mutex_
};
