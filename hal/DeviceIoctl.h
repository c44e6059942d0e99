// The ioctl boundary of the board's buses (i2c-dev, spidev). The real code
// calls DeviceIoctlCall(); tests install a double that models the devices
// behind the bus, so everything above the ioctl runs unchanged.
#pragma once

namespace trq {

class DeviceIoctl {
  public:
    virtual ~DeviceIoctl() = default;
    // As ioctl(2): a negative result with errno set is a failure.
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
};

// Installs the double for the whole process (nullptr: the real ioctl). Not
// owned. Meant for tests, before the threads under test start.
void SetDeviceIoctl(DeviceIoctl* ioctl_port);

int DeviceIoctlCall(int fd, unsigned long request, void* arg);

}  // namespace trq
