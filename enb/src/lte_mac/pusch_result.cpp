// PUSCH results of LTE UEs: the log line and the pcap record of each
// received PUSCH, the uplink SNR, power and timing state, the fate of the
// transport block (delivered, retransmitted, skipped or given up) with the
// PHICH input it books, the Msg3 cases of random access, the HARQ-ACK and
// channel-state information carried on the PUSCH, and the uplink SNR update
// that drives the UL efficiency of a serving cell.
#include "common/log.h"
#include "common/pcap.h"
#include "common/rnd.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/engine/engine.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/lte_mac/ul_sched.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libltephy/harq_result.h"
#include "libltephy/lte_harq.h"
#include "libltephy/lte_tbs.h"
#include "libltephy/rb_alloc.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Builds the reception records of an uplink subframe before demodulation and turns the demodulated
// results into MAC decisions afterwards. rx_pusch_prepare fills a record from a HARQ process,
// links it to its serving cell and counts it in the subframe list. Once the demodulator has
// written its results, cell_pusch_results passes each record to ue_handle_pusch and releases its
// per-use buffers, while the record stays in the list for reuse. ue_sc_pusch_states_detach cuts
// the records loose from a serving cell, so a late result finds no UE and is dropped. Hooks of
// this table may be null and are tested before each call here.
UlRxOps ul_rx_ops = {
        .apply_pusch_harq_ack = ue_apply_pusch_harq_ack,
        .set_wideband_cqi = ue_set_wideband_cqi,
        .inactivity_release = nullptr,
        .reset_after_reconnect = nullptr,
        .pusch_ack_bits = ue_pusch_ack_bits,
};

