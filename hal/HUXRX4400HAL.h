// The "huxrx4400" board: DIs are sysfs files (four of them hold a level that
// is compared with a threshold); AIs come from two data files that the
// board's drivers publish, one for the SPI converter and one for eight
// two-value sensors on I2C. DOs are the board file's, as on the plain board.
#pragma once

#include <set>
#include <string>

#include "hal/FsuBaseHAL.h"

class HUXRX4400HAL : public FsuBaseHAL {
  public:
    explicit HUXRX4400HAL(const trq::BoardHalEnv& env);

    int ReadAllDI() override;  // no DO sampling and no DI lines on this board
    int ReadAllAI() override;  // the AI paths of the board file are not used

    // Maps two readings in hundredths over -40..80 onto 0..5 into AI n and
    // n + 1. No sampling path calls it. 0.
    int ConvertDhtiValues(int n, const std::string& path);

    static const char* const kConverterFile;
    static const char* const kSensorFile;

  protected:
    // Inputs 2 to 5 hold a level that is on at 15000 or below; the others
    // are inverted, on at 0.
    bool DiActive(int index, int value) const override;

  private:
    // AI indexes each data file filled, so an unreadable file takes its own
    // values away instead of leaving stale ones. Touched by AI passes only.
    std::mutex fed_mutex_;
    std::set<int> converter_fed_;
    std::set<int> sensor_fed_;
};
