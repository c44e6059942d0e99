/*
 * Runs small scripts through Calculator's compile, evaluate and free steps and checks the float
 * result or the CalcError. Value tests hand a table of scripts and results to CheckValues, which
 * calls RunScript with a new variable list for each row, so no variable carries over between rows.
 * Tests of ownership, kept values, node kinds and call contexts use Calculator directly, because
 * they need the tree or the list between the steps. The function table tests count cleanups in
 * globals, which a test resets before it compiles. Oversized scripts must end in a compile error.
 */
#include "alarm/calc/Calculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace trq {
namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Holds just the closing entry: a null name ends a function table, so every call to a name that is
// no macro is unknown here.
const CalcFunction kNoFunctions[] = {{nullptr, nullptr, nullptr, 0}};

// Compiles, evaluates and frees like the linkage rules do: a fresh variable
// list per script. Returns false on a compile error.
bool RunScript(const std::string& script, float* value, const CalcFunction* functions = kNoFunctions,
               CalcError* error = nullptr) {
    CalcVariableList variables;
    CalcTree* tree = Calculator::Compile(script.data(), script.size(), variables, functions, error);
    if (!tree) return false;
    *value = Calculator::Evaluate(tree);
    // Given the list as well, Free releases the variables along with the tree and leaves the list
    // empty, which the next line checks.
    Calculator::Free(tree, &variables);
    EXPECT_EQ(variables.head, nullptr);
    return true;
}

// One row of a value test. A NaN in expected accepts any NaN result.
struct ValueCase {
    // A bare pointer, so the text must live until CheckValues returns. Temporary strings built
    // inside the call's own argument list do, as they last to the end of the full expression.
    const char* script;
    float expected;
};

void CheckValues(const std::vector<ValueCase>& cases, const CalcFunction* functions = kNoFunctions) {
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(std::string("script: ") + c.script);
        float value = 0.0f;
        CalcError error = CalcError::kNone;
        // A failed assertion returns from CheckValues, not from the calling test: the remaining
        // rows are skipped and the test goes on after the call.
        ASSERT_TRUE(RunScript(c.script, &value, functions, &error))
            << "compile error " << static_cast<int>(error);
        // NaN compares unequal even to itself, so EXPECT_EQ could not match it.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(value)) << value;
        } else {
            EXPECT_EQ(value, c.expected);
            // Equality treats 0 and -0 as the same, so the sign is compared too; a script expected
            // to give 0 fails if it gives -0.
            EXPECT_EQ(std::signbit(value), std::signbit(c.expected)) << value;
        }
    }
}

// The rows are chosen so that another grouping would change the result. "8 / 2 ** 2" is 8 / 4 = 2,
// where grouping from the left would give 16. "1 | 2 ^ 3" is 3 ^ 3 = 0, while C's order would give
// 1. "6 & 3 == 3" compares first, so it is 6 & 1 = 0.
TEST(CalculatorTest, PrecedenceAndAssociativity) {
    CheckValues({
        {"1 + 2 * 3", 7},      {"2 ** 3 ** 2", 512},  // right-associative
        {"10 - 4 - 3", 3},                            // left-associative
        {"12 / 2 / 3", 2},     {"-2 ** 2", 4},        // unary minus binds tighter than the power
        {"-3 ** 2", 9},        {"2 * 3 ** 2", 18},    // "**" shares the level of "*"
        {"2 ** 3 * 2", 16},    {"8 / 2 ** 2", 2},    {"2 ** -1", 0.5f}, {"1 | 2 ^ 3", 0},  // "|" binds
                                                                                           // tighter than
                                                                                           // "^", unlike C
        {"1 ^ 1 && 1", 0},     {"1 << 2 + 1", 8},    {"6 & 3 == 3", 0}, {"1 + 2 < 4", 1},   {"!0 + 1", 2},
        {"- - 2", 2},          {"2--2", 4},          {"!!5", 1},        {"^0", -1},         {"^0 & 5", 5},
        {"2 > 1 && 3 > 2", 1}, {"1 && 2 || 0", 2},   {"3<-1", 0},  // "<" then a unary "-"
        {"-2<-1", 1},          {"-1<=-1", 1},        {"2!=-2", 1},      {"(1 + 2) * 3", 9}, {"((((5))))", 5},
    });
}