namespace
{

constexpr int kLogChannelPusch = 0;
constexpr int kLogDirUl = 1;
constexpr int kTestModePusch = 1;
constexpr int kMsg3MaxTxDefault = 4; // maxHARQ-Msg3Tx without a SIB2
constexpr int kSmoothEffRefPrb = 100;


// Test-mode UEs get special treatment in ue_handle_pusch: their CRC result is replaced by a
// simulated one and their blocks are not passed on as MAC PDUs.
bool
test_ue_pusch(const LteCell *cell, const LteUeCtx *ue)
{
    return ue->sched.test_ue && cell->test_mode_type == kTestModePusch;
}

// The limit counts transmissions, the first one included: ue_handle_pusch compares it with n_retx
// after adding the attempt that just failed. A zero or negative SIB2 value also falls back to the
// default, so the result is at least 1.
int
msg3_max_tx(const LteCell *cell)
{
    const LteRrc_SystemInformationBlockType2 *s2 = cell->bcch.sib2;
    if (!s2)
        return kMsg3MaxTxDefault;
    const int v = (int)s2->radioResourceConfigCommon.rach_ConfigCommon.maxHARQ_Msg3Tx;
    return v > 0 ? v : kMsg3MaxTxDefault;
}

// Code rate of the log line: 8 (tb_len + CRC bytes) / coded bits.
float
pusch_code_rate(int tb_len, int n_rb, int qm, int n_symb)
{
    // Three CRC bytes belong to the block; above 768 bytes with them, the block is segmented and
    // each code block adds three more. A tb_len of 1000 gives 1003 bytes, then 1767 / 765 = 2 code
    // blocks and 1009 bytes.
    int bytes = tb_len + 3;
    if (tb_len + 3 > 768)
        bytes += 3 * ((tb_len + 767) / 765);
    // Twelve subcarriers on every symbol, less 24 elements per PRB for the two DMRS symbols. With
    // 25 PRBs, qm 4 and 14 symbols this is 14400 bits, so the 1009 bytes above give a rate of
    // 0.56.
    const int bits = n_rb * qm * (12 * n_symb - 24);
    return bits > 0 ? 8.0f * (float)bytes / (float)bits : 0.0f;
}

// Writes one character per bit, 'x' standing for a bit that was not received. The loop keeps one
// byte for the terminator, so a longer report is cut off without notice; size must be at least 1.
void
bits_str(char *buf, size_t size, const uint8_t *bits, int n)
{
    size_t k = 0;
    for (int i = 0; i < n && k + 1 < size; i++)
        buf[k++] = bits[i] == LTE_UCI_DTX ? 'x' : (char)('0' + (bits[i] & 1));
    buf[k] = '\0';
}

// Ends the handling of a HARQ process for this reception. With a PHICH the process state is left
// to ue_add_phich_to_sched and the given input; without one there is nothing to wait for, so the
// process takes state_without at once.
void
book_phich(UeServCell *sc, UlDataTransfer *uldt, bool use_phich, int hi_input,
           int state_without)
{
    if (use_phich)
        ue_add_phich_to_sched(sc, uldt, hi_input);
    else
        uldt->state = state_without;
}

// Step 4: "harq=%d prb=%s ..." on the PHY layer.
void
pusch_log(LteCell *cell, LteUeCtx *ue, UeServCell *, LtePuschRx *rx, int harq_id, int rnti,
          bool decoded, bool crc_ok)
{
    // The level test comes first so that no string is formatted when the line would be dropped.
    // Everything from lte_cell_log to lte_log_stop forms one log line, so an early return in
    // between would leave it unfinished.
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return;
    const LteUlPuschEntry *e = &rx->e;
    const PuschState *st = &rx->st;
    char prb[96], prb2[48] = "";
    // rx->n_rb is the total of both clusters, so the first one is what remains without the second.
    // With rb_start 2, n_rb 10 and n_rb2 4, the line reads prb=2:6 and prb2 shows the second
    // cluster's four PRBs.
    if (rx->rb_start2 >= 0 && rx->n_rb2 > 0) {
        snprintf(prb, sizeof prb, "%d:%d", rx->rb_start, rx->n_rb - rx->n_rb2);
        snprintf(prb2, sizeof prb2, "%d:%d", rx->rb_start2, rx->n_rb2);
    } else if (e->rb_alloc[0].n_ranges > 0) {
        lte_get_prb_str(prb, sizeof prb, &e->rb_alloc[0]);
    } else {
        snprintf(prb, sizeof prb, "%d:%d", rx->rb_start, rx->n_rb);
    }
    lte_cell_log(cell, ue->c.enb_ue_id, st->rx_tti, kLogDirUl, rnti, kLogChannelPusch,
                 "harq=%d prb=%s", harq_id, prb);
    if (prb2[0])
        lte_log_printf(log, " prb2=%s", prb2);
    lte_log_printf(log, " symb=%d:%d", 0, st->n_symb);
    const int tb_len = e->cw[0].tb_len;
    if (tb_len > 0) {
        // The modulation field counts bit pairs per symbol: 1 is QPSK with 2 bits, 2 is 16QAM with
        // 4, 3 is 64QAM with 6.
        const int qm = 2 * e->cw[0].mod;
        lte_log_printf(log, " CW0: tb_len=%d mod=%d rv_idx=%d cr=%0.2f retx=%d", tb_len,
                       e->cw[0].mod, e->cw[0].rv,
                       pusch_code_rate(tb_len, rx->n_rb, qm, st->n_symb),
                       st->n_retx);
        if (rx->rep) {
            // The same repetition number is named after its cause: a four-subframe bundle of a UE
            // without the br flag is TTI bundling, and other repetitions get the plain label.
            if (st->uldt && st->uldt->n_sf == 4 && !ue->br)
                lte_log_printf(log, " tti_bundling_rep=%d", rx->rep);
            else
                lte_log_printf(log, " rep=%d", rx->rep);
        }
        if (decoded) {
            lte_log_printf(log, " crc=%s", crc_ok ? "OK" : "FAIL");
            if (crc_ok && e->data_bits[0] > 0)
                lte_log_printf(log, " ber=%d/%d", e->data_errors[0], e->data_bits[0]);
        }
    }
    if (e->mer_on && isfinite(e->mer))
        lte_log_printf(log, " mer=%0.1f", e->mer);
    lte_log_printf(log, " snr=%0.1f epre=%0.1f", e->snr,
                   e->signal_power + cell->cell_common.rx_epre_offset);
    if (e->timing_valid)
        lte_log_printf(log, " ta=%0.1f", e->timing);
    char bits[160];
    if (e->n_ri_bits > 0 && e->ri) {
        bits_str(bits, sizeof bits, e->ri, e->n_ri_bits);
        lte_log_printf(log, " ri=%s", bits);
        if (e->ri_bits_checked > 0)
            lte_log_printf(log, " ri_ber=%d/%d", e->ri_errors, e->ri_bits_checked);
    }
    if (e->n_cqi_bits > 0 && e->cqi) {
        bits_str(bits, sizeof bits, e->cqi, e->n_cqi_bits);
        lte_log_printf(log, " cqi%s=%s", st->csi_subband ? "(sb)" : "", bits);
        if (e->cqi_bits_checked > 0)
            lte_log_printf(log, " cqi_ber=%d/%d", e->cqi_errors, e->cqi_bits_checked);
    }
    if (e->n_ack_bits > 0 && e->ack) {
        bits_str(bits, sizeof bits, e->ack, e->n_ack_bits);
        lte_log_printf(log, " ack=%s", bits);
        if (e->ack_bundling > 0)
            lte_log_printf(log, " n_bundled=%d", e->ack_bundling);
        if (e->ack_bits_checked > 0)
            lte_log_printf(log, " ack_ber=%d/%d", e->ack_errors, e->ack_bits_checked);
    }
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

// Step 5: the MAC PDU as an uplink MAC-LTE record.
void
pusch_pcap(LteCell *cell, LteUeCtx *ue, LtePuschRx *rx, int harq_id, int rnti, bool crc_ok)
{
    // Needs a writer and a block with a buffer, so CSI-only grants leave no record. The caller
    // passes the CRC as received, before simulated errors change it, which keeps the capture in
    // line with the log.
    EnbCtx *enb = ue->c.enb;
    if (!enb || !enb->pcap.writer || !rx->pdu || rx->e.cw[0].tb_len <= 0)
        return;
    const PuschState *st = &rx->st;
    MacPcapInfo info;
    lte_cell_pcap_info_init(cell, &info, 0);
    info.mode = ue->br ? 1 : 0;
    info.rnti_type = 3;
    info.rnti = (uint16_t)rnti;
    info.ue_id = (uint16_t)ue->c.enb_ue_id;
    // The reception TTI splits into frame and subframe: TTI 10237 becomes frame 1023, subframe 7.
    info.sfn = (uint16_t)(st->rx_tti / 10);
    info.subframe = (uint8_t)(st->rx_tti % 10);
    info.crc_status = crc_ok ? 1 : 0;
    info.n_ul_rb = (uint8_t)rx->n_rb;
    info.p[0] = (uint8_t)(2 * rx->e.cw[0].mod);
    info.p[1] = (uint8_t)rx->i_tbs;
    info.p[2] = (uint8_t)rx->n_rb;
    info.p[3] = (uint8_t)rx->rb_start;
    info.p[4] = (uint8_t)st->n_retx;
    info.p[5] = (uint8_t)harq_id;
    info.p[6] = st->uldt ? st->uldt->ndi : 0;
    lte_pcap_write_mac(enb->pcap.writer, &info, rx->pdu, rx->e.cw[0].tb_len);
}

// Step 13: aperiodic CSI of the cells the grant asked for.
void
pusch_ap_csi_apply(LteCell *cell, LteUeCtx *ue, LtePuschRx *rx)
{
    // A first bit marked as not received, in either the RI or the CQI buffer, discards the reports
    // of all cells, and the previous rank, CQI and PMI stay in force.
    const LteUlPuschEntry *e = &rx->e;
    const PuschState *st = &rx->st;
    if ((e->n_ri_bits > 0 && e->ri && e->ri[0] == LTE_UCI_DTX) ||
        (e->n_cqi_bits > 0 && e->cqi && e->cqi[0] == LTE_UCI_DTX))
        return;
    // The reports of the cells lie back to back in two shared buffers. These cursors carry over
    // from one cell to the next, so the loop must follow the order in which rx_pusch_prepare
    // stored the requests. When one report cannot be cut, the start of the next is unknown, hence
    // the break further down.
    int ri_pos = 0, cqi_pos = 0;
    for (int i = 0; i < st->n_ap_csi; i++) {
        const PuschApCsi *a = &st->ap_csi[i];
        UeServCell *sc = a->sc;
        if (!sc || !sc->cell)
            continue;
        const LteCell *c = sc->cell;
        const int n_ant = c->dl_mod_cfg.n_antenna_pbch > 0 ? c->dl_mod_cfg.n_antenna_pbch : 1;
        int n_sb = 1, label = 0;
        cell_cqi_subbands(c->dl_mod_cfg.n_rb_dl, &n_sb, &label);
        PuschApCsiValues v;
        if (pusch_ap_csi_cut(a->n_ri_bits > 0 ? e->ri : nullptr, a->n_ri_bits, e->cqi,
                             e->n_cqi_bits, &ri_pos, &cqi_pos, a->mode, n_ant, n_sb, label,
                             &v) < 0)
            break;
        int ri = v.ri;
        if (sc->forced_ri > 0) {
            // A forced rank is squeezed into what the report could have expressed. With one RI bit
            // the mask is 1, so a forced rank 2 stays 2 while 3 becomes ((3 - 1) & 1) + 1 = 1;
            // without RI bits the rank is 1.
            const int mask = a->n_ri_bits > 0 ? (1 << a->n_ri_bits) - 1 : 0;
            ri = ((sc->forced_ri - 1) & mask) + 1;
        }
        int cqi0 = v.cqi[0], cqi1 = v.cqi[1];
        if (sc->forced_cqi >= 0) {
            cqi0 = sc->forced_cqi;
            // Codeword 1 is overridden only when the report held a CQI for it; otherwise it stays
            // negative and later copies codeword 0.
            if (cqi1 >= 0)
                cqi1 = sc->forced_cqi;
        }
        int pmi = v.pmi;
        if (sc->forced_pmi >= 0 && v.pmi_bits > 0)
            pmi = sc->forced_pmi & ((1 << v.pmi_bits) - 1);
        // The report's rank, wideband CQI of both codewords (codeword 1
        // reported at ranks above 1, else the same as codeword 0) and PMI
        // become the serving cell's, then its DL efficiency follows.
        sc->ri = (uint8_t)(ri > 0 ? ri : 1);
        if (cqi0 >= 0) {
            sc->wb_cqi = (uint8_t)cqi0;
            sc->res.wb_cqi_cw1 = cqi1 >= 0 ? cqi1 : cqi0;
        }
        // Modes without a PMI, and cells with a single antenna port, report zero PMI bits, and the
        // stored PMI is then left as it was.
        if (v.pmi_bits > 0 && pmi >= 0)
            sc->pmi = (int16_t)pmi;
        if (cqi0 >= 0)
            ue_update_dl_efficiency(ue, sc);
        (void)cell;
    }
}

} // namespace

/* ---- Efficiency and SNR ---- */

float
ul_mcs_efficiency(int table, int mcs)
{
    // An unknown table falls back to table 0 and the MCS is clamped to 0..28, so the TBS lookup
    // below gets an index that belongs to a real transport block size.
    if (table < 0 || table > 2)
        table = 0;
    if (mcs < 0)
        mcs = 0;
    if (mcs > 28)
        mcs = 28;
    // Bits per resource element of the MCS at the reference width: the TBS
    // over 12 subcarriers x 12 data symbols per PRB.
    const int tbs = get_transport_block_size(kSmoothEffRefPrb, ul_mcs_to_tbs_index(table, mcs));
    // The TBS is in bytes, and 100 PRBs of 144 elements make 14400 elements. A TBS of 1800 bytes
    // would thus be exactly 1 bit per resource element.
    return 8.0f * (float)tbs / (float)(kSmoothEffRefPrb * 144);
}

// Turns a measured SNR into the uplink efficiency of a serving cell. The PUSCH path calls it only
// after a good CRC, with srs 0 and the received PRB count; a nonzero srs marks a sounding
// measurement, whose power offset is removed first.
void
ue_ul_snr_update(UeServCell *sc, float snr, int n_rb, int srs)
{
    LteCell *cell = sc->cell;
    LteUeCtx *ue = sc->ue;
    if (n_rb < 1)
        n_rb = 1;
    // The raw value is kept before any correction, so ul_snr_raw and ul_snr differ whenever the
    // SRS offset or the power headroom comes into play.
    sc->ul_snr_raw = snr;
    const float srs_off = (float)cell->p_srs_offset_db + 3.0f;
    if (srs)
        snr -= srs_off;
    if (sc->phr_received && sc->phr_n_rb > 0) {
        // The reported headroom is brought to a width of one PRB, then h is what remains at the
        // measured width. With 3 dB reported on 10 PRBs, rep is 13 dB; 50 PRBs cost about 17 dB,
        // so h is about -4 dB.
        const float rep = 10.0f * log10f((float)sc->phr_n_rb) + (float)sc->phr_db;
        float n_term = 10.0f * log10f((float)n_rb);
        if (srs)
            n_term -= 3.0f;
        float h = rep - n_term - (srs ? srs_off : 0.0f);
        // A negative h means the UE ran out of power at this width, so the SNR is raised to what
        // it would be without that limit: by 4 dB in the example above. If even one PRB exceeds
        // the power, that is rep below 0, the gain stops at n_term, the step down to a single PRB.
        if (h < 0.0f)
            snr += rep < 0.0f ? n_term : -h;
    }
    sc->ul_snr = snr;
    // The link-adaptation MCS of that SNR in the serving cell's MCS table.
    const int table = sc->ul_256qam ? UL_MCS_TABLE_256QAM : UL_MCS_TABLE_NORMAL;
    // The adaptive offset learnt from good and bad blocks in ue_handle_pusch is added to the
    // configured one here, which is how block errors feed back into the efficiency.
    const int mcs = ul_mcs_from_snr(cell, ue ? ue->ttib : 0, table, sc->ul_64qam, 0, 0,
                                    cell->snr_to_mcs_offset + sc->ul_snr_adapt, snr);
    const float eff = ul_mcs_efficiency(table, mcs);
    sc->ul_eff = eff;
    // The smoothing factor is the weight of the old value. At 0.9, an old value of 2.0 and a new
    // efficiency of 4.0 give 0.4 + 1.8 = 2.2. The first measurement is taken whole, since there is
    // no old value to mix with.
    const float a = ue && ue->c.enb && ue->c.enb->smoothing > 0.0f ? ue->c.enb->smoothing : 0.9f;
    if (sc->ul_eff_valid) {
        sc->ul_bits_per_re = (1.0f - a) * eff + a * sc->ul_bits_per_re;
    } else {
        sc->ul_bits_per_re = eff;
        sc->ul_eff_valid = 1;
    }
    // The scheduler element holds its own copy of the smoothed efficiency, which must be refreshed
    // with each update; a negative index means the cell has no element.
    if (sc->sched_elem_idx >= 0 && cell->sched_elem)
        cell->sched_elem[sc->sched_elem_idx].ul_eff = sc->ul_bits_per_re;
    // The guaranteed-bitrate load is refreshed only for an update of the first serving cell, so
    // changes on the others do not touch it here.
    if (ue && sc == ue->c.serv_cells[0] && ue->c.gbr_ul_bitrate > 0)
        ue_update_ul_gbr_load(&ue->c);
}

/* ---- Aperiodic CSI ---- */

namespace
{

// Reads w bits, most significant first, and moves the cursor: the bits 1, 0, 1 give 5. If too few
// bits remain, it clears ok, returns 0 and leaves the cursor in place. A narrower field may still
// fit after that, so callers must judge by ok once all fields are read; ok is never set back to
// true here.
int
take_bits(const uint8_t *bits, int n_bits, int *pos, int w, bool *ok)
{
    if (w <= 0)
        return 0;
    if (!bits || *pos + w > n_bits) {
        *ok = false;
        return 0;
    }
    int v = 0;
    for (int i = 0; i < w; i++)
        v = v << 1 | (bits[*pos + i] & 1);
    *pos += w;
    return v;
}

// Width of one PMI: 4 bits from four antenna ports up, none with a single port, and with two ports
// 2 bits at rank 1 but 1 bit at higher ranks. The rank must therefore be known before the PMI can
// be located.
int
pmi_width(int n_ant, int rank)
{
    if (n_ant >= 4)
        return 4;
    if (n_ant < 2)
        return 0;
    return rank <= 1 ? 2 : 1;
}

} // namespace

// Cuts one cell's report out of the shared bit buffers and moves both cursors past it. Returns -1
// for an unknown mode or when the CQI bits run out; the cursors may then have moved part of the
// way and out may be half filled, so the caller must use neither.
int
pusch_ap_csi_cut(const uint8_t *ri_bits, int n_ri_bits, const uint8_t *cqi_bits, int n_cqi_bits,
                 int *ri_pos, int *cqi_pos, int mode, int n_ant, int n_sb, int label_bits,
                 PuschApCsiValues *out)
{
    memset(out, 0, sizeof(*out));
    // Minus one marks a value the report does not carry. The caller relies on it to tell a missing
    // codeword 1 CQI from a reported CQI of 0.
    out->cqi[0] = out->cqi[1] = -1;
    out->sb_pos = -1;
    out->pmi = -1;
    bool ok = true;
    out->ri = 1;
    // The limit passed to take_bits is derived from the cursor itself, so the length test cannot
    // fail here. The caller must make sure that the RI buffer really holds n_ri_bits more bits.
    // Without RI bits the rank stays 1.
    if (ri_bits && n_ri_bits > 0) {
        // One report's RI: the width the caller gives, from the RI buffer.
        out->ri = take_bits(ri_bits, *ri_pos + n_ri_bits, ri_pos, n_ri_bits, &ok) + 1;
    }
    const int rank = out->ri;
    // Bounds the number of entries that the subband loops write into sb_diff.
    if (n_sb > 16)
        n_sb = 16;
    int *p = cqi_pos;
    switch (mode) {
    case AP_CQI_RM12:
        out->cqi[0] = take_bits(cqi_bits, n_cqi_bits, p, 4, &ok);
        if (rank > 1)
            out->cqi[1] = take_bits(cqi_bits, n_cqi_bits, p, 4, &ok);
        out->pmi_bits = pmi_width(n_ant, rank);
        break;
    case AP_CQI_RM20:
    case AP_CQI_RM30:
        out->cqi[0] = take_bits(cqi_bits, n_cqi_bits, p, 4, &ok);
        break;
    case AP_CQI_RM22:
        out->n_sb = 1;
        out->cqi[0] = take_bits(cqi_bits, n_cqi_bits, p, 4, &ok);
        out->sb_diff[0][0] = (int8_t)take_bits(cqi_bits, n_cqi_bits, p, 2, &ok);
        if (rank > 1) {
            out->cqi[1] = take_bits(cqi_bits, n_cqi_bits, p, 4, &ok);
            out->sb_diff[1][0] = (int8_t)take_bits(cqi_bits, n_cqi_bits, p, 2, &ok);
        }
        out->sb_pos = take_bits(cqi_bits, n_cqi_bits, p, label_bits, &ok);
        out->pmi_bits = pmi_width(n_ant, rank);
        break;
    case AP_CQI_RM31:
        // The longest layout. With 9 subbands, rank 2 and two antenna ports it takes 4 + 18 for
        // each codeword and 1 PMI bit, 45 bits in total; at rank 1 it is 4 + 18 + 2 = 24.
        out->n_sb = n_sb;
        out->cqi[0] = take_bits(cqi_bits, n_cqi_bits, p, 4, &ok);
        for (int k = 0; k < n_sb; k++)
            out->sb_diff[0][k] = (int8_t)take_bits(cqi_bits, n_cqi_bits, p, 2, &ok);
        if (rank > 1) {
            out->cqi[1] = take_bits(cqi_bits, n_cqi_bits, p, 4, &ok);
            for (int k = 0; k < n_sb; k++)
                out->sb_diff[1][k] = (int8_t)take_bits(cqi_bits, n_cqi_bits, p, 2, &ok);
        }
        out->pmi_bits = pmi_width(n_ant, rank);
        break;
    default:
        return -1;
    }
    // The PMI comes last in each mode that has one, after all CQI fields, so it can only be read
    // once the mode and the rank have fixed what precedes it.
    if (out->pmi_bits > 0)
        out->pmi = take_bits(cqi_bits, n_cqi_bits, p, out->pmi_bits, &ok);
    return ok ? 0 : -1;
}

// Gives the real CQI length once the RI is known, because the length depends on the rank.
// rx_pusch_prepare installs it as cqi_size and sets only the rank 1 length beforehand. The
// argument is the entry inside a LtePuschRx, and the cast relies on that entry standing at the
// start of the record.
int
pusch_get_ap_n_cqi_bits_cb(void *pusch_entry)
{
    LtePuschRx *rx = static_cast<LtePuschRx *>(pusch_entry);
    const LteUlPuschEntry *e = &rx->e;
    const PuschState *st = &rx->st;
    int idx = 0, total = 0;
    for (int i = 0; i < st->n_ap_csi; i++) {
        const PuschApCsi *a = &st->ap_csi[i];
        int rank = 1;
        // An RI that was not received counts as rank 1, the same rank the length before RI
        // decoding was based on.
        if (a->n_ri_bits > 0 && e->ri && !(e->n_ri_bits > 0 && e->ri[0] == LTE_UCI_DTX)) {
            TVK_ASSERT(idx + a->n_ri_bits <= e->n_ri_bits);
            rank = (int)bits_to_uint(e->ri + idx, a->n_ri_bits) + 1;
        }
        // The position advances by the cell's RI width even when its bits were not read, so the
        // next cell finds its own bits.
        idx += a->n_ri_bits;
        if (a->sc && a->sc->cell)
            total += lte_pusch_cqi_bits(a->sc->cell, a->mode, a->wideband, rank);
    }
    return total;
}

/* ---- PUSCH reception records ---- */

namespace
{

// RI bits of an aperiodic report of a cell: 1 with 2 antenna ports, 2 with 4.
int
ap_ri_bits(const LteCell *c)
{
    const int n = c->dl_mod_cfg.n_antenna_pbch;
    return n >= 4 ? 2 : n == 2 ? 1 : 0;
}

// The next record of @p sd: one the list kept from an earlier TTI, or a
// new one (the list's pointer array grows by doubling). It comes back
// zero-filled but for its kept storage, not yet counted in n_pusch.
LtePuschRx *
take_record(LteUlSubframeData *sd)
{
    // Reuse path: the block buffer and its capacity are saved across the clearing, because they
    // are the only things a record keeps between uses. Losing them would leak the buffer and bring
    // back an allocation per block.
    if (sd->n_pusch < sd->pusch_kept) {
        auto *rx = reinterpret_cast<LtePuschRx *>(sd->pusch[sd->n_pusch]);
        uint8_t *store = rx->pdu_store;
        const int32_t cap = rx->pdu_cap;
        memset(rx, 0, sizeof(*rx));
        rx->pdu_store = store;
        rx->pdu_cap = cap;
        return rx;
    }
    if (sd->pusch_kept >= sd->pusch_cap) {
        // The pointer array starts with 8 places and then goes to 16, 32 and so on. A failed
        // reallocation leaves the old array and its capacity in place, so the records already
        // listed stay reachable.
        const int cap = sd->pusch_kept >= 4 ? 2 * sd->pusch_kept : 8;
        auto **a = static_cast<LteUlPuschEntry **>(
                tvk_realloc(sd->pusch, sizeof(LteUlPuschEntry *) * (size_t)cap));
        if (!a)
            return nullptr;
        sd->pusch = a;
        sd->pusch_cap = cap;
    }
    auto *rx = static_cast<LtePuschRx *>(tvk_mallocz(sizeof(LtePuschRx)));
    if (!rx)
        return nullptr;
    // Kept records sit after the ones in use: the new one goes at the end
    // of both.
    sd->pusch[sd->pusch_kept] = sd->pusch[sd->n_pusch];
    sd->pusch[sd->n_pusch] = &rx->e;
    sd->pusch_kept++;
    return rx;
}

// A result buffer of @p n bytes: the record's own @p buf of @p cap bytes
// when it fits, else the heap.
uint8_t *
result_buf(uint8_t *buf, int cap, int n)
{
    // Callers must test the heap result for null. record_release tells the two cases apart by
    // comparing the pointer with the record's own buffer, so a result pointer must not be moved.
    return n <= cap ? buf : static_cast<uint8_t *>(tvk_malloc((size_t)n));
}

// Releases what a record holds for one use only (its heap result buffers,
// the soft-buffer reference); the kept storage stays.
void
record_release(LtePuschRx *rx)
{
    LteUlPuschEntry *p = &rx->e;
    // pdu and tb_buf normally name the same storage. pdu is compared with tb_buf before either is
    // freed, so a shared buffer is released once, and the kept pdu_store is left alone by both
    // tests.
    if (rx->pdu && rx->pdu != rx->pdu_store && rx->pdu != p->tb_buf)
        tvk_free(rx->pdu);
    if (p->tb_buf && p->tb_buf != rx->pdu_store)
        tvk_free(p->tb_buf);
    // The pointers are cleared after release because a record can pass through here again, from
    // lte_pusch_rx_free, and must not free the same storage a second time.
    rx->pdu = nullptr;
    p->tb_buf = nullptr;
    if (p->harq)
        lte_harq_process_unref(p->harq);
    p->harq = nullptr;
    if (p->ack != rx->ack_buf)
        tvk_free(p->ack);
    if (p->ri != rx->ri_buf)
        tvk_free(p->ri);
    if (p->cqi != rx->cqi_buf)
        tvk_free(p->cqi);
    p->ack = nullptr;
    p->ri = nullptr;
    p->cqi = nullptr;
    p->cqi_cap = 0;
    if (p->rb_alloc[0].ranges != rx->ranges)
        tvk_free(p->rb_alloc[0].ranges);
    if (p->rb_alloc[1].ranges != rx->ranges)
        tvk_free(p->rb_alloc[1].ranges);
    p->rb_alloc[0].ranges = nullptr;
    p->rb_alloc[1].ranges = nullptr;
}

} // namespace

// Builds the record of one PUSCH from the HARQ process p, which must be an element of sc->ul_harq.
// Returns null when there is nothing to receive or no memory for a record; only a returned record
// is linked to the serving cell and counted in the subframe list.
LtePuschRx *
rx_pusch_prepare(LteCell *cell, LteUlSubframeData *sd, UeServCell *sc, UlDataTransfer *p,
                 int ul_tti, int ack, int n_cqi_bits, int n_ri_bits)
{
    LteUeCtx *ue = sc->ue;
    const int harq_id = (int)(p - sc->ul_harq);
    TVK_ASSERT(harq_id >= 0 && harq_id < LTE_UL_HARQ_MAX);

    // Aperiodic CSI: the grant's own serving cell (value 1) or, for the
    // values 2 and 3, the UE's serving cells in index order.
    PuschApCsi ap[PUSCH_AP_CSI_MAX];
    int n_ap = 0;
    uint32_t ap_mask = 0;
    if (p->csi_request > 0) {
        for (int i = 0; i < ue->c.serv_cell_count && n_ap < PUSCH_AP_CSI_MAX; i++) {
            UeServCell *s = ue->c.serv_cells[i];
            if (!s || !s->cell || (p->csi_request == 1 && s != sc) || !s->active)
                continue;
            const LteCell *c = s->cell;
            ap[n_ap].sc = s;
            ap[n_ap].mode = c->csi.ap_cqi_rm;
            ap[n_ap].wideband = 0;
            ap[n_ap].n_ri_bits = ap_ri_bits(c);
            // Serving cell index 0 takes the top bit, index 1 the one below: cells 0 and 2 give
            // 0xA0000000.
            ap_mask |= 1u << (31 - (s->serv_cell_index & 31));
            n_ap++;
        }
    }
    const int tb_len = p->tb_len > 0 ? p->tb_len : 0;
    // An empty grant must release its process here, because no record means that ue_handle_pusch
    // will never run for it and the process would stay occupied.
    if (tb_len == 0 && n_ap == 0 && n_cqi_bits <= 0) {
        // Neither data nor CSI: nothing to receive.
        p->state = UL_DT_NONE;
        return nullptr;
    }

    LtePuschRx *rx = take_record(sd);
    if (!rx)
        return nullptr;
    LteUlPuschEntry *e = &rx->e;

    // 1. Allocation and DMRS.
    const int two = p->alloc_type == 3 && p->n_rb2 > 0;
    // Hopping grants recompute the first PRB from the parity of the retransmission count, so
    // successive attempts can land on different PRBs. Other grants use the start as scheduled.
    if (p->alloc_type == 1 || p->alloc_type == 2) {
        UlHopAlloc h = {p->alloc_type, p->hopping_bits, p->rb_start, p->n_rb};
        rx->rb_start = pusch_hopped_rb_start(cell, &h, p->n_retx & 1);
    } else {
        rx->rb_start = p->rb_start;
    }
    // The PRB ranges live in the record: the first cluster, then the second
    // one (joined to the first when it starts where that one ends).
    RbAlloc *ra = &e->rb_alloc[0];
    ra->ranges = rx->ranges;
    ra->ranges[0].start = (uint16_t)rx->rb_start;
    ra->ranges[0].len = (uint16_t)p->n_rb;
    ra->n_ranges = 1;
    ra->n_prb = (uint16_t)p->n_rb;
    if (two) {
        // Touching clusters become one range: start 4 with 6 PRBs followed by a second start at 10
        // with 5 PRBs gives a single range of 11 from PRB 4. rb_start2 and n_rb2 are still stored
        // below, so the log shows both clusters.
        if (rx->rb_start + p->n_rb == p->rb_start2) {
            ra->ranges[0].len = (uint16_t)(ra->ranges[0].len + p->n_rb2);
        } else {
            ra->ranges[1].start = (uint16_t)p->rb_start2;
            ra->ranges[1].len = (uint16_t)p->n_rb2;
            ra->n_ranges = 2;
        }
        ra->n_prb = (uint16_t)(ra->n_prb + p->n_rb2);
        rx->rb_start2 = p->rb_start2;
        rx->n_rb2 = p->n_rb2;
    } else {
        rx->rb_start2 = -1;
    }
    rx->n_rb = p->n_rb + (two ? p->n_rb2 : 0);
    e->dmrs_cs_field = p->cyclic_shift & 7;
    if (cell->bcch.sib2) {
        const LteRrc_UL_ReferenceSignalsPUSCH *rs =
                &cell->bcch.sib2->radioResourceConfigCommon.pusch_ConfigCommon
                         .ul_ReferenceSignalsPUSCH;
        e->cyclicShift = (uint8_t)(rs->cyclicShift & 7);
        e->seq_hopping = rs->groupHoppingEnabled ? 1 : rs->sequenceHoppingEnabled ? 2 : 0;
        e->delta_ss = (uint8_t)rs->groupAssignmentPUSCH;
    }
    e->rnti = ue->c.rnti;
    e->beta_ack = (uint8_t)cell->beta_offset_ack_index;
    e->beta_ri = (uint8_t)cell->beta_offset_ri_index;
    e->beta_cqi = (uint8_t)cell->beta_offset_cqi_index;

    // Transport block and soft buffer.
    e->n_codeword = 1;
    e->cw[0].tb_len = tb_len;
    e->cw[0].rv = (uint8_t)(p->rv_idx & 3);
    e->cw[0].mod = (uint8_t)(p->mod > 0 ? p->mod : 1);
    // Both conditions are needed: first_tx is cleared when a retransmission is decided, and the
    // count must still be zero, before the block is treated as new.
    e->cw[0].new_tx = (uint8_t)(p->first_tx && p->n_retx == 0);
    e->init_n_rb[0] = (uint8_t)(p->total_rb > 0 ? p->total_rb : rx->n_rb);
    e->max_turbo_iter = cell->ueo.pusch_max_its;
    rx->mcs = p->mcs;
    // MCS values above 28 name no transport block size of their own in the uplink, so the index is
    // recorded as 0 for them.
    rx->i_tbs = p->mcs <= 28 ? ul_mcs_to_tbs_index(sc->ul_256qam ? UL_MCS_TABLE_256QAM
                                                                 : UL_MCS_TABLE_NORMAL,
                                                   p->mcs)
                             : 0;
    if (tb_len > 0) {
        if (!sc->ul_soft[harq_id]) {
            // The records of all the serving cell's processes at its first
            // block: a steady uplink then asks the heap for nothing, whatever
            // the order in which its processes come to carry data.
            for (int h = 0; h < ul_harq_process_count_sc(sc); h++)
                if (!sc->ul_soft[h])
                    sc->ul_soft[h] = lte_harq_process_new(nullptr);
            if (!sc->ul_soft[harq_id])
                sc->ul_soft[harq_id] = lte_harq_process_new(nullptr);
        }
        // The record holds its own reference: the demodulator may still use
        // the soft buffer after the UE is gone.
        if (sc->ul_soft[harq_id])
            e->harq = lte_harq_process_ref(sc->ul_soft[harq_id]);
        // The record's buffer, grown to the largest block it has carried.
        const int need = tb_len + 3;
        // The old buffer is freed rather than resized since its content is cleared below anyway.
        // The capacity drops to 0 if the allocation fails, so the next use of the record tries
        // again. The three extra bytes hold the CRC.
        if (rx->pdu_cap < need) {
            tvk_free(rx->pdu_store);
            rx->pdu_store = static_cast<uint8_t *>(tvk_malloc((size_t)need));
            rx->pdu_cap = rx->pdu_store ? need : 0;
        }
        if (rx->pdu_store)
            memset(rx->pdu_store, 0, (size_t)need);
        rx->pdu = rx->pdu_store;
        e->tb_buf = rx->pdu;
    }

    // 2. UCI.
    if (ack && ul_rx_ops.pusch_ack_bits) {
        int bundling = 0;
        e->n_ack_bits = ul_rx_ops.pusch_ack_bits(ue, sc, ul_tti, &bundling);
        e->ack_bundling = bundling;
        if (e->n_ack_bits > 0) {
            e->ack = result_buf(rx->ack_buf, PUSCH_ACK_BUF, e->n_ack_bits);
            // Nothing received until the demodulator says otherwise (a work
            // list that never comes back reads as DTX).
            if (e->ack)
                memset(e->ack, LTE_UCI_DTX, (size_t)e->n_ack_bits);
            else
                e->n_ack_bits = 0;
        }
    }
    PuschState *st = &rx->st;
    if (n_ap > 0) {
        // The caller's n_cqi_bits and n_ri_bits are not used when aperiodic reports are requested:
        // both lengths are summed over the requested cells. The CQI length assumes rank 1 until
        // the callback can read the decoded RI.
        int ri = 0, cqi1 = 0;
        for (int i = 0; i < n_ap; i++) {
            ri += ap[i].n_ri_bits;
            cqi1 += lte_pusch_cqi_bits(ap[i].sc->cell, ap[i].mode, ap[i].wideband, 1);
            st->ap_csi[i] = ap[i];
        }
        st->n_ap_csi = n_ap;
        st->ap_csi_mask = ap_mask;
        e->n_ri_bits = ri;
        e->n_cqi_bits_pre_ri = cqi1;
        e->cqi_size = pusch_get_ap_n_cqi_bits_cb;
    } else {
        e->n_ri_bits = n_ri_bits > 0 ? n_ri_bits : 0;
        e->n_cqi_bits_pre_ri = n_cqi_bits > 0 ? n_cqi_bits : 0;
        st->csi_sc = sc;
    }
    if (e->n_ri_bits > 0) {
        e->ri = result_buf(rx->ri_buf, PUSCH_RI_BUF, e->n_ri_bits);
        if (e->ri)
            memset(e->ri, 0, (size_t)e->n_ri_bits);
    }
    // The CQI bytes go into the record unless the report is longer.
    e->cqi = rx->cqi_buf;
    e->cqi_cap = PUSCH_CQI_BUF;

    // 3. Shortened format: the last symbol goes to the cell's SRS when the
    // subframe is an SRS subframe and the allocation meets the SRS band.
    const int sf = ul_tti % 10;
    // This must follow the allocation step, since the overlap test reads the PRB ranges. A normal
    // cyclic prefix then leaves 13 symbols instead of 14, an extended one 11 instead of 12.
    e->shortened = (uint8_t)(cell->ulp.srs_ready &&
                             lte_srs_pusch_overlap(&cell->ulp.srs, &e->rb_alloc[0], sf));
    // PUSCH symbols, DMRS included (the log's code rate counts 12 per symbol
    // less the two DMRS symbols).
    st->n_symb = (uint8_t)((cell->dl_mod_cfg.cyclic_prefix == LTE_CP_NORMAL ? 14 : 12) -
                           e->shortened);

    // The state record.
    st->ue = ue;
    st->sc = sc;
    st->uldt = p;
    // The count as sent: a record handled late (its work list's result was
    // lost and the list reused) may find the process already granted anew.
    st->n_retx = p->n_retx;
    st->rx_tti = ul_tti;
    // The list head is set up at the first record of the serving cell; a null next pointer
    // therefore means no record was ever linked, which ue_sc_pusch_states_detach relies on.
    if (!sc->pusch_state_list.next)
        init_list_head(&sc->pusch_state_list);
    list_add_tail(&st->link, &sc->pusch_state_list);
    // Counting the record is the last step, so a record becomes visible to cell_pusch_results only
    // when it is complete.
    sd->n_pusch++;
    return rx;
}

/* ---- UCI on PUSCH ---- */

namespace
{

// Next TTI that can carry uplink, wrapping at 10240. In FDD that is simply the next one. In a TDD
// cell with uplink only in subframes 2 and 7, TTI 10237 is followed by TTI 2. Ten steps cover a
// whole frame, so a cell with no uplink subframe ends at the plain successor.
int
next_ul_tti(const LteCell *cell, int tti)
{
    for (int k = 1; k <= 10; k++) {
        const int t = (tti + k) % 10240;
        if (!cell->is_tdd || cell->sf_type[t % 10] == 1)
            return t;
    }
    return (tti + 1) % 10240;
}

UeUciItem *
uci_item(UeServCell *sc, int idx)
{
    UeUciItem *it = &sc->res.uci[idx];
    it->sc = sc;
    return it;
}

// Registers a PUSCH for one TTI and decides again which serving cell carries the UCI. A null p
// only marks the cell's item as UCI on PUSCH, without choosing a carrier.
void
register_one(UeServCell *sc, UlDataTransfer *p, int tti)
{
    const int idx = tti % UCI_PATTERN_LEN;
    UeUciItem *own = uci_item(sc, idx);
    if (!p) {
        own->pusch_uci = 1;
        uci_item_relink(own, idx);
        return;
    }
    own->pusch = p;
    LteUeCtx *ue = sc->ue;
    // The carrier of the UCI: the first serving cell (index order) whose
    // PUSCH of the TTI asks for aperiodic CSI, else the first with a PUSCH.
    int pusch_uci_sc_idx = -1, first = -1;
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        UeServCell *s = ue->c.serv_cells[i];
        const UlDataTransfer *q = s->res.uci[idx].pusch;
        if (!q)
            continue;
        if (first < 0)
            first = i;
        if (q->csi_request > 0 && pusch_uci_sc_idx < 0)
            pusch_uci_sc_idx = i;
    }
    if (pusch_uci_sc_idx < 0)
        pusch_uci_sc_idx = first;
    // Holds because this cell's own PUSCH was stored just above, provided that sc is among the
    // serving cells of its UE.
    TVK_ASSERT(pusch_uci_sc_idx >= 0);
    // All items are rewritten, because a later registration can move the UCI to another cell. The
    // flags differ in sense: cell 0 notes that the UCI is elsewhere, the others that they carry
    // it. With PUSCHs on cells 0 and 2 and a CSI request on 2, cell 0 gets uci_on_scell 1 and cell
    // 2 gets carries_uci 1.
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        UeServCell *s = ue->c.serv_cells[i];
        UeUciItem *it = uci_item(s, idx);
        if (i == 0)
            it->uci_on_scell = (uint8_t)(pusch_uci_sc_idx != 0);
        else
            it->carries_uci = (uint8_t)(pusch_uci_sc_idx == i);
        uci_item_relink(it, idx);
    }
}

} // namespace

