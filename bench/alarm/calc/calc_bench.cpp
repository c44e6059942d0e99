// Compile + evaluate + free per second of linkage scripts, next to muparser
// parsing and evaluating the same expressions in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "alarm/calc/Calculator.h"

#ifdef TRQ_BENCH_MUPARSER
#include <muParser.h>
#endif

namespace {

// A script as the linkage rules hand it over once the value references are
// replaced by numbers.
const std::string kTypical = "(21.5 + 19.25) / 2 > 30 && 3.5 < 10";

// About 500 characters (the column's declared size) of the same kind.
std::string LongScript() {
    const char* terms[] = {"(21.5 + 19.25) / 2 * 0.98", "(13.75 - 2.5) / 4.5", "48.125 * 0.001 + 3.5",
                           "(220.4 - 218.9) * (1.5 + 0.25)", "100 / (7.25 + 2.75) - 0.125"};
    std::string s = "(";
    for (int i = 0; s.size() < 470; ++i) {
        if (i) s += i % 2 ? " + " : " - ";
        s += terms[i % 5];
    }
    s += ") > 30 && 3.5 < 10";
    return s;
}
const std::string kLong = LongScript();

void CalcCompileEvaluate(benchmark::State& state, const std::string& script) {
    const trq::CalcFunction none[] = {{nullptr, nullptr, nullptr, 0}};
    float value = 0;
    for (auto _ : state) {
        trq::CalcVariableList variables;
        trq::CalcTree* tree = trq::Calculator::Compile(script.data(), script.size(), variables, none);
        value = trq::Calculator::Evaluate(tree);
        trq::Calculator::Free(tree, &variables);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["value"] = value;
    state.counters["chars"] = static_cast<double>(script.size());
}

void BM_CalcTypical(benchmark::State& state) {
    CalcCompileEvaluate(state, kTypical);
}
void BM_Calc500Chars(benchmark::State& state) {
    CalcCompileEvaluate(state, kLong);
}
BENCHMARK(BM_CalcTypical);
BENCHMARK(BM_Calc500Chars);

#ifdef TRQ_BENCH_MUPARSER
// One parser kept across iterations (its set-up is not counted); each
// iteration sets the expression, which makes the next Eval parse it again.
void MuparserParseEvaluate(benchmark::State& state, const std::string& script) {
    mu::Parser parser;
    double value = 0;
    for (auto _ : state) {
        parser.SetExpr(script);
        value = parser.Eval();
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["value"] = value;
    state.counters["chars"] = static_cast<double>(script.size());
}

void BM_MuparserTypical(benchmark::State& state) {
    MuparserParseEvaluate(state, kTypical);
}
void BM_Muparser500Chars(benchmark::State& state) {
    MuparserParseEvaluate(state, kLong);
}
BENCHMARK(BM_MuparserTypical);
BENCHMARK(BM_Muparser500Chars);
#endif

}  // namespace

BENCHMARK_MAIN();
