// LTE layer-1 procedure tables: combinatorial index, aperiodic CQI modes,
// TTI-bundling HARQ tables, SIB1-BR, uplink bandwidth parameters, BL/CE
// validity patterns, UE categories and soft-buffer sizes, NB-IoT repetition
// indexes.
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/lte_l1.h"
#include "libltephy/lte_prach.h"

#include <stdint.h>
#include <string.h>

#define M_MAX LTE_COMB_M_MAX

namespace
{

// C(n, k) computed with the smaller of k and n - k; 0 when k > n.
uint64_t
binomial(int n, int k)
{
    if (k < 0 || n < 0 || k > n)
        return 0;
    if (n - k < k)
        k = n - k;
    if (k == 0)
        return 1;
    if (k == 1)
        return (uint64_t)n;
    uint64_t r = 1;
    for (int i = 1; i <= k; i++)
        r = r * (uint64_t)(n - k + i) / (uint64_t)i;
    return r;
}

int
ceil_log2_u64(uint64_t v)
{
    int b = 0;
    while (b < 64 && ((uint64_t)1 << b) < v)
        b++;
    return b;
}

} // namespace

// ---------------------------------------------------------------------------
// Combinatorial index
// ---------------------------------------------------------------------------

LteCombEnc *
lte_comb_enc_init(int n, int m)
{
    TVK_ASSERT(m >= 1 && m <= M_MAX);
    TVK_ASSERT(n >= 2);
    LteCombEnc *e = (LteCombEnc *)tvk_mallocz(sizeof(*e));
    if (!e)
        return nullptr;
    e->n = n;
    e->m = m;
    e->total = binomial(n, m);
    for (int t = 0; t < m - 1; t++) {
        e->tab[t] = (uint64_t *)tvk_malloc(sizeof(uint64_t) * (size_t)n);
        if (!e->tab[t]) {
            lte_comb_enc_end(e);
            return nullptr;
        }
        for (int j = 0; j < n; j++)
            e->tab[t][j] = binomial(j, t + 2);
    }
    return e;
}

uint64_t
lte_comb_enc(const LteCombEnc *e, const int *pos)
{
    uint64_t r = 0;
    const int m = e->m;
    for (int k = 0; k < m; k++) {
        const int j = e->n - pos[k] - 1;
        TVK_ASSERT(j >= 0 && j < e->n);
        r += m - k == 1 ? (uint64_t)j : e->tab[m - k - 2][j];
    }
    return r;
}

void
lte_comb_enc_end(LteCombEnc *e)
{
    if (!e)
        return;
    for (int t = 0; t < M_MAX - 1; t++)
        tvk_free(e->tab[t]);
    tvk_free(e);
}

// ---------------------------------------------------------------------------
// Aperiodic CQI modes
// ---------------------------------------------------------------------------

int
lte_ap_cqi_mode_allowed(int mode, int tm)
{
    if (tm > 7)
        return 1;
    if (tm == 4 || tm == 6)
        return mode == LTE_AP_CQI_RM12 || mode == LTE_AP_CQI_RM22 || mode == LTE_AP_CQI_RM31;
    if (tm == 5)
        return mode == LTE_AP_CQI_RM31;
    return mode == LTE_AP_CQI_RM20 || mode == LTE_AP_CQI_RM30;
}

// ---------------------------------------------------------------------------
// TTI bundling
// ---------------------------------------------------------------------------

const uint8_t tdd_hp_id_table_size_tti_bundling[7] = {70, 20, 0, 0, 0, 0, 120};

namespace
{
// Per UL/DL configuration (0, 1, 6), per subframe: the step to the next TTI
// inside a bundle, and from a bundle's last TTI to the same process's next
// bundle. 0 where never used.
const uint8_t tdd_bundle_next[7][10] = {
        {0, 0, 1, 1, 3, 0, 0, 1, 1, 3}, {0, 0, 1, 4, 0, 0, 0, 1, 4, 0}, {}, {}, {}, {},
        {0, 0, 1, 1, 3, 0, 0, 1, 4, 0},
};
const uint8_t tdd_bundle_restart[7][10] = {
        {0, 0, 17, 19, 19, 0, 0, 17, 19, 19}, {0, 0, 11, 14, 0, 0, 0, 11, 14, 0}, {}, {}, {}, {},
        {0, 0, 16, 19, 19, 0, 0, 17, 19, 0},
};
} // namespace

