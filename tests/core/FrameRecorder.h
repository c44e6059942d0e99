// A controller plug-in that records every device frame it is handed.
#pragma once

#include <mutex>
#include <vector>

#include "core/TRQ3rdController.h"

// Stores a copy of each frame under a mutex, so a test can read the frames while another thread
// still delivers them.
class FrameRecorder : public TRQ3rdController {
  public:
    struct Seen {
        unsigned data_id;
        int kind, type;
        std::vector<unsigned char> bytes;
    };

    int OnDeviceData(unsigned data_id, int kind, int type, const void* data, int len) override {
        const auto* p = static_cast<const unsigned char*>(data);
        std::lock_guard<std::mutex> lk(mutex_);
        // The bytes are copied, so a record stays valid once the caller reuses its buffer; len
        // must not be negative.
        frames_.push_back({data_id, kind, type, std::vector<unsigned char>(p, p + len)});
        return 1;
    }
    int DeviceIoControl(int64_t, int, const std::string&) override { return 0; }
    void Start() override {}

    std::vector<Seen> Frames() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return frames_;
    }
    // Takes no lock here because Frames() does: a std::mutex must not be locked twice by one
    // thread.
    std::vector<unsigned> Ids() const {
        std::vector<unsigned> ids;
        for (const Seen& s : Frames()) ids.push_back(s.data_id);
        return ids;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Seen> frames_;
};
