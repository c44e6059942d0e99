// The report path and the threshold jobs of DriverManager.
#include <boost/asio/post.hpp>

#include "base/Globals.h"
#include "base/PrintLine.h"
#include "core/AlarmEngine.h"
#include "core/DriverManager.h"
#include "core/ReportSink.h"
#include "core/TRQ3rdController.h"
#include "core/cache/CacheHelper.h"

// A finished reading: communication is restored, and the bytes go unchanged
// to the controller plug-in, the cache (under the decimal data_id) and out
// through the report seam (to the central server).
int DriverManager::SendSP(unsigned data_id, int type, const unsigned char* data, unsigned len, bool) {
    static const unsigned char kNone[1] = {0};
    if (!data) {
        data = kNone;
        len = 0;
    }
    {
        std::lock_guard<std::mutex> lk(poll_mutex);
        missed_polls[data_id] = 0;
    }
    if (SerialLine* line = LineOfDevice(data_id)) line->Touch(data_id);
    if (const DeviceRow* row = FindRow(data_id))
        Engine().CheckThreshold(data_id, (*row)->model, "comm_fail", "通信状态", 1.0f, 1);
    if (g3rdController) {
        auto bytes = std::make_shared<std::vector<unsigned char>>(data, data + len);
        auto self = shared_from_this();
        boost::asio::post(controller_frames_, [self, data_id, type, bytes] {
            self->NotifyControllerFrame(data_id, type, bytes);
        });
    }
    const std::string key = std::to_string(data_id);
    trq::PrintLine("DriverManager::SendSP send to cache server " + key + " len:" + std::to_string(len));
    Cache().SetCacheValue(key, reinterpret_cast<const char*>(data), len, 0);
    trq::PrintLine("DriverManager save cache pass");
    if (auto reports = Reports()) reports->ReportReading(data_id, data, len);
    return 1;
}

void DriverManager::NotifyControllerFrame(unsigned data_id, int type,
                                          const std::shared_ptr<std::vector<unsigned char>>& bytes) {
    if (TRQ3rdController* controller = g3rdController)
        controller->OnDeviceData(data_id, 2, type, bytes->data(), static_cast<int>(bytes->size()));
}

// Five missed polls in a row: communication counts as failed.
void DriverManager::ReportCommFail(unsigned data_id) {
    if (const DeviceRow* row = FindRow(data_id))
        Engine().CheckThreshold(data_id, (*row)->model, "comm_fail", "", 0.0f, 1);
}

void DriverManager::CheckThresholdWork(std::function<void()> job) {
    if (!job) return;
    boost::asio::post(*work_context, [job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            trq::PrintLine("device job failed: " + std::string(e.what()));
        }
    });
}
