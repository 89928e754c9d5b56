// Constraint checker, value notation and JSON form: exact texts and error
// messages on the hand-written test module and on small hand-made
// descriptors, and randomised round trips over every generated type.
#include "common/asn1_text.h"

#include "asn1_random.h"

#include "common/asn1.h"
#include "common/asn1/lpp.h"
#include "common/asn1/lppa.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/nrppa.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/test.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"
#include "common/asn1_per.h"
#include "common/json_parse.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string>
#include <vector>

namespace
{

// Builds a descriptor's first word: the kind goes into bits 27 to 31 and the flags stay below it.
// The cast to uint32_t comes before the shift because a kind of 16 or more reaches bit 31, which
// would overflow a signed int. Widening the unsigned result to int64_t keeps it non-negative.
constexpr int64_t
kind(int k, uint32_t flags = 0)
{
    return (int64_t)(((uint32_t)k << 27) | flags);
}

// Small descriptors the test module lacks.
const ASN1Word bits12[] = {
        {.v = kind(ASN1_BIT_STRING, ASN1_F_LB | ASN1_F_UB)}, {.v = 12}, {.v = 12}};
// Has a lower size bound but no upper one, so the length is not implied by the type. That is why
// the JSON tests expect an object with "length" and "value" for it, while bits12 is written as a
// bare hex string.
const ASN1Word bits_any[] = {{.v = kind(ASN1_BIT_STRING, ASN1_F_LB)}, {.v = 0}};
// One byte per character. The JSON writer test passes the byte 0xE9, which lies beyond the 126
// ending this descriptor, and still expects it to be written, as two UTF-8 bytes.
const ASN1Word visible[] = {{.v = kind(ASN1_CHAR_STRING, ASN1_F_LB)},
                            {.v = ASN1_VISIBLE_STRING},
                            {.v = 0},
                            {.v = 1},
                            {.v = 32},
                            {.v = 126}};
// Characters of this type are stored as uint16_t, and the length in ASN1OctetString counts
// characters rather than bytes. Two characters therefore occupy four bytes of buf with len 2.
const ASN1Word bmp[] = {{.v = kind(ASN1_CHAR_STRING, ASN1_F_LB)},
                        {.v = ASN1_BMP_STRING},
                        {.v = 0},
                        {.v = 1},
                        {.v = 0},
                        {.v = 65535}};
// Unlike an OBJECT IDENTIFIER, the first subidentifier is not split into two arcs: the byte 0x2A
// reads as 42 here and as 1.2 there.
const ASN1Word relative_oid[] = {{.v = kind(ASN1_RELATIVE_OID)}};
const ASN1Word small_int[] = {
        {.v = kind(ASN1_INTEGER, ASN1_F_LB | ASN1_F_UB)}, {.v = 0}, {.v = 15}};
// Without a lower bound the value is an int32_t, and the checker reports the type's own minimum as
// the lower limit: -9 fails with "-2147483648 .. -10".
const ASN1Word upper_only[] = {{.v = kind(ASN1_INTEGER, ASN1_F_UB)}, {.v = -10}};
// The words after the header are the size bounds 1 and 2, the element size in bytes and the
// element type. The element size must stay equal to sizeof(uint32_t), the storage of small_int.
// The extension flag lets a list of three elements pass although the upper bound is 2.
const ASN1Word seq_of_ext[] = {
        {.v = kind(ASN1_SEQUENCE_OF, ASN1_F_LB | ASN1_F_UB | ASN1_F_CAPACITY | ASN1_F_EXT)},
        {.v = 1},
        {.v = 2},
        {.v = 4},
        {.p = small_int},
        {.v = 0}};
// SEQUENCE { x INTEGER (0..15), ..., y INTEGER (0..15), z INTEGER (0..15) }
// with two mandatory single extension additions; record {x, y_present, y,
// z_present, z}.
const ASN1Word two_ext[] = {{.v = kind(ASN1_SEQUENCE, ASN1_F_EXT)},
                            {.v = 3},
                            {.v = 20},
                            {.v = 0},
                            {.p = small_int},
                            {.v = 0},
                            {.p = "x"},
                            {.v = 8 | ASN1_C_EXT},
                            {.p = small_int},
                            {.v = 4},
                            {.p = "y"},
                            {.v = 16 | ASN1_C_EXT},
                            {.p = small_int},
                            {.v = 12},
                            {.p = "z"}};
// The layout must match the offsets in two_ext: x at 0, y_present at 4, y at 8, z_present at 12, z
// at 16, 20 bytes in total. In the descriptor an addition's flags word carries the offset of the
// value and the word after the type carries the offset of its presence flag. Moving a field here
// means changing both offsets there.
struct TwoExt {
    uint32_t x, y_present, y, z_present, z;
};

// Returns the value notation as a string, including the newline that ends it. The encoder
// allocates the text, so it is copied and released here. A negative result means that out holds
// nothing to free, and it becomes "<error>" so that a test can expect the failure like any other
// text.
std::string
gser(const ASN1Type *t, const void *v, const ASN1GserOptions *o = nullptr)
{
    char *out;
    int64_t n = asn1_gser_encode(&out, t, v, o);
    if (n < 0)
        return "<error>";
    std::string s(out, (size_t)n);
    asn1_free(out);
    return s;
}

// The JSON counterpart of gser. An indent of 0 gives one compact line; any other value tested
// gives that many spaces per level and a space after each colon.
std::string
jer(const ASN1Type *t, const void *v, int indent = 0)
{
    ASN1JerOptions o = {};
    o.indent = indent;
    char *out;
    int64_t n = asn1_jer_encode(&out, t, v, &o);
    if (n < 0)
        return "<error>";
    std::string s(out, (size_t)n);
    asn1_free(out);
    return s;
}

// Reads text; on failure returns null and the "line: message" in *msg.
void *
gread(const ASN1Type *t, const std::string &text, std::string *msg = nullptr, int mode = 0)
{
    // Left uninitialised on purpose of the check below: a decoder that fails must itself store
    // null here, so callers can rely on the pointer after an error.
    void *v;
    ASN1Error err;
    int64_t n = asn1_gser_decode_contained(&v, t, text.data(), text.size(), &err, mode);
    if (n < 0) {
        EXPECT_EQ(v, nullptr);
        if (msg)
            *msg = std::to_string(err.line) + ": " + err.message;
        return nullptr;
    }
    // The count covers the whole input, including blanks and comments after the value, because
    // anything else left over is an error rather than a short read.
    EXPECT_EQ(n, (int64_t)text.size());
    return v;
}

// The JSON counterpart of gread, without the check on the number of bytes consumed. The caller
// owns the returned value and must release it with asn1_free_value and the same type.
void *
jread(const ASN1Type *t, const std::string &text, std::string *msg = nullptr, int mode = 0)
{
    void *v;
    ASN1Error err;
    int64_t n = asn1_jer_decode_contained(&v, t, text.data(), text.size(), &err, mode);
    if (n < 0) {
        EXPECT_EQ(v, nullptr);
        if (msg)
            *msg = std::to_string(err.line) + ": " + err.message;
        return nullptr;
    }
    return v;
}

// Returns the error text of a failed read. gread writes msg only on failure, so "<decoded>"
// survives a success: an input that should have been refused then shows up as a text mismatch, and
// a test can also expect "<decoded>" itself.
std::string
gerr(const ASN1Type *t, const std::string &text, int mode = 0)
{
    std::string msg = "<decoded>";
    void *v = gread(t, text, &msg, mode);
    if (v)
        asn1_free_value(t, v);
    return msg;
}

// Same scheme as gerr for JSON: a value that decodes unexpectedly is freed and reported as
// "<decoded>".
std::string
jerr(const ASN1Type *t, const std::string &text, int mode = 0)
{
    std::string msg = "<decoded>";
    void *v = jread(t, text, &msg, mode);
    if (v)
        asn1_free_value(t, v);
    return msg;
}

// Returns "ok" or "path: message". The checker returns nonzero for a valid value, the opposite
// sense of the encoders, whose failure is negative. When the top-level value itself is at fault
// the path is empty, so the result starts with ": ". Line and bit position hold the fixed values 1
// and 0, as there is no input text or bit stream to point into.
std::string
check_msg(const ASN1Type *t, const void *v)
{
    ASN1Error err;
    if (asn1_check_constraints(t, v, &err))
        return "ok";
    EXPECT_EQ(err.line, 1u);
    EXPECT_EQ(err.bit_pos, 0u);
    return std::string(err.path) + ": " + err.message;
}

// Builds the smallest record the checker accepts, with an empty list and no optional components. b
// and c are set to their defaults, so the writers leave them out. The buffer of c comes from
// asn1_malloc because asn1_free_value later releases it together with the record.
Test_Rec *
new_rec()
{
    Test_Rec *r = static_cast<Test_Rec *>(asn1_new_value(asn1_type_test_Rec));
    r->a = 3;
    r->b = 1; // green, the default
    r->c.buf = static_cast<uint8_t *>(asn1_malloc(1));
    r->c.buf[0] = 0xFF; // the default
    r->c.len = 8;
    return r;
}

// Copies text into a newly allocated buffer. The extra byte keeps the allocation size above zero
// for empty text and is not part of len. The previous buffer is not released, so this must be
// called on a string that has none. It suits strings with one byte per stored unit, not BMP
// strings.
void
set_octets(ASN1OctetString *s, const std::string &text)
{
    s->buf = static_cast<uint8_t *>(asn1_malloc(text.size() + 1));
    memcpy(s->buf, text.data(), text.size());
    s->len = text.size();
}

// ---------------------------------------------------------------- checker

TEST(Asn1Check, Violations)
{
    // A single record is broken one component at a time and mended again before the next step. The
    // mending matters because only one violation is reported per call, so a leftover one could
    // hide the one being tested.
    Test_Rec *r = new_rec();
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r), "ok");
    r->list.count = 5; // SIZE (0..4), array not read
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r), "list: sequence of length not in range 0 .. 4");
    // No elements were allocated, so the count must be back at 0 before the list can be walked or
    // freed.
    r->list.count = 0;
    r->a = 8;
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r), "a: integer range is 0 .. 7");
    r->a = 7;
    r->d_present = 1;
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r), "d: char string length (0) not in range 1 .. 16");
    set_octets(&r->d, "ab\tc");
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r), "d: character at position 2 is not allowed");
    r->d.buf[2] = 'x';
    // The length of a bit string is in bits. A fixed size is reported as a range with equal ends,
    // here 8 .. 8.
    r->c.len = 7;
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r),
              "c: bit/octet string length (7) not in range 8 .. 8");
    r->c.len = 8;
    r->h_present = 1;
    r->h = 4; // red green blue, ..., violet: 4 items
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r), "h: invalid enumerated value");
    r->h = 3;
    r->g_present = 1;
    // The message for large integers gives no bounds. The two probes are -1, just below zero, and
    // 2^64 - 1, which must pass although it does not fit a signed 64-bit integer.
    asn1_bigint_set_i64(&r->g, -1);
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r), "g: large integer not in range");
    asn1_bigint_set_u64(&r->g, UINT64_MAX);
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r), "ok");
    // an absent OPTIONAL component is not looked at
    r->d_present = 0;
    r->d.buf[0] = '\t';
    r->d_present = 1;
    EXPECT_EQ(check_msg(asn1_type_test_Rec, r), "d: character at position 0 is not allowed");
    r->d.buf[0] = 'x';
    asn1_free_value(asn1_type_test_Rec, r);

    Test_Alt a = {};
    // The index is one past the last alternative. It is rejected before the union is used, so
    // nothing needs to be stored in it.
    a.choice = 4;
    EXPECT_EQ(check_msg(asn1_type_test_Alt, &a), ": invalid choice index (4) range: 0 .. 3");
    a.choice = 3;
    set_octets(&a.u.text, "\xC0\x80"); // overlong NUL
    EXPECT_EQ(check_msg(asn1_type_test_Alt, &a), "text: invalid UTF-8 code");
    // asn1_clear_value releases what the value holds but not the value itself, which suits a
    // structure on the stack. asn1_free_value is for values that came from asn1_new_value or a
    // decoder.
    asn1_clear_value(asn1_type_test_Alt, &a);

    // extensible types: values outside the root pass
    uint32_t s = 1000;
    EXPECT_EQ(check_msg(asn1_type_test_Signed, &s), "ok");
    ASN1OctetString o = {};
    set_octets(&o, "0123456789");
    EXPECT_EQ(check_msg(asn1_type_test_Octets, &o), "ok");
    asn1_free(o.buf);
    uint32_t elems[3] = {1, 2, 3};
    // The three fields are elements, count and capacity. Three elements exceed the upper bound of
    // 2 but pass because the size constraint is extensible.
    ASN1SeqOf so = {elems, 3, 3};
    EXPECT_EQ(check_msg(seq_of_ext, &so), "ok");
    elems[2] = 16; // the elements are still checked
    EXPECT_EQ(check_msg(seq_of_ext, &so), "[2]: integer range is 0 .. 15");

    // The largest uint32_t must pass. Taken as signed it would be -1 and fall outside the range.
    uint32_t big = 4294967295u;
    EXPECT_EQ(check_msg(asn1_type_test_Wide, &big), "ok");
    int32_t m = -9;
    EXPECT_EQ(check_msg(upper_only, &m), ": integer range is -2147483648 .. -10");
    m = -10;
    EXPECT_EQ(check_msg(upper_only, &m), "ok");
}

