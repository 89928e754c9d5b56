// System information of an NB-IoT anchor on air: MIB-NB, the SIB1-NB
// schedule, the SI windows, their transmissions in the DL descriptors, and
// run-time modification (pending copies applied at the second boundary of a
// modification period).
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/asn1_utils.h"
#include "common/hook/hook_host.h"
#include "common/json.h"
#include "common/json_field.h"
#include "common/json_write.h"
#include "common/log.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_ntn.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/tvk_array.h"
#include "nas/rrc_log.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Sizes in bytes of an SI message transport block, indexed by si_tb. The order must stay
// ascending: nb_bcch_mod_sched_sib() walks upward to the first size that fits, and the last value,
// 85, is the limit checked by nb_si_check_size().
const int nb_si_tb_bytes[8] = {7, 15, 26, 32, 41, 55, 69, 85};
// Transport block size of SIB1-NB in bytes, indexed by sib1_tbs.
const int nb_sib1_tbs_table[4] = {26, 41, 55, 85};

namespace
{

// Window lengths in ms, indexed by si_window_length. They are all whole numbers of 10 ms frames,
// so dividing by 10 loses nothing.
constexpr int si_window_ms[7] = {160, 320, 480, 640, 960, 1280, 1600};

// Values are CHOICE indexes inside sib_TypeAndInfo, not SIB numbers: SIB2 is 0, SIB3 is 1.
enum {
    SIB_TYPE_SIB2 = 0,
};

using SibList = LteRrc_SystemInformation_NB_r13_IEs_sib_TypeAndInfo_r13;

// SIB list of an SI message. Any other kind of message, such as SIB1-NB, and a null pointer give
// nullptr, since the unions may only be read after each choice has been checked.
SibList *
si_sibs(LteRrc_BCCH_DL_SCH_Message_NB *m)
{
    if (!m || m->message.choice != 0 || m->message.u.c1.choice != 0 ||
        m->message.u.c1.u.systemInformation_r13.criticalExtensions.choice != 0)
        return nullptr;
    return &m->message.u.c1.u.systemInformation_r13.criticalExtensions.u.systemInformation_r13
                    .sib_TypeAndInfo_r13;
}

// An SI message is identified by its first SIB, which lets a pending copy be matched with its
// schedule entry. An empty or foreign message gives -1.
int
first_sib_type(LteRrc_BCCH_DL_SCH_Message_NB *m)
{
    SibList *l = si_sibs(m);
    return l && l->count ? (int)l->elems[0].choice : -1;
}

// MSB-first bit writer.
struct Bits {
    // put() only sets bits and never clears them, so the buffer must be zeroed beforehand. With
    // pos 0, put(5, 3) turns the first byte into 0xA0 and leaves pos at 3.
    uint8_t *b;
    int pos;
    void put(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--, pos++)
            if ((v >> i) & 1)
                b[pos >> 3] |= (uint8_t)(0x80 >> (pos & 7));
    }
};

// Subframes taken by one transmission of the message: 2 for the 7 and 15 byte blocks, 8 for the
// larger ones.
int
n_sf_of_si(const SiEntry *e)
{
    return e->si_tb < 2 ? 2 : 8;
}

// NPDSCH start of a broadcast transport block of @p tb_len bytes.
void
bcch_start(NbCell *c, NbNpdschDesc *desc, const uint8_t *data, int len, int tb_len, int n_sf,
           int start_symb)
{
    NbDlSubframeDesc *d = c->cur_desc;
    // The zeroed buffer pads data shorter than the block. Data longer than the block is cut at
    // tb_len by the copy below.
    uint8_t *buf = static_cast<uint8_t *>(tvk_mallocz((size_t)tb_len + 3));
    TVK_ASSERT(buf != NULL);
    memcpy(buf, data, (size_t)(len < tb_len ? len : tb_len));
    d->sf_type = LTE_NB_SF_NPDSCH_START;
    d->u.npdsch_start.tb_len = (uint16_t)tb_len;
    d->u.npdsch_start.data = buf;
    d->u.npdsch_start.rnti = NB_RNTI_SI;
    d->u.npdsch_start.n_sf = (uint8_t)n_sf;
    d->u.npdsch_start.rep_block = 1;
    d->u.npdsch_start.start_symb = (uint8_t)start_symb;
    d->u.npdsch_start.bcch = 1;
    d->u.npdsch_start.interf_rnd = 0;
    // The descriptor of each subframe keeps its own pointer to desc, so one reference is taken per
    // subframe, here and in bcch_cont().
    lte_nbdl_mod_npdsch_incref(desc);
    d->u.npdsch_start.npdsch = desc;
}

void
bcch_cont(NbCell *c, NbNpdschDesc *desc)
{
    NbDlSubframeDesc *d = c->cur_desc;
    d->sf_type = LTE_NB_SF_NPDSCH_CONT;
    lte_nbdl_mod_npdsch_incref(desc);
    d->u.npdsch_cont.npdsch = desc;
}

bool
log_phy(const NbCell *c)
{
    const LogCtx *log = c->cell_common.log;
    return log && log->bcch && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG;
}

// Continuation subframes are logged only with the repetition option; without it a transmission
// gives a single line at its start.
bool
log_rep(const NbCell *c)
{
    return log_phy(c) && (c->cell_common.log->options[LOG_LAYER_PHY] & LOG_OPT_REP);
}

