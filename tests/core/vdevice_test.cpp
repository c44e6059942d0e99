// The device library and the default bodies of the device and controller
// interfaces.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/RecordingController.h"
#include "vdevice/JsonInt.h"
#include "vdevice/TRQPluginDevices.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using trq::test::RecordingController;

// Checks the device helpers, the settings readers and the byte layout of time records without real
// hardware. Small subclasses expose protected state, or keep the default bodies so that those can
// be called directly. Most device tests first call Init with a controller, then compare the text
// the recording controller kept with an expected "slot:arguments" string. Output variables are
// preset to marker values, so a call that must leave them alone can be told from one that writes.
// The helper here passes only if the callable throws std::out_of_range with exactly the given
// text; its FAIL() leaves the helper, not the calling test.
void ExpectNoData(const std::function<void()>& f) {
    try {
        f();
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("数据未就绪", e.what());
    }
}

// A serial device that overrides nothing but the pure slot, and shows its
// protected state to the tests.
class Bare : public TRQSPDevice {
  public:
    explicit Bare(std::string model = "bare") { device_type = std::move(model); }
    // The fixed 77 lets a test see that LoadFromCache hands back this method's own result.
    int LoadFromBuffer(const char* data, int len) override {
        loaded.assign(data, static_cast<size_t>(len));
        return 77;
    }
    int InitSetting(const Json::Value& settings) override {
        ++init_settings;
        // The address is copied before the base class runs, so the copy shows what Init had
        // already stored by the time it called this hook.
        address_seen_by_init_setting = address;
        return TRQSPDevice::InitSetting(settings);
    }
    std::string loaded;
    int init_settings = 0;
    // No settings row expects -1, so a hook that never ran can't pass for one that saw a valid
    // address.
    int address_seen_by_init_setting = -1;
    int Address() const { return address; }
    int Baud() const { return baud; }
    int Parity() const { return parity; }
    int StopBits() const { return stop_bits; }
};

// A controller that keeps every default body.
class DefaultController : public TRQController {
  public:
    // The three alert methods return different numbers; everything else in the class is the
    // inherited body.
    int AddAlert(unsigned, int, const std::string&, const std::string&, const std::string&, int) override {
        return 2;
    }
    int RestoreAlert(unsigned, int, const std::string&, int) override { return 3; }
    int HasAlert(unsigned, int, const std::string&, int) override { return 4; }
};

// The parser's verdict is dropped, so a typo in a test's JSON raises no failure here and shows up
// only as unexpected settings in the caller.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

TEST(VDeviceInterfaceTest, DefaultBodies) {
    Bare d;
    ExpectNoData([&] { d.Get_Value(1, "x"); });
    // Preset to 5 to show that the default DeviceIoControl answers -2 and leaves the result
    // argument untouched.
    int ret = 5;
    char out[4];
    EXPECT_EQ(-2, d.DeviceIoControl(999, nullptr, 0, out, 4, ret));
    EXPECT_EQ(5, ret);
    EXPECT_FALSE(d.UseControllerDb());
    d.RoundDone();

    // Every byte of the text reaches LoadFromBuffer, an embedded NUL included.
    EXPECT_EQ(77, d.LoadFromCache(std::string("ab\0c", 4)));
    // The explicit length 4 is needed on both sides: built from the bare literal, the string would
    // end at the NUL and hold only "ab".
    EXPECT_EQ(std::string("ab\0c", 4), d.loaded);
}

TEST(VDeviceInterfaceTest, DeviceTypeIsStableAndInitSetsDataId) {
    auto ctrl = std::make_shared<RecordingController>();
    Bare d("Model-X");
    // The id reads 0 until Init stores one.
    EXPECT_EQ(0u, d.DataId());
    EXPECT_EQ("Model-X", d.DeviceType());
    d.Init(ctrl, 4711, Json::Value());
    EXPECT_EQ(4711u, d.DataId());
    EXPECT_EQ("Model-X", d.DeviceType());
    EXPECT_TRUE(d.IsSupportDevice("Model-X"));
    // Model names are compared with case, so a driver must be asked for under its exact spelling.
    EXPECT_FALSE(d.IsSupportDevice("model-x"));
    EXPECT_TRUE(d.GetAllChildVDevices().empty());
    EXPECT_EQ(nullptr, d.GetChildVDevice(1));
}

