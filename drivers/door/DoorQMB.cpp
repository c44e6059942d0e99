/*
 * Drives the door controller as a state machine: RefreshStatus sends a poll in state 0, process
 * gathers the answer in recv_buffer, and HandleBuffer passes it to the handler of the current
 * state. A handler keeps the exchange going by returning 1, or ends the round, which reports
 * DoorStatusRecord. After a poll, waiting events come first; otherwise poll_counter picks the
 * clock, the user list or the pending user changes. Requests set state before they send, so that
 * the answer meets the right handler. OpenDoor shares the line with polling through busy,
 * suspended and last_activity.
 */
#include "drivers/door/DoorQMB.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <limits>

#include "base/PrintLine.h"
#include "db/DatabaseHelper.h"
#include "vdevice/JsonInt.h"
#include "vdevice/TimeRecord.h"

namespace {

constexpr const char* kDoorEventAction = "开关门记录";
constexpr auto kSuspension = std::chrono::seconds(2);
// An exchange silent for this long counts as stalled, and RefreshStatus polls again although busy
// is still set.
constexpr auto kBusyWindow = std::chrono::seconds(5);
constexpr auto kMissMemory = std::chrono::seconds(60);
constexpr unsigned kCardCacheExpiry = 60;

// A channel setting counts from 1; 0 and negative values stay as they are. A
// number past 32 bits names no channel (cut, it would name another one).
void ReadChannel(const Json::Value& app, const char* key, int& channel) {
    // When the setting cannot be read, channel keeps its value, so the default -1 still means that
    // no channel is configured. A setting of 3 gives channel 2.
    std::int64_t n = 0;
    if (!vdevice::ReadIntSetting(app, key, n)) return;
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) n = -1;
    channel = static_cast<int>(n > 0 ? n - 1 : n);
}

}  // namespace

DoorQMB::DoorQMB(DatabaseHelper& database) : db(database) {
    device_type = "doorqmb";
    baud = 9600;
}

DoorQMB::~DoorQMB() = default;

boost::posix_time::ptime DoorQMB::Now() const {
    return local_clock ? local_clock() : boost::posix_time::second_clock::local_time();
}

// ---- settings and cached state ----

int DoorQMB::InitSetting(const Json::Value& settings) {
    // The report starts with data_id, low byte first: 258 is stored as 02 01 00 00. Bytes 4 and 5
    // hold 0xFF until a contact reading or a cached record replaces them.
    for (int i = 0; i < 4; ++i) DoorStatusRecord[i] = static_cast<unsigned char>(data_id >> (8 * i));
    DoorStatusRecord[4] = 0xFF;
    DoorStatusRecord[5] = 0xFF;
    status_key = std::to_string(data_id) + ":door_status";
    const Json::Value& app = settings.isObject() ? settings["appSetting"] : Json::Value::nullSingleton();
    if (app.isObject()) {
        // The address is one byte on the line: a larger number names no door
        // (cut, it would poll another one).
        int n = 0;
        if (vdevice::ReadIntSetting(app, "doorId", 0, 255, n)) door_address = static_cast<unsigned char>(n);
        ReadChannel(app, "diId", contact_channel);
        ReadChannel(app, "doId", relay_channel);
        std::string cached;
        // A cached record of another size is ignored, since the copy below takes exactly
        // kStatusSize bytes. door_open must be restored here, or the first contact reading after a
        // start could be stored as a door change that did not happen.
        if (GetCacheValue(std::to_string(data_id), cached) && cached.size() == kStatusSize) {
            std::memcpy(DoorStatusRecord, cached.data(), kStatusSize);
            door_open = DoorStatusRecord[4] != 0;
        } else {
            door_open = db.GetDoorOpenStatus(data_id) == 1;
        }
    }
    return TRQSPDevice::InitSetting(settings);
}