// Covers each uplink TTI of a transmission that spans several. In FDD, four subframes from TTI
// 10238 register 10238, 10239, 0 and 1. A count of zero or less is treated as one.
void
ue_resolve_scells_pusch_uci(UeServCell *sc, UlDataTransfer *p, int tti, int n_sf)
{
    int t = tti % 10240;
    for (int k = 0; k < (n_sf > 0 ? n_sf : 1); k++) {
        register_one(sc, p, t);
        t = next_ul_tti(sc->cell, t);
    }
}

/* ---- The PUSCH state records of a serving cell ---- */

void
ue_sc_pusch_states_detach(UeServCell *sc)
{
    // Only the serving cell's references are dropped. A record being demodulated holds its own, so
    // its soft buffer lives until record_release.
    for (LteHarqProcess *&h : sc->ul_soft) {
        if (h)
            lte_harq_process_unref(h);
        h = nullptr;
    }
    ListHead *h = &sc->pusch_state_list;
    if (!h->next)
        return;
    while (!list_empty(h)) {
        PuschState *st = list_entry(h->next, PuschState, link);
        list_del_init(&st->link);
        // With these pointers null, ue_handle_pusch returns before it touches the UE, the cell or
        // the HARQ process. The record itself stays with its subframe list.
        st->ue = nullptr;
        st->sc = nullptr;
        st->uldt = nullptr;
    }
}

