// NR layer-1 tables and helpers (TS 38.211, 38.212, 38.213, 38.214).
#include "common/band.h"
#include "enb/nr_cell/nr_l1.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/lte_prach.h"
#include "libltephy/nr_codebook.h"
#include "libltephy/nr_seq.h"

#include <stdio.h>
#include <string.h>

extern "C" {
const uint8_t nr_pucch_max_code_rate_x100[7] = {8, 15, 25, 35, 45, 60, 80};
const uint8_t nr_tdd_period_eighth_ms[10] = {4, 5, 8, 10, 16, 20, 40, 80, 24, 32};
}

static int
floor_log2(int64_t x)
{
    int n = -1;
    while (x > 0) {
        x >>= 1;
        n++;
    }
    return n;
}

static int64_t
div_ceil(int64_t a, int64_t b)
{
    return (a + b - 1) / b;
}

/* ---- Transport blocks ---- */

int
nr_get_tb_len2(int *is_bg2, int *total_len, int64_t n_info_scaled, int scale_shift, int r)
{
    const int64_t n_info = n_info_scaled >> scale_shift;
    int64_t tbs;
    int total;
    if (n_info_scaled <= ((int64_t)3824 << scale_shift)) {
        int64_t np = 24;
        if (n_info > 0) {
            int n = floor_log2(n_info) - 6;
            if (n < 3)
                n = 3;
            np = (n_info >> n) << n;
            if (np < 24)
                np = 24;
        }
        int i = 0;
        while (i < NR_TBS_TABLE_LEN - 1 && nr_tbs_table[i] < np)
            i++;
        tbs = nr_tbs_table[i];
        total = (int)(tbs / 8 + 2);
    } else {
        const int n = floor_log2(n_info - 24) - 5;
        // round((N_info - 24) / 2^n), halves up
        int64_t np = ((n_info - 24 + ((int64_t)1 << (n - 1))) >> n) << n;
        if (np < 3840)
            np = 3840;
        int64_t c;
        if (r <= 512)
            c = div_ceil(np + 24, 3816);
        else if (np > 8424)
            c = div_ceil(np + 24, 8424);
        else
            c = 1;
        tbs = 8 * c * div_ceil(np + 24, 8 * c) - 24;
        total = (int)(tbs / 8 + 3 + (c > 1 ? 3 * c : 0));
    }
    if (is_bg2)
        *is_bg2 = r <= 512 || tbs <= 292 || (tbs <= 3824 && r <= 1372);
    if (total_len)
        *total_len = total;
    return (int)(tbs / 8);
}

int
nr_get_tb_len(int *is_bg2, int64_t n_info, int scale_shift, int r)
{
    return nr_get_tb_len2(is_bg2, nullptr, n_info, scale_shift, r);
}

int
nr_get_tb_len_lbrm(int qm, int n_layers, int n_prb)
{
    static const int16_t steps[6] = {32, 66, 107, 135, 162, 217};
    int n = 273;
    if (n_prb < 33) {
        n = 32;
    } else {
        for (int i = 1; i < 6; i++)
            if (n_prb <= steps[i]) {
                n = steps[i];
                break;
            }
    }
    int bg2;
    return 8 * nr_get_tb_len2(&bg2, nullptr, (int64_t)qm * n_layers * n * 295776, 11, 1896);
}

int
nr_get_n_re_per_prb(int start_symb, int n_symb, int mapping_type_b, int type_a_pos, int add_pos,
                    int dmrs_len, int dmrs_type_idx, int cdm_groups, int is_pusch, int dmrs_no_data,
                    int freq_hopping)
{
    int s[4];
    const int n_pos = nr_get_dmrs_pos(s, start_symb, n_symb, mapping_type_b, type_a_pos, add_pos,
                                      dmrs_len, is_pusch, 0, freq_hopping);
    const int per_symb = dmrs_no_data ? 12 : (3 - dmrs_type_idx) * 2 * cdm_groups;
    return 12 * n_symb - n_pos * dmrs_len * per_symb;
}

