/*
 * Passes each raise and end on to the controller, which it holds only weakly. Both methods work
 * alike: take a strong reference, forward the arguments unchanged and hand back the controller's
 * result.
 */
#include "alarm/engine/ControllerAlertSink.h"

#include "core/TRQController.h"

ControllerAlertSink::ControllerAlertSink(std::weak_ptr<TRQController> controller)
    : controller_(std::move(controller)) {}

int ControllerAlertSink::AddAlert(std::uint32_t data_id, int level, const std::string& signal_name,
                                  const std::string& signal_id, const std::string& subject,
                                  int signal_index) {
    // The strong reference keeps the controller alive until its AddAlert returns, even if the last
    // other owner lets go meanwhile.
    std::shared_ptr<TRQController> controller = controller_.lock();
    return controller ? controller->AddAlert(data_id, level, signal_name, signal_id, subject, signal_index)
                      : 0;
}

int ControllerAlertSink::RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                                      int signal_index) {
    std::shared_ptr<TRQController> controller = controller_.lock();
    return controller ? controller->RestoreAlert(data_id, level, signal_id, signal_index) : 0;
}