// The attribute makes the compiler check the arguments from the fifth on against the format, the
// fourth.
void log_line(NbCell *c, const uint8_t *data, int len, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));

// Pass data as null for a continuation subframe, which has no block of its own to dump.
void
log_line(NbCell *c, const uint8_t *data, int len, const char *fmt, ...)
{
    LogCtx *log = c->cell_common.log;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    va_list ap;
    va_start(ap, fmt);
    nb_cell_log_msg(c, -1, 0, NB_RNTI_SI, NB_LOG_CH_NPDSCH, fmt, ap);
    va_end(ap);
    if (data)
        lte_log_add_data_verbose(log, data, len);
    lte_log_stop(log);
}

void
rrc_trace(NbCell *c, const uint8_t *data, int len)
{
    LogCtx *log = c->cell_common.log;
    if (log && log->bcch && log->level[LOG_LAYER_RRC] >= LOG_LEVEL_DEBUG)
        rrc_log_msg(log, 0, -1, c->cell_common.cell_id, asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB,
                    data, len);
}

// A new transmission of SIB1-NB or of SI message @p e.
void
bcch_new_tx(NbCell *c, const uint8_t *data, int len, int tb_len, int n_sf, int start_symb,
            NbNpdschDesc *desc, const char *harq)
{
    // Larger than the biggest transport block of 85 bytes, so that the hook can grow the message
    // up to tb_len.
    uint8_t scratch[96];
    const uint8_t *tx = data;
    int tx_len = len;
    // The hook works on a scratch copy. The stored encoding is sent again in later periods and
    // must not pick up its changes.
    if (c->cell_common.enb && c->cell_common.enb->data_hook &&
        c->cell_common.enb->data_hook->modify) {
        memset(scratch, 0, sizeof(scratch));
        memcpy(scratch, data, (size_t)len);
        int l = len;
        // When the replacement is refused, tx still points at the stored encoding and that one
        // goes on air.
        if (nb_hook_rrc_tx(c, 1, scratch, &l, tb_len) == 0) {
            tx = scratch;
            tx_len = l;
        }
    }
    bcch_start(c, desc, tx, tx_len, tb_len, n_sf, start_symb);
    // Trace what is really sent, after the hook, and without the padding.
    rrc_trace(c, tx, tx_len);
    if (log_phy(c))
        log_line(c, c->cur_desc->u.npdsch_start.data, tb_len, "harq=%s n_sf=%d tb_len=%d%s\n", harq,
                 n_sf, tb_len, log_rep(c) ? " sf=0" : "");
}

// SI message whose window holds frame @p sfn of cycle @p cycle: its index
// and the frame f inside the window, -1 when none.
int
si_window_find(const NbCell *c, int cycle, int sfn, int *f_out)
{
    // Window length in frames. The modulo keeps the index inside the table.
    const int w = si_window_ms[c->si_window_length % 7] / 10;
    const int o = c->si_radio_frame_offset;
    for (int i = 0; i < c->n_sched_sibs; i++) {
        const SiEntry *e = &c->sched_sibs[i];
        // Between 64 frames and several SFN cycles, in powers of two, so the mask below works as a
        // modulo. Periods above 1024 frames are the reason why the cycle number is needed.
        const int period = 64 << e->si_periodicity;
        // Windows follow each other in schedule order, entry i starting i * w frames after the
        // offset. With w = 16, no offset, a period of 64 and frame 84, entry 1 gets (84 & 63) - 16
        // = 4, the fifth frame of its window.
        const int f = ((sfn + cycle * 1024) & (period - 1)) - (o + i * w);
        if (f >= 0 && f < w) {
            *f_out = f;
            return i;
        }
    }
    return -1;
}

} // namespace

// Runs the data hook on an RRC message held in data, with room for max_len bytes. Returns 0 with
// *len updated when the message may be sent, also when there is no hook, and -1 when a replacement
// does not fit; data and *len are then not overwritten here. With max_len 0 a replacement is
// ignored without an error.
int
nb_hook_rrc_tx(NbCell *c, int channel, uint8_t *data, int *len, int max_len)
{
    EnbCtx *enb = c->cell_common.enb;
    TvkHookCtx *ctx = enb ? enb->data_hook : nullptr;
    if (!ctx || !ctx->modify)
        return 0;
    TvkHookPoint pt;
    hook_point_init(&pt, TVK_HOOK_NB_RRC, data, *len, max_len);
    const uint16_t cell_id = c->cell_common.cell_id;
    hook_point_set_rrc_info(&pt, -1, channel, cell_id);
    ctx->modify(ctx, &pt);
    int r = 0;
    // An edit in place that keeps the length is already in data and needs no further step.
    if (pt.data != data || pt.data_len != *len) {
        if (max_len > 0 && pt.data_len >= 0 && pt.data_len <= max_len) {
            if (pt.data != data)
                memmove(data, pt.data, (size_t)pt.data_len);
            *len = pt.data_len;
        } else if (max_len != 0) {
            LogCtx *log = c->cell_common.log;
            if (log && log->level[LOG_LAYER_RRC] >= LOG_LEVEL_ERROR) {
                lte_log_start(log, LOG_LAYER_RRC, LOG_LEVEL_ERROR);
                lte_log_set_ids(log, -1, LOG_DIR_NONE, cell_id);
                lte_log_printf(log,
                               "data hook: broadcast replacement of %d bytes dropped (at most "
                               "%d)\n",
                               pt.data_len, max_len);
                lte_log_stop(log);
            }
            r = -1;
        }
        // Done last, since the copy and the log line above still use pt. Only a buffer allocated
        // as a copy is released.
        if (pt.data != data && hook_point_data_is_copy(&pt))
            tvk_free(pt.data);
    }
    return r;
}