void
nr_get_pusch_data_re(int start_symb, int n_symb, int mapping_type_b, int type_a_pos, int add_pos,
                     int dmrs_len, int freq_hopping, int *n_all, int *n_after_dmrs)
{
    int s[4];
    const int n_pos = nr_get_dmrs_pos(s, start_symb, n_symb, mapping_type_b, type_a_pos, add_pos,
                                      dmrs_len, 1, 0, freq_hopping);
    *n_all = (n_symb - dmrs_len * n_pos) * 12;
    *n_after_dmrs = (start_symb + n_symb - s[0] - dmrs_len * n_pos) * 12;
}

int
nr_get_pusch_mcs_table(int mcs_table, int transform_precoding)
{
    static const uint8_t tp_map[3] = {NR_MCS_TABLE_TP_64QAM, NR_MCS_TABLE_256QAM,
                                      NR_MCS_TABLE_TP_64QAM_LOW_SE};
    if (!transform_precoding || mcs_table < 0 || mcs_table > 2)
        return mcs_table;
    return tp_map[mcs_table];
}

/* ---- PUCCH sizing ---- */

int
nr_pucch_get_n_re_per_prb(int format, int n_symb, int add_dmrs, int hopping, int sf)
{
    int n_dmrs;
    if (n_symb == 4 && !hopping)
        n_dmrs = 1;
    else if (n_symb > 9 && add_dmrs)
        n_dmrs = 4;
    else
        n_dmrs = 2;
    int n = 12 * (n_symb - n_dmrs);
    if (format == 4 && sf > 0)
        n /= sf;
    return n;
}

static int
uci_bits_with_crc(int n_bits)
{
    return n_bits < 12 ? n_bits : n_bits < 20 ? n_bits + 6 : n_bits + 11;
}

static int
pucch_re_per_prb(int format, int n_symb, int add_dmrs, int hopping, int sf)
{
    return format == 2 ? 8 * n_symb
                       : nr_pucch_get_n_re_per_prb(format, n_symb, add_dmrs, hopping, sf);
}

int
nr_pucch_get_n_prb(int format, int max_code_rate, int max_prb, int n_symb, int add_dmrs,
                   int hopping, int pi2bpsk, int n_bits)
{
    if (max_prb <= 1)
        return 1;
    const int bits = uci_bits_with_crc(n_bits);
    const int re = pucch_re_per_prb(format, n_symb, add_dmrs, hopping, 1);
    const int qm = pi2bpsk ? 1 : 2;
    const int64_t den = (int64_t)re * nr_pucch_max_code_rate_x100[max_code_rate] * qm;
    int n = den > 0 ? (int)div_ceil((int64_t)bits * 100, den) : max_prb;
    if (n < 1)
        n = 1;
    if (n > max_prb)
        n = max_prb;
    if (format == 3)
        while (n < max_prb && nr_get_dft_size_idx(n) < 0)
            n++;
    return n;
}

int
nr_pucch_uci_fits(int format, int max_code_rate, int n_prb, int n_symb, int add_dmrs, int hopping,
                  int pi2bpsk, int sf, int n_bits)
{
    const int re = pucch_re_per_prb(format, n_symb, add_dmrs, hopping, sf);
    const int qm = pi2bpsk ? 1 : 2;
    return (int64_t)n_prb * re * qm * nr_pucch_max_code_rate_x100[max_code_rate] >=
           (int64_t)uci_bits_with_crc(n_bits) * 100;
}

/* ---- Bandwidth, raster, SSB ---- */

static const uint8_t fr1_bw[16] = {3, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 60, 70, 80, 90, 100};
static const uint16_t fr1_max_rb[3][16] = {
        {15, 25, 52, 79, 106, 133, 160, 188, 216, 242, 270, 0, 0, 0, 0, 0},
        {0, 11, 24, 38, 51, 65, 78, 92, 106, 119, 133, 162, 189, 217, 245, 273},
        {0, 0, 11, 18, 24, 31, 38, 44, 51, 58, 65, 79, 93, 107, 121, 135},
};
static const uint16_t fr2_bw[4] = {50, 100, 200, 400};
static const uint16_t fr2_max_rb[2][4] = {{66, 132, 264, 0}, {32, 66, 132, 264}};