// Bit operators convert both floats to 32-bit integers, dropping the fraction and saturating, with
// NaN becoming 0, and turn the result back into a float. That is why 5000000000 | 0 expects
// 2147483648: the integer limit 2147483647 has no exact float and rounds up. In "16777216 + 1 -
// 16777216" the sum already rounds back to 16777216, so 0 remains.
TEST(CalculatorTest, ArithmeticAndBitOperations) {
    CheckValues({
        {"7 % 3", 1},
        {"-7 % 3", -1},
        {"7.5 % 2", 1.5f},
        {"5 & 3", 1},
        {"5 | 3", 7},
        {"5 ^ 3", 6},
        {"1 << 33", 0},
        {"1 << 31", -2147483648.0f},
        {"-8 >> 1", -4},
        {"-8 >> 40", -1},
        {"8 >> 40", 0},
        {"1 << -1", 0},  // count is the low 8 bits: 255
        {"-8 >> -1", -1},
        {"1 << 256", 1},  // 256 & 255 is 0
        {"3.9 | 0", 3},   // truncation toward zero
        {"-3.9 | 0", -3},
        {"5000000000 | 0", 2147483648.0f},  // saturates at 2147483647
        {"-5000000000 | 0", -2147483648.0f},
        {"(1/0) << 0", 2147483648.0f},
        {"(-1/0) | 0", 2147483648.0f},  // either infinity gives 2147483647
        {"(0/0) | 0", 0},
        {"^(1/0)", -2147483648.0f},
        {"1 < 2", 1},
        {"2 <= 2", 1},
        {"2 > 2", 0},
        {"2 >= 2", 1},
        {"16777216 + 1 - 16777216", 0},  // 32-bit float arithmetic
        {"0.1 + 0.2 == 0.3", 1},         // exact comparison, in 32-bit floats
        {"0.5 + 0.25 == 0.75", 1},
        {"3 != 3", 0},
    });
}

// "&&" gives 0 when the left side is 0 and otherwise the right value, so a NaN on the left counts
// as true and "(0/0) && 1" is 1. "||" gives the left value when that is a nonzero number, but
// passes over a NaN, so "(0/0) || 2" is 2. Comparisons with NaN are false except "!=".
TEST(CalculatorTest, SpecialValues) {
    CheckValues({
        {"1 / 0", kInf},
        {"-1 / 0", -kInf},
        {"0 / 0", kNaN},
        {"5 % 0", kNaN},
        {"(0 - 8) ** 0.5", kNaN},
        {"!(0/0)", 0},
        {"!0", 1},
        {"(0/0) && 1", 1},
        {"1 && (0/0)", kNaN},
        {"0 && (0/0)", 0},
        {"(0/0) || 0", 0},
        {"(0/0) || 2", 2},
        {"0 || (0/0)", kNaN},
        {"3 || 4", 3},
        {"0 || 4", 4},
        {"(0/0) == (0/0)", 0},
        {"(0/0) != (0/0)", 1},
        {"-(0/0) < 1", 0},
        {"(1/0) > 99999999999999999999", 1},
        {"0 && (a = 5), a", 5},  // both sides are always evaluated
        {"1 || (b = 7), b", 7},
    });
}

