// TRQVDevice: the base of every device object made by the device library's
// users (driver plug-ins, built-in drivers). It keeps the device's controller
// (weak), its identity, its serial parameters and the state the drivers share,
// and passes device calls on to the controller with the device's data_id.
//
// Binary contract: the virtual operations continue VDeviceInterface's eight in
// exactly the order declared here (destructor pair at 8 and 9, then Reset at
// 10 ... Get_SP_Value at 22); plug-ins built apart from the daemon depend on
// it. Never reorder, never insert.
//
// Controller calls: every helper first locks the weak controller pointer. When
// the controller is gone (or Init never ran) the helper does nothing and
// returns its failure value: 0 for the int helpers, -1 for ReadDi, -1.0 for
// ReadAi, and Get_SP_Value throws std::out_of_range("数据未就绪") as for a
// missing value.
//
// Channels: the device library counts DI and DO channels from 0 (as the board
// does); the controller counts them from 1, so ReadDi, ReadAi and SendDoData
// add 1 on the way.
//
// Threads: the device core calls one device's operations one at a time; the
// members below are not locked. A call on a serial line (RefreshStatus,
// process, Reset, DeviceIoControl of a serial device) runs on a call thread
// of that line, from its start to its end, and no other device call runs on
// that thread meanwhile. The thread has by default at least the stack the
// daemon's other threads get (8 MB, or the stack limit when higher) with a
// 1 MB guard below it (option device_call_stack may set it smaller). Only
// SendDelayData, SendData and SendParityData wait: they sleep the call's
// thread (a pause, the line's turn, the frame going out), so a lock the code
// holds across them stays held by that thread and keeps other lines' calls
// out, which wait on their own threads; no event loop stops. The call keeps
// the port's write claim from its first write to its end, so a frame sent in
// parts with pauses between them goes out whole: another writer of the port
// (a bridge, the central server) writes after the call. Once the manager
// stops, those slots return at once and write nothing more.
//
// Those three work only inside a call: called from a thread of the code's
// own, or after its call has ended, they write nothing and answer -1, and
// the daemon says so (at most once a minute for a device). What device code
// does wrong costs only its device: an exception out of a call is that
// device's missed answer; a call whose own code runs longer than its bound
// (option device_call_timeout, or the device's answer time-out and 2 s when
// longer) is given up, its line goes on without it, and the device is not
// called again until that code returns. The helpers below hold no reference
// to the controller across such a call: the manager closes the way to it
// (vdevice/ControllerSeat.h) before it goes.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/TRQController.h"
#include "core/VDeviceInterface.h"
#include "vdevice/TimeRecord.h"
#include "vdevice/VDeviceTypes.h"

class TRQVDevice : public VDeviceInterface, public std::enable_shared_from_this<TRQVDevice> {
public:
    TRQVDevice();
    TRQVDevice(const TRQVDevice&) = delete;
    TRQVDevice& operator=(const TRQVDevice&) = delete;

    // 8, 9
    virtual ~TRQVDevice();
    // 10: ends the device's round; the device is ready for a new poll. The
    // base has no exchange state (TRQSPDevice's clears its own).
    virtual void Reset();
    // 11: initialises this device as a child of parent (the parent's
    // controller, the child's own data_id and settings).
    virtual int InitV(TRQVDevice* parent, unsigned data_id, const Json::Value& settings);
    // 12: keeps the controller and data_id, reads the address and serial
    // parameters from settings["appSetting"] ("addr", "baud", "parity",
    // "stop_bits", "char_size"; numbers or decimal texts; a value out of
    // range, or a baud no serial port takes, leaves the member as it was),
    // then calls InitSetting (last). Called once, before anything but DeviceType.
    virtual int Init(std::weak_ptr<TRQController> controller, unsigned data_id, const Json::Value& settings);
    // 13: the base part of the settings; overrides run it last. Returns 1.
    virtual int InitSetting(const Json::Value& settings);
    // 14: whether model is this device's model text.
    virtual bool IsSupportDevice(const std::string& model) const;
    // 15, 16: composite devices override these; the base has no children.
    virtual std::shared_ptr<TRQVDevice> GetChildVDevice(unsigned data_id);
    virtual std::vector<std::shared_ptr<TRQVDevice>> GetAllChildVDevices();
    // 17 to 22: the controller's operations of the same names, for this device.
    virtual int SendSP(int type, const unsigned char* data, unsigned len, bool flag);
    virtual int SendDelayData(int value);             // a pause of value x 500 us on the port
    virtual int SendDoData(int channel, char value);  // channel from 0
    virtual int ReadDi(int channel);                  // channel from 0
    virtual float ReadAi(int channel);                // channel from 0
    virtual float Get_SP_Value(unsigned data_id, const std::string& key);

    // Non-virtual helpers, passed on to the controller.
    int CheckThreshold(const std::string& key, const std::string& label, float value, int signal_index);
    int DoBatchCheckThreshold(const std::vector<rule_value>& batch);
    void CheckThresholdWork(std::function<void()> job);
    int SaveDeviceHistory(const unsigned char* data, unsigned len);
    int SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry);
    int SaveCache(const std::string& key, const std::string& value, unsigned expiry);
    int GetCacheValue(const std::string& key, std::string& out);  // not 0 when found
    int GetCacheInt(const std::string& key, int& out);            // not 0 when found

    // The controller, or null when it is gone.
    std::shared_ptr<TRQController> Controller() const { return controller.lock(); }

protected:
    std::weak_ptr<TRQController> controller;
    // Shared by the drivers; the library itself never reads the flags, so
    // their meaning is the driver's.
    bool has_data = false;
    std::int64_t last_update = 0;  // whole seconds since the epoch
    bool first_round_flag = false;
    bool second_round_flag = false;
    bool alarm_flag = false;
    std::vector<rule_value> rules;        // pending threshold inputs
    std::map<std::string, int> levels;    // per-signal alarm level
    std::map<std::string, float> values;  // per-signal value
    unsigned char address = 1;
    int baud = 9600;
    int char_size = 8;
    int stop_bits = 1;
    int parity = 0;  // 1 even, 2 odd, other none
};