int
nr_get_bw_mhz(int n_rb, int mu, int is_fr2)
{
    if (!is_fr2) {
        if (mu < 0 || mu > 2)
            return 0;
        for (int i = 0; i < 16; i++)
            if (fr1_max_rb[mu][i] >= n_rb)
                return fr1_bw[i];
        return 0;
    }
    if (mu < 2 || mu > 3)
        return 0;
    for (int i = 0; i < 4; i++)
        if (fr2_max_rb[mu - 2][i] >= n_rb)
            return fr2_bw[i];
    return 0;
}

int
nr_get_max_n_rb(int bw_mhz, int mu, int is_fr2)
{
    if (!is_fr2) {
        if (mu < 0 || mu > 2)
            return 0;
        for (int i = 0; i < 16; i++)
            if (fr1_bw[i] == bw_mhz)
                return fr1_max_rb[mu][i];
        return 0;
    }
    if (mu < 2 || mu > 3)
        return 0;
    for (int i = 0; i < 4; i++)
        if (fr2_bw[i] == bw_mhz)
            return fr2_max_rb[mu - 2][i];
    return 0;
}

int
nr_get_channel_raster(int band, int enhanced_channel_raster)
{
    NrBand b;
    if (nr_band_get_info(&b, band) < 0)
        return 0;
    switch (b.raster) {
    case NR_RASTER_100:
        return 100000;
    case NR_RASTER_15:
    case NR_RASTER_15_30:
        return 15000;
    case NR_RASTER_15_30_100:
        return 5000;
    case NR_RASTER_60_120:
        return 60000;
    case NR_RASTER_100_ENHANCED:
        return enhanced_channel_raster ? 10000 : 100000;
    default:
        TVK_ASSERT(b.raster <= NR_RASTER_100_ENHANCED);
        return 0;
    }
}

int
nr_get_gscn_step(int band, int ssb_mu, int mu, int n_rb)
{
    NrBand b;
    if (nr_band_get_info(&b, band) < 0)
        return 1;
    if (b.flags & NR_BAND_FLAG_GSCN_STEP_3)
        return 3;
    if (b.flags & NR_BAND_FLAG_GSCN_STEP_7)
        return 7;
    if ((b.flags & NR_BAND_FLAG_GSCN_STEP_16) &&
        !((b.flags & NR_BAND_FLAG_MIN_BW_40) &&
          nr_get_bw_mhz(n_rb, mu, nr_band_is_fr2(band)) <= 39))
        return 16;
    if (b.flags & NR_BAND_FLAG_GSCN_STEP_SCS)
        return ssb_mu >= 3 ? 12 << (ssb_mu - 3) : 12 >> (3 - ssb_mu);
    if (ssb_mu == 4)
        return 2;
    return 1;
}

int
nr_get_ssb_l_max(int64_t freq, int ssb_mu, int unpaired, int case_c)
{
    if (freq > 3000000000LL)
        return ssb_mu <= 1 ? 8 : 64;
    if (freq >= 1880000000LL)
        return unpaired && case_c && ssb_mu == 1 ? 8 : 4;
    return 4;
}

/* ---- DCI field widths ---- */

int
nr_get_dci_0_1_n_precoding_bits(int n_ports, int transform_precoding, int max_rank, int subset,
                                int full_power)
{
    TVK_ASSERT(n_ports == 1 || n_ports == 2 || n_ports == 4);
    if (n_ports == 1)
        return 0;
    const int rank1 = transform_precoding || max_rank == 1;
    const int fp1 = full_power == 2;
    // Columns: non-coherent, partial, fully (subset 2, 1, 0).
    int col[3];
    if (n_ports == 2) {
        if (rank1 && !fp1) {
            col[0] = 1;
            col[1] = col[2] = 3;
        } else if (rank1) {
            col[0] = col[1] = col[2] = 2;
        } else {
            col[0] = 2;
            col[1] = col[2] = 4;
        }
    } else if (rank1 && !fp1) {
        col[0] = 2;
        col[1] = 4;
        col[2] = 5;
    } else if (rank1) {
        col[0] = 3;
        col[1] = col[2] = 4;
    } else if (!fp1) {
        col[0] = 4;
        col[1] = 5;
        col[2] = 6;
    } else {
        col[0] = 4;
        col[1] = col[2] = max_rank == 2 ? 5 : 6;
    }
    return col[subset == 2 ? 0 : subset == 1 ? 1 : 2];
}

