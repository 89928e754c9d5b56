// Uplink control information: resource counts, PUSCH and PUCCH format 3
// coders, and the soft decoders with their DTX decisions.
//
// Beta offsets are kept times 8 so that every resource count is an exact
// integer ceiling: the 8 of the offset cancels against 8 times the other side.
#include "libltephy/lte_uci.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/conv.h"
#include "libltephy/crc.h"
#include "libltephy/lte_tb.h"

#include <math.h>
#include <string.h>

const uint16_t lte_beta_table_8_6_3_1[16] = {16,  20,  25,  32,  40,  50,  64,   80,
                                             101, 127, 160, 248, 400, 640, 1008, 8};
const uint16_t lte_beta_table_8_6_3_2[16] = {10, 13, 16,  20,  25,  32, 40, 50,
                                             64, 80, 101, 127, 160, 0,  0,  0};
const uint16_t lte_beta_table_8_6_3_3[16] = {0,  0,  9,  10, 11, 13, 14, 16,
                                             18, 20, 23, 25, 28, 32, 40, 50};

static const int QM_OF_MOD[6] = {1, 2, 4, 6, 8, 10};

static int64_t
ceil_div(int64_t a, int64_t b)
{
    return b > 0 ? (a + b - 1) / b : 0;
}

static int
beta_of(const uint16_t *table, int idx)
{
    return idx >= 0 && idx < 16 ? table[idx] : 0;
}

static int
qm_of(int mod)
{
    return mod >= 0 && mod <= 5 ? QM_OF_MOD[mod] : 2;
}

// Sum of the code-block sizes K_r of a transport block of @p len bytes.
static int64_t
tb_k(int len)
{
    return lte_get_block_data_bits(8 * len);
}

// N_symb^PUSCH-initial of transport block @p t.
static int64_t
n_init(const LtePuschUciInfo *u, int t, int n_symb_slot)
{
    return 2 * (n_symb_slot - 1) - u->n_srs_init[t];
}

// Q' of one payload (HARQ-ACK or RI) of O bits with offset beta8.
static int
count_one(const LtePuschUciInfo *u, int o, int beta8, int m_sc, int n_symb, int n_symb_slot)
{
    if (o <= 0)
        return 0;
    const int64_t cap = 4 * (int64_t)m_sc;
    if (u->tb_len[0] <= 0) {
        // UCI without UL-SCH data: sized against the CQI payload.
        const int l = u->o_cqi > 11 ? 8 : 0;
        const int64_t den = (int64_t)(u->o_cqi + l) * beta_of(lte_beta_table_8_6_3_3, u->i_cqi);
        if (den <= 0)
            return (int)cap;
        int64_t q = ceil_div((int64_t)o * m_sc * n_symb * beta8, den);
        return (int)(q < cap ? q : cap);
    }
    if (u->n_tb < 2) {
        const int64_t m_init = 12 * (int64_t)u->n_rb_init[0];
        int64_t q = ceil_div((int64_t)o * m_init * n_init(u, 0, n_symb_slot) * beta8,
                             8 * tb_k(u->tb_len[0]));
        return (int)(q < cap ? q : cap);
    }
    const int64_t mn1 = 12 * (int64_t)u->n_rb_init[0] * n_init(u, 0, n_symb_slot);
    const int64_t mn2 = 12 * (int64_t)u->n_rb_init[1] * n_init(u, 1, n_symb_slot);
    const int64_t den = 8 * (tb_k(u->tb_len[0]) * mn2 + tb_k(u->tb_len[1]) * mn1);
    int64_t q = ceil_div((int64_t)o * mn1 * mn2 * beta8, den);
    if (q > cap)
        q = cap;
    const int qm1 = qm_of(u->mod[0]), qm2 = qm_of(u->mod[1]);
    const int qmp = qm1 < qm2 ? qm1 : qm2;
    int64_t q_min;
    if (o <= 2) {
        q_min = o;
    } else if (o <= 11) {
        q_min = ceil_div(2 * (int64_t)o, qmp);
    } else {
        const int o1 = (o + 1) / 2, o2 = o - o1;
        q_min = ceil_div(2 * (int64_t)o2, qmp) + ceil_div(2 * (int64_t)o1, qmp);
    }
    return (int)(q > q_min ? q : q_min);
}