void
init_ul_harq_process_id_tti_bundling_table(uint8_t *table, int ul_hp_id_table_size, int harq_id,
                                           int first_tti, int tdd, int uldl_config, int k,
                                           int e_harq_pattern)
{
    TVK_ASSERT(first_tti < ul_hp_id_table_size);
    if (tdd) {
        TVK_ASSERT(uldl_config == 0 || uldl_config == 1 || uldl_config == 6);
        TVK_ASSERT(ul_hp_id_table_size == tdd_hp_id_table_size_tti_bundling[uldl_config]);
        TVK_ASSERT(type_2_subframe_table[uldl_config][first_tti % 10] == SF_TYPE_U);
    } else {
        TVK_ASSERT(ul_hp_id_table_size == (e_harq_pattern ? 12 : 16));
    }
    const int size = ul_hp_id_table_size;
    int d = first_tti;
    do {
        table[d] = (uint8_t)(harq_id | LTE_UL_HP_FIRST);
        for (int i = 0; i < 3; i++) {
            const int step = tdd ? tdd_bundle_next[uldl_config][d % 10] : 1;
            TVK_ASSERT(step > 0);
            d = (d + step) % size;
            table[d] = (uint8_t)harq_id;
        }
        const int restart =
                tdd ? tdd_bundle_restart[uldl_config][d % 10] : k + (e_harq_pattern ? 5 : 9);
        TVK_ASSERT(restart > 0);
        d = (d + restart) % size;
    } while (d != first_tti);
}

void
lte_ul_harq_tti_bundling_table_init(uint8_t *table, int size, int tdd, int uldl_config, int k)
{
    if (!tdd) {
        for (int p = 0; p < 4; p++)
            init_ul_harq_process_id_tti_bundling_table(table, size, p, 4 * p, 0, 0, k, 0);
        return;
    }
    static const int8_t first[7][3] = {{2, 8, 14}, {2, 12, -1}, {}, {}, {}, {}, {2, 8, 17}};
    TVK_ASSERT(uldl_config == 0 || uldl_config == 1 || uldl_config == 6);
    for (int p = 0; p < 3 && first[uldl_config][p] >= 0; p++)
        init_ul_harq_process_id_tti_bundling_table(table, size, p, first[uldl_config][p], 1,
                                                   uldl_config, k, 0);
}

// ---------------------------------------------------------------------------
// SIB1-BR
// ---------------------------------------------------------------------------

void
build_br_sib1_sf_table(LteBrSib1Table *t, uint8_t *nb, const LteDlBwParams *bw, int tdd, int pci,
                       int br_r_sib1)
{
    const int p = pci & 1;
    const int r = br_r_sib1;
    TVK_ASSERT(r >= 0 && r <= 2);
    int n = 1;
    for (int i = 0; i < 20; i++) {
        const int f = i / 10, s = i % 10;
        int mark;
        if (bw->n_rb_dl < 16)
            mark = tdd ? (s == 5 && f == 1) : (s == 4 && f == p);
        else if (!tdd)
            mark = r == 0   ? (s == 4 && f == p)
                   : r == 1 ? s == (p ? 9 : 4)
                            : (p ? (s == 0 || s == 9) : (s == 4 || s == 9));
        else
            mark = r == 0   ? (s == (p ? 0 : 5) && f == 1)
                   : r == 1 ? s == (p ? 0 : 5)
                            : (s == 0 || s == 5);
        t->sf[i] = (uint8_t)(mark ? n++ : 0);
    }
    TVK_ASSERT((n - 1) == (1 << br_r_sib1));

    const int m = bw->n_rb_dl <= 11 ? 1 : bw->n_rb_dl <= 50 ? 2 : 4;
    const int n_nb = bw->n_nb_usable;
    TVK_ASSERT(n_nb > 0);
    for (int i = 0; i < 4 << r; i++)
        nb[i] = bw->nb_usable[(pci + (i % m) * (n_nb / m)) % n_nb];
}

