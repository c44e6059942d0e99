// Where the device core's reports leave it: a device's finished reading, the
// DI/AI status, the power meters' data and the bytes a serial port received
// without a device to take them. The central-server link implements it and
// start-up wires it in, as the port layer hands its bytes up through its sink.
//
// Threads: called from any thread (poll strands, the sample loop, socket
// pollers); implementations take their own locks and never block on the peer.
#pragma once

class ReportSink {
  public:
    virtual ~ReportSink() = default;
    // A device's reading, its bytes unchanged (len may be 0).
    virtual void ReportReading(unsigned data_id, const unsigned char* data, unsigned len) = 0;
    // The DI/AI status: di_count (at most 12) DI state bytes and 8 AI samples.
    virtual int SendPortStatus(const char* di, int di_count, const unsigned short ai[8]) = 0;
    // The power meters' channel records as received.
    virtual int SendPowerStatus(const unsigned char* data, int len) = 0;
    // Bytes received on a serial port (port key) that no device awaited.
    virtual void SendSPData(int port, const unsigned char* data, int len) = 0;
};
