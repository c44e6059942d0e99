// The object the controller plug-in returns from "create". The system calls
// its three operations by position and never deletes it.
#pragma once

#include <cstdint>
#include <string>

class TRQ3rdController {
  public:
    // 0: kind 2 with every device report (result ignored); kind 0 with DI
    // states (a result of 0 stops that DI/AI delivery).
    virtual int OnDeviceData(unsigned data_id, int kind, int type, const void* data, int len) = 0;
    // 1: box actions from the RPC service, always with data_id 0.
    virtual int DeviceIoControl(int64_t data_id, int action, const std::string& parameter) = 0;
    // 2: called once by start-up, right after "create".
    virtual void Start() = 0;

  protected:
    TRQ3rdController() = default;
    TRQ3rdController(const TRQ3rdController&) = default;
    TRQ3rdController& operator=(const TRQ3rdController&) = default;
    ~TRQ3rdController() = default;
};
