/*
 * OnWrite drives a small state machine: a mark byte with the right address opens a frame,
 * OnFrameByte collects it, and OnCommand carries it out. GETINF switches to listing, where each
 * chunk is an acknowledgement that either fetches a record or ends the listing. Every reply passes
 * through Answer, where a scripted one can take its place after the command has already had its
 * effect.
 */
#include "tests/drivers/door/QmbSimulator.h"

#include <iterator>

namespace {

unsigned char XorOf(const unsigned char* p, std::size_t n) {
    unsigned char x = 0;
    while (n--) x ^= *p++;
    return x;
}

// The casts come before the shifts so that a top byte of 0x80 or more does not run into the sign
// bit of an int.
std::uint32_t Be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Data bytes that follow each command's header.
std::size_t DataLength(const std::string& name) {
    static const std::map<std::string, std::size_t> lengths = {
        {"GETINF", 3}, {"DELLST", 5}, {"OPDOOR", 2}, {"ADDLST", 33}, {"STIMER", 8}};
    // Zero stands for an unknown command and makes OnFrameByte reject the header.
    const auto it = lengths.find(name);
    return it == lengths.end() ? 0 : it->second;
}

const Bytes kDone = {0x26, 0x26, 0x26};

}  // namespace

// Builds the same layout ADDLST accepts: 0x55, the card high byte first, and at index 31 the XOR
// of all bytes before it. Card 258 gives 55 00 00 01 02 and the check byte 56.
void QmbSimulator::AddUser(std::uint32_t card) {
    Bytes rec(33, 0);
    rec[0] = 0x55;
    for (int i = 0; i < 4; ++i) rec[1 + i] = static_cast<unsigned char>(card >> (24 - 8 * i));
    rec[31] = XorOf(rec.data(), 31);
    users[card] = rec;
}

void QmbSimulator::OnWrite(const unsigned char* data, unsigned len, int parity) {
    if (parity != 3 && parity != 4) {
        seen.push_back("BAD parity");
        return;
    }
    if (parity == 4 && (mode_ == Mode::kEvents || mode_ == Mode::kUsers)) {
        // While listing, each acknowledgement arrives on its own, set apart by a pause.
        OnAck(len == 2 && data[0] == 0x26 && data[1] == 0xFA ? 1 : (len == 1 && data[0] == 0x26 ? 2 : 0));
        return;
    }
    for (unsigned i = 0; i < len; ++i) {
        if (parity == 3) {
            // Any mark byte drops a half-read frame or a running listing; the events of that
            // listing stay stored. After another address, space bytes are ignored until the own
            // address comes.
            mode_ = data[i] == address_ ? Mode::kFrame : Mode::kIdle;
            frame_.clear();
        } else if (mode_ == Mode::kFrame) {
            OnFrameByte(data[i]);
        }
    }
}

void QmbSimulator::OnFrameByte(unsigned char b) {
    frame_.push_back(b);
    if (frame_.size() == 1 && b == 0x00) {
        seen.push_back("POLL");
        bool waiting = false;
        // Date records alone do not count as waiting, so a store holding nothing else answers 00.
        for (const auto& e : events_) waiting = waiting || e[0] != 0xFA;
        mode_ = Mode::kIdle;
        Answer({static_cast<unsigned char>(waiting ? 0x02 : 0x00)});
        return;
    }
    if (frame_[0] != 0x09) {
        seen.push_back("BAD start");
        mode_ = Mode::kIdle;
        return;
    }
    // The header is complete: 09, one unchecked byte, six letters of name, a zero, and the XOR of
    // bytes 1 to 8. A bad header gets silence, not the 0x15 of a refused command.
    if (frame_.size() == 10) {
        data_len_ = DataLength(std::string(frame_.begin() + 2, frame_.begin() + 8));
        if (data_len_ == 0 || XorOf(&frame_[1], 8) != frame_[9] || frame_[8] != 0) {
            seen.push_back("BAD header");
            mode_ = Mode::kIdle;
        }
        return;
    }
    if (frame_.size() == 10 + data_len_) {
        // Must come before OnCommand, which may set a listing mode that a later reset would
        // cancel.
        mode_ = Mode::kIdle;
        OnCommand();
    }
}

