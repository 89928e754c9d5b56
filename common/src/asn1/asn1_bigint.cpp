// Unbounded INTEGER values: sign and magnitude in 32-bit limbs.
#include "asn1_internal.h"

#define ASN1_BIGINT_MAX_LIMBS 0x3ffffffu

void
asn1_bigint_init(ASN1BigInt *x)
{
    x->limbs = nullptr;
    x->count = 0;
    x->capacity = 0;
    x->sign = 0;
}

void
asn1_bigint_free(ASN1BigInt *x)
{
    asn1_free(x->limbs);
    x->limbs = nullptr;
    x->count = 0;
    x->capacity = 0;
}

static int
reserve(ASN1BigInt *x, uint64_t n)
{
    if (n <= x->capacity)
        return 0;
    uint64_t cap = (uint64_t)x->capacity + x->capacity / 2;
    if (cap < n)
        cap = n;
    if (cap > ASN1_BIGINT_MAX_LIMBS) {
        if (n > ASN1_BIGINT_MAX_LIMBS)
            return -1;
        cap = ASN1_BIGINT_MAX_LIMBS;
    }
    uint32_t *p = static_cast<uint32_t *>(asn1_realloc(x->limbs, cap * 4));
    if (!p)
        return -1;
    x->limbs = p;
    x->capacity = (uint32_t)cap;
    return 0;
}

static void
normalise(ASN1BigInt *x)
{
    while (x->count && !x->limbs[x->count - 1])
        x->count--;
    if (!x->count)
        x->sign = 0;
}

int
asn1_bigint_set_u64(ASN1BigInt *x, uint64_t v)
{
    if (reserve(x, 2))
        return -1;
    x->limbs[0] = (uint32_t)v;
    x->limbs[1] = (uint32_t)(v >> 32);
    x->count = 2;
    x->sign = 0;
    normalise(x);
    return 0;
}

int
asn1_bigint_set_u32(ASN1BigInt *x, uint32_t v)
{
    return asn1_bigint_set_u64(x, v);
}

int
asn1_bigint_set_i64(ASN1BigInt *x, int64_t v)
{
    uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    if (asn1_bigint_set_u64(x, mag))
        return -1;
    x->sign = v < 0 && mag ? 1 : 0;
    return 0;
}

int
asn1_bigint_copy(ASN1BigInt *x, const ASN1BigInt *y)
{
    if (x == y)
        return 0;
    if (reserve(x, y->count))
        return -1;
    if (y->count)
        memcpy(x->limbs, y->limbs, (size_t)y->count * 4);
    x->count = y->count;
    x->sign = y->sign;
    return 0;
}

static uint64_t
low64(const ASN1BigInt *x)
{
    uint64_t v = 0;
    if (x->count > 0)
        v = x->limbs[0];
    if (x->count > 1)
        v |= (uint64_t)x->limbs[1] << 32;
    return v;
}

int
asn1_bigint_get_u64(const ASN1BigInt *x, uint64_t *out)
{
    if (x->sign && x->count) {
        *out = 0;
        return -1;
    }
    if (x->count > 2) {
        *out = UINT64_MAX;
        return -1;
    }
    *out = low64(x);
    return 0;
}

int
asn1_bigint_get_i64(const ASN1BigInt *x, int64_t *out)
{
    uint64_t mag = low64(x);
    bool neg = x->sign && x->count;
    if (x->count > 2 || (!neg && mag > (uint64_t)INT64_MAX) ||
        (neg && mag > (uint64_t)INT64_MAX + 1)) {
        *out = neg ? INT64_MIN : INT64_MAX;
        return -1;
    }
    *out = neg ? (int64_t)(0 - mag) : (int64_t)mag;
    return 0;
}

int
asn1_bigint_get_i32(const ASN1BigInt *x, int32_t *out)
{
    int64_t v;
    int r = asn1_bigint_get_i64(x, &v);
    bool neg = x->sign && x->count;
    if (r || v > INT32_MAX || v < INT32_MIN) {
        *out = neg ? INT32_MIN : INT32_MAX;
        return -1;
    }
    *out = (int32_t)v;
    return 0;
}

