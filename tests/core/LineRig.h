// A serial line on a stepped simulated clock over a fake port: the test
// thread runs the line's loop, which, as a port's own loop does, takes what
// is posted within a slack at its next wake-up; events go in (refresh ticks, chunks, queued
// commands, an I/O-control caller's jobs) and the turns, port writes and
// pauses come out, each at its simulated time. Devices are scripts of the
// operations device code makes through the port slots (a write, a delay, a
// DO, a report), made as the slots make them: through the call the line is
// making on the device's call thread (LineCall).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/LineCall.h"
#include "core/LineOwner.h"
#include "core/LinePort.h"
#include "core/SerialLine.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/SteppedClock.h"
#include "vdevice/TRQSPDevice.h"

namespace trq::test {

using ms = std::chrono::milliseconds;

// Occurrences of needle in hay.
inline int CountIn(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// What happened, with its simulated time in milliseconds, from any thread:
// "ask 1" (a device was asked for its request), "write 1 a" (a write went
// out), "do 2=1", "chunk 1" (a chunk reached the device), "reset 2",
// "miss 2", "fail 2", "end 1" (the port's frame of a call of device 1 ended).
class RigLog {
  public:
    explicit RigLog(const SteppedClock& clock) : clock_(clock) {}
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.emplace_back(std::chrono::duration_cast<ms>(clock_.Elapsed()).count(), what);
    }
    // The events whose text starts with prefix, as "time what".
    std::vector<std::string> Of(const std::string& prefix) const {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<std::string> out;
        for (const auto& [at, what] : lines_)
            if (what.rfind(prefix, 0) == 0) out.push_back(std::to_string(at) + " " + what);
        return out;
    }
    int Count(const std::string& what) const {
        std::lock_guard<std::mutex> lk(mu_);
        int n = 0;
        for (const auto& line : lines_) n += line.second == what;
        return n;
    }
    std::vector<std::pair<long long, std::string>> Lines() const {
        std::lock_guard<std::mutex> lk(mu_);
        return lines_;
    }

  private:
    const SteppedClock& clock_;
    mutable std::mutex mu_;
    std::vector<std::pair<long long, std::string>> lines_;
};

// The port: a local one (50 ms before each write, a reader that rests) or a
// network one; every write is logged and answered 1 at once.
class RigPort : public LinePort {
  public:
    RigPort(RigLog& log, bool local) : log_(log), local_(local) {}
    std::chrono::microseconds WritePause() const override { return local_ ? ms(50) : ms(0); }
    bool ReaderRests() const override { return local_; }
    bool LinePausesFirstWrite() const override { return local_; }
    std::chrono::microseconds SettleLeft() override { return ms(0); }
    void Write(unsigned id, std::vector<unsigned char> bytes, int, const void*,
               std::function<void(int)> done) override {
        log_.Add("write " + std::to_string(id) + " " + std::string(bytes.begin(), bytes.end()));
        done(1);
    }
    void EndFrame(const void* holder) override {
        if (holder) log_.Add("end " + std::to_string(static_cast<const LineCall*>(holder)->DeviceId()));
    }

  private:
    RigLog& log_;
    const bool local_;
};

class RigOwner : public LineOwner {
  public:
    explicit RigOwner(RigLog& log) : log_(log) {}
    LineCall::Guard GuardOf(const TRQSPDevice& device) override {
        std::lock_guard<std::mutex> lk(mu_);
        auto& lock = locks_[&device];
        if (!lock) lock = std::make_shared<DeviceLock>();
        return {lock, nullptr};
    }
    void RefreshLinkage(unsigned id, const std::vector<unsigned>&, bool) override {
        if (log_linkage) log_.Add("linkage " + std::to_string(id));
        if (on_linkage) on_linkage(id);
    }
    int Timeout(unsigned id) override {
        std::lock_guard<std::mutex> lk(mu_);
        return timeouts.count(id) ? timeouts[id] : 10;
    }
    int Missed(unsigned id) override {
        log_.Add("miss " + std::to_string(id));
        std::lock_guard<std::mutex> lk(mu_);
        return ++missed[id];
    }
    void CommFailed(unsigned id) override { log_.Add("fail " + std::to_string(id)); }
    std::string Describe(unsigned id) override { return "model:m" + std::to_string(id) + " plugin:p.so"; }
    int GaveUpThread() override { return ++given_up; }

    std::map<unsigned, int> timeouts, missed;
    int given_up = 0;
    bool log_linkage = false;  // "linkage 1": a finished exchange's linkage texts
    std::function<void(unsigned)> on_linkage;