/* ---- Schedules ---- */

int
nb_sib1_subframe_index(int hfn, int sfn, int sf, int r_sib1, int pci)
{
    if (sf != 4)
        return -1;
    int first;
    switch (r_sib1) {
    case 0:
        if (sfn % 2 || (sfn / 16) % 4 != pci % 4)
            return -1;
        // Marks the earliest transmission of the SFN cycle for this cell, whichever group of 16
        // frames the pci selects.
        first = sfn < 64;
        break;
    case 1:
        if (sfn % 2 || (sfn / 16) % 2 != pci % 2)
            return -1;
        first = sfn < 32;
        break;
    case 2:
        // Here all groups of 16 frames are used and the parity of the pci selects even or odd
        // frames.
        if (sfn % 2 != pci % 2)
            return -1;
        first = sfn < 3;
        break;
    default:
        return -1;
    }
    // Dropping the lowest bit gives even and odd frames the same position: frames 2 and 3 both
    // give 1.
    const int pos = (sfn % 16) / 2;
    if (pos)
        return pos;
    // The two low bits of the hyper-SFN travel in the MIB-NB, so the part in SIB1-NB changes only
    // when hfn reaches a multiple of 4.
    return first && hfn % 4 == 0 ? 8 : 0;
}

int
nb_dl_sf_usable(const NbCell *c, int sfn, int sf)
{
    // The validity map covers 40 subframes, that is 4 frames: frame 6, subframe 3 reads entry 23.
    const int v = c->dl_sf_valid[(sfn % 4) * 10 + sf];
    // No SIB1-NB is sent on a non-anchor carrier or in this test mode, so the map alone decides.
    if (c->is_nac || c->test_mode == NB_TEST_MODE_N_TM)
        return v;
    if (!v)
        return 0;
    // Only the sign matters here and hfn merely chooses between 0 and 8, so a fixed 0 will do.
    return nb_sib1_subframe_index(0, sfn, sf, c->r_sib1, c->n_id_ncell) >= 0 ? 0 : 1;
}

// Tells whether a subframe belongs to an SI transmission from the schedule alone, without the
// running state of enb_add_sibs_nb(). It can therefore be asked about any frame, not just the
// current one.
int
nb_si_subframe_test(const NbCell *c, int cycle, int sfn, int sf)
{
    int f = 0;
    const int i = si_window_find(c, cycle, sfn, &f);
    if (i < 0)
        return 0;
    const SiEntry *e = &c->sched_sibs[i];
    // A repetition starts every 2^(r+1) frames, counted from the window start: pattern 0 gives
    // mask 1, pattern 1 gives mask 3.
    const int mask = (1 << (e->si_repetition_pattern + 1)) - 1;
    // Go back to the first frame of the repetition: with f = 5 and mask 3 that is one frame
    // earlier. The second modulo brings a negative result back into 0 to 1023.
    int g = ((sfn - (f & mask)) % 1024 + 1024) % 1024;
    const int n_sf = n_sf_of_si(e);
    int s = 0, count = 0;
    // The repetition lasts at most 2^(r+1) frames.
    for (int k = 0; k < (mask + 1) * 10 && count < n_sf; k++) {
        // Unusable subframes are skipped without being counted, so the transmission stretches over
        // as many subframes as it takes to find n_sf usable ones.
        if (nb_dl_sf_usable(c, g, s)) {
            if (g == sfn && s == sf)
                return 1;
            count++;
        }
        if (++s > 9) {
            s = 0;
            g = (g + 1) % 1024;
        }
    }
    return 0;
}

void
nb_mib_nb_pack(const NbCell *c, uint8_t out[5])
{
    // Needed because Bits only sets bits. The fields below fill 28 of the 40 bits and the
    // remainder stays zero.
    memset(out, 0, 5);
    Bits b{out, 0};
    // The four high bits of the 10-bit SFN, which change every 64 frames.
    b.put((uint32_t)(c->sfn >> 6), 4);
    b.put((uint32_t)(c->hfn & 3), 2);
    // Joint index of block size and repetitions: sib1_tbs 2 with r_sib1 1 gives 7.
    b.put((uint32_t)(3 * c->sib1_tbs + c->r_sib1), 4);
    b.put(c->si_value_tag, 5);
    b.put(c->ab_enabled ? 1 : 0, 1);
    b.put((uint32_t)c->operation_mode, 2);
    // Each branch writes exactly 5 bits, so the fields after it keep their positions in every
    // operation mode.
    switch (c->operation_mode) {
    case LTE_NB_OP_MODE_SAME_PCI:
        b.put(c->crs_sequence_info, 5);
        break;
    case LTE_NB_OP_MODE_DIFF_PCI:
        b.put(c->base_four_crs_ports ? 1 : 0, 1);
        b.put(c->raster_offset, 2);
        b.put(0, 2);
        break;
    case LTE_NB_OP_MODE_GUARDBAND:
        b.put(c->raster_offset, 2);
        b.put(0, 3);
        break;
    default:
        b.put(0, 5);
        break;
    }
    b.put(0, 1); // additionalTransmissionSIB1-r15
    b.put(c->ab_enabled && c->cell_common.plmn_5gc_count > 0 ? 1 : 0, 1);
    const int ntn = c->cell_common.ntn != nullptr;
    b.put(ntn ? 1 : 0, 1);
    b.put(ntn ? (uint32_t)(c->cell_common.dl_earfcn & 3) : 0, 2);
}