TEST(Asn1Check, PathThroughListsAndOpenTypes)
{
    Test_Message *msg = static_cast<Test_Message *>(asn1_new_value(asn1_type_test_Message));
    // Zeroed memory matters here: the ids start at 0, which is in range, and each open type starts
    // with no type and no value, so the entries the test leaves alone can be checked and freed.
    msg->ies.elems =
            static_cast<Test_Field_MoreIEs *>(asn1_mallocz(3 * sizeof(Test_Field_MoreIEs)));
    msg->ies.count = msg->ies.capacity = 3;
    // The field is wide enough to store 70000, so the violation is found by the constraint check
    // and not lost by truncation. The path joins list indexes and component names as "ies[2].id".
    msg->ies.elems[2].id = 70000; // INTEGER (0..65535)
    EXPECT_EQ(check_msg(asn1_type_test_Message, msg), "ies[2].id: integer range is 0 .. 65535");
    msg->ies.elems[2].id = 1;
    // the contents of an open type are not descended into
    uint32_t *bad = static_cast<uint32_t *>(asn1_mallocz(4));
    *bad = 99;
    // From here the message owns the heap value, which is why it is not a local variable and is
    // not freed separately. 99 is outside the 0 .. 7 of the type.
    msg->ies.elems[1].value.type = asn1_type_test_Small;
    msg->ies.elems[1].value.value = bad;
    EXPECT_EQ(check_msg(asn1_type_test_Message, msg), "ok");
    asn1_free_value(asn1_type_test_Message, msg);
    uint32_t eight = 8;
    // The error argument may be null when the caller wants nothing but the verdict.
    EXPECT_EQ(asn1_check_constraints(asn1_type_test_Small, &eight, nullptr), 0);
}

// ---------------------------------------------------------------- value notation