  private:
    RigLog& log_;
    std::mutex mu_;
    std::map<const TRQSPDevice*, std::shared_ptr<DeviceLock>> locks_;
};

// A device whose request, answer handling and command are scripts of port
// operations, made as the port slots make them.
class Scripted : public TRQSPDevice {
  public:
    using Op = std::function<void(Scripted&)>;
    Scripted(unsigned id, RigLog& log) : log_(log) { Init({}, id, Json::Value()); }

    int RefreshStatus() override {
        log_.Add("ask " + Id());
        for (const Op& op : request) op(*this);
        return request.empty() ? 0 : 1;
    }
    int process(unsigned char*, unsigned) override {
        log_.Add("chunk " + Id());
        for (const Op& op : on_answer) op(*this);
        if (answer_result) return *answer_result;
        return on_answer.empty() ? 0 : 1;
    }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override {
        for (const Op& op : command) op(*this);
        return 0;
    }
    void Reset() override { log_.Add("reset " + Id()); }
    int LoadFromBuffer(const char*, int) override { return 0; }

    // A write waits for the line's turn and its pause (a call that cannot
    // write any more logs "refused").
    static Op Write(const std::string& tag) {
        return [tag](Scripted& d) {
            LineCall* call = LineCall::Here();
            int r = 0;
            if (!call || call->Write(call->DeviceId(), std::vector<unsigned char>(tag.begin(), tag.end()), 0,
                                     &r) != LineCall::Went::kOn)
                d.log_.Add("refused " + d.Id() + " " + tag);
        };
    }
    // SendDelayData(n): n x 500 microseconds, a pause of the call.
    static Op Delay(int n) {
        return [n](Scripted&) {
            if (LineCall* call = LineCall::Here()) call->Pause(std::chrono::microseconds(500LL * n));
        };
    }
    static Op Do(int channel, char value) {
        return [channel, value](Scripted& d) { d.log_.Add("do " + std::to_string(channel) + "=" + value); };
    }

    std::vector<Op> request{Write("q")};
    std::vector<Op> on_answer;  // empty: the answer ends the round
    std::optional<int> answer_result;  // process's result, whatever on_answer holds
    std::vector<Op> command;

  private:
    std::string Id() const { return std::to_string(DataId()); }
    RigLog& log_;
};

class LineRig : public ::testing::Test {
  protected:
    void TearDown() override {
        for (auto& line : lines_) line->Stop();
        clock.RunFor(io, std::chrono::seconds(1));
        for (auto& line : lines_) line->EndCalls();
    }

    // A line (port key) with devices of the given ids, in poll order.
    SerialLine& Line(int key, const std::vector<unsigned>& ids, bool local = true,
                     LineSettings settings = {}) {
        ports_.push_back(std::make_shared<RigPort>(log, local));
        lines_.push_back(std::make_shared<SerialLine>(owner, clock.LazyLineLoopOn(io), ports_.back(), key,
                                                      std::move(settings)));
        for (unsigned id : ids) {
            if (!devices.count(id)) devices[id] = std::make_shared<Scripted>(id, log);
            lines_.back()->Add(devices[id]);
        }
        return *lines_.back();
    }
    // read(line) on the line's loop, now.
    template <typename F>
    auto Read(SerialLine& line, F read) {
        std::optional<decltype(read(line))> result;
        line.OnLine([&](SerialLine& l) { result = read(l); });
        clock.RunFor(io, ms(0));
        return *result;
    }
    std::optional<LineSchedule::Exchange> Outstanding(SerialLine& line) {
        return Read(line, [](SerialLine& l) { return l.Schedule().Outstanding(); });
    }
    // A caller's attempt to clear the line, on its loop now; its result.
    SerialLine::Idle TryClear(SerialLine& line, int attempt) {
        return Read(line, [attempt](SerialLine& l) { return l.TryClearLine(attempt); });
    }
    void Chunk(SerialLine& line) {
        const unsigned char byte = 0x55;
        line.Received(&byte, 1);
        clock.RunFor(io, ms(0));
    }
    // Runs the clock until t after its start.
    void At(ms t) { clock.RunUntil(io, 1'000'000'000 + std::chrono::microseconds(t).count()); }
    // A refresh tick on a free line of one device: its request is out once
    // the pause before a write has passed.
    void Asked(SerialLine& line) {
        line.Tick();
        clock.RunFor(io, ms(50));
        const auto e = Outstanding(line);
        ASSERT_TRUE(e && !e->starting);
    }

    // The clock's timers left armed hold strands of the loop: they go first.
    boost::asio::io_context io;
    SteppedClock clock;
    RigLog log{clock};
    RigOwner owner{log};
    std::map<unsigned, std::shared_ptr<Scripted>> devices;

  private:
    std::vector<std::shared_ptr<RigPort>> ports_;
    std::vector<std::shared_ptr<SerialLine>> lines_;
};

}  // namespace trq::test