int DoorQMB::LoadFromBuffer(const char* data, int len) {
    // Only a complete status record is taken; anything else returns 0 and leaves the state
    // untouched.
    if (len != static_cast<int>(kStatusSize) || !data) return 0;
    std::memcpy(DoorStatusRecord, data, kStatusSize);
    has_data = true;
    last_update = std::time(nullptr);
    return 1;
}

// ---- frames ----

void DoorQMB::SendMark(unsigned char byte) {
    SendParityData(&byte, 1, ParityMark);
}

void DoorQMB::SendSpace(const unsigned char* data, std::size_t len) {
    SendParityData(data, static_cast<unsigned>(len), ParitySpace);
}

void DoorQMB::Pause() {
    SendDelayData(pause);
}

// Only the address goes out with mark parity; header and data follow with space parity, with a
// pause between the parts. The data must already carry its own check byte, because none is added
// here.
void DoorQMB::SendCommand(qmb::Command c, const unsigned char* data, std::size_t len) {
    frame_header = qmb::BuildHeader(c);
    SendMark(door_address);
    Pause();
    SendSpace(frame_header.data(), frame_header.size());
    Pause();
    SendSpace(data, len);
}

// The selector goes out twice as the data part: 0x00 asks for events and 0x01 for the user list.
// The single acknowledgement byte after it belongs to the request.
void DoorQMB::SendListRequest(unsigned char which) {
    const unsigned char data[2] = {which, which};
    SendCommand(qmb::Command::kGetInf, data, sizeof data);
    Pause();
    SendSpace(&qmb::kAck, 1);
}

void DoorQMB::RequestEvents() {
    state = 12;
    SendListRequest(0x00);
}

void DoorQMB::SendClock() {
    state = 16;
    const auto data = qmb::BuildClockData(Now());
    SendCommand(qmb::Command::kSTimer, data.data(), data.size());
}

// Asks for the next record by sending both acknowledgement bytes; SendAckDone sends just the first
// one to close the transfer.
void DoorQMB::SendAckMore() {
    SendSpace(acknowledgement, 2);
    Pause();
}

void DoorQMB::SendAckDone() {
    SendSpace(acknowledgement, 1);
    Pause();
}

// ---- polling ----

void DoorQMB::ReadContact() {
    if (contact_channel >= 0) {
        const int contact = ReadDi(contact_channel);
        DoorStatusRecord[4] = static_cast<unsigned char>(contact);
        RecordDoorChange(contact);
    }
    DoorStatusRecord[5] = 0;
}

int DoorQMB::RefreshStatus() {
    // The contact is read before the early returns below, so door changes are recorded even while
    // the line is suspended or busy.
    ReadContact();
    const auto now = trq::MonotonicNow();
    if (suspended) {
        if (now - suspended_at < kSuspension) return 0;
        // The suspension ends on its own, so the driver is not left deaf.
        suspended = false;
    }
    if (busy && now - last_activity < kBusyWindow) return 0;
    TRQSPDevice::RefreshStatus();
    // The next byte received must go to OnPollAnswer, whatever state a stalled exchange left
    // behind.
    state = 0;
    last_activity = now;
    // The port goes to the door's rate (9600 unless its row names another);
    // nothing else sets it, and an open port at that rate is left as it is.
    OpenPort();
    SendMark(door_address);
    Pause();
    const unsigned char poll = 0x00;
    SendSpace(&poll, 1);
    return 1;
}

int DoorQMB::process(unsigned char* data, unsigned len) {
    TRQSPDevice::process(data, len);
    last_activity = trq::MonotonicNow();
    // Bytes that arrive after the line was given up belong to the abandoned exchange and are
    // dropped.
    if (suspended) {
        recv_len = 0;
        return 1;
    }
    // A chunk that would overrun the buffer ends the round before anything is copied.
    if (recv_len + len > kReceiveBufferSize) return EndRound();
    if (len > 0) std::memcpy(recv_buffer + recv_len, data, len);
    recv_len += len;
    return HandleBuffer();
}

