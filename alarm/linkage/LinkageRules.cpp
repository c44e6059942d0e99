#include "alarm/linkage/LinkageRules.h"

#include <json/json.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace trq::linkage {

namespace {

// A member as text: a string unchanged, a number as its decimal text, true
// and false as words, absent or null as the empty text. An array or an object
// cannot be read and throws Json::LogicError.
std::string MemberText(const Json::Value& element, const char* name) {
    const Json::Value& member = element[name];
    if (member.isArray() || member.isObject()) {
        throw Json::LogicError(std::string("member \"") + name + "\" is not a plain value");
    }
    return member.asString();
}

// A data_id as strtoul reads it with base 0 on a 32-bit unsigned long (a
// sign negates it modulo 2^32); 0 when there are no digits, and 0 too when
// the number lies outside 32 bits. It is read in 64 bits and never cut:
// 4294967297 cut to 32 bits would name device 1.
std::uint32_t DataIdOf(const std::string& text) {
    std::size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    const bool negative = first < text.size() && text[first] == '-';
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 0);
    if (errno == ERANGE) return 0;
    // strtoull negated a signed number modulo 2^64.
    const unsigned long long magnitude = negative ? 0ULL - n : n;
    if (magnitude > std::numeric_limits<std::uint32_t>::max()) return 0;
    const auto value = static_cast<std::uint32_t>(magnitude);
    return negative ? 0U - value : value;
}

int IntOf(const std::string& text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

float FloatOf(const std::string& text) {
    const double v = std::strtod(text.c_str(), nullptr);
    // Out of float range saturates, as the conversion of a float overflow would.
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

bool ParseArray(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;  // comments allowed
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
    return root.isArray();
}

// Reads every element with `read`; kBroken at the first one that cannot be read.
template <class T, class Read>
ReadResult ReadList(const std::string& text, std::vector<T>& out, std::string& error, Read read) {
    out.clear();
    Json::Value root;
    if (!ParseArray(text, root)) return ReadResult::kNotArray;
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value& element = root[i];
        try {
            if (!element.isNull() && !element.isObject()) throw Json::LogicError("element is not an object");
            out.push_back(read(element));
        } catch (const Json::Exception& e) {
            out.clear();
            error = "element " + std::to_string(i) + ": " + e.what();
            return ReadResult::kBroken;
        }
    }
    return ReadResult::kRead;
}

}  // namespace

std::vector<DcVariable> FindReferences(const std::string& script) {
    // A hand-written scan instead of the pattern "\\[(.+?),(.+?)\\]": the
    // regex library gives up ("complexity exceeded") on short scripts such as
    // "[,[,[,...", while this finds the same references in one pass. At an
    // opening bracket the pattern takes the first comma at least one
    // character on, then the first closing bracket at least one character
    // after that comma ("." matches every character, brackets and commas
    // included). Where either is missing no later bracket can match either.
    std::vector<DcVariable> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = script.find('[', pos);
        if (open == std::string::npos) break;
        const std::size_t comma = script.find(',', open + 2);
        if (comma == std::string::npos) break;
        const std::size_t close = script.find(']', comma + 2);
        if (close == std::string::npos) break;
        DcVariable v;
        v.token = script.substr(open, close + 1 - open);
        const std::string id = script.substr(open + 1, comma - open - 1);
        v.data_id = DataIdOf(id);
        v.key = script.substr(comma + 1, close - comma - 1);
        out.push_back(std::move(v));
        pos = close + 1;
    }
    return out;
}

ReadResult ReadAlertRules(const std::string& text, std::vector<DcAlertRule>& rules, std::string& error) {
    return ReadList(text, rules, error, [](const Json::Value& e) {
        DcAlertRule r;
        r.level = IntOf(MemberText(e, "level"));
        r.signal_name = MemberText(e, "signal_name");
        r.signal_id = MemberText(e, "signal_id");
        r.value = FloatOf(MemberText(e, "value"));
        r.op = MemberText(e, "op");
        r.msg = MemberText(e, "msg");
        r.time = IntOf(MemberText(e, "time"));
        r.restore_time = IntOf(MemberText(e, "restore_time"));
        return r;
    });
}

ReadResult ReadActions(const std::string& text, std::vector<DcAction>& actions, std::string& error) {
    return ReadList(text, actions, error, [](const Json::Value& e) {
        DcAction a;
        a.name = MemberText(e, "name");
        a.operator_ = MemberText(e, "operator");
        a.comparevalue = FloatOf(MemberText(e, "comparevalue"));
        a.deviceid = IntOf(MemberText(e, "deviceid"));
        a.cmdid = MemberText(e, "cmdid");
        a.cmdparam = MemberText(e, "cmdparam");
        return a;
    });
}

bool ConditionHolds(const std::string& op, float r, float c) {
    if (op == ">") return r > c;
    if (op == "=") return std::fabs(static_cast<double>(r - c)) < 0.01;
    if (op == "<") return r < c;
    if (op == ">=") return r >= c;
    if (op == "<=") return r <= c;
    return false;
}

std::string SubstituteText(float value) {
    char buf[128];
    const int n = std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(value));
    std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (text.find('e') == std::string::npos) return text;
    // The language has no exponents: write the shortest plain decimal that
    // reads back to the same float.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace trq::linkage
