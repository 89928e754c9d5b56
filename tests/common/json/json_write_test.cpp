// JSON writer: exact output forms, number formatting against node's
// Number-to-String, and strict-JSON round trips against python's json module.
#include "json_test_util.h"

#include "test_util.h"

#include <fstream>
#include <math.h>
#include <random>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <vector>

using namespace json_test;

namespace
{

Value
parse(JSONParseContext *ctx, const char *text)
{
    Value v(json_parse_string(ctx, text));
    EXPECT_TRUE(v) << error_of(ctx);
    return v;
}

// Text of one of the json_to_string forms.
std::string
call(char *(*fn)(JSONValue *, size_t *), JSONValue *v)
{
    size_t n = 0;
    char *s = fn(v, &n);
    return take(s, n);
}

std::string
fmt(double d)
{
    char buf[32];
    return json_format_number(buf, d);
}

TEST(JsonWrite, CompactAndPretty)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v = parse(ctx.get(), "{b: 1, a: [1, 2], c: {x: 'y'}, d: [{}, []], e: [], f: {}}");
    EXPECT_EQ(strict(v.get()),
              "{\"b\":1,\"a\":[1,2],\"c\":{\"x\":\"y\"},\"d\":[{},[]],\"e\":[],\"f\":{}}");
    size_t n;
    EXPECT_EQ(call(json_to_string_pretty, v.get()), "{\n"
                                                    "    \"b\": 1,\n"
                                                    "    \"a\": [1, 2],\n"
                                                    "    \"c\": {\n"
                                                    "        \"x\": \"y\"\n"
                                                    "    },\n"
                                                    "    \"d\": [\n"
                                                    "        {},\n"
                                                    "        []\n"
                                                    "    ],\n"
                                                    "    \"e\": [],\n"
                                                    "    \"f\": {}\n"
                                                    "}");
    TvkBuf b;
    tvk_buf_init_empty(&b);
    JSONWriteOptions o;
    json_write_options_init(&o);
    o.indent = 2;
    o.base_indent = 3;
    json_write_indented(json_object_get(v.get(), "c"), &b, &o);
    json_write_indented(nullptr, &b, &o);
    EXPECT_EQ(std::string((char *)b.data, b.len), "   {\n     \"x\": \"y\"\n   }");
    b.len = 0;
    json_write_compact(json_object_get(v.get(), "a"), &b);
    EXPECT_EQ(std::string((char *)b.data, b.len), "[1,2]");
    tvk_buf_free(&b);
    EXPECT_EQ(json_to_string(nullptr, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(JsonWrite, RelaxedAndStrictForms)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v = parse(ctx.get(), "{h: 0x1f, o: 010, z: 00, m: 0x1f + 0.5, c: I, d: 2-0.5*I,"
                               "\"a b\": 1, 'q\"': 2, $x_1: 3, '1a': 4}");
    EXPECT_EQ(relaxed(v.get()), "{h:0x1f,o:010,z:00,m:31.5,c:0+1*I,d:2-0.5*I,\"a b\":1,"
                                "\"q\\\"\":2,$x_1:3,\"1a\":4}");
    EXPECT_EQ(strict(v.get()), "{\"h\":31,\"o\":8,\"z\":0,\"m\":31.5,\"c\":null,\"d\":null,"
                               "\"a b\":1,\"q\\\"\":2,\"$x_1\":3,\"1a\":4}");
    // Strict output stays JSON: no NaN, Infinity or complex numbers.
    Value w = parse(ctx.get(), "[1/0, -1/0, 0/0, 1 + 0*I]");
    EXPECT_EQ(strict(w.get()), "[null,null,null,null]");
    EXPECT_EQ(relaxed(w.get()), "[Infinity,-Infinity,NaN,1+0*I]");
}

TEST(JsonWrite, Escaping)
{
    Value s(json_new_string_len("\t\x01\x7f\"\\/\b\f\n\r\xc3\xa9\x1f", 13));
    EXPECT_EQ(strict(s.get()), "\"\\t\\u0001\x7f\\\"\\\\/\\b\\f\\n\\r\xc3\xa9\\u001f\"");
    Value z(json_new_string_len("a\0b", 3));
    EXPECT_EQ(strict(z.get()), "\"a\\u0000b\"");
}

TEST(JsonWrite, UsedSorted)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v = parse(ctx.get(), "{b: 1, A: 2, c: 3}");
    json_object_get(v.get(), "b");
    json_object_get(v.get(), "c");
    EXPECT_EQ(call(json_to_string_used_sorted, v.get()), "{b:1,c:3}");
    Value w = parse(ctx.get(), "{b: 1, A: 2, c: 3}");
    json_object_get(w.get(), "A");
    json_object_get(w.get(), "b");
    EXPECT_EQ(call(json_to_string_used_sorted, w.get()), "{A:2,b:1,}");
    // The text reads back (trailing comma).
    Value back(json_parse_string(ctx.get(), "{A:2,b:1,}"));
    EXPECT_TRUE(back);

    // Hidden members and linked copies are left out; unsorted subtrees kept.
    Value d = parse(ctx.get(), "{x: {k: 1}}");
    Value t = parse(ctx.get(), "{s: 0x10, h: 1, u: {z: 1, y: 2}, a: 1}");
    json_merge_linked(t.get(), d.get());
    json_mark_used(t.get());
    json_object_mark_hidden(t.get(), "h");
    json_object_mark_unsorted(t.get(), "u");
    EXPECT_EQ(call(json_to_string_used_sorted, t.get()), "{a:1,s:0x10,u:{z:1,y:2},}");
}

TEST(JsonWrite, SortIsStableAndCaseInsensitive)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v = parse(ctx.get(), "{b: 1, B: 2, a: {d: 1, C: 2}, _: 0, A: 3, aa: [{z: 1, y: 2}]}");
    json_sort_members(v.get());
    EXPECT_EQ(relaxed(v.get()), "{_:0,a:{C:2,d:1},A:3,aa:[{y:2,z:1}],b:1,B:2}");
}

