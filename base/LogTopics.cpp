/*
 * Holds one on/off flag per log topic, all off at first, read and set from any thread without a
 * lock.
 */
#include "base/LogTopics.h"

#include <atomic>

namespace trq {
namespace {

// kBoard must stay the last enumerator, since it sizes the array.
constexpr int kTopics = static_cast<int>(LogTopic::kBoard) + 1;
std::atomic<bool> switches[kTopics];

}  // namespace

bool LogOn(LogTopic topic) { return switches[static_cast<int>(topic)].load(std::memory_order_relaxed); }

void SetLogOn(LogTopic topic, bool on) { switches[static_cast<int>(topic)].store(on, std::memory_order_relaxed); }

}  // namespace trq
