// PUSCH decoding: extraction and decoding of the uplink control information
// multiplexed on the PUSCH (TS 38.212 6.2.7, 6.3.2.4), transport-block
// decoding with the HARQ soft buffer, EVM, capture mask and block-error
// prediction of the attached channel simulators.
#include "nr_pusch_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/lte_dl_common.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_tb.h"
#include "libltephy/nr_uci_dec.h"

#include <math.h>
#include <string.h>

void
uci_ack_placeholder_fix(int8_t *out, const int8_t *soft, const uint8_t *scr, int qm, int n_ack_bits)
{
    for (int k = 0; k < qm; k++) {
        int8_t v = soft[k];
        if (n_ack_bits == 1 && k == 1) {
            if (scr[0] != scr[1])
                v = (int8_t)-v;
        } else if ((n_ack_bits == 1 || n_ack_bits == 2) && k >= 2) {
            if (scr[k])
                v = (int8_t)-v;
        }
        out[k] = v;
    }
}

namespace
{

enum {
    UCI_DATA = 0,
    UCI_TAKEN = 1,
    UCI_RESERVED = 2,
};

// Where the UCI of one PUSCH is picked from.
struct UciPicker {
    int8_t *llr;        // codeword soft bits
    const uint8_t *scr; // their scrambling bits, or none
    uint8_t *bitmap;    // one byte per RE of the codeword, or none
    int32_t *avail;     // REs still available per symbol (absolute index)
    const int32_t *off; // first RE of each symbol in the codeword
    uint32_t init_mask; // symbols whose bitmap bytes are cleared
    int qm, layers;
};

// Resource-element picker of TS 38.212 6.2.7: takes @p wanted REs of
// symbols [first, end), spread evenly over each symbol's available REs,
// skipping those whose bitmap byte has a bit of @p skip. With @p out it
// marks them taken and copies their soft bits (a one- or two-bit HARQ-ACK
// through the placeholder fix); without it marks them reserved.
// @param[out] per_symb when given, the REs taken in each symbol are added
// @return the REs taken
int
nr_uci_extract(UciPicker *pk, int8_t *out, int first, int end, int wanted, int ack_class, int skip,
               int *per_symb)
{
    const int per_re = pk->qm * pk->layers;
    int taken = 0;
    for (int l = first; l < end && wanted - taken > 0; l++) {
        const int m = pk->avail[l];
        if (pk->bitmap && !(pk->init_mask & (1u << l))) {
            pk->init_mask |= 1u << l;
            // The symbol's REs: up to the next symbol's first.
            memset(pk->bitmap + pk->off[l], UCI_DATA, (size_t)(pk->off[l + 1] - pk->off[l]));
        }
        if (m <= 0)
            continue;
        const int r = wanted - taken;
        const int n_take = r < m ? r : m;
        const int d = r < m ? m / r : 1;
        const int n_re = pk->off[l + 1] - pk->off[l];
        int got = 0, unmasked = 0;
        for (int k = 0; k < n_re && got < n_take; k++) {
            const int idx = pk->off[l] + k;
            if (pk->bitmap && (pk->bitmap[idx] & skip))
                continue;
            if (unmasked++ % d != 0)
                continue;
            if (out) {
                if (pk->bitmap)
                    pk->bitmap[idx] = UCI_TAKEN;
                const int8_t *src = pk->llr + (size_t)idx * per_re;
                int8_t *dst = out + (size_t)(taken + got) * per_re;
                if ((ack_class == 1 || ack_class == 2) && pk->scr) {
                    for (int ly = 0; ly < pk->layers; ly++)
                        uci_ack_placeholder_fix(dst + ly * pk->qm, src + ly * pk->qm,
                                                pk->scr + (size_t)idx * per_re + ly * pk->qm,
                                                pk->qm, ack_class);
                } else {
                    memcpy(dst, src, (size_t)per_re);
                }
            } else if (pk->bitmap) {
                pk->bitmap[idx] = UCI_RESERVED;
            }
            got++;
        }
        pk->avail[l] -= got;
        if (per_symb)
            per_symb[l] += got;
        taken += got;
    }
    return taken;
}

// One hop of the PUSCH: its symbols and its first DMRS symbol.
struct Hop {
    int start, end, l0;
};

// HARQ-ACK of one or two bits on the reserved REs of one hop: per symbol
// n_rvd reserved REs at spacing d, of which n_ack are taken at spacing
// d floor(n_rvd / n_ack); their data soft bits are erased.
int
get_ack_bits(UciPicker *pk, const int32_t *m_symb, const Hop &h, int rvd, int ack, int o_ack,
             int8_t *out)
{
    const int per_re = pk->qm * pk->layers;
    int pos = 0;
    for (int l = h.l0; l < h.end && ack > 0 && rvd > 0; l++) {
        const int m = m_symb[l];
        if (m <= 0)
            continue;
        const int n_rvd = m < rvd ? m : rvd;
        const int d = n_rvd == m ? 1 : m / n_rvd;
        const int n_ack = n_rvd < ack ? n_rvd : ack;
        const int step = n_ack == n_rvd ? d : d * (n_rvd / n_ack);
        for (int i = 0; i < n_ack; i++) {
            const int idx = pk->off[l] + i * step;
            const uint8_t *uci_bitmap = pk->bitmap;
            const int idx1 = idx;
            static_assert(UCI_RESERVED == 2, "reserved REs are marked 2");
            TVK_ASSERT(!uci_bitmap || uci_bitmap[idx1] == 2);
            int8_t *src = pk->llr + (size_t)idx * per_re;
            for (int ly = 0; ly < pk->layers; ly++) {
                if (pk->scr)
                    uci_ack_placeholder_fix(
                            out + (size_t)pos * per_re + ly * pk->qm, src + ly * pk->qm,
                            pk->scr + (size_t)idx * per_re + ly * pk->qm, pk->qm, o_ack);
                else
                    memcpy(out + (size_t)pos * per_re + ly * pk->qm, src + ly * pk->qm,
                           (size_t)pk->qm);
            }
            memset(src, 0, (size_t)per_re);
            pos++;
        }
        rvd -= n_rvd;
        ack -= n_ack;
    }
    return pos;
}

// Decodes one UCI part of @p k bits from @p n REs of soft bits into
// @p bits, with its error count.
void
decode_part(const NrPuschRx *rx, const NrPuschDesc *pd, uint8_t *bits, int k, const int8_t *soft,
            int n_soft, int qm, int dtx, int32_t *coded, int32_t *errors)
{
    if (n_soft <= 0) {
        // No resource element left for it: not received.
        memset(bits, 2, (size_t)k);
        if (pd->uci_count_errors)
            *coded = *errors = 0;
        return;
    }
    decode_uci_polar(&rx->uci, bits, k, soft, n_soft, qm, dtx);
    if (pd->uci_count_errors) {
        *coded = n_soft;
        // One or two HARQ-ACK bits: against the code word of the modulation
        // order, placeholders included (with order 0 they would count as
        // errors wherever the payload bit is 0).
        *errors = bits[0] == 2 ? n_soft : nr_uci_count_errors_qm(soft, n_soft, bits, k, qm);
    }
}

struct SegList {
    LlrSegment *seg;
    int n, cap;
    int64_t total;
};

void
seg_add(SegList *s, const int8_t *p, int len)
{
    if (len <= 0)
        return;
    s->total += len;
    if (s->n > 0 && s->seg[s->n - 1].data + s->seg[s->n - 1].length == p) {
        s->seg[s->n - 1].length += len;
        return;
    }
    TVK_ASSERT(s->n < s->cap);
    s->seg[s->n].data = p;
    s->seg[s->n].length = len;
    s->n++;
}

// The UCI of a PUSCH: sizes, extraction, decoding; then the UL-SCH
// segments around it.
void
psch_uci(NrPuschRx *rx, NrPuschRxState *ps, SegList *segs)
{
    NrPuschDesc *pd = ps->pd;
    const NrPuschCw *cw = &pd->cw[0];
    const int qm = ps->cw_qm[0], layers = ps->cw_layers[0], per_re = qm * layers;
    const int start = ps->start, end = ps->start + ps->nsym;
    const bool ulsch = cw->tb_len != 0;
    const int n_ack = pd->n_ack_bits;
    int n_csi1 = pd->n_csi_part1_bits;

    // Per-symbol REs available to UCI and their offsets.
    int32_t m_symb[NR_PUSCH_N_SYMB] = {}, avail[NR_PUSCH_N_SYMB] = {};
    int32_t off[NR_PUSCH_N_SYMB + 1] = {};
    const int l0 = ps->dmrs_symb[0];
    int sum_m = 0, sum_m_l0 = 0;
    for (int l = 0; l <= NR_PUSCH_N_SYMB; l++)
        off[l] = l < start ? 0 : l >= end ? ps->data_off[ps->nsym] : ps->data_off[l - start];
    for (int l = start; l < end; l++) {
        m_symb[l] = ps->dmrs_flag[l] ? 0 : off[l + 1] - off[l];
        avail[l] = m_symb[l];
        sum_m += m_symb[l];
        if (l >= l0)
            sum_m_l0 += m_symb[l];
    }

    // 1. Sizes.
    NrUciSizing sz;
    memset(&sz, 0, sizeof(sz));
    sz.sum_m_after_dmrs = sum_m_l0;
    sz.sum_m_all = sum_m;
    if (ulsch) {
        NrTbBlockInfo info;
        nr_tb_get_block_info(&info, cw->tb_len, cw->ldpc_bg2);
        sz.rate_num = sum_m;
        sz.rate_den = (int64_t)info.C * info.cb_bytes * 8;
    } else {
        sz.rate_num = 2048;
        sz.rate_den = (int64_t)qm * pd->uci_code_rate;
    }
    memcpy(sz.beta_ack, pd->beta_offset_ack, sizeof(sz.beta_ack));
    memcpy(sz.beta_csi1, pd->beta_offset_csi1, sizeof(sz.beta_csi1));
    memcpy(sz.beta_csi2, pd->beta_offset_csi2, sizeof(sz.beta_csi2));
    sz.scaling = pd->alpha_idx;
    const int o_ack = ulsch ? n_ack : (n_ack > 2 ? n_ack : 2);
    const int q_ack = nr_uci_get_n_re_ack(&sz, o_ack);
    const int q_rvd = o_ack <= 1 ? nr_uci_get_n_re_ack(&sz, 2) : q_ack;
    if (n_csi1 > NR_UCI_MAX_BITS || (n_csi1 > 0 && !pd->csi_part1_bits))
        n_csi1 = 0; // not decodable: reported as not received below
    int q_csi1 = 0;
    if (n_csi1 > 0) {
        q_csi1 = (ulsch || pd->csi_part2_size_cb) ? nr_uci_get_n_re_csi1(&sz, n_csi1, q_rvd)
                                                  : sum_m - q_rvd;
        if (q_csi1 < 0)
            q_csi1 = 0;
    }

    // 2. Bitmap and reserved mode.
    const bool with_map = o_ack > 2 || n_csi1 > 0;
    const bool reserved = o_ack <= 2 && with_map;
    uint8_t *bitmap = nullptr;
    if (with_map) {
        bitmap = static_cast<uint8_t *>(
                dsu_stack_malloc((size_t)(ps->total_re > 0 ? ps->total_re : 1)));
        TVK_ASSERT(bitmap);
    }
    UciPicker pk;
    pk.llr = ps->llr[0];
    pk.scr = ps->scr[0];
    pk.bitmap = bitmap;
    pk.avail = avail;
    pk.off = off;
    pk.init_mask = 0;
    pk.qm = qm;
    pk.layers = layers;

    // 3. Hops.
    Hop hops[2];
    int n_hops = 1;
    hops[0] = Hop{start, end, l0};
    if (pd->freq_hop_offset != 0) {
        const int half = start + pd->n_symb / 2;
        hops[0].end = half;
        hops[1] = Hop{half, end, half};
        for (int g = 0; g < ps->n_occ; g++)
            if (ps->dmrs_symb[g] >= half) {
                hops[1].l0 = ps->dmrs_symb[g];
                break;
            }
        n_hops = 2;
    }
    int ack_h[2] = {q_ack, 0}, rvd_h[2] = {q_rvd, 0}, csi1_h[2] = {q_csi1, 0}, dummy[2];
    const bool has_csi2 = pd->csi_part2_size_cb != nullptr;
    if (n_hops == 2) {
        const int half = hops[1].start;
        nr_uci_split_hops(start, end, l0, half, q_ack, q_csi1, 0, m_symb, 0, o_ack, has_csi2, ack_h,
                          csi1_h, dummy);
        nr_uci_split_hops(start, end, l0, half, q_rvd, 0, 0, m_symb, 0, o_ack, has_csi2, rvd_h,
                          dummy, dummy);
    }

    // 4. Reservation for a short HARQ-ACK.
    int rvd_symb[NR_PUSCH_N_SYMB] = {};
    if (reserved)
        for (int h = 0; h < n_hops; h++)
            nr_uci_extract(&pk, nullptr, hops[h].l0, hops[h].end, rvd_h[h], 0, 3, rvd_symb);

    // 5, 6. HARQ-ACK.
    if (n_ack > 0) {
        int8_t *buf =
                static_cast<int8_t *>(dsu_stack_malloc((size_t)(q_ack > 0 ? q_ack : 1) * per_re));
        TVK_ASSERT(buf);
        int got = 0;
        for (int h = 0; h < n_hops; h++) {
            if (o_ack <= 2)
                got += get_ack_bits(&pk, m_symb, hops[h], rvd_h[h], ack_h[h], o_ack,
                                    buf + (size_t)got * per_re);
            else
                got += nr_uci_extract(&pk, buf + (size_t)got * per_re, hops[h].l0, hops[h].end,
                                      ack_h[h], o_ack, 3, nullptr);
        }
        uint8_t local[2];
        uint8_t *dst = o_ack == n_ack && pd->ack_bits ? pd->ack_bits : local;
        if (o_ack == n_ack && !pd->ack_bits) {
            // Nowhere to write: nothing decoded.
        } else {
            decode_part(rx, pd, dst, o_ack, buf, got * per_re, qm, 1, &pd->ack_coded_bits,
                        &pd->ack_bit_errors);
            if (dst == local && pd->ack_bits)
                memcpy(pd->ack_bits, local, (size_t)n_ack);
        }
        dsu_stack_free(buf);
    }

    // 7. CSI part 1.
    if (n_csi1 > 0) {
        int8_t *buf =
                static_cast<int8_t *>(dsu_stack_malloc((size_t)(q_csi1 > 0 ? q_csi1 : 1) * per_re));
        TVK_ASSERT(buf);
        int got = 0;
        for (int h = 0; h < n_hops; h++)
            got += nr_uci_extract(&pk, buf + (size_t)got * per_re, hops[h].start, hops[h].end,
                                  csi1_h[h], 0, 3, nullptr);
        decode_part(rx, pd, pd->csi_part1_bits, n_csi1, buf, got * per_re, qm, 0,
                    &pd->csi1_coded_bits, &pd->csi1_bit_errors);
        dsu_stack_free(buf);
    } else if (pd->n_csi_part1_bits > 0 && pd->csi_part1_bits) {
        memset(pd->csi_part1_bits, 2, (size_t)pd->n_csi_part1_bits);
    }

    // 8. The reserved REs are available again (CSI part 2 and data may use
    // those the HARQ-ACK left).
    if (reserved)
        for (int l = start; l < end; l++)
            avail[l] += rvd_symb[l];

    // 9. CSI part 2.
    if (has_csi2 && n_csi1 > 0) {
        int k2 = pd->csi_part2_size_cb(pd);
        if (k2 > NR_UCI_MAX_BITS || k2 < 0 || !pd->csi_part2_bits)
            k2 = 0;
        pd->n_csi_part2_bits = k2;
        if (k2 > 0) {
            const int q_ack_csi = o_ack > 2 ? q_ack : 0;
            int q_csi2 = ulsch ? nr_uci_get_n_re_csi2(&sz, k2, q_ack_csi, q_csi1)
                               : sum_m - q_csi1 - q_ack_csi;
            if (q_csi2 < 0)
                q_csi2 = 0;
            int csi2_h[2] = {q_csi2, 0};
            if (n_hops == 2)
                nr_uci_split_hops_data(start, end, hops[1].start, q_csi2, m_symb, 0, o_ack, !ulsch,
                                       ack_h, csi1_h, csi2_h);
            int8_t *buf = static_cast<int8_t *>(
                    dsu_stack_malloc((size_t)(q_csi2 > 0 ? q_csi2 : 1) * per_re));
            TVK_ASSERT(buf);
            int got = 0;
            for (int h = 0; h < n_hops; h++)
                got += nr_uci_extract(&pk, buf + (size_t)got * per_re, hops[h].start, hops[h].end,
                                      csi2_h[h] > 0 ? csi2_h[h] : 0, 0, 1, nullptr);
            decode_part(rx, pd, pd->csi_part2_bits, k2, buf, got * per_re, qm, 0,
                        &pd->csi2_coded_bits, &pd->csi2_bit_errors);
            dsu_stack_free(buf);
        }
    }

    // 10. UL-SCH segments.
    int8_t *llr = ps->llr[0];
    if (!bitmap) {
        seg_add(segs, llr, ps->llr_len[0]);
        return;
    }
    for (int l = start; l < end; l++) {
        const int n_re = off[l + 1] - off[l];
        if (avail[l] == m_symb[l] || !(pk.init_mask & (1u << l))) {
            seg_add(segs, llr + (size_t)off[l] * per_re, n_re * per_re);
            continue;
        }
        int run = -1;
        for (int k = 0; k <= n_re; k++) {
            const bool data = k < n_re && bitmap[off[l] + k] != UCI_TAKEN;
            if (data && run < 0)
                run = k;
            if (!data && run >= 0) {
                seg_add(segs, llr + (size_t)(off[l] + run) * per_re, (k - run) * per_re);
                run = -1;
            }
        }
    }
    dsu_stack_free(bitmap);
}

// Hard decisions of the UL-SCH soft bits against the re-encoded block.
void
count_data_errors(NrPuschRx *rx, NrPuschRxState *ps, int c, const SegList *segs, bool nz)
{
    NrPuschDesc *pd = ps->pd;
    NrPuschCw *cw = &pd->cw[c];
    const int g = (int)segs->total;
    uint8_t *tb = static_cast<uint8_t *>(dsu_stack_malloc((size_t)cw->tb_len + 3));
    uint8_t *code = static_cast<uint8_t *>(dsu_stack_malloc((size_t)g));
    TVK_ASSERT(tb && code);
    memcpy(tb, cw->data, (size_t)cw->tb_len);
    NrTbEncParams ep;
    memset(&ep, 0, sizeof(ep));
    ep.bg = cw->ldpc_bg2;
    ep.n_layers = (uint8_t)ps->cw_layers[c];
    ep.qm = (uint8_t)ps->cw_qm[c];
    ep.rv = cw->rv_idx;
    ep.tbs_lbrm = (uint32_t)(pd->tbs_lbrm > 0 ? pd->tbs_lbrm : 0);
    ep.max_cbg = cw->n_cbg;
    ep.cbg_bitmap = cw->cbg_ti;
    (void)rx;
    if (cw->n_cbg == 0 || cw->cbg_ti != 0) {
        nr_tb_enc(code, g, tb, cw->tb_len, &ep);
        int errors = 0, pos = 0;
        for (int i = 0; i < segs->n; i++) {
            const LlrSegment &s = segs->seg[i];
            errors += nz ? lte_count_bit_errors_nonzero(s.data, code + pos, s.length)
                         : lte_count_bit_errors(s.data, code + pos, s.length);
            pos += s.length;
        }
        cw->dec_coded_bits = g;
        cw->dec_bit_errors = errors;
    }
    dsu_stack_free(code);
    dsu_stack_free(tb);
}

// A transport-block size whose code blocks are whole bytes (every size of
// the TBS tables is); another would stop the segmentation.
bool
tb_len_valid(int a, int bg2)
{
    if (a <= 0)
        return false;
    const int b = a + (a <= 478 ? 2 : 3), kcb = bg2 ? 480 : 1056;
    if (b <= kcb)
        return true;
    const int c = (b + kcb - 3 - 1) / (kcb - 3);
    return b % c == 0;
}

// Reports the UCI of a PUSCH as not received.
void
uci_not_received(NrPuschDesc *pd)
{
    if (pd->ack_bits && pd->n_ack_bits)
        memset(pd->ack_bits, 2, pd->n_ack_bits);
    if (pd->csi_part1_bits && pd->n_csi_part1_bits > 0)
        memset(pd->csi_part1_bits, 2, (size_t)pd->n_csi_part1_bits);
    pd->n_csi_part2_bits = 0;
}

// Mean EVM of the entries of a PUSCH, dB.
float
psch_evm_db(const NrPuschRxState *ps)
{
    double sum = 0;
    for (int i = 0; i < ps->n_entries; i++)
        sum += ps->entries[i]->evm_sum;
    const double n = (double)ps->pd->n_layer * ps->total_re;
    const double e = n > 0 ? sum / n : 0;
    return e > 0 ? (float)(-10.0 * log10(e)) : 200.0f;
}

} // namespace

