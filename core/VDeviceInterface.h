// Root of every device object, whoever built it: the device library, a driver
// plug-in or a built-in driver. Plug-ins are compiled apart from the daemon and
// the daemon reaches their devices only through virtual calls, so the order of
// the virtual operations below is part of the binary contract and must never
// change. The default bodies live in libvdevice (one copy for the daemon and
// every plug-in).
//
// No virtual destructor: objects are destroyed through TRQVDevice's. The
// interface adds no lock; a device guards its own state.
#pragma once

#include <string>

class VDeviceInterface {
  public:
    // 0: the device's current value of key; throws std::out_of_range
    // ("数据未就绪") when the device holds none.
    virtual float Get_Value(unsigned data_id, const std::string& key) const;
    // 1: hands the text's bytes (all of them, NULs included) to LoadFromBuffer.
    virtual int LoadFromCache(const std::string& value);
    // 2
    virtual int LoadFromBuffer(const char* data, int len) = 0;
    // 3
    virtual unsigned DataId() const;
    // 4: the driver's model text; the same before and after Init.
    virtual const std::string& DeviceType() const;
    // 5: -2 (not supported) unless overridden. What a device hands out
    // through its output (such as a pointer to its value object, action 803)
    // stays the device's own: callers read or copy it while they hold the
    // device's lock and never free it.
    virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& ret);
    // 6
    virtual void RoundDone();
    // 7
    virtual bool UseControllerDb();

  protected:
    VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = default;
    VDeviceInterface& operator=(const VDeviceInterface&) = default;
    ~VDeviceInterface() = default;

    unsigned data_id = 0;
    std::string device_type;
    bool use_controller_db = false;
};