/* ---- ue_handle_pusch ---- */

void
ue_handle_pusch(LteCell *cell, LtePuschRx *rx)
{
    // Order matters throughout: measurements and log use the block as received, simulated errors
    // come next, and only then is the fate of the block decided. ACK and CSI bits follow last,
    // since the earlier steps may already have put the UE up for release.
    PuschState *st = &rx->st;
    // 1. The state record leaves its list.
    if (st->link.next && !list_empty(&st->link))
        list_del_init(&st->link);
    LteUeCtx *ue = st->ue;
    UeServCell *sc = st->sc;
    UlDataTransfer *uldt = st->uldt;
    if (!ue || !sc || !uldt || ue->free_deferred)
        return;
    LteUlPuschEntry *e = &rx->e;
    EnbCtx *enb = ue->c.enb;
    CellCommon *cc = &cell->cell_common;
    // UEs with the br flag and direct_to_cell operation have no PHICH feedback, so their HARQ
    // processes change state at once in book_phich.
    const bool use_phich = !ue->br && !cell->direct_to_cell;
    const int harq_id = (int)(uldt - sc->ul_harq);
    const int rnti = uldt->sps && ue->sps_crnti ? ue->sps_crnti : ue->c.rnti;
    const bool primary = sc == ue->c.serv_cells[0];
    const int tb_len = e->cw[0].tb_len;
    // A reception flagged not_last is one of several that are still being combined. It yields no
    // verdict: neither the good nor the bad branch runs and the process keeps waiting.
    const bool decoded = tb_len > 0 && !rx->not_last;
    bool crc_ok = decoded && e->crc_ok[0];
    const float snr = e->snr;

    // 2. SNR, power and timing.
    ue->pusch_snr = snr;
    ue->pusch_epre = e->signal_power;
    // Only a good block updates the SNR state, so a PUSCH that failed or was never sent leaves the
    // link adaptation's SNR alone.
    if (crc_ok)
        ue_ul_snr_update(sc, snr, rx->n_rb, 0);
    UeCellStats *ucs = ue_cell_stats_of(&ue->c, sc->serv_cell_index);
    // A good CRC vouches for the timing estimate; without one, the SNR must reach the threshold
    // before the estimate may enter the accumulator.
    if (e->timing_valid && (crc_ok || (decoded && snr >= cell->pusch_ta_upd_snr_threshold))) {
        ue_ta_estimate_add(&ue->ta_accum, &((LteCell *)ue->c.cell_common)->ta_stats, e->timing);
        if (ucs)
            stat_acc_d_add(&ucs->ta, e->timing);
    }

    // 4. and 5. Log line and capture, with the block as received.
    pusch_log(cell, ue, sc, rx, harq_id, rnti, decoded, crc_ok);
    if (decoded && crc_ok)
        pusch_pcap(cell, ue, rx, harq_id, rnti, true);
    else if (decoded)
        pusch_pcap(cell, ue, rx, harq_id, rnti, false);

    // 6. Simulated block errors.
    const bool test_ue = test_ue_pusch(cell, ue);
    if (decoded && (cell->ueo.pusch_fer > 0 || test_ue) && (crc_ok || test_ue)) {
        // The 16-bit draw is compared with pusch_fer: 0 lets every block pass, 6554 fails about
        // one in ten, 65536 fails all. For a test UE the draw replaces the real CRC in both
        // directions, while for others it can only turn a good block into a bad one.
        const uint32_t r = rnd_next_u32(enb->rnd) & 0xFFFF;
        crc_ok = (int64_t)r >= (int64_t)cell->ueo.pusch_fer;
    }

    // 7. MER by modulation.
    if (e->mer_on && isfinite(e->mer)) {
        int m = e->cw[0].mod;
        if (e->n_codeword > 1 && e->cw[1].mod > m)
            m = e->cw[1].mod;
        if (m >= 0 && m < 5) {
            SchedStat *s = &sc->ul_mer[m];
            const double v = e->mer;
            if (s->count == 0 || v < s->min)
                s->min = v;
            if (s->count == 0 || v > s->max)
                s->max = v;
            s->sum += v;
            s->sum2 += v * v;
            s->count++;
        }
        // The UE statistics name 1024QAM too; the PUSCH stops at 256QAM.
        if (ucs && cc->compute_mer && m >= 0 && m < UE_MER_MODULATIONS)
            stat_acc_d_add(&ucs->ul_mer[m], e->mer);
    }

    bool free_ue = false; // the temporary context ends after this PUSCH
    if (decoded) {
        // 8. Decoder statistics.
        LteHarqResult hr = {e->turbo_stats[0], e->turbo_stats[1], e->turbo_stats[2],
                            e->turbo_stats[3]};
        lte_harq_result_merge(&sc->ul_turbo, &hr);
        if (ucs && hr.count > 0) {
            UeIterAcc *it = &ucs->turbo_iter;
            if (it->count == 0 || hr.min_its < it->min)
                it->min = hr.min_its;
            if (it->count == 0 || hr.max_its > it->max)
                it->max = hr.max_its;
            it->sum += hr.total_its;
            it->count += hr.count;
        }
        // Every received transmission of a block, good or bad.
        if (ucs) {
            ue_stat_acc_add(&ucs->ul_mcs, uldt->mcs);
            ue_stat_acc_add(&ucs->ul_n_layer, e->n_codeword > 1 ? 2 : 1);
        }
        // The count saved at preparation is used rather than the process's own, since the process
        // may have changed by the time the result is handled.
        if (st->n_retx > 0) {
            cell->stats_blk.ul_retx++;
            if (ucs)
                ucs->ul_retx++;
        }
    }

    if (decoded && crc_ok) {
        // 9. Good block.
        sc->ul_crc_ok++;
        cell->ul_crc_ok++;
        sc->ul_rx_bytes += tb_len;
        cell->ul_rx_bytes += tb_len;
        cell->stats_blk.ul_tx++;
        cell->stats_blk.ul_bytes += (uint64_t)tb_len;
        if (ucs) {
            ucs->ul_tx++;
            ucs->ul_bytes += (uint64_t)tb_len;
        }
        // Consecutive losses are tracked on the first serving cell only; one good block there
        // starts the count again.
        if (primary)
            ue->ul_consec_fail = 0;
        if (uldt->sr_outside_drx)
            drx_pending_commit(&ue->c);
        bool done = false;
        if (ue->c.state == UE_STATE_RECV_MSG3 && ue->ra_preamble) {
            // Contention-free access: the UE is back.
            if (cell->ra_preambles)
                ra_preamble_free(ue, cell->ra_preambles);
            // The UE has returned, so the timer that would drop it is stopped and the state is set
            // to connected before the PDU is handled. The process is freed directly and done skips
            // the PHICH booking below.
            lte_timer_stop(&ue->disconnect_timer);
            ue->sched.ap_cqi_due = 0;
            enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
            ue_handle_ul_mac_pdu(ue, sc, rx->pdu, tb_len, uldt->abs_tti, rx->n_rb, uldt->sps);
            uldt->state = UL_DT_NONE;
            uldt->tb_len = 0;
            done = true;
        } else if (ue->c.state == UE_STATE_RECV_MSG3) {
            // A C-RNTI element in Msg3 means that a UE which already has a context came in through
            // random access. This context is then only temporary and ends in every outcome of this
            // branch, even when no matching UE is found.
            const int crnti = mac_find_crnti(rx->pdu, tb_len);
            if (crnti >= 0) {
                if (cell->ueo.mac_crnti_ce_ignore_count > 0) {
                    cell->ueo.mac_crnti_ce_ignore_count--;
                    ue_mac_log(&ue->c, LOG_LEVEL_INFO, cc,
                               "mac_crnti=0x%04x: ignored due to mac_crnti_ce_ignore_count "
                               "parameter\n",
                               crnti);
                } else {
                    UECommon *o = cell_find_ue_by_rnti(cc, crnti);
                    if (o && o->type == UE_TYPE_LTE && !lte_ue(o)->free_deferred &&
                        (o->state == UE_STATE_CONNECTED || o->state == UE_STATE_STOPPED)) {
                        LteUeCtx *other = lte_ue(o);
                        ue_mac_log(&ue->c, LOG_LEVEL_INFO, cc,
                                   "mac_crnti=0x%04x: resuming connection of ue_id=0x%04x\n",
                                   crnti, o->enb_ue_id);
                        // The existing connection takes over: it is connected again, receives the
                        // fresh timing measured on the temporary context, and gets the PDU on its
                        // own first serving cell.
                        enb_set_ue_state(o, UE_STATE_CONNECTED);
                        other->ta_accum = ue->ta_accum;
                        UeServCell *osc = o->serv_cell_count > 0 ? o->serv_cells[0] : sc;
                        ue_handle_ul_mac_pdu(other, osc, rx->pdu, tb_len, uldt->abs_tti, rx->n_rb,
                                             0);
                        // The resumed UE is given an uplink request of at least 1, with its
                        // present priority if it has one, so that it will be scheduled; a larger
                        // pending request is left alone.
                        if (other->sched.ul_req_value < 1)
                            ue_set_ul_sched_request(other, 1,
                                                    other->sched.ul_req_prio == UL_REQ_PRIO_NONE
                                                            ? 1
                                                            : other->sched.ul_req_prio);
                        lte_timer_stop(&other->disconnect_timer);
                        if (ul_rx_ops.reset_after_reconnect)
                            ul_rx_ops.reset_after_reconnect(other);
                    } else {
                        ue_mac_log(&ue->c, LOG_LEVEL_INFO, cc, "mac_crnti=0x%04x: UE not found\n",
                                   crnti);
                    }
                }
                free_ue = true;
            } else {
                if (!test_ue)
                    ue_handle_ul_mac_pdu(ue, sc, rx->pdu, tb_len, uldt->abs_tti, rx->n_rb, 0);
                // Still waiting for Msg3 after the PDU was handled means that the message set up
                // nothing, so the temporary context has no further use.
                if (ue->c.state == UE_STATE_RECV_MSG3)
                    free_ue = true;
            }
        } else {
            if (uldt->first_tx && !uldt->sps) {
                // The offset climbs by a small step for each good first transmission and falls by
                // another step for each bad one, within plus or minus amp. Steps of 0.1 up and 0.9
                // down balance at nine good blocks per bad one, a 10% error rate. Retransmissions
                // and SPS blocks do not count.
                const float amp = cell->ul_snr_adapt_amp;
                float v = sc->ul_snr_adapt + cell->ul_snr_adapt_prod;
                sc->ul_snr_adapt = v > amp ? amp : v < -amp ? -amp : v;
            }
            if (!test_ue)
                ue_handle_ul_mac_pdu(ue, sc, rx->pdu, tb_len, uldt->abs_tti, rx->n_rb, uldt->sps);
        }
        if (!done) {
            uldt->tb_len = 0;
            // With a PHICH the context must outlive this call so that the acknowledgement can
            // still be sent; the booked input carries the end of the UE with it. Without one the
            // release is requested at once.
            if (free_ue) {
                if (use_phich)
                    book_phich(sc, uldt, true, UL_HI_ACK_END_UE, UL_DT_NONE);
                else
                    ue_free_deferred(ue);
            } else {
                book_phich(sc, uldt, use_phich, UL_HI_ACK, UL_DT_NONE);
            }
        }
    } else if (decoded) {
        // 10. Bad block.
        sc->ul_crc_fail++;
        cell->ul_crc_fail++;
        cell->stats_blk.ul_err++;
        if (ucs)
            ucs->ul_err++;
        // Counted before the limits are checked, so a limit of 4 allows attempts with counts 1, 2
        // and 3 and gives up when the fourth transmission fails.
        uldt->n_retx++;
        bool retx = false;
        if (ue->c.state == UE_STATE_RECV_MSG3) {
            if (uldt->n_retx < msg3_max_tx(cell)) {
                retx = true;
            } else {
                uldt->tb_len = 0;
                if (ue->ra_preamble) {
                    // A contention-free access that used up its attempts belongs to a UE with a
                    // context worth keeping, so it is stopped and its preamble returned. In the
                    // other branches the context was temporary and ends.
                    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
                    if (cell->ra_preambles)
                        ra_preamble_free(ue, cell->ra_preambles);
                    lte_timer_stop(&ue->disconnect_timer);
                    book_phich(sc, uldt, use_phich, UL_HI_ACK, UL_DT_NONE);
                } else if (use_phich) {
                    book_phich(sc, uldt, true, UL_HI_ACK_END_UE, UL_DT_NONE);
                } else {
                    uldt->state = UL_DT_NONE;
                    ue_free_deferred(ue);
                }
            }
        } else {
            bool handled = false;
            if (uldt->first_tx && !uldt->sps) {
                // a. Dynamic grant.
                if (cell->mac.skip_uplink_tx_dynamic_support && ue->skip_ul_dynamic &&
                    snr < cell->pusch_dtx_snr_threshold) {
                    lte_cell_log(cell, ue->c.enb_ue_id, st->rx_tti, kLogDirUl, rnti,
                                 kLogChannelPusch, "%s grant was skipped, do not request "
                                                   "retransmission\n",
                                 "Dynamic");
                    lte_log_stop(cc->log);
                    // A UE allowed to skip grants without data was most likely silent at this SNR.
                    // The process is freed with no feedback booked and the SNR offset is not
                    // lowered, as nothing was learnt about the link.
                    uldt->state = UL_DT_NONE;
                    uldt->tb_len = 0;
                    if (ue->sched.ul_req_value == 1)
                        ue_set_ul_sched_request(ue, 0, UL_REQ_PRIO_NONE);
                    handled = true;
                } else {
                    const float amp = cell->ul_snr_adapt_amp;
                    float v = sc->ul_snr_adapt - cell->ul_snr_adapt_retx;
                    sc->ul_snr_adapt = v > amp ? amp : v < -amp ? -amp : v;
                }
            } else if (uldt->first_tx && uldt->sps) {
                // b. SPS occasion.
                if (ue->skip_ul_sps && snr < cell->sps.skip_uplink_tx_snr_threshold) {
                    lte_cell_log(cell, ue->c.enb_ue_id, st->rx_tti, kLogDirUl, rnti,
                                 kLogChannelPusch, "%s grant was skipped, do not request "
                                                   "retransmission\n",
                                 "SPS");
                    lte_log_stop(cc->log);
                    uldt->state = UL_DT_NONE;
                    uldt->tb_len = 0;
                    if (ue->sched.ul_req_value == 1)
                        ue_set_ul_sched_request(ue, 0, UL_REQ_PRIO_NONE);
                    ue->ul_sps_empty_count++;
                    // The configured index selects how many empty occasions end the SPS grant, or
                    // 2 if it is outside the list. Only an active grant moves to the pending
                    // release, so the request is not repeated while one is under way.
                    const int idx = cell->sps.implicit_release_after;
                    const int thr = idx >= 0 && idx < lte_list_implicit_release.n
                                            ? lte_list_implicit_release.v[idx]
                                            : 2;
                    if (ue->ul_sps_state == UL_SPS_ACTIVE && ue->ul_sps_empty_count >= thr)
                        ue_set_sps_ul_state(ue, UL_SPS_RELEASE_PENDING);
                    handled = true;
                }
            }
            // A deactivated serving cell gets no retransmission, however few attempts were made,
            // as there would be no further scheduling on it.
            if (!handled) {
                // c. Retransmission, else d. the block is given up.
                if (sc->active && uldt->n_retx < ul_max_harq_tx(cell)) {
                    retx = true;
                } else {
                    sc->ul_drop++;
                    cell->ul_drop++;
                    uldt->tb_len = 0;
                    if (test_ue) {
                        book_phich(sc, uldt, use_phich, UL_HI_NACK_NO_RETX, UL_DT_NONE);
                    } else if (uldt->sr_outside_drx &&
                               cell->mac.drx.false_sr_detection_heuristic &&
                               ue->sched.ul_req_value == 1 && ue->sched.ul_req_prio == 1) {
                        // A block that never decoded after a scheduling request outside DRX active
                        // time, with nothing else pending, points to a request that was only
                        // noise. The request and the pending DRX change are withdrawn, and the
                        // loss does not count towards ul_consec_fail.
                        ue_set_ul_sched_request(ue, 0, UL_REQ_PRIO_NONE);
                        drx_pending_discard(&ue->c);
                        ue_mac_log(&ue->c, LOG_LEVEL_INFO, cc,
                                   "suspected false SR detection; stop scheduling UE\n");
                        book_phich(sc, uldt, use_phich, UL_HI_ACK, UL_DT_NONE);
                    } else {
                        if (primary) {
                            const int lim = cell->mac.ul_max_consecutive_retx > 0
                                                    ? cell->mac.ul_max_consecutive_retx
                                                    : UL_MAX_CONSECUTIVE_RETX_DEFAULT;
                            // Enough blocks lost in a row on the first serving cell stop the UE.
                            // The count is reset first, so the stop is requested once per full run
                            // of failures.
                            if (++ue->ul_consec_fail >= lim) {
                                ue->ul_consec_fail = 0;
                                ue_request_stop(ue);
                            }
                        }
                        // The lost block is still answered with an ACK: a NACK would make the UE
                        // repeat a block that has been given up.
                        book_phich(sc, uldt, use_phich, UL_HI_ACK, UL_DT_NONE);
                    }
                }
            }
        }
        // This path alone keeps tb_len, as the same block is expected again. Clearing first_tx
        // stops the next failure from being taken for a skipped grant or lowering the SNR offset a
        // second time.
        if (retx) {
            // 11. Retransmission.
            uldt->first_tx = 0;
            // Below this SNR the UE probably sent nothing, so the redundancy version sequence is
            // flagged to start over instead of continuing from a transmission that never arrived.
            if (snr < cell->pusch_dtx_snr_threshold)
                uldt->restart_rv = 1;
            book_phich(sc, uldt, use_phich, UL_HI_RETX, UL_DT_WAIT_RETX);
        }
    } else if (tb_len <= 0 && uldt->state == UL_DT_WAIT_RX && !rx->not_last) {
        // A CSI-only grant: nothing to deliver.
        uldt->tb_len = 0;
        book_phich(sc, uldt, use_phich, UL_HI_ACK, UL_DT_NONE);
    }

    // 12. HARQ-ACK on the PUSCH.
    if (e->n_ack_bits > 0 && e->ack && ul_rx_ops.apply_pusch_harq_ack && !ue->free_deferred) {
        // The earlier steps may already have released the UE, hence the free_deferred test above.
        // A negative return asks for the release here, and the CSI step then tests the flag again.
        if (ul_rx_ops.apply_pusch_harq_ack(ue, sc, e->ack, e->n_ack_bits, e->ack_bundling,
                                           st->ul_dai, st->rx_tti) < 0)
            free_ue = true, ue_free_deferred(ue);
    }

    // 13. Channel-state information.
    if (!ue->free_deferred) {
        // No aperiodic request means the bits, if any, are a periodic report of csi_sc. That path
        // stores the rank directly and leaves the CQI to the hook, provided there are at least the
        // 4 bits of a wideband CQI.
        if (st->ap_csi_mask == 0 && st->n_ap_csi == 0) {
            UeServCell *csc = st->csi_sc ? st->csi_sc : sc;
            // A periodic RI report: the rank (value + 1) of the reporting cell.
            if (e->n_ri_bits > 0 && e->ri && e->ri[0] != LTE_UCI_DTX) {
                int ri = 0;
                for (int k = 0; k < e->n_ri_bits && k < 3; k++)
                    ri = ri << 1 | (e->ri[k] & 1);
                ri++;
                if (csc->forced_ri > 0)
                    ri = ((csc->forced_ri - 1) & ((1 << e->n_ri_bits) - 1)) + 1;
                csc->ri = (uint8_t)ri;
            }
            if (e->n_cqi_bits >= 4 && e->cqi && !st->csi_subband && e->cqi[0] != LTE_UCI_DTX &&
                ul_rx_ops.set_wideband_cqi)
                ul_rx_ops.set_wideband_cqi(ue, csc, e->cqi, e->n_cqi_bits);
        } else if (decoded || e->n_cqi_bits > 0) {
            pusch_ap_csi_apply(cell, ue, rx);
            // The request is cleared once its result has been handled, even if the report was
            // unusable, so a retransmission of the block does not ask for it again.
            uldt->csi_request = 0;
        }
    }

    // 14. Process counts of every serving cell.
    for (int i = 0; i < ue->c.serv_cell_count; i++)
        ue_update_ul_dl_harq(ue->c.serv_cells[i]);
    (void)free_ue;
}

// Handles the records in the order they were prepared. n_pusch is not reset here, so the owner of
// the list has to do that before the next use of the records.
void
cell_pusch_results(LteCell *cell, LteUlSubframeData *sd)
{
    for (int i = 0; i < sd->n_pusch; i++) {
        LteUlPuschEntry *p = sd->pusch[i];
        if (!p)
            continue;
        LtePuschRx *rx = reinterpret_cast<LtePuschRx *>(p);
        ue_handle_pusch(cell, rx);
        // The entry's buffers of this use; the record itself stays with the
        // list.
        if (rx->st.link.next && !list_empty(&rx->st.link))
            list_del_init(&rx->st.link);
        record_release(rx);
    }
}

// Final destruction, including the block buffer that record_release keeps. The state link is not
// touched, so the record must have left its serving cell's list before this call.
void
lte_pusch_rx_free(LtePuschRx *rx)
{
    if (!rx)
        return;
    record_release(rx);
    tvk_free(rx->pdu_store);
    tvk_free(rx);
}
