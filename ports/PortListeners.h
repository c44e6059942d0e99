// What the port layer hands its traffic to. The ports hold the listeners only
// as weak references and skip one that has gone; the device core is reached
// through PortDataSink, which the device manager's relay implements.
#pragma once

#include <memory>
#include <string>

namespace trq {
// True when both weak references name the same object (also once it is gone).
template <class T>
bool SameOwner(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace trq

// A serial-over-TCP bridge: receives a copy of every chunk written to or read
// from its port, on the thread that moved the bytes.
class SPBridgeListener {
  public:
    virtual ~SPBridgeListener() = default;
    virtual void SendSPData(const void* data, int len) = 0;
};

// A live-view session: receives the port's traffic as text (" SEND: " and
// "RECV: " lines) or the DI/AI sampling texts, synchronously on the caller's
// thread.
class LiveViewListener {
  public:
    virtual ~LiveViewListener() = default;
    virtual void send(const std::string& text) = 0;
};

// The device core's entries for what the board layer receives.
class PortDataSink {
  public:
    virtual ~PortDataSink() = default;
    // Every chunk received on serial port `port` (0-based index), on the
    // receiving thread.
    virtual void PortBytesReceived(int port, const unsigned char* data, int len) = 0;
    // One DI/AI report: di_count DI state bytes, ai_count scaled AI values.
    // 0 when the report was refused.
    virtual int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) = 0;
};
