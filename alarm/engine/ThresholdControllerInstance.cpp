// The process-wide engine and the operations that take database records.
#include <boost/asio/io_context.hpp>

#include "alarm/engine/ControllerAlertSink.h"
#include "alarm/engine/DatabaseThresholdStore.h"
#include "alarm/engine/ThresholdController.h"
#include "base/Globals.h"
#include "db/DatabaseHelper.h"

// The first call builds the engine, which reads the alarm blocks and the model rows of the store
// before it returns. Threads calling meanwhile wait for that same object, as C++ guarantees for a
// local static.
ThresholdController& ThresholdController::Instance() {
    // Never destroyed: loop threads and device threads use it to the end.
    static ThresholdController* instance = new ThresholdController(
        gSampleIoContext, std::make_shared<DatabaseThresholdStore>(DatabaseHelper::Instance()));
    return *instance;
}

void ThresholdController::RegisterController(std::weak_ptr<TRQController> controller) {
    SetAlertSink(std::make_shared<ControllerAlertSink>(std::move(controller)));
}

std::map<std::string, RuleList> ThresholdController::BuildTypeRules(
    const std::vector<boost::shared_ptr<device_threshold>>& rows) {
    std::vector<ThresholdRowData> data;
    for (const auto& row : rows) {
        // Null records are dropped and the others keep their order, so the last row of a key still
        // wins.
        if (row) data.push_back(DatabaseThresholdStore::FromRecord(*row));
    }
    return BuildTypeRules(data);
}

bool ThresholdController::LoadGlobalDeviceTypeThreshold(const boost::shared_ptr<device_threshold>& row) {
    // A null record gives false, the same answer as a setting that does not parse.
    return row ? LoadGlobalDeviceTypeThreshold(DatabaseThresholdStore::FromRecord(*row)) : false;
}

int ThresholdController::RemoveGlobalDeviceTypeThreshold(const boost::shared_ptr<device_threshold>& row) {
    // Null gives 1, as a removal does.
    return row ? RemoveGlobalDeviceTypeThreshold(DatabaseThresholdStore::FromRecord(*row)) : 1;
}