int
nr_get_dci_0_1_n_antenna_ports_bits(int dmrs_type2, int max_len, int transform_precoding)
{
    if (transform_precoding)
        return max_len == 2 ? 4 : 2;
    if (!dmrs_type2)
        return max_len == 2 ? 4 : 3;
    return max_len == 2 ? 5 : 4;
}

int
nr_get_dci_1_1_n_antenna_ports_bits(int dmrs_type2, int max_len)
{
    if (!dmrs_type2)
        return max_len == 2 ? 5 : 4;
    return max_len == 2 ? 6 : 5;
}

static const NrUlPrecodeEntry ul_pi_2_r1[] = {{1, 2, 0}, {1, 4, 1}, {0, 0, 0}};
static const NrUlPrecodeEntry ul_pi_2_r1_fp[] = {{1, 3, 0}, {0, 0, 0}};
static const NrUlPrecodeEntry ul_pi_2_r2[] = {
        {1, 2, 0}, {2, 1, 0}, {1, 4, 1}, {2, 2, 0}, {0, 0, 0}};
static const NrUlPrecodeEntry ul_pi_2_r2_fp[] = {{1, 2, 0}, {2, 1, 0}, {1, 1, 0}, {0, 0, 0}};
static const NrUlPrecodeEntry ul_pi_4_r1[] = {{1, 4, 0}, {1, 8, 1}, {1, 16, 1}, {0, 0, 0}};
static const NrUlPrecodeEntry ul_pi_4_r1_fp[] = {
        {1, 4, 0}, {1, 1, 26}, {1, 9, 9}, {1, 2, 28}, {0, 0, 0}};
static const NrUlPrecodeEntry ul_pi_4_rn[] = {
        {1, 4, 0}, {2, 6, 0},  {3, 1, 0}, {4, 1, 0}, {1, 8, 1}, {2, 8, 0}, {3, 2, 0},
        {4, 2, 0}, {1, 16, 1}, {2, 8, 0}, {3, 4, 0}, {4, 2, 0}, {0, 0, 0}};
static const NrUlPrecodeEntry ul_pi_4_r2_fp[] = {{1, 4, 0}, {2, 6, 0},  {1, 1, 26}, {2, 1, 0},
                                                 {1, 9, 9}, {1, 2, 28}, {2, 7, 0},  {0, 0, 0}};
static const NrUlPrecodeEntry ul_pi_4_r34_fp[] = {
        {1, 4, 0}, {2, 6, 0},  {3, 1, 0}, {4, 1, 0}, {1, 1, 26}, {2, 1, 0}, {3, 1, 0},
        {1, 9, 9}, {1, 2, 28}, {2, 7, 0}, {3, 1, 0}, {4, 2, 0},  {0, 0, 0}};

extern "C" {
const NrUlPrecodeEntry *const nr_ul_precode_info_lists[NR_UL_PRECODE_N_LISTS] = {
        ul_pi_2_r1,    ul_pi_2_r1_fp, ul_pi_2_r2,    ul_pi_2_r2_fp,  ul_pi_4_r1,
        ul_pi_4_r1_fp, ul_pi_4_rn,    ul_pi_4_r2_fp, ul_pi_4_r34_fp,
};
}

const NrUlPrecodeEntry *
nr_get_ul_precode_info_table(int n_ports, int transform_precoding, int max_rank, int full_power)
{
    TVK_ASSERT(n_ports == 2 || n_ports == 4);
    const int rank1 = transform_precoding || max_rank == 1;
    const int fp1 = full_power == 2;
    int i;
    if (n_ports == 2)
        i = rank1 ? (fp1 ? 1 : 0) : (fp1 ? 3 : 2);
    else
        i = rank1 ? (fp1 ? 5 : 4) : !fp1 ? 6 : max_rank == 2 ? 7 : 8;
    return nr_ul_precode_info_lists[i];
}