/* ---- SIB1-NB and SI messages of a subframe ---- */

void
enb_add_sibs_nb(NbCell *c)
{
    // Nothing is broadcast in this test mode, nor before SIB1-NB and both NPDSCH descriptors
    // exist.
    if (c->test_mode == NB_TEST_MODE_N_TM || !c->sib1_npdsch || !c->si_npdsch || !c->sib1)
        return;
    NbDlSubframeDesc *d = c->cur_desc;
    const int i = nb_sib1_subframe_index(c->hfn, c->sfn, c->sf, c->r_sib1, c->n_id_ncell);
    const int sib1_tb = nb_sib1_tbs_table[c->sib1_tbs & 3];
    if (i >= 1 && i <= 7) {
        // A cell may begin in the middle of a transmission. Its continuations are then left out
        // until the first start has been sent.
        if (c->sib1_started) {
            bcch_cont(c, c->sib1_npdsch);
            if (log_rep(c))
                log_line(c, nullptr, 0, "harq=sib1 n_sf=%d tb_len=%d sf=%d\n", 8, sib1_tb, i);
        }
        // The subframe belongs to SIB1-NB even when nothing was sent, so no SI message may use it.
        return;
    }
    if (i == 0 || i == 8) {
        // The hyper-SFN part in SIB1-NB is about to change, so the message is updated and encoded
        // again before it is sent. The field has a fixed size, hence the length check is an
        // assertion.
        if (i == 8) {
            auto *s1 = &c->sib1->message.u.c1.u.systemInformationBlockType1_r13;
            if (s1->hyperSFN_MSB_r13.buf && s1->hyperSFN_MSB_r13.len == 8)
                s1->hyperSFN_MSB_r13.buf[0] = (uint8_t)(c->hfn >> 2);
            nb_sib1_encode(c);
            TVK_ASSERT(c->sib1_len <= nb_sib1_tbs_table[c->sib1_tbs & 3]);
        }
        // In the in-band modes the first three symbols are left to the LTE control region;
        // otherwise the block starts at symbol 0.
        const int start = c->operation_mode <= LTE_NB_OP_MODE_DIFF_PCI ? 3 : 0;
        bcch_new_tx(c, c->sib1_data, c->sib1_len, sib1_tb, 8, start, c->sib1_npdsch, "sib1");
        c->sib1_started = 1;
        return;
    }

    // SI messages.
    int f = 0;
    const int idx = si_window_find(c, c->hfn, c->sfn, &f);
    if (idx < 0)
        return;
    SiEntry *e = &c->sched_sibs[idx];
    const int win_ms = si_window_ms[c->si_window_length % 7];
    // A requested refresh runs the callback at once, wherever the window stands. Otherwise it runs
    // once per window, in its first subframe. Both come before the data is read for a new
    // transmission.
    if (e->refresh) {
        if (e->update_cb)
            e->update_cb(c, e, win_ms);
        e->refresh = 0;
    } else if (c->sf == 0 && f == 0 && e->update_cb) {
        e->update_cb(c, e, win_ms);
    }
    const int rep_mask = (1 << (e->si_repetition_pattern + 1)) - 1;
    const int n_sf = n_sf_of_si(e);
    const int usable = nb_dl_sf_usable(c, c->sfn, c->sf);
    // si_sf_count holds the progress of the current repetition: 0 means that it has yet to start,
    // 1 to n_sf - 1 is the number of subframes sent, and 255 means that it is complete. It returns
    // to 0 in subframe 0 of each frame where a repetition begins.
    if (c->sf != 0 || (f & rep_mask) != 0) {
        // A subframe already given to another use is passed over without advancing the count.
        if (c->si_sf_count == 255 || !usable || d->sf_type != LTE_NB_SF_NONE)
            return;
        if (c->si_sf_count != 0) {
            bcch_cont(c, c->si_npdsch);
            if (log_rep(c))
                log_line(c, nullptr, 0, "harq=sib n_sf=%d tb_len=%d sf=%d\n", n_sf,
                         nb_si_tb_bytes[e->si_tb & 7], c->si_sf_count);
            if (++c->si_sf_count >= n_sf)
                c->si_sf_count = 255;
            return;
        }
    } else {
        c->si_sf_count = 0;
        c->last_si_index = idx;
        // The count stays 0, so the next free usable subframe starts the transmission instead.
        if (!usable || d->sf_type != LTE_NB_SF_NONE)
            return;
    }
    // New transmission.
    bcch_new_tx(c, e->data, e->len, nb_si_tb_bytes[e->si_tb & 7], n_sf, c->lte_control_region_size,
                c->si_npdsch, "sib");
    if (++c->si_sf_count >= n_sf)
        c->si_sf_count = 255;
}

