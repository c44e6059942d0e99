// DiAiDelivery: the sampler's reports and the power meters' records to
// their devices, then upstream. A sampler report goes to the controller
// plug-in (which may veto it as a whole, and again after any DI device),
// to each DI device (its channel's state) and AI device (its channel's
// sample), and leaves as the DI/AI status through the report sink. Each
// 248-byte power record goes to the power device of its index.
//
// Threads: the sampler's thread; one report at a time (its mutex).
#pragma once

#include <map>
#include <memory>
#include <mutex>

class DeviceTables;
class DeviceServices;
class PortSlots;
class ReportPath;
class TRQ3rdController;

class DiAiDelivery {
  public:
    DiAiDelivery(const DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                 std::shared_ptr<ReportPath> reports, const PortSlots& board);

    // One sampler report; reads at most ai_count samples. 0 when the
    // controller plug-in refused it.
    int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count);
    // 248-byte channel records to the power devices, then upstream.
    int ProcessPowerData(const unsigned char* data, int len);

    // Whether a channel is past its first delivery; forgetting makes every
    // channel's next delivery its first again.
    bool DiSeen(int channel) const;
    void ForgetDiSeen();

  private:
    bool DeliverDi(TRQ3rdController* controller);  // false: vetoed
    void DeliverAi(const unsigned short* ai, int ai_count);

    const DeviceServices& services_;
    const std::shared_ptr<const DeviceTables> devices_;
    const std::shared_ptr<ReportPath> reports_;
    const PortSlots& board_;
    mutable std::mutex mu_;        // one sampler report at a time
    std::map<int, bool> di_seen_;  // mu_; channels past their first delivery
};