TEST(Asn1Gser, WriterForms)
{
    Test_Rec *r = new_rec();
    // Eight bytes hold the two uint32_t elements.
    r->list.elems = static_cast<uint32_t *>(asn1_malloc(8));
    r->list.elems[0] = 1;
    r->list.elems[1] = 2;
    r->list.count = r->list.capacity = 2;
    // DEFAULT components equal to their default are left out
    EXPECT_EQ(gser(asn1_type_test_Rec, r), "{\n  a 3,\n  list {\n    1,\n    2\n  }\n}\n");
    ASN1GserOptions o = {};
    // The starting level shifts the lines after the first by two spaces per level: components
    // stand at (2 + 1) * 2 = 6 spaces and the closing brace at 4. The first line is not indented,
    // since the caller has already placed the cursor there.
    o.level = 2;
    EXPECT_EQ(gser(asn1_type_test_Rec, r, &o),
              "{\n      a 3,\n      list {\n        1,\n        2\n      }\n    }\n");
    r->b = 2;
    r->h_present = 1;
    r->h = 3;
    r->d_present = 1;
    set_octets(&r->d, "say \"hi\"");
    // Setting the count to 0 hides the elements but keeps the array, which is still released with
    // the record. An empty list is written as an opening and a closing brace on separate lines.
    r->list.count = 0;
    EXPECT_EQ(gser(asn1_type_test_Rec, r),
              "{\n  a 3,\n  b blue,\n  d \"say \"\"hi\"\"\",\n  list {\n  },\n  h violet\n}\n");
    asn1_free_value(asn1_type_test_Rec, r);

    Test_Empty e = {};
    EXPECT_EQ(gser(asn1_type_test_Empty, &e), "{\n}\n");
    Test_Alt a = {};
    a.choice = 1;
    a.u.small = 5;
    EXPECT_EQ(gser(asn1_type_test_Alt, &a), "small: 5\n");
    a.choice = 0;
    EXPECT_EQ(gser(asn1_type_test_Alt, &a), "none: NULL\n");
    // An index without an alternative makes the encoder fail instead of writing a partial text.
    a.choice = 9;
    EXPECT_EQ(gser(asn1_type_test_Alt, &a), "<error>");

    // bit strings: hexadecimal for a multiple of 4 bits, else binary
    uint8_t b[2] = {0xAB, 0xC8};
    // Twelve bits are three hex digits, so the last digit, 8, is not written. With 13 bits its top
    // bit joins in and the text turns binary: 1010 1011 1100 1.
    ASN1BitString bs = {b, 12};
    EXPECT_EQ(gser(bits_any, &bs), "'ABC'H\n");
    bs.len = 13;
    EXPECT_EQ(gser(bits_any, &bs), "'1010101111001'B\n");
    bs.len = 12;
    o = {};
    o.binary_bits = 1;
    EXPECT_EQ(gser(bits_any, &bs, &o), "'101010111100'B\n");
    ASN1OctetString os = {b, 2};
    EXPECT_EQ(gser(asn1_type_test_Octets, &os), "'ABC8'H\n");

    double d = 1.5;
    EXPECT_EQ(gser(asn1_type_test_Real, &d), "1.500000000000000000E00\n");
    d = -0.15625;
    EXPECT_EQ(gser(asn1_type_test_Real, &d), "-1.562500000000000000E-01\n");
    // Zero is written without fraction or exponent, and the sign of negative zero is kept so that
    // reading the text gives back the same value.
    d = -0.0;
    EXPECT_EQ(gser(asn1_type_test_Real, &d), "-0\n");
    d = 0;
    EXPECT_EQ(gser(asn1_type_test_Real, &d), "0\n");
    d = -INFINITY;
    EXPECT_EQ(gser(asn1_type_test_Real, &d), "MINUS-INFINITY\n");
    d = NAN;
    EXPECT_EQ(gser(asn1_type_test_Real, &d), "NOT-A-NUMBER\n");

    // 0x2A is 42 = 40 * 1 + 2, giving 1.2. In the following bytes the top bit means that more
    // follow: 86 48 is 6 * 128 + 72 = 840, and 86 F7 0D is 6 * 16384 + 119 * 128 + 13 = 113549.
    uint8_t oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D};
    ASN1OctetString ov = {oid, 6};
    EXPECT_EQ(gser(asn1_type_test_Oid, &ov), "1.2.840.113549\n");
    EXPECT_EQ(gser(relative_oid, &ov), "42.840.113549\n");
    uint8_t arc2[] = {0x81, 0x34}; // 2.100: arc 2 has more than 40 children
    // 81 34 is 1 * 128 + 52 = 180. Values from 80 up belong to arc 2, so the second arc is 180 -
    // 80 = 100. Cutting the length to 1 below leaves a byte whose top bit promises another one.
    ov = {arc2, 2};
    EXPECT_EQ(gser(asn1_type_test_Oid, &ov), "2.100\n");
    ov.len = 1; // truncated subidentifier
    EXPECT_EQ(gser(asn1_type_test_Oid, &ov), "<error>");

    uint32_t wide = 4294967295u;
    EXPECT_EQ(gser(asn1_type_test_Wide, &wide), "4294967295\n");
    int32_t neg = -100;
    EXPECT_EQ(gser(asn1_type_test_Signed, &neg), "-100\n");
    ASN1BigInt h = {};
    asn1_bigint_set_u64(&h, UINT64_MAX);
    EXPECT_EQ(gser(asn1_type_test_Huge, &h), "18446744073709551615\n");
    asn1_bigint_free(&h);

    // characters beyond ASCII are written in UTF-8
    uint16_t chars[2] = {0x41, 0x20AC};
    // The length 2 counts 16-bit characters, not the four bytes behind the pointer. 0x41 stays one
    // byte in the output, while 0x20AC becomes E2 82 AC.
    ASN1OctetString bs2 = {reinterpret_cast<uint8_t *>(chars), 2};
    EXPECT_EQ(gser(bmp, &bs2), "\"A\xE2\x82\xAC\"\n");
}

// Replaces the text of one type and leaves the others alone: a return of -1 tells the writer to
// format the value itself. Otherwise the return is the length of *text, which needs no terminator.
// The text is allocated with asn1_malloc because it passes to the writer. opaque points to a
// counter of replaced values.
int
small_hook(void *opaque, char **text, const ASN1Type *t, const void *v, int level)
{
    if (t != asn1_type_test_Small)
        return -1;
    ++*static_cast<int *>(opaque);
    char buf[32];
    int n = snprintf(buf, sizeof buf, "<%u@%d>", *static_cast<const uint32_t *>(v), level);
    *text = static_cast<char *>(asn1_malloc((size_t)n));
    memcpy(*text, buf, (size_t)n);
    return n;
}

TEST(Asn1Gser, Hook)
{
    Test_Rec *r = new_rec();
    int calls = 0;
    ASN1GserOptions o = {};
    o.opaque = &calls;
    o.hook = small_hook;
    EXPECT_EQ(gser(asn1_type_test_Rec, r, &o), "{\n  a <3@1>,\n  list {\n  }\n}\n");
    // The hook is offered other types as well but counts after its type test, so a single
    // replacement, component a, gives 1.
    EXPECT_EQ(calls, 1);
    ASN1JerOptions jo = {};
    jo.opaque = &calls;
    jo.hook = small_hook;
    char *out;
    // Called directly because jer has no way to pass a hook. The comparison below also relies on
    // the encoder ending the text with a zero byte.
    ASSERT_GT(asn1_jer_encode(&out, asn1_type_test_Rec, r, &jo), 0);
    EXPECT_STREQ(out, "{\"a\":<3@1>,\"list\":[]}\n");
    asn1_free(out);
    asn1_free_value(asn1_type_test_Rec, r);
}