// ---------------------------------------------------------------------------
// Uplink bandwidth parameters
// ---------------------------------------------------------------------------

void
lte_ul_bw_params_init(LteUlBwParams *p, int n)
{
    TVK_ASSERT(n >= 6 && n <= 110);
    memset(p, 0, sizeof(*p));
    p->n_rb_ul = n;
    p->rbg_size = lte_rbg_size(n);
    const uint64_t riv_count = (uint64_t)n * (uint64_t)(n + 1) / 2;
    p->riv_bits = riv_count < 2 ? 0 : ceil_log2_u64(riv_count);
    p->n_ul_hop = n < 50 ? 1 : 2;
    p->hop_max_len = (1 << (p->riv_bits - p->n_ul_hop)) / n;
    const int rbg = (n + p->rbg_size - 1) / p->rbg_size;
    const int comb = ceil_log2_u64(binomial(rbg + 1, 4));
    p->ra_bits = p->riv_bits > comb ? p->riv_bits : comb;
    p->n_nb = n / 6;
    p->nb_index_bits = p->n_nb < 2 ? 0 : ceil_log2_u64((uint64_t)p->n_nb);
    for (int i = 0; i < p->n_nb; i++)
        p->nb_first_prb[i] =
                (uint8_t)(n / 2 - 3 * p->n_nb + 6 * i + ((n & 1) && 2 * i >= p->n_nb ? 1 : 0));
}

// ---------------------------------------------------------------------------
// Subframe validity patterns
// ---------------------------------------------------------------------------

#define LTE_SF_WRAP 10240

void
lte_sf_pattern_init(LteSfPattern *p)
{
    int c = 0;
    for (int i = 0; i < 40; i++) {
        p->rank[i] = (uint8_t)c;
        if (p->valid[i])
            p->pos[c++] = (uint8_t)i;
    }
    p->count = (uint8_t)c;
    for (int i = 0; i < c; i++)
        p->pos[c + i] = (uint8_t)(p->pos[i] + 40);
}

static bool
has_pattern(const LteSfPattern *p)
{
    return p && p->enabled;
}

int
lte_sf_is_valid(const LteSfPattern *p, int sf)
{
    return has_pattern(p) ? p->valid[sf % 40] != 0 : 1;
}

int
lte_sf_add_valid(const LteSfPattern *p, int sf, int n)
{
    if (!has_pattern(p))
        return ((sf + n) % LTE_SF_WRAP + LTE_SF_WRAP) % LTE_SF_WRAP;
    const int L = p->count;
    TVK_ASSERT(L > 0);
    if (n >= 0) {
        if (n >= L) {
            sf = (sf + n / L * 40) % LTE_SF_WRAP;
            n %= L;
        }
        const int base = sf / 40 * 40;
        return (base + p->pos[p->rank[sf % 40] + n]) % LTE_SF_WRAP;
    }
    int np = -n;
    if (np >= L) {
        sf -= np / L * 40;
        if (sf < 0)
            sf += LTE_SF_WRAP;
        np %= L;
    }
    const int base = sf / 40 * 40;
    const int k = p->rank[sf % 40] - np;
    if (k >= 0)
        return base + p->pos[k];
    const int prev = base == 0 ? LTE_SF_WRAP - 40 : base - 40;
    return prev + p->pos[k + L];
}

int
diff_blce_sf_br_no_wrap(const LteSfPattern *p, int a, int b)
{
    if (a == b)
        return 0;
    const int diff_abs = a - b;
    TVK_ASSERT(diff_abs >= 0);
    if (!has_pattern(p))
        return diff_abs;
    const int diff_blce_sf = p->rank[a % 40] + (a / 40 - b / 40) * p->count - p->rank[b % 40];
    TVK_ASSERT(diff_blce_sf >= 0);
    return diff_blce_sf;
}

// ---------------------------------------------------------------------------
// Small rules
// ---------------------------------------------------------------------------

int
lte_epdcch_sf_class(int dwpts, int mode, int excl)
{
    if (dwpts < 4 || excl)
        return 0;
    if (mode == 1)
        return 1;
    return dwpts > 10;
}

