// Default bodies of the controller interface, compiled into the device
// library so that the daemon and every plug-in share one copy of them.
#include "core/TRQController.h"

#include <stdexcept>

namespace {
// Being [[noreturn]], this lets the value-returning readers below end without a return statement.
[[noreturn]] void NoData() {
    throw std::out_of_range("数据未就绪");
}
}  // namespace

// The default looks at none of its arguments, so a caller cannot tell its 0 from a 0 that an
// override worked out.
int TRQController::DoCheckThreshold(unsigned, const std::string&, float, int) {
    return 0;
}
int TRQController::DoBatchCheckThreshold(unsigned, const std::vector<rule_value>&) {
    return 0;
}
int TRQController::SaveDeviceHistory(unsigned, const std::string&, const unsigned char*, unsigned) {
    return 0;
}
void TRQController::SetDeviceThreshold(unsigned, const std::string&, const std::string&, int,
                                       const std::string&, const std::string&, float) {}
void TRQController::SetAlarmIdBDelay(unsigned, const std::string&, float) {}
void TRQController::SetAlarmIdEDelay(unsigned, const std::string&, float) {}
int TRQController::OpenPort(unsigned, int, int, int) {
    return 0;
}
int TRQController::ClosePort(unsigned) {
    return 0;
}

// While slot 13 keeps its default this returns that default's 0, exactly as
// if slot 13 had not been called.
int TRQController::SendData(unsigned data_id, const unsigned char* data, unsigned len) {
    // The call is virtual: an implementation that overrides only SendParityData also receives the
    // bytes sent through SendData, with ParityNone.
    return SendParityData(data_id, data, len, ParityNone);
}

int TRQController::SendDelayData(unsigned, int) {
    return 0;
}
int TRQController::SendParityData(unsigned, const unsigned char*, unsigned, EnumParity) {
    return 0;
}
void TRQController::ReservedPortHook() {}
int TRQController::SendDoData(int, char) {
    return 0;
}
// A returned number could pass for a real reading, so the three readers report missing data by
// throwing; callers must be ready to catch std::out_of_range.
int TRQController::ReadDi(int) {
    NoData();
}
float TRQController::ReadAi(int) {
    NoData();
}
float TRQController::Get_SP_Value(unsigned, const std::string&) {
    NoData();
}
int TRQController::SendSP(unsigned, int, const unsigned char*, unsigned, bool) {
    return 0;
}
int TRQController::SaveCache(const std::string&, const char*, unsigned, unsigned) {
    return 0;
}
int TRQController::SaveCache(const std::string&, const std::string&, unsigned) {
    return 0;
}
// The text is left as the caller passed it, so only the result tells that nothing was fetched.
int TRQController::GetCacheValue(const std::string&, std::string&) {
    return 0;
}
int TRQController::GetCacheInt(const std::string&, int&) {
    return 0;
}
void TRQController::ReservedVarArgHook(...) {}
// The job is destroyed without being run, so a caller must not wait for its effects unless this
// slot is overridden.
void TRQController::CheckThresholdWork(std::function<void()>) {}
// The socket slots answer -1 where the port slots answer 0, so a test for a negative result
// notices only the missing socket support.
int TRQController::StartSocket(unsigned, std::string, unsigned short) {
    return -1;
}
int TRQController::CloseSocket(unsigned, int) {
    return -1;
}
int TRQController::SendSocketData(unsigned, int, const unsigned char*, unsigned) {
    return -1;
}
int TRQController::SendSocketData(unsigned, int, const std::vector<boost::asio::const_buffer>&) {
    return -1;
}
int TRQController::ReservedSocketHook() {
    return -1;
}