// Literals too large for a float become infinity and those too small become 0. Names may hold
// brackets, "#", "$" and any UTF-8 text, so "nan" and "inf" are ordinary names too, and as new
// variables they are worth 0.
TEST(CalculatorTest, NumbersAndNames) {
    CheckValues({
        {"5.", 5},
        {"0.5", 0.5f},
        {"007", 7},
        {"21.5", 21.5f},
        {"0.100000001", 0.1f},
        {"999999999999999999999999999999999999999999", kInf},
        {"0.000000000000000000000000000000000000000000000000001", 0},
        {"16777217", 16777216},
        {"_a1 = 2, _a1 * 3", 6},
        {"$x = 1, $x + 1", 2},
        {"a#b = 4, a#b", 4},  // "#" inside a name is no comment
        {"x1 = 2, x1 * x1", 4},
        {"~x + 1", 1},  // the tilde is a name character
        {"@a = 2, `b = 3, @a * `b", 6},
        {"[x] = 2, {y} = 3, [x] + {y}", 5},
        {"\xe6\xb8\xa9\xe5\xba\xa6 = 3, \xe6\xb8\xa9\xe5\xba\xa6 * 2", 6},  // UTF-8 bytes are name characters
        {"nan + 1", 1},  // a number printed as "nan" is a fresh variable
        {"inf", 0},
    });
}

// Numbers convert exactly as the C library rounds them, short and long.
TEST(CalculatorTest, NumbersRoundLikeStrtof) {
    // The fixed seed makes each run test the same 20000 numbers, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // Drops the low 8 bits, which repeat after short cycles in a generator that wraps at a
        // power of two, and keeps the upper 24.
        return (seed >> 8) & 0xFFFFFF;
    };
    for (int i = 0; i < 20000; ++i) {
        const int digits = 1 + static_cast<int>(next() % 12);
        std::string text;
        for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + next() % 10);
        // About three texts in four get a point, at a position from 1 to digits. It never comes
        // first, since ".5" does not compile, but it may come last, as in "5.".
        if (next() % 4) text.insert(1 + next() % digits, ".");
        SCOPED_TRACE(text);
        float value = 0;
        ASSERT_TRUE(RunScript(text, &value));
        // Compares for exact equality: an error in the last bit of the float is a failure, not a
        // tolerance.
        EXPECT_EQ(value, std::strtof(text.c_str(), nullptr));
    }
}

// An empty script, blanks, a lone comment and "()" all compile and are worth 0. A line feed acts
// as "," only where an expression ends before it and another follows, so statements can stand on
// lines of their own and a trailing line feed does no harm.
TEST(CalculatorTest, CommentsAndLineFeeds) {
    CheckValues({
        {"", 0},
        {"   ", 0},
        {"# only a comment", 0},
        {"()", 0},
        {"1\n2", 2},    // a line feed between two expressions is a ","
        {"1 +\n2", 3},  // after an operator it is white space
        {"# comment\n5", 5},
        {"a = 1 # set a\na + 1", 2},
        {"a = 1\n# a comment line between statements\na + 1", 2},
        {"(1\n)", 1},  // before ")" it is white space
        {"1\n", 1},
        {"1\n \t\n", 1},
        {"\n\n5", 5},
        {"1\r\n2", 2},
        {"a = 2\n\nb = a * 3\nb + 1", 7},
        {"1 # comment", 1},
        {"1 +# comment\n2", 3},
    });
}

// An assignment is worth the value it stores and groups from the right, so "a = b = 3" sets both.
// Parentheses around a name leave it a variable, which is why "(a) = 4" is allowed.
TEST(CalculatorTest, Assignment) {
    CheckValues({
        {"a = 3, a * 2", 6},
        {"b * 2", 0},  // a new variable starts at 0
        {"a = b = 3, a + b", 6},
        {"a = 2, a = a * 3, a", 6},
        {"a = (b = 2) + 1, a * b", 6},
        {"(a) = 4", 4},
        {"a = 1, b = a + 1, a = b * 10, a", 20},
    });
}

