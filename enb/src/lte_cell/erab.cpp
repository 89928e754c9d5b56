/// E-RABs, GBR resource needs, RRC transaction slots, the deferred DL-DCCH
/// queue, dedicated preambles and the bearer-set parameters of a UE.
#include "enb/lte_cell/erab.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_drb.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "network/network.h"

#include <math.h>
#include <string.h>

/* ---- E-RABs ---- */

Erab *
new_cn_bearer_mme(int erab_id, ListHead *list)
{
    // The bearer goes to the tail of the given list, so the list keeps creation order; when
    // allocation fails the list is left untouched and null comes back.
    Erab *e = tvk_new<Erab>();
    if (!e)
        return nullptr;
    e->type = CN_BEARER_MME;
    e->erab_id = (uint8_t)erab_id;
    list_add_tail(&e->link, list);
    return e;
}

// Wraps new_cn_bearer_mme and then ties the bearer to its UE. Setting owner and raising both
// counts belong together, because enb_erab_free lowers the counts only for a bearer whose owner is
// set. A failed allocation changes no count.
Erab *
enb_erab_alloc(UECommon *ue, int erab_id)
{
    const UECommon *r = ue;
    TVK_ASSERT(!r->cn_5gc);
    Erab *e = new_cn_bearer_mme(erab_id, &ue->erab_list);
    if (!e)
        return nullptr;
    e->owner = ue;
    ue->erab_count++;
    ue->cell_common->drb_count++;
    return e;
}

// Undoes enb_erab_alloc and frees what the bearer holds, except its radio bearers: drb and
// secondary_drb are not touched here, so erab_free_drbs has to run while the bearer still exists.
// ue may be null, in which case the bearer's own owner supplies the context.
void
enb_erab_free(UECommon *ue, Erab *e)
{
    const UECommon *r = ue;
    TVK_ASSERT(!r || !r->cn_5gc);

    // A bearer's rates leave the UE sums only if it was counted into them. The subtraction comes
    // before the load update because that recomputes the need from the remaining sum: with bearers
    // of 100000 and 50000 bit/s, freeing the first leaves 50000 to convert.
    if (ue && e->counted && e->gbr) {
        ue->gbr_ul_bitrate -= e->ul_gbr;
        ue->gbr_dl_bitrate -= e->dl_gbr;
        // r points to the same UE as ue, so these asserts test the sums after the subtraction; a
        // negative sum means a bearer was taken out with more than it had put in.
        TVK_ASSERT(r->gbr_ul_bitrate >= 0);
        TVK_ASSERT(r->gbr_dl_bitrate >= 0);
        if (ue->type == UE_TYPE_LTE) {
            ue_update_ul_gbr_load(ue);
            ue_update_dl_gbr_load(ue);
        }
    }

    // The recorded owner takes precedence over the argument. With neither, enb and gtp stay null,
    // and the tunnel and map steps below are skipped.
    UECommon *owner = e->owner ? e->owner : ue;
    EnbCtx *enb = owner ? owner->enb : nullptr;
    GtpuInstance *gtp = enb && enb->net ? enb->net->gtp : nullptr;
    if (e->tunnel[0] && gtp)
        gtp_u_tunnel_free(gtp, static_cast<GtpuTunnel *>(e->tunnel[0]));
    e->tunnel[0] = nullptr;
    // A non-null pprev marks the node as linked in the map. It has to be unlinked before the
    // bearer is freed, or the map would keep a pointer into released memory.
    if (e->key_node.pprev && owner)
        lte_hash_map_del(owner->enb->erab_map, &e->key_node);
    for (int i = 1; i < 3; i++) {
        if (e->tunnel[i] && gtp)
            gtp_u_tunnel_free(gtp, static_cast<GtpuTunnel *>(e->tunnel[i]));
        e->tunnel[i] = nullptr;
    }
    tvk_free(e->buf);
    e->buf = nullptr;
    tvk_free(e->nas_pdu);
    e->nas_pdu = nullptr;
    // The value can be released only together with its type, which tells the ASN.1 library how to
    // walk it.
    if (e->asn1_value && e->asn1_type)
        asn1_free_value(e->asn1_type, e->asn1_value);
    e->asn1_value = nullptr;

    if (e->link.next)
        list_del(&e->link);
    // Mirrors the counting in enb_erab_alloc. The per-QCI count is separate: it is lowered only
    // when qci_counted says this bearer was included in it.
    if (e->owner) {
        e->owner->erab_count--;
        e->owner->cell_common->drb_count--;
        if (e->qci_counted && enb)
            enb->erab_qci_count[e->qci]--;
    }
    tvk_free(e);
}