int DoorQMB::HandleBuffer() {
    // Each state takes its answer once enough bytes are in; until then the
    // bytes wait for the next chunk.
    struct Step {
        unsigned need;
        int (DoorQMB::*take)();
    };
    // Maps each state to the bytes it needs and its handler. If state 12 receives 4 bytes and then
    // 3, the first call just returns 1 and the second runs OnEventCount. States 1 and 10 need one
    // byte because a refusal can be that short; their handlers wait for the full 3 bytes
    // themselves.
    static const std::map<int, Step> kSteps = {
        {0, {1, &DoorQMB::OnPollAnswer}},   {1, {1, &DoorQMB::OnOpenAnswer}},
        {10, {1, &DoorQMB::OnSyncAnswer}},  {12, {7, &DoorQMB::OnEventCount}},
        {13, {6, &DoorQMB::OnEventRecord}}, {14, {7, &DoorQMB::OnUserCount}},
        {15, {33, &DoorQMB::OnUserRecord}}, {16, {3, &DoorQMB::OnClockAnswer}},
    };
    const auto step = kSteps.find(state);
    if (step == kSteps.end()) return EndRound();
    if (recv_len < step->second.need) return 1;
    return (this->*step->second.take)();
}

// The whole buffer is emptied, including bytes beyond len, so the caller must copy out everything
// it needs in one call.
void DoorQMB::TakeAnswer(unsigned char* out, std::size_t len) {
    std::memcpy(out, recv_buffer, len);
    recv_len = 0;
}

int DoorQMB::EndRound() {
    RoundDone();
    return 0;
}

void DoorQMB::RoundDone() {
    const ttime stamp = get_ttime(Now());
    // The time stamp fills the report from byte 6, so it may take at most 7 of the 13 bytes.
    std::memcpy(DoorStatusRecord + 6, stamp.data(), stamp.size());
    SendSP(kStatusReportType, DoorStatusRecord, kStatusSize, false);
    Reset();
}

int DoorQMB::OnPollAnswer() {
    unsigned char answer = 0;
    TakeAnswer(&answer, 1);
    // This bit means that events are waiting. They are fetched before any other work, and
    // poll_counter does not advance in such a round.
    if (answer & 0x02) {
        RequestEvents();
        return 1;
    }
    const int c = poll_counter++;
    // Count 0 sets the clock at the first quiet poll, counts 12, 24 and so on read the user list,
    // and count 360 sets the clock again. The counter then restarts at 1 rather than 0, so the
    // clock is not sent twice in a row.
    if (c % 12 == 0 && c % 360 == 0) {
        SendClock();
        if (poll_counter > 360) poll_counter = 1;
        return 1;
    }
    if (c % 12 == 0) {
        RequestUserList();
        return 1;
    }
    return SyncUsers();
}

int DoorQMB::OnOpenAnswer() {
    // A refusal is decided from the first byte alone. The buffer is left as it is until all 3
    // bytes are in, because the next chunk is appended to it.
    if (recv_buffer[0] != qmb::kAck) {
        open_result = 2;
        return EndRound();
    }
    if (recv_len < 3) return 1;
    open_result = (recv_buffer[1] == qmb::kAck && recv_buffer[2] == qmb::kAck) ? 1 : 2;
    return EndRound();
}

int DoorQMB::OnClockAnswer() {
    unsigned char a[3];
    TakeAnswer(a, 3);
    if (a[0] == qmb::kAck && a[1] == qmb::kAck && a[2] == qmb::kAck) {
        RequestUserList();
        return 1;
    }
    return EndRound();
}

// ---- events ----

int DoorQMB::OnEventCount() {
    unsigned char a[7];
    TakeAnswer(a, 7);
    // Without a valid event header the round is not wasted: it goes on with the pending user
    // changes.
    if (a[0] != qmb::kAck || a[1] != qmb::kAck || a[2] != 0x06 || a[3] != 0x06) return SyncUsers();
    events_left = static_cast<int>(qmb::GetBe(a + 4, 2));
    SendAckMore();
    state = 13;
    return 1;
}

