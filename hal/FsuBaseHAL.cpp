/*
 * Fills the channel and node maps from a directory scan or from JSON, then reads the mapped files
 * and keeps their numbers in the state maps. A sample goes from a path map through ReadSysfsValue
 * and a decimal parser to a setter; the getters and GetChannelSnapshot read the state maps under
 * the same mutex and open no file. Failed reads travel as the texts "-1" and "-2" through the same
 * parsers, so a pass needs no error branch. Writes go through the GPIO writer and leave the state
 * maps alone until the next pass.
 */
#include "hal/FsuBaseHAL.h"

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/LogTopics.h"
#include "base/PrintLine.h"
#include "hal/SPGpio.h"

namespace trq {

// strtol saturates at the limits of long, and the two tests narrow that to int, where a bare cast
// could wrap. With a 64-bit long, "3000000000" gives 2147483647.
int ParseDecimalInt(const std::string& text) {
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double ParseDecimalDouble(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace trq

namespace {

constexpr size_t kReadMax = 4096;

// The entries of a directory in the order it yields them; false when it
// cannot be walked.
bool ListDirectory(const trq::BoardRoot& root, const std::string& logical_dir,
                   std::vector<std::string>* names) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root.Path(logical_dir), ec);
    if (ec) return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An error midway ends the walk with the names gathered so far, and the result is still
        // true; false means the directory could not be opened.
        if (ec) break;
        names->push_back(it->path().filename().string());
    }
    return true;
}

// The captured number of the first expression that matches, with the map
// it selects; false when none matches.
bool MatchIndex(const std::string& path,
                const std::vector<std::pair<boost::regex, std::map<int, std::string>*>>& rules,
                std::map<int, std::string>** target, int* index) {
    // The rules are tried in order. The captured number counts from one and the map key from zero,
    // so "/sys/ostrel_su/di3" selects di_paths_ with index 2.
    for (const auto& rule : rules) {
        boost::smatch m;
        if (boost::regex_search(path, m, rule.first)) {
            *target = rule.second;
            *index = trq::ParseDecimalInt(m[1].str()) - 1;
            return true;
        }
    }
    return false;
}

// A scalar member as text; false for arrays and objects.
bool ScalarText(const Json::Value& v, std::string* out) {
    if (v.isNull() || v.isArray() || v.isObject()) return false;
    try {
        *out = v.asString();
    } catch (const Json::Exception&) {
        return false;
    }
    return true;
}

}  // namespace

FsuBaseHAL::FsuBaseHAL(const trq::BoardHalEnv& env) : FsuBaseHAL("ostrel_su", env) {}

FsuBaseHAL::FsuBaseHAL(std::string name, const trq::BoardHalEnv& env)
    : board_name(std::move(name)), gpio_(env.gpio), board_version_(env.board_version), root_(env.root) {
    if (!gpio_) throw std::invalid_argument("board HAL without a GPIO writer");
}

FsuBaseHAL::~FsuBaseHAL() = default;

// A directory that is missing leaves its maps empty and is not an error, so the result is 0 even
// when nothing was found.
int FsuBaseHAL::AutoDetect() {
    const std::string sys_dir = "/sys/ostrel_su/";
    std::vector<std::string> names;
    if (!ListDirectory(root_, sys_dir, &names)) {
        trq::PrintLine("/sys/ostrel_su/ not found");
    } else {
        const std::vector<std::pair<boost::regex, std::map<int, std::string>*>> rules = {
            {boost::regex(R"(di(\d+)$)"), &di_paths_},
            {boost::regex(R"(do(\d+)$)"), &do_paths_},
            {boost::regex(R"(ai(\d+)$)"), &ai_paths_},
        };
        for (const auto& name : names) {
            std::string path = sys_dir + name;
            trq::PrintLine(path);
            std::map<int, std::string>* target = nullptr;
            int index = 0;
            if (MatchIndex(path, rules, &target, &index)) (*target)[index] = path;
        }
    }

    names.clear();
    if (ListDirectory(root_, "/dev/", &names)) {
        const boost::regex ostrel(R"(^/dev/ostrel)");
        // The digits must follow the letters directly, so "/dev/ostrelSPI1" fails the SP rule,
        // which finds an "I" where it needs a digit, and goes on to match the SPI rule as index 0.
        const std::vector<std::pair<boost::regex, std::map<int, std::string>*>> rules = {
            {boost::regex(R"(ostrelSP(\d+)$)"), &serial_nodes_},
            {boost::regex(R"(ostrelI2C(\d+)$)"), &i2c_nodes_},
            {boost::regex(R"(ostrelSPI(\d+)$)"), &spi_nodes_},
            {boost::regex(R"(ostrelCAN(\d+)$)"), &can_nodes_},
        };
        for (const auto& name : names) {
            std::string path = "/dev/" + name;
            if (!boost::regex_search(path, ostrel)) continue;
            std::map<int, std::string>* target = nullptr;
            int index = 0;
            if (MatchIndex(path, rules, &target, &index)) {
                (*target)[index] = path;
                trq::PrintLine(index, " ", path);
            }
        }
    }
    trq::PrintLine("Auto Detect Done ");
    return 0;
}

