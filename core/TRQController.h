// The call-back interface through which every device object reaches the
// system. Device libraries and plug-ins are compiled apart from the daemon and
// call these operations by their position in the table, so the order, the
// argument lists and the default bodies are fixed: never reorder, never remove
// a slot, never add one in between. Slots 2 to 4 are pure; every other slot
// has a default body (in libvdevice) that an implementation inherits for the
// slots it does not override.
//
// No virtual destructor: objects are never deleted through this interface.
// Devices hold it as std::weak_ptr<TRQController>. The slots run on the
// caller's thread; the interface itself adds no lock.
#pragma once

#include <boost/asio/buffer.hpp>
#include <functional>
#include <string>
#include <vector>

#include "vdevice/VDeviceTypes.h"

class TRQController {
  public:
    // 0: returns 0.
    virtual int DoCheckThreshold(unsigned data_id, const std::string& key, float value, int signal_index);
    // 1: returns 0.
    virtual int DoBatchCheckThreshold(unsigned data_id, const std::vector<rule_value>& rules);
    // 2
    virtual int AddAlert(unsigned data_id, int level, const std::string& signal_name,
                         const std::string& signal_id, const std::string& subject, int signal_index) = 0;
    // 3
    virtual int RestoreAlert(unsigned data_id, int level, const std::string& signal_id, int signal_index) = 0;
    // 4
    virtual int HasAlert(unsigned data_id, int level, const std::string& signal_id, int signal_index) = 0;
    // 5: returns 0.
    virtual int SaveDeviceHistory(unsigned data_id, const std::string& name, const unsigned char* data,
                                  unsigned len);
    // 6, 7, 8: do nothing.
    virtual void SetDeviceThreshold(unsigned data_id, const std::string& key, const std::string& type,
                                    int level, const std::string& signal_id, const std::string& msg,
                                    float value);
    virtual void SetAlarmIdBDelay(unsigned data_id, const std::string& signal_id, float seconds);
    virtual void SetAlarmIdEDelay(unsigned data_id, const std::string& signal_id, float seconds);
    // 9, 10: return 0.
    virtual int OpenPort(unsigned data_id, int baud, int char_size, int stop_bits);
    virtual int ClosePort(unsigned data_id);
    // 11: writes through slot 13 with parity 0 (none) and returns its result.
    virtual int SendData(unsigned data_id, const unsigned char* data, unsigned len);
    // 12: returns 0.
    virtual int SendDelayData(unsigned data_id, int value);
    // 13: returns 0.
    virtual int SendParityData(unsigned data_id, const unsigned char* data, unsigned len, EnumParity parity);
    // 14: reserved; does nothing.
    virtual void ReservedPortHook();
    // 15: returns 0.
    virtual int SendDoData(int channel, char value);
    // 16, 17, 18: throw std::out_of_range("数据未就绪").
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual float Get_SP_Value(unsigned data_id, const std::string& key);
    // 19: returns 0.
    virtual int SendSP(unsigned data_id, int type, const unsigned char* data, unsigned len, bool flag);
    // 20, 21, 22: return 0.
    virtual int SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry);
    virtual int SaveCache(const std::string& key, const std::string& value, unsigned expiry);
    virtual int GetCacheValue(const std::string& key, std::string& out);
    // 23: returns 0 and leaves out unchanged.
    virtual int GetCacheInt(const std::string& key, int& out);
    // 24: reserved; does nothing.
    virtual void ReservedVarArgHook(...);
    // 25: drops the job.
    virtual void CheckThresholdWork(std::function<void()> job);
    // 26 to 30: return -1.
    virtual int StartSocket(unsigned data_id, std::string host, unsigned short port);
    virtual int CloseSocket(unsigned data_id, int socket);
    virtual int SendSocketData(unsigned data_id, int socket, const unsigned char* data, unsigned len);
    virtual int SendSocketData(unsigned data_id, int socket,
                               const std::vector<boost::asio::const_buffer>& buffers);
    virtual int ReservedSocketHook();

  protected:
    TRQController() = default;
    TRQController(const TRQController&) = default;
    TRQController& operator=(const TRQController&) = default;
    ~TRQController() = default;
};