void
lte_pusch_uci_ack_ri_count(int *q_ack, int *q_ri, const LtePuschUciInfo *u, int m_sc, int n_symb,
                           int n_symb_slot)
{
    *q_ack = 0;
    *q_ri = 0;
    if (u->o_ack <= 0 && u->o_ri <= 0)
        return;
    *q_ack = count_one(u, u->o_ack, beta_of(lte_beta_table_8_6_3_1, u->i_harq), m_sc, n_symb,
                       n_symb_slot);
    *q_ri = count_one(u, u->o_ri, beta_of(lte_beta_table_8_6_3_2, u->i_ri), m_sc, n_symb,
                      n_symb_slot);
}

int
lte_pusch_uci_cqi_count(const LtePuschUciInfo *u, int m_sc, int n_symb, int n_symb_slot, int q_ri,
                        int sel, int o_cqi)
{
    if (o_cqi <= 0)
        return 0;
    const int64_t cap = (int64_t)m_sc * n_symb - q_ri;
    if (u->tb_len[0] <= 0)
        return (int)(cap > 0 ? cap : 0);
    const int t = (sel == 1 && u->n_tb >= 2) ? 1 : 0;
    const int l = o_cqi > 11 ? 8 : 0;
    const int64_t m_init = 12 * (int64_t)u->n_rb_init[t];
    int64_t q = ceil_div((int64_t)(o_cqi + l) * m_init * n_init(u, t, n_symb_slot) *
                                 beta_of(lte_beta_table_8_6_3_3, u->i_cqi),
                         8 * tb_k(u->tb_len[t]));
    if (q > cap)
        q = cap;
    return (int)(q > 0 ? q : 0);
}

// Repeats the first @p period bytes of @p out cyclically up to @p n.
static void
repeat_cyclic(uint8_t *out, int period, int n)
{
    for (int i = period; i < n; i++)
        out[i] = out[i - period];
}

// Splits O bits into two halves (even / odd positions, or first / second part).
static void
split_halves(uint8_t *h1, uint8_t *h2, const uint8_t *bits, int o, int interleaved)
{
    // two halves of at most 11 bits each
    TVK_ASSERT(o >= 0 && o <= 22);
    const int o1 = (o + 1) / 2, o2 = o - o1;
    // Tells the compiler what the assertion guarantees (its bounds analysis
    // does not see through it in every build type).
    if (o1 > 11 || o2 > 11)
        __builtin_unreachable();
    if (interleaved) {
        for (int i = 0; i < o1; i++)
            h1[i] = bits[2 * i];
        for (int i = 0; i < o2; i++)
            h2[i] = bits[2 * i + 1];
    } else {
        memcpy(h1, bits, (size_t)o1);
        memcpy(h2, bits + o1, (size_t)o2);
    }
}

void
lte_uci_encode_large(uint8_t *out, int len, const uint8_t *bits, int o)
{
    TVK_ASSERT(o >= 1);
    if (len <= 0)
        return;
    const int k = o + 8;
    DsuStackGuard g((size_t)k + (size_t)(k + 7) / 8);
    uint8_t *unp = g.as<uint8_t>(), *packed = unp + k;
    for (int i = 0; i < o; i++)
        unp[i] = bits[i] & 1;
    lte_pack_bits(packed, unp, o);
    const uint32_t crc = lte_crc8(packed, o);
    for (int i = 0; i < 8; i++)
        unp[o + i] = (uint8_t)((crc >> (7 - i)) & 1);
    lte_pack_bits(packed, unp, k);
    lte_conv_encode_rm(out, len, packed, k);
}