TEST(TRQControllerTest, DefaultBodies) {
    DefaultController c;
    const unsigned char b[] = {1, 2};
    // The default cache readers answer 0 and must not write, so both outputs start with
    // recognisable contents that are checked after the calls.
    std::string s = "keep";
    int n = 42;
    EXPECT_EQ(0, c.DoCheckThreshold(1, "k", 1.0f, 1));
    EXPECT_EQ(0, c.DoBatchCheckThreshold(1, {rule_value{}}));
    EXPECT_EQ(0, c.SaveDeviceHistory(1, "n", b, 2));
    EXPECT_EQ(0, c.OpenPort(1, 9600, 8, 1));
    EXPECT_EQ(0, c.ClosePort(1));
    EXPECT_EQ(0, c.SendData(1, b, 2));
    EXPECT_EQ(0, c.SendDelayData(1, 3));
    EXPECT_EQ(0, c.SendParityData(1, b, 2, ParityEven));
    EXPECT_EQ(0, c.SendDoData(1, '1'));
    EXPECT_EQ(0, c.SendSP(1, 6000, b, 2, false));
    EXPECT_EQ(0, c.SaveCache("k", "v", 1, 60));
    EXPECT_EQ(0, c.SaveCache("k", std::string("v"), 60));
    EXPECT_EQ(0, c.GetCacheValue("k", s));
    EXPECT_EQ("keep", s);
    EXPECT_EQ(0, c.GetCacheInt("k", n));
    EXPECT_EQ(42, n);
    // The socket slots answer -1 by default, unlike the port and cache slots above, which answer
    // 0.
    EXPECT_EQ(-1, c.StartSocket(1, "127.0.0.1", 80));
    EXPECT_EQ(-1, c.CloseSocket(1, 3));
    EXPECT_EQ(-1, c.SendSocketData(1, 3, b, 2));
    EXPECT_EQ(-1, c.SendSocketData(1, 3, std::vector<boost::asio::const_buffer>{}));
    EXPECT_EQ(-1, c.ReservedSocketHook());
    // The default body drops the job instead of running it; a controller that wants threshold work
    // done has to override the method.
    bool ran = false;
    c.CheckThresholdWork([&] { ran = true; });
    EXPECT_FALSE(ran);
    // These return nothing that could be compared; the test only needs them to come back without
    // throwing.
    c.SetDeviceThreshold(1, "k", "t", 1, "s", "m", 1.0f);
    c.SetAlarmIdBDelay(1, "s", 1.0f);
    c.SetAlarmIdEDelay(1, "s", 1.0f);
    c.ReservedPortHook();
    c.ReservedVarArgHook(1, "x");
    // A default read has no value to give, so it throws rather than return a number that could
    // pass for a measurement.
    ExpectNoData([&] { c.ReadDi(1); });
    ExpectNoData([&] { c.ReadAi(1); });
    ExpectNoData([&] { c.Get_SP_Value(1, "k"); });
}

// The default SendData forwards to the virtual SendParityData with parity 0 and returns its
// result. Overriding the parity method alone therefore catches plain sends too: device 5 with
// three bytes is seen as "5,3,0", and the 9 comes back to the caller.
TEST(TRQControllerTest, SendDataWritesWithoutParityThroughSlot13) {
    struct ParityOnly : DefaultController {
        int SendParityData(unsigned d, const unsigned char*, unsigned len, EnumParity p) override {
            seen = std::to_string(d) + "," + std::to_string(len) + "," + std::to_string(p);
            return 9;
        }
        std::string seen;
    } c;
    const unsigned char b[] = {1, 2, 3};
    EXPECT_EQ(9, c.SendData(5, b, 3));
    EXPECT_EQ("5,3,0", c.seen);
}

