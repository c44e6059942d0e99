// Tokenizer and operator table of the expression calculator. Stateless apart
// from the position and the state word; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trq {

// Node kinds of a compiled expression; 1 to 24 are operators.
enum CalcKind : int32_t {
    kCalcNone = 0,
    kCalcNegate = 1,         // "-u"
    kCalcNot = 2,            // "!u"
    kCalcComplement = 3,     // "^u"
    kCalcPower = 4,          // "**"
    kCalcDivide = 5,         // "/"
    kCalcMultiply = 6,       // "*"
    kCalcRemainder = 7,      // "%"
    kCalcAdd = 8,            // "+"
    kCalcSubtract = 9,       // "-"
    kCalcShiftLeft = 10,     // "<<"
    kCalcShiftRight = 11,    // ">>"
    kCalcLess = 12,          // "<"
    kCalcLessEqual = 13,     // "<="
    kCalcGreater = 14,       // ">"
    kCalcGreaterEqual = 15,  // ">="
    kCalcEqual = 16,         // "=="
    kCalcNotEqual = 17,      // "!="
    kCalcBitAnd = 18,        // "&"
    kCalcBitOr = 19,         // "|"
    kCalcBitXor = 20,        // "^"
    kCalcAnd = 21,           // "&&"
    kCalcOr = 22,            // "||"
    kCalcAssign = 23,        // "="
    kCalcSequence = 24,      // ","
    kCalcConstant = 25,
    kCalcVariable = 26,
    kCalcCall = 27,
};

// Why a compilation failed.
enum class CalcError {
    kNone = 0,
    kUnexpectedToken,  // a number, word, parenthesis or unary operator where none may stand
    kBadNumber,        // a number with two decimal points
    kMissingOperand,
    kUnknownOperator,  // operator text not in the table
    kUnknownCall,      // a call name that is neither "$" nor a macro nor a function
    kAssignToNonVariable,
    kUnbalanced,  // parentheses
    kBadMacro,    // "$" without arguments or without a variable first
    kNoMemory,
    kTooDeep,   // tree deeper than Calculator::kMaxDepth
    kTooLarge,  // more nodes than Calculator::kMaxNodes
};

enum class CalcArity { kAny, kUnary, kBinary };

// The operator table, in search order.
struct CalcOperator {
    const char* text;
    size_t length;
    CalcKind kind;
};
extern const CalcOperator kCalcOperators[27];

// The first entry with exactly this text whose arity class matches; kCalcNone when none does.
CalcKind CalcLookupOperator(const char* text, size_t length, CalcArity filter);
inline bool CalcIsUnary(int kind) {
    return kind >= kCalcNegate && kind <= kCalcComplement;
}

// Precedence number of an operator kind (smaller binds tighter); 0 for non-operators.
inline int CalcPrecedence(int kind) {
    constexpr int kPrecedence[25] = {0, 1, 1, 1, 2, 2, 2, 2, 3, 3,  4,  4, 5,
                                     5, 5, 5, 5, 5, 6, 7, 8, 9, 10, 11, 12};
    return kind > 0 && kind <= kCalcSequence ? kPrecedence[kind] : 0;
}

inline bool CalcRightAssociative(int kind) {
    return CalcIsUnary(kind) || kind == kCalcPower || kind == kCalcAssign || kind == kCalcSequence;
}

enum class CalcTokenType {
    kEnd,
    kError,
    kComment,
    kSpace,
    kLineFeed,   // a line feed that is plain white space
    kSeparator,  // a line feed that acts as ","
    kNumber,
    kName,
    kOpen,
    kClose,
    kUnary,   // "-", "!" or "^" before an operand; kind is 1 to 3
    kBinary,  // kind is the two-operand operator
};

struct CalcToken {
    CalcTokenType type;
    const char* text;
    size_t length;
    CalcKind kind;    // for kUnary and kBinary
    CalcError error;  // for kError
};

namespace calc_detail {
// Name characters: a first one is "$" or any byte from 0x40 up other than
// "^" and "|"; later ones may also be "#" and digits.
struct CharClasses {
    bool start[256];
    bool later[256];
    constexpr CharClasses() : start(), later() {
        for (int c = 0; c < 256; ++c) {
            start[c] = c == '$' || (c >= 0x40 && c != '^' && c != '|');
            later[c] = start[c] || c == '#' || (c >= '0' && c <= '9');
        }
    }
};
inline constexpr CharClasses kCharClasses{};
}  // namespace calc_detail

class CalcTokenizer {
  public:
    // State flags: what may come next.
    static constexpr unsigned kOperator = 1;
    static constexpr unsigned kOpen = 2;
    static constexpr unsigned kClose = 4;
    static constexpr unsigned kNumber = 8;
    static constexpr unsigned kWord = 16;
    static constexpr unsigned kAfterUnary = 32;
    static constexpr unsigned kLineBreak = 64;
    static constexpr unsigned kStart = kOpen | kNumber | kWord;

    CalcTokenizer(const char* text, size_t length) : pos_(text), end_(text + length) {}

    CalcToken Next();
    unsigned state() const { return state_; }

    static bool IsNameStart(unsigned char c) { return calc_detail::kCharClasses.start[c]; }
    static bool IsNameChar(unsigned char c) { return calc_detail::kCharClasses.later[c]; }
    static bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  private:
    CalcToken Make(CalcTokenType type, const char* end, CalcKind kind = kCalcNone);
    CalcToken Fail(CalcError error);
    // The token at a line feed; p is just past it.
    CalcToken LineFeed(const char* p);
    // The unary or two-operand operator at the current position.
    CalcToken Operator();

    const char* pos_;
    const char* end_;
    unsigned state_ = kStart;
};

}  // namespace trq