int
lte_narrowband_prb(int first_prb, int n_rb_dl, int c, int flag)
{
    if (!flag)
        return first_prb + c;
    TVK_ASSERT(c >= 0 && c < 6);
    // Offsets below and above the band centre.
    static const int8_t offset[2][3] = {{2, 4, 2}, {2, 0, 2}};
    const int side = first_prb < n_rb_dl / 2 ? 0 : 1;
    return first_prb + offset[side][c / 2];
}

float
lte_get_bw_mhz(int n_rb)
{
    switch (n_rb) {
    case 6:
        return 1.4f;
    case 15:
        return 3.0f;
    case 25:
        return 5.0f;
    case 50:
        return 10.0f;
    case 75:
        return 15.0f;
    case 100:
        return 20.0f;
    default:
        return 0.0f;
    }
}

// ---------------------------------------------------------------------------
// UE categories
// ---------------------------------------------------------------------------

// TS 36.306 Table 4.1-1: the largest DL-SCH transport block received within
// a TTI (bytes = bits / 8; the largest of the listed layer and modulation
// cases), the total soft channel bits and the layers. Categories 0, 15, 16
// and 19..26 and the transport blocks of 13, 14 and 17 are not held here (0):
// the soft-buffer rule reads N_soft only through the ue-Category (1..5),
// v1020 (6..8) and v11a0 (11, 12) slots and DL category 14.
const LteUeCategoryParams lte_ue_category_table[LTE_UE_CAT_MAX + 1] = {
        {0, 0, 1},            // 0
        {1287, 250368, 1},    // 1: 10296 bits
        {6378, 1237248, 2},   // 2: 51024
        {9422, 1237248, 2},   // 3: 75376
        {9422, 1827072, 2},   // 4: 75376
        {18722, 3667200, 4},  // 5: 149776
        {18722, 3654144, 4},  // 6: 149776 (4 layers)
        {18722, 3654144, 4},  // 7
        {37482, 35982720, 8}, // 8: 299856
        {18722, 5481216, 4},  // 9: 149776 (4 layers)
        {18722, 5481216, 4},  // 10
        {24477, 7308288, 4},  // 11: 195816 (4 layers, 256QAM)
        {24477, 7308288, 4},  // 12
        {0, 3654144, 4},      // 13
        {0, 47431680, 8},     // 14
        {0, 0, 0},            // 15
        {0, 0, 0},            // 16
        {0, 303562752, 8},    // 17
        {48957, 14616576, 8}, // 18: 391656 (8 layers, 256QAM)
        {0, 0, 0},            // 19
        {0, 0, 0},            // 20
        {0, 0, 0},            // 21
        {0, 0, 0},            // 22
        {0, 0, 0},            // 23
        {0, 0, 0},            // 24
        {0, 0, 0},            // 25
        {0, 0, 0},            // 26
};