/* ---- Modification ---- */

void
nb_si_modification_start(NbCell *c, int identity_changed)
{
    if (!c->mod_pending) {
        c->mod_pending = 1;
        // Frame number over the whole hyper-SFN cycle, 20 bits wide, which is why the sums below
        // are masked with 0xFFFFF.
        const int x = c->hfn * 1024 + c->sfn;
        const int p = c->mod_period > 0 ? c->mod_period : 1;
        // Next boundary strictly after now, where the notification starts; the contents change one
        // period later. With p = 256 and x = 1000 it is 1024 and the end is 1280; at x = 1024 it
        // would already be 1280.
        c->mod_sfn = (x + p - x % p) & 0xFFFFF;
        c->mod_sfn_end = (c->mod_sfn + p) & 0xFFFFF;
    }
    // Kept until the change is applied, even if later calls pass 0.
    if (identity_changed)
        c->mod_identity_changed = 1;
}

// Drives a pending modification. Boundaries are tested for equality, so the step has to run in the
// very frame of each boundary.
void
nb_si_modification_step(NbCell *c)
{
    const int x = c->hfn * 1024 + c->sfn;
    if (c->mod_pending) {
        if (x == c->mod_sfn) {
            c->mod_notif_frame = x;
            c->si_mod_flag = 1;
            c->si_mod_edrx_flag = 1;
        } else if (x == c->mod_sfn_end) {
            enb_upd_sib_config_nb(c);
        }
    } else if (c->si_mod_edrx_flag && x == c->mod_notif_frame) {
        c->si_mod_edrx_flag = 0;
    }
}

// Finds a SIB by its CHOICE index. The result points into the message and dies with it; *idx is
// left alone when the SIB is not found.
void *
nb_si_find_sib(LteRrc_BCCH_DL_SCH_Message_NB *m, int type, int *idx)
{
    SibList *l = si_sibs(m);
    if (!l)
        return nullptr;
    for (uint64_t k = 0; k < l->count; k++)
        if ((int)l->elems[k].choice == type) {
            if (idx)
                *idx = (int)k;
            return &l->elems[k].u;
        }
    return nullptr;
}

// Does not unlink the entry: a copy that is on sib_mod_list must be taken off it first. msg is
// null once its ownership has passed to a schedule entry.
void
nb_sib_mod_free(NbSibMod *m)
{
    if (!m)
        return;
    if (m->msg)
        asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, m->msg);
    tvk_free(m);
}

// Prepares a private deep copy of the SI message that holds the SIB, for the caller to edit
// through *sib. Neither the message on air nor the pending list is touched, so a failed edit only
// needs nb_sib_mod_free(). Returns nullptr when no scheduled message has this SIB.
NbSibMod *
nb_sib_mod_begin(NbCell *c, int type, NbSibMod **old, void **sib)
{
    *old = nullptr;
    LteRrc_BCCH_DL_SCH_Message_NB *src = nullptr;
    // A copy already pending takes precedence over the message on air, so that successive changes
    // add up instead of undoing each other.
    for (ListHead *p = c->sib_mod_list.next; p && p != &c->sib_mod_list; p = p->next) {
        NbSibMod *m = list_entry(p, NbSibMod, link);
        if (nb_si_find_sib(m->msg, type, nullptr)) {
            src = m->msg;
            *old = m;
            break;
        }
    }
    for (int i = 0; !src && i < c->n_sched_sibs; i++)
        if (nb_si_find_sib(c->sched_sibs[i].msg, type, nullptr))
            src = c->sched_sibs[i].msg;
    if (!src) {
        *old = nullptr;
        return nullptr;
    }
    NbSibMod *n = static_cast<NbSibMod *>(tvk_mallocz(sizeof(NbSibMod)));
    TVK_ASSERT(n != NULL);
    init_list_head(&n->link);
    n->msg = static_cast<LteRrc_BCCH_DL_SCH_Message_NB *>(
            asn1_dup_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, src));
    TVK_ASSERT(n->msg != NULL);
    if (sib)
        *sib = nb_si_find_sib(n->msg, type, nullptr);
    return n;
}

// Takes ownership of m, and frees the pending copy that m was derived from, since m already
// contains its changes.
void
nb_sib_mod_commit(NbCell *c, NbSibMod *m, NbSibMod *old)
{
    if (old) {
        list_del(&old->link);
        nb_sib_mod_free(old);
    }
    list_add_tail(&m->link, &c->sib_mod_list);
    nb_si_modification_start(c, 0);
}

// Trial encoding that rejects a message before it is committed. The bound is the largest SI block,
// not the current one, because the block may grow when the change is applied.
int
nb_si_check_size(NbCell *, const JSONValue *v, LteRrc_BCCH_DL_SCH_Message_NB *m)
{
    uint8_t *buf = nullptr;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    const int64_t n = asn1_uper_encode2(&buf, asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, m, &err);
    if (buf)
        asn1_free(buf);
    if (n < 0) {
        json_error(v, "failed to encode BCCH-DL-SCH-NB (%s: %s)", err.message, err.path);
        return -1;
    }
    if (n > 85) {
        json_error(v, "BCCH-DL-SCH-NB too large (%d)", (int)n);
        return -1;
    }
    return 0;
}

