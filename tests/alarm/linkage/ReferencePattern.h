// The regular expression that linkage scripts' value references were once
// found with, kept to check the scan against it (tests and the fuzz target).
#pragma once

#include <boost/regex.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "alarm/linkage/LinkageRules.h"

namespace trq::test {

// The pattern's matches as "token|group 1|group 2", or false when the regex
// library gives up on the script ("complexity exceeded").
inline bool PatternMatches(const std::string& script, std::vector<std::string>& out) {
    static const boost::regex pattern("\\[(.+?),(.+?)\\]");
    out.clear();
    try {
        for (boost::sregex_iterator it(script.begin(), script.end(), pattern), end; it != end; ++it) {
            out.push_back(it->str(0) + "|" + it->str(1) + "|" + it->str(2));
        }
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

// The scan's references in the same form; empty with `ok` false when one
// of them is not "[id,key]" with both parts non-empty.
inline std::vector<std::string> ScanMatches(const std::string& script, bool& ok) {
    std::vector<std::string> out;
    ok = true;
    for (const DcVariable& v : trq::linkage::FindReferences(script)) {
        const std::size_t size = v.token.size();
        const std::size_t id_len = size < v.key.size() + 3 ? 0 : size - v.key.size() - 3;
        ok = ok && id_len > 0 && !v.key.empty() && v.token.front() == '[' && v.token.back() == ']' &&
             v.token[1 + id_len] == ',' && v.token.compare(2 + id_len, v.key.size(), v.key) == 0;
        if (!ok) return {};
        out.push_back(v.token + "|" + v.token.substr(1, id_len) + "|" + v.key);
    }
    return out;
}

}  // namespace trq::test