TEST(Asn1Gser, Reader)
{
    std::string msg;
    // components in another order, comments, defaults applied
    Test_Rec *r = static_cast<Test_Rec *>(gread(asn1_type_test_Rec,
                                                "/* a record */ {\n list { 1, 2 } , -- two\n"
                                                " a 3, e 700, f TRUE }  -- end",
                                                &msg));
    ASSERT_NE(r, nullptr) << msg;
    EXPECT_EQ(r->a, 3u);
    // The text gives neither b nor c. The reader must fill in the defaults, allocating the buffer
    // for c, so that users of the record need not treat absence specially.
    EXPECT_EQ(r->b, 1u);
    ASSERT_EQ(r->c.len, 8u);
    EXPECT_EQ(r->c.buf[0], 0xFF);
    EXPECT_EQ(r->list.count, 2u);
    EXPECT_EQ(r->list.capacity, 2u);
    EXPECT_EQ(r->list.elems[1], 2u);
    // e and f share an extension group, and f is mandatory once any member is given, so the text
    // supplies both. ReaderErrors tests e without f.
    EXPECT_EQ(r->e_present, 1u);
    EXPECT_EQ(r->e, 700u);
    EXPECT_EQ(r->f_present, 1u);
    EXPECT_EQ(r->d_present, 0u);
    asn1_free_value(asn1_type_test_Rec, r);

    ASN1BitString *bs = static_cast<ASN1BitString *>(gread(asn1_type_test_Bits, "'0F'H"));
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->len, 8u);
    EXPECT_EQ(bs->buf[0], 0x0F);
    asn1_free_value(asn1_type_test_Bits, bs);
    // Blanks between the digits are skipped. The five bits are packed from the top of the byte and
    // the rest is zero: 1010 1000 is 0xA8.
    bs = static_cast<ASN1BitString *>(gread(bits_any, "'1010 1'B"));
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->len, 5u);
    EXPECT_EQ(bs->buf[0], 0xA8);
    asn1_free_value(bits_any, bs);

    uint32_t *w = static_cast<uint32_t *>(gread(asn1_type_test_Wide, "4294967295"));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(*w, 4294967295u);
    asn1_free_value(asn1_type_test_Wide, w);
    // The most negative value is worth its own check because its magnitude, 2^31, does not fit an
    // int32_t: a reader that parsed the digits as int32_t and then negated them would fail.
    int32_t *sv = static_cast<int32_t *>(gread(asn1_type_test_Signed, "-2147483648"));
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(*sv, INT32_MIN);
    asn1_free_value(asn1_type_test_Signed, sv);

    // Blanks around the dots are allowed. The bytes are compared to show that arcs are stored
    // encoded, 1.2 as 0x2A and 840 as 86 48.
    ASN1OctetString *ov = static_cast<ASN1OctetString *>(gread(asn1_type_test_Oid, "1 . 2.840"));
    ASSERT_NE(ov, nullptr);
    EXPECT_EQ(std::string((char *)ov->buf, ov->len), "\x2A\x86\x48");
    asn1_free_value(asn1_type_test_Oid, ov);
    ov = static_cast<ASN1OctetString *>(gread(asn1_type_test_Oid, "2.100"));
    ASSERT_NE(ov, nullptr);
    EXPECT_EQ(std::string((char *)ov->buf, ov->len), "\x81\x34");
    asn1_free_value(asn1_type_test_Oid, ov);

    double *d = static_cast<double *>(gread(asn1_type_test_Real, "-0"));
    ASSERT_NE(d, nullptr);
    // -0 compares equal to 0, so the sign bit has to be tested separately.
    EXPECT_TRUE(*d == 0 && signbit(*d));
    asn1_free_value(asn1_type_test_Real, d);
    d = static_cast<double *>(gread(asn1_type_test_Real, "- 1.5E3"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, -1500.0);
    asn1_free_value(asn1_type_test_Real, d);

    // an octet string from a quoted string, one octet per character
    ASN1OctetString *os =
            static_cast<ASN1OctetString *>(gread(asn1_type_test_Octets, "\"a\"\"b\""));
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(std::string((char *)os->buf, os->len), "a\"b");
    asn1_free_value(asn1_type_test_Octets, os);

    // characters stored with the string kind's width
    ASN1OctetString *cs = static_cast<ASN1OctetString *>(gread(bmp, "\"A\xE2\x82\xAC\""));
    ASSERT_NE(cs, nullptr);
    ASSERT_EQ(cs->len, 2u);
    uint16_t c1;
    // The second character starts at byte 2. It is copied out because buf is a byte pointer and
    // the character is 16 bits wide.
    memcpy(&c1, cs->buf + 2, 2);
    EXPECT_EQ(c1, 0x20AC);
    asn1_free_value(bmp, cs);
}

TEST(Asn1Gser, ReaderErrors)
{
    const ASN1Type *rec = asn1_type_test_Rec;
    // Value notation takes upper-case hex digits, whereas the JSON reader accepts both cases.
    EXPECT_EQ(gerr(asn1_type_test_Bits, "'0f'H"), "1: expecting hexadecimal digits");
    EXPECT_EQ(gerr(asn1_type_test_Bits, "'012'B"), "1: expecting binary digits");
    EXPECT_EQ(gerr(asn1_type_test_Bits, "'01'X"), "1: expecting 'B' or 'H'");
    EXPECT_EQ(gerr(asn1_type_test_Bits, "'01\n'B"),
              "1: unexpected end of binary or hexadecimal string");
    EXPECT_EQ(gerr(asn1_type_test_Bits, "\"01\""), "1: expecting bit string value");
    EXPECT_EQ(gerr(asn1_type_test_Signed, "3000000000"), "1: integer too large");
    EXPECT_EQ(gerr(asn1_type_test_Wide, "4294967296"), "1: integer too large");
    // The type is held as uint32_t, so a negative number is out of its storage range and gets the
    // same message as one that is too big.
    EXPECT_EQ(gerr(asn1_type_test_Wide, "-1"), "1: integer too large");
    EXPECT_EQ(gerr(asn1_type_test_Small, "x"), "1: expecting integer value");
    EXPECT_EQ(gerr(asn1_type_test_Flag, "1"), "1: expecting boolean value");
    EXPECT_EQ(gerr(asn1_type_test_Colour, "purple"), "1: enumerated 'purple' not found");
    EXPECT_EQ(gerr(asn1_type_test_Colour, "3"), "1: expecting enumerated identifier");
    EXPECT_EQ(gerr(asn1_type_test_Alt, "small 3"), "1: expecting ':'");
    EXPECT_EQ(gerr(asn1_type_test_Alt, "large: 3"), "1: choice 'large' not found");
    EXPECT_EQ(gerr(asn1_type_test_Alt, "{"), "1: expecting choice identifier");
    EXPECT_EQ(gerr(asn1_type_test_Nulls, "{ x NULL, y TRUE }"), "1: expecting 'NULL'");
    // Three hex digits are 12 bits, which is fine for a bit string but not a whole number of
    // octets.
    EXPECT_EQ(gerr(asn1_type_test_Octets, "'0F0'H"), "1: number of bits must be multiple of 8");
    EXPECT_EQ(gerr(asn1_type_test_Octets, "12"), "1: expecting octet string value");
    EXPECT_EQ(gerr(asn1_type_test_Real, "TRUE"), "1: expecting real number");
    EXPECT_EQ(gerr(asn1_type_test_Name, "abc"), "1: expecting character string");
    EXPECT_EQ(gerr(asn1_type_test_Name, "\"abc"), "1: unterminated string");
    EXPECT_EQ(gerr(asn1_type_test_Name, "\"a\xFF\""), "1: invalid UTF-8 code");
    EXPECT_EQ(gerr(asn1_type_test_Oid, "1.x"), "1: object identifier: expecting positive integer");
    // Under arcs 0 and 1 the second arc must be below 40. 1.40 would be encoded as 40 + 40 = 80,
    // which is already the code of 2.0. The next check covers the first arc, whose largest value
    // is 2.
    EXPECT_EQ(gerr(asn1_type_test_Oid, "1.40"), "1: object identifier: integer too large");
    EXPECT_EQ(gerr(asn1_type_test_Oid, "3.1"), "1: object identifier: integer too large");
    EXPECT_EQ(gerr(asn1_type_test_Oid, "1.2.2147483648"),
              "1: object identifier: integer too large");
    EXPECT_EQ(gerr(asn1_type_test_Small, "/* open"), "1: expecting end of multi-line comment");
    EXPECT_EQ(gerr(asn1_type_test_Small, "#"), "1: unexpected character '#'");
    // The length limit applies while the word is being read, so the message is about its length
    // and not about an unknown enumerated name.
    EXPECT_EQ(gerr(asn1_type_test_Colour, std::string(256, 'a')), "1: identifier too long");
    // the failing line is reported
    EXPECT_EQ(gerr(rec, "{\n  a 3,\n  list {},\n  zz 1\n}"),
              "4: sequence/set component 'zz' not found");
    EXPECT_EQ(gerr(rec, "{ a 3, a 4, list {} }"), "1: sequence/set component a defined twice");
    EXPECT_EQ(gerr(rec, "{ a 3 list {} }"), "1: expecting ',' or '}'");
    EXPECT_EQ(gerr(rec, "{ 3 }"), "1: expecting sequence/set component name");
    EXPECT_EQ(gerr(rec, "{ a 3 }"), "1: component 'list' must be present");
    EXPECT_EQ(gerr(rec, "{ a 3, list {1 2} }"), "1: expecting ',' or '}'");
    // a group with a member given needs its mandatory members
    EXPECT_EQ(gerr(rec, "{ a 3, list {}, e 1 }"),
              "1: extension group component 'f' must be present");
    // Here y is a mandatory addition and precedes z. A sender that knows z must know y too, so z
    // without y cannot be a valid value. The opposite case, y without z, is accepted below as
    // coming from a sender that knows fewer additions.
    EXPECT_EQ(gerr(two_ext, "{ x 1, z 2 }"),
              "1: extension 'z' cannot be present because a previous mandatory extension was "
              "absent");
    // text after the value is refused
    EXPECT_EQ(gerr(asn1_type_test_Small, "3 4"), "1: expecting 'EOF'");
    // The line reported is that of the leftover text, not that of the value before it.
    EXPECT_EQ(gerr(asn1_type_test_Small, "3\n}"), "2: expecting 'EOF'");
    EXPECT_EQ(gerr(asn1_type_test_Small, "3 -- comment"), "<decoded>");
    TwoExt *te = static_cast<TwoExt *>(gread(two_ext, "{ x 1, y 2 }"));
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->y_present, 1u);
    EXPECT_EQ(te->z_present, 0u);
    asn1_free_value(two_ext, te);
}

