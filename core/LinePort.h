// LinePort: what a serial line needs of its port, and all that differs
// between a local serial port and a network one, chosen once when the line
// is made: the pause before every write, whether the port's reader rests
// after each chunk, what is left of the tty's rest after an open, how a
// frame part is written and what ends a device call's frame (the write claim
// given back on a local port; the queued bytes sent on a network one).
//
// Threads: the line's loop only; a write's completion runs there too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class DevManager;
class LineLoop;
class NetworkPorts;

class LinePort {
  public:
    virtual ~LinePort() = default;
    virtual std::chrono::microseconds WritePause() const = 0;
    // The port's reader pauses after every chunk it hands over.
    virtual bool ReaderRests() const = 0;
    // The line takes a call's first write pause itself when its turn starts.
    virtual bool LinePausesFirstWrite() const = 0;
    virtual std::chrono::microseconds SettleLeft() = 0;
    // Writes one part of the frame of `holder` (a call of device `id`);
    // done gets the port's result on the line's loop, at once or later. A
    // holder's parts go out whole and in order, nothing of another writer's
    // between them, until EndFrame.
    virtual void Write(unsigned id, std::vector<unsigned char> bytes, int parity, const void* holder,
                       std::function<void(int)> done) = 0;
    virtual void EndFrame(const void* holder) = 0;
};

// The local serial port of index (port key) through the port manager; its
// writes complete on loop. Null ports: a board without serial ports (writes
// answer 1, writing nothing).
std::shared_ptr<LinePort> MakeSerialLinePort(DevManager* ports, int index, std::shared_ptr<LineLoop> loop);
// The network serial port of port_key through its session, if any.
std::shared_ptr<LinePort> MakeNetworkLinePort(std::shared_ptr<NetworkPorts> network, int port_key);