void
nb_bcch_mod_sched_sib(NbCell *c, SiEntry *e, NbSibMod *m)
{
    // The same index is used for the value tag and scheduling lists of SIB1-NB, which follow the
    // order of sched_sibs.
    const int idx = (int)(e - c->sched_sibs);
    if (e->msg)
        asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, e->msg);
    e->msg = m->msg;
    // The message has moved to the entry; without this, nb_sib_mod_free() below would free it as
    // well.
    m->msg = nullptr;
    if (c->si_value_tag_list_enable) {
        // Two-bit tag per message: 3 wraps to 0.
        e->si_value_tag = (uint8_t)((e->si_value_tag + 1) % 4);
        auto *s1 = &c->sib1->message.u.c1.u.systemInformationBlockType1_r13;
        if (s1->systemInfoValueTagList_r13_present &&
            (uint64_t)idx < s1->systemInfoValueTagList_r13.count)
            s1->systemInfoValueTagList_r13.elems[idx] = e->si_value_tag;
    }
    // The transport block stays unless the new encoding outgrows it; a
    // larger one is announced in SIB1-NB with the same modification.
    const int len = nb_si_encode(c->cell_common.enb, e);
    int tb = e->si_tb;
    // From si_tb 1 (15 bytes), a length of 30 passes over 15 and 26 and stops at 32 bytes, si_tb
    // 3. A message that now needs less keeps its block.
    while (tb < 8 && nb_si_tb_bytes[tb] < len)
        tb++;
    TVK_ASSERT(tb < 8);
    if (tb != e->si_tb) {
        e->si_tb = (uint8_t)tb;
        auto *sl = &c->sib1->message.u.c1.u.systemInformationBlockType1_r13.schedulingInfoList_r13;
        if ((uint64_t)idx < sl->count)
            sl->elems[idx].si_TB_r13 = (uint32_t)tb;
    }
    nb_sib_mod_free(m);
    // c->sib2 pointed into the message freed above, so it must follow the new one. Unless the
    // reference power is set by hand, its automatic setting is requested again for the new
    // contents.
    if (void *s2 = nb_si_find_sib(e->msg, SIB_TYPE_SIB2, nullptr)) {
        c->sib2 = static_cast<LteRrc_SystemInformationBlockType2_NB_r13 *>(s2);
        if (!c->cell_common.manual_ref_signal_power)
            c->cell_common.auto_ref_signal_power = 1;
    }
}

// Applies all pending changes at the end of the notification period. SIB1-NB is edited in place
// and encoded last, since the SI messages may change the value tags and block sizes it announces.
void
enb_upd_sib_config_nb(NbCell *c)
{
    CellCommon *cm = &c->cell_common;
    // The SIB1-NB on air, kept to go back to when the new one does not fit.
    auto *saved = static_cast<LteRrc_BCCH_DL_SCH_Message_NB *>(
            asn1_dup_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, c->sib1));
    TVK_ASSERT(saved != NULL);

    c->mod_pending = 0;
    c->si_mod_flag = 0;
    // Wraps at 32 to fit the 5-bit field of the MIB-NB.
    c->si_value_tag = (uint8_t)((c->si_value_tag + 1) % 32);
    auto *s1 = &c->sib1->message.u.c1.u.systemInformationBlockType1_r13;
    auto *car = &s1->cellAccessRelatedInfo_r13;
    if (c->mod_identity_changed) {
        c->mod_identity_changed = 0;
        nb_sib1_fill_identity(c, s1);
    }
    car->cellBarred_r13 = nb_cell_barred_now(c) ? 0 : 1; // barred, notBarred
    if (cm->plmn_5gc_count > 0)
        nb_sib1_fill_5gc_access(c, s1);
    nb_sib1_fill_ntn_access(c, s1);
    s1->p_Max_r13_present = cm->p_max != CELL_P_MAX_ABSENT;
    s1->p_Max_r13 = cm->p_max;

    // Each copy is unlinked before use because nb_bcch_mod_sched_sib() frees it.
    while (!list_empty(&c->sib_mod_list)) {
        NbSibMod *m = list_first_entry(&c->sib_mod_list, NbSibMod, link);
        list_del(&m->link);
        const int type = first_sib_type(m->msg);
        int i = 0;
        while (i < c->n_sched_sibs && first_sib_type(c->sched_sibs[i].msg) != type)
            i++;
        // Copies are made from scheduled messages, so an entry with the same first SIB is
        // expected.
        TVK_ASSERT(i != c->n_sched_sibs);
        nb_bcch_mod_sched_sib(c, &c->sched_sibs[i], m);
    }

    const int len = nb_sib1_encode(c);
    if (len > nb_sib1_tbs_table[c->sib1_tbs & 3]) {
        fprintf(stderr, "SIB1-NB too large (%d)\n", len);
        asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, c->sib1);
        c->sib1 = saved;
        // Encode again, because the stored bytes are still those of the message that did not fit.
        nb_sib1_encode(c);
        return;
    }
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, saved);
}

/* ---- Run-time SIB replacement ---- */