// Returns the first MME-type bearer with this id, or null; entries of another type are passed over
// even when their id matches.
Erab *
ue_find_erab_by_id(UECommon *ue, int erab_id)
{
    Erab *e;
    list_for_each_entry(e, &ue->erab_list, link)
    {
        if (e->type == CN_BEARER_MME && e->erab_id == erab_id)
            return e;
    }
    return nullptr;
}

void
erab_release_secondary_drbs(Erab *e)
{
    // Iterating by reference lets the loop clear the slot itself, so a repeated call finds nothing
    // left to free.
    for (Rb *&rb : e->secondary_drb) {
        if (rb)
            rb_free(rb, true);
        rb = nullptr;
    }
}

// Releases the secondary bearers first, then the main one, and leaves all the bearer's radio
// bearer pointers null.
void
erab_free_drbs(UECommon *ue, Erab *e)
{
    erab_release_secondary_drbs(e);
    // The DRB is the UE's own, or one of its NR secondary cell group.
    UECommon *peer = ue_get_nr_peer(ue);
    // The bearer is freed only when it belongs to the set of this UE or of its NR peer. For one
    // held in some other set, just the pointer is dropped.
    if (e->drb && (e->drb->rbs == &ue->rbs || (peer && e->drb->rbs == &peer->rbs))) {
        // The set is remembered before rb_free because e->drb must not be read afterwards, and the
        // mask is updated last so that it reflects the set without this bearer.
        Rbs *set = e->drb->rbs;
        rb_free(e->drb, true);
        rbs_update_drb_mask(set);
    }
    e->drb = nullptr;
}

// Returns 0 when a bearer of this QCI can be set up and -1 when it cannot. With
// unsupported_qci_fallback every QCI is accepted, which fits drb_init, where a QCI without its own
// template gets the one for QCI 9.
int
cell_find_qci_config(UECommon *ue, int qci)
{
    if (ue->cell_common->unsupported_qci_fallback)
        return 0;
    if (ue->type == UE_TYPE_NBIOT)
        return nb_cell_find_qci_config((const NbCell *)ue->cell_common, qci);
    if (ue->type == UE_TYPE_NR) {
        // The NR cell's DRB template of the 5QI decides.
        const NrCell *nc = (const NrCell *)ue->cell_common;
        for (int i = 0; i < nc->drb_config_count; i++)
            if (nc->drb_config[i].qi == qci)
                return 0;
        return -1;
    }
    // The cast to LteCell below holds only for an LTE UE, so the remaining types are accepted here
    // without a lookup.
    if (ue->type != UE_TYPE_LTE)
        return 0;
    return cell_find_qci_drb_config((const LteCell *)ue->cell_common, qci) ? 0 : -1;
}

/* ---- GBR resource needs ---- */

// need = round((1 / e) x rate), the reciprocal taken in Q12 fixed point.
int32_t
gbr_need(float bits_per_re, int64_t bitrate)
{
    // Example: 3 bits per RE gives a reciprocal of round(4096 / 3) = 1365, and a rate of 1000 then
    // needs round(1365 x 1000 / 4096) = 333. An efficiency of zero or less takes the ceiling 2^24,
    // which is 4096 REs per bit, instead of dividing by zero.
    double recip = bits_per_re > 0.0f ? nearbyint(4096.0 / bits_per_re) : (double)(1 << 24);
    // Efficiencies below 1/4096 would exceed the ceiling used for zero, so they are held to the
    // same value.
    if (recip > (double)(1 << 24))
        recip = (double)(1 << 24);
    const double need = nearbyint(recip * (double)bitrate / 4096.0);
    // The comparison is done in double because converting an out-of-range double to int32_t is
    // undefined.
    return need > (double)INT32_MAX ? INT32_MAX : (int32_t)need;
}