void QmbSimulator::OnCommand() {
    const std::string name(frame_.begin() + 2, frame_.begin() + 8);
    const unsigned char* d = &frame_[10];
    // Tested first, so a refused command changes neither store, table nor clock.
    if (refuse.count(name)) {
        seen.push_back("REFUSED " + name);
        Answer({0x15});
    } else if (name == "GETINF" && d[0] == d[1] && d[0] <= 1 && d[2] == 0x26) {
        listed_ = 0;
        mode_ = d[0] == 0 ? Mode::kEvents : Mode::kUsers;
        seen.push_back(d[0] == 0 ? "GETINF events" : "GETINF users");
        const std::size_t n = users.size();
        Answer(d[0] == 0 ? EventCount()
                         : Bytes{0x26, 0x26, 0x20, 0x00, static_cast<unsigned char>(n >> 8),
                                 static_cast<unsigned char>(n), 0x00});
    } else if (name == "OPDOOR") {
        seen.push_back("OPDOOR");
        ++opened;
        Answer(kDone);
    } else if (name == "STIMER" && XorOf(d, 7) == d[7]) {
        seen.push_back("STIMER");
        clock.assign(d, d + 8);
        Answer(kDone);
    } else if (name == "ADDLST" && XorOf(d, 31) == d[31] && d[32] == 0 && d[0] == 0x55) {
        seen.push_back("ADDLST " + std::to_string(Be32(d + 1)));
        users[Be32(d + 1)] = Bytes(d, d + 33);
        Answer(kDone);
    } else if (name == "DELLST" && XorOf(d, 4) == d[4]) {
        seen.push_back("DELLST " + std::to_string(Be32(d)));
        // Deleting a card that is not in the table is answered as done too.
        users.erase(Be32(d));
        Answer(kDone);
    } else {
        seen.push_back("BAD " + name);
        Answer({0x15});
    }
}

void QmbSimulator::OnAck(int kind) {
    if (kind == 1) {
        seen.push_back("ACK more");
        NextListRecord();
        return;
    }
    seen.push_back(kind == 2 ? "ACK done" : "BAD ack");
    // The records sent are acknowledged: the controller forgets them.
    if (kind == 2 && mode_ == Mode::kEvents) events_.erase(events_.begin(), events_.begin() + listed_);
    mode_ = Mode::kIdle;
}

// Past the last record nothing is answered and the listing stays open. A record counts as sent
// even when a script replaces it, so the final acknowledgement erases it as well.
void QmbSimulator::NextListRecord() {
    if (mode_ == Mode::kEvents && listed_ < events_.size()) {
        Answer(events_[listed_++]);
    } else if (mode_ == Mode::kUsers && listed_ < users.size()) {
        Answer(std::next(users.begin(), static_cast<long>(listed_++))->second);
    }
}

Bytes QmbSimulator::EventCount() const {
    std::size_t n = 0;
    // Dates are left out of the count but are still listed: one date and two events announce 2,
    // yet take three fetches.
    for (const auto& e : events_) n += e[0] != 0xFA;
    return {0x26, 0x26, 0x06, 0x06, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n), 0x00};
}

void QmbSimulator::Answer(Bytes a) {
    // Each reply uses up one script entry, and an empty entry is used up as silence.
    if (!script_.empty()) {
        a = std::move(script_.front());
        script_.pop_front();
    }
    if (!a.empty()) answers_.push_back(std::move(a));
}

std::optional<Bytes> QmbSimulator::TakeAnswer() {
    if (answers_.empty()) return std::nullopt;
    Bytes a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}
