/*
 * Compiles calculator scripts into trees and evaluates them as floats. Compile drives an
 * operator-precedence parser: operands and waiting operators sit on separate stacks, and operators
 * are bound into nodes as precedence, a closing parenthesis or the end of the text demands. Macro
 * calls become ordinary nodes during parsing, so evaluation is a recursive walk that knows nothing
 * of macros. Nodes, call records and contexts live in the tree's arena, but variables belong to
 * the caller's list and functions to the caller's table, so both must outlive the tree. Free runs
 * the cleanup functions and then releases the arena.
 */
#include "alarm/calc/Calculator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace trq {

// ---------------------------------------------------------------------------
// Variable list

CalcVariable* CalcVariableList::Find(const char* name, size_t length) const {
    for (CalcVariable* v = head; v; v = v->next) {
        if (v->name.size() == length && std::memcmp(v->name.data(), name, length) == 0) return v;
    }
    return nullptr;
}

CalcVariable* CalcVariableList::FindOrCreate(const char* name, size_t length) {
    if (CalcVariable* v = Find(name, length)) return v;
    return Add(name, length);
}

// Inserts at the head without looking for a duplicate, so the caller has to search first; of two
// equal names Find would return the newer. Each variable is a heap object of its own and keeps its
// address until Clear, which is why nodes and string views can refer to it.
CalcVariable* CalcVariableList::Add(const char* name, size_t length) {
    CalcVariable* v = new CalcVariable;
    v->name.assign(name, length);
    v->next = head;
    head = v;
    return v;
}

// Trees hold plain pointers to these variables, so a tree compiled against this list must not be
// evaluated afterwards.
void CalcVariableList::Clear() {
    while (head) {
        CalcVariable* next = head->next;
        delete head;
        head = next;
    }
}

// ---------------------------------------------------------------------------
// Tree: every node, call record, argument array and context block of one
// compilation lives in one arena, so a typical script costs one allocation
// and releasing never recurses.

class CalcTree {
  public:
    CalcTree() : cur_(inline_), end_(inline_ + sizeof(inline_)) {}
    // A copy would be wrong because cur_ and end_ can point into the object's own inline buffer.
    CalcTree(const CalcTree&) = delete;
    CalcTree& operator=(const CalcTree&) = delete;
    // Releases memory only. The cleanup functions of the calls need their contexts, so
    // Calculator::Free runs them before it deletes the tree.
    ~CalcTree() {
        while (blocks_) {
            Block* next = blocks_->next;
            std::free(blocks_);
            blocks_ = next;
        }
    }

    // Null when memory is exhausted. `align` is a power of two up to max_align_t.
    void* Allocate(size_t size, size_t align) {
        for (;;) {
            // Bytes up to the next multiple of align. At address 13 with align 8 this is (8 - 5) %
            // 8 = 3; the outer remainder turns 8 into 0 when the address is already aligned.
            const size_t pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
            const size_t room = static_cast<size_t>(end_ - cur_);
            // The padding is tested first, since room - pad would wrap around if pad were the
            // larger.
            if (pad <= room && size <= room - pad) {
                char* at = cur_ + pad;
                cur_ = at + size;
                return at;
            }
            // Keeps the sum and the doubling below from overflowing size_t.
            if (size > (std::numeric_limits<size_t>::max() >> 2)) return nullptr;
            // The block has room for header, padding and request, so the next pass of the loop
            // succeeds. Starting from 4096, a request of 5000 bytes gets 8192. Whatever was left
            // in the previous block is not used again.
            size_t block = next_block_;
            while (block < size + sizeof(Block) + align) block *= 2;
            Block* b = static_cast<Block*>(std::malloc(block));
            if (!b) return nullptr;
            b->next = blocks_;
            blocks_ = b;
            cur_ = reinterpret_cast<char*>(b) + sizeof(Block);
            end_ = reinterpret_cast<char*>(b) + block;
            // The default size doubles up to 2^20 bytes, so large scripts need few blocks. A
            // bigger single request still gets a block that fits it.
            if (next_block_ < (1u << 20)) next_block_ *= 2;
        }
    }

    CalcNode* root = nullptr;
    CalcCall* calls = nullptr;  // newest first
    // Counts every node made, including macro bodies and their copies, so that macro expansion is
    // held to kMaxNodes too.
    size_t nodes = 0;

  private:
    // The alignment also rounds the header's size up, so the data right behind it starts at the
    // strictest alignment.
    struct alignas(std::max_align_t) Block {
        Block* next;
    };
    char* cur_;
    char* end_;
    Block* blocks_ = nullptr;
    size_t next_block_ = 4096;
    alignas(std::max_align_t) char inline_[768];
};

