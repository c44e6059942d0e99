/*
 * Builds a fake device tree under site_dir/board and a JSON board file that names its nodes. The
 * path helpers give each node's absolute device path; the board file lists that path, and the
 * setters put root_ in front of it, so both sides agree on every index. Inputs go through Put,
 * which swaps in a complete file, while serial nodes are symlinks made on demand by LinkSerial.
 */
#include "tests/support/SiteBoard.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trq::test {
namespace {

std::string DiPath(int i) {
    // Index 0 is gpio12 and index 11, the last one, is gpio23.
    return "/sys/class/gpio/gpio" + std::to_string(12 + i) + "/value";
}
std::string AiPath(int i) {
    return "/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(i) + "_volts";
}
std::string SerialPath(int i) {
    // Serial numbering is shifted by one: index 0 is ttyS1, index 3 is ttyS4.
    return "/dev/ttyS" + std::to_string(i + 1);
}

// One board file member: [{"index": i, "dev": path(i)}, ...].
template <class PathOf>
std::string Member(const char* name, int count, PathOf path_of) {
    std::ostringstream out;
    out << "  \"" << name << "\": [";
    for (int i = 0; i < count; ++i)
        out << (i ? ", " : "") << "{\"index\": " << i << ", \"dev\": \"" << path_of(i) << "\"}";
    out << "]";
    return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

SiteBoard::SiteBoard(const std::string& site_dir, const std::string& board_file)
    : root_(site_dir + "/board") {
    WriteFile(site_dir + "/" + board_file, "// test site board\n{\n" + Member("DI", kDiCount, DiPath) +
                                               ",\n" + Member("AI", kAiCount, AiPath) + ",\n" +
                                               Member("SP", kSerialCount, SerialPath) + "\n}\n");
    for (int i = 0; i < kDiCount; ++i) SetDI(i, 0);
    for (int i = 0; i < kAiCount; ++i) SetAI(i, 2.5);
    // LinkSerial creates no directories, so dev must exist before its first call.
    std::filesystem::create_directories(root_ + "/dev");
}

void SiteBoard::Put(const std::string& logical, const std::string& text) const {
    // Joined as strings because logical starts with a slash: the path operator / would drop root_
    // and yield the real device path.
    const std::filesystem::path file = root_ + logical;
    std::filesystem::create_directories(file.parent_path());
    // The temporary file sits beside its target, since rename replaces a file atomically only
    // within one filesystem.
    const std::string next = file.string() + ".new";
    WriteFile(next, text);
    std::filesystem::rename(next, file);
}

void SiteBoard::SetDI(int index, int state) const {
    Put(DiPath(index), std::to_string(state) + "\n");
}

void SiteBoard::SetAI(int index, double volts) const {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(3);
    text << volts << "\n";
    Put(AiPath(index), text.str());
}

void SiteBoard::LinkSerial(int index, const std::string& target) const {
    const std::string link = root_ + SerialPath(index);
    // create_symlink fails on an existing name; remove accepts a missing one and deletes the link,
    // not its target.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
}

}  // namespace trq::test