// Recomputes one direction's need from the UE's GBR sum and moves the cell total by the
// difference. That keeps the cell total in step without summing over all UEs: a need going from
// 300 to 333 adds 33.
static void
ue_update_gbr_load(UECommon *ue, bool ul)
{
    // The efficiency of the primary cell: an NR UE's from its NR side.
    float eff;
    if (ue->type == UE_TYPE_NR) {
        const NrUeCtx *nue = reinterpret_cast<const NrUeCtx *>(ue);
        // Without a primary cell there is no efficiency to convert with, so both the stored need
        // and the cell total keep their previous values.
        if (nue->n_serv_cells == 0 || !nue->serv_cells[0])
            return;
        eff = nr_ue_get_link_efficiency(nue, ul);
    } else if (ue->type == UE_TYPE_LTE && ue->serv_cell_count > 0) {
        const UeServCell *pcell = ue->serv_cells[0];
        eff = ul ? pcell->ul_bits_per_re : pcell->dl_bits_per_re;
    } else {
        return;
    }
    const int32_t need = gbr_need(eff, ul ? ue->gbr_ul_bitrate : ue->gbr_dl_bitrate);
    int32_t *mine = ul ? &ue->gbr_ul_need : &ue->gbr_dl_need;
    // In the other states the cell total is left alone and only the UE's own need is stored. Code
    // that moves a UE into or out of these two states must therefore account for the stored need
    // itself.
    if (ue->state == UE_STATE_CONNECTED || ue->state == UE_STATE_STOPPED) {
        CellCommon *cell = ue->cell_common;
        (ul ? cell->gbr_ul_used : cell->gbr_dl_used) += need - *mine;
    }
    *mine = need;
}

void
ue_update_ul_gbr_load(UECommon *ue)
{
    ue_update_gbr_load(ue, true);
}

void
ue_update_dl_gbr_load(UECommon *ue)
{
    ue_update_gbr_load(ue, false);
}

/* ---- RRC transactions ---- */

UeRrcTransaction *
ue_rrc_transaction_alloc(UECommon *ue, int kind)
{
    // The first free slot is taken and marked by its kind. Null means all slots are in use, so
    // callers have to handle running out.
    for (UeRrcTransaction &t : ue->rrc_trans) {
        if (t.kind == UE_RRC_TRANS_FREE) {
            t.kind = kind;
            t.start_time = tvk_get_time_us() / 1000;
            return &t;
        }
    }
    return nullptr;
}

// The id is the index into rrc_trans. The range is tested before the slot is read, and the kind
// must match too, so an id belonging to another procedure or to a free slot yields null.
UeRrcTransaction *
ue_rrc_transaction_get(UECommon *ue, int kind, int id)
{
    if (id < 0 || id >= UE_RRC_TRANS_COUNT || ue->rrc_trans[id].kind != kind)
        return nullptr;
    return &ue->rrc_trans[id];
}

// Looks for a running reconfiguration started for this reason; slots of other kinds are skipped,
// whatever their reason field holds.
UeRrcTransaction *
ue_find_rrc_reconf_transaction(UECommon *ue, int reason)
{
    for (UeRrcTransaction &t : ue->rrc_trans)
        if (t.kind == UE_RRC_TRANS_RECONF && t.reason == reason)
            return &t;
    return nullptr;
}

// Clearing both pointers after the release makes a second call on the same entry do nothing.
static void
pending_cfg_free(UeRrcPendingCfg *c)
{
    if (c->value && c->type)
        asn1_free_value(c->type, c->value);
    c->value = nullptr;
    c->type = nullptr;
}

