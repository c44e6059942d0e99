/*
 * Feeds the board's inputs from sysfs text. An AI pass reads both data files, splits each into
 * lines of words, turns the channel in the second word into an AI index and stores the scaled
 * third word. The indexes each file has filled are remembered under fed_mutex_, so a later pass
 * that can't read the file clears exactly those. DI sampling is left to the base class, with
 * DiActive supplying this board's on/off rule.
 */
#include "base/LogTopics.h"
#include "hal/HUXRX4400HAL.h"

#include <sstream>
#include <utility>
#include <vector>

#include "base/PrintLine.h"

const char* const HUXRX4400HAL::kConverterFile =
    "/sys/devices/platform/ahb/ahb:apb/f8028000.flexcom/f8028400.spi/spi_master/spi0/spi0.0/fsu_spi_adc_data";
const char* const HUXRX4400HAL::kSensorFile = "/sys/devices/platform/i2c@0/i2c-0/0-0040/dhti_data";

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

std::vector<std::vector<std::string>> Lines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(Words(line));
    return lines;
}

// Converter channel -> AI index; false for channel 0.
bool ConverterIndex(int channel, int* index) {
    // Channel 0 would give index -1, so it is refused. Channels 1 to 50 land on 0 to 49, and those
    // from 51 start again at 8: 51 gives 8, 60 gives 17.
    if (channel == 0) return false;
    *index = channel <= 50 ? channel - 1 : channel - 43;
    return true;
}

// Sensor channel -> AI index: 60 + n -> 10 + 2n, 70 + n -> 11 + 2n (n 1..8).
bool SensorIndex(int channel, int* index) {
    // Sensor n's two channels end up side by side: 61 gives 12 and 71 gives 13, up to 68 giving 26
    // and 78 giving 27.
    if (channel >= 61 && channel <= 68) {
        *index = 10 + 2 * (channel - 60);
        return true;
    }
    if (channel >= 71 && channel <= 78) {
        *index = 11 + 2 * (channel - 70);
        return true;
    }
    return false;
}

}  // namespace

HUXRX4400HAL::HUXRX4400HAL(const trq::BoardHalEnv& env) : FsuBaseHAL("hux_rx4400", env) {}

int HUXRX4400HAL::ReadAllDI() {
    ReadDiFiles(false);
    return 0;
}

bool HUXRX4400HAL::DiActive(int index, int value) const {
    // Input 3 at 15000 is on and at 15001 off; input 6 is on only at 0.
    return (index >= 2 && index <= 5) ? value <= 15000 : value == 0;
}

int HUXRX4400HAL::ReadAllAI() {
    std::string converter, sensor;
    // Both files are read before the lock is taken, so fed_mutex_ isn't held during file access.
    bool converter_ok = ReadSysfsText(kConverterFile, &converter);
    bool sensor_ok = ReadSysfsText(kSensorFile, &sensor);

    std::lock_guard<std::mutex> lock(fed_mutex_);
    if (!converter_ok) {
        // Clearing by the remembered set leaves the other file's values alone. Emptying the set
        // afterwards keeps the next failed pass from clearing them again.
        for (int index : converter_fed_) ClearAI(index);
        converter_fed_.clear();
    }
    if (!sensor_ok) {
        for (int index : sensor_fed_) ClearAI(index);
        sensor_fed_.clear();
    }

    if (converter_ok) {
        for (const auto& w : Lines(converter)) {
            // The size test keeps w[3] in range. Lines with more than four words are printed here
            // although the next check skips them.
            if (trq::LogOn(trq::LogTopic::kBoard) && w.size() >= 4) {
                trq::PrintLine("HUXRX4400HAL sample ai ", w.size(), " ", w[0], " 1:", w[1], " 2:", w[2],
                               " 3:", w[3]);
            }
            // A blank or odd-sized line is skipped without clearing anything, so its index keeps
            // the value of an earlier pass.
            if (w.size() != 4) continue;
            int index = 0;
            if (!ConverterIndex(trq::ParseDecimalInt(w[1]), &index)) continue;
            // The file holds thousandths: "2500" is stored as 2.5.
            SetAI(index, static_cast<float>(trq::ParseDecimalDouble(w[2]) / 1000));
            converter_fed_.insert(index);
        }
    }
    if (sensor_ok) {
        for (const auto& w : Lines(sensor)) {
            if (w.size() != 4) continue;
            int index = 0;
            if (!SensorIndex(trq::ParseDecimalInt(w[1]), &index)) continue;
            // This file holds hundredths: "2350" is stored as 23.5.
            SetAI(index, static_cast<float>(trq::ParseDecimalDouble(w[2]) / 100));
            sensor_fed_.insert(index);
        }
    }
    return 0;
}

int HUXRX4400HAL::ConvertDhtiValues(int n, const std::string& path) {
    std::string text = ReadSysfsValue(path);
    std::vector<std::string> w = Words(text);
    // Unless there are exactly two words, both AIs are set to 0 rather than cleared, and the
    // result is still 0.
    if (text == "-1" || w.size() != 2) {
        SetAI(n, 0.0f);
        SetAI(n + 1, 0.0f);
        return 0;
    }
    auto map = [](const std::string& word) {
        // "2000" is 20.00, so (20 + 40) * 5 / 120 gives 2.5, the middle of the range.
        return static_cast<float>((trq::ParseDecimalDouble(word) / 100 + 40) * 5 / 120);
    };
    SetAI(n, map(w[0]));
    SetAI(n + 1, map(w[1]));
    return 0;
}
