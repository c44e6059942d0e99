/*
 * Builds the sampling layout by filling in the common defaults first and then letting the
 * revision's case change only what differs.
 */
#include "hal/SampleLayout.h"

namespace trq {

SampleLayout SampleLayoutOfRevision(int board_version) {
    SampleLayout l;
    for (int i = 0; i < SampleLayout::kDiCount; ++i) l.di[i] = i;
    // Index, offset, span: a reading of 2.5 scales to 2.5 * 10000 / 5 = 5000.
    for (int i = 0; i < SampleLayout::kAiCount; ++i) l.ai[i] = AiSource{i, 0, 5};
    // Temperature -40..80 degrees, humidity 0..100 percent.
    l.climate_ai = {AiSource{8, 40, 120}, AiSource{9, 0, 100}};
    switch (board_version) {
        case 7:
            l.sampled = false;
            break;
        case 6:
        case 11:
            l.has_ai = false;
            break;
        case 10:
            l.climate = true;
            // Only the span changes, so these two are still read at their own indexes; 30 V scales
            // to 5000.
            l.ai[6].span = l.ai[7].span = 60;
            break;
        case 13:
            l.climate = true;
            l.di[6] = 100;
            l.di[7] = 101;
            // An index other than the channel's own marks it as a board voltage input for the
            // sampler.
            l.ai[6] = AiSource{200, 0, 60};
            l.ai[7] = AiSource{202, 0, 60};
            l.climate_ai[0].index = 100;
            l.climate_ai[1].index = 101;
            break;
        default:
            break;
    }
    return l;
}

}  // namespace trq
