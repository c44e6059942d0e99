// Byte-wise access to sysfs files such as GPIO "value" files. The board step
// makes one for the board and hands it to every part that writes its GPIOs;
// every write (and the GPIO read by number) holds its one mutex for open,
// seek, write and close, so writers on different threads never interleave on
// a file. GPIOs must already be exported with the right
// direction; this layer does neither. Paths are logical board paths,
// opened under the board root the writer is made with (hal/BoardRoot.h).
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "hal/BoardRoot.h"

class SPGpio {
  public:
    explicit SPGpio(trq::BoardRoot root) : root_(std::move(root)) {}
    SPGpio(const SPGpio&) = delete;
    SPGpio& operator=(const SPGpio&) = delete;

    // "/sys/class/gpio/gpio<n>/value".
    static std::string GpioValuePath(int gpio);

    // First byte of the file ('0' when it is empty); 255 when it cannot be
    // opened. No lock.
    unsigned char readGpio(const std::string& path);
    // Writes the bytes at offset 0 under the lock: 0, or 1 when the file
    // could not be opened or written.
    int writeFile(const std::string& path, const unsigned char* data, int length);
    // One byte, as writeFile, after printing the write.
    int writeGpio(const std::string& path, char value);
    unsigned char readGpioByNum(int gpio);
    int writeGpioByNum(int gpio, char value);

  private:
    int WriteLocked(const std::string& path, const unsigned char* data, int length);

    const trq::BoardRoot root_;
    std::mutex mutex_;
};
