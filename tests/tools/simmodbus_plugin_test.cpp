// The "simmodbus" test driver plug-in: its requests, and what it makes of
// the simulator's answers, seen through a recording controller; then the
// same device polling the simulator program over a pty.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/RecordingController.h"
#include "tests/tools/SimLine.h"
#include "tools/serial-sim/SimDevice.h"
#include "vdevice/Provider.h"

namespace {

using trq::sim::EncodeReadAnswer;
using trq::sim::EncodeReadRequest;
using trq::test::RecordingController;
using Bytes = std::vector<std::uint8_t>;

std::string Hex(const Bytes& b) {
    return RecordingController::Hex(b.data(), static_cast<unsigned>(b.size()));
}

// The library stays loaded for the whole run: its devices' code lives there.
std::shared_ptr<TRQSPDevice> MakeDevice() {
    // The static makes dlopen run once, and later devices share the handle. RTLD_NOW resolves the
    // library's functions at load, so a missing symbol fails here with dlerror's text and not in
    // the middle of a test.
    static void* lib = dlopen(TEST_PLUGIN_DIR "/plugin_simmodbus.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(dlerror());
    using GetProviders = void (*)(std::vector<std::shared_ptr<Provider>>&);
    auto get = reinterpret_cast<GetProviders>(dlsym(lib, "get_providers"));
    std::vector<std::shared_ptr<Provider>> providers;
    get(providers);
    // at() throws when the library registered no provider, and the cast gives null when the first
    // one is not of the serial kind.
    auto sp = std::dynamic_pointer_cast<TRQSPDeviceProvider>(providers.at(0));
    if (!sp) throw std::runtime_error("not a serial provider");
    return std::shared_ptr<TRQSPDevice>(sp->create());
}

// Every test starts with a new device, number 42, set to poll registers 16 to 18 of slave 5, and a
// recording controller that shows what the device sent or reported. A test that needs another
// controller calls Start again, which replaces the device.
class SimModbusPlugin : public ::testing::Test {
  protected:
    void SetUp() override { Start(controller); }

    template <typename C>
    void Start(const std::shared_ptr<C>& c) {
        Json::Value settings;
        // The address is given as text while the register settings are numbers; the request
        // expected in RefreshWritesOneReadRequest shows it taken as slave 5.
        settings["appSetting"]["addr"] = "5";
        settings["appSetting"]["reg_first"] = 16;
        settings["appSetting"]["reg_count"] = 3;
        settings["appSetting"]["parity"] = 1;
        device = MakeDevice();
        device->Init(c, 42, settings);
    }

    // The simulator's engine, scripted, answering the device's last request.
    Bytes EngineAnswer(const std::vector<std::string>& script) {
        trq::sim::SimDevice sim;
        std::string error;
        for (const auto& line : script) EXPECT_TRUE(sim.Apply(line, error)) << error;
        // The request is encoded and parsed again, so the engine sees it as it would come off the
        // line. It must match the settings made in Start, or the device would refuse the answer.
        const Bytes request = EncodeReadRequest(5, 16, 3);
        const auto parsed = trq::sim::ParseRequest(request.data(), request.size());
        const auto reply = sim.Answer(parsed.request, 0);
        // A silent slave gives an empty answer. Time is fixed at 0, so a ramp would show its first
        // value.
        return reply ? reply->bytes : Bytes{};
    }

    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
    std::shared_ptr<TRQSPDevice> device;
};

TEST_F(SimModbusPlugin, RefreshWritesOneReadRequest) {
    EXPECT_EQ(device->DeviceType(), "simmodbus");
    EXPECT_NE(device->RefreshStatus(), 0);
    // In the expected text 42 is the device number, the hex is the request, 8 its length in bytes
    // and 1 the parity from the settings.
    EXPECT_EQ(controller->Texts(),
              (std::vector<std::string>{"13:42," + Hex(EncodeReadRequest(5, 16, 3)) + ",8,1"}));
    EXPECT_TRUE(device->IsProcessing());
}

// Byte by byte: every piece but the last asks for more; the last ends the
// round with one report and one threshold batch.
TEST_F(SimModbusPlugin, CompleteAnswerReportsAndEndsTheRound) {
    device->RefreshStatus();
    // Drops the record of the request, so that the texts checked below come from the answer alone.
    controller->Clear();
    // Register 17 is left out of the script and reads as 0, so the report's six data bytes are
    // 000a, 0000 and ffff.
    Bytes answer = EngineAnswer({"reg 5 16 const 10", "reg 5 18 const 65535"});
    ASSERT_EQ(answer, EncodeReadAnswer(5, {10, 0, 65535}));
    // A return of 1 asks for more bytes and 0 ends the turn. The loop stops one byte short, so
    // even a frame lacking only half of its CRC must not be reported.
    for (std::size_t i = 0; i + 1 < answer.size(); ++i) EXPECT_EQ(device->process(&answer[i], 1), 1) << i;
    EXPECT_TRUE(controller->Texts().empty());
    EXPECT_EQ(device->process(&answer.back(), 1), 0);
    EXPECT_EQ(controller->Texts(),
              (std::vector<std::string>{"19:42,6000,000a0000ffff,6,0",
                                        "1:42,{0,reg16,reg16,10,0,,,0}{0,reg17,reg17,0,0,,,1}"
                                        "{0,reg18,reg18,65535,0,,,2}"}));
    EXPECT_FALSE(device->IsProcessing());
    EXPECT_EQ(device->Get_Value(42, "reg18"), 65535.0f);
    // Registers 16 to 18 are polled, so reg19 has no value and the lookup throws.
    EXPECT_THROW(device->Get_Value(42, "reg19"), std::out_of_range);
}

TEST_F(SimModbusPlugin, BadAnswersEndTheTurnWithoutAReport) {
    // A good answer with one byte after it: the frame alone would pass, so this checks that
    // surplus bytes spoil the whole answer.
    Bytes extra = EncodeReadAnswer(5, {1, 2, 3});
    extra.push_back(0);
    const struct {
        const char* name;
        Bytes answer;
    } cases[] = {
        {"bad crc", EngineAnswer({"reg 5 16 const 300", "slave 5 garbage-crc"})},
        {"noise", EngineAnswer({"slave 5 garbage-random"})},
        {"refused", trq::sim::EncodeException(5, 3, 2)},
        {"other slave", EncodeReadAnswer(6, {1, 2, 3})},
        {"too short a reading", EncodeReadAnswer(5, {1, 2})},
        {"trailing byte", extra},
        {"overflow", Bytes(TRQSPDevice::kReceiveBufferSize + 1, 5)},
    };
    for (const auto& c : cases) {
        // Each case needs a new round, since the one before it has ended. The request it records
        // is cleared, so any text left afterwards would be a report.
        device->RefreshStatus();
        controller->Clear();
        Bytes answer = c.answer;
        EXPECT_EQ(device->process(answer.data(), static_cast<unsigned>(answer.size())), 0) << c.name;
        EXPECT_TRUE(controller->Texts().empty()) << c.name;
        EXPECT_FALSE(device->IsProcessing()) << c.name;
    }
    // None of the cases may leave a value behind, not even the answers with a good CRC from
    // another slave or with only two registers.
    EXPECT_THROW(device->Get_Value(42, "reg16"), std::out_of_range);
}

// A report read back from the cache gives the same values.
TEST_F(SimModbusPlugin, LoadFromBufferRestoresValues) {
    // The high byte comes first: 01 02 is 258 and 00 03 is 3. The length is passed because the
    // data holds a zero byte. A single byte, tried last, makes no whole register and gives 0.
    EXPECT_EQ(device->LoadFromBuffer("\x01\x02\x00\x03", 4), 1);
    EXPECT_EQ(device->Get_Value(42, "reg16"), 258.0f);
    EXPECT_EQ(device->Get_Value(42, "reg17"), 3.0f);
    EXPECT_EQ(device->LoadFromBuffer("\x01", 1), 0);
}

// A controller whose serial writes reach the simulator's line.
class LineController final : public RecordingController {
  public:
    explicit LineController(trq::test::SimLine& line) : line_(line) {}
    int SendParityData(unsigned d, const unsigned char* data, unsigned len, EnumParity p) override {
        // Recorded first and then passed on, so the test can still look at the texts.
        RecordingController::SendParityData(d, data, len, p);
        line_.Write(Bytes(data, data + len));
        return static_cast<int>(len);
    }

  private:
    // Not owned: the line must exist for as long as the device writes through this controller.
    trq::test::SimLine& line_;
};

TEST_F(SimModbusPlugin, PollsTheSimulatorProgram) {
    trq::test::SimLine line({"-e", "reg 5 16 const 7", "-e", "reg 5 17 const 8", "-e", "reg 5 18 const 9"});
    auto on_line = std::make_shared<LineController>(line);
    // SetUp has already made a device on the plain recording controller; this replaces it with one
    // whose requests reach the simulator.
    Start(on_line);
    // The second round shows that a finished exchange leaves the device ready to poll again.
    for (int round = 0; round < 2; ++round) {
        ASSERT_NE(device->RefreshStatus(), 0);
        int more = 1;
        // An answer may come in several pieces, and a read may bring nothing. The cap of 100 reads
        // keeps a missing answer from hanging the test; more then stays 1 and the check below
        // fails.
        for (int reads = 0; more && reads < 100; ++reads) {
            Bytes chunk = line.Read(1);
            if (!chunk.empty()) more = device->process(chunk.data(), static_cast<unsigned>(chunk.size()));
        }
        EXPECT_EQ(more, 0);
    }
    const std::vector<std::string> texts = on_line->Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "19:42,6000,000700080009,6,0"), 2);
    EXPECT_EQ(device->Get_Value(42, "reg17"), 8.0f);
}