void
lte_set_rrc_ue_category(LteUeCategoryInfo *c, int dl, int ul)
{
    TVK_ASSERT(dl >= LTE_UE_CAT_M1 && dl <= LTE_UE_CAT_MAX);
    TVK_ASSERT(ul >= LTE_UE_CAT_M1 && ul <= LTE_UE_CAT_MAX);
    int8_t *s = c->slot;
    memset(s, (uint8_t)LTE_UE_CAT_ABSENT, LTE_UE_CAT_SLOT_COUNT);
    if (dl == LTE_UE_CAT_M1) {
        const int ue_category_ul = ul;
        TVK_ASSERT(ue_category_ul == LTE_UE_CAT_M1);
        s[LTE_UE_CAT_SLOT_CATEGORY] = 1;
        s[LTE_UE_CAT_SLOT_DL_17_19] = LTE_UE_CAT_M1;
        s[LTE_UE_CAT_SLOT_UL_14_15] = LTE_UE_CAT_M1;
        return;
    }

    // The 6/7, 9/10, 11/12 choice of the newer DL categories.
    const bool ul_high = ul == 7 || ul == 13 || (ul >= 18 && ul <= 26) || (dl >= 18 && ul == 15);
    auto set_legacy = [&](int base, int v1020, int v1170, int v11a0) {
        s[LTE_UE_CAT_SLOT_CATEGORY] = (int8_t)base;
        if (v1020)
            s[LTE_UE_CAT_SLOT_V1020] = (int8_t)v1020;
        if (v1170)
            s[LTE_UE_CAT_SLOT_V1170] = (int8_t)v1170;
        if (v11a0)
            s[LTE_UE_CAT_SLOT_V11A0] = (int8_t)v11a0;
    };
    switch (dl) {
    case 0:
        set_legacy(1, 0, 0, 0);
        break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        set_legacy(dl, 0, 0, 0);
        break;
    case 6:
    case 7:
        set_legacy(4, dl, 0, 0);
        break;
    case 8:
    case 14:
        set_legacy(5, 8, 0, 0);
        break;
    case 9:
        set_legacy(4, 6, 9, 0);
        break;
    case 10:
        set_legacy(4, 7, 10, 0);
        break;
    case 11:
        set_legacy(4, 6, 9, 11);
        break;
    case 12:
        set_legacy(4, 7, 10, 12);
        break;
    case 13:
        if (ul == 7 || ul == 13)
            set_legacy(4, 7, 10, 0);
        else
            set_legacy(4, 6, 9, 0);
        break;
    case 17:
        set_legacy(5, 8, 0, 0);
        s[LTE_UE_CAT_SLOT_DL_V1260] = 16;
        s[LTE_UE_CAT_SLOT_DL_17_19] = 17;
        break;
    default: // 15, 16, 18..26
        if (dl >= 22)
            set_legacy(4, 7, 10, 12);
        else if (ul_high)
            set_legacy(4, 7, 10, 12);
        else
            set_legacy(4, 6, 9, 11);
        if (dl == 15 || dl == 16) {
            s[LTE_UE_CAT_SLOT_DL_V1260] = (int8_t)dl;
            break;
        }
        s[LTE_UE_CAT_SLOT_DL_V1260] = 16;
        if (dl == 18 || dl == 19 || dl == 21)
            s[LTE_UE_CAT_SLOT_DL_17_19] = (int8_t)(dl == 21 ? 18 : dl);
        else
            s[LTE_UE_CAT_SLOT_DL_17_19] = 19;
        if (dl >= 20 && dl != 21)
            s[LTE_UE_CAT_SLOT_DL_20] = 20;
        if (dl >= 22)
            s[LTE_UE_CAT_SLOT_DL_22_26] = (int8_t)dl;
        break;
    }

    // Uplink slots.
    int ul_r12 = LTE_UE_CAT_ABSENT;
    if (ul <= 15)
        ul_r12 = ul;
    else if (ul == 16)
        ul_r12 = 5;
    else if (ul == 17 || ul == 19)
        ul_r12 = 8;
    else
        ul_r12 = 13;
    if (ul == 19)
        s[LTE_UE_CAT_SLOT_UL_14_15] = 14;
    else if (ul >= 20)
        s[LTE_UE_CAT_SLOT_UL_14_15] = 15;
    if (ul >= 16)
        s[LTE_UE_CAT_SLOT_UL_V1430] = (int8_t)(ul <= 21 ? ul : 20);
    if (ul >= 22)
        s[LTE_UE_CAT_SLOT_UL_V1530] = (int8_t)ul;

    int dl_r12 = LTE_UE_CAT_ABSENT;
    if (dl <= 14) {
        dl_r12 = dl;
        if (dl >= 1 && dl <= 12 && ul_r12 == dl) {
            dl_r12 = LTE_UE_CAT_ABSENT;
            ul_r12 = LTE_UE_CAT_ABSENT;
        }
    } else if (ul == 5 || ul == 16) {
        dl_r12 = 11;
    } else if (ul == 13 || ul == 18 || ul >= 20) {
        dl_r12 = 12;
    }
    s[LTE_UE_CAT_SLOT_DL_R12] = (int8_t)dl_r12;
    s[LTE_UE_CAT_SLOT_UL_R12] = (int8_t)ul_r12;
}

static int64_t
n_soft_of(int cat)
{
    return cat >= 0 && cat <= LTE_UE_CAT_MAX ? lte_ue_category_table[cat].n_soft : 0;
}

