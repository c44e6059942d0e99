/*
 * Sends each device ioctl to the installed port or the system call, loading the shared atomic
 * pointer once per call.
 */
#include "hal/DeviceIoctl.h"

#include <sys/ioctl.h>

#include <atomic>

namespace trq {
namespace {

std::atomic<DeviceIoctl*> gIoctl{nullptr};

}  // namespace

void SetDeviceIoctl(DeviceIoctl* ioctl_port) {
    gIoctl.store(ioctl_port);
}

int DeviceIoctlCall(int fd, unsigned long request, void* arg) {
    if (DeviceIoctl* port = gIoctl.load()) return port->Ioctl(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

}  // namespace trq