/* ---- PDCCH, CSI, SRS ---- */

void
nr_pdcch_hash_sequence(int32_t *out, int count, int p_mod3, int rnti)
{
    static const uint32_t a_p[3] = {39827, 39829, 39839};
    uint32_t y = (uint32_t)rnti;
    for (int i = 0; i < count; i++) {
        y = (a_p[p_mod3] * y) % 65537;
        out[i] = (int32_t)y;
    }
}

int
nr_csi_report_has_pmi(int report_quantity)
{
    return report_quantity == 1 || report_quantity == 2 || report_quantity == 3 ||
           report_quantity == 7;
}

static int
ceil_log2(int x)
{
    int w = 0;
    while ((1 << w) < x)
        w++;
    return w;
}

int
nr_csi_check_codebook(const NrCsiCodebookConfig *cb, int report_quantity, int n_ports, int *ri_bits,
                      int *pmi_bits, char *msg, size_t msg_size)
{
    if (n_ports < 2) {
        snprintf(msg, msg_size, "Incorrect number of CSI ports");
        return -1;
    }
    const int cb_ports = 2 * cb->n1 * cb->n2;
    const int config = nr_csi_get_config_index(cb->n1, cb->n2);
    if (cb_ports != n_ports || config < 0) {
        snprintf(msg, msg_size,
                 "Inconsistent number of antenna port in codebook (%d) and in CSI-RS (%d)",
                 cb_ports, n_ports);
        return -1;
    }
    const int max_rank = n_ports < 8 ? n_ports : 8;
    const unsigned ri = cb->ri_restriction & ((1u << max_rank) - 1);
    if (!ri) {
        snprintf(msg, msg_size, "zero or inconsistent ri-restriction");
        return -1;
    }
    const int n_ranks = __builtin_popcount(ri);
    *ri_bits = n_ranks == 1 ? 0 : ceil_log2(n_ranks);
    const int mode = cb->mode == 2 ? 2 : 1;
    int best = 0;
    for (int v = 1; v <= max_rank; v++) {
        if (!((ri >> (v - 1)) & 1))
            continue;
        const NrCsiCodebookParams *p = nr_csi_codebook_params(v, config, mode);
        int bits = p->i1_width;
        if (report_quantity != 2 && report_quantity != 3) {
            bits += p->i2_width;
            if (report_quantity == 7 && v > 1)
                bits += ceil_log2(v);
        }
        if (bits > best)
            best = bits;
    }
    *pmi_bits = best;
    return 0;
}

int
nr_srs_get_freq_pos(int *m_srs, const NrSrsResource *r, int n_srs)
{
    const uint16_t(*row)[2] = nr_srs_bw_config[r->c_srs];
    *m_srs = row[r->b_srs][0];
    int start = r->freq_offset;
    for (int b = 1; b <= r->b_srs; b++) {
        const int nb = row[b][1], mb = row[b][0];
        int f = 0;
        if (b > r->b_hop) {
            int p = 1;
            for (int bb = r->b_hop + 1; bb <= b - 1; bb++)
                p *= row[bb][1];
            if (nb & 1) {
                f = (nb / 2) * (n_srs / p);
            } else {
                const int t = n_srs % (nb * p);
                f = (nb / 2) * (t / p) + t / (2 * p);
            }
        }
        const int nb_idx = (4 * r->n_rrc / mb + f) % nb;
        start += mb * nb_idx;
    }
    return start;
}

/* ---- Resource allocation ---- */

