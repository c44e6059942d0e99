// The board I/O manager: one SPDev per serial port index and the single entry
// for serial-port operations (ports listed in sp_monitor are left alone), DO
// writes through the board, and the owner of the DI/AI sampler
// (DiAiSampler), whose start, passes and listener it passes on.
//
// Threads and locks: serial operations arrive from the sample loop, the
// network loop and RPC threads; ports_mutex_ guards the port map (one object
// per index) and is never held across a port operation. The sampler has
// its own locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ports/BoardIo.h"
#include "ports/DiAiSampler.h"
#include "ports/PortListeners.h"
#include "ports/SPDev.h"
#include "ports/SerialOps.h"

class DevManager {
  public:
    using CacheWriter = trq::DiAiSampler::CacheWriter;

    // What the manager uses from outside; the pointers outlive the manager.
    struct Env {
        trq::SerialOps* ops = &trq::SystemSerialOps();
        trq::BoardIo* board = nullptr;       // null: a board without channels or ports
        std::shared_ptr<PortDataSink> sink;  // may also be set later with SetDataSink
        CacheWriter set_cache_text;          // the value cache; empty: nothing is written
        // A serial port's own loop, by index; empty, or null for an index:
        // the port runs on the manager's loop.
        std::function<std::shared_ptr<boost::asio::io_context>(int index)> loop_of;
        // The port options start-up hands down.
        int board_version = 1;        // board_version: how the ports write mark and space
        int diai_interval = 1;        // diai_interval: the sampler's period
        std::vector<int> sp_sync;     // ports read on a reader thread of their own
        std::vector<int> sp_debug;    // ports whose received chunks are dumped under log_sp
        std::vector<int> sp_monitor;  // ports left alone: their operations succeed doing nothing
    };

    DevManager(boost::asio::io_context& io, Env env);
    // Stops the sampler first (it waits for a running pass, so never call it
    // from one), then releases the ports.
    ~DevManager();
    DevManager(const DevManager&) = delete;
    DevManager& operator=(const DevManager&) = delete;

    // The device core that receives serial chunks and DI/AI reports. Ports
    // made before this call deliver to the new sink as well.
    void SetDataSink(std::shared_ptr<PortDataSink> sink);

    // Starts the sampler; once, after the loop's threads run.
    void Start();

    // The port object of the index, made on first use.
    std::shared_ptr<SPDev> GetSPDev(int index);

    // 1 when the port is open (also for a port in sp_monitor), 0 when the
    // open failed.
    int OpenSP(int index, int bit_rate, int char_size, int stop_bit_size);
    // SPDev::Write's result; 1 for a port in sp_monitor (not written).
    int WriteSP(int index, const unsigned char* data, int len, int parity);
    // SPDev::WriteTimed (nothing blocks; done on ex); 1 at once for a port
    // in sp_monitor.
    void WriteSPTimed(int index, std::vector<unsigned char> bytes, int parity,
                      const boost::asio::any_io_executor& ex, SPDev::Done done,
                      const SPBridgeListener* from = nullptr, const void* holder = nullptr);
    // SPDev::EndHold; nothing for a port in sp_monitor.
    void EndSPHold(int index, const void* holder);
    // What is left of the pause after the port's last open.
    std::chrono::microseconds OpenPauseLeft(int index);
    int CloseSP(int index);
    void DelayData(int index, int n);
    // How long DelayData(index, n) pauses (0 for a port in sp_monitor).
    std::chrono::microseconds DelayLength(int index, int n);
    // The board's result for DO `index` (0-based): 0 written, -1 no such
    // output, another value a failed write.
    int SetDO(int index, int value);

    int SetBridge(int index, std::weak_ptr<SPBridgeListener> bridge);
    int ClearBridge(int index);
    // Index above 29: the sampler listener; else the port's live view.
    int SetLiveView(int index, std::weak_ptr<LiveViewListener> session);
    int ClearLiveView(int index);
    // Empties the slot only while it still holds `holder`, so a departing
    // session cannot end another one's live view.
    int ClearLiveView(int index, const std::weak_ptr<LiveViewListener>& holder);

    // Feeds bytes into the port's receive path as if received.
    void InjectRecv(int index, const unsigned char* data, int len);
    // The port's baud rate; 0 for a port in sp_monitor.
    int GetBaudRate(int index);

    // The sampler's two passes (timer handlers); each re-arms its timer.
    void sample_di() { sampler_->SampleDi(); }
    void sample_ai() { sampler_->SampleAi(); }

  private:
    class SinkRelay;

    boost::asio::io_context& io_;
    std::function<std::shared_ptr<boost::asio::io_context>(int)> loop_of_;
    std::unique_ptr<trq::BoardIo> own_board_;
    trq::BoardIo* board_;
    trq::SerialOps* ops_;
    const int board_version_;
    const std::vector<int> sp_sync_;
    const std::vector<int> sp_debug_;
    const std::vector<int> sp_monitor_;
    std::shared_ptr<SinkRelay> relay_;
    std::unique_ptr<trq::DiAiSampler> sampler_;

    std::mutex ports_mutex_;
    std::map<int, std::shared_ptr<SPDev>> ports_;  // ports_mutex_
};
