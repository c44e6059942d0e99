// A QMB door controller on the far end of a nine-bit line, as the tests see
// it: it takes every written chunk with its parity, recognises its own address
// (a mark-parity byte), parses polls, command frames and acknowledgements,
// keeps an event store, a user table and a clock, and queues its answers for
// the test to hand to the driver. Scripts replace the next answer with a
// refusal, garbage or silence.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

class QmbSimulator {
  public:
    explicit QmbSimulator(unsigned char address) : address_(address) {}

    // One write from the driver. Parity 3 (mark) marks an address byte.
    void OnWrite(const unsigned char* data, unsigned len, int parity);

    // Where the controller is in the driver's byte stream: inside a frame
    // after its address byte, or listing records and awaiting acknowledgements.
    bool InFrame() const { return mode_ == Mode::kFrame; }
    bool Listing() const { return mode_ == Mode::kEvents || mode_ == Mode::kUsers; }
    unsigned char Address() const { return address_; }

    // The next answer, if one is waiting.
    std::optional<Bytes> TakeAnswer();
    bool HasAnswer() const { return !answers_.empty(); }

    // Stored events: 6-byte records, date records (FA FA FA yy mm dd) included.
    void AddEvent(const Bytes& rec) { events_.push_back(rec); }
    void AddDate(unsigned char yy, unsigned char mm, unsigned char dd) {
        AddEvent({0xFA, 0xFA, 0xFA, yy, mm, dd});
    }
    std::size_t StoredEvents() const { return events_.size(); }

    // The user table, by card number: the 33-byte record last downloaded.
    std::map<std::uint32_t, Bytes> users;
    void AddUser(std::uint32_t card);

    // Commands ("ADDLST", ...) answered with a refusal (0x15).
    std::set<std::string> refuse;
    // The next answer is replaced by this one (empty: silence).
    void ScriptNext(Bytes answer) { script_.push_back(std::move(answer)); }

    // What the controller understood, in order: "POLL", "GETINF events",
    // "GETINF users", "ACK more", "ACK done", "OPDOOR", "STIMER", "ADDLST <card>",
    // "DELLST <card>", "BAD <reason>".
    std::vector<std::string> seen;
    Bytes clock;     // data of the last STIMER
    int opened = 0;  // OPDOOR frames obeyed

  private:
    enum class Mode { kIdle, kFrame, kEvents, kUsers };
    void OnFrameByte(unsigned char b);
    void OnCommand();
    void OnAck(int kind);  // 1 "26 FA", 2 "26", 0 anything else
    void Answer(Bytes a);
    void NextListRecord();
    Bytes EventCount() const;

    unsigned char address_;
    Mode mode_ = Mode::kIdle;
    Bytes frame_;
    std::size_t data_len_ = 0;  // data bytes the command in frame_ takes
    std::deque<Bytes> events_;
    std::size_t listed_ = 0;  // records of the current listing already sent
    std::deque<Bytes> answers_;
    std::deque<Bytes> script_;
};