TEST(JsonWrite, TextSizeEstimate)
{
    Ctx ctx(json_parse_ctx_new(1));
    Value v = parse(ctx.get(), "{ab: 'xyz', t: true, f: false, n: null, k: [1, 2*I]}");
    // (5+1) + (5+2+3) + (4+1+3) + (5+1+3) + (4+1+3) + ((2+1) + 2 + 2 + 1+3)
    EXPECT_EQ(json_text_size(v.get()), 6u + 10 + 8 + 9 + 8 + 11);
}

TEST(JsonWrite, NumberFormat)
{
    struct {
        double d;
        const char *text;
    } cases[] = {
            {100, "100"},
            {1e21, "1e+21"},
            {1e20, "100000000000000000000"},
            {123.456, "123.456"},
            {0.000001, "0.000001"},
            {0.0000001, "1e-7"},
            {1.0 / 3, "0.3333333333333333"},
            {0.1, "0.1"},
            {5e-324, "5e-324"},
            {1.7976931348623157e308, "1.7976931348623157e+308"},
            {-0.0, "0"},
            {-1.5, "-1.5"},
            {NAN, "NaN"},
            {INFINITY, "Infinity"},
            {-INFINITY, "-Infinity"},
            {9007199254740993.0, "9007199254740992"},
            {1.2e-5, "0.000012"},
            {-123e-20, "-1.23e-18"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fmt(c.d), c.text) << c.d;
}

// Runs @p cmd with @p input written to a temporary file (its path appended
// to the command) and returns standard output.
std::string
run_with_file(const std::string &cmd, const std::string &input)
{
    char path[] = "/tmp/json_io_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    close(fd);
    std::ofstream(path, std::ios::binary) << input;
    std::string out;
    FILE *f = popen((cmd + " " + path).c_str(), "r");
    if (f) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    unlink(path);
    return out;
}

// The shortest round-trip text is the layout of ECMAScript's
// Number::toString: node is the reference.
TEST(JsonWrite, NumberFormatMatchesNode)
{
    if (access("/usr/bin/node", X_OK) != 0)
        NORVEX_SKIP("node not available");
    std::mt19937_64 rng(7);
    std::vector<double> values;
    for (int i = 0; i < 3000; i++) {
        double d;
        switch (i % 4) {
        case 0: { // any finite bit pattern
            uint64_t bits;
            do {
                bits = rng();
                memcpy(&d, &bits, 8);
            } while (!isfinite(d));
            break;
        }
        case 1: // decimal-looking values
            d = (double)(int64_t)(rng() % 2000001 - 1000000) / pow(10, (int)(rng() % 12));
            break;
        case 2: // around the layout boundaries
            d = ldexp((double)(rng() >> 11), (int)(rng() % 200) - 150);
            break;
        default:
            d = pow(10, (int)(rng() % 60) - 30) * (rng() % 2 ? 1 : -1);
            break;
        }
        values.push_back(d);
    }
    std::ostringstream in;
    for (double d : values) {
        char buf[40];
        snprintf(buf, sizeof(buf), "%.17g\n", d);
        in << buf;
    }
    std::string out = run_with_file(
            "/usr/bin/node -e 'const fs=require(\"fs\");"
            "for (const l of fs.readFileSync(process.argv[1],\"utf8\").trim().split(\"\\n\"))"
            " console.log(String(Number(l)))'",
            in.str());
    std::istringstream lines(out);
    std::string line;
    size_t i = 0;
    for (; i < values.size() && std::getline(lines, line); i++)
        ASSERT_EQ(fmt(values[i]), line) << values[i];
    EXPECT_EQ(i, values.size());
}

// Random documents written by python's json module (with and without ASCII
// escapes) are read with the extensions off, written as strict JSON, and
// loaded again by python: the values and member order must be the same.
TEST(JsonWrite, RoundTripThroughPython)
{
    const char *py = "/usr/bin/python3";
    if (access(py, X_OK) != 0)
        NORVEX_SKIP("python3 not available");
    const char *gen =
            "import json, random, sys\n"
            "random.seed(11)\n"
            "chars = ['a', 'Z', '0', ' ', '\"', '\\\\', '/', '\\n', '\\t', '\\x01', '\\x1f',\n"
            "         '\\x7f', '\\u00e9', '\\u20ac', '\\U0001F600', '\\ud7ff', '\\ufffd']\n"
            "def s(): return ''.join(random.choice(chars) for _ in range(random.randrange(8)))\n"
            "def num():\n"
            "  k = random.randrange(4)\n"
            "  if k == 0: return random.randrange(-2**53 + 1, 2**53)\n"
            "  if k == 1: return random.uniform(-1e6, 1e6)\n"
            "  if k == 2: return random.choice([0.1, 1e-7, 1e21, 5e-324, 1.7976931348623157e308,"
            " -0.5, 123456789.125])\n"
            "  return random.randrange(-100, 100) * 10.0 ** random.randrange(-30, 30)\n"
            "def val(d):\n"
            "  k = random.randrange(7 if d < 5 else 4)\n"
            "  if k == 0: return s()\n"
            "  if k == 1: return num()\n"
            "  if k == 2: return random.choice([True, False, None])\n"
            "  if k == 3: return num()\n"
            "  if k == 4: return [val(d + 1) for _ in range(random.randrange(5))]\n"
            "  return {s() + str(i): val(d + 1) for i in range(random.randrange(5))}\n"
            "for i in range(300):\n"
            "  doc = {'k%d' % j: val(0) for j in range(random.randrange(1, 4))}\n"
            "  if i % 3 == 0: doc = list(doc.values())\n"
            "  print(json.dumps(doc, ensure_ascii=(i % 2 == 0),"
            " indent=(2 if i % 5 == 0 else None)).replace('\\n', ' '))\n";
    std::string docs = run_with_file(std::string(py), gen);
    ASSERT_FALSE(docs.empty());

    std::istringstream lines(docs);
    std::string line, written;
    int count = 0;
    while (std::getline(lines, line)) {
        Ctx ctx(json_parse_ctx_new(0));
        Value v(json_parse_string(ctx.get(), line.c_str()));
        ASSERT_TRUE(v) << error_of(ctx.get()) << "\n" << line;
        std::string s = strict(v.get());
        // Strict output reads back to the same text.
        Value again(json_parse_string(ctx.get(), s.c_str()));
        ASSERT_TRUE(again) << s;
        EXPECT_EQ(strict(again.get()), s);
        written += line + "\n" + s + "\n";
        count++;
    }
    EXPECT_EQ(count, 300);
    const char *cmp = "import json, sys\n"
                      "def norm(x):\n"
                      "  if isinstance(x, bool) or x is None or isinstance(x, str): return x\n"
                      "  if isinstance(x, (int, float)): return float(x)\n"
                      "  if isinstance(x, list): return [norm(e) for e in x]\n"
                      "  return [(k, norm(v)) for k, v in x.items()]\n"
                      "lines = open(sys.argv[1]).read().split('\\n')\n"
                      "bad = 0\n"
                      "for i in range(0, len(lines) - 1, 2):\n"
                      "  a, b = json.loads(lines[i]), json.loads(lines[i + 1])\n"
                      "  if norm(a) != norm(b):\n"
                      "    bad += 1\n"
                      "    print('MISMATCH', lines[i], lines[i + 1])\n"
                      "print('compared', (len(lines) - 1) // 2, 'bad', bad)\n";
    char wpath[] = "/tmp/json_written_XXXXXX";
    int fd = mkstemp(wpath);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(wpath, std::ios::binary) << written;
    std::string result = run_with_file(std::string(py) + " - " + wpath + " <", cmp);
    unlink(wpath);
    EXPECT_EQ(result, "compared 300 bad 0\n");
}

} // namespace