void
lte_uci_encode_ack_ri(uint8_t *out, int q, const uint8_t *bits, int o, int qm, int split)
{
    if (q <= 0 || o <= 0)
        return;
    TVK_ASSERT(qm >= 1 && qm <= 10);
    if (o == 1) {
        // [o0, y, x, ...]: y repeats o0, every x is 1.
        const int p = qm < q ? qm : q;
        for (int i = 0; i < p; i++)
            out[i] = 1;
        out[0] = bits[0] & 1;
        if (p > 1)
            out[1] = bits[0] & 1;
        repeat_cyclic(out, p, q);
        return;
    }
    if (o == 2) {
        const uint8_t c[3] = {(uint8_t)(bits[0] & 1), (uint8_t)(bits[1] & 1),
                              (uint8_t)((bits[0] ^ bits[1]) & 1)};
        uint8_t pat[30];
        const int p = 3 * qm;
        for (int s = 0; s < 3; s++) {
            uint8_t *sym = pat + s * qm;
            for (int i = 0; i < qm; i++)
                sym[i] = 1;
            sym[0] = c[(2 * s) % 3];
            if (qm > 1)
                sym[1] = c[(2 * s + 1) % 3];
        }
        for (int i = 0; i < q; i++)
            out[i] = pat[i % p];
        return;
    }
    if (o <= 11) {
        rm_32_encode_rep(out, q, bits, o);
        return;
    }
    if (o <= 22) {
        uint8_t h1[11], h2[11], c1[32], c2[32];
        const int o1 = (o + 1) / 2, o2 = o - o1;
        split_halves(h1, h2, bits, o, split);
        rm_32_encode(c1, h1, o1);
        rm_32_encode(c2, h2, o2);
        int n1 = qm * ((q / qm + 1) / 2);
        if (n1 > q)
            n1 = q;
        for (int i = 0; i < n1; i++)
            out[i] = c1[i % 32];
        for (int i = n1; i < q; i++)
            out[i] = c2[(i - n1) % 32];
        return;
    }
    lte_uci_encode_large(out, q, bits, o);
}

void
lte_uci_encode_cqi(uint8_t *out, int len, const uint8_t *bits, int o)
{
    if (len <= 0 || o <= 0)
        return;
    if (o <= 11)
        rm_32_encode_rep(out, len, bits, o);
    else
        lte_uci_encode_large(out, len, bits, o);
}

void
lte_pucch3_encode(uint8_t *out, const uint8_t *bits, int o)
{
    TVK_ASSERT(o >= 1 && o <= 22);
    if (o <= 11) {
        rm_32_encode_rep(out, 48, bits, o);
        return;
    }
    uint8_t h1[11], h2[11], c1[24], c2[24];
    const int o1 = (o + 1) / 2, o2 = o - o1;
    split_halves(h1, h2, bits, o, 1);
    rm_24_encode(c1, h1, o1);
    rm_24_encode(c2, h2, o2);
    for (int k = 0; k < 12; k++) {
        out[4 * k] = c1[2 * k];
        out[4 * k + 1] = c1[2 * k + 1];
        out[4 * k + 2] = c2[2 * k];
        out[4 * k + 3] = c2[2 * k + 1];
    }
}

int
uci_conv_decode(uint8_t *out, int o, const int8_t *soft, int n)
{
    TVK_ASSERT(o >= 1);
    const int k = o + 8;
    DsuStackGuard g((size_t)n + (size_t)(k + 7) / 8 + (size_t)k);
    int8_t *clamped = g.as<int8_t>();
    uint8_t *packed = reinterpret_cast<uint8_t *>(clamped + n), *unp = packed + (k + 7) / 8;
    llr_clamp(clamped, soft, n, -7, 7);
    lte_conv_decode_rm(packed, k, clamped, n);
    if (lte_crc8(packed, k) != 0) {
        memset(out, LTE_UCI_DTX, (size_t)o);
        return -1;
    }
    lte_unpack_bits(unp, packed, (k + 7) / 8);
    memcpy(out, unp, (size_t)o);
    return 0;
}

float
uci_dtx_threshold(const float *f, int q, int o)
{
    TVK_ASSERT(o >= 1 && o <= 22);
    if (q < 6)
        return 0.0f;
    if (q <= 10)
        return o == 1 ? f[6] : f[7];
    if (o <= 4)
        return f[o - 1];
    if (o <= 11)
        return f[3] + (float)(o - 4) / 7.0f * (f[4] - f[3]);
    return f[4] + (float)(o - 11) / 9.0f * (f[5] - f[4]);
}