// Each helper reaches the controller slot of its purpose with the device's
// data_id; DI and DO channels count from 0 here and from 1 at the controller.
TEST(TRQVDeviceTest, HelpersPassOnToTheController) {
    auto ctrl = std::make_shared<RecordingController>();
    auto d = std::make_shared<Bare>("dev");
    // Baud 4800 and two stop bits differ from the 9600 and 1 used when nothing is set, so the
    // OpenPort record "9:7,4800,7,2" proves that the configured values are passed on.
    d->Init(ctrl, 7, Parse(R"({"appSetting":{"baud":4800,"char_size":7,"stop_bits":2}})"));
    const unsigned char b[] = {0xAB, 0x01};
    std::string out;
    int n = 0;
    bool job = false;
    // Each row pairs a helper call with the expected result and record. The number before the
    // colon is the slot, and most integer results are ten times the slot plus one (slot 9 gives
    // 91), so an answer from the wrong slot shows. The call returns double so that integer and
    // float helpers share a table; 17.25 and 18.25 are exact in binary and survive the conversion.
    struct Case {
        std::function<double()> call;
        double result;
        std::string record;
    } cases[] = {
        {[&] { return d->CheckThreshold("t", "label", 2.5f, 3); }, 1, "0:7,t,2.5,3"},
        {[&] {
             return d->DoBatchCheckThreshold({{false, "k", "l", 1.5f, 2, "s", "n", 4}});
         },
         11, "1:7,{0,k,l,1.5,2,s,n,4}"},
        {[&] { return d->SaveDeviceHistory(b, 2); }, 51, "5:7,dev,ab01,2"},
        {[&] { return d->OpenPort(); }, 91, "9:7,4800,7,2"},
        {[&] { return d->ClosePort(); }, 101, "10:7"},
        {[&] { return d->SendData(b, 2); }, 111, "11:7,ab01,2"},
        {[&] { return d->SendDelayData(150); }, 121, "12:7,150"},
        {[&] { return d->SendParityData(b, 1, ParitySpace); }, 131, "13:7,ab,1,4"},
        {[&] { return d->SendDoData(2, '1'); }, 151, "15:3,1"},
        {[&] { return d->ReadDi(0); }, 161, "16:1"},
        {[&] { return d->ReadAi(4); }, 17.25, "17:5"},
        {[&] { return d->Get_SP_Value(9, "v"); }, 18.25, "18:9,v"},
        {[&] { return d->SendSP(5001, b, 2, true); }, 191, "19:7,5001,ab01,2,1"},
        {[&] { return d->SaveCache("k", "\x01\x02", 2, 60); }, 201, "20:k,0102,2,60"},
        {[&] { return d->SaveCache("k", std::string("v"), 60); }, 211, "21:k,v,60"},
        {[&] { return d->GetCacheValue("k", out); }, 221, "22:k"},
        {[&] { return d->GetCacheInt("k", n); }, 231, "23:k"},
        {[&] {
             // The method returns nothing, so the lambda supplies the 0; whether the job really
             // ran is checked after the loop.
             d->CheckThresholdWork([&] { job = true; });
             return 0;
         },
         0, "25:1"},
    };
    for (const auto& c : cases) {
        // Clearing before every call means one record must be left, which catches a helper that
        // calls the controller twice or not at all. The size check is an ASSERT because the next
        // line indexes the first record.
        ctrl->Clear();
        EXPECT_DOUBLE_EQ(c.result, c.call()) << c.record;
        ASSERT_EQ(1u, ctrl->Texts().size()) << c.record;
        EXPECT_EQ(c.record, ctrl->Texts()[0]);
    }
    EXPECT_EQ("out22", out);
    EXPECT_EQ(23, n);
    EXPECT_TRUE(job);
}

