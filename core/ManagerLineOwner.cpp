#include "core/ManagerLineOwner.h"

#include "core/DeviceTables.h"
#include "core/NetworkPorts.h"
#include "core/PollCounts.h"
#include "core/ReportPath.h"

int ManagerLineOwner::CallDevice(TRQSPDevice& device, const std::function<int()>& call) {
    return devices_->WithDevice(&device, call);
}

void ManagerLineOwner::RefreshLinkage(TRQSPDevice& device, bool with_children, bool cycle) {
    const auto fail = cycle ? ReportPath::LinkageFail::kCycle : ReportPath::LinkageFail::kReceive;
    if (with_children) {
        const auto children = devices_->WithDevice(&device, [&] { return device.GetAllChildVDevices(); });
        for (const auto& child : children)
            if (child) reports_->StoreLinkageText(child->DataId(), fail);
    }
    reports_->StoreLinkageText(device.DataId(), fail);
}

void ManagerLineOwner::Flush(unsigned id) {
    network_->FlushNetworkPort(id);
}

int ManagerLineOwner::Timeout(unsigned id) {
    return devices_->PollTimeout(id);
}

int ManagerLineOwner::Missed(unsigned id) {
    return counts_.Missed(id);
}

// The check runs as a device's job on the work loop; the job holds the
// report path.
void ManagerLineOwner::CommFailed(unsigned id) {
    if (devices_->FindRow(id))
        run_job_([reports = reports_->shared_from_this(), id] { reports->ReportCommFail(id); });
}

void ManagerLineOwner::EnterCallThread() {
    if (enter_call_thread_) enter_call_thread_();
}