static int
iabs(int v)
{
    return v < 0 ? -v : v;
}

// Sum of squares of n soft bits.
static double
energy8(const int8_t *s, int n)
{
    double e = 0;
    for (int i = 0; i < n; i++)
        e += (double)s[i] * s[i];
    return e;
}

// DTX when nint(f E) >= |metric|.
static bool
is_dtx(float f, double e, int metric)
{
    return lrint(f * sqrt(e)) >= iabs(metric);
}

int
pusch_uci_decode(uint8_t *out, int o, const int8_t *soft, int n_sym, int qm,
                 const float *dtx_factor, const RmDecodeTable *rm)
{
    if (o <= 0)
        return 0;
    if (n_sym <= 0) {
        memset(out, LTE_UCI_DTX, (size_t)o);
        return 1;
    }
    const int n = n_sym * qm;
    if (o == 1 || o == 2) {
        int a[3] = {0, 0, 0};
        double e = 0;
        for (int j = 0; j < n_sym; j++) {
            const int8_t *s = soft + (size_t)j * qm;
            const int s1 = qm > 1 ? s[1] : 0;
            e += (double)s[0] * s[0] + (double)s1 * s1;
            if (o == 1) {
                a[0] += s[0] + s1;
            } else {
                // Symbol j carries (o0, o1), (o2, o0), (o1, o2) in turn.
                const int p = (2 * j) % 3;
                a[p] += s[0];
                a[(p + 1) % 3] += s1;
            }
        }
        const int q = 2 * n_sym;
        if (o == 1) {
            if (dtx_factor) {
                const float f = q < 5 ? 0.0f : (q == 10 || q < 9) ? dtx_factor[6] : dtx_factor[0];
                if (is_dtx(f, e, a[0])) {
                    out[0] = LTE_UCI_DTX;
                    return 1;
                }
            }
            out[0] = a[0] >= 0;
            return 0;
        }
        const int metric[4] = {-a[0] - a[1] - a[2], -a[0] + a[1] + a[2], a[0] - a[1] + a[2],
                               a[0] + a[1] - a[2]};
        int best = 0;
        for (int h = 1; h < 4; h++)
            if (metric[h] > metric[best])
                best = h;
        if (dtx_factor) {
            const float f = q < 5 ? 0.0f : (q == 10 || q < 9) ? dtx_factor[7] : dtx_factor[1];
            if (is_dtx(f, e, metric[best])) {
                out[0] = out[1] = LTE_UCI_DTX;
                return 1;
            }
        }
        out[0] = (uint8_t)(best >> 1);
        out[1] = (uint8_t)(best & 1);
        return 0;
    }
    if (o <= 11) {
        const int metric = rm_decode(rm, out, o, soft, n, 1);
        if (dtx_factor && is_dtx(uci_dtx_threshold(dtx_factor, n, o), energy8(soft, n), metric)) {
            memset(out, LTE_UCI_DTX, (size_t)o);
            return 1;
        }
        return 0;
    }
    if (o <= 22) {
        const int o1 = (o + 1) / 2, o2 = o - o1;
        int n1 = qm * ((n_sym + 1) / 2);
        if (n1 > n)
            n1 = n;
        uint8_t h1[11], h2[11];
        int metric = rm_decode(rm, h1, o1, soft, n1, 1);
        metric += rm_decode(rm, h2, o2, soft + n1, n - n1, 1);
        for (int i = 0; i < o1; i++)
            out[2 * i] = h1[i];
        for (int i = 0; i < o2; i++)
            out[2 * i + 1] = h2[i];
        if (dtx_factor && is_dtx(uci_dtx_threshold(dtx_factor, n, o), energy8(soft, n), metric)) {
            memset(out, LTE_UCI_DTX, (size_t)o);
            return 1;
        }
        return 0;
    }
    return uci_conv_decode(out, o, soft, n);
}
