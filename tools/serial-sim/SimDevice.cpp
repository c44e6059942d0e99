/*
 * Keeps a script for each slave address and answers requests from it. Apply turns one text line
 * into a change of one slave's entry, and Answer looks the entry up, stores a write, has Regular
 * build the proper answer and then delays or spoils it as the behaviour says. Both work on the
 * same map, so a line applied between two requests shows in the next answer. Nothing here waits or
 * reads a clock: the time comes in as an argument and a delay goes out in the reply.
 */
#include "tools/serial-sim/SimDevice.h"

#include <sstream>

namespace trq::sim {

namespace {

constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalDataValue = 3;
constexpr std::uint32_t kMaxDelayMs = 600000;

// Reads one whole unsigned number within [low, high]; a sign, a fraction or
// trailing text are refused.
bool ReadNumber(std::istringstream& in, unsigned long low, unsigned long high, unsigned long& out) {
    std::string word;
    // At most nine digits, so stoul cannot overflow even where unsigned long has 32 bits. The
    // largest bound in use, 86400000, has eight.
    if (!(in >> word) || word.empty() || word.size() > 9) return false;
    for (char c : word)
        if (c < '0' || c > '9') return false;
    out = std::stoul(word);
    return out >= low && out <= high;
}

bool NothingLeft(std::istringstream& in) {
    std::string rest;
    return !(in >> rest);
}

// Changes slave before the whole line has been checked, so it must be given a copy that can be
// thrown away, as Apply does.
bool ParseBehaviour(std::istringstream& in, SlaveScript& slave) {
    std::string mode;
    in >> mode;
    static const std::map<std::string, Behaviour> kModes = {{"answer", Behaviour::kAnswer},
                                                            {"silent", Behaviour::kSilent},
                                                            {"late", Behaviour::kLate},
                                                            {"garbage-crc", Behaviour::kGarbageCrc},
                                                            {"garbage-random", Behaviour::kGarbageRandom}};
    const auto it = kModes.find(mode);
    if (it == kModes.end()) return false;
    slave.behaviour = it->second;
    unsigned long delay = 0;
    if (it->second == Behaviour::kLate && !ReadNumber(in, 0, kMaxDelayMs, delay)) return false;
    // Any mode but late stores 0 here, so a slave that was late does not keep its old delay.
    slave.delay_ms = static_cast<std::uint32_t>(delay);
    return NothingLeft(in);
}

bool ParseRegister(std::istringstream& in, RegisterScript& reg) {
    std::string mode;
    in >> mode;
    // A constant keeps period 1, which leaves the period valid as a divisor.
    unsigned long from = 0, to = 0, period = 1;
    if (mode == "const") {
        if (!ReadNumber(in, 0, 0xFFFF, from)) return false;
        to = from;
    } else if (mode == "ramp") {
        if (!ReadNumber(in, 0, 0xFFFF, from) || !ReadNumber(in, 0, 0xFFFF, to) ||
            !ReadNumber(in, 1, 86400000, period))
            return false;
    } else {
        return false;
    }
    reg.ramp = mode == "ramp";
    reg.from = static_cast<std::uint16_t>(from);
    reg.to = static_cast<std::uint16_t>(to);
    reg.period_ms = static_cast<std::uint32_t>(period);
    return NothingLeft(in);
}

}  // namespace

std::uint16_t RegisterScript::ValueAt(std::uint64_t now_ms) const {
    if (!ramp) return from;
    // The phase stays below the period, so a ramp starts again just before it reaches its end
    // value.
    const std::int64_t phase = static_cast<std::int64_t>(now_ms % period_ms);
    // Signed, for ramps that fall, and 64 bits wide, since 65535 times a phase of up to 86399999
    // does not fit in 32.
    const std::int64_t span = std::int64_t{to} - std::int64_t{from};
    return static_cast<std::uint16_t>(from + span * phase / static_cast<std::int64_t>(period_ms));
}

bool SimDevice::Apply(const std::string& line, std::string& error) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb) || verb[0] == '#') return true;
    unsigned long address = 0, reg = 0;
    const bool is_slave = verb == "slave", is_reg = verb == "reg";
    // Each step runs only if those before it succeeded, so an unknown verb or a bad address falls
    // through to the one error exit below.
    bool ok = (is_slave || is_reg) && ReadNumber(in, 1, 247, address);
    if (ok && is_reg) ok = ReadNumber(in, 0, 0xFFFF, reg);
    const auto key = static_cast<std::uint8_t>(address);
    const auto found = slaves_.find(key);
    // Works on a copy: a refused line leaves the map alone, and an accepted one keeps the slave's
    // other settings.
    SlaveScript changed = found == slaves_.end() ? SlaveScript{} : found->second;
    if (ok && is_slave) ok = ParseBehaviour(in, changed);
    if (ok && is_reg) ok = ParseRegister(in, changed.registers[static_cast<std::uint16_t>(reg)]);
    if (!ok) {
        error = "bad script line: " + line;
        return false;
    }
    slaves_[key] = changed;
    return true;
}

std::vector<std::uint8_t> SimDevice::Regular(const Request& request, const SlaveScript& slave,
                                             std::uint64_t now_ms) const {
    // The count field holds the written value, so the echo repeats the request.
    if (request.function == kWriteSingleRegister)
        return EncodeWriteRequest(request.address, request.first, request.count);
    if (request.function != kReadHoldingRegisters)
        return EncodeException(request.address, request.function, kIllegalFunction);
    if (request.count == 0 || request.count > kMaxReadCount)
        return EncodeException(request.address, request.function, kIllegalDataValue);
    std::vector<std::uint16_t> values;
    for (std::uint32_t i = 0; i < request.count; ++i) {
        // The cast wraps past the last register: a read of two from 65535 gives registers 65535
        // and 0.
        const auto it = slave.registers.find(static_cast<std::uint16_t>(request.first + i));
        values.push_back(it == slave.registers.end() ? 0 : it->second.ValueAt(now_ms));
    }
    return EncodeReadAnswer(request.address, values);
}

std::optional<Reply> SimDevice::Answer(const Request& request, std::uint64_t now_ms) {
    const auto it = slaves_.find(request.address);
    // Leaves before the write below, so a silent slave does not store it.
    if (it == slaves_.end() || it->second.behaviour == Behaviour::kSilent) return std::nullopt;
    // A write holds its value as a constant from now on; the echo says so.
    if (request.function == kWriteSingleRegister)
        it->second.registers[request.first] = RegisterScript{false, request.count, request.count, 1};
    // Built after the write is stored and before the behaviour is applied, so the modes below
    // change a finished answer.
    Reply reply{Regular(request, it->second, now_ms), 0};
    switch (it->second.behaviour) {
        case Behaviour::kLate:
            reply.delay_ms = it->second.delay_ms;
            break;
        case Behaviour::kGarbageCrc:
            // Even the shortest answer, an exception, has five bytes. Flipping every bit of both
            // CRC bytes makes sure that neither matches.
            reply.bytes[reply.bytes.size() - 2] ^= 0xFF;
            reply.bytes[reply.bytes.size() - 1] ^= 0xFF;
            break;
        case Behaviour::kGarbageRandom:
            // Overwrites the bytes in place, so the noise is as long as the proper answer.
            for (auto& b : reply.bytes) b = static_cast<std::uint8_t>(rng_() & 0xFF);
            break;
        default:
            break;
    }
    return reply;
}

}  // namespace trq::sim
