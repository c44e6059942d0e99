// Controllers for tests that stand in for the device manager.
//
// RecordingController overrides every slot and records each call as
// "slot:arguments", so tests see which body ran and what it received. Int
// slots answer slot * 10 + 1 unless Answer sets another value, float slots
// slot + 0.25; slot 22 fills "out22", slot 23 fills 23, and slot 25 runs its
// job at once. Calls may come from any thread: the record is under a lock.
//
// SilentController answers the three slots every controller must have with 0,
// runs threshold jobs at once and keeps every other default body: the base of
// fakes that check or keep only the calls they are about.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/TRQController.h"

namespace trq::test {

class SilentController : public TRQController {
  public:
    int AddAlert(unsigned, int, const std::string&, const std::string&, const std::string&, int) override {
        return 0;
    }
    int RestoreAlert(unsigned, int, const std::string&, int) override { return 0; }
    int HasAlert(unsigned, int, const std::string&, int) override { return 0; }
    void CheckThresholdWork(std::function<void()> job) override {
        if (job) job();
    }
};

// An AddAlert (raise) or RestoreAlert call as the alarm engine made it.
struct AlertCallRecord {
    bool raise = false;
    std::uint32_t data_id = 0;
    int level = 0;
    std::string signal_name;
    std::string signal_id;
    std::string subject;
    int index = 0;
};

class RecordingController : public TRQController {
  public:
    RecordingController() {
        for (std::size_t slot = 0; slot < answers_.size(); ++slot) answers_[slot] = static_cast<int>(slot) * 10 + 1;
    }
    // Cases derive their own controllers from this one.
    virtual ~RecordingController() = default;

    static std::string Hex(const void* data, unsigned len) {
        static const char* digits = "0123456789abcdef";
        std::string s;
        const auto* p = static_cast<const unsigned char*>(data);
        for (unsigned i = 0; i < len; ++i) {
            s += digits[p[i] >> 4];
            s += digits[p[i] & 15];
        }
        return s;
    }

    // What the int slot answers from now on.
    void Answer(int slot, int value) { answers_.at(static_cast<std::size_t>(slot)) = value; }

