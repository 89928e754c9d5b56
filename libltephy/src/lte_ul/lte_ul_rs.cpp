// Uplink reference signals and PUCCH resources: base sequences, group and
// sequence hopping, DMRS cyclic shifts, PUCCH format 1 resources, n_cs^cell,
// the format-3 cover, PUSCH hopping and the Gold-byte cache.
#include "libltephy/lte_ul_rs.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/thread.h"
#include "libltephy/pn.h"

#include <math.h>
#include <string.h>

// TS 36.211 Table 5.5.1.2-1: phi(n) for M_sc^RS = 12, rows u = 0..29.
static const int8_t k_phi12[30][12] = {
    {-1, 1, 3, -3, 3, 3, 1, 1, 3, 1, -3, 3},
    {1, 1, 3, 3, 3, -1, 1, -3, -3, 1, -3, 3},
    {1, 1, -3, -3, -3, -1, -3, -3, 1, -3, 1, -1},
    {-1, 1, 1, 1, 1, -1, -3, -3, 1, -3, 3, -1},
    {-1, 3, 1, -1, 1, -1, -3, -1, 1, -1, 1, 3},
    {1, -3, 3, -1, -1, 1, 1, -1, -1, 3, -3, 1},
    {-1, 3, -3, -3, -3, 3, 1, -1, 3, 3, -3, 1},
    {-3, -1, -1, -1, 1, -3, 3, -1, 1, -3, 3, 1},
    {1, -3, 3, 1, -1, -1, -1, 1, 1, 3, -1, 1},
    {1, -3, -1, 3, 3, -1, -3, 1, 1, 1, 1, 1},
    {-1, 3, -1, 1, 1, -3, -3, -1, -3, -3, 3, -1},
    {3, 1, -1, -1, 3, 3, -3, 1, 3, 1, 3, 3},
    {1, -3, 1, 1, -3, 1, 1, 1, -3, -3, -3, 1},
    {3, 3, -3, 3, -3, 1, 1, 3, -1, -3, 3, 3},
    {-3, 1, -1, -3, -1, 3, 1, 3, 3, 3, -1, 1},
    {3, -1, 1, -3, -1, -1, 1, 1, 3, 1, -1, -3},
    {1, 3, 1, -1, 1, 3, 3, 3, -1, -1, 3, -1},
    {-3, 1, 1, 3, -3, 3, -3, -3, 3, 1, 3, -1},
    {-3, 3, 1, 1, -3, 1, -3, -3, -1, -1, 1, -3},
    {-1, 3, 1, 3, 1, -1, -1, 3, -3, -1, -3, -1},
    {-1, -3, 1, 1, 1, 1, 3, 1, -1, 1, -3, -1},
    {-1, 3, -1, 1, -3, -3, -3, -3, -3, 1, -1, -3},
    {1, 1, -3, -3, -3, -3, -1, 3, -3, 1, -3, 3},
    {1, 1, -1, -3, -1, -3, 1, -1, 1, 3, -1, 1},
    {1, 1, 3, 1, 3, 3, -1, 1, -1, -3, -3, 1},
    {1, -3, 3, 3, 1, 3, 3, 1, -3, -1, -1, 3},
    {1, 3, -3, -3, 3, -3, 1, -1, -1, 3, -1, -3},
    {-3, -1, -3, -1, -3, 3, 1, -1, 1, 3, -3, -3},
    {-1, 3, -3, 3, -1, 3, 3, -3, 3, 3, -1, -1},
    {3, -3, -3, -1, -1, -3, -1, 3, -3, 3, 1, -1},
};