namespace
{

// Bytes that are not well-formed UTF-8 (RFC 3629) are each written as
// U+FFFD; well-formed sequences pass unchanged, so every text is UTF-8.
struct Utf8Case {
    const char *name;
    std::string in;
    std::string out; // between the quotes
};

class JsonWriteUtf8 : public testing::TestWithParam<Utf8Case>
{
};

const std::string R = "\xef\xbf\xbd"; // U+FFFD

TEST_P(JsonWriteUtf8, ValidOutput)
{
    const Utf8Case &c = GetParam();
    Value s(json_new_string_len(c.in.data(), (int)c.in.size()));
    EXPECT_EQ(strict(s.get()), "\"" + c.out + "\"");
}

INSTANTIATE_TEST_SUITE_P(
        Bytes, JsonWriteUtf8,
        testing::Values(Utf8Case{"ascii", "abc", "abc"},
                        Utf8Case{"two_bytes", "\xc3\xa9", "\xc3\xa9"},
                        Utf8Case{"three_bytes", "\xe2\x82\xac", "\xe2\x82\xac"},
                        Utf8Case{"four_bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                        Utf8Case{"largest", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                        Utf8Case{"lone_ff",
                                 "a\xff"
                                 "b",
                                 "a" + R + "b"},
                        Utf8Case{"lone_continuation", "\x80", R},
                        Utf8Case{"overlong_slash", "\xc0\xaf", R + R},
                        Utf8Case{"overlong_three", "\xe0\x80\xaf", R + R + R},
                        Utf8Case{"surrogate", "\xed\xa0\x80", R + R + R},
                        Utf8Case{"above_10ffff", "\xf4\x90\x80\x80", R + R + R + R},
                        Utf8Case{"truncated_end", "x\xe2\x82", "x" + R + R},
                        Utf8Case{"truncated_middle",
                                 "\xe2\x82"
                                 "a",
                                 R + R + "a"},
                        Utf8Case{"binary", std::string("\x00\xfe\x01", 3),
                                 "\\u0000" + R + "\\u0001"}),
        [](const auto &p) { return std::string(p.param.name); });

TEST(JsonWriteUtf8Python, EveryByteReadsAsUtf8)
{
    // Every byte value, alone and after a lead byte: python's strict UTF-8
    // decoder and json module take the whole text.
    std::string all;
    for (int b = 0; b < 256; b++) {
        all += (char)b;
        all += "\xe2";
        all += (char)b;
    }
    Value s(json_new_string_len(all.data(), (int)all.size()));
    const std::string path = "/tmp/norvex_json_utf8_" + std::to_string(getpid());
    {
        std::ofstream f(path, std::ios::binary);
        f << strict(s.get());
    }
    const std::string cmd = "/usr/bin/python3 -c \"import json,sys; "
                            "json.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\" " +
                            path;
    if (access("/usr/bin/python3", X_OK) != 0) {
        unlink(path.c_str());
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    EXPECT_EQ(system(cmd.c_str()), 0);
    unlink(path.c_str());
}

} // namespace