// A call stores its arguments in the ordinary variables $1, $2 and so on, then evaluates the body.
// They keep their values afterwards, as "$(m), m(5), $1" shows. With 12 arguments the 10th, 11th
// and 12th all go to $1 and the last one wins, so the result is 12.
TEST(CalculatorTest, Macros) {
    CheckValues({
        {"$(sq, $1 * $1), sq(4)", 16},
        {"$(sq, $1 * $1)", 0},  // a definition is worth 0
        {"$(m), m(5)", 0},      // no items after the name
        {"$(m), m(5), $1", 5},
        {"$(k, 42), k()", 42},
        {"$(f, $1 + 1, $1 * 2), f(3)", 6},  // the value of the last item
        {"$(f, a = $1 + 1, a * $1), f(3)", 12},
        {"$(add, $1 + $2), add(2 + 3, 4)", 9},
        {"$(sq, $1 * $1), $(sq, $1 + $1), sq(5)", 10},  // the latest definition wins
        {"$(sq, $1 * $1), $(quad, sq(sq($1))), quad(2)", 16},
        {"$(sq, $1), sq", 0},  // without "(" the name is a plain variable
        {"$(sq, $1 * $1), 1 + sq(3) * 2", 19},
        {"$(m, $1 + $2)\nm(1\n2)", 3},
        {"1 + $(m, 2)", 1},
        // The parameter name is cut to two characters: from the tenth argument
        // on, argument j goes to "$" and the first digit of j.
        {"$(m, $1), m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)", 10},
        {"$(m, $1 + $9), m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)", 19},
        {"$(m, $1), m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)", 12},
        {"$(m, $2), m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20)", 20},
        {"$(m, $2), m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21)", 21},
    });
}