// Releases what the slot holds but leaves kind as it is; ue_rrc_transaction_alloc hands the slot
// out again only once kind is UE_RRC_TRANS_FREE.
void
ue_rrc_transaction_free(UECommon *, UeRrcTransaction *t)
{
    pending_cfg_free(&t->pending);
    pending_cfg_free(&t->pending2);
    t->pending2_nr = 0;
    // The references of a reconfiguration own their radio bearers, so these are freed before the
    // array that points to them.
    if (t->kind == UE_RRC_TRANS_RECONF) {
        for (int i = 0; i < t->drb_ref_count; i++)
            for (Rb *&rb : t->drb_refs[i].rb)
                if (rb) {
                    rb_free(rb, true);
                    rb = nullptr;
                }
    }
    tvk_free(t->drb_refs);
    t->drb_refs = nullptr;
    t->drb_ref_count = 0;
    // This array hangs off options, so it must go before the memset erases the pointer to it.
    tvk_free(t->options.drb_cg_changes);
    memset(&t->options, 0, sizeof(t->options));
}

/* ---- Deferred DL-DCCH ---- */

static UeDlDcchSendFn *g_dl_dcch_send;

// The sender is one static pointer shared by all UEs; passing null brings back the DL information
// transfer.
void
ue_set_dl_dcch_sender(UeDlDcchSendFn *fn)
{
    g_dl_dcch_send = fn;
}

static int
dl_dcch_send(UECommon *ue, const uint8_t *data, int len, uint32_t flag)
{
    // Without a sender of its own the NAS PDU goes out in a DL information transfer.
    return g_dl_dcch_send ? g_dl_dcch_send(ue, data, len, flag)
                          : enb_send_dl_information_transfer(ue, data, len, flag);
}

// Starts deferring: from here ue_queue_dl_dcch stores messages until ue_flush_dl_dcch_queue is
// called. Calling it again while deferring keeps the existing queue and its messages and reports
// success.
int
ue_defer_dl_dcch(UECommon *ue)
{
    if (ue->dl_dcch_queue)
        return 0;
    ListHead *h = tvk_new<ListHead>();
    if (!h)
        return -1;
    init_list_head(h);
    ue->dl_dcch_queue = h;
    return 0;
}

// Sends at once when no queue exists and returns the sender's result. Otherwise 0 means only that
// the message was stored; the data is copied, so the caller's buffer is free for reuse on return.
int
ue_queue_dl_dcch(UECommon *ue, const uint8_t *data, int len, uint32_t flag)
{
    if (!ue->dl_dcch_queue)
        return dl_dcch_send(ue, data, len, flag);
    UeDlDcchMsg *m = tvk_new<UeDlDcchMsg>();
    if (!m)
        return -1;
    // At least one byte is requested because malloc(0) may return null, which would make an empty
    // message look like an allocation failure.
    m->data = (uint8_t *)tvk_malloc(len > 0 ? (size_t)len : 1);
    if (!m->data) {
        tvk_free(m);
        return -1;
    }
    if (len > 0)
        memcpy(m->data, data, (size_t)len);
    m->len = len;
    m->flag = flag;
    list_add_tail(&m->link, ue->dl_dcch_queue);
    return 0;
}

// Ends deferral and empties the queue in the order the messages were added. With send false they
// are discarded; with send true the sender's results are ignored, so one failure does not stop the
// rest.
void
ue_flush_dl_dcch_queue(UECommon *ue, bool send)
{
    ListHead *h = ue->dl_dcch_queue;
    if (!h)
        return;
    // Back to immediate sending first: a sender may queue again.
    ue->dl_dcch_queue = nullptr;
    // The loop works on the local list h. If a sender starts a new deferral, its messages land in
    // a fresh list and cannot prolong this loop.
    while (!list_empty(h)) {
        UeDlDcchMsg *m = list_first_entry(h, UeDlDcchMsg, link);
        list_del(&m->link);
        if (send)
            dl_dcch_send(ue, m->data, m->len, m->flag);
        tvk_free(m->data);
        tvk_free(m);
    }
    tvk_free(h);
}

/* ---- Dedicated preambles ---- */

void
ra_preamble_table_init(RaPreambleTable *t, int count, int first)
{
    // Clearing first empties all slots. A count below 1 then leaves a table with no preambles,
    // from which allocation returns 0.
    memset(t, 0, sizeof(*t));
    if (count < 1)
        return;
    // A cell has 64 random access preambles, so a larger count is cut to that.
    if (count > 64)
        count = 64;
    t->count = (uint8_t)count;
    t->first = (uint8_t)first;
}