int FsuBaseHAL::LoadConfig(const Json::Value& root) {
    // JsonCpp's lookup by name fails on an array or a scalar, so the type is checked before any
    // member is read.
    if (!root.isObject()) {
        trq::PrintLine("FSU Config is not a JSON object");
        return -1;
    }
    const std::pair<const char*, std::map<int, std::string>*> members[] = {
        {"DI", &di_paths_},   {"DO", &do_paths_},   {"AI", &ai_paths_},   {"SP", &serial_nodes_},
        {"SPI", &spi_nodes_}, {"CAN", &can_nodes_}, {"I2C", &i2c_nodes_},
    };
    // Unlike in AutoDetect, the index is taken as written, with no one subtracted: "0" fills key
    // 0. Members that are absent or not arrays are skipped, as are elements lacking either field,
    // and a repeated index keeps the last dev.
    for (const auto& member : members) {
        const Json::Value& list = root[member.first];
        if (!list.isArray()) continue;
        for (const Json::Value& element : list) {
            if (!element.isObject()) continue;
            std::string index, dev;
            if (!ScalarText(element["index"], &index) || !ScalarText(element["dev"], &dev)) continue;
            (*member.second)[trq::ParseDecimalInt(index)] = dev;
        }
    }
    trq::PrintLine("Parse OK");
    return 0;
}

int FsuBaseHAL::SetupPort(int, int, int, int, int) {
    return 0;
}
int FsuBaseHAL::PortReserved() {
    return 0;
}
int FsuBaseHAL::WritePort(int, const unsigned char*, int) {
    return 0;
}

int8_t FsuBaseHAL::GetDI(int index) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    auto it = di_states_.find(index);
    return it == di_states_.end() ? -1 : static_cast<int8_t>(it->second & 0xFF);
}

// A DO whose file could not be opened is stored as -1, which is 0xFF after the mask and -1 again
// as int8_t, the same answer as for an index with no entry.
int8_t FsuBaseHAL::GetDO(int index) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    auto it = do_states_.find(index);
    return it == do_states_.end() ? -1 : static_cast<int8_t>(it->second & 0xFF);
}

float FsuBaseHAL::GetAI(int index) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    auto it = ai_values_.find(index);
    return it == ai_values_.end() ? -1.0f : it->second;
}

// do_states_ is not touched, so GetDO reports the new level once ReadAllDO has read the file
// again.
int FsuBaseHAL::WriteDO(int index, char value) {
    auto it = do_paths_.find(index);
    if (it == do_paths_.end()) return -1;
    return gpio_->writeGpio(it->second, value);
}

namespace {

// An unknown index returns before Path is called, since Path("") under a root such as "/tmp/b"
// would give "/tmp/b/" and not "".
std::string NodeOf(const trq::BoardRoot& root, const std::map<int, std::string>& nodes, int index) {
    auto it = nodes.find(index);
    return it == nodes.end() ? std::string() : root.Path(it->second);
}

}  // namespace

std::string FsuBaseHAL::GetSerialDevice(int index) {
    return NodeOf(root_, serial_nodes_, index);
}
std::string FsuBaseHAL::GetSpiDevice(int index) {
    return NodeOf(root_, spi_nodes_, index);
}
std::string FsuBaseHAL::GetCanDevice(int index) {
    return NodeOf(root_, can_nodes_, index);
}
std::string FsuBaseHAL::GetI2cDevice(int index) {
    return NodeOf(root_, i2c_nodes_, index);
}

int FsuBaseHAL::SampleAll() {
    ReadAllDI();
    ReadAllAI();
    return 0;
}

int FsuBaseHAL::ReadAllDI() {
    ReadDiFiles(true);
    ReadAllDO();
    return 0;
}

// A file that cannot be read parses as its failure text ("-1", "-2"): a plain
// board's input reads '1', a DO -1 (or -2), an AI 0. So every sampled channel
// keeps a value of its kind, which the sampler's frames, the snapshot and
// the DI/AI devices carry as they stand.
void FsuBaseHAL::ReadDiFiles(bool print) {
    for (const auto& [index, path] : di_paths_) {
        // The state is kept as a character code, so a file holding "0" is stored as 48 and one
        // holding "1" as 49, and the snapshot shows those numbers. DO values are kept as the
        // number itself.
        const int16_t state = DiActive(index, trq::ParseDecimalInt(ReadSysfsValue(path))) ? '1' : '0';
        SetDI(index, state);
        if (print && trq::LogOn(trq::LogTopic::kBoard)) trq::PrintLine("DI:", index, " Value:", state);
    }
}