static int
cmp_mag(const ASN1BigInt *x, const ASN1BigInt *y)
{
    if (x->count != y->count)
        return x->count < y->count ? -1 : 1;
    for (uint32_t i = x->count; i-- > 0;) {
        if (x->limbs[i] != y->limbs[i])
            return x->limbs[i] < y->limbs[i] ? -1 : 1;
    }
    return 0;
}

int
asn1_bigint_compare(const ASN1BigInt *x, const ASN1BigInt *y)
{
    int sx = x->count && x->sign, sy = y->count && y->sign;
    if (sx != sy)
        return sx ? -1 : 1;
    int r = cmp_mag(x, y);
    return sx ? -r : r;
}

int
asn1_bigint_compare_int(const ASN1BigInt *x, int32_t v)
{
    uint32_t limb = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    ASN1BigInt y = {&limb, limb ? 1u : 0u, 1, v < 0 ? 1u : 0u};
    return asn1_bigint_compare(x, &y);
}

// r = |x| + |y| (r may alias neither: the caller uses a temporary).
static int
add_mag(ASN1BigInt *r, const ASN1BigInt *x, const ASN1BigInt *y)
{
    uint32_t n = x->count > y->count ? x->count : y->count;
    if (reserve(r, (uint64_t)n + 1))
        return -1;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t s = carry;
        if (i < x->count)
            s += x->limbs[i];
        if (i < y->count)
            s += y->limbs[i];
        r->limbs[i] = (uint32_t)s;
        carry = s >> 32;
    }
    r->limbs[n] = (uint32_t)carry;
    r->count = n + 1;
    return 0;
}

// r = |x| - |y| with |x| >= |y|.
static int
sub_mag(ASN1BigInt *r, const ASN1BigInt *x, const ASN1BigInt *y)
{
    if (reserve(r, x->count))
        return -1;
    int64_t borrow = 0;
    for (uint32_t i = 0; i < x->count; i++) {
        int64_t d = (int64_t)x->limbs[i] - borrow - (i < y->count ? (int64_t)y->limbs[i] : 0);
        borrow = d < 0;
        r->limbs[i] = (uint32_t)(d + (borrow ? ((int64_t)1 << 32) : 0));
    }
    r->count = x->count;
    return 0;
}

int
asn1_bigint_add(ASN1BigInt *r, const ASN1BigInt *x, const ASN1BigInt *y, int negate)
{
    ASN1BigInt t;
    asn1_bigint_init(&t);
    uint32_t sx = x->count && x->sign;
    uint32_t sy = (y->count && y->sign) ^ (negate ? 1u : 0u);
    int rc;
    uint32_t sign;
    if (sx == sy) {
        rc = add_mag(&t, x, y);
        sign = sx;
    } else if (cmp_mag(x, y) >= 0) {
        rc = sub_mag(&t, x, y);
        sign = sx;
    } else {
        rc = sub_mag(&t, y, x);
        sign = sy;
    }
    if (rc) {
        asn1_bigint_free(&t);
        return -1;
    }
    t.sign = sign;
    normalise(&t);
    asn1_bigint_free(r);
    *r = t;
    return 0;
}

uint32_t
asn1_bigint_div_small(ASN1BigInt *x, uint32_t d)
{
    uint64_t rem = 0;
    for (uint32_t i = x->count; i-- > 0;) {
        uint64_t cur = (rem << 32) | x->limbs[i];
        x->limbs[i] = (uint32_t)(cur / d);
        rem = cur % d;
    }
    normalise(x);
    return (uint32_t)rem;
}

uint32_t
asn1_bigint_bit_length(const ASN1BigInt *x)
{
    if (!x->count)
        return 0;
    uint32_t top = x->limbs[x->count - 1];
    return (x->count - 1) * 32 + (32 - (uint32_t)__builtin_clz(top));
}