// Takes the lowest free slot and returns first plus its index: with first 52 and two slots taken,
// the result is 54. A return of 0 means the table is full, and ra_preamble 0 means the UE holds
// none, so the range has to start above 0.
int
ra_preamble_alloc(LteUeCtx *ue, RaPreambleTable *t)
{
    for (int i = 0; i < t->count; i++) {
        if (!t->ue[i]) {
            t->ue[i] = ue;
            ue->ra_preamble = (uint8_t)(t->first + i);
            return ue->ra_preamble;
        }
    }
    return 0;
}

LteUeCtx *
ra_preamble_find_ue(RaPreambleTable *t, int preamble, int *slot)
{
    *slot = -1;
    // With first 52 and count 12, preamble 60 maps to slot 8, while 40 gives -12 and is rejected
    // with slot left at -1. A valid slot with null returned means the preamble is in range but
    // unassigned.
    const int i = preamble - t->first;
    if (i < 0 || i >= t->count)
        return nullptr;
    *slot = i;
    return t->ue[i];
}

void
ra_preamble_free(LteUeCtx *ue, RaPreambleTable *t)
{
    if (!ue->ra_preamble)
        return;
    const int i = ue->ra_preamble - t->first;
    // The slot is cleared only if it still belongs to this UE, so passing a table in which another
    // UE holds that index does not take its preamble away. The UE's own number is reset in either
    // case.
    if (i >= 0 && i < t->count && t->ue[i] == ue)
        t->ue[i] = nullptr;
    ue->ra_preamble = 0;
}

int
nr_ra_preamble_alloc(NrUeCtx *ue, RaPreambleTable *t)
{
    // A UE keeps the preamble it already holds in this table.
    if (ue->ra_cf_preamble) {
        // A number that is out of range or whose slot is not this UE's does not count as held
        // here; the search below then replaces it.
        const int i = ue->ra_cf_preamble - t->first;
        if (i >= 0 && i < t->count && t->nr_ue[i] == ue)
            return ue->ra_cf_preamble;
    }
    for (int i = 0; i < t->count; i++) {
        if (!t->nr_ue[i]) {
            t->nr_ue[i] = ue;
            ue->ra_cf_preamble = (uint8_t)(t->first + i);
            return ue->ra_cf_preamble;
        }
    }
    // As in the LTE table, 0 stands for no preamble available.
    return 0;
}

NrUeCtx *
nr_ra_preamble_find_ue(RaPreambleTable *t, int preamble, int *slot)
{
    *slot = -1;
    const int i = preamble - t->first;
    if (i < 0 || i >= t->count)
        return nullptr;
    *slot = i;
    return t->nr_ue[i];
}

void
nr_ra_preamble_free(NrUeCtx *ue, RaPreambleTable *t)
{
    if (!ue->ra_cf_preamble)
        return;
    // The same ownership test as in ra_preamble_free, applied to the NR slots.
    const int i = ue->ra_cf_preamble - t->first;
    if (i >= 0 && i < t->count && t->nr_ue[i] == ue)
        t->nr_ue[i] = nullptr;
    ue->ra_cf_preamble = 0;
}

/* ---- Bearers ---- */

void
drb_stats_cb(DrbQciStats *s, const DrbStatsEvent *ev)
{
    // Kind 0 feeds the overall totals, kinds 1 and 2 go to group 0 and group 1 and leave the
    // totals alone, and any other kind is ignored.
    if (ev->kind == 0) {
        s->bytes += ev->bytes;
        s->count++;
    } else if (ev->kind == 1 || ev->kind == 2) {
        auto &g = s->group[ev->kind - 1];
        g.bytes += ev->bytes;
        g.value += ev->value;
        g.count++;
    }
}

// The ROHC profiles of a template as the bits of UeEutraCaps::rohc_profiles.
static uint8_t
template_rohc_profiles(const LteDrbConfig *dc)
{
    // Bits 1, 2 and 4 must agree with the tests in drb_fill_pdcp: a template with profiles 0x0001
    // and 0x0004 gives 5.
    return (uint8_t)((dc->profile_0001 ? 1 : 0) | (dc->profile_0002 ? 2 : 0) |
                     (dc->profile_0004 ? 4 : 0));
}