// Code 6 writes a register, code 7 tells how the write ended.
class SimModbusIoControl : public SimModbusPlugin {
  protected:
    // The result and the output int of one call.
    std::pair<int, int> Call(int code, const std::string& parameter = "") {
        // Starts at 99, which no test expects, so a call that leaves the output alone is not
        // mistaken for one that answers 0, 1 or -1.
        std::int32_t out = 99;
        int ret = 0;
        const int r = device->DeviceIoControl(code, parameter.data(), static_cast<int>(parameter.size()),
                                              &out, sizeof out, ret);
        return {r, out};
    }
    int Feed(Bytes answer) { return device->process(answer.data(), static_cast<unsigned>(answer.size())); }
    using Result = std::pair<int, int>;
};

TEST_F(SimModbusIoControl, AWriteIsSentAndItsEchoGivesTheResult) {
    EXPECT_EQ(Call(7), Result(0, 0));  // no write yet
    EXPECT_EQ(Call(6, "16=300"), Result(0, 0));
    EXPECT_EQ(controller->Texts(),
              (std::vector<std::string>{"13:42," + Hex(trq::sim::EncodeWriteRequest(5, 16, 300)) + ",8,1"}));
    // Code 7 answers -1 while the echo is awaited, 1 once it has come whole, and 0 when there was
    // no write or it did not end well.
    EXPECT_EQ(Call(7), Result(0, -1));
    Bytes echo = trq::sim::EncodeWriteRequest(5, 16, 300);
    // The eight bytes of the echo come as three and five; after the first piece the write must
    // still count as pending.
    EXPECT_EQ(device->process(echo.data(), 3), 1);
    EXPECT_EQ(Call(7), Result(0, -1));
    EXPECT_EQ(device->process(echo.data() + 3, 5), 0);
    EXPECT_FALSE(device->IsProcessing());
    EXPECT_EQ(Call(7), Result(0, 1));
    EXPECT_EQ(controller->Texts().size(), 1u);  // an echo is no reading: no report
}

