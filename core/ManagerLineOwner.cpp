#include "core/ManagerLineOwner.h"

#include "core/DeviceRegistry.h"
#include "core/DriverManager.h"
#include "core/NetworkPorts.h"
#include "core/PollCounts.h"
#include "core/ReportPath.h"
#include "vdevice/OwnedCallThread.h"

int ManagerLineOwner::CallDevice(TRQSPDevice& device, const std::function<int()>& call) {
    return m_.devices_->WithDevice(&device, call);
}

void ManagerLineOwner::RefreshLinkage(TRQSPDevice& device, bool with_children, bool cycle) {
    const auto fail = cycle ? ReportPath::LinkageFail::kCycle : ReportPath::LinkageFail::kReceive;
    if (with_children) {
        const auto children = m_.devices_->WithDevice(&device, [&] { return device.GetAllChildVDevices(); });
        for (const auto& child : children)
            if (child) m_.reports_->StoreLinkageText(child->DataId(), fail);
    }
    m_.reports_->StoreLinkageText(device.DataId(), fail);
}

void ManagerLineOwner::Flush(unsigned id) {
    m_.network_->FlushNetworkPort(id);
}

int ManagerLineOwner::Timeout(unsigned id) {
    return m_.devices_->PollTimeout(id);
}

int ManagerLineOwner::Missed(unsigned id) {
    return m_.counts_.Missed(id);
}

// The check runs as a device's job on the work loop; the job holds the
// report path.
void ManagerLineOwner::CommFailed(unsigned id) {
    if (m_.devices_->FindRow(id))
        m_.CheckThresholdWork([reports = m_.reports_, id] { reports->ReportCommFail(id); });
}

void ManagerLineOwner::EnterCallThread() {
    vdevice::SetOwnedController(m_.weak_from_this(), &m_);
}
