// The user synchronisation of DoorQMB: receive states 10 (ADDLST or DELLST
// answer), 14 (user count) and 15 (user records).
#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/PrintLine.h"
#include "db/DatabaseHelper.h"
#include "drivers/door/DoorQMB.h"

namespace {

const std::string kToDownload = "待下发";
const std::string kDownloaded = "已下发";
const std::string kToDelete = "待删除";

void LogSkipped(unsigned data_id, const boost::shared_ptr<door_user_view>& user, const char* why) {
    trq::PrintLine("DoorQMB data_id:", data_id, " door_user:", user->id, " card_no:", user->card_no,
                   " skipped: ", why);
}

}  // namespace

void DoorQMB::RequestUserList() {
    state = 14;
    SendListRequest(0x01);
}

int DoorQMB::SyncUsers() {
    auto rows = db.GetDoorUser(data_id, {kToDownload, kToDelete});
    pending_users.assign(rows.begin(), rows.end());
    // Deletions left over from a dropped exchange would take this exchange's
    // acknowledgements for theirs; the next user-list reading finds them again.
    cards_to_delete.clear();
    state = 10;
    return SendNextPending() ? 1 : EndRound();
}

bool DoorQMB::SendNextPending() {
    // A user that cannot be sent is skipped, so it never holds up the users after it.
    while (!pending_users.empty()) {
        current_user = pending_users.front();
        pending_users.pop_front();
        if (SendCurrentUser()) return true;
    }
    return false;
}

int DoorQMB::SendCurrentUser() {
    if (!current_user) return 0;
    const auto& status = current_user->status;
    if (status != kToDownload && status != kDownloaded && status != kToDelete) return 0;
    // A card text that is no card number is never sent: card 0 would be a real card.
    const auto card = qmb::ParseCard(current_user->card_no);
    if (!card) {
        LogSkipped(data_id, current_user, "not a card number");
        return 0;
    }
    if (status == kToDelete) {
        SendDeleteCard(*card);
        return 1;
    }
    if (current_user->expire_date.is_special()) {
        LogSkipped(data_id, current_user, "no expiry date");
        return 0;
    }
    SendAddUser(*card, current_user);
    return 1;
}

void DoorQMB::SendAddUser(std::uint32_t card, const UserRow& user) {
    const auto data = qmb::BuildUserRecord(card, user->user_id, user->expire_date);
    Pause();
    SendCommand(qmb::Command::kAddLst, data.data(), data.size());
}

void DoorQMB::SendDeleteCard(std::uint32_t card) {
    const auto data = qmb::BuildDeleteData(card);
    SendCommand(qmb::Command::kDelLst, data.data(), data.size());
}

void DoorQMB::CommitCurrentUser() {
    if (!current_user) return;
    const int id = static_cast<int>(current_user->id);
    if (current_user->status == kToDownload) {
        auto row = db.GetObject<door_user>(id);
        if (!row) return;
        row->status = kDownloaded;
        row->down_datetime = Now();
        db.UpdateObject(row);
    } else if (current_user->status == kToDelete) {
        db.EraseObject<door_user>(id);
    }
}

int DoorQMB::OnSyncAnswer() {
    // Refused: the exchange is dropped and the user retried later. The
    // controller did answer, so the round ends with its report instead of
    // waiting out the poll time-out and counting as a missed answer.
    if (recv_buffer[0] != qmb::kAck) return EndRound();
    if (recv_len < 3) return 1;
    if (recv_buffer[1] != qmb::kAck) return EndRound();
    recv_len = 0;
    if (cards_to_delete.empty()) {
        CommitCurrentUser();
        return SendNextPending() ? 1 : EndRound();
    }
    cards_to_delete.pop_front();
    if (cards_to_delete.empty()) return EndRound();
    SendDeleteCard(cards_to_delete.front());
    return 1;
}

int DoorQMB::OnUserCount() {
    unsigned char a[7];
    TakeAnswer(a, 7);
    if (a[0] != qmb::kAck || a[1] != qmb::kAck || a[2] != 0x20) return EndRound();
    cards_to_delete.clear();
    controller_user_count = static_cast<int>(qmb::GetBe(a + 4, 2));
    if (controller_user_count != downloaded_user_count) {
        auto rows = db.GetDoorUser(data_id, {kDownloaded});
        downloaded_users.assign(rows.begin(), rows.end());
        downloaded_user_count = static_cast<int>(downloaded_users.size());
        if (controller_user_count == downloaded_user_count) return EndRound();
        // An emptied controller has no records to send: go straight to downloading.
        if (controller_user_count == 0) return FinishUserList();
        SendAckMore();
        state = 15;
        return 1;
    }
    if (controller_user_count != 0) return SyncUsers();
    state = 10;
    auto rows = db.GetDoorUser(data_id, {kToDownload, kDownloaded});
    pending_users.assign(rows.begin(), rows.end());
    return SendNextPending() ? 1 : EndRound();
}

int DoorQMB::OnUserRecord() {
    unsigned char rec[qmb::kUserRecordSize];
    TakeAnswer(rec, sizeof rec);
    const std::uint32_t card = qmb::GetBe(rec + 1, 4);
    // Compared as numbers: "12345" and the controller's 0000012345 are one card.
    auto it = downloaded_users.begin();
    while (it != downloaded_users.end() && qmb::ParseCard((*it)->card_no) != card) ++it;
    if (it != downloaded_users.end()) {
        downloaded_users.erase(it);
    } else {
        cards_to_delete.push_back(card);
    }
    if (--controller_user_count > 0) {
        SendAckMore();
        return 1;
    }
    SendAckDone();
    return FinishUserList();
}

int DoorQMB::FinishUserList() {
    // Users marked downloaded that the controller did not list are sent again.
    pending_users = downloaded_users;
    state = 10;
    if (!cards_to_delete.empty()) {
        SendDeleteCard(cards_to_delete.front());
        return 1;
    }
    return SendNextPending() ? 1 : EndRound();
}