int DoorQMB::OnEventRecord() {
    unsigned char rec[qmb::kEventRecordSize];
    TakeAnswer(rec, sizeof rec);
    if (qmb::IsDateRecord(rec)) {
        event_date = std::tm{};
        // The year byte counts from 2000 and is raised to at least 2017: 24 gives 2024, while 10
        // gives 2017. A date record applies to the events after it and does not lower events_left.
        event_date.tm_year = std::max(2000 + rec[3], 2017) - 1900;
        event_date.tm_mon = rec[4] - 1;
        event_date.tm_mday = rec[5];
        SendAckMore();
        return 1;
    }
    StoreEvent(rec);
    if (--events_left > 0) {
        SendAckMore();
        return 1;
    }
    state = 0;
    busy = false;
    // The map lives for one batch of events, so the next batch sees changed card owners.
    card_map.clear();
    SendAckDone();
    return EndRound();
}

void DoorQMB::StoreEvent(const unsigned char* rec) {
    using namespace boost::posix_time;
    ptime when;
    try {
        // Before any date record the unit's own date stands in, so the event is not lost.
        const auto day = event_date.tm_year == 0
                             ? Now().date()
                             : boost::gregorian::date(static_cast<unsigned short>(event_date.tm_year + 1900),
                                                      static_cast<unsigned short>(event_date.tm_mon + 1),
                                                      static_cast<unsigned short>(event_date.tm_mday));
        // Checked by hand because ptime does not reject such a time: 25:00 would silently become
        // 01:00 of the next day.
        if (rec[4] > 23 || rec[5] > 59) return;
        when = ptime(day, hours(rec[4]) + minutes(rec[5]));
    } catch (const std::exception&) {
        return;  // no valid date: the record counts, nothing is stored
    }
    const qmb::EventMeaning m = qmb::DescribeEvent(rec[0], rec[1]);
    if (!m.with_card) {
        // Such a record's card field is a sub-code, never a user's card.
        if (m.stored) SaveDoorRecord(0, "", m.action, m.desc, when);
        return;
    }
    // The record carries three card bytes: 00 30 39 is 12345, stored as "0000012345".
    const std::string card = qmb::CardText(qmb::GetBe(rec + 1, 3));
    SaveDoorRecord(LookUpUser(card), card, m.action, m.desc, when);
}

// Tries the batch's own map, then the shared cache, then the database unless the card was missed
// within the last minute. The result 0 means no known user, and it is remembered like any other.
std::uint32_t DoorQMB::LookUpUser(const std::string& card_text) {
    const auto known = card_map.find(card_text);
    if (known != card_map.end()) return known->second;
    const std::string key = "cardno_" + card_text;
    int cached = 0;
    std::uint32_t id = 0;
    const auto now = trq::MonotonicNow();
    const auto miss = card_misses.find(card_text);
    if (GetCacheInt(key, cached)) {
        id = static_cast<std::uint32_t>(cached);
    } else if (miss == card_misses.end() || now - miss->second >= kMissMemory) {
        // A card without a user costs the database layer's retries; remember the miss for a minute.
        const auto user = db.GetUserByAccessId(card_text);
        id = user ? user->id : 0;
        SaveCache(key, reinterpret_cast<const char*>(&id), 4, kCardCacheExpiry);
        // Expired misses are removed whenever the database is asked, which keeps the map from
        // growing with every unknown card ever shown.
        for (auto it = card_misses.begin(); it != card_misses.end();)
            it = now - it->second >= kMissMemory ? card_misses.erase(it) : std::next(it);
        if (!user) card_misses[card_text] = now;
    }
    card_map[card_text] = id;
    return id;
}