TEST(Asn1Gser, DeepNesting)
{
    // a recursive type through a TAGGED pointer
    static ASN1Word node[14];
    static const ASN1Word null_t[] = {{.v = kind(ASN1_NULL)}};
    // CHOICE { leaf NULL, next <node> } (not extensible)
    node[0].v = kind(ASN1_CHOICE);
    // The words are the number of alternatives, the record size, the offset of the choice index
    // and the offset of the value, followed by a type and a name per alternative. The value is a
    // pointer at offset 8, so 16 bytes assume 64-bit pointers.
    node[1].v = 2;
    node[2].v = 16;
    node[3].v = 0;
    node[4].v = 8;
    node[5].p = null_t;
    node[6].p = "leaf";
    // Closes the cycle. The pointer flag makes the nested node a separate allocation; stored
    // inline, a node would have to contain itself. The array must exist before this initialiser
    // can take its address, so the cycle is completed by assignments at run time.
    static const ASN1Word ptr[] = {{.v = kind(ASN1_TAGGED, ASN1_F_POINTER)}, {.p = node}};
    node[7].p = ptr;
    node[8].p = "next";
    std::string text;
    // Sixty levels must still be read, written back unchanged and freed.
    for (int i = 0; i < 60; i++)
        text += "next: ";
    text += "leaf: NULL";
    void *v = gread(node, text);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(gser(node, v), text + "\n");
    asn1_free_value(node, v);
    std::string deeper;
    // Far beyond any sensible depth: a recursive reader without a limit would run out of stack
    // here. The limit has to turn this into an ordinary error.
    for (int i = 0; i < 100000; i++)
        deeper += "next: ";
    EXPECT_EQ(gerr(node, deeper + "leaf: NULL"), "1: nesting too deep");
    std::string json;
    for (int i = 0; i < 60; i++)
        json += "{\"next\": ";
    json += "{\"leaf\": null}" + std::string(60, '}');
    v = jread(node, json);
    ASSERT_NE(v, nullptr);
    asn1_free_value(node, v);
    std::string jdeeper;
    // The objects are not closed, which does not matter: the depth error has to come long before
    // the end of the text.
    for (int i = 0; i < 100000; i++)
        jdeeper += "{\"next\":";
    EXPECT_EQ(jerr(node, jdeeper), "1: nesting too deep");
}

TEST(Asn1Gser, ContainedAndOpenTypes)
{
    // OCTET STRING (CONTAINING Outer) given as the contained value
    std::string text = "{ inner { holder '00'H, alt small: 5 } }";
    // Without a containing mode the reader accepts nothing but the octets themselves.
    // ASN1_CONTAINED_UPER lets the inner value be spelled out and stores its unaligned PER
    // encoding.
    EXPECT_EQ(gerr(asn1_type_test_Holder, text), "1: expecting octet string value");
    Test_Holder *h = static_cast<Test_Holder *>(
            gread(asn1_type_test_Holder, text, nullptr, ASN1_CONTAINED_UPER));
    ASSERT_NE(h, nullptr);
    Test_Outer *o = static_cast<Test_Outer *>(
            gread(asn1_type_test_Outer, "{ holder '00'H, alt small: 5 }"));
    ASSERT_NE(o, nullptr);
    uint8_t *enc;
    int64_t n = asn1_uper_encode(&enc, asn1_type_test_Outer, o);
    ASSERT_GT(n, 0);
    // The expected octets come from reading the same inner text on its own and encoding it
    // separately, so the test needs no hand-computed bytes.
    EXPECT_EQ(std::string((char *)h->inner.buf, h->inner.len), std::string((char *)enc, (size_t)n));
    asn1_free(enc);
    asn1_free_value(asn1_type_test_Outer, o);
    asn1_free_value(asn1_type_test_Holder, h);
    // a contained value that cannot be encoded
    EXPECT_EQ(gerr(asn1_type_test_Holder, "{ inner { holder '00'H, alt small: 9 } }",
                   ASN1_CONTAINED_UPER),
              "1: cannot encode the contained value: alt.small: integer outside range (9 0-7)");

    // an open type resolved by its key, and one that is not (hex octets)
    Test_Message *m = static_cast<Test_Message *>(
            gread(asn1_type_test_Message, "{ ies { { id 1, criticality blue, value 5 },\n"
                                          "  { id 99, criticality red, value 'ABCD'H } } }"));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->ies.count, 2u);
    // The id beside the open type selects its type: 1 resolves to the small integer, so value
    // points to a decoded number. 99 resolves to nothing, so type stays null and the two octets
    // are kept as they came.
    EXPECT_EQ(m->ies.elems[0].value.type, asn1_type_test_Small);
    EXPECT_EQ(*static_cast<uint32_t *>(m->ies.elems[0].value.value), 5u);
    EXPECT_EQ(m->ies.elems[1].value.type, nullptr);
    EXPECT_EQ(m->ies.elems[1].value.len, 2u);
    EXPECT_EQ(gser(asn1_type_test_Message, m),
              "{\n  ies {\n    {\n      id 1,\n      criticality blue,\n      value 5\n    },\n"
              "    {\n      id 99,\n      criticality red,\n      value 'ABCD'H\n    }\n  }\n}\n");
    // the JSON form has no way to give an unknown open type
    std::string j = jer(asn1_type_test_Message, m);
    EXPECT_EQ(j, "{\"ies\":[{\"id\":1,\"criticality\":\"blue\",\"value\":5},"
                 "{\"id\":99,\"criticality\":\"red\",\"value\":\"abcd\"}]}\n");
    EXPECT_EQ(jerr(asn1_type_test_Message, j), "1: any: unknown type");
    asn1_free_value(asn1_type_test_Message, m);
    EXPECT_EQ(gerr(asn1_type_test_Message, "{ ies { { id 99, criticality red, value 5 } } }"),
              "1: any: expecting hex string");
}

// ---------------------------------------------------------------- JSON