// In each case the write goes out and is then ended by something other than its echo. The garbled
// echo has a good CRC but carries 301 in place of 300, so a check of the CRC alone would let it
// pass.
TEST_F(SimModbusIoControl, WritesThatDoNotEndWellAnswerZero) {
    const struct {
        const char* name;
        std::function<void()> after_write;
    } cases[] = {
        {"refused", [&] { Feed(trq::sim::EncodeException(5, 6, 2)); }},
        {"garbled", [&] { Feed(trq::sim::EncodeWriteRequest(5, 16, 301)); }},
        {"reset", [&] { device->Reset(); }},
        {"a read round starts", [&] { device->RefreshStatus(); }},
    };
    for (const auto& c : cases) {
        // Brings the device back to idle, as an exchange still open would make the write below
        // answer busy.
        device->Reset();
        ASSERT_EQ(Call(6, "16=300"), Result(0, 0)) << c.name;
        c.after_write();
        EXPECT_EQ(Call(7), Result(0, 0)) << c.name;
    }
}

// Busy while its own exchange is in progress; the exchange is given up, so
// the retry goes out.
TEST_F(SimModbusIoControl, BusyDuringItsOwnExchangeThenFree) {
    device->RefreshStatus();
    // The refused call still ends the read round, which is why the same write is accepted two
    // lines further down.
    EXPECT_EQ(Call(6, "1=2").first, 2);
    EXPECT_FALSE(device->IsProcessing());
    EXPECT_EQ(Call(6, "1=2"), Result(0, 0));
    // Refused like the first call, and it gives up the pending write of 2 as well, so code 7 then
    // answers 0 and not -1.
    EXPECT_EQ(Call(6, "1=3").first, 2);  // the write itself is an exchange
    EXPECT_EQ(Call(7), Result(0, 0));    // the first write was given up
}

TEST_F(SimModbusIoControl, UnreadableParametersAndOtherCodes) {
    // Both sides of the equals sign must be whole unsigned numbers up to 65535. The highest pair
    // is accepted below, and one more on either side is refused with -4.
    for (const char* p : {"", "16", "=1", "1=", "x=1", "-1=2", "1=2.5", "65536=1", "1=65536", "1=2=3"})
        EXPECT_EQ(Call(6, p).first, -4) << p;
    EXPECT_EQ(Call(6, "65535=65535"), Result(0, 0));
    EXPECT_EQ(Call(999).first, -2);
    // A well-formed parameter does not help an unknown code: the result is -2, not the -4 of an
    // unreadable parameter.
    EXPECT_EQ(Call(4, "1=1").first, -2);
}

}  // namespace