// TS 36.211 Table 5.5.1.2-2: phi(n) for M_sc^RS = 24, rows u = 0..29.
static const int8_t k_phi24[30][24] = {
    {-1, 3, 1, -3, 3, -1, 1, 3, -3, 3, 1, 3, -3, 3, 1, 1, -1, 1, 3, -3, 3, -3, -1, -3},
    {-3, 3, -3, -3, -3, 1, -3, -3, 3, -1, 1, 1, 1, 3, 1, -1, 3, -3, -3, 1, 3, 1, 1, -3},
    {3, -1, 3, 3, 1, 1, -3, 3, 3, 3, 3, 1, -1, 3, -1, 1, 1, -1, -3, -1, -1, 1, 3, 3},
    {-1, -3, 1, 1, 3, -3, 1, 1, -3, -1, -1, 1, 3, 1, 3, 1, -1, 3, 1, 1, -3, -1, -3, -1},
    {-1, -1, -1, -3, -3, -1, 1, 1, 3, 3, -1, 3, -1, 1, -1, -3, 1, -1, -3, -3, 1, -3, -1, -1},
    {-3, 1, 1, 3, -1, 1, 3, 1, -3, 1, -3, 1, 1, -1, -1, 3, -1, -3, 3, -3, -3, -3, 1, 1},
    {1, 1, -1, -1, 3, -3, -3, 3, -3, 1, -1, -1, 1, -1, 1, 1, -1, -3, -1, 1, -1, 3, -1, -3},
    {-3, 3, 3, -1, -1, -3, -1, 3, 1, 3, 1, 3, 1, 1, -1, 3, 1, -1, 1, 3, -3, -1, -1, 1},
    {-3, 1, 3, -3, 1, -1, -3, 3, -3, 3, -1, -1, -1, -1, 1, -3, -3, -3, 1, -3, -3, -3, 1, -3},
    {1, 1, -3, 3, 3, -1, -3, -1, 3, -3, 3, 3, 3, -1, 1, 1, -3, 1, -1, 1, 1, -3, 1, 1},
    {-1, 1, -3, -3, 3, -1, 3, -1, -1, -3, -3, -3, -1, -3, -3, 1, -1, 1, 3, 3, -1, 1, -1, 3},
    {1, 3, 3, -3, -3, 1, 3, 1, -1, -3, -3, -3, 3, 3, -3, 3, 3, -1, -3, 3, -1, 1, -3, 1},
    {1, 3, 3, 1, 1, 1, -1, -1, 1, -3, 3, -1, 1, 1, -3, 3, 3, -1, -3, 3, -3, -1, -3, -1},
    {3, -1, -1, -1, -1, -3, -1, 3, 3, 1, -1, 1, 3, 3, 3, -1, 1, 1, -3, 1, 3, -1, -3, 3},
    {-3, -3, 3, 1, 3, 1, -3, 3, 1, 3, 1, 1, 3, 3, -1, -1, -3, 1, -3, -1, 3, 1, 1, 3},
    {-1, -1, 1, -3, 1, 3, -3, 1, -1, -3, -1, 3, 1, 3, 1, -1, -3, -3, -1, -1, -3, -3, -3, -1},
    {-1, -3, 3, -1, -1, -1, -1, 1, 1, -3, 3, 1, 3, 3, 1, -1, 1, -3, 1, -3, 1, 1, -3, -1},
    {1, 3, -1, 3, 3, -1, -3, 1, -1, -3, 3, 3, 3, -1, 1, 1, 3, -1, -3, -1, 3, -1, -1, -1},
    {1, 1, 1, 1, 1, -1, 3, -1, -3, 1, 1, 3, -3, 1, -3, -1, 1, 1, -3, -3, 3, 1, 1, -3},
    {1, 3, 3, 1, -1, -3, 3, -1, 3, 3, 3, -3, 1, -1, 1, -1, -3, -1, 1, 3, -1, 3, -3, -3},
    {-1, -3, 3, -3, -3, -3, -1, -1, -3, -1, -3, 3, 1, 3, -3, -1, 3, -1, 1, -1, 3, -3, 1, -1},
    {-3, -3, 1, 1, -1, 1, -1, 1, -1, 3, 1, -3, -1, 1, -1, 1, -1, -1, 3, 3, -3, -1, 1, -3},
    {-3, -1, -3, 3, 1, -1, -3, -1, -3, -3, 3, -3, 3, -3, -1, 1, 3, 1, -3, 1, 3, 3, -1, -3},
    {-1, -1, -1, -1, 3, 3, 3, 1, 3, 3, -3, 1, 3, -1, 3, -1, 3, 3, -3, 3, 1, -1, 3, 3},
    {1, -1, 3, 3, -1, -3, 3, -3, -1, -1, 3, -1, 3, -1, -1, 1, 1, 1, 1, -1, -1, -3, -1, 3},
    {1, -1, 1, -1, 3, -1, 3, 1, 1, -1, -1, -3, 1, 1, -3, 1, 3, -3, 1, 1, -3, -3, -1, -1},
    {-3, -1, 1, 3, 1, 1, -3, -1, -1, -3, 3, -3, 3, 1, -3, 3, -3, 1, -1, 1, -3, 1, 1, 1},
    {-1, -3, 3, 3, 1, 1, 3, -1, -3, -1, -1, -1, 3, 1, -3, -3, -1, 3, -3, -1, -3, -1, -3, -1},
    {-1, -3, -1, -1, 1, -3, -1, -1, 1, -1, -3, 1, 1, -3, 1, -3, -3, 3, 1, 1, -1, 3, -1, -1},
    {1, 1, -1, -1, -3, -1, 3, -1, 3, -1, 1, 3, 1, -1, 3, 1, 3, -3, -3, 1, -1, -1, 1, 3},
};