int
nr_rbg_config_init(NrRbgConfig *c, int bwp_start, int bwp_size, int rbg_config2, int *last_size)
{
    int p = bwp_size < 37 ? 2 : bwp_size < 73 ? 4 : bwp_size < 145 ? 8 : 16;
    if (rbg_config2)
        p = p * 2 > 16 ? 16 : p * 2;
    const int off = bwp_start % p;
    c->bwp_start = (uint16_t)bwp_start;
    c->bwp_end = (uint16_t)(bwp_start + bwp_size);
    c->rbg_size = (uint8_t)p;
    c->rbg_count = (uint8_t)div_ceil(bwp_size + off, p);
    c->rbg_start = (uint16_t)(bwp_start - off);
    if (last_size)
        *last_size = (bwp_size + off) % p;
    return c->rbg_count;
}

int
nr_rbg_bitmap_to_prb_list(RbAlloc *out, const NrRbgConfig *c, uint32_t bitmap)
{
    return rb_alloc_from_rbg_bitmap(out, c->rbg_size, c->rbg_count, c->rbg_start, c->bwp_start,
                                    c->bwp_end, bitmap);
}

int
nr_vrb_to_prb_interleave(RbAlloc *out, int bwp_start, int bwp_size, int vrb_start, int vrb_count,
                         int bundle_size, int start_aligned)
{
    const int L = bundle_size;
    TVK_ASSERT(L == 2 || L == 4);
    int n, origin;
    if (start_aligned) {
        n = (int)div_ceil(bwp_size, L);
        origin = bwp_start;
    } else {
        n = (int)div_ceil(bwp_size + bwp_start % L, L);
        origin = bwp_start - bwp_start % L;
    }
    uint8_t *map = (uint8_t *)tvk_mallocz((size_t)(n * L));
    if (!map) {
        out->ranges = nullptr;
        out->n_ranges = out->n_prb = 0;
        return -1;
    }
    for (int i = 0; i < vrb_count; i++) {
        const int v = vrb_start + i + (bwp_start - origin);
        const int j = v / L;
        const int f = j == n - 1 ? n - 1 : j / 2 + ((j & 1) ? n / 2 : 0);
        map[v % L + L * f] = 1;
    }
    const int ret = rb_alloc_from_prb_map(out, map, n * L, origin);
    tvk_free(map);
    if (ret < 0)
        return -1;
    out->n_prb = (uint16_t)vrb_count;
    return 0;
}

/* ---- TDD ---- */

int
nr_get_tdd_period_slots(int period_idx, int mu)
{
    const int e = nr_tdd_period_eighth_ms[period_idx];
    if (mu >= 3)
        return e << (mu - 3);
    const int sh = 3 - mu;
    if (e & ((1 << sh) - 1))
        return -1;
    return e >> sh;
}

int
nr_build_tdd_slot_symbs(uint8_t *dl_symbs, int dl_mu, uint8_t *ul_symbs, int ul_mu, int ref_mu,
                        const NrTddPattern *p1, const NrTddPattern *p2)
{
    TVK_ASSERT(ref_mu <= dl_mu && ref_mu <= ul_mu);
    const int combined = p1->period_slots + (p2 ? p2->period_slots : 0);
    const int fd = 1 << (dl_mu - ref_mu), fu = 1 << (ul_mu - ref_mu);
    int dl_total = 0, ul_total = 0;
    for (int i = 0; i < (20 << ref_mu); i++) {
        int e = i % combined;
        const NrTddPattern *p = p1;
        if (e >= p1->period_slots) {
            e -= p1->period_slots;
            p = p2;
        }
        int left = e < p->n_dl_slots ? 14 * fd : e == p->n_dl_slots ? p->n_dl_symbs * fd : 0;
        dl_total += left;
        for (int s = 0; s < fd; s++) {
            const int v = left < 14 ? left : 14;
            dl_symbs[i * fd + s] = (uint8_t)v;
            left -= v;
        }
        const int k = p->period_slots - 1 - e;
        left = k < p->n_ul_slots ? 14 * fu : k == p->n_ul_slots ? p->n_ul_symbs * fu : 0;
        ul_total += left;
        for (int s = fu - 1; s >= 0; s--) {
            const int v = left < 14 ? left : 14;
            ul_symbs[i * fu + s] = (uint8_t)v;
            left -= v;
        }
    }
    return dl_total < 6 || ul_total < 2 ? -1 : 0;
}

/* ---- PRACH ---- */

