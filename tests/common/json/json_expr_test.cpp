// Configuration expressions: operator typing, precedence, short-circuit
// evaluation, complex arithmetic; random arithmetic checked against python.
// GCC 12 reports a false -Wrestrict inside std::string concatenation
// (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "json_test_util.h"

#include "test_util.h"

#include <fstream>
#include <functional>
#include <math.h>
#include <random>
#include <sstream>
#include <stdio.h>
#include <unistd.h>
#include <vector>

using namespace json_test;

namespace
{

// Evaluates one expression (root switch off).
std::string
eval(const std::string &expr)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v(json_parse(ctx.get(), expr.c_str(), "<expr>", 1, 0));
    if (!v)
        return "ERROR: " + error_of(ctx.get());
    return relaxed(v.get());
}

struct ExprCase {
    const char *expr;
    const char *expected;
};

class JsonExprCase : public testing::TestWithParam<ExprCase>
{
};

TEST_P(JsonExprCase, Evaluates)
{
    EXPECT_EQ(eval(GetParam().expr), GetParam().expected) << GetParam().expr;
}

const ExprCase expr_cases[] = {
        {"1 + 2 * 3", "7"},
        {"(1 + 2) * 3", "9"},
        {"10 - 2 - 3", "5"},
        {"8 / 2 / 2", "2"},
        {"- -1", "1"},
        {"-+-+1", "1"},
        {"'ab' + 'cd'", "\"abcd\""},
        {"'ab' + 1", "ERROR: <expr>:1: incompatible types for operator '+'"},
        {"'ab' - 'a'", "ERROR: <expr>:1: incompatible types for operator '-'"},
        {"'b' < 'ab'", "true"},
        {"'ab' < 'ac'", "true"},
        {"'ab' <= 'ab'", "true"},
        {"'\\u00ff' > 'a'", "true"}, // two bytes: longer
        {"'\\u00e9' > '\\u00e8'", "true"},
        {"1 == 1", "true"},
        {"1 == '1'", "false"},
        {"[1] == [1]", "false"},
        {"null == null", "true"},
        {"1 != 2", "true"},
        {"0 || 'x'", "\"x\""},
        {"2 && 3", "3"},
        {"0 && undefined_name", "0"},
        {"undefined_name || 1", "ERROR: <expr>:1: unexpected identifier: undefined_name"},
        {"1 || undefined_name", "1"},
        {"'' || 0 || 'z'", "\"z\""},
        {"1 && 0 && nope", "0"},
        {"1 || 'a' + 1", "1"}, // incompatible operands skipped
        {"0 && -'x'", "0"},    // unary on a string skipped
        {"defined(PI)", "true"},
        {"defined(NOPE)", "false"},
        {"defined NOPE", "ERROR: <expr>:1: '(' expected"},
        {"2*I*I", "-2+0*I"},
        {"-(1+2*I)", "-1-2*I"},
        {"(1+2*I) == (1+2*I)", "true"},
        {"1 + I < 2", "ERROR: <expr>:1: incompatible types for operator '<'"},
        {"-'x'", "ERROR: <expr>:1: incompatible type for unary operation"},
        {"!0", "true"},
        {"!''", "true"},
        {"![]", "false"},
        {"!!{}", "true"},
        {"1/0", "Infinity"},
        {"-1/0", "-Infinity"},
        {"0/0 < 1", "false"},
        {"0/0 >= 1", "false"},
        {"1 < 2 < 3", "ERROR: <expr>:1: incompatible types for operator '<'"},
        {"0x10 + 1", "0x11"},
        {"0x1f + 0.5", "31.5"},
        {"-0x10", "-16"},
        {"010 * 2", "020"},
        {"PI", "3.141592653589793"},
        {"(1", "ERROR: <expr>:1: ')' expected"},
        {"1 +", "ERROR: <expr>:1: unexpected end of input"},
        {"1 + )", "ERROR: <expr>:1: unexpected token: ')'"},
        {"1 + <= 2", "ERROR: <expr>:1: unexpected token: '<='"},
        {"1 2", "ERROR: <expr>:1: unexpected data at the end"},
        {"1 % 2", "ERROR: <expr>:1: unexpected data at the end"},
        {"true + 1", "ERROR: <expr>:1: incompatible types for operator '+'"},
        {"{a: 1} == {a: 1}", "false"},
        {"[1, 'a' + 'b', {c: 2 * 2}]", "[1,\"ab\",{c:4}]"},
};
INSTANTIATE_TEST_SUITE_P(Operators, JsonExprCase, testing::ValuesIn(expr_cases));