TEST(Asn1Jer, WriterForms)
{
    Test_Rec *r = new_rec();
    r->list.elems = static_cast<uint32_t *>(asn1_malloc(8));
    r->list.elems[0] = 1;
    r->list.elems[1] = 2;
    r->list.count = r->list.capacity = 2;
    EXPECT_EQ(jer(asn1_type_test_Rec, r), "{\"a\":3,\"list\":[1,2]}\n");
    EXPECT_EQ(jer(asn1_type_test_Rec, r, 2),
              "{\n  \"a\": 3,\n  \"list\": [\n    1,\n    2\n  ]\n}\n");
    r->list.count = 0;
    // red differs from the default green, so b now appears in the output. An empty list stays on
    // one line even when indented, unlike in value notation.
    r->b = 0;
    EXPECT_EQ(jer(asn1_type_test_Rec, r, 4),
              "{\n    \"a\": 3,\n    \"b\": \"red\",\n    \"list\": []\n}\n");
    char *out;
    ASSERT_GT(asn1_jer_encode_default(&out, asn1_type_test_Rec, r), 0);
    EXPECT_STREQ(out, "{\n  \"a\": 3,\n  \"b\": \"red\",\n  \"list\": []\n}\n");
    asn1_free(out);
    asn1_free_value(asn1_type_test_Rec, r);

    Test_Alt a = {};
    a.choice = 0;
    EXPECT_EQ(jer(asn1_type_test_Alt, &a), "{\"none\":null}\n");
    EXPECT_EQ(jer(asn1_type_test_Alt, &a, 2), "{\n  \"none\": null\n}\n");

    uint8_t b[2] = {0xAB, 0xC0};
    ASN1BitString bs = {b, 12};
    // JSON writes whole octets, so 12 bits give the four digits "abc0", with the unused bits as
    // the last digit. The fixed size implies the length. For bits_any the same digits would be
    // ambiguous, hence the object with an explicit length.
    EXPECT_EQ(jer(bits12, &bs), "\"abc0\"\n");
    EXPECT_EQ(jer(bits_any, &bs), "{\"length\":12,\"value\":\"abc0\"}\n");
    EXPECT_EQ(jer(bits_any, &bs, 2), "{\n  \"length\": 12,\n  \"value\": \"abc0\"\n}\n");

    double d = 1.5;
    EXPECT_EQ(jer(asn1_type_test_Real, &d), "1.500000000000000000e00\n");
    // JSON numbers cannot express infinity or NaN, so these are written as strings. Negative zero
    // is written as a string too, and the reader takes that form back.
    d = -0.0;
    EXPECT_EQ(jer(asn1_type_test_Real, &d), "\"-0\"\n");
    d = INFINITY;
    EXPECT_EQ(jer(asn1_type_test_Real, &d), "\"INF\"\n");
    d = NAN;
    EXPECT_EQ(jer(asn1_type_test_Real, &d), "\"NaN\"\n");

    std::string s = std::string("q\"b\\\b\t\n\f\r\x01\x7f") + "\xC3\xA9";
    ASN1OctetString cs = {};
    set_octets(&cs, s);
    EXPECT_EQ(jer(asn1_type_test_Text, &cs), "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xC3\xA9\"\n");
    asn1_free(cs.buf);
    uint8_t latin[] = {'A', 0xE9};
    // Each stored byte is one character, so 0xE9 is converted to the UTF-8 bytes C3 A9 and not
    // copied as it is.
    ASN1OctetString lv = {latin, 2};
    EXPECT_EQ(jer(visible, &lv), "\"A\xC3\xA9\"\n");
    uint8_t oid[] = {0x2A, 0x86, 0x48};
    ASN1OctetString ov = {oid, 3};
    EXPECT_EQ(jer(asn1_type_test_Oid, &ov), "\"1.2.840\"\n");
}