const NrPrachConfigRow *
nr_get_prach_config_row(int table, int index)
{
    const NrPrachConfigRow *t;
    int len;
    switch (table) {
    case NR_PRACH_TABLE_FR1_PAIRED:
        t = nr_prach_config_fr1_paired;
        len = nr_prach_config_fr1_paired_len;
        break;
    case NR_PRACH_TABLE_FR1_UNPAIRED:
        t = nr_prach_config_fr1_unpaired;
        len = nr_prach_config_fr1_unpaired_len;
        break;
    case NR_PRACH_TABLE_FR2:
        t = nr_prach_config_fr2;
        len = nr_prach_config_fr2_len;
        break;
    default:
        return nullptr;
    }
    return index >= 0 && index < len ? &t[index] : nullptr;
}

int
nr_build_prach_occasions(NrRachOccasion **occ_out, int *n_occ_out,
                         NrPrachSlotIndex **slot_index_out, const NrPrachConfigRow *row, int is_fr2,
                         int prach_mu, int duration, int ul_mu, const uint8_t *ul_symbs)
{
    *occ_out = nullptr;
    *n_occ_out = 0;
    *slot_index_out = nullptr;
    const bool is_short = row->format >= PRACH_FMT_A1;
    int p = prach_mu, slot_list[2], n_slot_list = 1, n_occ_per_slot = 1;
    slot_list[0] = 0;
    if (is_short) {
        const int per = (prach_mu == 1 || prach_mu == 3) ? 2 : 1;
        if (per == 2 && row->n_slots == 1) {
            slot_list[0] = 1;
        } else if (per == 2) {
            slot_list[1] = 1;
            n_slot_list = 2;
        }
        n_occ_per_slot = row->n_occ;
    } else {
        p = 0;
    }
    const int n_mask_bits = is_fr2 ? 40 : 10;
    const int slot_shift = is_fr2 ? p - 2 : p;
    int frames[2], n_frames;
    if (row->y == 255) {
        frames[0] = 1;
        frames[1] = 2;
        n_frames = 2;
    } else {
        frames[0] = row->y;
        n_frames = 1;
    }
    // Upper bound on the occasions, for one allocation.
    int max_occ = 0;
    for (int j = 0; j < n_mask_bits; j++)
        if ((row->mask >> j) & 1)
            max_occ += n_slot_list * n_occ_per_slot;
    max_occ *= n_frames;
    const int n_ul_slots = 20 << ul_mu;
    NrPrachSlotIndex *idx =
            (NrPrachSlotIndex *)tvk_malloc(sizeof(NrPrachSlotIndex) * (size_t)n_ul_slots);
    NrRachOccasion *occ =
            (NrRachOccasion *)tvk_malloc(sizeof(NrRachOccasion) * (size_t)(max_occ ? max_occ : 1));
    if (!idx || !occ) {
        tvk_free(idx);
        tvk_free(occ);
        return -1;
    }
    for (int i = 0; i < n_ul_slots; i++)
        idx[i] = NrPrachSlotIndex{-1, 0};

    int n = 0;
    for (int f = 0; f < n_frames; f++) {
        const int y = frames[f];
        for (int j = 0; j < n_mask_bits; j++) {
            if (!((row->mask >> j) & 1))
                continue;
            for (int s = 0; s < n_slot_list; s++) {
                const int k = (slot_shift >= 0 ? j << slot_shift : j >> -slot_shift) + slot_list[s];
                for (int l = 0; l < n_occ_per_slot; l++) {
                    const int m = row->start_symb + l * duration;
                    const int o = m + 14 * k;
                    const int end = o + duration;
                    int s_ul, e_ul;
                    if (ul_mu >= p) {
                        s_ul = o << (ul_mu - p);
                        e_ul = end << (ul_mu - p);
                    } else {
                        s_ul = o >> (p - ul_mu);
                        e_ul = (end + (1 << (p - ul_mu)) - 1) >> (p - ul_mu);
                    }
                    if (ul_symbs) {
                        bool ok = true;
                        for (int us = s_ul / 14; us <= (e_ul - 1) / 14 && ok; us++) {
                            const int first = (s_ul > us * 14 ? s_ul : us * 14) - us * 14;
                            const int ns = ul_symbs[((10 << ul_mu) * y + us) % n_ul_slots];
                            ok = first >= 14 - ns;
                        }
                        if (!ok)
                            continue;
                    }
                    const int slot = s_ul / 14;
                    const int slot_start =
                            ul_mu >= p ? (slot * 14) >> (ul_mu - p) : (slot * 14) << (p - ul_mu);
                    NrRachOccasion *e = &occ[n];
                    e->start_symb = (uint16_t)o;
                    e->frame = (uint8_t)y;
                    e->slot = (uint8_t)slot;
                    e->slot_symb = (uint8_t)(o - slot_start);
                    e->b_format = row->format >= 16 && l == n_occ_per_slot - 1;
                    e->index = (uint32_t)n;
                    NrPrachSlotIndex *si = &idx[(y % 2) * (10 << ul_mu) + slot];
                    if (si->count == 0)
                        si->first = n;
                    si->count++;
                    n++;
                }
            }
        }
    }
    if (row->x == 1) {
        const int half = 10 << ul_mu;
        const int src = frames[0] % 2;
        memcpy(&idx[(1 - src) * half], &idx[src * half], sizeof(NrPrachSlotIndex) * (size_t)half);
    }
    *occ_out = occ;
    *n_occ_out = n;
    *slot_index_out = idx;
    return 0;
}