// The four RLC mode values equal the choice indexes that drb_fill_rlc writes into the RLC
// configuration.
enum {
    DRB_RLC_AM = 0,
    DRB_RLC_UM_BI = 1,
    DRB_RLC_UM_UL = 2,
    DRB_RLC_UM_DL = 3,
    LCID_LEGACY_MAX = 10, ///< logicalChannelIdentity is 3..10
    LCID_EXT_MIN = 32,    ///< extended identities go in logicalChannelIdentity-r15
    QCI_DEFAULT = 9,
};

// Writes only the options that apply and relies on drb_init having zeroed the message, so anything
// skipped here counts as absent.
static void
drb_fill_pdcp(LteRrc_PDCP_Config *pc, const LteDrbConfig *dc, const UeEutraCaps *caps)
{
    if (dc->discard_timer_present) {
        pc->discardTimer_present = 1;
        pc->discardTimer = (uint32_t)dc->discard_timer;
    }
    if (dc->rlc_mode == DRB_RLC_AM) {
        pc->rlc_AM_present = 1;
        pc->rlc_AM.statusReportRequired = dc->status_report_required;
    } else if (dc->pdcp_sn_size_present) {
        pc->rlc_UM_present = 1;
        pc->rlc_UM.pdcp_SN_Size = (uint32_t)dc->pdcp_sn_size;
    }
    // ROHC with the profiles both sides support; off when none is left.
    const uint8_t profiles =
            dc->rohc ? (uint8_t)(template_rohc_profiles(dc) & caps->rohc_profiles) : 0;
    if (profiles) {
        auto &rohc = pc->headerCompression.u.rohc;
        pc->headerCompression.choice = 1;
        // Context ids start at 0, so N sessions allow a highest id of N - 1: a template value of
        // 15 with 8 sessions becomes 7. A single session would give 0, which is raised to 1, the
        // lowest value the field can carry.
        int32_t max_cid = dc->max_cid;
        if (caps->max_rohc_sessions > 0 && max_cid > caps->max_rohc_sessions - 1)
            max_cid = caps->max_rohc_sessions - 1;
        rohc.maxCID = (uint32_t)(max_cid < 1 ? 1 : max_cid);
        rohc.profiles.profile0x0001 = (profiles & 1) != 0;
        rohc.profiles.profile0x0002 = (profiles & 2) != 0;
        rohc.profiles.profile0x0004 = (profiles & 4) != 0;
    } else {
        pc->headerCompression.choice = 0;
    }
    // The longer sequence number needs AM, the template's request and the UE's capability; if one
    // is missing the field stays absent.
    if (dc->rlc_mode == DRB_RLC_AM && dc->pdcp_sn_size_v1130 && caps->pdcp_sn_ext_r11) {
        pc->pdcp_SN_Size_v1130_present = 1;
        pc->pdcp_SN_Size_v1130 = 0; // len15bits
    }
    if (dc->pdcp_sn_size_v1310 && caps->pdcp_sn_ext_18bits_r13) {
        pc->pdcp_SN_Size_v1310_present = 1;
        pc->pdcp_SN_Size_v1310 = 0; // len18bits
    }
}

