// The board HAL: maps DI, DO and AI channel indexes (0-based) to the sysfs
// files that carry them and port indexes to device nodes, samples the
// channels on request, keeps the last value of each, writes DOs and renders
// the last values as one JSON text, and tells the DI/AI sampler which channels
// to read. Serves boards whose channels are plain sysfs files; board variants
// derive from it and replace the sampling or only the DI "on" test.
//
// Threads: the path and node maps are filled once by start-up (AutoDetect or
// LoadConfig) before any other thread runs and are read-only afterwards. The
// state maps are written by the sampling passes (two sample-loop threads at
// once) and read from any thread; one mutex guards them. File I/O happens
// outside that mutex.
//
// Paths and nodes are kept as logical board paths (hal/BoardRoot.h); files
// are opened under the board root the HAL is handed, and the node getters
// answer the resolved path because their callers open it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hal/BoardRoot.h"
#include "hal/SampleLayout.h"

namespace Json {
class Value;
}

class SPGpio;

namespace trq {

// What the board step hands a board HAL.
struct BoardHalEnv {
    // The board's GPIO writer, which outlives the HAL; required.
    SPGpio* gpio = nullptr;
    // The board revision (option board_version): the plain board samples
    // its layout.
    int board_version = 1;
    // Where the board's files and device nodes are opened (option
    // board_root).
    BoardRoot root;
};

}  // namespace trq

class FsuBaseHAL {
  public:
    // Both throw std::invalid_argument when env has no GPIO writer.
    explicit FsuBaseHAL(const trq::BoardHalEnv& env);
    // A board that has no HAL class of its own, known by its model name.
    FsuBaseHAL(std::string name, const trq::BoardHalEnv& env);
    FsuBaseHAL(const FsuBaseHAL&) = delete;
    FsuBaseHAL& operator=(const FsuBaseHAL&) = delete;

    // Virtual operations, in their fixed slot order.
    virtual int AutoDetect();                         // 0: scan sysfs and /dev; 0
    virtual int LoadConfig(const Json::Value& root);  // 1: fill the maps from the board file
    virtual int SetupPort(int index, int baud_rate, int char_size, int stop_bits, int parity);  // 2: hook, 0
    virtual int PortReserved();                                                                 // 3: hook, 0
    virtual int WritePort(int index, const unsigned char* data, int length);                    // 4: hook, 0
    virtual int8_t GetDI(int index);  // 5: '0' or '1', -1 when there is no value
    virtual int8_t GetDO(int index);  // 6: the number read, -1 when there is no value
    virtual float GetAI(int index);   // 7: the value, -1.0 when there is no value
    // 8: writes the byte to the DO's file: 0, 1 when the file could not be
    // written, -1 when the index has no DO.
    virtual int WriteDO(int index, char value);
    virtual std::string GetSerialDevice(int index);  // 9: "" when unknown
    virtual std::string GetSpiDevice(int index);     // 10
    virtual std::string GetCanDevice(int index);     // 11
    virtual std::string GetI2cDevice(int index);     // 12
    virtual int SampleAll();                         // 13: ReadAllDI, ReadAllAI; 0
    // 14-16: sample every channel. A non-zero status means the pass produced
    // no fresh values and the sampler skips it.
    virtual int ReadAllDI();
    virtual int ReadAllDO();
    virtual int ReadAllAI();
    // After the fixed slots, so they keep their positions.
    virtual ~FsuBaseHAL();
    // Which channels the DI/AI sampler reads and how it scales them: the
    // layout of the board revision it was handed unless a variant answers
    // for its own channels.
    virtual trq::SampleLayout SamplingLayout() const;

    // One read of at most 4096 bytes of the file, cut at the first zero byte;
    // "-1" when it cannot be opened (printed), "-2" when it cannot be read.
    std::string ReadSysfsValue(const std::string& path);

    // {"AI":{...},"DI":{...},"DO":{...}} of the sampled channels, compact,
    // keys in text order, ending with a newline.
    std::string GetChannelSnapshot();

    // A relay write by GPIO number from outside (the central server): only a
    // GPIO whose value file is one of this board's DO files is written.
    // SPGpio::writeGpioByNum's result, or -1 (printed) for any other GPIO.
    int WriteRelayGpio(int gpio, char value);
    bool IsDoGpio(int gpio) const;

    int board_version() const { return board_version_; }
    // The GPIO writer its DO and relay writes go through (the board step's).
    SPGpio& gpio() const { return *gpio_; }
    // The root its files and nodes are opened under.
    const trq::BoardRoot& board_root() const { return root_; }

    // Path and node maps (read-only once start-up has filled them).
    const std::map<int, std::string>& DIPaths() const { return di_paths_; }
    const std::map<int, std::string>& DOPaths() const { return do_paths_; }
    const std::map<int, std::string>& AIPaths() const { return ai_paths_; }
    const std::map<int, std::string>& SerialNodes() const { return serial_nodes_; }
    const std::map<int, std::string>& SpiNodes() const { return spi_nodes_; }
    const std::map<int, std::string>& CanNodes() const { return can_nodes_; }
    const std::map<int, std::string>& I2cNodes() const { return i2c_nodes_; }

    // "ostrel_su" for the plain board; variants set their own in their
    // constructor. Written only there.
    std::string board_name;

  protected:
    // The file's text; false (and the failure message) when it cannot be
    // opened or read.
    bool ReadSysfsText(const std::string& path, std::string* text) const;

    // One pass over the DI files in index order: each file's number (that of
    // ReadSysfsValue's failure text when it cannot be read) gives '1' when
    // DiActive holds, else '0'. `print`: the "DI:" line of each input under
    // log_fial.
    void ReadDiFiles(bool print);
    // Whether a DI file holding `value` means the input is on; the plain
    // board's inputs are on at any value but 0.
    virtual bool DiActive(int index, int value) const;

    void SetDI(int index, int16_t state);
    void SetDO(int index, int16_t value);
    void SetAI(int index, float value);
    // "No value" for the channels of a variant's source that could not be
    // read (the plain board's files read as their failure text instead).
    void ClearDI(int index);
    void ClearDO(int index);
    void ClearAI(int index);

    std::map<int, std::string> di_paths_;
    std::map<int, std::string> do_paths_;
    std::map<int, std::string> ai_paths_;
    std::map<int, std::string> serial_nodes_;
    std::map<int, std::string> spi_nodes_;
    std::map<int, std::string> can_nodes_;
    std::map<int, std::string> i2c_nodes_;

  private:
    SPGpio* gpio_;  // DO and relay writes; never null
    int board_version_;
    const trq::BoardRoot root_;

    std::mutex states_mutex_;
    std::map<int, int16_t> di_states_;  // guarded by states_mutex_
    std::map<int, int16_t> do_states_;  // guarded by states_mutex_
    std::map<int, float> ai_values_;    // guarded by states_mutex_
};

namespace trq {

// strtol / strtod rules (leading blanks, a sign, stop at the first other
// character, 0 without digits); the integer is clamped to int's range.
int ParseDecimalInt(const std::string& text);
double ParseDecimalDouble(const std::string& text);

}  // namespace trq