/* ---- Logging ---- */

int
nr_log_add_dci(LogCtx *log, const void *dci, int len, LogDataPrinterFn *printer, void *opaque)
{
    if (!log || !dci || len <= 0 || !printer)
        return -1;
    // Copied: the caller's record may change once the message is closed.
    return lte_log_add_data(log, dci, len, 0, printer, opaque) ? 0 : -1;
}

// Appends " key=" and the @p n values of @p v8 (or @p v16) joined by ",".
static void
log_int_list(LogCtx *log, const char *key, const uint8_t *v8, const uint16_t *v16, int n)
{
    lte_log_printf(log, " %s=", key);
    for (int i = 0; i < n; i++)
        lte_log_printf(log, i ? ",%d" : "%d", v8 ? (int)v8[i] : (int)v16[i]);
}

void
nr_log_add_re_data(LogCtx *log, NrPuschDesc *res, int n_ant)
{
    if (!log || !res || !res->log_re)
        return;
    const int n_symb = res->n_symb < 14 ? res->n_symb : 14;
    const int n_val = res->log_re_n_val;
    const int n_prb = res->n_prb;
    int n_re = 0;
    for (int l = 0; l < n_symb; l++)
        n_re += res->log_re_symb[l];
    log_int_list(log, "re_symb", nullptr, res->log_re_symb, n_symb);
    // The log frees a block it does not keep: the result lets go in any case.
    lte_log_add_bin_data(log, "re", LOG_BIN_KIND_4, res->log_re, n_re * n_val);
    res->log_re = nullptr;
    if (res->log_re_bitmap) {
        lte_log_add_bin_data(log, "re_bitmap", LOG_BIN_KIND_2, res->log_re_bitmap, n_symb * n_prb);
        res->log_re_bitmap = nullptr;
    }
    if (res->log_chan) {
        const int interp = res->log_chan_interp > 1 ? res->log_chan_interp : 1;
        const int n_chan_symb = res->log_chan_n_symb < 14 ? res->log_chan_n_symb : 14;
        if (n_ant < 1)
            n_ant = 1;
        if (n_ant > 1)
            lte_log_printf(log, " n_ant=%d", n_ant);
        if (interp > 1)
            lte_log_printf(log, " chan_interp=%d", interp);
        log_int_list(log, "chan_symb", res->log_chan_symb, nullptr, n_chan_symb);
        lte_log_add_bin_data(log, "chan", LOG_BIN_KIND_8, res->log_chan,
                             n_ant * n_val * n_prb * 12 / interp * n_chan_symb);
        res->log_chan = nullptr;
    }
}