static void
drb_fill_rlc(LteRrc_DRB_ToAddMod *drb, const LteDrbConfig *dc, const UeEutraCaps *caps)
{
    LteRrc_RLC_Config *rc = &drb->rlc_Config;
    drb->rlc_Config_present = 1;
    switch (dc->rlc_mode) {
    case DRB_RLC_AM:
    // The default shares the AM branch, so choice always ends up between 0 and 3.
    default: {
        rc->choice = 0;
        auto &am = rc->u.am;
        am.ul_AM_RLC.t_PollRetransmit = (uint32_t)dc->t_poll_retransmit;
        am.ul_AM_RLC.pollPDU = (uint32_t)dc->poll_pdu;
        am.ul_AM_RLC.pollByte = (uint32_t)dc->poll_byte;
        am.ul_AM_RLC.maxRetxThreshold = (uint32_t)dc->max_retx_threshold;
        am.dl_AM_RLC.t_Reordering = (uint32_t)dc->t_reordering;
        am.dl_AM_RLC.t_StatusProhibit = (uint32_t)dc->t_status_prohibit;
        break;
    }
    case DRB_RLC_UM_BI:
        rc->choice = 1;
        rc->u.um_Bi_Directional.ul_UM_RLC.sn_FieldLength = (uint32_t)dc->ul_um_sn_field_length;
        rc->u.um_Bi_Directional.dl_UM_RLC.sn_FieldLength = (uint32_t)dc->dl_um_sn_field_length;
        // Reordering is configured only for the downlink because that is the direction in which
        // the UE receives.
        rc->u.um_Bi_Directional.dl_UM_RLC.t_Reordering = (uint32_t)dc->t_reordering;
        break;
    case DRB_RLC_UM_UL:
        rc->choice = 2;
        rc->u.um_Uni_Directional_UL.ul_UM_RLC.sn_FieldLength = (uint32_t)dc->ul_um_sn_field_length;
        break;
    case DRB_RLC_UM_DL:
        rc->choice = 3;
        rc->u.um_Uni_Directional_DL.dl_UM_RLC.sn_FieldLength = (uint32_t)dc->dl_um_sn_field_length;
        rc->u.um_Uni_Directional_DL.dl_UM_RLC.t_Reordering = (uint32_t)dc->t_reordering;
        break;
    }
    if ((dc->ul_extended_li || dc->dl_extended_li) && caps->rlc_parameters_r12) {
        drb->rlc_Config_v1250_present = 1;
        drb->rlc_Config_v1250.ul_extended_RLC_LI_Field_r12 = dc->ul_extended_li;
        drb->rlc_Config_v1250.dl_extended_RLC_LI_Field_r12 = dc->dl_extended_li;
    }
    const bool am = rc->choice == 0;
    const bool ext_sn =
            am && (dc->ul_extended_sn || dc->dl_extended_sn) && caps->extended_rlc_sn_so_r13;
    // The extension block is needed for either the longer AM sequence numbers or the extra pollPDU
    // value, and both apply to AM alone.
    if (ext_sn || (am && dc->poll_pdu_v1310_present)) {
        drb->rlc_Config_v1310_present = 1;
        auto &v = drb->rlc_Config_v1310;
        // The block may be present just for pollPDU, so each flag is masked with ext_sn; otherwise
        // a UE without the capability would be told to use extended numbers.
        v.ul_extended_RLC_AM_SN_r13 = ext_sn && dc->ul_extended_sn;
        v.dl_extended_RLC_AM_SN_r13 = ext_sn && dc->dl_extended_sn;
        if (dc->poll_pdu_v1310_present) {
            v.pollPDU_v1310_present = 1;
            v.pollPDU_v1310 = (uint32_t)dc->poll_pdu_v1310;
        }
    }
}

static void
drb_fill_lc(LteRrc_DRB_ToAddMod *drb, const LteDrbConfig *dc, const UeEutraCaps *caps)
{
    LteRrc_LogicalChannelConfig *lc = &drb->logicalChannelConfig;
    drb->logicalChannelConfig_present = 1;
    lc->ul_SpecificParameters_present = 1;
    lc->ul_SpecificParameters.priority = (uint32_t)dc->priority;
    lc->ul_SpecificParameters.prioritisedBitRate = (uint32_t)dc->prioritised_bit_rate;
    lc->ul_SpecificParameters.bucketSizeDuration = (uint32_t)dc->bucket_size_duration;
    if (dc->logical_channel_group_present) {
        lc->ul_SpecificParameters.logicalChannelGroup_present = 1;
        lc->ul_SpecificParameters.logicalChannelGroup = (uint32_t)dc->logical_channel_group;
    }
    if (dc->logical_channel_sr_mask) {
        lc->logicalChannelSR_Mask_r9_present = 1;
        lc->logicalChannelSR_Mask_r9 = 0; // setup
    }
    // Without the UE's support the SR prohibit option is left out.
    if (dc->logical_channel_sr_prohibit && caps->lc_sr_prohibit_timer_r12) {
        lc->logicalChannelSR_Prohibit_r12_present = 1;
        lc->logicalChannelSR_Prohibit_r12 = 1;
    }
}

