/*
 * Carries a line's frame parts to its port through one of two adapters, picked by the factory
 * functions at the end. A line calls Write for each part, then EndFrame once with the same holder.
 * The local adapter hands both to DevManager, by a plain pointer that must stay valid as long as
 * the adapter; the network adapter shares ownership of NetworkPorts and looks the session up at
 * each call.
 */
#include <string>

#include "base/PrintLine.h"
#include "core/LineLoop.h"
#include "core/LinePort.h"
#include "core/NetworkPorts.h"
#include "ports/ActivePlainTRQSession.h"
#include "ports/DevManager.h"

namespace {

using namespace std::chrono_literals;

class SerialLinePort final : public LinePort {
  public:
    SerialLinePort(DevManager* ports, int index, std::shared_ptr<LineLoop> loop)
        : ports_(ports), index_(index), loop_(std::move(loop)) {}

    std::chrono::microseconds WritePause() const override { return 50ms; }
    bool ReaderRests() const override { return true; }
    bool LinePausesFirstWrite() const override { return true; }
    std::chrono::microseconds SettleLeft() override { return ports_ ? ports_->OpenPauseLeft(index_) : 0us; }
    void Write(unsigned, std::vector<unsigned char> bytes, int parity, const void* holder,
               std::function<void(int)> done) override {
        // Without a port manager done runs inside this call, before Write returns, so the caller
        // must be ready for its result by then.
        if (!ports_) return done(1);
        ports_->WriteSPTimed(index_, std::move(bytes), parity, loop_->Executor(), std::move(done), nullptr,
                             holder);
    }
    void EndFrame(const void* holder) override {
        if (ports_) ports_->EndSPHold(index_, holder);
    }

  private:
    DevManager* const ports_;
    const int index_;
    const std::shared_ptr<LineLoop> loop_;
};

// A network port queues a call's writes in its session and sends them as
// one when the call is over; it has no pause of its own before a write.
class NetworkLinePort final : public LinePort {
  public:
    NetworkLinePort(std::shared_ptr<NetworkPorts> network, int port_key)
        : network_(std::move(network)), key_(port_key) {}

    std::chrono::microseconds WritePause() const override { return 0us; }
    bool ReaderRests() const override { return false; }
    bool LinePausesFirstWrite() const override { return false; }
    std::chrono::microseconds SettleLeft() override { return 0us; }
    void Write(unsigned device, std::vector<unsigned char> bytes, int, const void*,
               std::function<void(int)> done) override {
        const std::string id = std::to_string(device);
        auto session = network_->NetworkSession(key_);
        if (!session || session->IsClosed()) {
            trq::PrintLine("DriverManager::SendParityData 5" + id);
            return done(1);
        }
        trq::PrintLine("DriverManager::SendParityData 3" + id);
        session->Send(bytes.data(), static_cast<int>(bytes.size()));
        trq::PrintLine("DriverManager::SendParityData 4" + id);
        // The result comes before the bytes are sent: they wait for EndFrame's Flush, so a 1 here
        // does not mean delivery.
        done(1);
    }
    void EndFrame(const void*) override {
        // The session is looked up again, as it may have gone since the writes; with none there is
        // nothing to flush.
        if (auto session = network_->NetworkSession(key_)) session->Flush();
    }

  private:
    const std::shared_ptr<NetworkPorts> network_;
    const int key_;
};

}  // namespace

std::shared_ptr<LinePort> MakeSerialLinePort(DevManager* ports, int index, std::shared_ptr<LineLoop> loop) {
    return std::make_shared<SerialLinePort>(ports, index, std::move(loop));
}

// network must not be null, unlike ports above: Write and EndFrame use it unchecked.
std::shared_ptr<LinePort> MakeNetworkLinePort(std::shared_ptr<NetworkPorts> network, int port_key) {
    return std::make_shared<NetworkLinePort>(std::move(network), port_key);
}
