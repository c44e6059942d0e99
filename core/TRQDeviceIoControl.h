// The interface the controller plug-in receives from "create": each operation
// stands for the device manager's operation of the same name. The order is
// part of the binary contract with the separately built plug-in.
//
// No virtual destructor: the plug-in holds it through a std::shared_ptr made
// from the implementing object's own shared pointer, which knows the type.
#pragma once

#include <string>

class TRQDeviceIoControl {
  public:
    // 0
    virtual int DeviceIoControlWait(unsigned data_id, int action, std::string parameter, int polls) = 0;
    // 1
    virtual int DeviceIoControl(unsigned data_id, int code, const void* in, int in_len, void* out,
                                int out_len, int& ret) = 0;
    // 2
    virtual int SendSP(unsigned data_id, int type, const unsigned char* data, unsigned len, bool flag) = 0;
    // 3
    virtual void LockSpPort(unsigned data_id, bool action) = 0;
    // 4
    virtual int AddEventAlert(unsigned data_id, const std::string& signal_name,
                              const std::string& subject) = 0;
    // 5
    virtual int SaveDeviceHistory(unsigned data_id, const std::string& name, const unsigned char* data,
                                  unsigned len) = 0;
    // 6
    virtual int ReadDi(int channel) = 0;
    // 7
    virtual float ReadAi(int channel) = 0;
    // 8
    virtual int SendDoData(int channel, char value) = 0;
    // 9
    virtual int SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) = 0;
    // 10
    virtual int SaveCache(const std::string& key, const std::string& value, unsigned expiry) = 0;
    // 11
    virtual int GetCacheValue(const std::string& key, std::string& out) = 0;

  protected:
    TRQDeviceIoControl() = default;
    TRQDeviceIoControl(const TRQDeviceIoControl&) = default;
    TRQDeviceIoControl& operator=(const TRQDeviceIoControl&) = default;
    ~TRQDeviceIoControl() = default;
};
