// Fuzzes the serial simulator's request parser on the byte stream a master
// writes: every byte is consumed exactly once, a framed read re-encodes to
// the bytes it came from, and each framed request is answered by a scripted
// device within the sizes a Modbus answer may have. The answer decoder of the
// test driver gets the same bytes as a would-be answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/serial-sim/ModbusFrame.h"
#include "tools/serial-sim/SimDevice.h"

using namespace trq::sim;

namespace {

SimDevice& Device() {
    static SimDevice device = [] {
        SimDevice d;
        std::string error;
        for (const char* line : {"reg 1 0 ramp 0 65535 1000", "slave 2 garbage-random", "slave 3 garbage-crc",
                                 "slave 4 late 10", "slave 5 silent"})
            d.Apply(line, error);
        return d;
    }();
    return device;
}

void CheckFrame(const std::uint8_t* frame, const ParseResult& r) {
    if (r.used < kReadRequestSize || r.used > kMaxRequestSize || !CheckCrc(frame, r.used)) __builtin_trap();
    if (r.request.function == kReadHoldingRegisters &&
        EncodeReadRequest(r.request.address, r.request.first, r.request.count) !=
            std::vector<std::uint8_t>(frame, frame + r.used))
        __builtin_trap();
    const auto reply = Device().Answer(r.request, r.request.first);
    if (reply && (reply->bytes.size() < 5 || reply->bytes.size() > 5 + 2 * kMaxReadCount)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    while (pos < size) {
        const ParseResult r = ParseRequest(data + pos, size - pos);
        if (r.status == ParseStatus::kNeedMore) break;
        if (r.used == 0 || r.used > size - pos) __builtin_trap();
        if (r.status == ParseStatus::kFrame) CheckFrame(data + pos, r);
        pos += r.used;
    }
    if (size > 0) {
        std::vector<std::uint16_t> values;
        const auto status = DecodeReadAnswer(data + 1, size - 1, data[0], data[0] % 130, values);
        if (status == AnswerStatus::kComplete && values.size() != data[0] % 130u) __builtin_trap();
    }
    return 0;
}
