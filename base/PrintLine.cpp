#include "base/PrintLine.h"

#include <iostream>

namespace trq {

void PrintLine(const std::string& line) {
    std::cout << (line + "\n") << std::flush;
}

}  // namespace trq