int
lte_soft_buffer_size(const LteUeCategoryInfo *c, int k_mimo, int m_dl_harq, int sel1, int sel2,
                     int max_layers, int ue_layers, int tm)
{
    const int8_t *s = c->slot;
    if (s[LTE_UE_CAT_SLOT_DL_17_19] == LTE_UE_CAT_M1 || s[LTE_UE_CAT_SLOT_DL_R12] == 0)
        return 0;
    int64_t n_soft;
    int k_c = 1;
    if (sel1 && s[LTE_UE_CAT_SLOT_V11A0] != LTE_UE_CAT_ABSENT)
        n_soft = n_soft_of(s[LTE_UE_CAT_SLOT_V11A0]);
    else if (s[LTE_UE_CAT_SLOT_DL_R12] == 14 && (sel1 || sel2))
        n_soft = 47431680;
    else if (s[LTE_UE_CAT_SLOT_V1020] != LTE_UE_CAT_ABSENT &&
             (tm == 9 || tm == 10 || ((tm == 3 || tm == 4) && max_layers == 4)))
        n_soft = n_soft_of(s[LTE_UE_CAT_SLOT_V1020]);
    else
        n_soft = n_soft_of(s[LTE_UE_CAT_SLOT_CATEGORY]);

    switch (n_soft) {
    case 14616576:
        if (sel1) {
            n_soft = 29233152;
            k_c = 3;
        } else {
            k_c = 2;
        }
        break;
    case 19488768:
        if (sel2) {
            n_soft = 97443840;
            k_c = 8;
        } else if (sel1) {
            k_c = 2;
        } else {
            n_soft = 58466304;
            k_c = 8;
        }
        break;
    case 35982720:
    case 47431680:
        k_c = 5;
        break;
    case 303562752:
        k_c = 32;
        break;
    case 7308288:
        if (sel1) {
            if (ue_layers >= 3)
                n_soft = 14616576;
            k_c = 3;
        } else if (sel2) {
            n_soft = 36541440;
            k_c = ue_layers < 3 ? 12 : 6;
        }
        break;
    case 3654144:
        if (ue_layers < 3)
            k_c = 2;
        break;
    default:
        break;
    }
    const int m = m_dl_harq < 8 ? m_dl_harq : 8;
    const int64_t div = (int64_t)k_mimo * m * k_c;
    TVK_ASSERT(div > 0);
    return (int)(n_soft / div);
}

// ---------------------------------------------------------------------------
// NB-IoT repetition indexes
// ---------------------------------------------------------------------------

void
nb_npusch_slot_index(int *slot, int *ru, int *rep, int tones_idx, int n_ru, int repetitions,
                     int rep_mode, int fmt, int e)
{
    TVK_ASSERT(tones_idx >= 0 && tones_idx <= 3);
    TVK_ASSERT(n_ru >= 1);
    int s = 16 >> tones_idx;
    if (fmt == 1)
        s /= 4;
    TVK_ASSERT(s >= 2);
    int m = 1;
    if (tones_idx != 0) {
        m = (repetitions + 1) / 2;
        if (m > 4)
            m = 4;
        if (m < 1)
            m = 1;
    }
    int u_ru, u_slot, u_rep;
    if (rep_mode) {
        const int u = s / 2 * m;
        u_ru = e / u;
        const int r = e % u;
        u_slot = 2 * (r / m);
        u_rep = r % m;
    } else {
        u_ru = e / (2 * s);
        u_slot = e % (2 * s) / 2;
        u_rep = 0;
    }
    u_rep += m * (u_ru / n_ru);
    u_ru %= n_ru;
    *slot = u_slot;
    *ru = u_ru;
    *rep = u_rep;
}

void
nb_dl_rep_index(int *sf_idx, int *rep_idx, int n_sf, int r, int remaining)
{
    TVK_ASSERT(n_sf >= 1 && r >= 1);
    if (r == 1) {
        *sf_idx = n_sf - remaining;
        *rep_idx = 0;
        return;
    }
    const int r4 = r < 4 ? r : 4;
    const int x = n_sf * r - remaining;
    *sf_idx = x / r4 % n_sf;
    *rep_idx = x % r4 + 4 * (x / r4 / n_sf);
}