TEST(TRQVDeviceTest, ExpiredControllerReportsFailureWithoutCalling) {
    auto ctrl = std::make_shared<RecordingController>();
    Bare d;
    d.Init(ctrl, 7, Json::Value());
    // The device doesn't keep its controller alive, so dropping this pointer destroys it. From
    // then on most helpers answer 0, the DI and AI reads answer -1, Get_SP_Value throws, and
    // output arguments and jobs stay untouched.
    ctrl.reset();
    const unsigned char b[] = {1};
    std::string out = "keep";
    int n = 5;
    bool job = false;
    EXPECT_EQ(0, d.CheckThreshold("k", "", 1.0f, 1));
    EXPECT_EQ(0, d.DoBatchCheckThreshold({rule_value{}}));
    EXPECT_EQ(0, d.SaveDeviceHistory(b, 1));
    EXPECT_EQ(0, d.OpenPort());
    EXPECT_EQ(0, d.ClosePort());
    EXPECT_EQ(0, d.SendData(b, 1));
    EXPECT_EQ(0, d.SendParityData(b, 1, ParityMark));
    EXPECT_EQ(0, d.SendDelayData(1));
    EXPECT_EQ(0, d.SendDoData(0, '1'));
    EXPECT_EQ(-1, d.ReadDi(0));
    EXPECT_FLOAT_EQ(-1.0f, d.ReadAi(0));
    ExpectNoData([&] { d.Get_SP_Value(1, "k"); });
    EXPECT_EQ(0, d.SendSP(1, b, 1, false));
    EXPECT_EQ(0, d.SaveCache("k", "v", 1, 1));
    EXPECT_EQ(0, d.SaveCache("k", std::string("v"), 1));
    EXPECT_EQ(0, d.GetCacheValue("k", out));
    EXPECT_EQ(0, d.GetCacheInt("k", n));
    d.CheckThresholdWork([&] { job = true; });
    EXPECT_EQ("keep", out);
    EXPECT_EQ(5, n);
    EXPECT_FALSE(job);

    struct Sock : TRQSocketDevice {
        int LoadFromBuffer(const char*, int) override { return 0; }
        int Poll() override { return 0; }
    } s;
    // A weak pointer that never had an owner can't be locked either, so it stands for an expired
    // controller here.
    s.Init(std::weak_ptr<TRQController>(), 1, Json::Value());
    EXPECT_EQ(-1, s.StartSocket("127.0.0.1", 1));
    EXPECT_EQ(-1, s.CloseSocket(1));
    EXPECT_EQ(-1, s.SendSocketData(1, b, 1));
}

TEST(TRQVDeviceTest, InitReadsSerialSettingsBeforeInitSetting) {
    // A setting that is missing, of the wrong type or out of range leaves its default: address 1,
    // 9600 baud, parity 0, one stop bit. Numbers written as strings are accepted. Each field is
    // judged alone, so one bad value doesn't discard its neighbours.
    struct Case {
        const char* settings;
        int address, baud, parity, stop_bits;
    } cases[] = {
        {R"({"appSetting":{"addr":12,"baud":19200,"parity":2,"stop_bits":2}})", 12, 19200, 2, 2},
        {R"({"appSetting":{"addr":"7","baud":"2400","parity":"1"}})", 7, 2400, 1, 1},
        {R"({"appSetting":{"addr":300,"baud":-5,"parity":9,"stop_bits":3}})", 1, 9600, 0, 1},
        {R"({"appSetting":{"addr":"abc","baud":true}})", 1, 9600, 0, 1},
        {R"({"appSetting":"12"})", 1, 9600, 0, 1},
        {R"([1,2])", 1, 9600, 0, 1},
        // Cut to 32 bits these would be address 1, 19200 baud and odd parity.
        {R"({"appSetting":{"addr":4294967297,"baud":4294986496,"parity":4294967298}})", 1, 9600, 0, 1},
        {R"({"appSetting":{"addr":"4294967297","baud":"4294986496"}})", 1, 9600, 0, 1},
        {R"({"appSetting":{"stop_bits":"4294967298"}})", 1, 9600, 0, 1},
        // Only a rate a serial port takes; any other keeps the driver's own.
        {R"({"appSetting":{"baud":61}})", 1, 9600, 0, 1},
        {R"({"appSetting":{"baud":"115200"}})", 1, 115200, 0, 1},
    };
    for (const auto& c : cases) {
        auto ctrl = std::make_shared<RecordingController>();
        Bare d;
        d.Init(ctrl, 1, Parse(c.settings));
        // The hook runs exactly once even when the settings are an array or appSetting is not an
        // object.
        EXPECT_EQ(1, d.init_settings) << c.settings;
        EXPECT_EQ(c.address, d.address_seen_by_init_setting) << c.settings;
        EXPECT_EQ(c.address, d.Address()) << c.settings;
        EXPECT_EQ(c.baud, d.Baud()) << c.settings;
        EXPECT_EQ(c.parity, d.Parity()) << c.settings;
        EXPECT_EQ(c.stop_bits, d.StopBits()) << c.settings;
    }
}

