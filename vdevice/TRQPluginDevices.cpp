/*
 * Passes socket operations to the controller under the device's data_id. Each call holds a locked
 * reference until the controller returns, and gives -1 when the controller is gone.
 */
#include "vdevice/TRQPluginDevices.h"

TRQDIDevice::~TRQDIDevice() = default;

TRQAIDevice::~TRQAIDevice() = default;

TRQSocketDevice::~TRQSocketDevice() = default;

int TRQSocketDevice::StartSocket(std::string host, unsigned short port) {
    auto c = controller.lock();
    return c ? c->StartSocket(data_id, std::move(host), port) : -1;
}

int TRQSocketDevice::CloseSocket(int socket) {
    auto c = controller.lock();
    return c ? c->CloseSocket(data_id, socket) : -1;
}

int TRQSocketDevice::SendSocketData(int socket, const unsigned char* data, unsigned len) {
    auto c = controller.lock();
    return c ? c->SendSocketData(data_id, socket, data, len) : -1;
}