// x = x * m + a on the magnitude.
static int
mul_add_small(ASN1BigInt *x, uint32_t m, uint32_t a)
{
    uint64_t carry = a;
    for (uint32_t i = 0; i < x->count; i++) {
        uint64_t cur = (uint64_t)x->limbs[i] * m + carry;
        x->limbs[i] = (uint32_t)cur;
        carry = cur >> 32;
    }
    if (carry) {
        if (reserve(x, (uint64_t)x->count + 1))
            return -1;
        x->limbs[x->count++] = (uint32_t)carry;
    }
    return 0;
}

int
asn1_bigint_from_decimal(ASN1BigInt *x, const char **text)
{
    const char *s = *text;
    uint32_t neg = 0;
    if (*s == '-') {
        neg = 1;
        s++;
    }
    x->count = 0;
    x->sign = 0;
    while (*s >= '0' && *s <= '9') {
        uint32_t chunk = 0, mul = 1;
        for (int i = 0; i < 9 && *s >= '0' && *s <= '9'; i++, s++) {
            chunk = chunk * 10 + (uint32_t)(*s - '0');
            mul *= 10;
        }
        if (mul_add_small(x, mul, chunk))
            return -1;
        normalise(x);
    }
    x->sign = neg;
    normalise(x);
    *text = s;
    return 0;
}

char *
asn1_bigint_to_decimal(const ASN1BigInt *x, char **block, size_t *len)
{
    size_t size = (size_t)x->count * 10 + 2;
    char *buf = static_cast<char *>(asn1_malloc(size));
    *block = buf;
    if (!buf)
        return nullptr;
    char *end = buf + size - 1;
    char *p = end;
    *p = 0;
    ASN1BigInt t;
    asn1_bigint_init(&t);
    if (asn1_bigint_copy(&t, x)) {
        asn1_free(buf);
        *block = nullptr;
        return nullptr;
    }
    if (!t.count)
        *--p = '0';
    while (t.count) {
        uint32_t r = asn1_bigint_div_small(&t, 1000000000u);
        for (int i = 0; i < 9; i++) {
            *--p = (char)('0' + r % 10);
            r /= 10;
            if (!t.count && !r)
                break;
        }
    }
    asn1_bigint_free(&t);
    if (x->sign && x->count)
        *--p = '-';
    if (len)
        *len = (size_t)(end - p);
    return p;
}

void
asn1_bigint_from_twos(ASN1BigInt *x)
{
    if (!x->count || !(x->limbs[x->count - 1] & 0x80000000u)) {
        x->sign = 0;
        normalise(x);
        return;
    }
    // Negative: magnitude = ~x + 1.
    uint64_t carry = 1;
    for (uint32_t i = 0; i < x->count; i++) {
        uint64_t v = (uint64_t)(uint32_t)~x->limbs[i] + carry;
        x->limbs[i] = (uint32_t)v;
        carry = v >> 32;
    }
    x->sign = 1;
    normalise(x);
    if (!x->count)
        x->sign = 0;
}

const ASN1BigInt *
asn1_bigint_to_twos(ASN1BigInt *scratch, const ASN1BigInt *x, uint32_t *bits)
{
    if (!x->sign || !x->count) {
        *bits = asn1_bigint_bit_length(x);
        return x;
    }
    // magnitude - 1, then inverted: the two's complement pattern of -magnitude.
    if (asn1_bigint_copy(scratch, x))
        return nullptr;
    scratch->sign = 0;
    for (uint32_t i = 0; i < scratch->count; i++) {
        if (scratch->limbs[i]--)
            break;
    }
    normalise(scratch);
    *bits = asn1_bigint_bit_length(scratch);
    for (uint32_t i = 0; i < scratch->count; i++)
        scratch->limbs[i] = ~scratch->limbs[i];
    return scratch;
}
