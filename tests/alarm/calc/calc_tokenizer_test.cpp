/*
 * Splits short scripts with CalcTokenizer and compares the tokens, written as tag and text, with
 * the expected list. Tokens() drives Next() until the end or the first error and can also record
 * the tokenizer's state after each token. Most cases show that one character gives different
 * tokens depending on what came before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm/calc/CalcTokenizer.h"

namespace trq {
namespace {

// Renders each token as type:text, e.g. "B:<=" for a two-operand operator.
std::vector<std::string> Tokens(const std::string& text, std::vector<unsigned>* states = nullptr) {
    CalcTokenizer tokenizer(text.data(), text.size());
    std::vector<std::string> out;
    for (;;) {
        const CalcToken token = tokenizer.Next();
        // The end token is not listed, so an empty script gives an empty list.
        if (token.type == CalcTokenType::kEnd) break;
        // Tags in the order of CalcTokenType.
        static const char* const kTags[] = {"", "E", "C", "W", "L", "S", "N", "V", "(", ")", "U", "B"};
        const char* tag = kTags[static_cast<int>(token.type)];
        out.push_back(std::string(tag) + ":" + std::string(token.text, token.length));
        if (states) states->push_back(tokenizer.state());
        // The error is listed before the loop stops, so "3x" gives N:3 and then E: with no text.
        if (token.type == CalcTokenType::kError) break;
    }
    return out;
}

using V = std::vector<std::string>;

// In "a<=-1" the operator stops at "<=" because "<=-" is none, and the minus, now where an operand
// is due, becomes unary.
TEST(CalcTokenizerTest, OperatorsGrowWhileTheyStayOperators) {
    EXPECT_EQ(Tokens("a<=-1"), (V{"V:a", "B:<=", "U:-", "N:1"}));
    EXPECT_EQ(Tokens("3<-1"), (V{"N:3", "B:<", "U:-", "N:1"}));
    EXPECT_EQ(Tokens("2**-1"), (V{"N:2", "B:**", "U:-", "N:1"}));
    EXPECT_EQ(Tokens("1!=!2"), (V{"N:1", "B:!=", "U:!", "N:2"}));
    EXPECT_EQ(Tokens("1&&^2"), (V{"N:1", "B:&&", "U:^", "N:2"}));
    EXPECT_EQ(Tokens("1||2"), (V{"N:1", "B:||", "N:2"}));
    EXPECT_EQ(Tokens("1 ! 2"), (V{"N:1", "W: ", "E:"}));
    EXPECT_EQ(Tokens("1 + +2"), (V{"N:1", "W: ", "B:+", "W: ", "E:"}));
}

TEST(CalcTokenizerTest, NumbersNamesAndComments) {
    EXPECT_EQ(Tokens("1.5.2"), (V{"N:1.5.2"}));
    EXPECT_EQ(Tokens("3x"), (V{"N:3", "E:"}));
    EXPECT_EQ(Tokens(".5"), (V{"E:"}));
    EXPECT_EQ(Tokens("$1+a#2_~"), (V{"V:$1", "B:+", "V:a#2_~"}));
    EXPECT_EQ(Tokens("a # note\nb"), (V{"V:a", "W: ", "C:# note", "S:\n", "V:b"}));
    EXPECT_EQ(Tokens("[12,temp]"), (V{"V:[12", "B:,", "V:temp]"}));
}

// A line feed separates (S) only between two expressions; before ")", after an operator or at the
// end of the text it is plain white space (L).
TEST(CalcTokenizerTest, LineFeedsAndStates) {
    std::vector<unsigned> states;
    EXPECT_EQ(Tokens("f(1)\n-x\n", &states), (V{"V:f", "(:(", "N:1", "):)", "S:\n", "U:-", "V:x", "L:\n"}));
    // One state per token, eight in all; the closing line feed leaves the 7 that x set.
    EXPECT_EQ(states, (std::vector<unsigned>{7, 30, 5, 5, 90, 58, 7, 7}));
    EXPECT_EQ(Tokens("(1\n  )"), (V{"(:(", "N:1", "L:\n  ", "):)"}));
    EXPECT_EQ(Tokens("1 +\n 2"), (V{"N:1", "W: ", "B:+", "L:\n ", "N:2"}));
    EXPECT_EQ(Tokens("1\t\r\n2"), (V{"N:1", "W:\t\r", "S:\n", "N:2"}));
    CalcTokenizer start("", 0);
    EXPECT_EQ(start.state(), 26u);
}

}  // namespace
}  // namespace trq
