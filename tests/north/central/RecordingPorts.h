// A port layer that records the calls the session makes, thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "north/TRQSessionCommands.h"

namespace trq::test {

// Stands in for the port layer: questions about the board are answered from the public sets, while
// actions touch no device and are kept as one line of text each, in call order. Record builds the
// line, and tests read the lines back through calls() or count(). The mutex guards the recorded
// lines but not the sets, so changing a set while the session runs would be a data race.
class RecordingPorts : public SessionPortLayer {
  public:
    // The board the commands are checked against; set before the session runs.
    std::set<int> serial{0, 1, 2, 3};
    std::set<int> dos{0, 1, 2, 3, 4, 5};
    // Relays 1 to 6 on boards 4 and 5.
    std::set<int> gpios{45, 46, 47, 48, 49, 50, 38, 39, 40, 41, 42, 43};

    bool HasSerialPort(int index) override { return serial.count(index) > 0; }
    bool HasDoChannel(int index) override { return dos.count(index) > 0; }
    bool IsDoGpio(int gpio) override { return gpios.count(gpio) > 0; }
    int OpenSP(int index, int bit_rate, int char_size, int stop_bit_size) override {
        Record("open", index, bit_rate, char_size, stop_bit_size);
        return 1;
    }
    void WriteSP(int index, const unsigned char* data, int len, int parity) override {
        // The payload goes last, as it may hold spaces, and is taken by length, so zero bytes
        // survive: "AB" to port 2 with parity 0 gives "write 2 0 AB".
        Record("write", index, parity, std::string(reinterpret_cast<const char*>(data), len));
    }
    int CloseSP(int index) override {
        Record("close", index);
        return 1;
    }
    void DelayData(int index, int n) override { Record("delay", index, n); }
    int WriteDO(int index, char value) override {
        Record("do", index, std::string(1, value));
        return 0;
    }
    int WriteGpioByNum(int gpio, char value) override {
        Record("gpio", gpio, std::string(1, value));
        return 0;
    }

    std::vector<std::string> calls() const {
        // Hands out a copy, so a test can walk it while the session goes on recording.
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }

  private:
    template <class... A>
    void Record(const char* name, A... args) {
        std::ostringstream s;
        s << name;
        ((s << ' ' << args), ...);
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(s.str());
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace trq::test
