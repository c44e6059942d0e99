// A controller that overrides every slot and records each call as
// "slot:arguments", so tests see which body ran and what it received. Int
// slots answer slot * 10 + 1, float slots slot + 0.25; slot 22 fills "out22",
// slot 23 fills 23, and slot 25 runs its job at once.
#pragma once

#include <cstdarg>
#include <sstream>
#include <string>
#include <vector>

#include "core/TRQController.h"

// Each override hands its slot number and arguments to Rec, which appends one entry to calls, so
// the entries stand in call order. Nothing here locks, so calls and reads of the list must not
// overlap between threads.
class RecordingController : public TRQController {
  public:
    std::vector<std::string> calls;

    // Writes two lowercase digits per byte, high half first: bytes 0x0A 0xFF give "0aff". With len
    // 0 the data pointer is not read and the result is empty.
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

    // The separator is empty before the first argument and a comma from then on: Rec(9, 3, 9600,
    // 8, 1) records "9:3,9600,8,1", and Rec(14) records "14:". Values take the stream's default
    // form, so a bool shows as 1 or 0 and a float with at most six significant digits.
    template <typename... A>
    void Rec(int slot, const A&... args) {
        std::ostringstream o;
        o << slot << ":";
        const char* sep = "";
        ((o << sep << args, sep = ","), ...);
        (void)sep;
        calls.push_back(o.str());
    }

    int DoCheckThreshold(unsigned d, const std::string& key, float v, int i) override {
        Rec(0, d, key, v, i);
        return 1;
    }
    int DoBatchCheckThreshold(unsigned d, const std::vector<rule_value>& rules) override {
        // The rules are joined into a single argument, one brace group after another with no comma
        // between groups. An empty batch for device 7 records "1:7,".
        std::ostringstream o;
        for (const auto& r : rules) {
            o << "{" << r.isCheckBool << "," << r.key << "," << r.label << "," << r.value << "," << r.level
              << "," << r.signal_id << "," << r.signal_name << "," << r.signal_index << "}";
        }
        Rec(1, d, o.str());
        return 11;
    }
    int AddAlert(unsigned d, int level, const std::string& name, const std::string& id,
                 const std::string& subject, int i) override {
        Rec(2, d, level, name, id, subject, i);
        return 21;
    }
    int RestoreAlert(unsigned d, int level, const std::string& id, int i) override {
        Rec(3, d, level, id, i);
        return 31;
    }
    int HasAlert(unsigned d, int level, const std::string& id, int i) override {
        Rec(4, d, level, id, i);
        return 41;
    }
    int SaveDeviceHistory(unsigned d, const std::string& name, const unsigned char* data,
                          unsigned len) override {
        // The length follows the hex text as its own argument: bytes 01 02 for device 7 under the
        // name "n" record "5:7,n,0102,2".
        Rec(5, d, name, Hex(data, len), len);
        return 51;
    }
    void SetDeviceThreshold(unsigned d, const std::string& key, const std::string& type, int level,
                            const std::string& id, const std::string& msg, float v) override {
        Rec(6, d, key, type, level, id, msg, v);
    }
    void SetAlarmIdBDelay(unsigned d, const std::string& id, float s) override { Rec(7, d, id, s); }
    void SetAlarmIdEDelay(unsigned d, const std::string& id, float s) override { Rec(8, d, id, s); }
    int OpenPort(unsigned d, int baud, int size, int stop) override {
        Rec(9, d, baud, size, stop);
        return 91;
    }
    int ClosePort(unsigned d) override {
        Rec(10, d);
        return 101;
    }
    int SendData(unsigned d, const unsigned char* data, unsigned len) override {
        Rec(11, d, Hex(data, len), len);
        return 111;
    }
    int SendDelayData(unsigned d, int v) override {
        Rec(12, d, v);
        return 121;
    }
    int SendParityData(unsigned d, const unsigned char* data, unsigned len, EnumParity p) override {
        // The cast records the parity as its number, whether or not the enum would convert by
        // itself.
        Rec(13, d, Hex(data, len), len, static_cast<int>(p));
        return 131;
    }
    void ReservedPortHook() override { Rec(14); }
    int SendDoData(int ch, char v) override {
        // v is a char and is streamed as a character: 'A' on channel 2 records "15:2,A", while the
        // value 1 records the control byte 0x01 and not the digit "1".
        Rec(15, ch, v);
        return 151;
    }
    int ReadDi(int ch) override {
        Rec(16, ch);
        return 161;
    }
    float ReadAi(int ch) override {
        Rec(17, ch);
        // A quarter is exact in binary floating point, so a test can compare the answer for
        // equality.
        return 17.25f;
    }
    float Get_SP_Value(unsigned d, const std::string& key) override {
        Rec(18, d, key);
        return 18.25f;
    }
    int SendSP(unsigned d, int type, const unsigned char* data, unsigned len, bool flag) override {
        Rec(19, d, type, Hex(data, len), len, flag);
        return 191;
    }
    int SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) override {
        // Slots 20 and 21 tell the two overloads apart: this one records its bytes as hex, the
        // string one records the text as it is.
        Rec(20, key, Hex(data, len), len, expiry);
        return 201;
    }
    int SaveCache(const std::string& key, const std::string& value, unsigned expiry) override {
        Rec(21, key, value, expiry);
        return 211;
    }
    int GetCacheValue(const std::string& key, std::string& out) override {
        Rec(22, key);
        // The output is set for every key, so a caller's own initial value does not survive the
        // call.
        out = "out22";
        return 221;
    }
    int GetCacheInt(const std::string& key, int& out) override {
        Rec(23, key);
        out = 23;
        return 231;
    }
    // Variadic arguments carry no count or types, so only the call itself is recorded.
    void ReservedVarArgHook(...) override { Rec(24); }
    void CheckThresholdWork(std::function<void()> job) override {
        // The entry is made before the job runs, so whatever the job calls on this controller is
        // listed after "25:1". An empty job records "25:0" and is skipped, since calling an empty
        // std::function throws.
        Rec(25, static_cast<bool>(job));
        if (job) job();
    }
    int StartSocket(unsigned d, std::string host, unsigned short port) override {
        Rec(26, d, host, port);
        return 261;
    }
    int CloseSocket(unsigned d, int s) override {
        Rec(27, d, s);
        return 271;
    }
    int SendSocketData(unsigned d, int s, const unsigned char* data, unsigned len) override {
        Rec(28, d, s, Hex(data, len), len);
        return 281;
    }
    int SendSocketData(unsigned d, int s, const std::vector<boost::asio::const_buffer>& bufs) override {
        std::string joined;
        // A bar after each buffer keeps the boundaries visible: buffers 01 02 and 03 give
        // "0102|03|", and an empty buffer adds just a bar.
        for (const auto& b : bufs) joined += Hex(b.data(), static_cast<unsigned>(b.size())) + "|";
        Rec(29, d, s, joined);
        return 291;
    }
    int ReservedSocketHook() override {
        Rec(30);
        return 301;
    }
};
