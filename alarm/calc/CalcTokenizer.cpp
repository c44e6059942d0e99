/*
 * Splits calculator script text into tokens, one per call of Next, in a single pass over a buffer
 * that must stay in place because tokens point into it. A state word records what may follow the
 * last token, so two operands in a row are rejected here. The same state tells a unary "-" from a
 * subtraction and a line feed that ends a statement from plain white space. Operator text is
 * resolved through the table in its listed order. An error leaves position and state unchanged, so
 * another call of Next reports it again.
 */
#include "alarm/calc/CalcTokenizer.h"

namespace trq {

// "*" comes before "/"; the one-character unary forms come last, so that a
// lookup of "-" with any arity finds the subtraction.
const CalcOperator kCalcOperators[27] = {
    {"-u", 2, kCalcNegate},    {"!u", 2, kCalcNot},        {"^u", 2, kCalcComplement},
    {"**", 2, kCalcPower},     {"*", 1, kCalcMultiply},    {"/", 1, kCalcDivide},
    {"%", 1, kCalcRemainder},  {"+", 1, kCalcAdd},         {"-", 1, kCalcSubtract},
    {"<<", 2, kCalcShiftLeft}, {">>", 2, kCalcShiftRight}, {"<", 1, kCalcLess},
    {"<=", 2, kCalcLessEqual}, {">", 1, kCalcGreater},     {">=", 2, kCalcGreaterEqual},
    {"==", 2, kCalcEqual},     {"!=", 2, kCalcNotEqual},   {"&", 1, kCalcBitAnd},
    {"|", 1, kCalcBitOr},      {"^", 1, kCalcBitXor},      {"&&", 2, kCalcAnd},
    {"||", 2, kCalcOr},        {"=", 1, kCalcAssign},      {",", 1, kCalcSequence},
    {"-", 1, kCalcNegate},     {"!", 1, kCalcNot},         {"^", 1, kCalcComplement},
};

CalcKind CalcLookupOperator(const char* text, size_t length, CalcArity filter) {
    // The length bounds the comparison, so the text needs no terminating NUL.
    if (length == 0 || length > 2) return kCalcNone;
    for (const CalcOperator& op : kCalcOperators) {
        if (op.length != length || op.text[0] != text[0]) continue;
        if (length == 2 && op.text[1] != text[1]) continue;
        // With kUnary, "-" passes over the subtraction entry and reaches the later one for
        // kCalcNegate.
        if (filter == CalcArity::kAny || (filter == CalcArity::kUnary) == CalcIsUnary(op.kind))
            return op.kind;
    }
    return kCalcNone;
}

CalcToken CalcTokenizer::Make(CalcTokenType type, const char* end, CalcKind kind) {
    CalcToken token{type, pos_, static_cast<size_t>(end - pos_), kind, CalcError::kNone};
    pos_ = end;
    return token;
}

CalcToken CalcTokenizer::Fail(CalcError error) {
    CalcToken token{CalcTokenType::kError, pos_, 0, kCalcNone, error};
    return token;
}

CalcToken CalcTokenizer::Next() {
    if (pos_ >= end_) return CalcToken{CalcTokenType::kEnd, pos_, 0, kCalcNone, CalcError::kNone};
    const unsigned char c = static_cast<unsigned char>(*pos_);
    const char* p = pos_ + 1;

    // Only at the start of a token does "#" open a comment; within a name it is a name character,
    // so "a#b" is one name. The line feed stays unread because it may end a statement.
    if (c == '#') {
        while (p < end_ && *p != '\n') ++p;
        return Make(CalcTokenType::kComment, p);
    }
    if (c == '\n') return LineFeed(p);
    if (IsSpace(c)) {
        while (p < end_ && *p != '\n' && IsSpace(static_cast<unsigned char>(*p))) ++p;
        return Make(CalcTokenType::kSpace, p);
    }
    if (IsDigit(c)) {
        if (!(state_ & kNumber)) return Fail(CalcError::kUnexpectedToken);
        while (p < end_ && (IsDigit(static_cast<unsigned char>(*p)) || *p == '.')) ++p;
        state_ = kOperator | kClose;
        return Make(CalcTokenType::kNumber, p);
    }
    if (IsNameStart(c)) {
        if (!(state_ & kWord)) return Fail(CalcError::kUnexpectedToken);
        while (p < end_ && IsNameChar(static_cast<unsigned char>(*p))) ++p;
        // A "(" may follow a name but not a number: "f(1)" passes, "2(1)" fails.
        state_ = kOperator | kOpen | kClose;
        return Make(CalcTokenType::kName, p);
    }
    if (c == '(') {
        if (!(state_ & kOpen)) return Fail(CalcError::kUnexpectedToken);
        // kClose is included so that a call without arguments, "f()", gets through.
        state_ = kNumber | kWord | kOpen | kClose;
        return Make(CalcTokenType::kOpen, p);
    }
    if (c == ')') {
        if (!(state_ & kClose)) return Fail(CalcError::kUnexpectedToken);
        state_ = kOperator | kClose;
        return Make(CalcTokenType::kClose, p);
    }
    return Operator();
}

// Takes the whole run of white space, further line feeds included, so several blank lines give one
// separator. Where no operand has just ended, as after "+", the break is plain space and the
// expression continues.
CalcToken CalcTokenizer::LineFeed(const char* p) {
    while (p < end_ && IsSpace(static_cast<unsigned char>(*p))) ++p;
    CalcTokenType type = CalcTokenType::kLineFeed;
    if (state_ & kOperator) {
        // A line break ends a statement unless the text ends or a ")" follows.
        if (p == end_ || *p == ')') {
            state_ &= ~kLineBreak;
        } else {
            // With kOperator off, a next line that begins with "-" negates its operand instead of
            // subtracting from the line before.
            state_ = kNumber | kWord | kOpen | kLineBreak;
            type = CalcTokenType::kSeparator;
        }
    }
    return Make(type, p);
}

CalcToken CalcTokenizer::Operator() {
    if (!(state_ & kOperator)) {
        const CalcKind kind = CalcLookupOperator(pos_, 1, CalcArity::kUnary);
        if (kind == kCalcNone) return Fail(CalcError::kUnexpectedToken);
        // kOperator stays off, so "--a" reads as two negations.
        state_ = kNumber | kWord | kOpen | kAfterUnary;
        return Make(CalcTokenType::kUnary, pos_ + 1, kind);
    }

    // Grow the operator while it stays a two-operand operator once it has become one:
    // "<=" is one token, "<-" is "<" followed by a unary "-".
    CalcKind best = kCalcNone;
    const char* best_end = nullptr;
    for (const char* p = pos_; p < end_; ++p) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (IsNameChar(ch) || IsSpace(ch) || ch == '(' || ch == ')') break;
        // A "!" alone matches nothing here, yet the loop goes on to the second character, which is
        // how "!=" is found.
        const CalcKind kind = CalcLookupOperator(pos_, static_cast<size_t>(p + 1 - pos_), CalcArity::kBinary);
        if (kind != kCalcNone) {
            best = kind;
            best_end = p + 1;
        } else if (best != kCalcNone) {
            break;
        }
        if (p + 1 - pos_ >= 2 && best == kCalcNone) break;  // no operator is longer than two characters
    }
    if (best == kCalcNone) return Fail(CalcError::kUnknownOperator);
    state_ = kNumber | kWord | kOpen;
    return Make(CalcTokenType::kBinary, best_end, best);
}

}  // namespace trq
