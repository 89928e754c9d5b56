// Configuration reader and preprocessor: syntax, errors with positions,
// includes, defines and conditionals.
#include "json_test_util.h"

#include "test_util.h"

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
// GCC 12 reports a false -Wrestrict inside std::string concatenation
// (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace json_test;

namespace
{

struct ParseCase {
    const char *name;
    const char *text;
    const char *expected; // relaxed text, or "ERROR: " and the error
    int switches;
};

void
PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class JsonParseCase : public testing::TestWithParam<ParseCase>
{
};

TEST_P(JsonParseCase, Parses)
{
    const ParseCase &c = GetParam();
    EXPECT_EQ(parse_text(c.text, c.switches), c.expected) << c.text;
}

const ParseCase reader_cases[] = {
        {"bare_list_trailing_comma", "a: 1, b: 'x',", "{a:1,b:\"x\"}", 1},
        {"bare_list_quoted_names", "\"a b\": 1, 'c': 2", "{\"a b\":1,c:2}", 1},
        {"repeated_objects_merge", "{a: {x: 1}, a: {y: 2}}", "{a:{x:1,y:2}}", 1},
        {"repeated_arrays_merge", "{a: [1, 2, 3], a: [9]}", "{a:[9,2,3]}", 1},
        {"repeated_scalar_later_wins", "{a: 1, a: 's'}", "{a:\"s\"}", 1},
        {"missing_colon_string", "{'a' 1}", "ERROR: <input>:1: expecting ':'", 1},
        {"missing_colon_ident", "{a 1}", "ERROR: <input>:1: expecting ':'", 1},
        {"hex", "[0x1F, 0XaB]", "[0x1f,0xab]", 1},
        {"octal", "[017, 00, 089]", "[017,00,00]", 1},
        {"decimal", "[0.5, 1e3, 2.5E-1, 12]", "[0.5,1000,0.25,12]", 1},
        {"hex_not_zero", "[1x5]", "ERROR: <input>:1: unexpected number", 1},
        {"hex_too_large", "[0x20000000000000]", "ERROR: <input>:1: hexadecimal number too large",
         1},
        {"hex_largest", "[0x1fffffffffffff]", "[0x1fffffffffffff]", 1},
        {"octal_too_large", "[0400000000000000000]", "ERROR: <input>:1: octal number too large", 1},
        {"octal_largest", "[0377777777777777777]", "[0377777777777777777]", 1},
        {"utf8_escape", "['\\u00e9']", "[\"\xc3\xa9\"]", 1},
        {"surrogate_pair", "['\\ud83d\\ude00']", "[\"\xf0\x9f\x98\x80\"]", 1},
        {"lone_low_surrogate", "['\\ude00']", "ERROR: <input>:1: unexpected low surrogate", 1},
        {"missing_low_surrogate", "['\\ud83dx']", "ERROR: <input>:1: expecting low surrogate", 1},
        {"bad_low_surrogate", "['\\ud83d\\u0041']", "ERROR: <input>:1: expecting low surrogate", 1},
        {"bad_hex_escape", "['\\u12g4']", "ERROR: <input>:1: invalid hex digit in escape", 1},
        {"escapes", "['\\\"\\'\\/\\\\\\b\\f\\n\\r\\t']", "[\"\\\"'/\\\\\\b\\f\\n\\r\\t\"]", 1},
        {"stray_escape", "['\\q']", "ERROR: <input>:1: invalid character after stray: 'q'", 1},
        {"backquote_escape_outside", "['\\`']",
         "ERROR: <input>:1: invalid character after stray: '`'", 1},
        {"backquote_escape_inside", "[`\\``]", "[\"`\"]", 1},
        {"string_line_end", "['a\nb']", "ERROR: <input>:1: unexpected end of string", 1},
        {"string_eof", "['abc", "ERROR: <input>:1: unexpected end of string", 1},
        {"backquote_multiline", "[`a\nb`, c]", "ERROR: <input>:2: unexpected identifier: c", 1},
        {"template", "#define N 3\n[`n${N*2}`]", "[\"n6\"]", 1},
        {"template_strings", "[`${'a' + 'b'}-${0.1}`]", "[\"ab-0.1\"]", 1},
        {"template_dollar_alone", "[`$x ${1}$`]", "[\"$x 1$\"]", 1},
        {"template_array", "[`${[1]}`]",
         "ERROR: <input>:1: string or number type expected from backquote expression", 1},
        {"template_unclosed", "[`${1`]", "ERROR: <input>:1: expecting '}'", 1},
        {"template_no_backquote_inside", "[`${`x`}`]", "ERROR: <input>:1: unexpected token: '`'",
         1},
        {"root_number", "1", "ERROR: <input>:1: expected object or array as root", 1},
        {"trailing_data", "{} {}", "ERROR: <input>:1: unexpected data at the end", 1},
        {"root_array", "[1, [2, {}], []]", "[1,[2,{}],[]]", 1},
        {"array_trailing_comma", "[1, 2,]", "[1,2]", 1},
        {"array_bad_separator", "[1 2]",
         "ERROR: <input>:1: expecting ',' or ']' in array definition", 1},
        {"object_bad_separator", "{a: 1 b: 2}",
         "ERROR: <input>:1: expecting ',' or '}' in object definition", 1},
        {"root_list_bad_separator", "a: 1 b: 2",
         "ERROR: <input>:1: expecting ',' or '}' in object definition", 1},
        {"property_name", "{1: 2}", "ERROR: <input>:1: expecting property name", 1},
        {"double_comma", "{a: 1,, b: 2}", "ERROR: <input>:1: expecting property name", 1},
        {"off_backquote", "[`x`]", "ERROR: <input>:1: unexpected token: '`'", 0},
        {"off_directive", "[\n#define X 1\n]", "ERROR: <input>:2: unexpected token: '#'", 0},
        {"off_include_member", "{include 'x'}", "ERROR: <input>:1: expecting ':'", 0},
        {"off_expressions_kept", "{a: 1 + 2, b: PI > 3}", "{a:3,b:true}", 0},
        {"name_is_literal", "#define a 5\n{a: a}", "{a:5}", 1},
        {"include_with_colon", "{include: 'x'}", "{include:\"x\"}", 1},
        {"comments", "{/* c\n */ a: 1, // x\n b: /**/ 2}", "{a:1,b:2}", 1},
        {"comment_unclosed", "{a: 1 /* x\n", "ERROR: <input>:2: unexpected end of comment", 1},
        {"error_line", "{\n a: 1,\n b c\n}", "ERROR: <input>:3: expecting ':'", 1},
        {"end_of_input", "{a: ", "ERROR: <input>:1: unexpected end of input", 1},
        {"complex", "{z: 1+2*I, w: 2-0.5*I, i: I}", "{z:1+2*I,w:2-0.5*I,i:0+1*I}", 1},
        {"nested_ok", "[[[[[[[[[[1]]]]]]]]]]", "[[[[[[[[[[1]]]]]]]]]]", 1},
};
INSTANTIATE_TEST_SUITE_P(Reader, JsonParseCase, testing::ValuesIn(reader_cases),
                         [](const auto &i) { return std::string(i.param.name); });

const ParseCase pp_cases[] = {
        {"if_else_nested", "#if 0\n#if 1\nx: 1,\n#else\ny: 2,\n#endif\n#else\nz: 3,\n#endif\n",
         "{z:3}", 1},
        {"elif_first_taken", "#if 0\na: 1\n#elif 1\nb: 2\n#elif 1\nc: 3\n#else\nd: 4\n#endif\n",
         "{b:2}", 1},
        {"if_taken_elif_not_evaluated", "#if 1\na: 1\n#elif nope\nb: 2\n#endif\n", "{a:1}", 1},
        {"else_after_else", "#if 0\n#else\n#else\n#endif\n{}",
         "ERROR: <input>:3: #else after #else", 1},
        {"elif_after_else", "#if 1\n#else\n#elif 1\n#endif\n{}",
         "ERROR: <input>:3: #elif after #else", 1},
        {"endif_alone", "#endif\n{}", "ERROR: <input>:1: #endif without matching #if", 1},
        {"else_alone", "{}\n#else\n", "ERROR: <input>:2: #else without matching #if", 1},
        {"elif_alone", "#elif 1\n{}", "ERROR: <input>:1: #elif without matching #if", 1},
        {"if_open", "#if 1\n{}\n", "ERROR: <input>:3: #if/#ifdef without matching #endif", 1},
        {"if_open_skipped", "#if 0\n{}\n", "ERROR: <input>:3: expecting #endif", 1},
        {"define_null", "#define X\n#ifdef X\na: X\n#endif\n", "{a:null}", 1},
        {"ifndef", "#ifndef NOPE\na: 1\n#endif\n", "{a:1}", 1},
        {"duplicate_define", "#define PI 3\n{}", "ERROR: <input>:1: duplicate define 'PI'", 1},
        {"default_keeps", "#default PI 3\n{a: PI > 3.1}", "{a:true}", 1},
        {"undef", "#undef PI\n#undef NOPE\n{a: defined(PI)}", "{a:false}", 1},
        {"define_expression", "#define A 2\n#define B A * 3 + 1\n{b: B}", "{b:7}", 1},
        {"define_name_expected", "#define 1\n{}", "ERROR: <input>:1: expecting define name", 1},
        {"define_last_line", "{}\n#define X 1",
         "ERROR: <input>:2: extraneous characters after "
         "preprocessor command",
         1},
        {"extraneous_else", "#if 1\n#else x\n#endif\n{}",
         "ERROR: <input>:2: extraneous characters after preprocessor command", 1},
        {"extraneous_if", "#if 1 2\n#endif\n{}",
         "ERROR: <input>:1: extraneous characters after preprocessor command", 1},
        {"unknown_command", "#foo\n{}", "ERROR: <input>:1: unknown preprocessor command", 1},
        {"lone_hash", "#\n{}", "ERROR: <input>:1: expecting preprocessor command", 1},
        {"lone_hash_skipped", "#if 0\n#\n# foo bar\n#endif\n{}", "{}", 1},
        {"hash_not_at_line_start", "[1, # 2]", "ERROR: <input>:1: unexpected token: '#'", 1},
        {"blanks_before_hash", "   #  define X 4\n{a: X}", "{a:4}", 1},
        {"error", "{}\n#error   boom now\n", "ERROR: <input>:2: Error raised: boom now", 1},
        {"error_skipped", "#if 0\n#error boom\n#endif\n{}", "{}", 1},
        {"skipped_strings_checked", "#if 0\n'abc\n#endif\n{}",
         "ERROR: <input>:2: unexpected end of string", 1},
        {"skipped_template_not_run", "#if 0\n`${nope}`\n#endif\n{}", "{}", 1},
        {"include_not_string", "#include 1\n{}",
         "ERROR: <input>:1: expecting string after #include", 1},
        {"include_missing", "#include 'no/such.cfg'\n{}",
         "ERROR: <input>:1: could not open 'no/such.cfg': No such file or directory", 1},
        {"defined_syntax", "{a: defined NOPE}", "ERROR: <input>:1: '(' expected", 1},
        {"defined_ident", "{a: defined(1)}", "ERROR: <input>:1: identifier expected", 1},
        {"defined_close", "{a: defined(PI}", "ERROR: <input>:1: ')' expected", 1},
        {"directive_inside_skipped_operand", "{a: 0 && \n#if 1\n nope\n#endif\n}", "{a:0}", 1},
        {"skip_mode_template", "{a: 1 || `${nope}`}", "{a:1}", 1},
};
INSTANTIATE_TEST_SUITE_P(Preprocessor, JsonParseCase, testing::ValuesIn(pp_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(JsonParse, ValuesCarryFileAndLine)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v(json_parse(ctx.get(), "{\n  a: [\n 1,\n 'x'],\n  b: {\n\n c: 2}\n}", "f.cfg", 10, 1));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->line, 11u); // the line of the first token inside the brace
    JSONValue *a = json_object_get(v.get(), "a");
    EXPECT_EQ(a->line, 12u);
    EXPECT_EQ(json_array_get(a, 1)->line, 13u);
    EXPECT_EQ(json_object_get(v.get(), "b")->line, 16u);
    EXPECT_STREQ(v->file->name, "f.cfg");
    EXPECT_EQ(v->ctx, ctx.get());
}

TEST(JsonParse, NestingLimit)
{
    // The limit keeps untrusted text from exhausting the stack.
    for (int switches : {0, 1}) {
        std::string ok = std::string(256, '[') + std::string(256, ']');
        EXPECT_EQ(parse_text(ok, switches).substr(0, 3), "[[[");
        std::string deep = std::string(257, '[') + std::string(257, ']');
        EXPECT_EQ(parse_text(deep, switches), "ERROR: <input>:1: nesting too deep");
        EXPECT_EQ(parse_text(std::string(1000000, '['), switches),
                  "ERROR: <input>:1: nesting too deep");
        EXPECT_EQ(parse_text("[" + std::string(1000000, '-') + "1]", switches),
                  "ERROR: <input>:1: nesting too deep");
        EXPECT_EQ(parse_text(std::string(100000, '{') + "a:1", switches).substr(0, 7), "ERROR: ");
    }
    // Defines cannot stack trees past the limit either.
    std::string text = "#define A " + std::string(200, '[') + std::string(200, ']') + "\n";
    text += "#define B " + std::string(55, '[') + "A" + std::string(55, ']') + "\n";
    text += "#define C [B]\n{c: C}";
    EXPECT_EQ(parse_text(text), "ERROR: <input>:4: nesting too deep");
    EXPECT_EQ(parse_text("#define A " + std::string(255, '[') + std::string(255, ']') + "\n[A]")
                      .substr(0, 3),
              "[[[");
}

TEST(JsonParse, CommandLineDefines)
{
    struct Case {
        std::vector<const char *> defines;
        const char *text;
        const char *expected;
    } cases[] = {
            {{"SPEED=2"}, "#default SPEED 1\n{s: SPEED}", "{s:2}"},
            {{}, "#default SPEED 1\n{s: SPEED}", "{s:1}"},
            {{"SPEED=2"},
             "#define SPEED 1\n{s: SPEED}",
             "ERROR: <input>:1: duplicate define 'SPEED'"},
            {{"FLAG"}, "{f: FLAG}", "{f:1}"},
            {{"MODE=fast"}, "{m: MODE}", "{m:\"fast\"}"},
            {{"X=1+2"}, "{x: X}", "{x:3}"},
            {{"X=1", "Y=X*PI"}, "{y: Y > 3}", "{y:true}"},
            {{"PI=3"}, "{p: PI}", "{p:3}"},
            {{"X=1", "X=2"}, "{x: X}", "{x:2}"},
            {{"E="}, "{e: E}", "{e:\"\"}"},
            {{"S='a b'"}, "{s: S}", "{s:\"a b\"}"},
            {{"Q=(1"}, "{q: Q}", "{q:\"(1\"}"},
    };
    for (const Case &c : cases) {
        Ctx ctx(json_parse_ctx_new(1));
        for (const char *d : c.defines)
            json_parse_ctx_define(ctx.get(), d);
        EXPECT_EQ(error_of(ctx.get()), "");
        Value v(json_parse_string(ctx.get(), c.text));
        std::string got = v ? relaxed(v.get()) : "ERROR: " + error_of(ctx.get());
        EXPECT_EQ(got, c.expected) << c.text;
    }
    Ctx ctx(json_parse_ctx_new(1));
    std::string longname(2000, 'N');
    json_parse_ctx_define(ctx.get(), (longname + "=4").c_str());
    EXPECT_NE(json_parse_ctx_find_define(ctx.get(), longname.substr(0, 1023).c_str()), nullptr);
}

TEST(JsonParse, WarningDirective)
{
    Ctx ctx(json_parse_ctx_new(1));
    testing::internal::CaptureStderr();
    Value v(json_parse(ctx.get(), "{a: 1}\n#warning    careful here\n", "w.cfg", 1, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "w.cfg:2: Warning: careful here\n");
    ASSERT_TRUE(v);
}

TEST(JsonParse, IfDepthLimit)
{
    auto nest = [](int n) {
        std::string t;
        for (int i = 0; i < n; i++)
            t += "#if 1\n";
        t += "{}\n";
        for (int i = 0; i < n; i++)
            t += "#endif\n";
        return t;
    };
    EXPECT_EQ(parse_text(nest(128)), "{}");
    EXPECT_EQ(parse_text(nest(129)), "ERROR: <input>:129: too many nested #if");
}

/* ---- Files ---- */

class JsonFiles : public testing::Test
{
  protected:
    void SetUp() override
    {
        char d[] = "/tmp/json_files_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override
    {
        for (const std::string &f : files)
            unlink(f.c_str());
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            rmdir(it->c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string p = dir + "/" + name;
        size_t slash = name.find('/');
        if (slash != std::string::npos) {
            std::string sub = dir + "/" + name.substr(0, slash);
            if (mkdir(sub.c_str(), 0700) == 0)
                dirs.push_back(sub);
        }
        std::ofstream(p) << text;
        files.push_back(p);
        return p;
    }
    std::string read(const std::string &path, Ctx &ctx)
    {
        Value v(json_read_file(ctx.get(), path.c_str()));
        return v ? relaxed(v.get()) : "ERROR: " + error_of(ctx.get());
    }
    std::string read(const std::string &path)
    {
        Ctx ctx(json_parse_ctx_new(1));
        ctx->warnings = 0;
        return read(path, ctx);
    }
    std::string dir;
    std::vector<std::string> files, dirs;
};

TEST_F(JsonFiles, IncludeChainInErrors)
{
    write("b.cfg", "\n\n  a: oops\n");
    write("a.cfg", "\n\n\n\n\n\n#include 'b.cfg'\n");
    std::string m = write("main.cfg", "{\n#include \"a.cfg\"\n}\n");
    EXPECT_EQ(read(m), "ERROR: In file included from " + dir + "/a.cfg:7,\n" +
                               "                 from " + dir + "/main.cfg:2:\n" + dir +
                               "/b.cfg:3: unexpected identifier: oops");
}

TEST_F(JsonFiles, IncludeDirective)
{
    write("sub/part.cfg", "// members\nx: 1,\ny: [1, 2],\n");
    write("sub/nested.cfg", "#include 'part.cfg'\n z: `${Q}`,\n");
    std::string m = write("main.cfg", "#define Q 'q'\n{\n#include 'sub/nested.cfg'\n"
                                      "w: 4, line: LINE}\n");
    Ctx ctx(json_parse_ctx_new(1));
    json_parse_ctx_define(ctx.get(), "LINE=0");
    Value v(json_read_file(ctx.get(), m.c_str()));
    ASSERT_TRUE(v) << error_of(ctx.get());
    EXPECT_EQ(relaxed(v.get()), "{x:1,y:[1,2],z:\"q\",w:4,line:0}");
    // Values know their own file and line across the junctions.
    JSONValue *x = json_object_get(v.get(), "x");
    EXPECT_EQ(std::string(x->file->name), dir + "/sub/part.cfg");
    EXPECT_EQ(x->line, 2u);
    JSONValue *z = json_object_get(v.get(), "z");
    EXPECT_EQ(std::string(z->file->name), dir + "/sub/nested.cfg");
    EXPECT_EQ(z->line, 2u);
    JSONValue *w = json_object_get(v.get(), "w");
    EXPECT_EQ(std::string(w->file->name), m);
    EXPECT_EQ(w->line, 4u);
}

TEST_F(JsonFiles, IncludedFileKeepsItsIfs)
{
    write("open.cfg", "#if 1\nx: 1,\n");
    std::string m = write("main.cfg", "{\n#include 'open.cfg'\n}\n");
    EXPECT_EQ(read(m), "ERROR: In file included from " + dir + "/main.cfg:2:\n" + dir +
                               "/open.cfg:3: #if/#ifdef without matching #endif");
    write("close.cfg", "#endif\n");
    std::string m2 = write("main2.cfg", "#if 1\n#include 'close.cfg'\n#endif\n{}\n");
    EXPECT_EQ(read(m2), "ERROR: In file included from " + dir + "/main2.cfg:2:\n" + dir +
                                "/close.cfg:1: #endif without matching #if");
}

TEST_F(JsonFiles, IncludeDepthLimit)
{
    // A file that includes itself while a counter stays below LIMIT.
    write("self.cfg", "#if N < LIMIT\n#define T N + 1\n#undef N\n#define N T\n#undef T\n"
                      "#include 'self.cfg'\n#endif\n");
    std::string m = write("main.cfg", "#define N 0\n#include 'self.cfg'\n{n: N}\n");
    Ctx ok(json_parse_ctx_new(1));
    json_parse_ctx_define(ok.get(), "LIMIT=63"); // 64 nested files
    EXPECT_EQ(read(m, ok), "{n:63}");
    Ctx deep(json_parse_ctx_new(1));
    json_parse_ctx_define(deep.get(), "LIMIT=64");
    std::string e = read(m, deep);
    EXPECT_EQ(e.substr(e.size() - 23), "too many include levels") << e;
}

TEST_F(JsonFiles, IncludeMember)
{
    write("inc.cfg", "x: 5, z: {k: 1}, arr: [7]");
    write("list.cfg", "[1]");
    std::string m = write("main.cfg", "{x: 1, z: {j: 0}, arr: [1, 2], include 'inc' + '.cfg', y: 2,"
                                      " include 'x' == 'y'}\n");
    EXPECT_EQ(read(m), "{x:5,z:{j:0,k:1},arr:[7,2],y:2}");
    std::string bad = write("bad.cfg", "{\ninclude 'list.cfg'}");
    EXPECT_EQ(read(bad), "ERROR: " + bad + ":2: include file 'list.cfg' must be an object");
    std::string missing = write("missing.cfg", "{include 'none.cfg'}");
    EXPECT_EQ(read(missing),
              "ERROR: Error: " + dir + "/none.cfg: could not read file: No such file or directory");
    // Defines are shared with the included file.
    write("def.cfg", "v: V");
    std::string d = write("usedef.cfg", "#define V 9\n{include 'def.cfg'}");
    EXPECT_EQ(read(d), "{v:9}");
}

TEST_F(JsonFiles, LargeObjectsMergeRepeatedNames)
{
    // Past a few members the names are found through an index; members that
    // an include member appends must be found too.
    std::string inc;
    for (int i = 0; i < 100; i++)
        inc += "i" + std::to_string(i) + ": [" + std::to_string(i) + "],";
    write("inc.cfg", inc);
    std::string text = "{";
    for (int i = 0; i < 3000; i++)
        text += "k" + std::to_string(i) + ": {a: " + std::to_string(i) + "},";
    text += "include 'inc.cfg', k1500: {b: 2}, i77: [9, 8], k0: 5, k2999: {a: 0}}";
    std::string m = write("big.cfg", text);
    Ctx ctx(json_parse_ctx_new(1));
    Value v(json_read_file(ctx.get(), m.c_str()));
    ASSERT_TRUE(v) << error_of(ctx.get());
    EXPECT_EQ(json_object_size(v.get()), 3100);
    EXPECT_EQ(relaxed(json_object_get(v.get(), "k1500")), "{a:1500,b:2}");
    EXPECT_EQ(relaxed(json_object_get(v.get(), "i77")), "[9,8]");
    EXPECT_EQ(relaxed(json_object_get(v.get(), "k0")), "5");
    EXPECT_EQ(relaxed(json_object_get(v.get(), "k2999")), "{a:0}");
    const char *name;
    json_object_get_at(v.get(), 3000, &name);
    EXPECT_STREQ(name, "i0");
}

TEST_F(JsonFiles, IncludeMemberRecursion)
{
    std::string self = write("self.cfg", "{include 'self.cfg'}");
    EXPECT_EQ(read(self), "ERROR: " + self + ":1: Recursive include");
    // a -> b -> a, and one file under two spellings: bounded, not endless.
    write("a.cfg", "{include 'b.cfg'}");
    std::string b = write("b.cfg", "{include 'a.cfg'}");
    std::string e = read(b);
    EXPECT_EQ(e.substr(e.size() - 23), "too many include levels") << e;
    std::string two = write("two.cfg", "{include './two.cfg'}");
    e = read(two);
    EXPECT_EQ(e.substr(e.size() - 23), "too many include levels") << e;
}

TEST_F(JsonFiles, ReadFileErrorsAndValue)
{
    EXPECT_EQ(read(dir + "/none.cfg"),
              "ERROR: Error: " + dir + "/none.cfg: could not read file: No such file or directory");
    write("other.cfg", "{o: 1}");
    std::string m = write("main.cfg", "{f: 'other.cfg', n: 3}");
    Ctx ctx(json_parse_ctx_new(1));
    Value v(json_read_file(ctx.get(), m.c_str()));
    ASSERT_TRUE(v);
    Value o(json_read_file_value(json_object_get(v.get(), "f")));
    ASSERT_TRUE(o);
    EXPECT_EQ(relaxed(o.get()), "{o:1}");
    EXPECT_EQ(json_read_file_value(json_object_get(v.get(), "n")), nullptr);
    EXPECT_EQ(error_of(ctx.get()), m + ":1: must be a string");
}

/* ---- Conditionals against the C preprocessor ---- */

// Random #if/#ifdef/#elif/#else nests with constant conditions, read once by
// `cpp -P` and once by the reader: the same bodies must survive.
TEST(JsonParseCpp, ConditionalsMatchCpp)
{
    if (access("/usr/bin/cpp", X_OK) != 0)
        NORVEX_SKIP("cpp not available");
    std::mt19937 rng(1234);
    int body = 0;
    std::function<void(std::string &, int)> gen = [&](std::string &t, int depth) {
        int n = 1 + rng() % 3;
        for (int i = 0; i < n; i++) {
            if (depth < 4 && rng() % 2) {
                int kind = rng() % 4;
                if (kind == 0)
                    t += "#if " + std::to_string(rng() % 2) + "\n";
                else if (kind == 1)
                    t += std::string("#ifdef ") + (rng() % 2 ? "DEF_A" : "DEF_NONE") + "\n";
                else if (kind == 2)
                    t += std::string("#ifndef ") + (rng() % 2 ? "DEF_A" : "DEF_NONE") + "\n";
                else
                    t += "#if defined(DEF_A) && " + std::to_string(rng() % 2) + "\n";
                gen(t, depth + 1);
                int elifs = rng() % 3;
                for (int k = 0; k < elifs; k++) {
                    t += "#elif " + std::to_string(rng() % 2) + "\n";
                    gen(t, depth + 1);
                }
                if (rng() % 2) {
                    t += "#else\n";
                    gen(t, depth + 1);
                }
                t += "#endif\n";
            } else {
                t += 'k';
                t += std::to_string(body++);
                t += ": 1,\n";
            }
        }
    };
    std::string all;
    std::vector<std::string> docs;
    for (int d = 0; d < 200; d++) {
        std::string t = "#undef DEF_A\n#define DEF_A 1\n";
        gen(t, 0);
        docs.push_back(t);
    }
    // One cpp run over all documents, each opened by a marker line.
    char path[] = "/tmp/json_cpp_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        for (size_t d = 0; d < docs.size(); d++)
            out << "doc" << d << ": 0,\n" << docs[d];
    }
    std::string cmd = std::string("/usr/bin/cpp -P ") + path + " 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::set<std::string>> expected(docs.size());
    char line[256];
    int cur = -1;
    while (fgets(line, sizeof(line), f)) {
        std::string l(line);
        if (l.rfind("doc", 0) == 0)
            cur = atoi(l.c_str() + 3);
        else if (l[0] == 'k' && cur >= 0)
            expected[cur].insert(l.substr(0, l.find(':')));
    }
    ASSERT_EQ(pclose(f), 0);
    for (size_t d = 0; d < docs.size(); d++) {
        const std::string &t = docs[d];
        Ctx ctx(json_parse_ctx_new(1));
        Value v(json_parse(ctx.get(), ("z: 0,\n" + t).c_str(), "gen.cfg", 1, 1));
        ASSERT_TRUE(v) << error_of(ctx.get()) << "\n" << t;
        std::set<std::string> got;
        for (int i = 0; i < json_object_size(v.get()); i++) {
            const char *name;
            json_object_get_at(v.get(), i, &name);
            if (name[0] == 'k')
                got.insert(name);
        }
        EXPECT_EQ(got, expected[d]) << t;
    }
    unlink(path);
}

} // namespace