// Fills one DRB entry from the matching template and returns that template, which still belongs to
// the caller's array. The first pass looks for the exact QCI, the second for QCI 9: with templates
// for 1 and 9, QCI 5 gets the latter. A template list offering neither trips the assert.
const LteDrbConfig *
drb_init(int n_tmpl, const LteDrbConfig *tmpl, LteRrc_DRB_ToAddMod *drb, int lcid, int value,
         int drb_id, int qci, const UECommon *ue, NrRrc_PDCP_Config *, const Erab *)
{
    const LteDrbConfig *dc = nullptr;
    for (int pass = 0; pass < 2 && !dc; pass++) {
        const int want = pass == 0 ? qci : QCI_DEFAULT;
        for (int i = 0; i < n_tmpl && tmpl; i++)
            if (tmpl[i].qci == want) {
                dc = &tmpl[i];
                break;
            }
    }
    TVK_ASSERT(dc != NULL);

    // The fill functions set presence flags but never clear them, so the entry must start zeroed.
    memset(drb, 0, sizeof(*drb));
    drb->eps_BearerIdentity_present = 1;
    drb->eps_BearerIdentity = (uint32_t)value;
    drb->drb_Identity = (uint32_t)drb_id;

    drb->pdcp_Config_present = 1;
    drb_fill_pdcp(&drb->pdcp_Config, dc, &ue->eutra_caps);
    drb_fill_rlc(drb, dc, &ue->eutra_caps);

    drb->logicalChannelIdentity_present = 1;
    // The legacy field is capped at 10, and an extended identity travels in the r15 field as well:
    // 7 is sent as 7, while 33 is sent as 10 plus an r15 value of 33.
    drb->logicalChannelIdentity = (uint32_t)(lcid < LCID_LEGACY_MAX ? lcid : LCID_LEGACY_MAX);
    if (lcid >= LCID_EXT_MIN) {
        drb->logicalChannelIdentity_r15_present = 1;
        drb->logicalChannelIdentity_r15 = (uint32_t)lcid;
    }
    drb_fill_lc(drb, dc, &ue->eutra_caps);
    return dc;
}

void
ue_rbs_params_init(RbsInit *p, EnbCtx *enb, UECommon *ue)
{
    memset(p, 0, sizeof(*p));
    // An NB-IoT UE runs as LTE here and is told apart by nb_iot.
    p->rat = ue->type == UE_TYPE_NR ? MAC_RAT_NR : MAC_RAT_LTE;
    p->nb_iot = ue->type == UE_TYPE_NBIOT;
    p->log = enb->log;
    p->log_id = (uint32_t)ue->enb_ue_id;
    // The clock and work queue are pointers into the eNB context and opaque is the UE itself, so
    // both must outlive whatever is built from these parameters.
    p->clock = &enb->wheel;
    p->opaque = ue;
    p->count_threshold = ue_pdcp_count_wrap_cb;
    // For other UE types the CCCH callback stays null from the memset.
    if (ue->type == UE_TYPE_LTE)
        p->ccch_cb = enb_rrc_ccch_cb;
    p->task_sched = enb->sched;
    p->work_queue = &enb->queue;
}

/* ---- UE helpers ---- */

enum {
    PDCCH_ORDER_PRACH_NONE = 0,
    UE_STOP_DELAY_TTI = 10,
};

// Stops the UE at once when the cell does not use PDCCH-ordered PRACH or the UE has br set;
// otherwise the stop is put off through stop_timer.
void
ue_request_stop(LteUeCtx *ue)
{
    const LteCell *cell = (const LteCell *)ue->c.cell_common;
    if (cell->pdcch_order_prach == PDCCH_ORDER_PRACH_NONE || ue->br) {
        enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
        return;
    }
    // A stop already pending is not restarted, so repeated requests cannot push its expiry back. A
    // UE holding a dedicated preamble gets no timer here either.
    if (ue->c.stop_pending || ue->ra_preamble)
        return;
    // The expiry is an absolute TTI: a request at TTI 1000 sets the timer for 1010.
    lte_timer_start(&ue->c.stop_timer, ue->c.enb->tti + UE_STOP_DELAY_TTI);
    ue->c.stop_pending = 1;
}