// The allowed uplink allocation sizes 12 x 2^a 3^b 5^c RBs up to 108.
static constexpr uint8_t k_ul_sizes[LTE_UL_N_SIZES] = {
    1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 15, 16, 18, 20, 24, 25, 27, 30,
    32, 36, 40, 45, 48, 50, 54, 60, 64, 72, 75, 80, 81, 90, 96, 100, 108,
};

// n_rb 0..108 -> size index, 255 for sizes that are not allowed.
struct SizeIndexTable {
    uint8_t idx[109];
    constexpr SizeIndexTable() : idx()
    {
        for (int i = 0; i < 109; i++)
            idx[i] = 255;
        for (int i = 0; i < LTE_UL_N_SIZES; i++)
            idx[k_ul_sizes[i]] = (uint8_t)i;
    }
};
static constexpr SizeIndexTable k_size_index;

// TS 36.211 Table 5.5.2.1.1-2: n_DMRS^(1) by cyclicShift.
static const uint8_t k_n_dmrs1[8] = {0, 2, 3, 4, 6, 8, 9, 10};

// TS 36.211 Table 5.5.2.1.1-1: n_DMRS,lambda^(2) by [cyclic-shift field][lambda].
static const uint8_t k_n_dmrs2[8][4] = {
    {0, 6, 3, 9}, {6, 0, 9, 3}, {3, 9, 6, 0}, {4, 10, 7, 1},
    {2, 8, 5, 11}, {8, 2, 11, 5}, {10, 4, 1, 7}, {9, 3, 0, 6},
};

int
lte_ul_size_index(int n_rb)
{
    if (n_rb < 0 || n_rb > 108)
        return -1;
    int i = k_size_index.idx[n_rb];
    return i == 255 ? -1 : i;
}

int
lte_ul_size_from_index(int idx)
{
    TVK_ASSERT(idx >= 0 && idx < LTE_UL_N_SIZES);
    return k_ul_sizes[idx];
}

int
lte_pn_cache_init(LtePnCache *c, int pn_seq_len)
{
    c->pn_seq_len = pn_seq_len;
    c->entries = tvk_new_array<LtePnCacheSlot>(UV_C_INIT_COUNT);
    return c->entries ? 0 : -1;
}

void
lte_pn_cache_end(LtePnCache *c)
{
    lte_pn_cache_free(c);
}

static void
pn_slot_build(void *opaque, void *arg)
{
    LtePnCache *c = static_cast<LtePnCache *>(opaque);
    uint32_t c_init = (uint32_t)(uintptr_t)arg;
    // An exhausted heap leaves the slot empty; the reader then stops below.
    lte_pn_cache_fill(c, c_init);
}

uint8_t
lte_get_pn_byte(LtePnCache *s, uint32_t c_init, int idx)
{
    TVK_ASSERT(c_init < UV_C_INIT_COUNT);
    LtePnCacheSlot *slot = &s->entries[c_init];
    if (__atomic_load_n(&slot->once, __ATOMIC_ACQUIRE) != 2)
        dsu_once(reinterpret_cast<uint32_t *>(&slot->once), pn_slot_build, s,
                 (void *)(uintptr_t)c_init);
    TVK_ASSERT(slot->bytes != NULL);
    TVK_ASSERT(idx < s->pn_seq_len);
    return slot->bytes[idx];
}

int
lte_ul_rs_init(LteUlRsCtx *s, int tdd, int n_rb_ul, int cp_ext, int n_id)
{
    memset(s, 0, sizeof(*s));
    s->tdd = tdd;
    s->n_rb_ul = n_rb_ul;
    s->cp_ext = cp_ext;
    s->n_symb = cp_ext ? 6 : 7;
    s->n_id = n_id;
    if (lte_pn_cache_init(&s->cache, cp_ext ? 120 : 140) < 0)
        return -1;
    const float a = (float)M_SQRT1_2;
    s->qpsk[0] = {-a, -a}; // phi = -3
    s->qpsk[1] = {a, -a};  // phi = -1
    s->qpsk[2] = {a, a};   // phi = 1
    s->qpsk[3] = {-a, a};  // phi = 3
    for (int i = 0; i < LTE_UL_RS_N_LONG; i++) {
        int n_rb = k_ul_sizes[i + 2];
        if (n_rb > n_rb_ul)
            break;
        int n_zc = lte_prev_prime(12 * n_rb);
        s->n_zc[i] = n_zc;
        s->twiddle[i] = tvk_new_array<CFloat>((size_t)n_zc);
        if (!s->twiddle[i])
            return -1;
        lte_twiddle_gen(s->twiddle[i], n_zc, n_zc, 1);
    }
    return 0;
}