// Integer settings come from outside: read in 64 bits on every target (long
// is 32 bits on armhf), anything past that refused rather than cut.
TEST(IntSetting, KeepsSixtyFourBitsAndRefusesTheRest) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Fractions lose their decimals towards zero (-2.9 gives -2). Strings may start with a blank
    // and end in other text (" 12abc" gives 12) but must contain a leading number. 1e19 is refused
    // because it exceeds the 64-bit maximum of about 9.22e18.
    const struct {
        const char* member;
        bool read;
        std::int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"-7", true, -7},
        {"255", true, 255},
        {"4294967297", true, 4294967297},
        {"-9223372036854775808", true, kMin},
        {"9223372036854775807", true, kMax},
        {"9223372036854775808", false, 0},
        {"18446744073709551615", false, 0},
        {"\"4294967297\"", true, 4294967297},
        {"\"-9223372036854775808\"", true, kMin},
        {"\"9223372036854775807\"", true, kMax},
        {"\"9223372036854775808\"", false, 0},
        {"\"-9223372036854775809\"", false, 0},
        {"\" 12abc\"", true, 12},
        {"\"abc\"", false, 0},
        {"\"\"", false, 0},
        {"2.9", true, 2},
        {"-2.9", true, -2},
        // Fractions past 32 bits: the whole part, as for any other fraction.
        {"10000000000.5", true, 10000000000},
        {"-2147483649.5", true, -2147483649},
        {"1e19", false, 0},
        {"-1e19", false, 0},
        {"true", false, 0},
        {"null", false, 0},
        {"[1]", false, 0},
        {"{}", false, 0},
    };
    for (const auto& c : cases) {
        // The member text is pasted in raw, so a row with its own quotes becomes a JSON string and
        // one without becomes a number, literal, array or object.
        const Json::Value obj = Parse(std::string(R"({"n":)") + c.member + "}");
        // No row reads as 77, so finding it afterwards means a refused value left the output
        // alone.
        std::int64_t out = 77;
        EXPECT_EQ(vdevice::ReadIntSetting(obj, "n", out), c.read) << c.member;
        EXPECT_EQ(out, c.read ? c.value : 77) << c.member;
    }
    std::int64_t out = 77;
    // A root that is not an object and an object without the member are both refused quietly,
    // without an exception.
    EXPECT_FALSE(vdevice::ReadIntSetting(Parse("[1]"), "n", out));
    EXPECT_FALSE(vdevice::ReadIntSetting(Parse(R"({"m":1})"), "n", out));
    EXPECT_EQ(out, 77);
}

// The narrowing form: a value outside the range is refused, never cut into it.
TEST(IntSetting, NarrowsOnlyWhatIsInRange) {
    // Both ends of the range 0 to 255 are accepted. Several refused rows would land inside it if
    // cut to 32 bits: 4294967301 is 2^32 + 5 and would become 5, and -4294967295 would become 1.
    // The range must therefore be checked on the 64-bit value, before narrowing.
    const struct {
        const char* member;
        int expected;  // 77: refused
    } cases[] = {
        {"0", 0},
        {"255", 255},
        {"\"255\"", 255},
        {"256", 77},
        {"-1", 77},
        {"4294967297", 77},
        {"4294967552", 77},
        {"\"4294967301\"", 77},
        {"-9223372036854775808", 77},
        {"-4294967295", 77},
    };
    for (const auto& c : cases) {
        int out = 77;
        vdevice::ReadIntSetting(Parse(std::string(R"({"n":)") + c.member + "}"), "n", 0, 255, out);
        EXPECT_EQ(out, c.expected) << c.member;
    }
}

