// ReportPath: where a finished reading goes, and the sinks beyond the core.
// A device's report marks its communication as restored (its missed polls
// go back to 0 and its "comm_fail" check runs with 1), goes to the
// controller plug-in (on a strand of the controller loop, where the plug-in
// may wait for a device), to the value cache under the decimal data_id, and
// out through the report sink (the central-server link). It also keeps the
// device's linkage text in the cache after each round, and runs the
// "comm_fail" check with 0 once a line has counted five misses in a row.
//
// Threads: any; the sink is held weakly under its mutex, the plug-in is an
// atomic handed in by start-up once it runs.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <vector>

class DeviceTables;
class DeviceServices;
class PollCounts;
class ReportSink;
class TRQ3rdController;

class ReportPath : public std::enable_shared_from_this<ReportPath> {
  public:
    // Which text a failed linkage write prints.
    enum class LinkageFail { kSilent, kCycle, kReceive };

    ReportPath(DeviceServices& services, std::shared_ptr<const DeviceTables> devices, PollCounts& counts,
               boost::asio::io_context& controller_loop);
    ReportPath(const ReportPath&) = delete;
    ReportPath& operator=(const ReportPath&) = delete;

    // A device's finished reading (the bytes unchanged; null: none). Always 1.
    int SendSP(unsigned data_id, int type, const unsigned char* data, unsigned len);
    // Five missed polls in a row: "comm_fail" with 0 for a device with a row.
    void ReportCommFail(unsigned data_id);
    // The device's linkage values, computed by the engine, to the cache
    // under data_id + "_dc".
    void StoreLinkageText(unsigned data_id, LinkageFail fail);

    // Where reports leave the core (held weakly); none: they are dropped.
    void SetReportSink(std::weak_ptr<ReportSink> sink);
    std::shared_ptr<ReportSink> Reports() const;
    // The controller plug-in (start-up, once it runs); null: none.
    void SetController(TRQ3rdController* controller) { controller_ = controller; }
    TRQ3rdController* Controller() const { return controller_; }

  private:
    void NotifyControllerFrame(unsigned data_id, int type,
                               const std::shared_ptr<std::vector<unsigned char>>& bytes);

    DeviceServices& services_;
    const std::shared_ptr<const DeviceTables> devices_;
    PollCounts& counts_;
    // The plug-in's report notices, one at a time and in order.
    boost::asio::strand<boost::asio::io_context::executor_type> controller_frames_;
    std::atomic<TRQ3rdController*> controller_{nullptr};
    mutable std::mutex reports_mutex_;
    std::weak_ptr<ReportSink> reports_;  // reports_mutex_
};