void
lte_ul_rs_end(LteUlRsCtx *s)
{
    lte_pn_cache_end(&s->cache);
    for (int i = 0; i < LTE_UL_RS_N_LONG; i++) {
        tvk_free(s->twiddle[i]);
        s->twiddle[i] = NULL;
    }
}

void
gen_base_sequence_long(const LteUlRsCtx *s, CFloat *out, int n_rb, int u, int v)
{
    if (n_rb == 1 || n_rb == 2) {
        const int8_t *phi = n_rb == 1 ? k_phi12[u] : k_phi24[u];
        for (int n = 0; n < 12 * n_rb; n++)
            out[n] = s->qpsk[(phi[n] + 3) / 2];
        return;
    }
    int idx = lte_ul_size_index(n_rb) - 2;
    TVK_ASSERT(idx >= 0);
    TVK_ASSERT(s->twiddle[idx] != NULL);
    int n_zc = s->n_zc[idx];
    int b = (u + 1) * n_zc;
    int q = (b + 15) / 31;
    q = ((2 * b / 31) & 1) ? q - v : q + v;
    // x_q(m) for m < N_ZC, then cyclic extension to 12 n_rb.
    lte_zc_from_twiddle(out, n_zc, q, s->twiddle[idx]);
    for (int n = n_zc; n < 12 * n_rb; n++)
        out[n] = out[n - n_zc];
}

void
lte_ul_rs_get_uv(LteUlRsCtx *s, int *u, int *v, int n_s, int n_rb, int hopping, int f_ss_offset,
                 int delta_ss)
{
    int n_id = s->n_id;
    switch (hopping) {
    case 0:
        *u = (n_id + f_ss_offset) % 30;
        *v = 0;
        break;
    case 1:
        *u = (n_id + f_ss_offset + lte_get_pn_byte(&s->cache, (uint32_t)(n_id / 30), n_s)) % 30;
        *v = 0;
        break;
    case 2: {
        *u = (n_id + f_ss_offset) % 30;
        if (n_rb > 5) {
            uint32_t c_init = (uint32_t)(n_id / 30) * 32 + (uint32_t)((n_id + delta_ss) % 30);
            *v = (lte_get_pn_byte(&s->cache, c_init, n_s >> 3) >> (n_s & 7)) & 1;
        } else {
            *v = 0;
        }
        break;
    }
    default:
        TVK_ASSERT(hopping >= 0 && hopping <= 2);
    }
}

int
pusch_dmrs_get_cs(LteUlRsCtx *s, int n_s, int cs_field, int lambda, int n_symb, int cyclic_shift,
                  int delta_ss)
{
    TVK_ASSERT(cs_field >= 0 && cs_field < 8 && lambda >= 0 && lambda < 4);
    TVK_ASSERT(cyclic_shift >= 0 && cyclic_shift < 8);
    uint32_t c_init = (uint32_t)(s->n_id / 30) * 32 + (uint32_t)((s->n_id + delta_ss) % 30);
    int n_pn = lte_get_pn_byte(&s->cache, c_init, n_symb * n_s);
    return (k_n_dmrs1[cyclic_shift] + k_n_dmrs2[cs_field][lambda] + n_pn) % 12;
}

CFloat
pucch1_get_symbol(const uint8_t *bits, int format)
{
    switch (format) {
    case 0:
        return {1.0f, 0.0f};
    case 1:
        return bits[0] ? CFloat{-1.0f, 0.0f} : CFloat{1.0f, 0.0f};
    case 2: {
        static const CFloat k_1b[4] = {{1, 0}, {0, -1}, {0, 1}, {-1, 0}};
        return k_1b[(bits[0] << 1) | bits[1]];
    }
    default:
        TVK_ASSERT(format >= 0 && format <= 2);
        return {0.0f, 0.0f};
    }
}