TEST(TRQVDeviceTest, ChildInitialisationUsesTheParentsController) {
    auto ctrl = std::make_shared<RecordingController>();
    Bare parent, child;
    parent.Init(ctrl, 1, Json::Value());
    // The child gets no controller of its own, only the parent and id 2. The record "10:2" shows
    // that its call reached the parent's controller under the child's id.
    child.InitV(&parent, 2, Json::Value());
    EXPECT_EQ(2u, child.DataId());
    child.ClosePort();
    ASSERT_EQ(1u, ctrl->Texts().size());
    EXPECT_EQ("10:2", ctrl->Texts()[0]);
}

TEST(TRQVDeviceTest, SharedOwnershipFromTheRawPointer) {
    struct Counted : Bare {
        // Counts live objects through a reference to the test's variable, which must outlive every
        // instance.
        explicit Counted(int& n) : n_(n) { ++n_; }
        ~Counted() override { --n_; }
        int& n_;
    };
    int live = 0;
    std::weak_ptr<TRQVDevice> weak;
    {
        TRQSPDevice* raw = new Counted(live);
        // Creating the first shared_ptr is what makes shared_from_this usable on the raw pointer;
        // before that there is no owner to share. The shared_ptr also takes over deletion, so the
        // raw pointer must not be deleted by hand.
        std::shared_ptr<TRQSPDevice> owner(raw);
        weak = owner;
        EXPECT_EQ(owner, raw->shared_from_this());
        EXPECT_EQ(1, live);
    }
    // The weak pointer doesn't prolong the object's life: leaving the block released the last
    // owner.
    EXPECT_EQ(0, live);
    EXPECT_TRUE(weak.expired());
}

TEST(TRQSPDeviceTest, RoundBookkeeping) {
    auto ctrl = std::make_shared<RecordingController>();
    Bare d;
    d.Init(ctrl, 1, Parse(R"({"appSetting":{"timeout":"0"}})"));
    EXPECT_FALSE(d.IsProcessing());
    // Even with a time-out of 0 s a device is not stalled while no round is running.
    EXPECT_FALSE(d.IsStalled());
    // Starts the round and its clock; Reset below ends it and clears the stalled state with it.
    EXPECT_EQ(0, d.RefreshStatus());
    EXPECT_TRUE(d.IsProcessing());
    EXPECT_TRUE(d.IsStalled());  // a time-out of 0 s has passed at once
    unsigned char chunk[] = {1, 2};
    EXPECT_EQ(0, d.process(chunk, 2));
    d.Reset();
    EXPECT_FALSE(d.IsProcessing());
    EXPECT_FALSE(d.IsStalled());

    Bare slow;
    slow.Init(ctrl, 2, Json::Value());
    slow.RefreshStatus();
    EXPECT_FALSE(slow.IsStalled());  // 10 s by default
}

TEST(TimeRecordTest, Layout) {
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    // A record is seven bytes: the year in two with the low byte first, then month, day, hour,
    // minute and second. 2024 is 0x07E8, stored as E8 07. Fractions of a second are dropped, not
    // rounded, so 07:03.999 keeps second 3. A time that is not a date, or is infinite, gives seven
    // zeros.
    struct Case {
        ptime t;
        ttime bytes;
    } cases[] = {
        {time_from_string("2024-02-29 00:00:00"), {0xE8, 0x07, 2, 29, 0, 0, 0}},
        {time_from_string("1999-12-31 23:59:59"), {0xCF, 0x07, 12, 31, 23, 59, 59}},
        {time_from_string("2026-06-01 08:07:03.999"), {0xEA, 0x07, 6, 1, 8, 7, 3}},
        {ptime(), {0, 0, 0, 0, 0, 0, 0}},
        {ptime(boost::posix_time::pos_infin), {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, get_ttime(c.t)) << c.t;
}

}  // namespace
