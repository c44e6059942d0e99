/*
 * One thread regroups the plain byte stream into the writes with parity that the simulator
 * expects, and sends its answers back. Bytes go through Feed singly; a 0x26 received during a
 * listing is held back until the next byte, or a silence, shows which acknowledgement it was.
 */
#include "tests/drivers/door/QmbPtyRunner.h"

#include <poll.h>
#include <unistd.h>

namespace trq::test {

namespace {

constexpr int kMark = 3;
constexpr int kSpace = 4;
constexpr unsigned char kAck = 0x26;
constexpr unsigned char kMore = 0xFA;
// An acknowledgement is written in one piece: a lone 0x26 with nothing behind
// it for this long is the final one.
constexpr int kAckGapMs = 50;

}  // namespace

QmbPtyRunner::QmbPtyRunner(unsigned char address) : sim_(address), thread_([this] { Run(); }) {}

QmbPtyRunner::~QmbPtyRunner() {
    stop_ = true;
    thread_.join();
}

void QmbPtyRunner::Run() {
    while (!stop_) {
        bool pending;
        {
            // Only this thread changes pending_ack_, so the copy stays true while poll waits
            // without the lock, leaving the simulator free for With.
            std::lock_guard<std::mutex> lk(mutex_);
            pending = pending_ack_;
        }
        pollfd p{pty_.masterFd(), POLLIN, 0};
        const int ready = poll(&p, 1, pending ? kAckGapMs : 20);
        std::lock_guard<std::mutex> lk(mutex_);
        if (ready <= 0) {
            // Skipping the hand-over of answers is harmless: a final acknowledgement produces
            // none.
            if (pending) EndPendingAck();
            continue;
        }
        unsigned char buf[512];
        const ssize_t n = read(pty_.masterFd(), buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) Feed(buf[i]);
        while (auto answer = sim_.TakeAnswer()) pty_.WriteMaster(std::string(answer->begin(), answer->end()));
    }
}

void QmbPtyRunner::Feed(unsigned char b) {
    if (pending_ack_) {
        pending_ack_ = false;
        if (b == kMore) {
            const unsigned char more[2] = {kAck, kMore};
            // Both bytes go in one write, since the simulator takes "26 FA" only as a two-byte
            // chunk.
            sim_.OnWrite(more, 2, kSpace);
            return;
        }
        // The held byte ends the listing before b is judged: in "26 05" with address 5, the 05
        // then opens a frame.
        Write(kAck, kSpace);
    }
    if (sim_.Listing() && b == kAck) {
        pending_ack_ = true;
    } else if (!sim_.InFrame() && b == sim_.Address()) {
        Write(b, kMark);
    } else {
        Write(b, kSpace);
    }
}

void QmbPtyRunner::EndPendingAck() {
    pending_ack_ = false;
    Write(kAck, kSpace);
}

void QmbPtyRunner::Write(unsigned char b, int parity) {
    sim_.OnWrite(&b, 1, parity);
}

}  // namespace trq::test