int
nb_sib1_params_set(NbCell *c, const JSONValue *obj)
{
    CellCommon *cm = &c->cell_common;
    int barred = cm->cell_barred;
    if (json_object_get(obj, "cell_barred") && parse_cell_barred(obj, &barred) < 0)
        return -1;
    int p_max = cm->p_max;
    if (json_object_get(obj, "p_max") && json_get_int_range(obj, "p_max", -30, 33, &p_max) < 0)
        return -1;
    PlmnEntry *plmns = nullptr;
    int n_plmn = 0, tac = cm->tac, identity = (int)cm->cell_identity;
    int identity_changed = 0;
    if (JSONValue *x = json_object_get(obj, "experimental")) {
        if (json_object_get(x, "plmn_list_5gc")) {
            json_error(x, "plmn_list_5gc is not available for NB-IoT cells in this version");
            return -1;
        }
        if (json_object_get(x, "plmn_list") && cm->plmn_count > 0) {
            if (parse_plmn_list(x, &plmns, &n_plmn) < 0)
                return -1;
            // A given list counts as a change without being compared with the current one.
            identity_changed = 1;
        }
        if (json_object_get(x, "tac") && json_get_int_range(x, "tac", 0, 65535, &tac) < 0)
            goto fail;
        if (json_object_get(x, "cell_identity") &&
            json_get_int_range(x, "cell_identity", 0, 268435455, &identity) < 0)
            goto fail;
        identity_changed |= tac != cm->tac || identity != (int)cm->cell_identity;
    }
    // Nothing differs, so no modification is started and devices need not read the system
    // information again.
    if (!identity_changed && barred == cm->cell_barred && p_max == cm->p_max) {
        tvk_free(plmns);
        return 0;
    }
    if (plmns) {
        // The cell takes over the parsed list, so plmns must not be freed after this.
        tvk_free(cm->plmn_list);
        cm->plmn_list = plmns;
        cm->plmn_count = n_plmn;
    }
    cm->tac = (uint16_t)tac;
    cm->cell_identity = (uint32_t)identity;
    cm->cell_barred = barred;
    cm->p_max = (int8_t)p_max;
    nb_si_modification_start(c, identity_changed);
    return 0;
fail:
    tvk_free(plmns);
    return -1;
}

// Edits a copy of SIB2-NB and commits it once all fields are accepted. SIB2 must be scheduled. A
// null obj commits an unchanged copy, which still starts a modification.
int
lte_nbcell_sib2_set(NbCell *c, const JSONValue *obj)
{
    CellCommon *cm = &c->cell_common;
    NbSibMod *old = nullptr;
    void *sib = nullptr;
    NbSibMod *m = nb_sib_mod_begin(c, SIB_TYPE_SIB2, &old, &sib);
    TVK_ASSERT(m != NULL);
    auto *s2 = static_cast<LteRrc_SystemInformationBlockType2_NB_r13 *>(sib);
    auto *rr = &s2->radioResourceConfigCommon_r13;
    int v = 0;
    if (obj) {
        if (json_object_get(obj, "cp_Reestablishment_r14")) {
            if (json_get_bool(obj, "cp_Reestablishment_r14", &v) < 0)
                goto fail;
            s2->cp_Reestablishment_r14_present = v ? 1 : 0;
            s2->cp_Reestablishment_r14 = 0; // true
        }
        if (JSONValue *a = json_object_get(obj, "rsrp_ThresholdsPrachInfoList_r13")) {
            auto *l = &rr->nprach_Config_r13.rsrp_ThresholdsPrachInfoList_r13;
            // The values can be replaced but not their number: the array must match the list
            // already configured.
            if (!rr->nprach_Config_r13.rsrp_ThresholdsPrachInfoList_r13_present ||
                json_get_type(a) != JSON_TYPE_ARRAY || (uint64_t)json_array_length(a) != l->count) {
                json_error(a, "array must have %d elements",
                           rr->nprach_Config_r13.rsrp_ThresholdsPrachInfoList_r13_present
                                   ? (int)l->count
                                   : 0);
                goto fail;
            }
            for (uint64_t i = 0; i < l->count; i++) {
                if (json_get_array_int_range(a, (int)i, 0, 97, &v) < 0)
                    goto fail;
                l->elems[i] = (uint32_t)v;
            }
        }
        if (json_object_get(obj, "p0NominalNPUSCH_r13")) {
            if (json_get_int_range(obj, "p0NominalNPUSCH_r13", -126, 24, &v) < 0)
                goto fail;
            rr->uplinkPowerControlCommon_r13.p0_NominalNPUSCH_r13 = v;
        }
        if (json_object_get(obj, "preambleInitialReceivedTargetPower")) {
            if (json_get_int_range(obj, "preambleInitialReceivedTargetPower", -120, -90, &v) < 0)
                goto fail;
            // Coded in steps of 2 dB from -120: -104 gives 8, and an odd value such as -103 is
            // rounded down to the same code.
            rr->rach_ConfigCommon_r13.powerRampingParameters_r13
                    .preambleInitialReceivedTargetPower = (uint32_t)((v + 120) / 2);
        }
        if (!c->is_nac && json_object_get(obj, "nrs_power_r13")) {
            const char *t = json_get_string(json_object_get(obj, "nrs_power_r13"));
            // The text "auto" hands the power back to the automatic setting; a number fixes it and
            // switches that off.
            if (t && !strcmp(t, "auto")) {
                cm->manual_ref_signal_power = 0;
                cm->auto_ref_signal_power = 1;
            } else {
                if (json_get_int_range(obj, "nrs_power_r13", -60, 50, &v) < 0)
                    goto fail;
                rr->npdsch_ConfigCommon_r13.nrs_Power_r13 = v;
                cm->manual_ref_signal_power = 1;
                cm->auto_ref_signal_power = 0;
            }
        }
        if (nb_si_check_size(c, obj, m->msg) < 0)
            goto fail;
    }
    nb_sib_mod_commit(c, m, old);
    return 0;
fail:
    nb_sib_mod_free(m);
    return -1;
}