bool FsuBaseHAL::DiActive(int, int value) const {
    return value != 0;
}

trq::SampleLayout FsuBaseHAL::SamplingLayout() const {
    return trq::SampleLayoutOfRevision(board_version_);
}

int FsuBaseHAL::ReadAllDO() {
    for (const auto& [index, path] : do_paths_) {
        const auto value = static_cast<int16_t>(trq::ParseDecimalInt(ReadSysfsValue(path)));
        SetDO(index, value);
        if (trq::LogOn(trq::LogTopic::kBoard)) trq::PrintLine("DO:", index, " Value:", value);
    }
    return 0;
}

int FsuBaseHAL::ReadAllAI() {
    for (const auto& [index, path] : ai_paths_) {
        float value = static_cast<float>(trq::ParseDecimalDouble(ReadSysfsValue(path)));
        // The failure texts "-1" and "-2" become 0 here, which leaves -1.0 from GetAI to mean that
        // the index has no entry.
        if (value < 0) value = 0;
        SetAI(index, value);
        if (trq::LogOn(trq::LogTopic::kBoard)) trq::PrintLine("AI:", index, " Value:", value);
    }
    return 0;
}

namespace {

// 0 with the text; -1 when the file cannot be opened (printed), -2 when it
// cannot be read.
int ReadBoardFile(const trq::BoardRoot& root, const std::string& path, std::string* text) {
    int fd = ::open(root.Path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        trq::PrintLine("读取 ", path, " 失败！");
        return -1;
    }
    char buf[kReadMax];
    ::lseek(fd, 0, SEEK_SET);
    // The buffer gets no terminating zero, so the text takes its length from n. The file is closed
    // before n is tested, so both outcomes release the descriptor.
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return -2;
    text->assign(buf, static_cast<size_t>(n));
    size_t nul = text->find('\0');
    if (nul != std::string::npos) text->resize(nul);
    return 0;
}

}  // namespace

// The output is left untouched on failure, so a caller can tell a failed read from a file that
// holds "-1", which ReadSysfsValue cannot show.
bool FsuBaseHAL::ReadSysfsText(const std::string& path, std::string* text) const {
    return ReadBoardFile(root_, path, text) == 0;
}

std::string FsuBaseHAL::ReadSysfsValue(const std::string& path) {
    std::string text;
    int rc = ReadBoardFile(root_, path, &text);
    return rc == 0 ? text : std::to_string(rc);
}

std::string FsuBaseHAL::GetChannelSnapshot() {
    Json::Value root(Json::objectValue);
    Json::Value di(Json::objectValue), ai(Json::objectValue), dout(Json::objectValue);
    {
        // One lock covers all three copies, and the text is built after its release. The setters
        // lock per channel, so a snapshot taken during a pass can mix new and older values.
        std::lock_guard<std::mutex> lock(states_mutex_);
        for (const auto& [index, state] : di_states_) di[std::to_string(index)] = state;
        for (const auto& [index, value] : ai_values_) ai[std::to_string(index)] = static_cast<double>(value);
        for (const auto& [index, value] : do_states_) dout[std::to_string(index)] = value;
    }
    root["DI"] = di;
    root["AI"] = ai;
    root["DO"] = dout;
    // The web front end reads the compact writer's exact form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    return writer.write(root);
#pragma GCC diagnostic pop
}

// Exact texts of logical paths are compared, before the root is applied, so a DO listed under
// another spelling of the same file does not match.
bool FsuBaseHAL::IsDoGpio(int gpio) const {
    const std::string path = SPGpio::GpioValuePath(gpio);
    for (const auto& entry : do_paths_) {
        if (entry.second == path) return true;
    }
    return false;
}

int FsuBaseHAL::WriteRelayGpio(int gpio, char value) {
    if (!IsDoGpio(gpio)) {
        trq::PrintLine("GPIO ", gpio, " is not a DO of this board, write refused");
        return -1;
    }
    return gpio_->writeGpioByNum(gpio, value);
}

void FsuBaseHAL::SetDI(int index, int16_t state) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    di_states_[index] = state;
}

void FsuBaseHAL::SetDO(int index, int16_t value) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    do_states_[index] = value;
}

void FsuBaseHAL::SetAI(int index, float value) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    ai_values_[index] = value;
}

// Erasing the entry makes GetDI answer -1 and drops the index from the snapshot, where the last
// value would otherwise stay on as if current.
void FsuBaseHAL::ClearDI(int index) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    di_states_.erase(index);
}

void FsuBaseHAL::ClearDO(int index) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    do_states_.erase(index);
}

// GetAI then answers -1.0 and not 0, which could be a real reading.
void FsuBaseHAL::ClearAI(int index) {
    std::lock_guard<std::mutex> lock(states_mutex_);
    ai_values_.erase(index);
}