void
nr_demod_psch_decode(NrPuschRx *rx, int i)
{
    if (i < 0 || i >= rx->n_decode)
        return;
    const int p = rx->decode[i][0], c = rx->decode[i][1];
    NrPuschRxState *ps = &rx->ps[p];
    NrPuschDesc *pd = ps->pd;
    // 1. Passed over, or a symbol never arrived (the release reports it).
    if (!ps->valid || ps->refused || nr_pusch_covers_missing(rx, ps))
        return;
    // 2. Capture mask and EVM.
    if (c == 0) {
        if (pd->capture && pd->capture_rb_mask)
            for (int j = 0; j < ps->nsym; j++)
                re_map_free_masks(static_cast<uint16_t *>(pd->capture_rb_mask) +
                                          (size_t)j * pd->n_prb,
                                  ps->re_map + (size_t)j * ps->n_re, pd->n_prb);
        if (pd->evm_enable)
            pd->evm_db = psch_evm_db(ps);
    }
    // 3. Statistics; nothing to decode.
    NrPuschCw *cw = &pd->cw[c];
    lte_harq_result_clear(&ps->dec_stats[c]);
    if (pd->skip_decode || ps->total_re == 0) {
        cw->dec_status = 0;
        return;
    }
    // 4 - 6. UCI (codeword 0 only: both instances would write the same
    // results) and the UL-SCH segments.
    const bool uci =
            c == 0 && rx->cfg.is_uplink && (pd->n_ack_bits > 0 || pd->n_csi_part1_bits > 0);
    if (cw->tb_len != 0 && !tb_len_valid(cw->tb_len, cw->ldpc_bg2)) {
        // A size no grant gives: nothing can be placed or decoded.
        cw->dec_status = 0;
        if (uci)
            uci_not_received(pd);
        return;
    }
    SegList segs;
    segs.n = 0;
    segs.total = 0;
    segs.cap = 1;
    if (uci) {
        // At most one run per symbol more than the REs UCI can take.
        segs.cap = ps->total_re / 2 + NR_PUSCH_N_SYMB + 1;
    }
    segs.seg = static_cast<LlrSegment *>(dsu_stack_malloc(sizeof(LlrSegment) * (size_t)segs.cap));
    TVK_ASSERT(segs.seg);
    if (uci)
        psch_uci(rx, ps, &segs);
    else
        seg_add(&segs, ps->llr[c], ps->llr_len[c]);
    // 7. Transport block.
    if (cw->tb_len != 0) {
        if (!cw->harq_buf || !cw->data || segs.total == 0) {
            cw->dec_status = 0;
        } else {
            NrTbDecParams dp;
            memset(&dp, 0, sizeof(dp));
            dp.bg = cw->ldpc_bg2;
            dp.n_layers = (uint8_t)ps->cw_layers[c];
            dp.qm = (uint8_t)ps->cw_qm[c];
            dp.rv = cw->rv_idx;
            dp.tbs_lbrm = pd->tbs_lbrm > 0 ? pd->tbs_lbrm : 0;
            dp.max_cbg = cw->n_cbg;
            dp.cbg_bitmap = cw->cbg_ti;
            dp.new_data = cw->harq_clear;
            // The MAC's decoder settings: iterations (0: the default 5),
            // plain min-sum iterations, fast-path flags.
            dp.max_its = pd->ldpc_param0 ? pd->ldpc_param0 : 5;
            dp.n_fast_its = pd->ldpc_param1;
            dp.flags = cw->dec_opt2;
            dp.pool = rx->cfg.pool;
            const int res = nr_tb_dec(cw->harq_buf, cw->data, cw->tb_len, segs.seg, (int)segs.total,
                                      &dp, &ps->dec_stats[c], &cw->cbg_status);
            if (res < 1) {
                cw->dec_status = res == 0 ? 1 : 0;
                if (res == 0 && pd->uci_count_errors) {
                    const bool nz = rx->cfg.is_uplink && c == 0 &&
                                    (pd->n_ack_bits == 1 || pd->n_ack_bits == 2);
                    count_data_errors(rx, ps, c, &segs, nz);
                }
            } else {
                // Already received: nothing was decoded this time.
                cw->dec_status = 2;
            }
        }
    }
    dsu_stack_free(segs.seg);
    // 8. Simulated channels, against the measured signal power.
    if (c == 0 && pd->n_ul_sim > 0)
        nr_psch_sim_bler(rx->cfg.n_ant, ps->sig_power, ps, pd);
}

static void
decode_job(DsuJob *job, void *opaque, int)
{
    nr_demod_psch_decode(static_cast<NrPuschRx *>(opaque), job->instance);
}

void
nr_pusch_rx_decode(NrPuschRx *rx)
{
    if (rx->n_ps == 0 || rx->n_decode == 0)
        return;
    dsu_parallel_for(rx->cfg.pool, rx->n_decode, decode_job, rx);
}

void
nr_pusch_rx_get_dec_stats(const NrPuschRx *rx, int idx, LteHarqResult *out)
{
    lte_harq_result_clear(&out[0]);
    lte_harq_result_clear(&out[1]);
    if (idx < 0 || idx >= rx->n_ps)
        return;
    lte_harq_result_merge(&out[0], &rx->ps[idx].dec_stats[0]);
    lte_harq_result_merge(&out[1], &rx->ps[idx].dec_stats[1]);
}