namespace
{

// A SIB value given in JSON form (JER), as a hexadecimal string (unaligned
// PER) or as value-notation text. @return 0 with *@p out, -1 (error on @p v)
int
decode_sib_payload(JSONValue *v, const ASN1Type *type, void **out)
{
    *out = nullptr;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    int64_t rc = -1;
    const char *s = json_get_string(v);
    // Not a JSON string, so the value is turned back into text for the JER decoder.
    if (!s) {
        size_t len = 0;
        char *text = json_to_string(v, &len);
        rc = text ? asn1_jer_decode(out, type, text, len, &err) : -1;
        tvk_free(text);
    } else {
        const size_t n = strlen(s);
        // Taken as hexadecimal only if not empty, of even length and made of hex digits
        // throughout. "0A1f" becomes the bytes 0x0A and 0x1F; any other string is read as value
        // notation.
        bool hex = n > 0 && n % 2 == 0;
        for (size_t i = 0; hex && i < n; i++)
            hex = isxdigit((unsigned char)s[i]) != 0;
        if (hex) {
            TvkVec<uint8_t> b;
            b.resize(n / 2);
            for (size_t i = 0; i < n / 2; i++) {
                const char pair[3] = {s[2 * i], s[2 * i + 1], '\0'};
                b[i] = (uint8_t)strtoul(pair, nullptr, 16);
            }
            rc = asn1_uper_decode(out, type, b.data(), b.size(), &err);
        } else {
            rc = asn1_gser_decode(out, type, s, n, &err);
        }
    }
    if (rc < 0 || !*out) {
        json_error(v, "error decoding ASN.1: %s", err.message);
        return -1;
    }
    return 0;
}

// One replaceable SIB: its JSON key, its CHOICE index, and the descriptor and C size of its
// structure. The last two must name the same type, since size bytes are copied over the old SIB.
struct SibKey {
    const char *key;
    int type;
    const ASN1Type *desc;
    size_t size;
};

} // namespace

// Handles the keys in a fixed order and commits each one as it succeeds, so after an error the
// changes of earlier keys remain pending.
int
nb_cell_sib_set(NbCell *c, const JSONValue *obj)
{
    if (c->is_nac || !c->sib1) {
        json_error(obj, "SIB set needs an anchor carrier");
        return -1;
    }
    if (JSONValue *v = json_object_get(obj, "sib1"))
        if (nb_sib1_params_set(c, v) < 0)
            return -1;
    if (JSONValue *v = json_object_get(obj, "sib2"))
        if (lte_nbcell_sib2_set(c, v) < 0)
            return -1;
    static const SibKey keys[] = {
            {"sib3", 1, asn1_type_lte_rrc_SystemInformationBlockType3_NB_r13,
             sizeof(LteRrc_SystemInformationBlockType3_NB_r13)},
            {"sib4", 2, asn1_type_lte_rrc_SystemInformationBlockType4_NB_r13,
             sizeof(LteRrc_SystemInformationBlockType4_NB_r13)},
            {"sib5", 3, asn1_type_lte_rrc_SystemInformationBlockType5_NB_r13,
             sizeof(LteRrc_SystemInformationBlockType5_NB_r13)},
            {"sib27", 10, asn1_type_lte_rrc_SystemInformationBlockType27_NB_r16,
             sizeof(LteRrc_SystemInformationBlockType27_NB_r16)},
    };
    for (const SibKey &k : keys) {
        JSONValue *v = json_object_get(obj, k.key);
        if (!v)
            continue;
        void *val = nullptr;
        if (decode_sib_payload(v, k.desc, &val) < 0)
            return -1;
        NbSibMod *old = nullptr;
        void *sib = nullptr;
        NbSibMod *m = nb_sib_mod_begin(c, k.type, &old, &sib);
        if (!m) {
            asn1_free_value(k.desc, val);
            json_error(v, "SIB must already be scheduled in the cell to modify it");
            return -1;
        }
        // Free what the old SIB owns but not the structure, which is embedded in the list element.
        // The copy then hands the nested pointers of val to the message, so only the outer block
        // of val is freed.
        asn1_free_contents(k.desc, sib);
        memcpy(sib, val, k.size);
        asn1_free(val);
        // From here val belongs to m, and freeing m is enough to drop both.
        if (nb_si_check_size(c, v, m->msg) < 0) {
            nb_sib_mod_free(m);
            return -1;
        }
        nb_sib_mod_commit(c, m, old);
    }
    JSONValue *b = json_object_get(obj, "sib14");
    if (b && lte_nbcell_sib14_set(c, b) < 0)
        return -1;
    return 0;
}