void
get_pucch1_params(Pucch1Params *p, const LteUlRsCtx *s, const uint8_t *ncs_cell, int n_sf,
                  int n_pucch, int mirroring, int delta_shift, int n_rb_2, int n_cs_1)
{
    const int c = s->cp_ext ? 2 : 3;
    const int d = delta_shift;
    const int n1 = n_cs_1;
    const int n_symb = s->n_symb;
    int n_prime, m, np[2];
    bool mixed = n_pucch < c * n1 / d;
    if (mixed) {
        n_prime = n1;
        m = n_rb_2;
        np[0] = n_pucch;
    } else {
        n_prime = 12;
        int h = n_pucch - c * n1 / d;
        m = n_rb_2 + (n1 + 7) / 8 + h / (12 * c / d);
        np[0] = h % (12 * c / d);
    }
    TVK_ASSERT(m < s->n_rb_ul);
    if (mixed) {
        int h1 = (np[0] + (s->cp_ext ? 0 : 2)) % (c * n_prime / d);
        np[1] = h1 / c + (h1 % c) * n_prime / d;
    } else {
        np[1] = ((c * (np[0] + 1)) % (12 * c / d + 1)) - 1;
    }
    for (int slot = 0; slot < 2; slot++) {
        int t = np[slot] * d / n_prime;
        int n_oc = s->cp_ext ? 2 * t : t;
        TVK_ASSERT(n_oc >= 0 && n_oc <= 2);
        int par = mirroring ? (n_sf & 1) : slot;
        int n_prb = ((m + par) & 1) == 0 ? m / 2 : s->n_rb_ul - 1 - m / 2;
        TVK_ASSERT(n_prb >= 0 && n_prb < s->n_rb_ul);
        p->n_prb[slot] = n_prb;
        p->n_oc[slot] = n_oc;
        p->quot[slot] = t;
        p->s[slot] = (np[slot] & 1) ? CFloat{0.0f, 1.0f} : CFloat{1.0f, 0.0f};
        int a = s->cp_ext ? np[slot] * d + t : np[slot] * d + (n_oc % d);
        int n_s = 2 * n_sf + slot;
        for (int l = 0; l < n_symb; l++)
            p->n_cs[slot * n_symb + l] = (ncs_cell[n_s * n_symb + l] + a % n_prime) % 12;
    }
}

void
lte_pucch_ncs_cell_init(uint8_t *table, LteUlRsCtx *s)
{
    for (int i = 0; i < s->n_symb * 20; i++)
        table[i] = lte_get_pn_byte(&s->cache, (uint32_t)s->n_id, i);
}

void
lte_pucch3_cover_init(CFloat cover[5][5])
{
    for (int i = 0; i < 5; i++) {
        for (int k = 0; k < 5; k++) {
            double a = 2.0 * M_PI * ((i * k) % 5) / 5.0;
            cover[i][k] = {(float)cos(a), (float)sin(a)};
        }
    }
}

void
lte_pusch_rb_alloc_init(LtePuschRbAlloc *p, int tdd, int n_rb_ul, int n_id, int n_sb,
                        int hopping_mode, int n_rb_ho)
{
    TVK_ASSERT(n_sb >= 1 && n_sb <= 4);
    memset(p, 0, sizeof(*p));
    p->tdd = tdd;
    p->n_rb_ul = n_rb_ul;
    p->n_sb = n_sb;
    p->hopping_mode = hopping_mode;
    p->n_rb_ho = n_rb_ho;
    const int n_val = hopping_mode ? 20 : 10;
    uint8_t c[200];
    for (int k = 0; k < (tdd ? 4 : 1); k++) {
        lte_gen_pn_bits(c, n_val * 10, (uint32_t)(512 * k + n_id));
        int prev = 0;
        for (int i = 0; i < n_val; i++) {
            p->f_m[k][i] = (int8_t)c[10 * i];
            int f;
            if (n_sb == 1) {
                f = 0;
            } else if (n_sb == 2) {
                f = (prev + c[10 * i + 1]) % 2;
            } else {
                int sum = 0;
                for (int j = 0; j < 9; j++)
                    sum += c[10 * i + 1 + j] << j;
                f = (prev + sum % (n_sb - 1) + 1) % n_sb;
            }
            p->f_hop[k][i] = f;
            prev = f;
        }
    }
    if (n_sb == 1) {
        p->n_rb_sb = n_rb_ul;
    } else {
        int ho = n_rb_ho + (n_rb_ho & 1);
        int v = (n_rb_ul - ho) / n_sb;
        p->n_rb_sb = v > 0 ? v : 0;
    }
}