TEST(JsonExpr, ComplexDivisionInSinglePrecision)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v(json_parse(ctx.get(), "(1+2*I)/(1-2*I)", "<expr>", 1, 0));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->type, JSON_TYPE_COMPLEX);
    // ((ca + db) + (cb - ad)i) / (c^2 + d^2), every step in float
    float a = 1, b = 2, c = 1, d = -2, inv = 1.0f / (c * c + d * d);
    EXPECT_EQ(v->u.complex.re, (c * a + d * b) * inv);
    EXPECT_EQ(v->u.complex.im, (c * b - a * d) * inv);
    EXPECT_NEAR(v->u.complex.re, -0.6, 1e-6);
    EXPECT_NEAR(v->u.complex.im, 0.8, 1e-6);
    // A complex result stays complex with a zero imaginary part; a number
    // operand is taken in single precision.
    Value w(json_parse(ctx.get(), "0.1 + 0*I", "<expr>", 1, 0));
    EXPECT_EQ(w->u.complex.re, 0.1f);
    EXPECT_EQ(relaxed(w.get()), "0.10000000149011612+0*I");
}

TEST(JsonExpr, ResultsKeepLeftOperandStamp)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v(json_parse(ctx.get(), "{a:\n0x10\n+\n1, b: 1 <\n2, c: 'x' +\n'y'}", "e.cfg", 1, 1));
    ASSERT_TRUE(v);
    JSONValue *a = json_object_get(v.get(), "a");
    EXPECT_EQ(a->line, 2u);
    EXPECT_EQ(a->flags & JSON_FLAG_HEX, JSON_FLAG_HEX);
    JSONValue *b = json_object_get(v.get(), "b");
    EXPECT_EQ(b->file, nullptr); // comparison results carry no position
    JSONValue *c = json_object_get(v.get(), "c");
    EXPECT_NE(c->file, nullptr);
    EXPECT_EQ(c->line, 6u);
}