TEST(Asn1Jer, Reader)
{
    std::string msg;
    Test_Rec *r = static_cast<Test_Rec *>(jread(
            asn1_type_test_Rec,
            " {\"list\": [1, 2],\n \"a\": 3, \"f\": false, \"g\": 18446744073709551615}\n", &msg));
    ASSERT_NE(r, nullptr) << msg;
    EXPECT_EQ(r->a, 3u);
    EXPECT_EQ(r->b, 1u);
    EXPECT_EQ(r->list.count, 2u);
    uint64_t g;
    EXPECT_EQ(asn1_bigint_get_u64(&r->g, &g), 0);
    // 2^64 - 1 has no exact double representation, so this also shows that the reader does not
    // pass large integers through floating point.
    EXPECT_EQ(g, UINT64_MAX);
    asn1_free_value(asn1_type_test_Rec, r);

    // a fixed-size BIT STRING: two digits per octet or one per 4 bits
    for (const char *text : {"\"abc\"", "\"ABC0\""}) {
        ASN1BitString *bs = static_cast<ASN1BitString *>(jread(bits12, text, &msg));
        ASSERT_NE(bs, nullptr) << msg;
        EXPECT_EQ(bs->len, 12u);
        EXPECT_EQ(bs->buf[0], 0xAB);
        // Both spellings give the same buffer: "abc" stops after the 12 bits and the low half of
        // the second byte is filled with zero, which "ABC0" writes out.
        EXPECT_EQ(bs->buf[1], 0xC0);
        asn1_free_value(bits12, bs);
    }
    ASN1BitString *bs = static_cast<ASN1BitString *>(
            jread(bits_any, "{\"value\": \"a8\", \"length\": 5}", &msg));
    ASSERT_NE(bs, nullptr) << msg;
    // The two properties may come in either order. Of 1010 1000 the first five bits count and the
    // remaining three are zero.
    EXPECT_EQ(bs->len, 5u);
    EXPECT_EQ(bs->buf[0], 0xA8);
    asn1_free_value(bits_any, bs);

    // a lone high surrogate is kept as its own code
    ASN1OctetString *cs = static_cast<ASN1OctetString *>(jread(bmp, "\"\\uD800x\\ud83d\\ude00\""));
    ASSERT_NE(cs, nullptr);
    // Three characters result from four code units: the high surrogate followed by a plain x
    // stands alone, and the final two escapes form one pair.
    ASSERT_EQ(cs->len, 3u);
    uint16_t c[3];
    memcpy(c, cs->buf, 6);
    EXPECT_EQ(c[0], 0xD800);
    EXPECT_EQ(c[1], 'x');
    // The pair combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is then cut to 16 bits.
    EXPECT_EQ(c[2], 0xF600); // U+1F600 keeps its low 16 bits in a BMPString
    asn1_free_value(bmp, cs);

    double *d = static_cast<double *>(jread(asn1_type_test_Real, "\"-0\""));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(*d == 0 && signbit(*d));
    asn1_free_value(asn1_type_test_Real, d);
    d = static_cast<double *>(jread(asn1_type_test_Real, "-25e-1"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, -2.5);
    asn1_free_value(asn1_type_test_Real, d);

    // a contained value in mode 1 (unaligned PER)
    Test_Holder *h = static_cast<Test_Holder *>(
            jread(asn1_type_test_Holder,
                  "{\"inner\": {\"holder\": {\"length\": 0, \"value\": \"\"},"
                  " \"alt\": {\"small\": 5}}}",
                  &msg, ASN1_CONTAINED_UPER));
    ASSERT_NE(h, nullptr) << msg;
    EXPECT_GT(h->inner.len, 0u);
    asn1_free_value(asn1_type_test_Holder, h);
}

TEST(Asn1Jer, ReaderErrors)
{
    // The first three digits fill the 12 bits and the fourth falls on the unused ones, so it may
    // be nothing but 0.
    EXPECT_EQ(jerr(bits12, "\"abc1\""), "1: trailing bits must be zero");
    EXPECT_EQ(jerr(bits12, "\"ab\""), "1: invalid string length");
    EXPECT_EQ(jerr(bits12, "\"abx\""), "1: invalid hex digit");
    EXPECT_EQ(jerr(bits_any, "\"ab\""),
              "1: variable length bit string must be encoded as a JSON object");
    EXPECT_EQ(jerr(bits_any, "{\"length\": 4, \"length\": 4}"), "1: duplicate property");
    EXPECT_EQ(jerr(bits_any, "{\"size\": 4}"), "1: unexpected property: 'size'");
    EXPECT_EQ(jerr(bits_any, "{\"length\": -1}"), "1: invalid bit string length");
    // 4294967296 is 2^32, one more than 32 bits can hold. It must be refused and not wrapped to a
    // length of 0.
    EXPECT_EQ(jerr(bits_any, "{\"length\": 4294967296}"), "1: invalid bit string length");
    // A missing length is reported with the same message as an out-of-range one.
    EXPECT_EQ(jerr(bits_any, "{\"value\": \"a0\"}"), "1: invalid bit string length");
    EXPECT_EQ(jerr(bits_any, "{\"length\": 4}"), "1: expecting string value");
    EXPECT_EQ(jerr(bits_any, "{\"value\": 3}"), "1: expecting string value");
    EXPECT_EQ(jerr(bits_any, "{length: 3}"), "1: expecting property name");
    EXPECT_EQ(jerr(bits_any, "{\"length\": 4 \"value\": \"a\"}"), "1: expecting ',' or '}'");
    // An odd number of digits is refused for octets, although bits12 accepts three digits for its
    // 12 bits.
    EXPECT_EQ(jerr(asn1_type_test_Octets, "\"abc\""), "1: invalid octet string");
    EXPECT_EQ(jerr(asn1_type_test_Octets, "\"abcg\""), "1: invalid octet string");
    EXPECT_EQ(jerr(asn1_type_test_Octets, "12"), "1: expecting octet string value");
    EXPECT_EQ(jerr(asn1_type_test_Signed, "3000000000"), "1: integer too large");
    EXPECT_EQ(jerr(asn1_type_test_Small, "1.5"), "1: expecting integer value");
    EXPECT_EQ(jerr(asn1_type_test_Small, "-x"), "1: invalid number syntax");
    EXPECT_EQ(jerr(asn1_type_test_Small, "1."), "1: invalid number syntax");
    EXPECT_EQ(jerr(asn1_type_test_Flag, "1"), "1: expecting boolean value");
    EXPECT_EQ(jerr(asn1_type_test_Nulls, "{\"x\": null, \"y\": 0}"), "1: expecting 'null'");
    EXPECT_EQ(jerr(asn1_type_test_Colour, "red"), "1: expecting enumerated string");
    EXPECT_EQ(jerr(asn1_type_test_Colour, "\"purple\""), "1: enumerated 'purple' not found");
    EXPECT_EQ(jerr(asn1_type_test_Alt, "{\"large\": 1}"), "1: choice 'large' not found");
    EXPECT_EQ(jerr(asn1_type_test_Alt, "{1: 1}"), "1: expecting choice identifier");
    // A choice is an object with exactly one property, so a second alternative is reported where
    // the closing brace should be.
    EXPECT_EQ(jerr(asn1_type_test_Alt, "{\"small\": 1, \"none\": null}"), "1: expecting '}'");
    // The special names are matched exactly: the writer's "INF" is the accepted spelling.
    EXPECT_EQ(jerr(asn1_type_test_Real, "\"inf\""), "1: expecting real number");
    EXPECT_EQ(jerr(asn1_type_test_Name, "1"), "1: expecting character string");
    EXPECT_EQ(jerr(asn1_type_test_Name, "\"a\\q\""), "1: invalid escape code");
    EXPECT_EQ(jerr(asn1_type_test_Name, "\"\\ud800\\u0041\""), "1: invalid surrogate pair");
    EXPECT_EQ(jerr(asn1_type_test_Name, "\"a"), "1: unterminated string");
    // E2 82 starts a three-byte sequence that the closing quote cuts short. The next check has a
    // complete sequence, but outside a string, where such characters have no meaning.
    EXPECT_EQ(jerr(asn1_type_test_Name, "\"\xE2\x82\""), "1: invalid UTF-8 code");
    EXPECT_EQ(jerr(asn1_type_test_Name, "\xE2\x82\xAC"), "1: unexpected character");
    EXPECT_EQ(jerr(asn1_type_test_Oid, "1"), "1: expecting object identifier string");
    EXPECT_EQ(jerr(asn1_type_test_Oid, "\"1.x\""), "1: invalid object identifier");
    EXPECT_EQ(jerr(relative_oid, "\"1.x\""), "1: invalid relative object identifier");
    EXPECT_EQ(jerr(relative_oid, "1"), "1: expecting relative object identifier string");
    EXPECT_EQ(jerr(asn1_type_test_Flag, std::string(256, 't')), "1: identifier too long");
    EXPECT_EQ(jerr(asn1_type_test_Rec, "{\"a\": 1,\n\"zz\": 1}"),
              "2: sequence/set component 'zz' not found");
    EXPECT_EQ(jerr(asn1_type_test_Rec, "{\"a\": 1, \"a\": 1}"),
              "1: sequence/set component a defined twice");
    EXPECT_EQ(jerr(asn1_type_test_Rec, "{a: 1}"), "1: expecting sequence/set component name");
    EXPECT_EQ(jerr(asn1_type_test_Rec, "{\"a\": 1 \"list\": []}"), "1: expecting ',' or '}'");
    EXPECT_EQ(jerr(asn1_type_test_Rec, "{\"a\": 1}"), "1: component 'list' must be present");
    EXPECT_EQ(jerr(asn1_type_test_Rec, "{\"a\": 1, \"list\": [1 2]}"), "1: expecting ',' or ']'");
    EXPECT_EQ(jerr(two_ext, "{\"x\": 1, \"z\": 2}"),
              "1: extension 'z' cannot be present because a previous mandatory extension was "
              "absent");
    // text after the value is refused
    EXPECT_EQ(jerr(asn1_type_test_Small, "3 \n "), "<decoded>");
    EXPECT_EQ(jerr(asn1_type_test_Small, "3\n,"), "2: unexpected text after the value");
    // The contained value is read with the same reader, so a mistake inside it gives the ordinary
    // message and not one about encoding.
    EXPECT_EQ(jerr(asn1_type_test_Holder,
                   "{\"inner\": {\"holder\": {\"length\": 0, \"value\": \"\"}, \"alt\": 5}}",
                   ASN1_CONTAINED_UPER),
              "1: expecting '{'");
}

// ---------------------------------------------------------------- round trips

struct SetCase {
    const char *name;
    const ASN1Type *const *types;
    // Kept by address, so the count is read when the test runs and not when the parameter list is
    // built.
    const uint32_t *count;
};

// Runs its test once per set of generated types, each with its own name, so a failure points to
// the protocol concerned.
class TextRoundTrip : public ::testing::TestWithParam<SetCase>
{
};

// Whether the value holds an open type of unknown type somewhere, which the
// JSON form cannot give.
bool
has_untyped_any(const ASN1Type *t, const void *v)
{
    const uint8_t *p = static_cast<const uint8_t *>(v);
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET: {
        const ASN1Component *c = asn1_seq_components(t);
        for (uint32_t i = 0; i < asn1_seq_count(t); i++) {
            uint32_t fl = (uint32_t)c[i].flags.v;
            // Only OPTIONAL components and extension additions have a presence flag, whose offset
            // is in aux. The others count as present, which the initial flag of 1 expresses. An
            // absent component must be skipped, because its storage holds no meaningful value.
            uint32_t pres = (fl >> ASN1_C_PRESENCE_SHIFT) & 3;
            uint32_t flag = 1;
            if (pres == ASN1_C_OPTIONAL || (fl & ASN1_C_EXT))
                memcpy(&flag, p + c[i].aux.v, 4);
            if (flag && has_untyped_any(static_cast<const ASN1Type *>(c[i].type.p),
                                        p + (fl & ASN1_C_OFFSET_MASK)))
                return true;
        }
        return false;
    }
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF: {
        const ASN1SeqOf *s = static_cast<const ASN1SeqOf *>(v);
        // Words 3 and 4 are the element size and type, behind the header and the two size bounds,
        // as in seq_of_ext.
        uint64_t esize = (uint64_t)t[3].v;
        for (uint64_t i = 0; i < s->count; i++) {
            if (has_untyped_any(static_cast<const ASN1Type *>(t[4].p),
                                static_cast<const uint8_t *>(s->elems) + i * esize))
                return true;
        }
        return false;
    }
    case ASN1_CHOICE: {
        bool ext = asn1_type_flags(t) & ASN1_F_EXT;
        // An extensible CHOICE has one more word before the offsets, so everything behind it moves
        // by one. In the node descriptor of DeepNesting, which is not extensible, i0 is 2: the
        // index offset is word 3, the value offset word 4 and the first alternative's type word 5,
        // with two words per alternative.
        uint32_t i0 = 2 + (ext ? 1 : 0);
        uint32_t idx;
        memcpy(&idx, p + t[i0 + 1].v, 4);
        return has_untyped_any(static_cast<const ASN1Type *>(t[i0 + 3 + 2 * idx].p),
                               p + t[i0 + 2].v);
    }
    case ASN1_TAGGED:
        return has_untyped_any(static_cast<const ASN1Type *>(t[1].p), v);
    case ASN1_ANY: {
        const ASN1OpenType *o = static_cast<const ASN1OpenType *>(v);
        // A null type is what the search looks for. A resolved open type is searched in turn,
        // since it may contain another open type further down.
        return !o->type || has_untyped_any(o->type, o->value);
    }
    default:
        return false;
    }
}

