// Probe plug-in, built apart from the daemon against the public headers only.
// Its serial provider (model "probe") makes devices that
//  - on I/O-control code 1 call every TRQController slot by name, and on code 2
//    call the same slots by their position in the controller's vtable, with
//    the hand-written signatures below; either way the out buffer receives the
//    34 doubles described at ProbeResults;
//  - append the number of each of their own slots that runs to a log
//    ("probe_log"), so the daemon side can check its positional calls.
#include <boost/asio/buffer.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/PluginApi.h"
#include "vdevice/Provider.h"

namespace {

// One log shared by all probe devices of this library; each entry is followed by a space, so
// LoadFromBuffer and then IsStalled leave "2 26 ". There is no lock around it, so logging calls
// and probe_log must not overlap between threads.
std::string g_log;

void Log(const std::string& s) {
    g_log += s + " ";
}

// results[0..30]: each slot's result (0 for the slots without one);
// [31]: 1 when slot 22 filled its out text with "out22";
// [32]: the int slot 23 left in its out argument (preset to -5);
// [33]: 1 when the job given to slot 25 ran.
constexpr int kResults = 34;

// Positional signatures: the controller object is the first argument.
using C = TRQController;
using S = std::string;
using F0 = int (*)(C*, unsigned, const S&, float, int);
using F1 = int (*)(C*, unsigned, const std::vector<rule_value>&);
using F2 = int (*)(C*, unsigned, int, const S&, const S&, const S&, int);
using F3 = int (*)(C*, unsigned, int, const S&, int);
using F5 = int (*)(C*, unsigned, const S&, const unsigned char*, unsigned);
using F6 = void (*)(C*, unsigned, const S&, const S&, int, const S&, const S&, float);
using F7 = void (*)(C*, unsigned, const S&, float);
using F9 = int (*)(C*, unsigned, int, int, int);
using F10 = int (*)(C*, unsigned);
using F11 = int (*)(C*, unsigned, const unsigned char*, unsigned);
using F12 = int (*)(C*, unsigned, int);
using F13 = int (*)(C*, unsigned, const unsigned char*, unsigned, EnumParity);
using F14 = void (*)(C*);
using F15 = int (*)(C*, int, char);
using F16 = int (*)(C*, int);
using F17 = float (*)(C*, int);
using F18 = float (*)(C*, unsigned, const S&);
using F19 = int (*)(C*, unsigned, int, const unsigned char*, unsigned, bool);
using F20 = int (*)(C*, const S&, const char*, unsigned, unsigned);
using F21 = int (*)(C*, const S&, const S&, unsigned);
using F22 = int (*)(C*, const S&, S&);
using F23 = int (*)(C*, const S&, int&);
using F24 = void (*)(C*, ...);
using F25 = void (*)(C*, std::function<void()>);
using F26 = int (*)(C*, unsigned, S, unsigned short);
using F27 = int (*)(C*, unsigned, int);
using F28 = int (*)(C*, unsigned, int, const unsigned char*, unsigned);
using F29 = int (*)(C*, unsigned, int, const std::vector<boost::asio::const_buffer>&);
using F30 = int (*)(C*);

// Fetches entry i of the object's vtable as a function of type F. This relies on the vtable
// pointer being the object's first word and on virtual functions sitting there in declaration
// order. The cast checks nothing: F must match the slot's real parameters and result, and the
// caller passes the object itself as first argument.
template <typename F>
F Slot(C* c, int i) {
    void** vtbl = *reinterpret_cast<void***>(c);
    return reinterpret_cast<F>(vtbl[i]);
}

// Overrides either log and answer with a value computed from their arguments, or log and forward
// to the base class. A positional call from the daemon side can thus be recognised both by its log
// entry and by its result.
class ProbeDevice : public TRQSPDevice {
public:
    ProbeDevice() { device_type = "probe"; }
    // Destruction is logged as "~" instead of a slot number, so it stands apart from the numbered
    // entries.
    ~ProbeDevice() override { Log("~"); }

