// Writes the manual page TRQDevice(8) from the daemon's own option list, so
// the page names every option with its default as `TRQDevice -h` does:
//   trq-options-man TEMPLATE DATE > TRQDevice.8
// TEMPLATE is the page's text in roff; its line "@OPTIONS@" becomes the list
// and "@DATE@" the date given.
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <fstream>
#include <iostream>
#include <string>

#include "base/Options.h"

namespace {

namespace po = boost::program_options;

// Text as roff shows it literally: backslashes and minus signs escaped, and
// no line that roff would take for a request.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// "arg (=9000)" gives "9000"; no default gives "".
std::string DefaultOf(const po::option_description& option) {
    const std::string parameter = option.format_parameter();
    const auto open = parameter.find("(=");
    if (open == std::string::npos || parameter.back() != ')') return {};
    return parameter.substr(open + 2, parameter.size() - open - 3);
}

void WriteOption(const po::option_description& option, std::ostream& out) {
    const std::string name = option.format_name();  // "-h [ --help ]" or "--qws"
    out << ".TP\n.B ";
    if (name.compare(0, 2, "--") != 0) out << Roff(name.substr(0, name.find(' '))) << ", ";
    out << "\\-\\-" << Roff(option.long_name());
    const unsigned tokens = option.semantic()->max_tokens();
    if (tokens > 1) {
        out << " \\fIvalue\\fR...";
    } else if (tokens == 1) {
        out << " \\fIvalue\\fR";
    }
    out << '\n' << Roff(option.description()) << '\n';
    const std::string def = DefaultOf(option);
    if (!def.empty()) out << ".br\nDefault: " << Roff(def) << ".\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: trq-options-man TEMPLATE DATE\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[1] << ": cannot be read\n";
        return 1;
    }
    trq::Options options;
    const po::options_description list = trq::MakeOptionsDescription(options);
    for (std::string line; std::getline(in, line);) {
        if (line == "@OPTIONS@") {
            for (const auto& option : list.options()) WriteOption(*option, std::cout);
            continue;
        }
        const auto at = line.find("@DATE@");
        if (at != std::string::npos) line.replace(at, 6, argv[2]);
        std::cout << line << '\n';
    }
    return std::cout.flush() ? 0 : 1;
}