TEST(CalculatorTest, MacroCreatesItsVariables) {
    CalcVariableList variables;
    const std::string script = "$(sq, $1 * $1), sq(4)";
    // A null function table is accepted in place of an empty one.
    CalcTree* tree = Calculator::Compile(script.data(), script.size(), variables, nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(Calculator::Evaluate(tree), 16);
    std::vector<std::string> names;
    for (CalcVariable* v = variables.head; v; v = v->next) names.push_back(v->name);
    // The macro's own name enters the list as well, ahead of the parameter its body mentions; each
    // new variable goes to the head.
    EXPECT_EQ(names, (std::vector<std::string>{"$1", "sq"}));  // newest first
    // Still 4 after the evaluation, because the argument was assigned to $1 in this same list.
    EXPECT_EQ(variables.Find("$1", 2)->value, 4);
    Calculator::Free(tree, &variables);
}

// A script that must not compile, with the exact error it must report.
struct ErrorCase {
    const char* script;
    CalcError error;
};

// Several rows fix which error is reported. "1.5.2" is read as one number token and fails only
// when converted. "~" is a name character, so "1 ~ 2" is two operands in a row and not an unknown
// operator. A macro must be defined before its call. After "1", a line feed followed by a comment
// counts as ",", and the comment supplies no operand.
TEST(CalculatorTest, CompileErrors) {
    const std::vector<ErrorCase> cases = {
        {"2 = 3", CalcError::kAssignToNonVariable},
        {"a + 1 = 3", CalcError::kAssignToNonVariable},
        {"1.5.2", CalcError::kBadNumber},
        {"5..", CalcError::kBadNumber},
        {"12345678.9.1", CalcError::kBadNumber},
        {"3x", CalcError::kUnexpectedToken},
        {".5", CalcError::kUnexpectedToken},
        {"+2", CalcError::kUnexpectedToken},
        {"* 2", CalcError::kUnexpectedToken},
        {"1 2", CalcError::kUnexpectedToken},
        {"a b", CalcError::kUnexpectedToken},
        {"(1)(2)", CalcError::kUnexpectedToken},
        {"1 + * 2", CalcError::kUnexpectedToken},
        {"1 <> 2", CalcError::kUnexpectedToken},
        {"1 ! 2", CalcError::kUnknownOperator},
        {"1 !! 2", CalcError::kUnknownOperator},
        {"1 . 2", CalcError::kUnknownOperator},
        {"1 ~ 2", CalcError::kUnexpectedToken},
        {"1 +", CalcError::kMissingOperand},
        {"-", CalcError::kMissingOperand},
        {"1 + ()", CalcError::kMissingOperand},
        {"1\n# a comment after the last line", CalcError::kMissingOperand},
        {"max(1, 2)", CalcError::kUnknownCall},
        {"a (1)", CalcError::kUnknownCall},
        {"sq(2), $(sq, $1 * $1)", CalcError::kUnknownCall},
        {"(1 + 2", CalcError::kUnbalanced},
        {"1 + 2)", CalcError::kUnbalanced},
        {"((1)", CalcError::kUnbalanced},
        {"$(m, 1", CalcError::kUnbalanced},
        {"$()", CalcError::kBadMacro},
        {"$(1, 2)", CalcError::kBadMacro},
        {"$(a + 1, 2)", CalcError::kBadMacro},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(std::string("script: ") + c.script);
        float value = 0.0f;
        CalcError error = CalcError::kNone;
        EXPECT_FALSE(RunScript(c.script, &value, kNoFunctions, &error));
        EXPECT_EQ(static_cast<int>(error), static_cast<int>(c.error));
    }
}

TEST(CalculatorTest, VariablesSurviveAFailedCompile) {
    CalcVariableList variables;
    // Both names are read before the missing operand ends the compile, so both are already in the
    // list.
    const std::string script = "a + b +";
    EXPECT_EQ(Calculator::Compile(script.data(), script.size(), variables, nullptr), nullptr);
    ASSERT_NE(variables.head, nullptr);
    EXPECT_EQ(variables.head->name, "b");
    ASSERT_NE(variables.head->next, nullptr);
    EXPECT_EQ(variables.head->next->name, "a");
    // The caller still owns the list after a failure. There is no tree, so Free gets null and
    // releases just the variables.
    Calculator::Free(nullptr, &variables);
    EXPECT_EQ(variables.head, nullptr);
}

TEST(CalculatorTest, CompilesOnlyTheGivenLength) {
    CalcVariableList variables;
    const char text[] = "2 * 3 + garbage(";
    // The 5 characters are "2 * 3". Reading past them would meet the open call and fail, so this
    // also shows that Compile needs no terminating zero.
    CalcTree* tree = Calculator::Compile(text, 5, variables, nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(Calculator::Evaluate(tree), 6);
    Calculator::Free(tree, &variables);
}

TEST(CalculatorTest, CallerVariablesAreUsedAndKeptAcrossEvaluations) {
    CalcVariableList variables;
    // Created before the compile, so the script's "t" finds this variable and reads 2.5 instead of
    // a new one worth 0.
    variables.FindOrCreate("t", 1)->value = 2.5f;
    const std::string script = "n = n + 1, t * n";
    CalcTree* tree = Calculator::Compile(script.data(), script.size(), variables, nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(Calculator::Evaluate(tree), 2.5f);
    // Evaluate does not reset variables: n goes from 0 to 1 and then to 2, giving 2.5 * 1 and 2.5
    // * 2.
    EXPECT_EQ(Calculator::Evaluate(tree), 5.0f);
    Calculator::Free(tree, &variables);
    EXPECT_EQ(variables.head, nullptr);
}

// Checks the node kinds that the parser builds for each operator, at the root and one level below.
TEST(CalculatorTest, NodeKinds) {
    CalcVariableList variables;
    struct KindCase {
        const char* script;
        int root;
        int left;
        // -1 marks an operator with one operand; the second child is then not looked at.
        int right;
    };
    const KindCase cases[] = {
        {"1 + 2", kCalcAdd, kCalcConstant, kCalcConstant},
        {"a = 1", kCalcAssign, kCalcVariable, kCalcConstant},
        {"-a", kCalcNegate, kCalcVariable, -1},
        {"!a", kCalcNot, kCalcVariable, -1},
        {"^a", kCalcComplement, kCalcVariable, -1},
        {"1, a", kCalcSequence, kCalcConstant, kCalcVariable},
        {"2 ** 3", kCalcPower, kCalcConstant, kCalcConstant},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.script);
        CalcTree* tree =
            Calculator::Compile(c.script, std::char_traits<char>::length(c.script), variables, nullptr);
        ASSERT_NE(tree, nullptr);
        const CalcNode* root = Calculator::Root(tree);
        EXPECT_EQ(root->kind, c.root);
        EXPECT_EQ(root->child[0]->kind, c.left);
        if (c.right >= 0) {
            EXPECT_EQ(root->child[1]->kind, c.right);
        }
        // Passing null for the list frees the tree alone, so the variable "a" stays for the
        // following cases. The list is released once, after the loop.
        Calculator::Free(tree, nullptr);
    }
    Calculator::Free(nullptr, &variables);
}

// "-" and "^" each stand for two operators, and kAny picks the one with two operands. The
// one-operand form is found with kUnary or, as with "!u", by its spelling with a "u" added. "<>"
// is no operator although both of its characters are.
TEST(CalculatorTest, OperatorTableLookup) {
    EXPECT_EQ(CalcLookupOperator("-", 1, CalcArity::kAny), kCalcSubtract);
    EXPECT_EQ(CalcLookupOperator("-", 1, CalcArity::kUnary), kCalcNegate);
    EXPECT_EQ(CalcLookupOperator("^", 1, CalcArity::kAny), kCalcBitXor);
    EXPECT_EQ(CalcLookupOperator("^", 1, CalcArity::kUnary), kCalcComplement);
    EXPECT_EQ(CalcLookupOperator("!u", 2, CalcArity::kAny), kCalcNot);
    EXPECT_EQ(CalcLookupOperator("!", 1, CalcArity::kBinary), kCalcNone);
    EXPECT_EQ(CalcLookupOperator("<=", 2, CalcArity::kBinary), kCalcLessEqual);
    EXPECT_EQ(CalcLookupOperator("<>", 2, CalcArity::kAny), kCalcNone);
    EXPECT_EQ(CalcLookupOperator("*", 1, CalcArity::kBinary), kCalcMultiply);
    EXPECT_EQ(CalcLookupOperator("+", 1, CalcArity::kUnary), kCalcNone);
}

// ---------------------------------------------------------------------------
// Function table

struct Counter {
    int calls;
    // 0 before the first call and 77 afterwards; another value means the memory was not
    // zero-filled or was overwritten.
    int magic;
};
// Globals, because the table holds plain function pointers that cannot carry a test's own state. A
// test that checks them sets them to 0 first.
int g_cleanups = 0;
int g_bad_contexts = 0;

// Arguments arrive as unevaluated nodes, so the function decides when to evaluate them. Going from
// left to right matters: in "sum(a = 2, a * 3)" the second argument needs the first one's
// assignment, giving 2 + 6 = 8.
float Sum(const CalcFunction&, const CalcArgs& args, void*) {
    float sum = 0;
    for (size_t i = 0; i < args.count; ++i) sum += Calculator::Evaluate(args.nodes[i]);
    return sum;
}

// Returns how often this call node has run, whatever its arguments are worth; they are evaluated
// just for their effects.
float Count(const CalcFunction&, const CalcArgs& args, void* context) {
    auto* counter = static_cast<Counter*>(context);
    if (counter->magic != 0 && counter->magic != 77) ++g_bad_contexts;
    counter->magic = 77;
    ++counter->calls;
    for (size_t i = 0; i < args.count; ++i) Calculator::Evaluate(args.nodes[i]);
    return static_cast<float>(counter->calls);
}

// Checks that the cleanup gets the table entry it belongs to and a context; a mismatch is counted
// here and reported by the test.
void CountCleanup(const CalcFunction& entry, void* context) {
    ++g_cleanups;
    if (std::string(entry.name) != "count" || context == nullptr) ++g_bad_contexts;
}

// Each entry has a name, a function, a cleanup and a context size in bytes. "nofn" has a name but
// no function: calls to it compile and evaluate to NaN. The entry with the null name ends the
// table.
const CalcFunction kFunctions[] = {
    {"sum", Sum, nullptr, 0},
    {"count", Count, CountCleanup, sizeof(Counter)},
    {"nofn", nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

// Commas split arguments only at the call's own level, so "sum((1, 2), 3)" gets two: the sequence,
// worth its last item 2, and 3. A line feed between arguments splits them as well.
TEST(CalculatorTest, FunctionTable) {
    CheckValues(
        {
            {"sum(1, 2, 3)", 6},
            {"sum()", 0},
            {"sum(7)", 7},
            {"sum(1 + 2, 3 * 4)", 15},  // an argument with operators stays one argument
            {"sum(a = 2, a * 3)", 8},
            {"sum(sum(1, 2), 3)", 6},
            {"sum((1, 2), 3)", 5},  // a sequence in parentheses is one argument
            {"sum(1\n2)", 3},
            {"sum (2, 2)", 4},
            {"2 * sum(1, 1) ** 2", 8},
            {"$(sum, 42), sum(1, 2)", 42},  // a macro hides a function of the same name
            {"nofn(1)", kNaN},
        },
        kFunctions);
}

TEST(CalculatorTest, CallContextsAreZeroFilledPerNodeAndCleanedUpOnce) {
    g_cleanups = 0;
    g_bad_contexts = 0;
    CalcVariableList variables;
    const std::string script = "count(0) * 100 + count(1)";
    CalcTree* tree = Calculator::Compile(script.data(), script.size(), variables, kFunctions);
    ASSERT_NE(tree, nullptr);
    // Both counters stand at 1, giving 1 * 100 + 1. A context shared by the two calls would give
    // 102.
    EXPECT_EQ(Calculator::Evaluate(tree), 101);
    EXPECT_EQ(Calculator::Evaluate(tree), 202);  // each node keeps its own context
    // Evaluating runs no cleanup; that waits for Free, which runs it once for each call node.
    EXPECT_EQ(g_cleanups, 0);
    Calculator::Free(tree, &variables);
    EXPECT_EQ(g_cleanups, 2);
    EXPECT_EQ(g_bad_contexts, 0);
}

TEST(CalculatorTest, MacroCopiesOfCallsGetTheirOwnContexts) {
    g_cleanups = 0;
    g_bad_contexts = 0;
    CalcVariableList variables;
    const std::string script = "$(m, count(0)), m() * 100 + m()";
    CalcTree* tree = Calculator::Compile(script.data(), script.size(), variables, kFunctions);
    ASSERT_NE(tree, nullptr);
    // Each use of m() has its own copy of the body and so its own counter, giving 1 * 100 + 1; a
    // shared one would give 102.
    EXPECT_EQ(Calculator::Evaluate(tree), 101);
    Calculator::Free(tree, &variables);
    EXPECT_EQ(g_cleanups, 3);  // the body's call and its two copies
    EXPECT_EQ(g_bad_contexts, 0);
}

// The trailing "+" has no operand, so the compile fails with both calls already built. Compile
// returns no tree that the caller could free, so it must run their cleanups itself.
TEST(CalculatorTest, FailedCompileCleansUpCallsItBuilt) {
    g_cleanups = 0;
    CalcVariableList variables;
    const std::string script = "count(1) + count(2) +";
    EXPECT_EQ(Calculator::Compile(script.data(), script.size(), variables, kFunctions), nullptr);
    EXPECT_EQ(g_cleanups, 2);
}

// A missing and a surplus ")" are both reported as kUnbalanced. A name that is neither in the
// table nor a macro is kUnknownCall, even when other functions exist.
TEST(CalculatorTest, UnfinishedCallIsAnError) {
    float value = 0;
    CalcError error = CalcError::kNone;
    EXPECT_FALSE(RunScript("sum(1, 2", &value, kFunctions, &error));
    EXPECT_EQ(static_cast<int>(error), static_cast<int>(CalcError::kUnbalanced));
    EXPECT_FALSE(RunScript("sum(1, 2))", &value, kFunctions, &error));
    EXPECT_EQ(static_cast<int>(error), static_cast<int>(CalcError::kUnbalanced));
    EXPECT_FALSE(RunScript("max(1)", &value, kFunctions, &error));
    EXPECT_EQ(static_cast<int>(error), static_cast<int>(CalcError::kUnknownCall));
}

// ---------------------------------------------------------------------------
// Bounds against hostile scripts

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Each script builds a long chain of nodes in another way: unary operators, a sum nested to the
// left, assignments nested to the right, parentheses with operators, and macro calls. 998 minus
// signs still compile while 2000 do not. The 600 nested calls fail too, although they are fewer,
// as the depth of the expanded bodies counts.
TEST(CalculatorTest, DeepTreesAreCompileErrors) {
    const std::string too_deep[] = {
        Repeat("-", 2000) + "1",
        "1" + Repeat(" + 1", 1500),
        Repeat("a = ", 1500) + "1",
        Repeat("(1 + ", 1200) + "1" + Repeat(")", 1200),
        "$(m, -$1), " + Repeat("m(", 600) + "1" + Repeat(")", 600),
    };
    for (const std::string& script : too_deep) {
        SCOPED_TRACE(script.substr(0, 40));
        float value = 0;
        CalcError error = CalcError::kNone;
        EXPECT_FALSE(RunScript(script, &value, kNoFunctions, &error));
        EXPECT_EQ(static_cast<int>(error), static_cast<int>(CalcError::kTooDeep));
    }
    // Nesting parentheses alone adds no depth to the tree.
    CheckValues({{(Repeat("(", 100000) + "1" + Repeat(")", 100000)).c_str(), 1},
                 {(Repeat("-", 998) + "1").c_str(), 1},
                 {("1" + Repeat("+1", 400)).c_str(), 401}});
}

TEST(CalculatorTest, MacroExplosionIsACompileError) {
    // Each redefinition doubles the body: without a bound this needs 2^40 nodes.
    std::string script = "$(m, $1 + $1)";
    // The calls inside a definition use the body m had before, so each line makes a body holding
    // two copies of the last one.
    for (int i = 0; i < 40; ++i) script += "\n$(m, m(m($1)))";
    script += "\nm(1)";
    float value = 0;
    CalcError error = CalcError::kNone;
    EXPECT_FALSE(RunScript(script, &value, kNoFunctions, &error));
    EXPECT_EQ(static_cast<int>(error), static_cast<int>(CalcError::kTooLarge));
}

// 300 variables in one list, each read back by name: 0 + 150 + 299 = 449.
TEST(CalculatorTest, ManyVariables) {
    std::string script;
    for (int i = 0; i < 300; ++i) script += "v" + std::to_string(i) + " = " + std::to_string(i) + ", ";
    script += "v0 + v150 + v299";
    CheckValues({{script.c_str(), 449}});
}

// Conditions with the values already written in as numbers. The first averages to 20.375, not
// above 30, so it gives 0; the second reaches 30.375, and as 3.5 < 10 also holds it gives 1.
TEST(CalculatorTest, TypicalSubstitutedScripts) {
    CheckValues({
        {"(21.5 + 19.25) / 2 > 30 && 3.5 < 10", 0},
        {"(21.5 + 39.25) / 2 > 30 && 3.5 < 10", 1},
        {"21.5 * 2", 43},
        {"(0.100000001 + 1) * 10", 11},
    });
}

}  // namespace
}  // namespace trq
