/*
 * Turns board readings into debounced DI states and scaled AI values and hands both to the sink in
 * one call. The two passes share their state under sample_mutex_, and each re-arms its own timer
 * when its work is done. They depend on each other: a DI report waits for the AI baseline, an AI
 * report for a first successful DI read. A report counts as delivered when the sink returns
 * non-zero, and only then do its time and flag move on.
 */
#include "base/LogTopics.h"
#include "ports/DiAiSampler.h"

#include <boost/asio/post.hpp>
#include <cmath>
#include <condition_variable>
#include <sstream>

#include "hal/AiScale.h"
#include "ports/PortText.h"

namespace {

constexpr auto kSamplerReportRepeat = std::chrono::seconds(8);
// In scaled units and compared strictly: from a reported 1000, 1150 is no change and 1151 is.
constexpr int kSamplerAiDeadBand = 150;

// The HAL marks a channel without a reading with -1; any negative value (or
// NaN) is treated as that mark.
bool NoAiReading(float v) {
    // The negated test catches NaN, for which every ordered comparison is false; 0.0 counts as a
    // reading.
    return !(v >= 0.0f);
}

std::string AiText(float v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

namespace trq {

// An option of 5 gives 5000 ms and 99 gives 99000 ms, while 100 gives just 100 ms. With 0 the
// timer expires at once and the passes follow each other without a pause.
std::chrono::milliseconds DiAiInterval(int option) {
    if (option <= 0) return std::chrono::milliseconds(0);
    if (option <= 99) return std::chrono::seconds(option);
    return std::chrono::milliseconds(option);
}

// Lets the destructor wait for the timer handlers that are running and turn
// away those that have not started: a handler holds the gate, not the
// sampler, so it never reaches a sampler that is gone.
class DiAiSampler::HandlerGate {
  public:
    // True when the handler may run; it then calls Leave when done.
    bool Enter() {
        std::lock_guard<std::mutex> lk(mutex_);
        // The test and the count share one lock hold, so Close cannot find zero running handlers
        // while one is slipping in.
        if (closed_) return false;
        ++running_;
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> lk(mutex_);
        if (--running_ == 0) drained_.notify_all();
    }
    // Turns every later handler away and waits for the running ones.
    void Close() {
        std::unique_lock<std::mutex> lk(mutex_);
        // Set before the wait, so the count can only fall from here. The wait releases the mutex,
        // which lets running handlers get into Leave.
        closed_ = true;
        drained_.wait(lk, [this] { return running_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable drained_;
    bool closed_ = false;  // mutex_
    int running_ = 0;      // mutex_
};

DiAiSampler::DiAiSampler(boost::asio::io_context& io, BoardIo& board, std::shared_ptr<PortDataSink> sink,
                         CacheWriter set_cache_text, int diai_interval)
    : io_(io),
      board_(board),
      sink_(std::move(sink)),
      set_cache_text_(std::move(set_cache_text)),
      interval_(DiAiInterval(diai_interval)),
      gate_(std::make_shared<HandlerGate>()),
      di_timer_(io),
      ai_timer_(io) {
    // An input at '1' from the start is no change; one at '0' is accepted on the second successful
    // pass.
    di_current_.fill('1');
    di_accepted_.fill('1');
    last_di_report_ = last_ai_report_ = MonotonicNow();
}

DiAiSampler::~DiAiSampler() {
    // Must come before sample_mutex_ is taken: a running pass needs that mutex to finish, so
    // waiting with it held would deadlock.
    gate_->Close();
    {
        std::lock_guard<std::mutex> lk(sample_mutex_);
        // Cancelled waits complete with an error and skip their pass; a handler already queued as
        // expired is turned away by the gate.
        di_timer_.cancel();
        ai_timer_.cancel();
    }
    ClearListener();
}

void DiAiSampler::SetListener(std::weak_ptr<LiveViewListener> listener) {
    std::lock_guard<std::mutex> lk(listener_mutex_);
    listener_ = std::move(listener);
}

void DiAiSampler::ClearListener() {
    std::lock_guard<std::mutex> lk(listener_mutex_);
    listener_.reset();
}

void DiAiSampler::ClearListener(const std::weak_ptr<LiveViewListener>& holder) {
    std::lock_guard<std::mutex> lk(listener_mutex_);
    if (SameOwner(listener_, holder)) listener_.reset();
}

void DiAiSampler::Start() {
    const SampleLayout layout = board_.SamplingLayout();
    if (!layout.sampled) return;
    if (!layout.has_ai) {
        // The baseline stands at once, all zero.
        std::lock_guard<std::mutex> lk(sample_mutex_);
        // No AI pass runs on such a board, and without a baseline SampleDi would never report.
        ai_baseline_ = true;
    } else {
        // Runs on the calling thread, so when the read succeeds the baseline stands before the
        // first DI pass is queued.
        SampleAi();
    }
    boost::asio::post(io_, [this, gate = gate_] { RunPass(*gate, this, &DiAiSampler::SampleDi); });
}

void DiAiSampler::RunPass(HandlerGate& gate, DiAiSampler* self, Pass pass) {
    if (!gate.Enter()) return;  // the sampler is being destroyed
    // Leaves through a destructor so that a pass that throws is still counted out and Close does
    // not wait forever.
    struct Leave {
        HandlerGate& gate;
        ~Leave() { gate.Leave(); }
    } leave{gate};
    (self->*pass)();
}

void DiAiSampler::ArmTimer(boost::asio::steady_timer& timer, Pass pass) {
    // Counted from the end of the pass: a 1 s interval and a 300 ms pass give about 1.3 s between
    // starts. Setting the expiry also cancels a wait still pending, so a pass called directly
    // restarts the timer.
    timer.expires_after(interval_);
    timer.async_wait([this, gate = gate_, pass](const boost::system::error_code& ec) {
        if (!ec) RunPass(*gate, this, pass);
    });
}

void DiAiSampler::SendToListener(const std::string& text) {
    std::lock_guard<std::mutex> lk(listener_mutex_);
    // A listener that is gone just misses the text. send runs under listener_mutex_, so it must
    // not call back into SetListener or ClearListener.
    if (auto s = listener_.lock()) s->send(text);
}

int DiAiSampler::Report(const SampleLayout& layout, const AiValues& ai) {
    // The frame is a copy: the climate pair rides in DI bytes 8 to 11 (low
    // byte first), while the debounce goes on comparing DI readings with DI
    // readings.
    std::array<unsigned char, kDiCount> di = di_accepted_;
    int ai_count = SampleLayout::kAiCount;
    if (layout.climate) {
        // For example, ai[8] = 0x1234 puts 0x34 in byte 8 and 0x12 in byte 9.
        di[8] = static_cast<unsigned char>(ai[8] & 0xFF);
        di[9] = static_cast<unsigned char>(ai[8] >> 8);
        di[10] = static_cast<unsigned char>(ai[9] & 0xFF);
        di[11] = static_cast<unsigned char>(ai[9] >> 8);
        ai_count = kAiCount;
    }
    return sink_->ProcessDiAi(reinterpret_cast<const char*>(di.data()), kDiCount, ai.data(), ai_count);
}

void DiAiSampler::TraceAi(const char* prefix) {
    if (trq::LogOn(trq::LogTopic::kDevice)) PrintOut("%s0]:%u\n", prefix, static_cast<unsigned>(ai_scaled_[0]));
}

void DiAiSampler::SampleDi() {
    const SampleLayout layout = board_.SamplingLayout();
    std::lock_guard<std::mutex> lk(sample_mutex_);
    SampleDiLocked(layout);
    ArmTimer(di_timer_, &DiAiSampler::SampleDi);
}

void DiAiSampler::SampleAi() {
    const SampleLayout layout = board_.SamplingLayout();
    std::lock_guard<std::mutex> lk(sample_mutex_);
    SampleAiLocked(layout);
    ArmTimer(ai_timer_, &DiAiSampler::SampleAi);
}

void DiAiSampler::SampleDiLocked(const SampleLayout& layout) {
    // Written before the read, so the key is renewed even when the board fails to answer.
    set_cache_text_("feed_php_dog", "trqdevice", 60);
    SendToListener(LocalTimeText() + " DevManager::sample_di");

    const int status = board_.ReadAllDI();
    PrintOut("DevManager sample_di:%d\n", status);
    if (status != 0) return;

    bool changed = false;
    std::string text;
    for (int i = 0; i < kDiCount; ++i) {
        // A missing value, -1, becomes 255 here and is debounced like any other state; the text
        // shows '0' and '1' as 48 and 49.
        const unsigned char state = static_cast<unsigned char>(board_.GetDI(layout.di[i]));
        di_current_[i] = state;
        if (state != di_accepted_[i]) {
            // Counts successive readings that differ from the accepted state: from '1', the
            // readings '0', '0' are accepted, while '0', '1', '0' resets the count and leaves '1'
            // standing.
            if (++di_counter_[i] >= 2) {
                di_accepted_[i] = state;
                di_counter_[i] = 0;
                changed = true;
            }
        } else {
            di_counter_[i] = 0;
        }
        text += "di[" + std::to_string(i) + "]: " + std::to_string(static_cast<unsigned>(state)) + "\n";
    }
    SendToListener(text);
    di_sampled_ = true;

    // Nothing is lost by leaving here: di_reported_ is still false, so the accepted states go out
    // once the baseline stands.
    if (!ai_baseline_) return;
    const auto now = MonotonicNow();
    const bool due = changed || !di_reported_ || now - last_di_report_ >= kSamplerReportRepeat;
    if (!due) return;
    if (layout.climate && !ai_reported_) return;  // the climate pair travels in the DI bytes
    // Sends the AI values last reported, not the newest ones, so the dead band keeps its
    // reference.
    if (Report(layout, ai_reported_values_) != 0) {
        di_reported_ = true;
        last_di_report_ = now;
    }
}

bool DiAiSampler::ScaleInput(const SampleLayout& layout, int i) {
    float v = board_.GetAI(i);
    ai_raw_[i] = v;
    if (trq::LogOn(trq::LogTopic::kDevice)) PrintOut("AI[%d]'s value is %s\n", i, AiText(v).c_str());
    // The channel's own reading decides whether it counts, even if its value comes from another
    // index. Without one, ai_scaled_[i] keeps its previous value.
    if (NoAiReading(v)) return false;
    const AiSource& source = layout.ai[i];
    if (source.index != i) {
        v = board_.GetAI(source.index);
        ai_raw_[i] = v;
        if (trq::LogOn(trq::LogTopic::kDevice)) PrintOut("818PRO Voltage AI[%d]'s value is %s\n", i, AiText(v).c_str());
    }
    ai_scaled_[i] = ScaleAiValue(v, source.offset, source.span);
    if (trq::LogOn(trq::LogTopic::kDevice)) PrintOut("ai_[%d]:%u\n", i, static_cast<unsigned>(ai_scaled_[i]));
    return true;
}

void DiAiSampler::ScaleClimate(const SampleLayout& layout) {
    const bool own_sensor = layout.climate_ai[0].index != 8;
    if (own_sensor) TraceAi("001 ai_[");
    for (int ch = 8; ch <= 9; ++ch) {
        const AiSource& source = layout.climate_ai[ch - 8];
        const float v = board_.GetAI(source.index);
        ai_raw_[ch] = v;
        if (source.index == ch) {
            if (trq::LogOn(trq::LogTopic::kDevice)) PrintOut("AI[%d]'s value is %s\n", ch, AiText(v).c_str());
            // The previous scaled value stays in place.
            if (NoAiReading(v)) continue;
        } else {
            if (trq::LogOn(trq::LogTopic::kDevice)) PrintOut("818PRO Tempeature/Humid AI[%d]'s value is %s\n", ch, AiText(v).c_str());
            TraceAi("th ai_[");
        }
        ai_scaled_[ch] = ScaleAiValue(v, source.offset, source.span);
        if (trq::LogOn(trq::LogTopic::kDevice)) PrintOut("ai_[%d]:%u\n", ch, static_cast<unsigned>(ai_scaled_[ch]));
    }
}

void DiAiSampler::SampleAiLocked(const SampleLayout& layout) {
    SendToListener(LocalTimeText() + " DevManager::sample_ai");

    const int status = board_.ReadAllAI();
    PrintOut("DevManager sample_ai:%d\n", status);
    // The old values stand, and SampleAi still re-arms the timer, so the next pass tries again.
    if (status != 0) return;

    std::string text;
    for (int i = 0; i < SampleLayout::kAiCount; ++i) {
        if (!ScaleInput(layout, i)) continue;
        text += "ai[" + std::to_string(i) + "]:" + std::to_string(static_cast<unsigned>(ai_scaled_[i])) + "\n";
    }
    SendToListener(text);
    TraceAi("01 ai_[");
    if (layout.climate) ScaleClimate(layout);

    bool changed = false;
    // The climate pair is outside this loop: a change in it alone waits for the next report that
    // is due. Comparing with reported values lets slow drift add up: 1000, 1100, 1151 is a change
    // on the third pass.
    for (int i = 0; i < SampleLayout::kAiCount; ++i) {
        if (std::abs(static_cast<int>(ai_scaled_[i]) - static_cast<int>(ai_reported_values_[i])) >
            kSamplerAiDeadBand) {
            changed = true;
        }
    }
    TraceAi("1 ai_[");
    if (!ai_baseline_) {
        // DI reports carry these first values until an AI report is delivered.
        ai_reported_values_ = ai_scaled_;
        ai_baseline_ = true;
    }
    TraceAi("2 ai_[");
    ReportAiLocked(layout, changed);
}

void DiAiSampler::ReportAiLocked(const SampleLayout& layout, bool changed) {
    // Start runs the first AI pass ahead of any DI read, so that pass usually ends here and a
    // later one reports.
    if (!(di_sampled_ && ai_baseline_)) return;
    const auto now = MonotonicNow();
    if (trq::LogOn(trq::LogTopic::kDevice)) {
        PrintOut("last ai send diff %d\n",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - last_ai_report_).count()));
    }
    const bool due = changed || !ai_reported_ || now - last_ai_report_ >= kSamplerReportRepeat;
    if (!due) return;
    TraceAi(layout.climate ? "3 ai_[" : "4 ai_[");
    if (Report(layout, ai_scaled_) != 0) {
        // Moves the dead band's reference only on delivery; after a refusal the difference remains
        // and the next pass compares against the old values.
        ai_reported_values_ = ai_scaled_;
        ai_reported_ = true;
        last_ai_report_ = now;
    }
}

}  // namespace trq
