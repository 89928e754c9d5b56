// CSI report decoding, the CSI part-2 size of a PUSCH and the periodic
// CSI-RS of a DL slot (see the header).
#include "enb/nr_mac/nr_csi_rx.h"

#include "common/log.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_csi.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_mac/nr_pucch_rx.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_codebook.h"
#include "libltephy/nr_seq.h"
#include "libltephy/nr_slot_desc.h"

#include <string.h>

namespace
{

constexpr uint8_t kNoTrigger = 255;

const char *const kTypeNames[2] = {"periodic", "aperiodic"};
const char *const kQuantityNames[8] = {"none",          "CRI_RI_PMI_CQI",   "CRI_RI_i1",
                                       "CRI_RI_i1_CQI", "CRI_RI_CQI",       "CRI_RSRP",
                                       "ssbIdx_RSRP",   "CRI_RI_LI_PMI_CQI"};

int
ceil_log2(int x)
{
    int w = 0;
    while ((1 << w) < x)
        w++;
    return w;
}

// MSB-first reader over a bounded bit string (one byte per bit). A field
// whose first bit is not decoded reads as -1; a field past the end marks
// the reader overrun and reads as -1.
struct BitReader {
    const uint8_t *bits;
    int n;
    int pos;
    bool overrun;

    int read(int width)
    {
        if (width <= 0)
            return 0;
        if (!bits || pos + width > n) {
            overrun = true;
            pos += width;
            return -1;
        }
        const uint8_t *b = bits + pos;
        pos += width;
        if (b[0] == 2)
            return -1;
        int v = 0;
        for (int i = 0; i < width; i++)
            v = (v << 1) | (b[i] == 1);
        return v;
    }
};

bool
is_rsrp(int quantity)
{
    return quantity == NR_CSI_RQ_CRI_RSRP || quantity == NR_CSI_RQ_SSB_INDEX_RSRP;
}

bool
has_i2(int quantity)
{
    return quantity != NR_CSI_RQ_CRI_RI_I1 && quantity != NR_CSI_RQ_CRI_RI_I1_CQI;
}

// The ranks the report may carry: its RI restriction within the ranks its
// ports allow (bit v - 1: rank v).
unsigned
allowed_ranks(const NrCsiReport *crc)
{
    const int ports = crc->n_ports > 0 ? crc->n_ports : 1;
    const int max_rank = ports < 8 ? ports : 8;
    return crc->cb.ri_restriction & ((1u << max_rank) - 1);
}

// What one report put in the log line.
struct ReportLog {
    int cri = 0, rsrp = 0, ri = 0, li = 0, i1 = -1, i2 = -1, cqi = -1;
    bool has_rsrp = false, has_ri = false;
};

void
log_report(const NrUeServCell *sc, const NrCsiReport *crc, const ReportLog &v)
{
    const NrCell *cell = sc->cell;
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return;
    const NrUeCtx *ue = sc->ue_state;
    const int cell_id = cell->cell_common.cell_id;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_ids(log, ue ? ue->c.enb_ue_id : -1, LOG_DIR_NONE, cell_id);
    lte_log_set_phy_ids_nr(log, cell_id, -1, -1, 0, NR_CSI_LOG_CHANNEL);
    const int q = crc->quantity < 8 ? crc->quantity : 0;
    lte_log_printf(log, "type=%s quantity=%s", kTypeNames[crc->periodic ? 0 : 1],
                   kQuantityNames[q]);
    if (crc->cri_bits)
        lte_log_printf(log, " cri=%d", v.cri);
    if (v.has_rsrp)
        lte_log_printf(log, " rsrp=%d", v.rsrp);
    if (v.has_ri) {
        lte_log_printf(log, " ri=%d", v.ri);
        if (v.ri > 0 && nr_csi_has_pmi(crc)) {
            if (crc->quantity == NR_CSI_RQ_CRI_RI_LI_PMI_CQI)
                lte_log_printf(log, " li=%d", v.li);
            if (has_i2(crc->quantity))
                lte_log_printf(log, " i1=%d i2=%d", v.i1, v.i2);
            else
                lte_log_printf(log, " i1=%d", v.i1);
        }
        if (v.cqi >= 0)
            lte_log_printf(log, " cqi=%d", v.cqi);
    }
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

// One report of a CSI string: part 1 at p1, part 2 (aperiodic PMI) at p2.
// @return 0, or -1 when a field cannot be decoded
int
decode_report(const NrUeCsiReport *r, BitReader &p1, BitReader &p2)
{
    const NrCsiReport *crc = r->crc;
    NrUeServCell *sc = r->sc;
    if (!crc || !sc)
        return -1;
    ReportLog v;
    // 1. CRI (SSBRI for an SSB report).
    const int cri = p1.read(crc->cri_bits);
    if (cri < 0)
        return -1;
    v.cri = cri;
    // 2. A beam report carries its RSRP only.
    if (is_rsrp(crc->quantity)) {
        const int f = p1.read(NR_CSI_RSRP_BITS);
        if (f < 0)
            return -1;
        sc->csi_rsrp = f - NR_CSI_RSRP_OFFSET;
        sc->csi_rsrp_valid = 1;
        v.has_rsrp = true;
        v.rsrp = sc->csi_rsrp;
        log_report(sc, crc, v);
        return 0;
    }
    // 3. RI, as the position of the rank among the allowed ones.
    const int ri = p1.read(crc->ri_bits);
    const int rank = ri < 0 ? -1 : nr_csi_ri_to_rank(crc, ri);
    v.has_ri = true;
    v.ri = rank;
    if (rank < 0) {
        log_report(sc, crc, v);
        return -1;
    }
    // 4. LI and PMI: in part 2 for an aperiodic report, else in the padded
    // field of part 1.
    int li = 0, i1 = -1, i2 = -1;
    if (nr_csi_has_pmi(crc)) {
        BitReader &src = crc->periodic ? p1 : p2;
        const int n = nr_decode_li_pmi(&li, &i1, &i2, crc, src.bits ? src.bits + src.pos : nullptr,
                                       src.n - src.pos, rank, crc->periodic);
        if (n < 0)
            return -1;
        src.pos += n;
    }
    // 5. What the report tells of the channel.
    sc->last_csi = const_cast<NrUeCsiReport *>(r);
    sc->csi_cri = (uint8_t)cri;
    const NrUeOpts *o = &sc->cell->ue_opts;
    int new_rank = rank;
    if (o->forced_ri) {
        // The forced rank is not the UE's: its PMI does not fit it.
        new_rank = o->forced_ri;
        sc->csi_i1 = sc->csi_i2 = -1;
        sc->csi_li = 0;
    } else if (i1 >= 0) {
        sc->csi_i1 = i1;
        sc->csi_i2 = i2;
        sc->csi_li = (uint8_t)li;
    } else if (rank != sc->rank) {
        sc->csi_i1 = sc->csi_i2 = -1;
        sc->csi_li = 0;
    }
    sc->rank = (uint8_t)new_rank;
    v.li = li;
    v.i1 = i1;
    v.i2 = i2;
    // 6. Wideband CQI.
    if (crc->quantity != NR_CSI_RQ_CRI_RI_I1) {
        const int cqi = p1.read(NR_CSI_CQI_BITS);
        if (cqi < 0) {
            log_report(sc, crc, v);
            return -1;
        }
        v.cqi = cqi;
        sc->cqi = (uint8_t)(o->forced_cqi >= 0 ? o->forced_cqi : cqi);
    }
    // 7. The DL link efficiency follows.
    nr_ue_update_dl_link_efficiency(sc);
    log_report(sc, crc, v);
    return 0;
}

// Row of TS 38.211 Table 7.4.1.5.3-1 of a CSI-RS mapping.
int
csi_rs_row(const NrCsiRsMap *m)
{
    const int cdm = m->cdm_type;
    bool two_symb = false; // row 7: the CDM groups of 8 ports on two symbols
    for (int g = 1; g < m->kl.k_l_count; g++)
        two_symb = two_symb || m->kl.l[g] != m->kl.l[0];
    switch (m->n_ports) {
    case 1:
        return m->density == 2 ? 1 : 2;
    case 2:
        return 3;
    case 4:
        return m->freq_alloc == NR_CSI_BITMAP_ROW4 ? 4 : 5;
    case 8:
        return cdm == NR_CSI_CDM_FD2 ? (two_symb ? 7 : 6) : 8;
    case 12:
        return cdm == NR_CSI_CDM_FD2 ? 9 : 10;
    case 16:
        return cdm == NR_CSI_CDM_FD2 ? 11 : 12;
    case 24:
        return cdm == NR_CSI_CDM_FD2 ? 13 : cdm == NR_CSI_CDM_FD2_TD2 ? 14 : 15;
    default:
        return cdm == NR_CSI_CDM_FD2 ? 16 : cdm == NR_CSI_CDM_FD2_TD2 ? 17 : 18;
    }
}

bool
due(int32_t period, int32_t offset, int64_t slot)
{
    if (period <= 0)
        return false;
    int64_t x = (slot - offset) % period;
    return x == 0;
}

// The mapping fields of a record from a resource's mapping.
void
fill_map(NrCsiRsDesc *e, const NrCsiRsMap *m, int n_rb)
{
    e->row = (uint8_t)csi_rs_row(m);
    e->cdm_type = m->cdm_type;
    e->n_port_code = m->n_port_code;
    e->density_code = m->density;
    e->rb_parity = m->odd_prbs;
    e->first_rb = m->rb_start;
    const int room = n_rb > m->rb_start ? n_rb - m->rb_start : 0;
    e->n_rb = (uint16_t)(m->l_crb < room ? m->l_crb : room);
    e->k_l_count = m->kl.k_l_count;
    memcpy(e->k, m->kl.k, sizeof(e->k));
    memcpy(e->l, m->kl.l, sizeof(e->l));
}

// A resource that can be sent: due in the slot, with its RE pattern.
bool
nzp_due(const NrNzpCsiRs *r, int64_t slot)
{
    return r->periodic && r->map.kl.k_l_count > 0 && r->map.n_ports > 0 &&
           due(r->period, r->offset, slot);
}

bool
zp_due(const NrZpCsiRs *z, int64_t slot)
{
    return !z->aperiodic && z->map.kl.k_l_count > 0 && due(z->period, z->offset, slot);
}

} // namespace

/* ---- Field widths ---- */

int
nr_csi_has_pmi(const NrCsiReport *crc)
{
    return crc && crc->has_codebook && nr_csi_report_has_pmi(crc->quantity);
}

int
nr_csi_ri_to_rank(const NrCsiReport *crc, int ri)
{
    if (ri < 0)
        return -1;
    const unsigned allowed = allowed_ranks(crc);
    // No restriction to read the RI against (a report without codebook or
    // of one port): rank 1 only.
    if (!allowed)
        return ri == 0 ? 1 : -1;
    // The field counts the allowed ranks in increasing order; without RI
    // bits (one allowed rank) the value 0 names that rank.
    int k = 0;
    for (int v = 1; v <= 8; v++) {
        if (!((allowed >> (v - 1)) & 1))
            continue;
        if (k++ == ri)
            return v;
    }
    return -1;
}

int
nr_csi_li_bits(const NrCsiReport *crc, int rank)
{
    return crc->quantity == NR_CSI_RQ_CRI_RI_LI_PMI_CQI && rank > 1 ? ceil_log2(rank) : 0;
}

int
nr_csi_pmi_bits(const NrCsiReport *crc, int rank, int *i1_bits, int *i2_bits)
{
    *i1_bits = *i2_bits = 0;
    if (!nr_csi_has_pmi(crc) || rank < 1 || rank > 8)
        return -1;
    const int config = nr_csi_get_config_index(crc->cb.n1, crc->cb.n2);
    if (config < 0)
        return -1;
    const NrCsiCodebookParams *p = nr_csi_codebook_params(rank, config, crc->cb.mode == 2 ? 2 : 1);
    *i1_bits = p->i1_width;
    *i2_bits = has_i2(crc->quantity) ? p->i2_width : 0;
    return 0;
}

int
nr_csi_part2_bits(const NrCsiReport *crc, int rank)
{
    int w1 = 0, w2 = 0;
    if (nr_csi_pmi_bits(crc, rank, &w1, &w2) < 0)
        return 0;
    return nr_csi_li_bits(crc, rank) + w1 + w2;
}

int
nr_csi_trigger_part1_bits(const NrUeApCsiTrigger *t)
{
    int n = 0;
    for (int i = 0; i < t->associated_reports_count; i++)
        n += nr_uci_csi_part1_bits(t->reports[i]);
    return n;
}

/* ---- Decoding ---- */

int
nr_decode_li_pmi(int *li, int *i1, int *i2, const NrCsiReport *crc, const uint8_t *bits, int n_bits,
                 int rank, int pmi_in_part1)
{
    BitReader rd{bits, n_bits, 0, false};
    const int lw = nr_csi_li_bits(crc, rank);
    int w1 = 0, w2 = 0;
    nr_csi_pmi_bits(crc, rank, &w1, &w2);
    const int l = rd.read(lw);
    bool lost = lw > 0 && l < 0;
    if (pmi_in_part1) {
        // The field has the size of the widest allowed rank; the zero
        // padding follows the LI (TS 38.212 Table 6.3.1.1.2-3).
        const int n_pad = crc->pmi_bits - lw - w1 - w2;
        TVK_ASSERT(n_pad >= 0 && "n_pad_bits >= 0");
        lost = (n_pad > 0 && rd.read(n_pad) < 0) || lost;
    }
    const int a = rd.read(w1);
    const int b = rd.read(w2);
    lost = lost || (w1 > 0 && a < 0) || (w2 > 0 && b < 0);
    if (rd.overrun)
        return -1;
    if (lost) {
        *li = 0;
        *i1 = *i2 = -1;
    } else {
        *li = l;
        *i1 = a;
        *i2 = b;
    }
    return rd.pos;
}

int
nr_handle_csi(const uint8_t *part1, int n_part1, const uint8_t *part2, int n_part2,
              NrUeCsiReport *const *reports, int n_reports, const NrUlDataTransfer *req)
{
    // 1. A part 1 that was not decoded carries nothing.
    if (!part1 || n_part1 <= 0 || part1[0] == 2)
        return 0;
    NrUeCsiReport *const *list = reports;
    int count = n_reports;
    bool whole = false;
    // 2. The reports of the trigger state the grant asked for, as long as
    // its report list is the one the grant was sent with.
    if (req && req->ap_csi_trigger != kNoTrigger) {
        const NrUeServCell *sc =
                req->serv_ul && req->serv_ul->carrier ? req->serv_ul->carrier->sc : nullptr;
        if (!sc || !sc->ap_csi_triggers || req->ap_csi_trigger >= sc->ap_csi_trigger_count)
            return 0;
        const NrUeApCsiTrigger *t = &sc->ap_csi_triggers[req->ap_csi_trigger];
        // A trigger state rebuilt since (a new CSI configuration) may carry
        // the same stamp: its part-1 size tells it apart.
        if (t->stamp != req->ap_csi_stamp || nr_csi_trigger_part1_bits(t) != n_part1)
            return 0;
        list = t->reports;
        count = t->associated_reports_count;
        whole = true;
    }
    BitReader p1{part1, n_part1, 0, false};
    BitReader p2{part2, part2 ? n_part2 : 0, 0, false};
    for (int i = 0; i < count && list; i++) {
        if (decode_report(list[i], p1, p2) < 0 || p1.overrun || p2.overrun)
            return -1;
    }
    if (whole)
        TVK_ASSERT(p1.pos == n_part1 && "idx_part1 == n_csi_bits");
    return p1.pos;
}

NrUeCsiReport *
nr_ue_find_csi_report(NrUeCtx *ue, int id, const NrCsiReport *crc, const NrUeServCell *sc)
{
    const NrUeServCell *pcell = ue ? ue->serv_cells[0] : nullptr;
    if (!pcell || !pcell->csi_reports.next)
        return nullptr;
    const ListHead *head = &pcell->csi_reports;
    for (const ListHead *it = head->next; it != head; it = it->next) {
        NrUeCsiReport *r = list_entry(it, NrUeCsiReport, link);
        if (r->id == id && r->crc == crc && r->sc == sc)
            return r;
    }
    return nullptr;
}

/* ---- CSI on PUSCH ---- */

int
nr_get_n_csi_part2_bits_single_report(const NrPuschDesc *d)
{
    const int n1 = d->n_csi_part1_bits;
    const uint8_t *bits = d->csi_part1_bits;
    if (!bits || n1 <= 0 || bits[0] == 2)
        return 0;
    const NrPuschState *st = static_cast<const NrPuschState *>(d->owner_ref);
    const NrUeCsiReport *reps =
            st ? static_cast<const NrUeCsiReport *>(st->ap_csi_reports) : nullptr;
    const int count = reps ? st->n_ap_csi_reports : 0;
    int total = 0, idx = 0;
    for (int i = 0; i < count; i++) {
        const NrCsiReport *crc = reps[i].crc;
        if (!crc)
            continue;
        if (nr_csi_has_pmi(crc)) {
            const int at = idx + crc->cri_bits;
            TVK_ASSERT(at + crc->ri_bits <= n1 && "idx <= n_csi_part1_bits");
            BitReader rd{bits + at, crc->ri_bits, 0, false};
            // An RI that names no allowed rank adds nothing: the decoding
            // of the report fails on the same RI.
            const int rank = nr_csi_ri_to_rank(crc, rd.read(crc->ri_bits));
            if (rank > 0)
                total += nr_csi_part2_bits(crc, rank);
        }
        idx += nr_uci_csi_part1_bits(&reps[i]);
    }
    // The buffer belongs to the record the demodulator hands here (the
    // descriptor is the MAC's own; the demodulator only reads it as const).
    NrPuschDesc *w = const_cast<NrPuschDesc *>(d);
    tvk_free(w->csi_part2_bits);
    w->csi_part2_bits = nullptr;
    if (total <= 0)
        return 0;
    w->csi_part2_bits = static_cast<uint8_t *>(tvk_malloc((size_t)total));
    if (!w->csi_part2_bits)
        return 0;
    memset(w->csi_part2_bits, 2, (size_t)total);
    return total;
}

int
nr_csi_part2_decode_init(NrPuschDesc *d, NrPuschState *st, NrUeServCell *sc, NrUlDataTransfer *dt,
                         NrUeCsiReport *const *pucch_reports, int n_pucch_reports,
                         int n_pucch_csi_bits)
{
    // The aperiodic request travels on the first PUSCH of the grant. Its
    // trigger state may have been rebuilt since the grant (a new CSI
    // configuration): only a state still known is read.
    NrUeApCsiTrigger *t = nullptr;
    if (dt->ap_csi_trigger != kNoTrigger && dt->cur_rep == 0 && sc->ap_csi_triggers &&
        dt->ap_csi_trigger < sc->ap_csi_trigger_count) {
        t = &sc->ap_csi_triggers[dt->ap_csi_trigger];
        if (t->state == NR_UE_CSI_APERIODIC_REQUEST)
            t->state = NR_UE_CSI_APERIODIC_IDLE;
    }
    NrUeCsiReport *const *src = nullptr;
    int n_src = 0, n_bits = 0;
    bool part2 = false;
    if (t) {
        // The aperiodic CSI on the PUSCH outranks the periodic CSI of a
        // PUCCH it overlaps (TS 38.214 5.2.5): the UE drops the latter.
        n_bits = nr_csi_trigger_part1_bits(t);
        for (int i = 0; i < t->associated_reports_count; i++) {
            const NrCsiReport *crc = t->reports[i]->crc;
            part2 = part2 || (crc && !crc->periodic && nr_csi_has_pmi(crc));
        }
        if (t->stamp == dt->ap_csi_stamp) {
            src = t->reports;
            n_src = t->associated_reports_count;
        }
    } else if (n_pucch_csi_bits > 0 && n_pucch_reports > 0) {
        n_bits = n_pucch_csi_bits;
        src = pucch_reports;
        n_src = n_pucch_reports;
    }
    if (n_bits <= 0)
        return 0;
    if (n_src > 0) {
        NrUeCsiReport *copy =
                static_cast<NrUeCsiReport *>(tvk_malloc(sizeof(NrUeCsiReport) * (size_t)n_src));
        if (!copy)
            return -1;
        for (int i = 0; i < n_src; i++)
            copy[i] = *src[i];
        tvk_free(st->ap_csi_reports);
        st->ap_csi_reports = copy;
        st->n_ap_csi_reports = n_src;
    }
    d->csi_part2_size_cb = part2 ? nr_get_n_csi_part2_bits_single_report : nullptr;
    return n_bits;
}

void
nr_pusch_handle_csi(NrUeCtx *ue, const NrPuschDesc *d, const NrPuschState *st, NrUlDataTransfer *dt)
{
    const bool request = dt->ap_csi_trigger != kNoTrigger && st->rep == 1;
    if (d->n_csi_part1_bits > 0 && d->csi_part1_bits) {
        if (request) {
            nr_handle_csi(d->csi_part1_bits, d->n_csi_part1_bits, d->csi_part2_bits,
                          d->n_csi_part2_bits, nullptr, 0, dt);
        } else if (st->n_ap_csi_reports > 0 && st->ap_csi_reports && ue->serv_cells[0]) {
            // The periodic reports of the PUCCHs the PUSCH replaced, found
            // again in the UE's list: one that went since is not decoded.
            const NrUeCsiReport *copy = static_cast<const NrUeCsiReport *>(st->ap_csi_reports);
            NrUeCsiReport *live[NR_UCI_CSI_MAX];
            int n = 0;
            for (int i = 0; i < st->n_ap_csi_reports && i < NR_UCI_CSI_MAX; i++) {
                NrUeCsiReport *found =
                        nr_ue_find_csi_report(ue, copy[i].id, copy[i].crc, copy[i].sc);
                if (!found)
                    break;
                live[n++] = found;
            }
            if (n == st->n_ap_csi_reports)
                nr_handle_csi(d->csi_part1_bits, d->n_csi_part1_bits, nullptr, 0, live, n, nullptr);
        }
    }
    // The request is answered (or lost) with this PUSCH.
    if (request)
        dt->ap_csi_trigger = kNoTrigger;
}

/* ---- Periodic CSI-RS of a DL slot ---- */

int
nr_csi_rs_place_periodic(const NrCell *cell, int64_t slot, int *re_count, NrSlotDesc *desc)
{
    const NrCsiCfg *c = &cell->csi;
    if (re_count)
        *re_count = 0;
    TVK_ASSERT(desc->n_csi_rs == 0 && !desc->csi_rs);
    const int n_ant = cell->n_antenna_dl > 0 ? cell->n_antenna_dl : 1;
    // 1. What is due: the records and the room for the NZP weights.
    int count = 0, n_weights = 0;
    for (int i = 0; i < c->n_nzp && c->nzp; i++)
        if (nzp_due(&c->nzp[i], slot)) {
            count++;
            n_weights += c->nzp[i].map.n_ports * n_ant;
        }
    for (int i = 0; i < c->n_zp && c->zp; i++)
        count += zp_due(&c->zp[i], slot);
    if (count == 0)
        return 0;
    // 2. One block: the records, then the weights they point at.
    const size_t rec = sizeof(NrCsiRsDesc) * (size_t)count;
    const size_t rec_al = (rec + alignof(CFloat) - 1) / alignof(CFloat) * alignof(CFloat);
    uint8_t *blk = static_cast<uint8_t *>(
            tvk_mallocz(rec_al + sizeof(CFloat) * (size_t)(n_weights > 0 ? n_weights : 1)));
    if (!blk)
        return -1;
    NrCsiRsDesc *list = reinterpret_cast<NrCsiRsDesc *>(blk);
    CFloat *w = reinterpret_cast<CFloat *>(blk + rec_al);
    int k = 0, re = 0;
    // 3. NZP CSI-RS and TRS: the precoding is kept antennas x ports, the
    // modulator reads it port by port.
    for (int i = 0; i < c->n_nzp && c->nzp; i++) {
        const NrNzpCsiRs *r = &c->nzp[i];
        if (!nzp_due(r, slot))
            continue;
        NrCsiRsDesc *e = &list[k++];
        fill_map(e, &r->map, cell->n_rb_dl);
        e->nzp = 1;
        e->n_id = r->scrambling_id;
        e->amplitude = r->amplitude;
        const int ports = r->map.n_ports;
        for (int p = 0; p < ports; p++)
            for (int a = 0; a < n_ant; a++) {
                CFloat v{(p % n_ant) == a ? 1.0f : 0.0f, 0.0f};
                if (r->precoding)
                    v = CFloat{r->precoding[2 * (a * ports + p)],
                               r->precoding[2 * (a * ports + p) + 1]};
                w[p * n_ant + a] = v;
            }
        e->weights = w;
        w += ports * n_ant;
        re += nr_csi_rs_get_n_re_per_rb(&r->map.kl);
    }
    // 4. Periodic ZP CSI-RS: REs left empty (the UEs rate-match around
    // them and measure interference in the CSI-IM they cover).
    for (int i = 0; i < c->n_zp && c->zp; i++) {
        const NrZpCsiRs *z = &c->zp[i];
        if (!zp_due(z, slot))
            continue;
        NrCsiRsDesc *e = &list[k++];
        fill_map(e, &z->map, cell->n_rb_dl);
        e->nzp = 0;
        re += nr_csi_rs_get_n_re_per_rb(&z->map.kl);
    }
    desc->csi_rs = list;
    desc->n_csi_rs = count;
    if (re_count)
        *re_count = re;
    return count;
}