    // Every call so far, as "slot:arguments".
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    // Adds a line of the test's own to the record, in order with the calls.
    void Note(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.clear();
        alerts_.clear();
    }
    // The AddAlert and RestoreAlert calls so far; Take also forgets them.
    std::vector<AlertCallRecord> Alerts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return alerts_;
    }
    std::vector<AlertCallRecord> TakeAlerts() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<AlertCallRecord> out;
        out.swap(alerts_);
        return out;
    }

    template <typename... A>
    void Rec(int slot, const A&... args) {
        std::ostringstream o;
        o << slot << ":";
        const char* sep = "";
        ((o << sep << args, sep = ","), ...);
        (void)sep;
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(o.str());
    }

    int DoCheckThreshold(unsigned d, const std::string& key, float v, int i) override {
        Rec(0, d, key, v, i);
        return answers_[0];
    }
    int DoBatchCheckThreshold(unsigned d, const std::vector<rule_value>& rules) override {
        std::ostringstream o;
        for (const auto& r : rules) {
            o << "{" << r.isCheckBool << "," << r.key << "," << r.label << "," << r.value << "," << r.level
              << "," << r.signal_id << "," << r.signal_name << "," << r.signal_index << "}";
        }
        Rec(1, d, o.str());
        return answers_[1];
    }
    int AddAlert(unsigned d, int level, const std::string& name, const std::string& id,
                 const std::string& subject, int i) override {
        Rec(2, d, level, name, id, subject, i);
        KeepAlert({true, d, level, name, id, subject, i});
        return answers_[2];
    }
    int RestoreAlert(unsigned d, int level, const std::string& id, int i) override {
        Rec(3, d, level, id, i);
        KeepAlert({false, d, level, "", id, "", i});
        return answers_[3];
    }
    int HasAlert(unsigned d, int level, const std::string& id, int i) override {
        Rec(4, d, level, id, i);
        return answers_[4];
    }
    int SaveDeviceHistory(unsigned d, const std::string& name, const unsigned char* data,
                          unsigned len) override {
        Rec(5, d, name, Hex(data, len), len);
        return answers_[5];
    }
    void SetDeviceThreshold(unsigned d, const std::string& key, const std::string& type, int level,
                            const std::string& id, const std::string& msg, float v) override {
        Rec(6, d, key, type, level, id, msg, v);
    }
    void SetAlarmIdBDelay(unsigned d, const std::string& id, float s) override { Rec(7, d, id, s); }
    void SetAlarmIdEDelay(unsigned d, const std::string& id, float s) override { Rec(8, d, id, s); }
    int OpenPort(unsigned d, int baud, int size, int stop) override {
        Rec(9, d, baud, size, stop);
        return answers_[9];
    }
    int ClosePort(unsigned d) override {
        Rec(10, d);
        return answers_[10];
    }
    int SendData(unsigned d, const unsigned char* data, unsigned len) override {
        Rec(11, d, Hex(data, len), len);
        return answers_[11];
    }
    int SendDelayData(unsigned d, int v) override {
        Rec(12, d, v);
        return answers_[12];
    }
    int SendParityData(unsigned d, const unsigned char* data, unsigned len, EnumParity p) override {
        Rec(13, d, Hex(data, len), len, static_cast<int>(p));
        return answers_[13];
    }
    void ReservedPortHook() override { Rec(14); }
    int SendDoData(int ch, char v) override {
        Rec(15, ch, v);
        return answers_[15];
    }
    int ReadDi(int ch) override {
        Rec(16, ch);
        return answers_[16];
    }
    float ReadAi(int ch) override {
        Rec(17, ch);
        return 17.25f;
    }
    float Get_SP_Value(unsigned d, const std::string& key) override {
        Rec(18, d, key);
        return 18.25f;
    }
    int SendSP(unsigned d, int type, const unsigned char* data, unsigned len, bool flag) override {
        Rec(19, d, type, Hex(data, len), len, flag);
        return answers_[19];
    }
    int SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) override {
        Rec(20, key, Hex(data, len), len, expiry);
        return answers_[20];
    }
    int SaveCache(const std::string& key, const std::string& value, unsigned expiry) override {
        Rec(21, key, value, expiry);
        return answers_[21];
    }
    int GetCacheValue(const std::string& key, std::string& out) override {
        Rec(22, key);
        out = "out22";
        return answers_[22];
    }
    int GetCacheInt(const std::string& key, int& out) override {
        Rec(23, key);
        out = 23;
        return answers_[23];
    }
    void ReservedVarArgHook(...) override { Rec(24); }
    void CheckThresholdWork(std::function<void()> job) override {
        Rec(25, static_cast<bool>(job));
        if (job) job();
    }
    int StartSocket(unsigned d, std::string host, unsigned short port) override {
        Rec(26, d, host, port);
        return answers_[26];
    }
    int CloseSocket(unsigned d, int s) override {
        Rec(27, d, s);
        return answers_[27];
    }
    int SendSocketData(unsigned d, int s, const unsigned char* data, unsigned len) override {
        Rec(28, d, s, Hex(data, len), len);
        return answers_[28];
    }
    int SendSocketData(unsigned d, int s, const std::vector<boost::asio::const_buffer>& bufs) override {
        std::string joined;
        for (const auto& b : bufs) joined += Hex(b.data(), static_cast<unsigned>(b.size())) + "|";
        Rec(29, d, s, joined);
        return answers_[29];
    }
    int ReservedSocketHook() override {
        Rec(30);
        return answers_[30];
    }

  private:
    void KeepAlert(AlertCallRecord call) {
        std::lock_guard<std::mutex> lock(mutex_);
        alerts_.push_back(std::move(call));
    }

    std::array<std::atomic<int>, 31> answers_;
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;      // guarded by mutex_
    std::vector<AlertCallRecord> alerts_;  // guarded by mutex_
};

}  // namespace trq::test
