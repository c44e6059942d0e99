// The DI/AI sampler: two passes on timers of the sample loop that read the
// board's inputs, debounce the DIs, scale the AIs and report both to the
// device core (on a change and every 8 seconds), with the texts of each pass
// for a sampler listener and the cache's liveness key on every DI pass. The
// board answers which channels to read (BoardIo::SamplingLayout).
//
// Threads and locks: the passes run on sample-loop threads (and on the
// caller's for Start's first AI pass and for tests); sample_mutex_
// serialises them and guards every sampling field and the timers.
// listener_mutex_ guards the listener and is held while a text is sent to
// it; the listener is set from any thread. Order: sample_mutex_ before
// listener_mutex_.
//
// Ownership: the board and the sink are the owner's and outlive the
// sampler; every handler on the loop holds the gate, not the sampler.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Clock.h"
#include "ports/BoardIo.h"
#include "ports/PortListeners.h"

namespace trq {

// Period of the DI/AI timers for the option diai_interval: up to 99 a number
// of seconds, from 100 on a number of milliseconds (0 or less: no pause).
std::chrono::milliseconds DiAiInterval(int option);

class DiAiSampler {
  public:
    using CacheWriter =
        std::function<void(const std::string& key, const std::string& value, unsigned expiry)>;

    static constexpr int kDiCount = SampleLayout::kDiCount;
    static constexpr int kAiCount = SampleLayout::kAiCount + 2;  // with the climate pair

    // diai_interval: the option's value, the period of both timers
    // (DiAiInterval).
    DiAiSampler(boost::asio::io_context& io, BoardIo& board, std::shared_ptr<PortDataSink> sink,
                CacheWriter set_cache_text, int diai_interval = 1);
    // Waits for a running timer handler to end (so never call it from one),
    // turns later ones away, cancels the timers and empties the listener.
    ~DiAiSampler();
    DiAiSampler(const DiAiSampler&) = delete;
    DiAiSampler& operator=(const DiAiSampler&) = delete;

    // Starts sampling as the board's layout asks; once, after the loop's
    // threads run.
    void Start();

    // The two passes (timer handlers); each re-arms its timer.
    void SampleDi();
    void SampleAi();

    // The listener of the pass texts; a new one replaces the old.
    void SetListener(std::weak_ptr<LiveViewListener> listener);
    void ClearListener();
    // Empties the slot only while it still holds `holder`.
    void ClearListener(const std::weak_ptr<LiveViewListener>& holder);

  private:
    class HandlerGate;
    using Pass = void (DiAiSampler::*)();
    using AiValues = std::array<std::uint16_t, kAiCount>;

    // Runs one pass of a timer handler unless the sampler is being destroyed.
    static void RunPass(HandlerGate& gate, DiAiSampler* self, Pass pass);
    void ArmTimer(boost::asio::steady_timer& timer, Pass pass);
    void SampleDiLocked(const SampleLayout& layout);
    void SampleAiLocked(const SampleLayout& layout);
    // Reads and scales AI channel i; false when it has no reading.
    bool ScaleInput(const SampleLayout& layout, int i);
    void ScaleClimate(const SampleLayout& layout);
    void ReportAiLocked(const SampleLayout& layout, bool changed);
    void SendToListener(const std::string& text);
    // ProcessDiAi with the debounced DI states and `ai`.
    int Report(const SampleLayout& layout, const AiValues& ai);
    void TraceAi(const char* prefix);

    boost::asio::io_context& io_;
    BoardIo& board_;
    std::shared_ptr<PortDataSink> sink_;
    CacheWriter set_cache_text_;
    const std::chrono::milliseconds interval_;
    std::shared_ptr<HandlerGate> gate_;

    std::mutex sample_mutex_;
    boost::asio::steady_timer di_timer_;  // sample_mutex_
    boost::asio::steady_timer ai_timer_;  // sample_mutex_
    // Sampling state, all under sample_mutex_.
    bool di_reported_ = false;
    MonoClock::time_point last_di_report_;
    bool ai_reported_ = false;
    MonoClock::time_point last_ai_report_;
    std::array<unsigned char, kDiCount> di_current_;
    std::array<unsigned char, kDiCount> di_accepted_;
    std::array<unsigned char, kDiCount> di_counter_{};
    std::array<float, kAiCount> ai_raw_{};
    AiValues ai_scaled_{};
    AiValues ai_reported_values_{};
    bool di_sampled_ = false;
    bool ai_baseline_ = false;

    std::mutex listener_mutex_;
    std::weak_ptr<LiveViewListener> listener_;  // listener_mutex_
};

}  // namespace trq
