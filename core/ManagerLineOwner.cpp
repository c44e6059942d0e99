/*
 * Answers what a serial line asks about its devices by forwarding each call to the device tables,
 * the miss counts or the report path. Attach must have run first, since the pointers are used
 * unchecked.
 */
#include "core/ManagerLineOwner.h"

#include "core/DeviceTables.h"
#include "core/PollCounts.h"
#include "core/ReportPath.h"

LineCall::Guard ManagerLineOwner::GuardOf(const TRQSPDevice& device) {
    return {devices_->LockOf(&device), seat_};
}

void ManagerLineOwner::RefreshLinkage(unsigned id, const std::vector<unsigned>& children, bool cycle) {
    const auto fail = cycle ? ReportPath::LinkageFail::kCycle : ReportPath::LinkageFail::kReceive;
    for (unsigned child : children) reports_->StoreLinkageText(child, fail);
    reports_->StoreLinkageText(id, fail);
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
    // An id with no row starts no job, so nothing is reported for it.
    if (devices_->FindRow(id))
        run_job_([reports = reports_->shared_from_this(), id] { reports->ReportCommFail(id); });
}

std::string ManagerLineOwner::Describe(unsigned id) {
    return devices_->Describe(id);
}
