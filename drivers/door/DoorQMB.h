// DoorQMB: one QMB door-access controller on a nine-bit multidrop serial line
// (the address byte with mark parity, the rest with space parity). It polls
// the controller, reads its stored events into door_record, sets its clock,
// opens the door on request, pulses the door relay, reports the door state
// (type 5001, 13 bytes) and keeps the controller's card list in step with the
// door_user rows of the database.
//
// Threads: no lock of its own. RefreshStatus, process, DeviceIoControl and
// OnDiChange of one device must not overlap; the device manager runs them one
// at a time (on its strand or the port's receive path). The database calls
// take DatabaseHelper's own locks and may pause on its retries.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "base/Clock.h"
#include "db/Records.h"
#include "drivers/door/QmbFrame.h"
#include "vdevice/TRQSPDevice.h"

class DatabaseHelper;

class DoorQMB : public TRQSPDevice {
  public:
    static constexpr int kStatusReportType = 5001;
    static constexpr unsigned kStatusSize = 13;

    // Every database access goes through db (the daemon passes its shared
    // instance); it must outlive the device.
    explicit DoorQMB(DatabaseHelper& db);
    ~DoorQMB() override;

    int InitSetting(const Json::Value& settings) override;
    int LoadFromBuffer(const char* data, int len) override;
    int RefreshStatus() override;
    int process(unsigned char* data, unsigned len) override;
    void RoundDone() override;
    // 1 open the door, 2 result of the last open, 4 pulse the relay, 320 a
    // device command text; others do nothing. Always 0, except action 2 with
    // no room for its 4-byte answer (1).
    int DeviceIoControl(int action, const void* in, int in_len, void* out, int out_len, int& ret) override;

    // A change of the door contact; nothing in the daemon calls it.
    void OnDiChange();

    // The local wall clock (second resolution) for stored and sent times.
    using LocalClock = std::function<boost::posix_time::ptime()>;
    void SetLocalClock(LocalClock clock) { local_clock = std::move(clock); }

  protected:
    // Poll steps.
    void RequestEvents();
    void RequestUserList();
    // User synchronisation. SyncUsers and the answer handlers return what
    // process returns: 1 while the exchange goes on, 0 when the round ended.
    int SyncUsers();
    int SendCurrentUser();
    void SendDeleteCard(std::uint32_t card);
    void CommitCurrentUser();

  private:
    using UserRow = boost::shared_ptr<door_user_view>;

    // Frames.
    void SendMark(unsigned char byte);
    void SendSpace(const unsigned char* data, std::size_t len);
    void Pause();
    void SendCommand(qmb::Command c, const unsigned char* data, std::size_t len);
    void SendListRequest(unsigned char which);
    void SendClock();
    void SendAckMore();
    void SendAckDone();

    // Receive states.
    int HandleBuffer();
    int OnPollAnswer();
    int OnOpenAnswer();
    int OnEventCount();
    int OnEventRecord();
    int OnClockAnswer();
    int OnSyncAnswer();
    int OnUserCount();
    int OnUserRecord();
    int FinishUserList();
    int EndRound();
    // Copies the answer out and empties the receive buffer.
    void TakeAnswer(unsigned char* out, std::size_t len);

    // Events and door state.
    void StoreEvent(const unsigned char* rec);
    std::uint32_t LookUpUser(const std::string& card_text);
    void RecordDoorChange(int contact);
    void SaveDoorRecord(std::uint32_t user, const std::string& card, const std::string& action,
                        const std::string& desc, const boost::posix_time::ptime& when);
    void ReadContact();
    void PulseRelay();
    int OpenDoor(void* out, int out_len, int& ret);

    // Users.
    bool SendNextPending();
    void SendAddUser(std::uint32_t card, const UserRow& user);

    boost::posix_time::ptime Now() const;

    DatabaseHelper& db;
    LocalClock local_clock;

    int pause = 150;
    qmb::Header frame_header{};
    unsigned char door_address = 0;
    int relay_channel = -1;    // from 0; negative: no relay
    int contact_channel = -1;  // from 0; negative: no contact
    int events_left = 0;
    int controller_user_count = 0;
    int downloaded_user_count = -1;
    int state = 0;
    int open_result = 0;
    int poll_counter = 0;
    bool door_open = false;
    unsigned char DoorStatusRecord[kStatusSize] = {};
    std::deque<UserRow> pending_users;
    std::deque<UserRow> downloaded_users;
    UserRow current_user;
    std::map<std::string, std::uint32_t> card_map;
    bool suspended = false;
    trq::MonoClock::time_point suspended_at{};
    std::tm event_date{};  // tm_year 0: no date record yet
    std::deque<std::uint32_t> cards_to_delete;
    std::string status_key;
    const unsigned char acknowledgement[2] = {qmb::kAck, qmb::kAckMore};

    // Monotonic time of the last poll, open request or received chunk: the
    // busy window is measured from it.
    trq::MonoClock::time_point last_activity{};
    // Cards that had no user, with the time of the lookup; such a card is not
    // looked up again for a minute.
    std::map<std::string, trq::MonoClock::time_point> card_misses;
};
