/*
 * Reads and writes small sysfs files, opening and closing the file on each call, with no
 * descriptor kept between calls. All writes end in WriteLocked, which holds mutex_ from open to
 * close. The calls by GPIO number only build the path and pass it on.
 */
#include "hal/SPGpio.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/PrintLine.h"

std::string SPGpio::GpioValuePath(int gpio) {
    return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value";
}

unsigned char SPGpio::readGpio(const std::string& path) {
    int fd = ::open(root_.Path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        trq::PrintLine("readGpio 读取 ", path, " 失败！");
        return 255;
    }
    unsigned char c = '0';
    ::lseek(fd, 0, SEEK_SET);
    // An empty file or a failed read answers '0', so only a failed open can be told apart by the
    // 255.
    if (::read(fd, &c, 1) != 1) c = '0';
    ::close(fd);
    return c;
}

int SPGpio::WriteLocked(const std::string& path, const unsigned char* data, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    int fd = ::open(root_.Path(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        trq::PrintLine("打开文件 ", path, " 失败！");
        return 1;
    }
    ::lseek(fd, 0, SEEK_SET);
    // A length of 0 or less writes nothing and still succeeds if the file opens.
    ssize_t n = length > 0 ? ::write(fd, data, static_cast<size_t>(length)) : 0;
    ::close(fd);
    // A short write counts as a failure, as does -1.
    if (n != (length > 0 ? length : 0)) {
        // A GPIO set as an input, for one, refuses the write: not a success.
        trq::PrintLine("写入文件 ", path, " 失败！");
        return 1;
    }
    return 0;
}

int SPGpio::writeFile(const std::string& path, const unsigned char* data, int length) {
    return WriteLocked(path, data, length);
}

int SPGpio::writeGpio(const std::string& path, char value) {
    // Printed before the lock is taken, so lines from two threads may appear in another order than
    // their writes.
    trq::PrintLine("SPGpio::writeGpio ", path, " value:", value);
    unsigned char byte = static_cast<unsigned char>(value);
    return WriteLocked(path, &byte, 1);
}

unsigned char SPGpio::readGpioByNum(int gpio) {
    // The lock is taken here because readGpio takes none. Locking inside readGpio as well would
    // deadlock, since std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    return readGpio(GpioValuePath(gpio));
}

int SPGpio::writeGpioByNum(int gpio, char value) {
    return writeGpio(GpioValuePath(gpio), value);
}
