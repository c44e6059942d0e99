// Hand-built binary-protocol bytes, for messages a generated client would
// never send (wrong types, extra fields, bad lengths, truncation).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace trq::test {

// Builds a message piece by piece: the builder methods append to one string and return the object,
// so calls chain in wire order and bytes() gives the result. Types, counts and contents are not
// checked against each other, so the caller writes every value and Stop itself.
enum WireType : std::int8_t {
    kStop = 0,
    kBool = 2,
    kByte = 3,
    kDouble = 4,
    kI16 = 6,
    kI32 = 8,
    kI64 = 10,
    kString = 11,
    kStruct = 12,
    kMap = 13,
    kSet = 14,
    kList = 15
};

class RawMessage {
  public:
    // Strict message header: version word with the type, name, sequence id.
    RawMessage& Call(const std::string& name, std::int32_t seqid, std::int8_t type = 1) {
        // The unsigned cast keeps a negative type from sign-extending over the version bits; type
        // 1 gives the bytes 80 01 00 01.
        I32(static_cast<std::int32_t>(0x80010000u | static_cast<std::uint8_t>(type)));
        String(name);
        return I32(seqid);
    }
    RawMessage& Field(std::int8_t type, std::int16_t id) { return Byte(type).I16(id); }
    RawMessage& Stop() { return Byte(kStop); }
    RawMessage& ListHeader(std::int8_t elem_type, std::int32_t count) { return Byte(elem_type).I32(count); }

    RawMessage& Byte(std::int8_t v) {
        bytes_.push_back(static_cast<char>(v));
        return *this;
    }
    RawMessage& I16(std::int16_t v) { return BigEndian(static_cast<std::uint16_t>(v), 2); }
    RawMessage& I32(std::int32_t v) { return BigEndian(static_cast<std::uint32_t>(v), 4); }
    RawMessage& I64(std::int64_t v) { return BigEndian(static_cast<std::uint64_t>(v), 8); }
    RawMessage& Double(double d) {
        std::uint64_t v;
        std::memcpy(&v, &d, sizeof v);
        return BigEndian(v, 8);
    }
    RawMessage& String(const std::string& s) {
        // The prefix always matches the text; for a wrong length, chain I32 and Raw instead.
        I32(static_cast<std::int32_t>(s.size()));
        bytes_ += s;
        return *this;
    }
    RawMessage& Raw(const std::string& s) {
        bytes_ += s;
        return *this;
    }

    const std::string& bytes() const { return bytes_; }

  private:
    RawMessage& BigEndian(std::uint64_t v, int n) {
        // Highest byte first: I16(258) shifts by 8, then 0, and appends 01 02.
        for (int i = n - 1; i >= 0; --i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
    std::string bytes_;
};

}  // namespace trq::test
