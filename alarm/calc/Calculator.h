// The expression calculator of the linkage rules: compiles a script into an
// expression tree and evaluates it to a 32-bit float. It keeps no global
// state; the caller owns the variable list and the function table. All
// operations are reentrant; one tree and its variable list belong to one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "alarm/calc/CalcTokenizer.h"

namespace trq {

// A script variable; nodes refer to it by address, so it never moves.
struct CalcVariable {
    float value = 0.0f;
    CalcVariable* next = nullptr;
    std::string name;
};

// Singly linked list of variables, newest first, owned by the caller.
// Calculator::Free releases it; so does the destructor, for whatever is left.
struct CalcVariableList {
    CalcVariable* head = nullptr;

    CalcVariableList() = default;
    CalcVariableList(const CalcVariableList&) = delete;
    CalcVariableList& operator=(const CalcVariableList&) = delete;
    ~CalcVariableList() { Clear(); }

    // Exact name (same length, same bytes); null when absent.
    CalcVariable* Find(const char* name, size_t length) const;
    // Finds the variable or creates it (value 0) at the head of the list.
    CalcVariable* FindOrCreate(const char* name, size_t length);
    // Creates a variable (value 0) at the head without looking for an existing one.
    CalcVariable* Add(const char* name, size_t length);
    void Clear();
};

struct CalcNode;
struct CalcFunction;

// The arguments of a call, unevaluated: the function evaluates those it needs
// with Calculator::Evaluate(node).
struct CalcArgs {
    CalcNode* const* nodes;
    size_t count;
};

using CalcEvaluateFn = float (*)(const CalcFunction& entry, const CalcArgs& args, void* context);
using CalcCleanupFn = void (*)(const CalcFunction& entry, void* context);

// One entry of a function table; the table ends with an entry whose name is null.
struct CalcFunction {
    const char* name;
    CalcEvaluateFn evaluate;
    CalcCleanupFn cleanup;  // may be null; called once per call node when the tree is released
    size_t context_size;    // bytes of zero-filled context block per call node; 0 for none
};

struct CalcCall {
    const CalcFunction* function;
    CalcNode** args;
    size_t count;
    void* context;   // null when the entry's context size is 0
    CalcCall* next;  // every call built for a tree, for the clean-up
};

// One tree node. Nodes live in their tree's arena.
struct CalcNode {
    int32_t kind;    // CalcKind
    uint32_t depth;  // height of the subtree, 1 for a leaf
    union {
        float value;             // kCalcConstant
        CalcVariable* variable;  // kCalcVariable
        CalcNode* child[2];      // operators: one child for unary kinds, (left, right) otherwise
        CalcCall* call;          // kCalcCall
    };
};

class CalcTree;

class Calculator {
  public:
    // Hostile scripts are bounded: deeper or larger trees (macro expansions
    // included) do not compile, so evaluation recursion stays shallow.
    static constexpr uint32_t kMaxDepth = 1000;
    static constexpr size_t kMaxNodes = 65536;

    // Compiles the first `length` bytes of `text`. Variables the text names are
    // created in `variables`, also when compilation fails. `functions` may be
    // null (no functions). Returns null on any error, with the reason in `error`
    // when given; everything built except the variables is then released.
    static CalcTree* Compile(const char* text, size_t length, CalcVariableList& variables,
                             const CalcFunction* functions, CalcError* error = nullptr);

    // NaN for a null tree. Never fails: invalid arithmetic gives NaN or an infinity.
    static float Evaluate(const CalcTree* tree);
    static float Evaluate(const CalcNode* node);

    // Releases the tree (running each call's clean-up) and every variable of
    // the list; either may be null.
    static void Free(CalcTree* tree, CalcVariableList* variables);

    // The root of a compiled tree.
    static const CalcNode* Root(const CalcTree* tree);
};

}  // namespace trq