namespace {

// A stack that keeps its first N entries inline, so that short scripts
// compile without touching the heap for the parser's stacks.
template <typename T, size_t N>
class SmallStack {
    // Grow moves entries with memcpy, and no destructor of an entry is ever run, which is valid
    // only for such types.
    static_assert(std::is_trivially_copyable<T>::value, "plain records only");

  public:
    SmallStack() = default;
    SmallStack(const SmallStack&) = delete;
    SmallStack& operator=(const SmallStack&) = delete;
    ~SmallStack() {
        if (data_ != inline_) std::free(data_);
    }

    void push(const T& value) {
        if (size_ == capacity_) Grow();
        data_[size_++] = value;
    }
    // pop and back do not check for an empty stack; the caller must know that an entry is there.
    T pop() { return data_[--size_]; }
    T& back() { return data_[size_ - 1]; }
    T& operator[](size_t i) { return data_[i]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void shrink(size_t size) { size_ = size; }

  private:
    // Doubles the capacity and moves the entries, so pointers and references into the stack end
    // here. A failed allocation throws, which Compile reports as kNoMemory.
    void Grow() {
        const size_t capacity = capacity_ * 2;
        T* data = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (!data) throw std::bad_alloc();
        std::memcpy(static_cast<void*>(data), data_, size_ * sizeof(T));
        if (data_ != inline_) std::free(data_);
        data_ = data;
        capacity_ = capacity;
    }

    T inline_[N];
    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

// What can wait on the operator stack. A grouping "(" is one kParen entry, while a call puts down
// kCallName and then kBrace above it; Close relies on that order.
enum class OpType : uint8_t { kOperator, kParen, kBrace, kCallName };

struct OpEntry {
    OpType type;
    int32_t kind;      // kOperator
    const char* name;  // kCallName
    size_t length;
};

// Marks where an open call began on the stacks it shares with the calls around it, so that closing
// it takes only its own entries.
struct CallFrame {
    size_t op_depth;       // operator stack size just above the frame's "{"
    size_t operand_depth;  // operand stack size when the call opened
    size_t arg_start;      // where the frame's arguments start on the argument stack
};

// The body serves as a template: its nodes stay in the arena and are copied for each use, and they
// are not linked into the finished tree themselves.
struct Macro {
    CalcNode** body;  // the defining call's arguments; body[0] names the macro
    size_t count;
};

// What an opening parenthesis may be at this point: a group, the required start of an argument
// list, or nothing valid.
enum class ParenRule { kAllowed, kExpected, kForbidden };

// Parser state for one script. Names on the stacks and in pending_ point into the script text, so
// the text must stay in place until Run returns; the finished tree keeps no pointer to it.
class Compiler {
  public:
    Compiler(const char* text, size_t length, CalcVariableList& variables, const CalcFunction* functions,
             CalcTree& tree)
        : text_(text), length_(length), variables_(variables), functions_(functions), tree_(tree) {}

    bool Run();
    CalcError error() const { return error_; }

  private:
    bool Fail(CalcError error) {
        error_ = error;
        return false;
    }

    CalcNode* NewNode(int32_t kind);
    CalcNode* Constant(float value);
    CalcNode* VariableRef(CalcVariable* variable);
    CalcNode* Unary(int32_t kind, CalcNode* child);
    CalcNode* Binary(int32_t kind, CalcNode* left, CalcNode* right);
    CalcNode* Call(const CalcFunction* function, CalcNode* const* args, size_t count);
    CalcNode* Copy(const CalcNode* node);

    CalcVariable* Variable(const char* name, size_t length);
    const CalcFunction* FindFunction(const char* name, size_t length) const;
    const Macro* FindMacro(const char* name, size_t length) const;

    bool Settle(bool call);
    bool Open();
    bool Close();
    bool Number(const CalcToken& token);
    bool Operator(int32_t kind);
    bool Bind(int32_t kind);
    bool FinishCall(const OpEntry& name, CalcNode* const* args, size_t count);
    bool Expand(const Macro& macro, CalcNode* const* args, size_t count);
    bool Finish();

    // A null node means that its builder has already set error_, so builder calls can be nested
    // directly, as in Push(Binary(...)).
    bool Push(CalcNode* node) {
        if (!node) return false;
        operands_.push(node);
        return true;
    }

    const char* text_;
    size_t length_;
    CalcVariableList& variables_;
    const CalcFunction* functions_;
    CalcTree& tree_;
    CalcError error_ = CalcError::kNone;

    SmallStack<CalcNode*, 32> operands_;
    SmallStack<OpEntry, 32> ops_;
    SmallStack<CallFrame, 8> frames_;
    SmallStack<CalcNode*, 16> args_;
    ParenRule paren_ = ParenRule::kAllowed;
    const char* pending_ = nullptr;  // a name whose role the next token decides
    size_t pending_length_ = 0;

    // Built only for scripts with many variables, so that lookups stay linear.
    std::unique_ptr<std::unordered_map<std::string_view, CalcVariable*>> variable_index_;
    std::vector<Macro> macros_;
    std::unordered_map<std::string_view, size_t> macro_index_;  // latest definition per name
};

// Gives a leaf: depth 1 and no children. Arena memory is not initialised, so the calling builder
// has to fill in the value, variable, children or call itself.
CalcNode* Compiler::NewNode(int32_t kind) {
    if (tree_.nodes >= Calculator::kMaxNodes) {
        error_ = CalcError::kTooLarge;
        return nullptr;
    }
    auto* node = static_cast<CalcNode*>(tree_.Allocate(sizeof(CalcNode), alignof(CalcNode)));
    if (!node) {
        error_ = CalcError::kNoMemory;
        return nullptr;
    }
    ++tree_.nodes;
    node->kind = kind;
    node->depth = 1;
    node->child[0] = nullptr;
    node->child[1] = nullptr;
    return node;
}

CalcNode* Compiler::Constant(float value) {
    CalcNode* node = NewNode(kCalcConstant);
    if (node) node->value = value;
    return node;
}

CalcNode* Compiler::VariableRef(CalcVariable* variable) {
    CalcNode* node = NewNode(kCalcVariable);
    if (node) node->variable = variable;
    return node;
}

// A node is one deeper than its deepest child. Refusing a child that has already reached kMaxDepth
// bounds the recursion in Copy and Eval.
CalcNode* Compiler::Unary(int32_t kind, CalcNode* child) {
    if (child->depth >= Calculator::kMaxDepth) {
        error_ = CalcError::kTooDeep;
        return nullptr;
    }
    CalcNode* node = NewNode(kind);
    if (!node) return nullptr;
    node->child[0] = child;
    node->depth = child->depth + 1;
    return node;
}

CalcNode* Compiler::Binary(int32_t kind, CalcNode* left, CalcNode* right) {
    const uint32_t depth = std::max(left->depth, right->depth);
    if (depth >= Calculator::kMaxDepth) {
        error_ = CalcError::kTooDeep;
        return nullptr;
    }
    CalcNode* node = NewNode(kind);
    if (!node) return nullptr;
    node->child[0] = left;
    node->child[1] = right;
    node->depth = depth + 1;
    return node;
}

// Builds a call node with its record, argument list and context. Arguments count towards the depth
// like children: depths 1 and 3 give a call of depth 4, and a call without arguments has depth 1.
CalcNode* Compiler::Call(const CalcFunction* function, CalcNode* const* args, size_t count) {
    uint32_t depth = 0;
    for (size_t i = 0; i < count; ++i) depth = std::max(depth, args[i]->depth);
    if (depth >= Calculator::kMaxDepth) {
        error_ = CalcError::kTooDeep;
        return nullptr;
    }
    CalcNode* node = NewNode(kCalcCall);
    if (!node) return nullptr;
    node->depth = depth + 1;
    auto* call = static_cast<CalcCall*>(tree_.Allocate(sizeof(CalcCall), alignof(CalcCall)));
    CalcNode** list = nullptr;
    if (call && count) {
        list = static_cast<CalcNode**>(tree_.Allocate(count * sizeof(CalcNode*), alignof(CalcNode*)));
    }
    void* context = nullptr;
    // Each call gets its own zeroed context, aligned for any ordinary type, which lasts as long as
    // the tree. A function with context_size 0 gets a null context.
    if (call && function->context_size) {
        context = tree_.Allocate(function->context_size, alignof(std::max_align_t));
        if (context) std::memset(context, 0, function->context_size);
    }
    // The record is linked into the list of calls only after this check, so Free does not meet a
    // call whose context could not be allocated.
    if (!call || (count && !list) || (function->context_size && !context)) {
        error_ = CalcError::kNoMemory;
        return nullptr;
    }
    // args points into a temporary stack of the caller, so the list itself must be copied to the
    // arena.
    if (count) std::memcpy(static_cast<void*>(list), args, count * sizeof(CalcNode*));
    call->function = function;
    call->args = list;
    call->count = count;
    call->context = context;
    call->next = tree_.calls;
    tree_.calls = call;
    node->call = call;
    return node;
}

// Recursion is bounded: the source passed the depth check when it was built.
CalcNode* Compiler::Copy(const CalcNode* node) {
    switch (node->kind) {
        case kCalcConstant:
            return Constant(node->value);
        case kCalcVariable:
            return VariableRef(node->variable);
        // Building the copy through Call gives it a record and a fresh context of its own, so two
        // uses of one macro do not share a function's stored state.
        case kCalcCall: {
            const CalcCall* call = node->call;
            SmallStack<CalcNode*, 8> copies;
            for (size_t i = 0; i < call->count; ++i) {
                CalcNode* copy = Copy(call->args[i]);
                if (!copy) return nullptr;
                copies.push(copy);
            }
            return Call(call->function, call->count ? &copies[0] : nullptr, call->count);
        }
        default:
            break;
    }
    if (CalcIsUnary(node->kind)) {
        CalcNode* child = Copy(node->child[0]);
        return child ? Unary(node->kind, child) : nullptr;
    }
    CalcNode* left = Copy(node->child[0]);
    if (!left) return nullptr;
    CalcNode* right = Copy(node->child[1]);
    return right ? Binary(node->kind, left, right) : nullptr;
}

// Finds or creates a variable. Once the index exists it must know every variable in the list, so
// additions during a compilation have to go through here.
CalcVariable* Compiler::Variable(const char* name, size_t length) {
    const std::string_view key(name, length);
    if (variable_index_) {
        auto it = variable_index_->find(key);
        if (it != variable_index_->end()) return it->second;
        CalcVariable* v = variables_.Add(name, length);
        variable_index_->emplace(v->name, v);
        return v;
    }
    size_t scanned = 0;
    for (CalcVariable* v = variables_.head; v; v = v->next, ++scanned) {
        if (v->name == key) return v;
    }
    CalcVariable* created = variables_.Add(name, length);
    // The index is built when a new name was missed among 32 or more variables, including those
    // left by earlier scripts. Its keys are views of the variables' own names, which stay put
    // because each variable is a separate heap object. Walking from the head, emplace keeps the
    // first entry for a name, as a list search would.
    if (scanned >= 32) {
        variable_index_ = std::make_unique<std::unordered_map<std::string_view, CalcVariable*>>();
        for (CalcVariable* v = variables_.head; v; v = v->next) variable_index_->emplace(v->name, v);
    }
    return created;
}

// The table ends at an entry with a null name, and a null table means no functions. The first
// entry with the name wins.
const CalcFunction* Compiler::FindFunction(const char* name, size_t length) const {
    for (const CalcFunction* f = functions_; f && f->name; ++f) {
        if (std::strlen(f->name) == length && std::memcmp(f->name, name, length) == 0) return f;
    }
    return nullptr;
}

// The pointer leads into macros_, so it is good only until the next macro is defined.
const Macro* Compiler::FindMacro(const char* name, size_t length) const {
    if (macros_.empty()) return nullptr;
    auto it = macro_index_.find(std::string_view(name, length));
    return it == macro_index_.end() ? nullptr : &macros_[it->second];
}

// Decides what the pending name is: a call when "(" follows, else a variable.
bool Compiler::Settle(bool call) {
    const char* name = pending_;
    const size_t length = pending_length_;
    pending_ = nullptr;
    if (call) {
        const bool dollar = length == 1 && name[0] == '$';
        // Checked as soon as "(" is seen, so a macro must be defined earlier in the text than its
        // call. A macro is registered only when its definition closes; its own name inside the
        // body therefore means an earlier macro or a function, or fails.
        if (!dollar && !FindMacro(name, length) && !FindFunction(name, length)) {
            return Fail(CalcError::kUnknownCall);
        }
        ops_.push(OpEntry{OpType::kCallName, 0, name, length});
        paren_ = ParenRule::kExpected;
        return true;
    }
    // Without a "(" even the name of a function or macro is taken as a variable and created on
    // first use.
    paren_ = ParenRule::kForbidden;
    return Push(VariableRef(Variable(name, length)));
}

bool Compiler::Open() {
    switch (paren_) {
        case ParenRule::kExpected:
            ops_.push(OpEntry{OpType::kBrace, 0, nullptr, 0});
            // Taken after the brace is pushed but before any argument is read; Close measures
            // against these sizes.
            frames_.push(CallFrame{ops_.size(), operands_.size(), args_.size()});
            break;
        case ParenRule::kAllowed:
            ops_.push(OpEntry{OpType::kParen, 0, nullptr, 0});
            break;
        case ParenRule::kForbidden:
            return Fail(CalcError::kUnexpectedToken);
    }
    paren_ = ParenRule::kAllowed;
    return true;
}

bool Compiler::Close() {
    // Operators below the innermost call's brace belong to the expression around the call and have
    // to wait. In "1 + f(2 * 3)" the ")" binds "*" but leaves "+" alone.
    const size_t floor = frames_.empty() ? 0 : frames_.back().op_depth;
    while (ops_.size() > floor && ops_.back().type == OpType::kOperator) {
        if (!Bind(ops_.pop().kind)) return false;
    }
    // Nothing is left to match, as for the ")" in "a)".
    if (ops_.empty()) return Fail(CalcError::kUnbalanced);
    paren_ = ParenRule::kForbidden;
    const OpEntry top = ops_.pop();
    if (top.type == OpType::kParen) return true;
    if (top.type != OpType::kBrace || ops_.empty() || ops_.back().type != OpType::kCallName) {
        return Fail(CalcError::kUnbalanced);
    }
    const OpEntry name = ops_.pop();
    const CallFrame frame = frames_.pop();
    // The last argument has no "," after it and is still on the operand stack. For "f()" the stack
    // is no higher than when the call opened, so the count stays 0.
    if (operands_.size() > frame.operand_depth) args_.push(operands_.pop());
    // Open calls share one argument stack. In "f(1, g(2, 3))" the stack holds 1, 2, 3 when g
    // closes; g starts at 1 and so has 2 arguments. Shrinking back to 1 leaves the first argument
    // of f in place.
    const size_t count = args_.size() - frame.arg_start;
    // The pointer leads straight into args_, so nothing called from here may push onto that stack.
    const bool ok = FinishCall(name, count ? &args_[frame.arg_start] : nullptr, count);
    args_.shrink(frame.arg_start);
    return ok;
}

bool Compiler::FinishCall(const OpEntry& name, CalcNode* const* args, size_t count) {
    if (name.length == 1 && name.name[0] == '$') {
        // $(name, item, ...) defines a macro; the definition itself is worth 0.
        if (count == 0 || args[0]->kind != kCalcVariable) return Fail(CalcError::kBadMacro);
        // The argument list is dropped when Close shrinks the stack, while later macro calls still
        // need it, hence the copy in the arena.
        auto* body = static_cast<CalcNode**>(tree_.Allocate(count * sizeof(CalcNode*), alignof(CalcNode*)));
        if (!body) return Fail(CalcError::kNoMemory);
        std::memcpy(static_cast<void*>(body), args, count * sizeof(CalcNode*));
        macros_.push_back(Macro{body, count});
        // The key is a view of the variable's name, which outlasts the compilation. A second
        // definition replaces the index entry, but calls expanded before it keep the old body.
        macro_index_[std::string_view(args[0]->variable->name)] = macros_.size() - 1;
        return Push(Constant(0.0f));
    }
    // Macros are looked up first, so a script can hide a function behind a macro of the same name.
    if (const Macro* macro = FindMacro(name.name, name.length)) return Expand(*macro, args, count);
    const CalcFunction* function = FindFunction(name.name, name.length);
    if (!function) return Fail(CalcError::kUnknownCall);
    return Push(Call(function, args, count));
}

// A macro call becomes "$1 = a1, $2 = a2, ..., item1, item2, ...": the value
// of the last body item, or 0 when the body has none.
bool Compiler::Expand(const Macro& macro, CalcNode* const* args, size_t count) {
    SmallStack<CalcNode*, 16> items;
    for (size_t j = 1; j <= count; ++j) {
        // The parameter name is cut to two characters: from the tenth argument
        // on, argument j goes to "$" and the first digit of j.
        char name[2] = {'$', '0'};
        // For j = 12 this leaves 1, so arguments 10, 11 and 12 are also assigned to "$1". The
        // assignments run in order and the last one stands.
        size_t first = j;
        while (first >= 10) first /= 10;
        name[1] = static_cast<char>('0' + first);
        // Parameters are ordinary variables in the caller's list. All macros share them, and they
        // keep their values after the call.
        CalcNode* ref = VariableRef(Variable(name, 2));
        if (!ref) return false;
        // An argument is used once, so its node goes in directly; body items are copied because
        // later calls need them again.
        CalcNode* assign = Binary(kCalcAssign, ref, args[j - 1]);
        if (!assign) return false;
        items.push(assign);
    }
    // Entry 0 is the macro's name, not an item.
    for (size_t i = 1; i < macro.count; ++i) {
        CalcNode* copy = Copy(macro.body[i]);
        if (!copy) return false;
        items.push(copy);
    }
    if (macro.count == 1) {
        CalcNode* zero = Constant(0.0f);
        if (!zero) return false;
        items.push(zero);
    }
    // Folds from the right, so items a, b, c become (a, (b, c)). Evaluation takes the left side
    // first, which sets the parameters before the body reads them.
    CalcNode* result = items.pop();
    while (!items.empty()) {
        result = Binary(kCalcSequence, items.pop(), result);
        if (!result) return false;
    }
    return Push(result);
}

// Digits and at most one point. Up to 7 digits are exact in a float, and so
// is any power of ten they are divided by, so one division rounds correctly;
// longer numbers go through the general conversion.
bool ParseNumber(const char* begin, const char* end, float* value) {
    if (std::count(begin, end, '.') > 1) return false;
    // A number token starts with a digit, so there is one left after the point is dropped.
    if (end[-1] == '.') --end;  // "5." is 5
    const char* point = std::find(begin, end, '.');
    // For "12.5" there is 1 decimal and there are 3 digits, so the mantissa 125 is divided by 10.
    // As the first character is a digit, up to 7 digits leave at most 6 decimals, within the table
    // of powers.
    const size_t decimals = point == end ? 0 : static_cast<size_t>(end - point - 1);
    const size_t digits = static_cast<size_t>(end - begin) - (point == end ? 0 : 1);
    if (digits <= 7) {
        static constexpr float kPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
        uint32_t mantissa = 0;
        for (const char* p = begin; p < end; ++p) {
            if (*p != '.') mantissa = mantissa * 10 + static_cast<uint32_t>(*p - '0');
        }
        *value = static_cast<float>(mantissa) / kPowers[decimals];
        return true;
    }
    // The fixed format takes no exponent, and the conversion does not depend on the locale.
    const auto result = std::from_chars(begin, end, *value, std::chars_format::fixed);
    // from_chars leaves the value untouched here and does not tell which end was passed. A digit
    // other than 0 before the point means the number was too large.
    if (result.ec == std::errc::result_out_of_range) {
        // Too large means infinity, too small means 0.
        *value = std::find_if(begin, point, [](char c) { return c != '0'; }) != point
                     ? std::numeric_limits<float>::infinity()
                     : 0.0f;
        return true;
    }
    return result.ec == std::errc() && result.ptr == end;
}

bool Compiler::Number(const CalcToken& token) {
    float value = 0.0f;
    if (!ParseNumber(token.text, token.text + token.length, &value)) return Fail(CalcError::kBadNumber);
    paren_ = ParenRule::kForbidden;
    return Push(Constant(value));
}

// Binds the waiting operators that must come before this one, then puts it on the stack. Smaller
// precedence numbers bind tighter, and an opening parenthesis stops the loop.
bool Compiler::Operator(int32_t kind) {
    const int precedence = CalcPrecedence(kind);
    const bool right = CalcRightAssociative(kind);
    while (!ops_.empty() && ops_.back().type == OpType::kOperator) {
        const int top = CalcPrecedence(ops_.back().kind);
        // On equal precedence a left-associative operator binds the waiting one first, so "8 - 3 -
        // 2" is 3; a right-associative one waits, so "a = b = 3" sets both. A unary operator has
        // the lowest number and binds nothing here, while "**" binds a waiting negation, which
        // makes "-2 ** 2" equal to 4.
        if (right ? top >= precedence : top > precedence) break;
        if (!Bind(ops_.pop().kind)) return false;
    }
    // Directly inside a call's parentheses "," separates arguments. Binding
    // first keeps an argument such as "a + 1" whole.
    if (kind == kCalcSequence && !ops_.empty() && ops_.back().type == OpType::kBrace) {
        // Reached by "f((), a)", where the empty group has left no operand for the first argument.
        if (operands_.size() <= frames_.back().operand_depth) return Fail(CalcError::kMissingOperand);
        // The finished argument moves to the argument stack and no sequence node is built. A line
        // feed acting as "," separates arguments in the same way.
        args_.push(operands_.pop());
        return true;
    }
    ops_.push(OpEntry{OpType::kOperator, kind, nullptr, 0});
    paren_ = ParenRule::kAllowed;
    return true;
}

// Takes one operator's operands off the stack and puts the resulting node back as an operand for
// the next.
bool Compiler::Bind(int32_t kind) {
    if (kind < kCalcNegate || kind > kCalcSequence) return Fail(CalcError::kUnknownOperator);
    if (CalcIsUnary(kind)) {
        if (operands_.empty()) return Fail(CalcError::kMissingOperand);
        return Push(Unary(kind, operands_.pop()));
    }
    if (operands_.size() < 2) return Fail(CalcError::kMissingOperand);
    // The right operand was pushed last, so it comes off first.
    CalcNode* right = operands_.pop();
    CalcNode* left = operands_.pop();
    // In "a + b = 3" the sum is bound before "=", so the left side is an addition and the script
    // fails.
    if (kind == kCalcAssign && left->kind != kCalcVariable) return Fail(CalcError::kAssignToNonVariable);
    return Push(Binary(kind, left, right));
}

// Runs at the end of the text: settles a last name as a variable, then binds what is left. A
// parenthesis or call still open here was never closed.
bool Compiler::Finish() {
    if (pending_ && !Settle(false)) return false;
    while (!ops_.empty()) {
        const OpEntry top = ops_.pop();
        if (top.type != OpType::kOperator) return Fail(CalcError::kUnbalanced);
        if (!Bind(top.kind)) return false;
    }
    // A script that is empty or holds only comments compiles to the constant 0.
    tree_.root = operands_.empty() ? Constant(0.0f) : operands_.back();
    return tree_.root != nullptr;
}

bool Compiler::Run() {
    CalcTokenizer tokenizer(text_, length_);
    for (;;) {
        const CalcToken token = tokenizer.Next();
        switch (token.type) {
            case CalcTokenType::kEnd:
                return Finish();
            case CalcTokenType::kError:
                return Fail(token.error);
            case CalcTokenType::kComment:
            case CalcTokenType::kSpace:
            case CalcTokenType::kLineFeed:
                // Skipped tokens leave a pending name pending, so "f (1)" is still a call.
                continue;
            default:
                break;
        }
        // Has to come before the token itself is handled: the name's operand or call entry must be
        // on its stack before an operator or parenthesis acts on the stacks.
        if (pending_ && !Settle(token.type == CalcTokenType::kOpen)) return false;
        bool ok = true;
        switch (token.type) {
            case CalcTokenType::kOpen:
                ok = Open();
                break;
            case CalcTokenType::kClose:
                ok = Close();
                break;
            case CalcTokenType::kNumber:
                ok = Number(token);
                break;
            case CalcTokenType::kName:
                pending_ = token.text;
                pending_length_ = token.length;
                break;
            case CalcTokenType::kUnary:
            case CalcTokenType::kBinary:
                ok = Operator(token.kind);
                break;
            case CalcTokenType::kSeparator:
                ok = Operator(kCalcSequence);
                break;
            default:
                ok = Fail(CalcError::kUnexpectedToken);
                break;
        }
        if (!ok) return false;
    }
}

// ---------------------------------------------------------------------------
// Evaluation

// NaN gives 0, an infinity of either sign 2147483647, anything else is
// truncated and saturated, so the conversion is always defined.
int32_t ToInt(float x) {
    if (std::isnan(x)) return 0;
    if (std::isinf(x)) return std::numeric_limits<int32_t>::max();
    // 2147483648 is a power of two and exact in a float, which the largest int32_t is not, so the
    // bound is tested against the former. Converting a value outside the range would be undefined.
    if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

float ShiftLeft(int32_t value, int32_t count) {
    // Only the low 8 bits count: 256 shifts by 0, and -1 becomes 255, which gives 0. The test for
    // 32 is needed because C++ does not define a shift by the full width or more.
    const uint32_t n = static_cast<uint32_t>(count) & 0xFF;
    if (n >= 32) return 0.0f;
    // Shifted as unsigned so that bits can move into the sign: 1 << 31 gives -2147483648.
    return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(value) << n));
}

float ShiftRight(int32_t value, int32_t count) {
    const uint32_t n = static_cast<uint32_t>(count) & 0xFF;
    const uint32_t bits = static_cast<uint32_t>(value);
    // Fills with the sign bit without shifting a negative number. For -8 >> 1 the complement is 7,
    // shifted 3, and its complement -4. From 32 places on only sign bits remain, which is -1.
    if (value < 0) return static_cast<float>(n >= 32 ? -1 : static_cast<int32_t>(~(~bits >> n)));
    return static_cast<float>(n >= 32 ? 0 : static_cast<int32_t>(bits >> n));
}

float EvalBinary(const CalcNode* n, float l, float r);

float Eval(const CalcNode* n) {
    switch (n->kind) {
        case kCalcConstant:
            return n->value;
        case kCalcVariable:
            return n->variable->value;
        case kCalcNegate:
            return -Eval(n->child[0]);
        case kCalcNot:
            // NaN is not equal to 0, so its negation is 0.
            return Eval(n->child[0]) == 0.0f ? 1.0f : 0.0f;
        case kCalcComplement:
            return static_cast<float>(~ToInt(Eval(n->child[0])));
        case kCalcCall: {
            const CalcCall* call = n->call;
            // A function without an evaluate pointer still compiles and is worth NaN.
            if (!call->function->evaluate) return std::numeric_limits<float>::quiet_NaN();
            // The function receives nodes, not values, so it decides which arguments are
            // evaluated, when and how often.
            const CalcArgs args{call->args, call->count};
            return call->function->evaluate(*call->function, args, call->context);
        }
        default:
            break;
    }
    if (n->kind < kCalcPower || n->kind > kCalcSequence) return std::numeric_limits<float>::quiet_NaN();
    // Both sides are evaluated for every operator, "&&" and "||" included, so "0 && (a = 5)" still
    // sets a. Separate statements fix the order, which "a = 1, a + 1" needs to give 2.
    const float l = Eval(n->child[0]);
    const float r = Eval(n->child[1]);
    return EvalBinary(n, l, r);
}

// A two-operand node whose operands (left first) gave l and r.
float EvalBinary(const CalcNode* n, float l, float r) {
    switch (n->kind) {
        case kCalcPower:
            return ::powf(l, r);
        case kCalcRemainder:
            return ::fmodf(l, r);
        case kCalcMultiply:
            return l * r;
        case kCalcDivide:
            return l / r;
        case kCalcAdd:
            return l + r;
        case kCalcSubtract:
            return l - r;
        case kCalcShiftLeft:
            return ShiftLeft(ToInt(l), ToInt(r));
        case kCalcShiftRight:
            return ShiftRight(ToInt(l), ToInt(r));
        case kCalcLess:
            return l < r ? 1.0f : 0.0f;
        case kCalcLessEqual:
            return l <= r ? 1.0f : 0.0f;
        case kCalcGreater:
            return l > r ? 1.0f : 0.0f;
        case kCalcGreaterEqual:
            return l >= r ? 1.0f : 0.0f;
        case kCalcEqual:
            return l == r ? 1.0f : 0.0f;
        case kCalcNotEqual:
            return l != r ? 1.0f : 0.0f;
        case kCalcBitAnd:
            // The integer result goes back into a float, so magnitudes above 2^24 can be rounded:
            // 16777217 becomes 16777216.
            return static_cast<float>(ToInt(l) & ToInt(r));
        case kCalcBitOr:
            return static_cast<float>(ToInt(l) | ToInt(r));
        case kCalcBitXor:
            return static_cast<float>(ToInt(l) ^ ToInt(r));
        case kCalcAnd:
            // Gives the right operand rather than 1, so "3 && 5" is 5. A NaN on the left counts as
            // true, and a right side of -0 comes out as 0.
            return l == 0.0f ? 0.0f : (r != 0.0f ? r : 0.0f);
        case kCalcOr:
            // Here a NaN on the left counts as false and the right side decides: "0 || 7" and NaN
            // || 7 are both 7.
            if (l != 0.0f && !std::isnan(l)) return l;
            return r != 0.0f ? r : 0.0f;
        case kCalcAssign:
            // Writes to the caller's list, so the new value is seen by every tree compiled against
            // the same variable. Bind has made sure that the left child is a variable.
            n->child[0]->variable->value = r;
            return r;
        case kCalcSequence:
            // The left side was evaluated for its effects alone.
            return r;
        default:
            return std::numeric_limits<float>::quiet_NaN();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Calculator

CalcTree* Calculator::Compile(const char* text, size_t length, CalcVariableList& variables,
                              const CalcFunction* functions, CalcError* error) {
    // This reason stands if the tree itself cannot be allocated.
    CalcError reason = CalcError::kNoMemory;
    CalcTree* tree = new (std::nothrow) CalcTree;
    if (tree) {
        // The parser's stacks, the containers and new variables report lack of memory by throwing,
        // while the arena returns null; both end as kNoMemory.
        try {
            Compiler compiler(text, length, variables, functions, *tree);
            if (compiler.Run()) {
                if (error) *error = CalcError::kNone;
                return tree;
            }
            reason = compiler.error();
        } catch (const std::exception&) {
            reason = CalcError::kNoMemory;
        }
        // Calls built before the failure may have contexts, so the partial tree goes through Free
        // as well. Variables added by the failed script stay in the caller's list.
        Free(tree, nullptr);
    }
    if (error) *error = reason;
    return nullptr;
}

// NaN stands for a missing tree, so a failed Compile can be passed on without a check.
float Calculator::Evaluate(const CalcTree* tree) {
    return tree && tree->root ? Eval(tree->root) : std::numeric_limits<float>::quiet_NaN();
}

// Evaluates a single node, such as one argument that a function was handed.
float Calculator::Evaluate(const CalcNode* node) {
    return node ? Eval(node) : std::numeric_limits<float>::quiet_NaN();
}

// The node belongs to the tree and is valid until Free.
const CalcNode* Calculator::Root(const CalcTree* tree) {
    return tree ? tree->root : nullptr;
}

// Accepts null for either argument. Pass the variable list only when no other tree still uses it.
void Calculator::Free(CalcTree* tree, CalcVariableList* variables) {
    if (tree) {
        // Contexts lie in the arena, so cleanup has to run before the tree is deleted. It runs,
        // newest call first, also for calls that were never evaluated, such as those in macro
        // bodies, and must cope with a context that is still all zero.
        for (CalcCall* call = tree->calls; call; call = call->next) {
            if (call->function->cleanup) call->function->cleanup(*call->function, call->context);
        }
        delete tree;
    }
    if (variables) variables->Clear();
}

}  // namespace trq
