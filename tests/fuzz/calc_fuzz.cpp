// Compile + evaluate + free of arbitrary scripts, with and without a function
// table that uses call contexts and clean-ups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "alarm/calc/Calculator.h"

namespace {

// Per-call state: magic is 0 until Count first runs and 0x5eed afterwards, so any other value
// means the memory was not zeroed or was overwritten.
struct Context {
    uint32_t magic;
    uint32_t calls;
};

float Sum(const trq::CalcFunction&, const trq::CalcArgs& args, void*) {
    float sum = 0;
    for (size_t i = 0; i < args.count; ++i) sum += trq::Calculator::Evaluate(args.nodes[i]);
    return sum;
}

// The call number is added to the first argument: with an argument of 5, the first evaluation
// gives 6 and the second 7.
float Count(const trq::CalcFunction&, const trq::CalcArgs& args, void* context) {
    auto* c = static_cast<Context*>(context);
    if (c->magic != 0 && c->magic != 0x5eed) std::abort();
    c->magic = 0x5eed;
    ++c->calls;
    return args.count ? trq::Calculator::Evaluate(args.nodes[0]) + c->calls : 0.0f;
}

// A magic of 0 is accepted here because a compiled call may be freed without ever being evaluated.
void CountCleanup(const trq::CalcFunction&, void* context) {
    auto* c = static_cast<Context*>(context);
    if (!c || (c->magic != 0 && c->magic != 0x5eed)) std::abort();
}

// The row with a null name ends the table, as no count is passed to Compile.
const trq::CalcFunction kFunctions[] = {
    {"sum", Sum, nullptr, 0},
    {"count", Count, CountCleanup, sizeof(Context)},
    {nullptr, nullptr, nullptr, 0},
};
const trq::CalcFunction kNone[] = {{nullptr, nullptr, nullptr, 0}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no table choice, and size - 1 below would wrap around.
    if (size == 0) return 0;
    // The first byte picks the table, as the linkage rules use none.
    const bool with_functions = data[0] & 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    trq::CalcVariableList variables;
    trq::CalcTree* tree =
        trq::Calculator::Compile(text, size - 1, variables, with_functions ? kFunctions : kNone);
    if (tree) {
        volatile float value = trq::Calculator::Evaluate(tree);
        (void)value;
        // The second pass runs on the contexts the first one left behind.
        value = trq::Calculator::Evaluate(tree);
    }
    // Also called when Compile returned null, since variables may hold entries by then; the list
    // must end up empty either way.
    trq::Calculator::Free(tree, &variables);
    if (variables.head) std::abort();
    return 0;
}