// Random arithmetic, comparisons and logical operators compared with
// python's evaluation of the same text (same precedence, left associativity,
// IEEE doubles; python's `and`/`or`/`not` also return operands).
TEST(JsonExpr, MatchesPython)
{
    const char *py = "/usr/bin/python3";
    if (access(py, X_OK) != 0)
        NORVEX_SKIP("python3 not available");
    std::mt19937 rng(42);
    std::vector<std::string> exprs;
    // Typed generation: numbers never meet booleans (python would mix them).
    std::function<std::string(int)> num, boolean;
    num = [&](int depth) -> std::string {
        if (depth == 0 || rng() % 4 == 0) {
            std::ostringstream o;
            int k = rng() % 3;
            if (k == 0)
                o << (int)(rng() % 20) << ".0";
            else if (k == 1)
                o << (int)(rng() % 1000) << "." << (int)(rng() % 100 + 1);
            else
                o << (int)(rng() % 9 + 1) << "e" << (int)(rng() % 7) - 3;
            return o.str();
        }
        static const char *ops[] = {"+", "-", "*", "/", "&&", "||"};
        int op = rng() % 7;
        if (op == 6)
            return "-(" + num(depth - 1) + ")";
        return "(" + num(depth - 1) + " " + ops[op] + " " + num(depth - 1) + ")";
    };
    boolean = [&](int depth) -> std::string {
        static const char *cmp[] = {"<", ">", "<=", ">=", "==", "!="};
        static const char *ops[] = {"==", "!=", "&&", "||"};
        int k = depth == 0 ? 0 : rng() % 4;
        if (k == 0)
            return "(" + num(depth) + " " + cmp[rng() % 6] + " " + num(depth) + ")";
        if (k == 1)
            return "(!(" + (rng() % 2 ? num(depth - 1) : boolean(depth - 1)) + "))";
        return "(" + boolean(depth - 1) + " " + ops[rng() % 4] + " " + boolean(depth - 1) + ")";
    };
    for (int i = 0; i < 400; i++)
        exprs.push_back(i % 2 ? num(1 + i % 5) : boolean(1 + i % 4));

    char path[] = "/tmp/json_expr_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        for (const std::string &e : exprs)
            out << e << "\n";
    }
    // Python spells && || ! as and, or, not.
    std::string script =
            "import sys, math\n"
            "def fmt(v):\n"
            "  if isinstance(v, bool): return 'true' if v else 'false'\n"
            "  return repr(float(v))\n"
            "for line in open(sys.argv[1]):\n"
            "  e = line.strip().replace('&&', ' and ').replace('||', ' or ')\n"
            "  e = e.replace('!=', ' NE ').replace('!(', ' not (').replace(' NE ', '!=')\n"
            "  try:\n"
            "    print(fmt(eval(e)))\n"
            "  except ZeroDivisionError:\n"
            "    print('ZERO')\n";
    std::string spath = std::string(path) + ".py";
    std::ofstream(spath) << script;
    std::string cmd = std::string(py) + " " + spath + " " + path;
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    int compared = 0;
    for (const std::string &e : exprs) {
        ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
        std::string want(line);
        want.pop_back();
        Ctx ctx(json_parse_ctx_new(1));
        Value v(json_parse(ctx.get(), e.c_str(), "<expr>", 1, 0));
        if (want == "ZERO")
            continue; // python raises where IEEE gives an infinity or NaN
        ASSERT_TRUE(v) << e << ": " << error_of(ctx.get());
        if (v->type == JSON_TYPE_BOOL) {
            EXPECT_EQ(relaxed(v.get()), want) << e;
        } else {
            ASSERT_EQ(v->type, JSON_TYPE_NUMBER) << e;
            double got = v->u.number, ref = strtod(want.c_str(), nullptr);
            if (isnan(ref))
                EXPECT_TRUE(isnan(got)) << e;
            else
                EXPECT_EQ(got, ref) << e << " python: " << want;
        }
        compared++;
    }
    pclose(f);
    unlink(path);
    unlink(spath.c_str());
    EXPECT_GT(compared, 350);
}

} // namespace

namespace
{

// Defines that double at each step end at the limits before anything large
// is built.
TEST(JsonExprLimits, DoublingDefinesEndEarly)
{
    std::string strings = "#define S0 \"ab\"\n";
    std::string objects = "#define O0 {a: 1}\n";
    for (int k = 1; k < 32; k++) {
        strings += "#define S" + std::to_string(k) + " S" + std::to_string(k - 1) + " + S" +
                   std::to_string(k - 1) + "\n";
        objects += "#define O" + std::to_string(k) + " {a: O" + std::to_string(k - 1) + ", b: O" +
                   std::to_string(k - 1) + "}\n";
    }
    for (const std::string &t : {strings + "{x: S31}\n", objects + "{x: O31}\n"}) {
        const std::string r = parse_text(t);
        EXPECT_EQ(r.rfind("ERROR: ", 0), 0u) << r.substr(0, 100);
        EXPECT_TRUE(r.find("define expansion too large") != std::string::npos ||
                    r.find("string too long") != std::string::npos)
                << r;
    }
    // One concatenation above 16 MiB is refused before it is built.
    const std::string big(9 << 20, 'x');
    const std::string r = parse_text("#define B \"" + big + "\"\n{x: B + B}\n");
    EXPECT_NE(r.find("<input>:2: string too long"), std::string::npos) << r.substr(0, 100);
    // Below the limits the same forms still work.
    EXPECT_EQ(parse_text("#define S0 'ab'\n#define S1 S0 + S0\n{x: S1 + S1}\n"),
              "{x:\"abababab\"}");
}

} // namespace