// A random value may leave out a mandatory extension addition (or a group
// with a mandatory member) before a present one: both readers refuse it.
bool
ext_order_refusal(const char *msg)
{
    // Matches the part of the message that does not depend on the component name; both readers
    // word it the same way.
    return strstr(msg, "because a previous mandatory extension was absent") != nullptr;
}

TEST_P(TextRoundTrip, EveryType)
{
    asn1_test::Filler fl;
    // The fixed seed makes a failure repeatable.
    fl.rng.seed(4242);
    // In the conditions below failures is incremented for every problem, but only the first five
    // are printed in detail. The final check that it is 0 still catches the rest.
    int failures = 0, refused = 0, untyped = 0, checked = 0;
    JSONParseContext *ctx = json_parse_ctx_new(0);
    for (uint32_t i = 0; i < *GetParam().count; i++) {
        const ASN1Type *t = GetParam().types[i];
        const char *name = asn1_get_type_name(t);
        for (int seed = 0; seed < 2; seed++) {
            void *v = asn1_new_value(t);
            ASSERT_NE(v, nullptr);
            fl.fill(t, v);
            ASN1Error err;
            // random values lie within the constraints
            if (!asn1_check_constraints(t, v, &err) && failures++ < 5)
                ADD_FAILURE() << name << " check: " << err.path << ": " << err.message;
            bool no_json = has_untyped_any(t, v);
            bool gser_refused = false;
            // Value notation must come first: its pass sets gser_refused, and the JSON pass uses
            // that to tell an expected extension order refusal from a real failure.
            for (int json = 0; json < 2; json++) {
                char *text;
                int64_t n = json ? asn1_jer_encode_default(&text, t, v)
                                 : asn1_gser_encode_default(&text, t, v);
                if (n < 0) {
                    if (failures++ < 5)
                        ADD_FAILURE() << name << ": cannot write (" << json << ")";
                    continue;
                }
                void *back;
                int64_t m = json ? asn1_jer_decode(&back, t, text, (size_t)n, &err)
                                 : asn1_gser_decode(&back, t, text, (size_t)n, &err);
                if (m < 0) {
                    bool expected;
                    if (!json) {
                        expected = gser_refused = ext_order_refusal(err.message);
                        refused += expected;
                    } else if (no_json) {
                        // A value can have both an unknown open type and a gap in its additions.
                        // Either message is then acceptable, since it depends on which one the
                        // JSON reader meets first.
                        expected = !strcmp(err.message, "any: unknown type") ||
                                   (gser_refused && ext_order_refusal(err.message));
                        untyped += expected;
                    } else {
                        expected = gser_refused && ext_order_refusal(err.message);
                    }
                    if (!expected && failures++ < 5)
                        ADD_FAILURE() << name << " (" << json << ") line " << err.line << ": "
                                      << err.message << "\n"
                                      << std::string(text, (size_t)n).substr(0, 4000);
                } else {
                    checked++;
                    // The reverse check: if value notation refused the extension order, or the
                    // value holds an unknown open type, a successful JSON read means that the
                    // reader let something through.
                    if ((gser_refused || (json && no_json)) && failures++ < 5)
                        ADD_FAILURE() << name << " (" << json << "): read a value it should refuse";
                    // Compares with the original value, not with the text, so components left out
                    // as defaults must have come back too.
                    if (asn1_compare_value(t, v, back) != 0 && failures++ < 5)
                        ADD_FAILURE() << name << " (" << json << "): value differs\n" << text;
                    asn1_free_value(t, back);
                }
                // the JSON text is valid for the configuration reader
                if (json) {
                    // A second, independent parser reads the same text, so a mistake shared by the
                    // JSON writer and its own reader would still be noticed. One context serves
                    // all texts of the test.
                    JSONValue *jv = json_parse(ctx, text, "<asn1>", 1, 0);
                    if (!jv && failures++ < 5)
                        ADD_FAILURE() << name << ": " << json_parse_ctx_get_error(ctx);
                    json_free(jv);
                }
                asn1_free(text);
            }
            asn1_free_value(t, v);
        }
    }
    json_parse_ctx_free(ctx);
    EXPECT_EQ(failures, 0);
    // most values go through both forms
    EXPECT_GT(checked, 3 * (refused + untyped))
            << checked << " read back, " << refused << " refused, " << untyped << " untyped";
    printf("%s: %d read back, %d refused (extension order), %d with unknown open types\n",
           GetParam().name, checked, refused, untyped);
}

// The first field of each case becomes part of the test name, so it has to be unique and limited
// to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
        Sets, TextRoundTrip,
        ::testing::Values(SetCase{"lte_rrc", asn1_types_lte_rrc, &asn1_types_lte_rrc_count},
                          SetCase{"lpp", asn1_types_lpp, &asn1_types_lpp_count},
                          SetCase{"s1ap", asn1_types_s1ap, &asn1_types_s1ap_count},
                          SetCase{"x2ap", asn1_types_x2ap, &asn1_types_x2ap_count},
                          SetCase{"m2ap", asn1_types_m2ap, &asn1_types_m2ap_count},
                          SetCase{"lppa", asn1_types_lppa, &asn1_types_lppa_count},
                          SetCase{"nr_rrc", asn1_types_nr_rrc, &asn1_types_nr_rrc_count},
                          SetCase{"ngap", asn1_types_ngap, &asn1_types_ngap_count},
                          SetCase{"xnap", asn1_types_xnap, &asn1_types_xnap_count},
                          SetCase{"nrppa", asn1_types_nrppa, &asn1_types_nrppa_count},
                          SetCase{"test", asn1_types_test, &asn1_types_test_count}),
        [](const ::testing::TestParamInfo<SetCase> &i) { return std::string(i.param.name); });

// Hostile text: truncations of valid texts fail cleanly (the sanitizer build
// checks memory safety).
TEST(Asn1Text, TruncatedTexts)
{
    // Three large message types from different protocols, which give long and deeply nested texts
    // to cut.
    const ASN1Type *types[] = {asn1_type_s1ap_S1AP_PDU, asn1_type_nr_rrc_UL_DCCH_Message,
                               asn1_type_lte_rrc_DL_DCCH_Message};
    asn1_test::Filler fl;
    fl.rng.seed(5);
    for (const ASN1Type *t : types) {
        for (int k = 0; k < 5; k++) {
            void *v = asn1_new_value(t);
            fl.fill(t, v);
            for (int json = 0; json < 2; json++) {
                char *text;
                int64_t n = json ? asn1_jer_encode_default(&text, t, v)
                                 : asn1_gser_encode_default(&text, t, v);
                ASSERT_GT(n, 0);
                // The step keeps the work bounded: at most 40 cuts per text, whatever its length,
                // starting with empty input. For n = 1000 the step is 26, giving 39 cuts from 0 to
                // 988.
                for (int64_t cut = 0; cut < n; cut += 1 + n / 40) {
                    void *back;
                    ASN1Error err;
                    int64_t m = json ? asn1_jer_decode(&back, t, text, (size_t)cut, &err)
                                     : asn1_gser_decode(&back, t, text, (size_t)cut, &err);
                    // A prefix may still be a complete value, for instance when just the final
                    // newline is missing, so success is allowed and the result is freed. A failure
                    // must come with a message.
                    if (m >= 0)
                        asn1_free_value(t, back);
                    else
                        EXPECT_NE(err.message[0], 0);
                }
                asn1_free(text);
            }
            asn1_free_value(t, v);
        }
    }
}

} // namespace
