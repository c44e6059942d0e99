// The board I/O manager: one SPDev per serial port index and the single entry
// for serial-port operations (ports listed in sp_monitor are left alone), DO
// writes through the board, and the DI/AI sampling on two timers of the
// sample loop: debounce, scaling, reports to the device core and the texts
// for a sampler listener.
//
// Threads and locks: serial operations arrive from the sample loop, the
// network loop and RPC threads; ports_mutex_ guards the port map (one object
// per index). The DI and AI passes are serialised by sample_mutex_, which
// guards every sampling field and the timers. listener_mutex_ guards the
// sampler listener and is held while a text is sent to it. Order:
// sample_mutex_ before listener_mutex_; ports_mutex_ is never held across a
// port operation.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/Clock.h"
#include "ports/BoardIo.h"
#include "ports/PortListeners.h"
#include "ports/SPDev.h"
#include "ports/SerialOps.h"

namespace trq {
// Period of the DI/AI timers for the option diai_interval: up to 99 a number
// of seconds, from 100 on a number of milliseconds (0 or less: no pause).
std::chrono::milliseconds DiAiInterval(int option);
}  // namespace trq

class DevManager {
  public:
    using CacheWriter =
        std::function<void(const std::string& key, const std::string& value, unsigned expiry)>;

    // What the manager uses from outside; the pointers outlive the manager.
    struct Env {
        trq::SerialOps* ops = &trq::SystemSerialOps();
        trq::BoardIo* board = nullptr;       // null: the board HAL gBoardHAL
        std::shared_ptr<PortDataSink> sink;  // may also be set later with SetDataSink
        CacheWriter set_cache_text;          // empty: CacheHelper's SetCacheText
    };

    static constexpr int kDiCount = 12;
    static constexpr int kAiCount = 10;  // 8 channels, 10 on board versions 10 and 13

    // The daemon's manager: real ports, the board HAL, the value cache.
    explicit DevManager(boost::asio::io_context& io);
    DevManager(boost::asio::io_context& io, Env env);
    // Waits for a running timer handler to end (so never call it from one),
    // turns later ones away, cancels the timers, empties the sampler
    // listener and releases the ports.
    ~DevManager();
    DevManager(const DevManager&) = delete;
    DevManager& operator=(const DevManager&) = delete;

    // The device core that receives serial chunks and DI/AI reports. Ports
    // made before this call deliver to the new sink as well.
    void SetDataSink(std::shared_ptr<PortDataSink> sink);

    // Starts sampling by board_version; once, after the loop's threads run.
    void Start();

    // The port object of the index, made on first use.
    std::shared_ptr<SPDev> GetSPDev(int index);

    // 1 when the port is open (also for a port in sp_monitor), 0 when the
    // open failed.
    int OpenSP(int index, int bit_rate, int char_size, int stop_bit_size);
    // SPDev::Write's result; 1 for a port in sp_monitor (not written).
    int WriteSP(int index, const unsigned char* data, int len, int parity);
    int CloseSP(int index);
    void DelayData(int index, int n);
    // The board's result for DO `index` (0-based): 0 written, -1 no such
    // output, another value a failed write.
    int SetDO(int index, int value);

    int SetTcpBridge(int index, std::weak_ptr<SPBridgeListener> bridge);
    int ClearTcpBridge(int index);
    // Index above 29: the sampler listener; else the port's live view.
    int SetMonitorSession(int index, std::weak_ptr<LiveViewListener> session);
    int ClearMonitorSession(int index);
    // Empties the slot only while it still holds `holder`, so a departing
    // session cannot end another one's live view.
    int ClearMonitorSession(int index, const std::weak_ptr<LiveViewListener>& holder);

    // Feeds bytes into the port's receive path as if received.
    void InjectRecv(int index, const unsigned char* data, int len);
    // The port's baud rate; 0 for a port in sp_monitor.
    int GetBaudRate(int index);

    // The two sampling passes (timer handlers); each re-arms its timer.
    void sample_di();
    void sample_ai();

  private:
    class SinkRelay;
    class HandlerGate;

    // Runs one pass of a timer handler unless the manager is being destroyed.
    static void RunPass(HandlerGate& gate, DevManager* self, void (DevManager::*pass)());
    void SampleDiLocked();
    void SampleAiLocked();
    void ArmTimer(boost::asio::steady_timer& timer, void (DevManager::*pass)());
    void SendToSampler(const std::string& text);
    // ProcessDiAi with the debounced DI states and `ai`.
    int Report(const std::array<std::uint16_t, kAiCount>& ai);
    void TraceAi(const char* prefix);

    boost::asio::io_context& io_;
    std::unique_ptr<trq::BoardIo> own_board_;
    trq::BoardIo* board_;
    trq::SerialOps* ops_;
    CacheWriter set_cache_text_;
    std::shared_ptr<SinkRelay> relay_;
    std::shared_ptr<HandlerGate> gate_;  // held by every handler on the loop

    std::mutex sample_mutex_;
    boost::asio::steady_timer di_timer_;  // sample_mutex_
    boost::asio::steady_timer ai_timer_;  // sample_mutex_
    // Sampling state, all under sample_mutex_.
    bool di_reported_ = false;
    trq::MonoClock::time_point last_di_report_;
    bool ai_reported_ = false;
    trq::MonoClock::time_point last_ai_report_;
    std::array<unsigned char, kDiCount> di_current_;
    std::array<unsigned char, kDiCount> di_accepted_;
    std::array<unsigned char, kDiCount> di_counter_{};
    std::array<float, kAiCount> ai_raw_{};
    std::array<std::uint16_t, kAiCount> ai_scaled_{};
    std::array<std::uint16_t, kAiCount> ai_reported_values_{};
    bool di_sampled_ = false;
    bool ai_baseline_ = false;

    std::mutex ports_mutex_;
    std::map<int, std::shared_ptr<SPDev>> ports_;  // ports_mutex_

    std::mutex listener_mutex_;
    std::weak_ptr<LiveViewListener> sampler_;  // listener_mutex_
};