    // The result depends on both arguments, so a lost or swapped one shows: id 7 with key "abc"
    // gives 10.
    float Get_Value(unsigned id, const std::string& key) const override {
        Log("0");
        return static_cast<float>(id) + static_cast<float>(key.size());
    }
    int LoadFromBuffer(const char*, int len) override {
        Log("2");
        return len;
    }
    // Logged before any check, so a refused call also appears in the log. On a negative return,
    // out and ret are left untouched.
    int DeviceIoControl(int code, const void*, int, void* out, int out_len, int& ret) override {
        Log("5");
        // out_len counts bytes, and 34 doubles of 8 bytes need 272. An unknown code and a buffer
        // that is too small give the same -2.
        if ((code != 1 && code != 2) || out_len < static_cast<int>(kResults * sizeof(double))) return -2;
        // Zeroing matters because the void slots 6, 7, 8, 14, 24 and 25 store no result; their
        // entries stay 0.
        double r[kResults] = {};
        // The smart pointer is kept in a local while the raw pointer taken from it is used for the
        // whole series of calls.
        auto c = Controller();
        if (!c) return -1;
        if (code == 1)
            ByName(c.get(), r);
        else
            ByPosition(c.get(), r);
        // A byte copy, so out need not be aligned for double.
        std::memcpy(out, r, sizeof r);
        // The count of doubles (34), not the size in bytes.
        ret = kResults;
        return 1;
    }
    void RoundDone() override { Log("6"); }
    void Reset() override {
        Log("10");
        TRQSPDevice::Reset();
    }
    // The entry is written before forwarding, so overrides that the base class reaches from here
    // are logged after "12".
    int Init(std::weak_ptr<TRQController> ctrl, unsigned id, const Json::Value& settings) override {
        Log("12");
        return TRQSPDevice::Init(std::move(ctrl), id, settings);
    }
    int InitSetting(const Json::Value& settings) override {
        Log("13");
        return TRQSPDevice::InitSetting(settings);
    }
    bool IsSupportDevice(const std::string& model) const override {
        Log("14");
        return TRQSPDevice::IsSupportDevice(model);
    }
    // Ignores the id and answers with the device itself. shared_from_this needs a shared_ptr that
    // already owns the device, so this must not be called on the bare pointer from create.
    std::shared_ptr<TRQVDevice> GetChildVDevice(unsigned) override {
        Log("15");
        return shared_from_this();
    }
    // The same device twice: a caller can check for a size of 2 and for both entries being this
    // object.
    std::vector<std::shared_ptr<TRQVDevice>> GetAllChildVDevices() override {
        Log("16");
        return {shared_from_this(), shared_from_this()};
    }
    // Adds 23 to the base result, so a base result of 0 arrives as 23 and shows that the override
    // ran, not the base method.
    int RefreshStatus() override {
        Log("23");
        return TRQSPDevice::RefreshStatus() + 23;
    }
    // Length plus first byte: 3 bytes starting with 10 give 13. With len 0 the data is not
    // touched, so it may then be null.
    int process(unsigned char* data, unsigned len) override {
        Log("24");
        return static_cast<int>(len) + (len ? data[0] : 0);
    }
    bool IsProcessing() override {
        Log("25");
        return TRQSPDevice::IsProcessing();
    }
    bool IsStalled() override {
        Log("26");
        return false;
    }

private:
    // Calls slots 0 to 30 in order through the class declaration, so the compiler picks slots and
    // conversions. Most arguments carry their slot's number, which lets the controller side notice
    // a call that landed in the wrong slot. Keep the arguments equal to those in ByPosition, or
    // the two result arrays can no longer be compared.
    void ByName(C* c, double* r) {
        const unsigned d = data_id;
        const unsigned char b5[] = {5, 5}, b11[] = {11}, b13[] = {13}, b19[] = {19, 19, 19}, b28[] = {28};
        const std::vector<rule_value> rules{{true, "k1", "l1", 1.5f, 2, "sid1", "sname1", 3}};
        // These buffers do not own their bytes; they point into string literals, which outlive the
        // call. Together they describe 5 bytes in two pieces.
        const std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer("ab", 2),
                                                          boost::asio::buffer("cde", 3)};
        std::string out22;
        // A preset that differs from 0, so a slot that leaves the argument alone can be told from
        // one that stores 0.
        int out23 = -5;
        bool job_ran = false;
        r[0] = c->DoCheckThreshold(d, "key0", 0.5f, 7);
        r[1] = c->DoBatchCheckThreshold(d, rules);
        r[2] = c->AddAlert(d, 1, "name2", "id2", "subject2", 2);
        r[3] = c->RestoreAlert(d, 3, "id3", 3);
        r[4] = c->HasAlert(d, 4, "id4", 4);
        r[5] = c->SaveDeviceHistory(d, "name5", b5, 2);
        c->SetDeviceThreshold(d, "key6", "type6", 6, "id6", "msg6", 6.5f);
        c->SetAlarmIdBDelay(d, "id7", 7.5f);
        c->SetAlarmIdEDelay(d, "id8", 8.5f);
        r[9] = c->OpenPort(d, 9600, 8, 1);
        r[10] = c->ClosePort(d);
        r[11] = c->SendData(d, b11, 1);
        r[12] = c->SendDelayData(d, 12);
        r[13] = c->SendParityData(d, b13, 1, ParityMark);
        c->ReservedPortHook();
        r[15] = c->SendDoData(15, '1');
        r[16] = c->ReadDi(16);
        r[17] = c->ReadAi(17);
        r[18] = c->Get_SP_Value(d, "key18");
        r[19] = c->SendSP(d, 19, b19, 3, true);
        // The text has a zero byte inside; the explicit length 4 carries all of it, where a length
        // taken by strlen would be 2. Four arguments select this overload, three the string one
        // below.
        r[20] = c->SaveCache("key20", "ab\0c", 4, 20);
        r[21] = c->SaveCache("key21", std::string("value21"), 21);
        r[22] = c->GetCacheValue("key22", out22);
        r[23] = c->GetCacheInt("key23", out23);
        c->ReservedVarArgHook();
        // The job refers to a local variable, so it has to run before this method returns. The
        // flag is read at the end, after the remaining slots have been called.
        c->CheckThresholdWork([&job_ran] { job_ran = true; });
        r[26] = c->StartSocket(d, "127.0.0.26", 26);
        r[27] = c->CloseSocket(d, 27);
        r[28] = c->SendSocketData(d, 28, b28, 1);
        r[29] = c->SendSocketData(d, 29, bufs);
        r[30] = c->ReservedSocketHook();
        r[31] = out22 == "out22";
        r[32] = out23;
        r[33] = job_ran;
    }

