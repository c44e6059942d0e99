// A board tree for a daemon site: the board file names DI, AI and serial
// nodes under a root directory the test owns (the daemon's board_root), the
// input files start at rest, and each serial node is a link to a pty.
#pragma once

#include <string>

namespace trq::test {

class SiteBoard {
  public:
    static constexpr int kDiCount = 12;
    static constexpr int kAiCount = 8;
    static constexpr int kSerialCount = 4;

    // Creates site_dir/board/ and writes the board file site_dir/board_file.
    explicit SiteBoard(const std::string& site_dir, const std::string& board_file = "trq818q_config.json");

    const std::string& root() const { return root_; }

    // Each write replaces the file in one step, so a pass never reads half of it.
    void SetDI(int index, int state) const;
    void SetAI(int index, double volts) const;
    // Serial index `index` opens `target` (a pty's path).
    void LinkSerial(int index, const std::string& target) const;

  private:
    void Put(const std::string& logical, const std::string& text) const;

    std::string root_;
};

}  // namespace trq::test