void DoorQMB::SaveDoorRecord(std::uint32_t user, const std::string& card, const std::string& action,
                             const std::string& desc, const boost::posix_time::ptime& when) {
    door_record r;
    r.data_id = data_id;
    r.user_id = user;
    r.card_no = card;
    r.action = action;
    r.desc = desc;
    r.added_datetime = when;
    db.SaveObject(r);
}

// Stores only changes: the readings 1, 1, 0 on a closed door give one opening and one closing
// record. Any value other than 1 counts as closed.
void DoorQMB::RecordDoorChange(int contact) {
    if (contact == 1 && !door_open) {
        SaveDoorRecord(0, "", kDoorEventAction, "开启", Now());
        door_open = true;
    } else if (contact != 1 && door_open) {
        SaveDoorRecord(0, "", kDoorEventAction, "关闭", Now());
        door_open = false;
    }
}

// ---- commands ----

int DoorQMB::DeviceIoControl(int action, const void* in, int in_len, void* out, int out_len, int& ret) {
    ret = 0;
    switch (action) {
        case 1:
            return OpenDoor(out, out_len, ret);
        case 2:
            if (!out || out_len < 4) return 1;
            std::memcpy(out, &open_result, 4);
            ret = 4;
            return 0;
        case 4:
            PulseRelay();
            return 0;
        case 320: {
            const std::string text =
                (in && in_len > 0) ? std::string(static_cast<const char*>(in), in_len) : "";
            trq::PrintLine(" doId ", text, " out ", relay_channel);
            // Only the start of the text is compared, so longer texts with this prefix pulse the
            // relay too.
            if (text.compare(0, 9, "801500800") == 0) PulseRelay();
            return 0;
        }
        default:
            return 0;
    }
}

// Answers 1 when the open command was sent and 2 when the line was given up. After a 2 the caller
// must ask again; busy is then clear, so unless another exchange has begun, the command goes out.
// The final outcome comes later through action 2, where 0 means no answer yet.
int DoorQMB::OpenDoor(void* out, int out_len, int& ret) {
    int answer = 1;
    if (busy) {
        // An exchange is in progress: give the line up for a moment instead.
        busy = false;
        ClosePort();
        suspended = true;
        suspended_at = trq::MonotonicNow();
        answer = 2;
    } else {
        suspended = false;
        OpenPort();
        busy = true;
        state = 1;
        recv_len = 0;
        open_result = 0;
        last_activity = trq::MonotonicNow();
        const unsigned char data[2] = {0x00, 0x00};
        SendCommand(qmb::Command::kOpDoor, data, sizeof data);
    }
    if (out && out_len >= 4) {
        std::memcpy(out, &answer, 4);
        ret = 4;
    }
    return 0;
}

void DoorQMB::PulseRelay() {
    if (relay_channel < 0) return;
    SendDoData(relay_channel, '1');
    SendDelayData(3000);
    SendDoData(relay_channel, '0');
}

void DoorQMB::OnDiChange() {
    if (contact_channel < 0) return;
    const int contact = ReadDi(contact_channel);
    DoorStatusRecord[4] = static_cast<unsigned char>(contact);
    if (contact == 0 || contact == 1) RecordDoorChange(contact);
    CheckThreshold("door_open_status", "开门状态", static_cast<float>(DoorStatusRecord[4]), 1);
    std::vector<rule_value> batch;
    batch.reserve(rules.capacity());
    // The swap leaves rules empty but with its capacity, and the batch is handed on as a whole.
    batch.swap(rules);
    // The shared pointer held by the task keeps the device alive until the check has run. Without
    // a living owner the batch is dropped.
    auto self = std::static_pointer_cast<DoorQMB>(weak_from_this().lock());
    if (self) CheckThresholdWork([self, batch] { self->DoBatchCheckThreshold(batch); });
    SaveCache(status_key, reinterpret_cast<const char*>(DoorStatusRecord), kStatusSize, 0);
}
