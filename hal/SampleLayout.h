// How the DI/AI sampler reads a board: which HAL channel feeds each sampled
// channel and the range each AI reading is scaled over. A board revision
// (option board_version, handed to the HAL) decides it unless the board's
// HAL answers otherwise (FsuBaseHAL::SamplingLayout).
#pragma once

#include <array>

namespace trq {

// One AI channel: the HAL index read and the scaling
// (v + offset) x 10000 / span.
struct AiSource {
    int index = 0;
    double offset = 0;
    double span = 5;
};

struct SampleLayout {
    static constexpr int kDiCount = 12;
    static constexpr int kAiCount = 8;  // the analogue inputs, without the climate pair

    bool sampled = true;  // false: the board has no DI/AI sampling at all
    bool has_ai = true;   // false: no AI pass; the AI values stay 0

    // HAL DI index of each DI channel.
    std::array<int, kDiCount> di{};
    // Channel i is read at HAL index i first; a channel without a reading
    // there is skipped. A channel whose source is another index is one of the
    // board's own voltage inputs: its value is then read from that index.
    std::array<AiSource, kAiCount> ai{};

    // Temperature and humidity as AI channels 8 and 9, reported in DI bytes 8
    // to 11; DI reports then wait for the first AI report. A climate channel
    // read at its own index is skipped without a reading; one read at another
    // index comes from the board's own sensor and is always taken.
    bool climate = false;
    std::array<AiSource, 2> climate_ai{};
};

// The layout of a board revision: 7 has no sampling, 6 and 11 no AIs, 10
// and 13 carry the climate pair and two 60 V inputs (13 on its own DI, AI
// and sensor indexes); every other revision reads 12 DIs and 8 AIs of 5 V
// at their own indexes.
SampleLayout SampleLayoutOfRevision(int board_version);

}  // namespace trq