    // Makes the same calls as ByName, but the slot number and the F type replace the compiler's
    // choice. Arguments are converted to what F declares: "key0" becomes a temporary std::string
    // because F0 asks for one. A change in the order or signature of the controller's virtual
    // functions must be matched here and in the F types.
    void ByPosition(C* c, double* r) {
        const unsigned d = data_id;
        const unsigned char b5[] = {5, 5}, b11[] = {11}, b13[] = {13}, b19[] = {19, 19, 19}, b28[] = {28};
        const std::vector<rule_value> rules{{true, "k1", "l1", 1.5f, 2, "sid1", "sname1", 3}};
        const std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer("ab", 2),
                                                          boost::asio::buffer("cde", 3)};
        std::string out22;
        int out23 = -5;
        bool job_ran = false;
        r[0] = Slot<F0>(c, 0)(c, d, "key0", 0.5f, 7);
        r[1] = Slot<F1>(c, 1)(c, d, rules);
        r[2] = Slot<F2>(c, 2)(c, d, 1, "name2", "id2", "subject2", 2);
        r[3] = Slot<F3>(c, 3)(c, d, 3, "id3", 3);
        // Slots 3 and 4 share F3, as 7 and 8 share F7, because their parameter lists are the same;
        // the index alone tells them apart.
        r[4] = Slot<F3>(c, 4)(c, d, 4, "id4", 4);
        r[5] = Slot<F5>(c, 5)(c, d, "name5", b5, 2);
        Slot<F6>(c, 6)(c, d, "key6", "type6", 6, "id6", "msg6", 6.5f);
        Slot<F7>(c, 7)(c, d, "id7", 7.5f);
        Slot<F7>(c, 8)(c, d, "id8", 8.5f);
        r[9] = Slot<F9>(c, 9)(c, d, 9600, 8, 1);
        r[10] = Slot<F10>(c, 10)(c, d);
        r[11] = Slot<F11>(c, 11)(c, d, b11, 1);
        r[12] = Slot<F12>(c, 12)(c, d, 12);
        r[13] = Slot<F13>(c, 13)(c, d, b13, 1, ParityMark);
        Slot<F14>(c, 14)(c);
        r[15] = Slot<F15>(c, 15)(c, 15, '1');
        r[16] = Slot<F16>(c, 16)(c, 16);
        r[17] = Slot<F17>(c, 17)(c, 17);
        r[18] = Slot<F18>(c, 18)(c, d, "key18");
        r[19] = Slot<F19>(c, 19)(c, d, 19, b19, 3, true);
        r[20] = Slot<F20>(c, 20)(c, "key20", "ab\0c", 4, 20);
        // Overloads have separate slots, so here the index chooses between the two SaveCache
        // forms, and likewise between the SendSocketData forms at 28 and 29.
        r[21] = Slot<F21>(c, 21)(c, "key21", "value21", 21);
        r[22] = Slot<F22>(c, 22)(c, "key22", out22);
        r[23] = Slot<F23>(c, 23)(c, "key23", out23);
        Slot<F24>(c, 24)(c);
        // F25 takes std::function by value, so the lambda is wrapped in a temporary before the
        // call.
        Slot<F25>(c, 25)(c, [&job_ran] { job_ran = true; });
        r[26] = Slot<F26>(c, 26)(c, d, "127.0.0.26", 26);
        r[27] = Slot<F27>(c, 27)(c, d, 27);
        r[28] = Slot<F28>(c, 28)(c, d, 28, b28, 1);
        r[29] = Slot<F29>(c, 29)(c, d, 29, bufs);
        r[30] = Slot<F30>(c, 30)(c);
        r[31] = out22 == "out22";
        r[32] = out23;
        r[33] = job_ran;
    }
};

class ProbeProvider : public TRQSPDeviceProvider {
public:
    // Hands out a bare pointer and keeps no copy, so the caller takes ownership.
    TRQSPDevice* create() override { return new ProbeDevice; }
};

}  // namespace

// C linkage keeps the name unmangled, so a loader can look it up as plain "get_providers". It
// appends, leaving providers already in the list in place.
extern "C" void get_providers(std::vector<std::shared_ptr<Provider>>& out) {
    out.push_back(std::make_shared<ProbeProvider>());
}

// The slots of probe devices that ran since the last call, in order; clears it.
extern "C" void probe_log(std::string& out) {
    // Replaces the caller's text instead of appending to it.
    out = g_log;
    g_log.clear();
}
