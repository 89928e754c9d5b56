// Handover control of LTE UEs: the neighbour lookup, the choice of the path
// towards a target cell, the intra-eNB handover (also inside one cell), its
// completion when the UE arrives, the cancel, the relocation timers and the
// timing-advance transmit timer.
#include "enb/lte_rrc/rrc_ho.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/ngap.h"
#include "common/asn1_per.h"
#include "common/band.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_ue.h"
#include "enb/ngap/ng_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/s1_ho.h"
#include "enb/s1ap/s1ap_ue.h"
#include "enb/x2ap/enb_x2ap.h"
#include "enb/xnap/xn_ho.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/gtpu.h"
#include "network/s1ap.h"

#include <string.h>

namespace
{

// The cast relies on cell_common being the first member of LteCell, and it holds only for a UE
// whose primary cell is an LTE cell.
LteCell *
pcell_of(LteUeCtx *ue)
{
    return reinterpret_cast<LteCell *>(ue->c.cell_common);
}

void
count(CellCommon *cell, int ev)
{
    if (cell)
        cevent_inc(&cell->counters, ev);
}

// Whether the DL EARFCN is a TDD carrier: its paired UL EARFCN is itself.
bool
earfcn_is_tdd(int dl_earfcn)
{
    int band = 0;
    // A carrier that belongs to no known band counts as not TDD, so the duplex comparison in
    // enb_start_handover treats it like FDD.
    if (lte_earfcn_to_freq(&band, dl_earfcn) < 0 || band <= 0)
        return false;
    return lte_earfcn_dl_to_ul(dl_earfcn, band) == dl_earfcn;
}

// The cell of this base station with the PCI and DL EARFCN, or null.
LteCell *
enb_find_lte_cell(EnbCtx *enb, int pci, int dl_earfcn)
{
    for (int i = 0; i < enb->lte_cell_count; i++) {
        LteCell *c = enb->lte_cells[i];
        // Both values must match, since a PCI may be reused on another carrier.
        if (c && c->dl_mod_cfg.n_id_cell == pci && c->cell_common.dl_earfcn == dl_earfcn)
            return c;
    }
    return nullptr;
}

// Whether @p cell has a 5G-core PLMN entry for @p plmn.
bool
cell_has_5gc_plmn(const CellCommon *cell, const uint8_t plmn[3])
{
    for (int e = 0; e < cell->plmn_5gc_count; e++)
        for (int p = 0; p < cell->plmn_5gc[e].id_count; p++)
            if (!memcmp(cell->plmn_5gc[e].ids[p].plmn, plmn, 3))
                return true;
    return false;
}

// Whether the UE's forbidden tracking areas hold (plmn, tac).
bool
ta_forbidden(const LteUeCtx *ue, const uint8_t plmn[3], uint16_t tac)
{
    for (int i = 0; i < ue->forbidden_ta_count; i++) {
        const UeForbiddenTa &f = ue->forbidden_tas[i];
        // The same code under another PLMN is a different tracking area, so both parts are
        // compared.
        if (memcmp(f.plmn, plmn, 3) == 0 && f.tac == tac)
            return true;
    }
    return false;
}

// The relocation timer's expiry on the interface's log layer (RRC for an
// intra-eNB handover, else the core-network or peer protocol).
void
ho_log(LteUeCtx *ue, const char *text)
{
    // Indexed by ho_type, so the order must follow the HO_TYPE numbering. A type of 5 or more is
    // logged on the RRC layer.
    static const int layers[5] = {LOG_LAYER_RRC, LOG_LAYER_S1AP, LOG_LAYER_X2AP, LOG_LAYER_NGAP,
                                  LOG_LAYER_XNAP};
    const int layer = ue->ho_type < 5 ? layers[ue->ho_type] : LOG_LAYER_RRC;
    if (ue_log_start(ue->c.log, ue->c.enb_ue_id, layer, LOG_LEVEL_ERROR)) {
        lte_log_printf(ue->c.log, "%s", text);
        lte_log_stop(ue->c.log);
    }
}

// The pending command and its timer of a source context.
void
drop_pending_command(LteUeCtx *ue)
{
    // The timer stops before the buffer goes, so it cannot fire for a command that no longer
    // exists.
    lte_timer_stop(&ue->ho_cmd_timer);
    tvk_free(ue->ho_cmd);
    ue->ho_cmd = nullptr;
    ue->ho_cmd_len = 0;
}

// E-RABs of the target context: a copy of each source E-RAB, admitted in
// the target cell or marked failed. @return the number admitted
int
alloc_target_erabs(LteUeCtx *src, LteUeCtx *n, LteCell *t)
{
    CellCommon *tc = &t->cell_common;
    int admitted = 0;
    Erab *e;
    list_for_each_entry(e, &src->c.erab_list, link)
    {
        // A bearer of another kind, or a failed allocation, gives up at once. The E-RABs made so
        // far stay on the target context, and the caller discards that context as a whole.
        if (e->type != CN_BEARER_MME)
            return -1;
        Erab *ne = enb_erab_alloc(&n->c, e->erab_id);
        if (!ne)
            return -1;
        ne->arp_priority = e->arp_priority;
        ne->preempt_cap = e->preempt_cap;
        ne->preempt_vuln = e->preempt_vuln;
        ne->gbr = e->gbr;
        ne->ul_gbr = e->ul_gbr;
        ne->dl_gbr = e->dl_gbr;
        ne->dl_mbr = e->dl_mbr;
        ne->ul_mbr = e->ul_mbr;
        ne->bearer_type = e->bearer_type;
        ne->sec_ind_present = e->sec_ind_present;
        ne->sec_ind = e->sec_ind;
        ne->up_integrity = e->up_integrity;
        ne->voice = e->voice;
        ne->ims_dedicated = e->ims_dedicated;
        ne->qci = e->qci;
        // The core network's end of the tunnel does not change in an intra-eNB handover. This
        // equal address is also why move_erabs must take the old E-RAB out of the map before it
        // adds the new one.
        ne->s1u_peer = e->s1u_peer;
        ne->payload_kind = e->payload_kind;
        ne->tos = e->tos;

        // A refused E-RAB is not dropped here. It stays on the list as failed until the command
        // has been built, and intra_enb_handover frees it afterwards.
        bool ok = true;
        if (e->up_integrity &&
            !ue_up_integrity_allowed(&n->c, cell_find_qci_drb_config(t, e->qci))) {
            ue_rrc_log(&src->c, LOG_LEVEL_WARN,
                       "EPS-UPIP not supported for ERAB %u in target cell\n", (unsigned)e->erab_id);
            ok = false;
        } else {
            if (cell_find_qci_config(&n->c, e->qci) < 0) {
                ok = false;
            } else if (tc->drb_count > tc->erab_count_max) {
                count(tc, CEV_DRB_COUNT_MAX_REACHED);
                // The bit rate reservation is the last test, so an E-RAB refused for an earlier
                // reason has reserved nothing.
                ok = false;
            } else if (ue_gbr_alloc(&n->c, ne) < 0) {
                ok = false;
            }
            if (!ok)
                ue_rrc_log(&src->c, LOG_LEVEL_WARN, "Cannot allocate ERAB %u in target cell\n",
                           (unsigned)e->erab_id);
        }
        // The state carries the verdict to the later steps. With three E-RABs and one refused the
        // function returns 2; a return of 0 makes the handover fail just as -1 does.
        ne->proc_state = ok ? ERAB_STATE_SETUP : ERAB_STATE_FAILED;
        admitted += ok ? 1 : 0;
    }
    return admitted;
}

} // namespace

// Copies the PDU sessions and flows of sc into nc and decides on each flow. It returns 0 if at
// least one flow was admitted. On -1 the target may hold a partial copy, which the caller is
// expected to release with the context.
int
intra_enb_handover_alloc_target_qos_flows(UECommon *nc, UECommon *sc)
{
    // An NR target keeps its flows through the NR flow records (QFI table,
    // flow count of the UE); an LTE one enters the admitted flows only.
    const bool nr = nc->type == UE_TYPE_NR;
    CellCommon *tc = nc->cell_common;
    bool any = false;
    Erab *e;
    list_for_each_entry(e, &sc->erab_list, link)
    {
        TVK_ASSERT(e->type == CN_BEARER_AMF);
        const PduSession *ps = reinterpret_cast<const PduSession *>(e);
        PduSession *ns = enb_pdu_session_alloc(nc, ps->id);
        if (!ns)
            return -1;
        ns->snssai = ps->snssai;
        ns->session_type = ps->session_type;
        ns->payload_kind = ps->payload_kind;
        ns->ul_ep = ps->ul_ep;
        ns->ambr_dl = ps->ambr_dl;
        ns->ambr_ul = ps->ambr_ul;
        if (ps->sec_indication) {
            // Each context owns its own copy of the encoded values. The type pointer is set only
            // when the copy succeeded, so a value and its type are present or absent together.
            ns->sec_indication = asn1_dup_value(ps->sec_indication_type, ps->sec_indication);
            ns->sec_indication_type = ns->sec_indication ? ps->sec_indication_type : nullptr;
        }
        ns->integrity_applied = ps->integrity_applied;
        ns->ciphering_applied = ps->ciphering_applied;
        // A session starts as failed and becomes SETUP only once one of its flows is admitted, so
        // one without flows remains failed.
        ns->state = PDU_SESSION_STATE_FAILED;
        int waiting = 0;
        const QosFlow *pf;
        list_for_each_entry(pf, &ps->flow_list, link)
        {
            QosFlow *f = nr ? enb_qos_flow_alloc(ns, pf->qfi) : tvk_new<QosFlow>();
            if (!f)
                return -1;
            f->qfi = pf->qfi;
            f->five_qi = pf->five_qi;
            f->priority_level = pf->priority_level;
            f->arp_priority = pf->arp_priority;
            f->preempt_cap = pf->preempt_cap;
            f->preempt_vuln = pf->preempt_vuln;
            f->gbr = pf->gbr;
            f->reflective_qos = pf->reflective_qos;
            f->avg_window = pf->avg_window;
            f->mfbr_dl = pf->mfbr_dl;
            f->mfbr_ul = pf->mfbr_ul;
            f->gfbr_dl = pf->gfbr_dl;
            f->gfbr_ul = pf->gfbr_ul;
            if (pf->qos_params) {
                f->qos_params = asn1_dup_value(pf->qos_params_type, pf->qos_params);
                f->qos_params_type = f->qos_params ? pf->qos_params_type : nullptr;
            }
            f->ims = pf->ims;
            f->erab_id = pf->erab_id;
            f->tos = pf->tos;
            if (!nr)
                list_add_tail(&f->link, &ns->flow_list);
            // The QFI is checked against the table size first, because an admitted flow is entered
            // in ns->flows under that index.
            bool ok = pf->qfi < PDU_SESSION_QFI_MAX && cell_find_qci_config(nc, f->five_qi) >= 0;
            // Flows admitted in this session count on top of the cell's bearers. With drb_count 6
            // and a maximum of 8, two flows fit (7 and 8) and a third, which would make 9, is
            // refused.
            if (ok && tc->drb_count + waiting + 1 > tc->erab_count_max) {
                count(tc, CEV_DRB_COUNT_MAX_REACHED);
                ok = false;
            }
            if (ok && enb_qos_flow_gbr_alloc(nc, f) < 0)
                ok = false;
            if (!ok) {
                ue_rrc_log(sc, LOG_LEVEL_WARN, "Cannot allocate PSI %u QFI %u in target cell\n",
                           (unsigned)ps->id, (unsigned)pf->qfi);
                f->gbr = 0; // nothing counted
                f->state = QOS_FLOW_STATE_FAILED;
                // A refused flow must not be found through its QFI, so its table entry is cleared.
                // The flow record itself remains for the settle step, which frees it.
                if (nr && pf->qfi < PDU_SESSION_QFI_MAX)
                    ns->flows[pf->qfi] = nullptr;
                continue;
            }
            ns->flows[f->qfi] = f;
            f->state = QOS_FLOW_STATE_ADMITTED;
            waiting++;
            // The first admitted flow stands in until the source's own first flow is admitted. For
            // flows 5, 1 and 9 with first_qfi 1 the value goes from 5 to 1 and stays there; if 1
            // is refused it remains 5.
            if (!ns->first_qfi || f->qfi == ps->first_qfi)
                ns->first_qfi = f->qfi;
        }
        if (waiting > 0) {
            ns->state = PDU_SESSION_STATE_SETUP;
            any = true;
        }
    }
    return any ? 0 : -1;
}

// Turns the admission verdicts into the target's working state: failed sessions and refused flows
// are removed, and the remaining sessions become NEW. It runs after the handover command has been
// built, as it erases the SETUP and FAILED marks.
void
intra_enb_handover_settle_qos_flows(UECommon *n)
{
    ListHead *l, *t;
    // The successor is saved before the body runs, because freeing the session takes the current
    // element away.
    for (l = n->erab_list.next, t = l->next; l != &n->erab_list; l = t, t = l->next) {
        PduSession *s = container_of(l, PduSession, link);
        if (s->type != CN_BEARER_AMF)
            continue;
        if (s->state != PDU_SESSION_STATE_SETUP) {
            enb_pdu_session_free(s, 1);
            continue;
        }
        s->state = PDU_SESSION_STATE_NEW;
        QosFlow *f, *ft;
        list_for_each_entry_safe(f, ft, &s->flow_list, link)
        {
            if (f->state != QOS_FLOW_STATE_ADMITTED) {
                // The radio bearer is released before its flow, since the flow holds the pointer
                // to it.
                if (f->drb) {
                    rb_free(f->drb, true);
                    f->drb = nullptr;
                }
                enb_qos_flow_free(s, f);
            }
        }
    }
}

void
intra_enb_handover_complete_pdu_sessions(UECommon *n, UECommon *o)
{
    // The handover options of the new context, by its kind.
    const bool full_config =
            n->type == UE_TYPE_NR ? nr_ue(n)->ho_full_config != 0 : lte_ue(n)->ho_full_config != 0;
    // The flags are read from the new context, because the building of the handover command works
    // on that one.
    const int pdcp_flags =
            n->type == UE_TYPE_NR ? nr_ue(n)->ho_pdcp_flags : lte_ue(n)->ho_pdcp_flags;
    ListHead *l, *t;
    for (l = n->erab_list.next, t = l->next; l != &n->erab_list; l = t, t = l->next) {
        PduSession *ns = container_of(l, PduSession, link);
        if (ns->type != CN_BEARER_AMF)
            continue;
        // A session with no counterpart in the old context has no state or tunnel to take over, so
        // it is skipped.
        PduSession *os = enb_pdu_session_find(o, ns->id);
        if (!os)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &ns->flow_list, link)
        {
            QosFlow *of = f->qfi < PDU_SESSION_QFI_MAX ? os->flows[f->qfi] : nullptr;
            PdcpEntity *np = f->drb && f->drb->pdcp.entity ? f->drb->pdcp.entity->entity : nullptr;
            PdcpEntity *op =
                    of && of->drb && of->drb->pdcp.entity ? of->drb->pdcp.entity->entity : nullptr;
            // Data can move only when both sides have a PDCP entity. A flow without a bearer on
            // either side is passed over, while its session still moves.
            if (!np || !op)
                continue;
            if (full_config) {
                // The UE starts afresh: what it did not acknowledge is sent again.
                ListHead q;
                init_list_head(&q);
                pdcp_get_tx_pdus(op, &q, 1);
                // Drains the old entity's packets in list order. Each is unlinked before it is
                // handed over, because its link can belong to one list at a time.
                while (!list_empty(&q)) {
                    PacketBuf *p = list_first_entry(&q, PacketBuf, link);
                    list_del(&p->link);
                    pdcp_tx_sdu(np, p, -1, 0, -1);
                }
            } else {
                // Without full configuration the PDCP state continues in the new entity. Bit value
                // 2 of the flags sets the last argument, as move_erabs does for bearers with NR
                // PDCP.
                pdcp_copy_state1(np, op, 0, (pdcp_flags & 2) ? 1 : 0);
            }
        }
        if (os->dl_tunnel) {
            // The tunnel is moved, not recreated, so the core network can keep sending to the same
            // endpoint. Clearing the old pointer keeps the tunnel out of the release of the old
            // session below.
            ns->dl_tunnel = os->dl_tunnel;
            os->dl_tunnel = nullptr;
            // The tunnel's opaque pointer must follow to the new session, since the old one is
            // freed a few lines further on.
            ns->dl_tunnel->opaque = ns;
        } else {
            ue_rrc_log(n, LOG_LEVEL_ERROR, "No DL GTP TEID for PDU session %u\n", (unsigned)ns->id);
        }
        // The old session leaves the uplink-endpoint map, the new one enters.
        enb_pdu_session_free(os, 1);
        enb_ngap_session_enter_ul_ep(ns);
    }
}

namespace
{

} // namespace

// Preparation gets 500 between direct peers (X2 and Xn) and 1500 through the core network (S1 and
// NG). The overall limit is 15000 throughout. Handovers inside the base station have only the
// overall limit.
void
handover_timers_default(HandoverTimers *t)
{
    t->s1_t_reloc_prep = 1500;
    t->s1_t_reloc_overall = 15000;
    t->x2_t_reloc_prep = 500;
    t->x2_t_reloc_overall = 15000;
    t->ng_t_reloc_prep = 1500;
    t->ng_t_reloc_overall = 15000;
    t->xn_t_reloc_prep = 500;
    t->xn_t_reloc_overall = 15000;
    t->intra_t_reloc_overall = 15000;
    t->nr_intra_t_reloc_overall = 15000;
}

/* ---- Neighbour lookup and the path choice ---- */

LteNcell *
cell_find_ncell_eutra(CellCommon *cell, int pci, int *dl_earfcn)
{
    // The EARFCN is both input and output: after a match through another band it is replaced with
    // the entry's own number. Callers should go on with the updated value. On a null return it is
    // unchanged.
    LteNcell *n;
    list_for_each_entry(n, &cell->ncell_list, link)
    {
        if (n->type != NCELL_TYPE_EUTRA || n->n_id_cell != pci)
            continue;
        if (n->dl_earfcn == *dl_earfcn)
            return n;
        // The same carrier expressed in one of the entry's other bands.
        int band = 0;
        // Bands can overlap, so one frequency may have several EARFCNs. Going through the
        // frequency makes them comparable.
        const int64_t f = lte_earfcn_to_freq(&band, n->dl_earfcn);
        if (f < 0)
            continue;
        for (int i = 0; i < n->multi_band_count && i < LTE_NCELL_MULTI_BAND_MAX; i++) {
            const int e = lte_freq_to_earfcn(f, n->multi_band[i]);
            // An entry at EARFCN 2400 in band 5 lies at 869 MHz, which is 8790 in band 26. A
            // caller asking for 8790 matches if band 26 is listed, and gets 2400 back.
            if (e >= 0 && e == *dl_earfcn) {
                *dl_earfcn = n->dl_earfcn;
                return n;
            }
        }
    }
    return nullptr;
}

// Checks the UE and the neighbour, then takes the first path that applies: inside this base
// station, then X2 and S1 for an EPC UE, or Xn and NG for a 5GC UE. A path that was tried and
// failed ends the attempt; the next one is not tried.
int
enb_start_handover(LteUeCtx *ue, int type, int pci, int dl_earfcn)
{
    UECommon *c = &ue->c;
    if (ue->ho_state != HO_NONE || !ue_has_active_bearer(c))
        return HO_START_NOT_POSSIBLE;
    CellCommon *cell = c->cell_common;
    // From here on dl_earfcn may be the neighbour entry's number instead of the caller's, and the
    // later cell and peer comparisons depend on that.
    LteNcell *n = cell_find_ncell_eutra(cell, pci, &dl_earfcn);
    if (!n || !n->handover_target)
        return HO_START_NO_NEIGHBOUR;

    if (!c->cn_5gc) {
        // Three ff bytes stand for a neighbour entry without a PLMN, in which case the UE's own
        // PLMN is used.
        static const uint8_t none[3] = {0xff, 0xff, 0xff};
        const uint8_t *plmn = memcmp(n->plmn, none, 3) != 0 ? n->plmn : ue->plmn;
        // A forbidden tracking area does not block a UE that has an emergency bearer.
        if (ta_forbidden(ue, plmn, n->tac) && !ue_has_emergency_bearer(c))
            return HO_START_NO_NEIGHBOUR;
    } else {
        // The NGAP mobility restriction list is kept by the NG side; a 5GC
        // UE needs at least the entry's 5GC tracking area.
        if (n->tac_5gc < 0)
            return HO_START_NO_NEIGHBOUR;
    }

    // FDD/TDD change needs the UE's capability.
    if (earfcn_is_tdd(dl_earfcn) != earfcn_is_tdd(cell->dl_earfcn) &&
        !c->eutra_caps.fgi30_ho_fdd_tdd)
        return HO_START_NOT_POSSIBLE;

    // If the target is one of our own cells but the PLMN, tracking area or CSG condition fails, an
    // automatic request goes on to the external paths. An explicit intra request matches none of
    // those and ends with HO_START_NO_PATH.
    if (type == HO_TYPE_INTRA || type == HO_TYPE_AUTO) {
        LteCell *t = enb_find_lte_cell(c->enb, pci, dl_earfcn);
        if (t) {
            bool ok;
            // The tracking area must stay the same on this path. A neighbour with a CSG identity
            // is accepted only if it is hybrid.
            if (!c->cn_5gc)
                ok = cell_serves_plmn(ue->plmn, &t->cell_common) && cell->tac == n->tac &&
                     (n->csg_id < 0 || n->csg_hybrid);
            else
                ok = cell_has_5gc_plmn(&t->cell_common, ue->plmn) && n->tac_5gc >= 0 &&
                     ue->tac_5gc == (uint32_t)n->tac_5gc;
            if (ok)
                return intra_enb_handover(ue, t, 0);
        }
    }
    if (!c->cn_5gc && (type == HO_TYPE_X2 || type == HO_TYPE_AUTO) && c->enb->net) {
        // A cell an X2 neighbour announced.
        static const uint8_t none[3] = {0xff, 0xff, 0xff};
        const uint8_t *plmn = memcmp(n->plmn, none, 3) != 0 ? n->plmn : ue->plmn;
        // Filled in by the lookup with the peer that announced the cell, and used only when a cell
        // was found.
        XNode *x = nullptr;
        if (const XServedCell *sc = x2_find_cell_any_peer(c->enb->net, plmn, n->cell_id, &x))
            return enb_send_x2ap_handover_request(x, ue, sc) == 0 ? HO_START_OK
                                                                  : HO_START_NOT_POSSIBLE;
    }
    if (!c->cn_5gc && (type == HO_TYPE_S1 || type == HO_TYPE_AUTO) && ue->cn_node) {
        S1HoTarget t = {};
        // The receiver of this structure is told explicitly whether the PLMN is real, because the
        // three ff bytes are copied along either way.
        t.plmn_known = memcmp(n->plmn, "\xff\xff\xff", 3) != 0;
        memcpy(t.plmn, n->plmn, 3);
        t.cell_id = n->cell_id;
        t.tac = n->tac;
        t.enb_type = (uint8_t)n->enb_type;
        t.csg_id = n->csg_id;
        t.csg_hybrid = n->csg_hybrid;
        t.direct_path = n->direct_forwarding_available;
        return enb_send_s1ap_handover_required(ue, &t) == 0 ? HO_START_OK : HO_START_NOT_POSSIBLE;
    }
    if (c->cn_5gc && (type == HO_TYPE_XN || type == HO_TYPE_AUTO) && c->enb->net) {
        // A cell an Xn neighbour (ng-eNB) announced on the same carrier, in
        // a tracking area of the UE's PLMN.
        static const uint8_t none[3] = {0xff, 0xff, 0xff};
        const uint8_t *plmn = memcmp(n->plmn, none, 3) != 0 ? n->plmn : ue->plmn;
        // The tracking area's PLMN may be left open with ff bytes; otherwise it must be the UE's
        // own. If it is not, the lookup is skipped and an automatic request can still go through
        // the AMF.
        const bool tai_plmn_ok =
                memcmp(n->tac_5gc_plmn, none, 3) == 0 || memcmp(n->tac_5gc_plmn, ue->plmn, 3) == 0;
        XNode *x = nullptr;
        const XServedCell *sc =
                tai_plmn_ok ? find_xn_connection_by_cell(c->enb->net, &x, plmn, n->cell_id, 0)
                            : nullptr;
        // The peer's announcement must agree with the neighbour entry on PCI and carrier. A cell
        // identity match alone could prepare a different cell from the one that was measured.
        if (sc && sc->pci == pci && sc->dl_earfcn == dl_earfcn)
            return enb_send_xnap_handover_request(x, ue, sc) == 0 ? HO_START_OK
                                                                  : HO_START_NOT_POSSIBLE;
    }
    if (c->cn_5gc && (type == HO_TYPE_NG || type == HO_TYPE_AUTO) && ue->cn_node) {
        // Through the AMF; a home eNB neighbour has no ng-eNB identity.
        const int r = enb_send_ngap_handover_required(ue, n, 0);
        // The missing-path result is passed on unchanged so that the caller can tell it from a
        // refusal; other failures become HO_START_NOT_POSSIBLE.
        return r == 0                  ? HO_START_OK
               : r == HO_START_NO_PATH ? HO_START_NO_PATH
                                       : HO_START_NOT_POSSIBLE;
    }
    return HO_START_NO_PATH;
}

/* ---- Intra-eNB handover ---- */

int
intra_enb_handover(LteUeCtx *s, LteCell *t, int ttib)
{
    UECommon *sc = &s->c;
    CellCommon *tc = &t->cell_common;
    LteCell *src_cell = pcell_of(s);
    EnbCtx *enb = sc->enb;
    LteUeCtx *n = nullptr;
    uint8_t *hpi = nullptr, *cmd = nullptr;
    LteRrc_HandoverPreparationInformation *val = nullptr;
    int len, cmd_len;
    if (s->ho_state != HO_NONE)
        return -1;

    // Step 1: the target cell takes the UE.
    int earfcn = tc->dl_earfcn;
    const int band = ue_get_cell_band_earfcn(sc, tc, &earfcn);
    // These tests come before any allocation, so their failure path has nothing to undo and only
    // counts the failure.
    if (cell_check_ue_capacity(tc) || tc->ul_earfcn == ENB_NO_UL_FREQ)
        goto fail_early;
    if (earfcn == tc->dl_earfcn && !ue_supports_band(sc, band))
        goto fail_early;
    if (sc->cn_5gc ? !cell_has_5gc_plmn(sc->cell_common, s->plmn)
                   : !cell_serves_plmn(s->plmn, sc->cell_common))
        goto fail_early;

    // Step 2: the target context.
    n = ue_alloc(t, -1);
    if (!n)
        goto fail_early;
    n->c.cn_5gc = sc->cn_5gc;
    memcpy(n->plmn, s->plmn, 3);
    n->plmn_idx = s->plmn_idx;
    n->tac_5gc = s->tac_5gc;
    enb_set_ue_state(&n->c, UE_STATE_STOPPED);
    n->ho_type = HO_TYPE_INTRA;
    // This state is what enb_handover_complete asserts and what the cancel looks for before it
    // releases the target.
    n->ho_state = HO_TARGET_WAITING;
    n->ho_full_config = t->ueo.ho_force_full_config;
    n->ho_pdcp_flags = 0;
    n->ho_inter_system = 0;
    // The source is remembered by cell and RNTI, not by pointer. If it has disappeared when the UE
    // arrives, the lookup returns null and no stale memory is used.
    n->ho_other_cell = sc->cell_common;
    n->ho_other_rnti = (uint16_t)sc->rnti;
    if (ue_copy_caps(&n->c, sc, 1) < 0)
        goto fail;
    if (sc->cn_5gc) {
        // The 5G-core context: GUAMI, security capabilities, the history
        // with the source cell in front.
        n->guami = s->guami;
        n->nr_sec_nea = s->nr_sec_nea;
        n->nr_sec_nia = s->nr_sec_nia;
        n->ng_imeisv_present = s->ng_imeisv_present;
        n->ng_masked_imeisv = s->ng_masked_imeisv;
        if (ue_ng_ho_copy_history(n, s) < 0)
            goto fail;
        if (s->ng_mobility_restriction && s->ng_mobility_restriction_len > 0) {
            // The restriction list is stored encoded, so it is decoded, handed to the new context
            // and then freed here. A decoding error is tolerated: the handover goes on without the
            // list.
            void *v = nullptr;
            if (asn1_aper_decode(&v, asn1_type_ngap_MobilityRestrictionList,
                                 s->ng_mobility_restriction, (size_t)s->ng_mobility_restriction_len,
                                 nullptr) > 0 &&
                v)
                ue_set_ngap_mobility_restriction(
                        n, static_cast<const Ngap_MobilityRestrictionList *>(v));
            // The decoded value is freed whether or not decoding reported success, since a failed
            // call may leave something in v.
            if (v)
                asn1_free_value(asn1_type_ngap_MobilityRestrictionList, v);
        }
    }

    // Step 3: the source.
    s->ho_inter_system = 0;
    s->ho_type = HO_TYPE_INTRA;
    // From this point the source is busy: a second handover is refused, and freeing the source
    // cancels this one. The fail label has to undo it.
    s->ho_state = HO_SOURCE_ONGOING;
    s->ho_phase = HO_PHASE_PREPARATION;
    ue_abort_cn_bearer_procs(sc, 1, 0);

    // Step 4: the containers.
    len = set_as_config(s, &hpi, tc->cell_identity);
    if (len < 0)
        goto fail;
    // The key and its chaining count must come from the same pair. An available NH is used with
    // nh_ncc, otherwise the current KeNB with ncc; mixing them would make the UE derive different
    // keys.
    if (enb_decode_handover_preparation_information(n, hpi, len, &val,
                                                    s->nh_present ? s->nh : s->k_enb,
                                                    s->nh_present ? s->nh_ncc : s->ncc) < 0)
        goto fail;

    // Step 5: resources.
    if (n->br && !t->br_enabled)
        goto fail;
    if (ue_allocate_resources(n) < 0)
        goto fail;
    if (n->inactivity_timer_ms > 0)
        lte_timer_start(&n->c.inactivity_timer, enb->wheel.tick + n->inactivity_timer_ms);

    // Step 7: bearers.
    if (!sc->cn_5gc) {
        // Zero admitted E-RABs is a failure too, as the UE would arrive without a single bearer.
        if (alloc_target_erabs(s, n, t) <= 0)
            goto fail;
    } else if (intra_enb_handover_alloc_target_qos_flows(&n->c, &s->c) < 0) {
        goto fail;
    }

    // Step 8: the same cell keeps its scheduling state and TTI bundling.
    if (t == src_cell) {
        // In the same cell the channel has not changed, so the last channel quality, rank and rate
        // estimates remain useful and link adaptation does not start from scratch. For another
        // cell they would be meaningless.
        UeServCell *o = sc->serv_cells[0], *p = n->c.serv_cells[0];
        p->wb_cqi = o->wb_cqi;
        p->ri = o->ri;
        p->pmi = o->pmi;
        p->ul_bits_per_re = o->ul_bits_per_re;
        p->dl_bits_per_re = o->dl_bits_per_re;
        p->olla_offset = o->olla_offset;
        // Bundling is switched on by request or carried over if the source already uses it, which
        // makes a handover into the same cell a way to enable it.
        if (ttib || s->ttib) {
            n->ho_ttib = 1;
            ue_set_tti_bundling(n);
        }
    }

    // Step 9: the command.
    cmd_len = build_handover_command(n, &cmd, val, 1, 0, nullptr, 0);
    if (cmd_len < 0)
        goto fail;
    if (sc->cn_5gc) {
        intra_enb_handover_settle_qos_flows(&n->c);
    } else {
        Erab *e, *tmp;
        // The safe iterator is needed because enb_erab_free removes the current element.
        list_for_each_entry_safe(e, tmp, &n->c.erab_list, link)
        {
            if (e->proc_state == ERAB_STATE_SETUP)
                e->proc_state = ERAB_STATE_IDLE;
            else
                enb_erab_free(&n->c, e);
        }
    }
    ue_update_ambr(n);
    // Nothing leaves the target's bearers before the UE is there.
    rbs_reestablish(&n->c.rbs, true, RB_STATE_SUSPENDED, 0);

    // Step 10: the command goes to the UE from the timer wheel.
    if (ue_set_pending_ho_command(s, cmd, cmd_len) < 0)
        goto fail;
    // The source gets its link to the target only after the command has been queued. A cancel
    // finds the target through this cell and RNTI.
    s->ho_pdcp_flags = n->ho_pdcp_flags;
    s->ho_other_cell = tc;
    s->ho_other_rnti = (uint16_t)n->c.rnti;
    tvk_free(hpi);
    // The buffer is freed right after being queued, so ue_set_pending_ho_command has to keep its
    // own copy.
    tvk_free(cmd);
    asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, val);
    return 0;

// Common undo for failures once the target context exists. The buffers start out as null, so the
// label can be reached before they are filled. Freeing the target takes its bearers and resources
// with it.
fail:
    s->ho_state = HO_NONE;
    s->ho_phase = HO_PHASE_NONE;
    tvk_free(hpi);
    tvk_free(cmd);
    if (val)
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, val);
    if (n)
        ue_free(n);
    count(sc->cell_common, CEV_HANDOVER_INTRA_ENB_FAILURE);
    return -1;
// Reached only while nothing has been allocated and the source state is untouched, so the failure
// is merely counted.
fail_early:
    count(sc->cell_common, CEV_HANDOVER_INTRA_ENB_FAILURE);
    return -1;
}

namespace
{

// The PDCP state and the DL tunnel of each E-RAB move from the old context
// to the new one; what was not admitted is released.
void
move_erabs(LteUeCtx *o, LteUeCtx *n)
{
    EnbCtx *enb = n->c.enb;
    Erab *ne;
    list_for_each_entry(ne, &n->c.erab_list, link)
    {
        if (ne->type != CN_BEARER_MME)
            continue;
        // Both contexts use the same E-RAB identity, which pairs each new E-RAB with its
        // predecessor. One without a predecessor has nothing to inherit.
        Erab *oe = ue_find_erab_by_id(&o->c, ne->erab_id);
        if (!oe)
            continue;
        PdcpEntity *np = ne->drb && ne->drb->pdcp.entity ? ne->drb->pdcp.entity->entity : nullptr;
        PdcpEntity *op = oe->drb && oe->drb->pdcp.entity ? oe->drb->pdcp.entity->entity : nullptr;
        if (np && op) {
            if (n->ho_full_config) {
                // The UE starts afresh: what it did not acknowledge is sent again.
                ListHead l;
                init_list_head(&l);
                pdcp_get_tx_pdus(op, &l, 1);
                while (!list_empty(&l)) {
                    PacketBuf *p = list_first_entry(&l, PacketBuf, link);
                    list_del(&p->link);
                    pdcp_tx_sdu(np, p, -1, 0, -1);
                }
            } else {
                const bool nr = ne->drb->params.pdcp.rat == PDCP_RAT_NR;
                const bool rohc = ne->drb->params.pdcp.rohc != 0;
                // LTE PDCP keeps its header compression context with flag 1, and only if ROHC is
                // in use; NR PDCP keeps it with flag 2. Flags of 1 therefore give 1 for an LTE
                // bearer with ROHC and 0 for an NR one.
                const int keep_rohc =
                        (((n->ho_pdcp_flags & 1) && !nr && rohc) || ((n->ho_pdcp_flags & 2) && nr))
                                ? 1
                                : 0;
                pdcp_copy_state1(np, op, 0, keep_rohc);
            }
        }
        if (oe->tunnel[0]) {
            // The downlink tunnel moves with its identifier, so the core network need not be told
            // of a new one. The old pointer is cleared before the old E-RAB is freed.
            ne->tunnel[0] = oe->tunnel[0];
            oe->tunnel[0] = nullptr;
            static_cast<GtpuTunnel *>(ne->tunnel[0])->opaque = ne;
        } else {
            ue_rrc_log(&n->c, LOG_LEVEL_ERROR, "No DL GTP TEID for ERAB %u\n",
                       (unsigned)ne->erab_id);
        }
        if (enb->erab_map) {
            // Both E-RABs have the same key, so the old node leaves the map before the new one
            // enters. A non-null pprev marks a node that is currently linked, which avoids
            // removing or adding it twice.
            if (oe->key_node.pprev)
                lte_hash_map_del(enb->erab_map, &oe->key_node);
            if (!ne->key_node.pprev)
                lte_hash_map_add(enb->erab_map, &ne->key_node, &ne->s1u_peer, sizeof(ne->s1u_peer));
        }
        // The mark moves instead of being copied, so the E-RAB is counted once and freeing the old
        // one does not take the count away.
        ne->qci_counted = oe->qci_counted;
        oe->qci_counted = 0;
        // The radio bearers go before the E-RAB that refers to them. Their PDCP state has already
        // been taken over above.
        erab_release_secondary_drbs(oe);
        if (oe->drb) {
            rb_free(oe->drb, true);
            oe->drb = nullptr;
        }
        enb_erab_free(&o->c, oe);
    }
    // E-RABs the target did not admit are reported released.
    bool left = false;
    Erab *e;
    // Matched E-RABs were freed in the loop above, so those remaining here are the ones the target
    // lacks. They are marked before the indication is sent for the old context.
    list_for_each_entry(e, &o->c.erab_list, link)
    {
        if (e->type == CN_BEARER_MME) {
            e->proc_state = ERAB_STATE_RELEASED;
            left = true;
        }
    }
    if (left)
        enb_send_s1ap_erab_release_indication(&o->c);
}

// Called when the UE has reached the target. It moves the identity, the core-network association
// and the bearers from the old context to n, and then schedules the old one for release. -1 means
// that no matching source was found.
int
intra_enb_handover_complete(LteUeCtx *n)
{
    UECommon *c = &n->c;
    UECommon *oc =
            n->ho_other_cell ? cell_find_ue_by_rnti(n->ho_other_cell, n->ho_other_rnti) : nullptr;
    LteUeCtx *o = oc && oc->type == UE_TYPE_LTE ? lte_ue(oc) : nullptr;
    // The RNTI may meanwhile be unused or belong to another UE, so the type and the handover state
    // are checked too. On a mismatch the new context leaves the handover state and its bearers are
    // resumed, but nothing is taken over.
    if (!o || o->ho_state != HO_SOURCE_ONGOING) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Cannot find old UE for intra eNB handover\n");
        n->ho_state = HO_NONE;
        rbs_resume(&c->rbs);
        return -1;
    }
    ue_change_ue_id(c, &o->c);
    n->mme_ue_id = o->mme_ue_id;
    n->mme_ue_id_known = o->mme_ue_id_known;
    c->cn_stream = o->c.cn_stream;
    n->cn_node = o->cn_node;
    n->cn_ctx = o->cn_ctx;
    // The core-network context now has one holder, so the release of the old UE must not find it
    // there.
    o->cn_ctx = 0;
    n->loc_report_on_change = o->loc_report_on_change;
    n->loc_report_cell = o->loc_report_cell;
    n->csfb_ind = o->csfb_ind;
    // The deferred core-network procedures go with the UE.
    if (o->cn_proc_queue.next && !list_empty(&o->cn_proc_queue)) {
        // A list head whose next pointer is null has not been initialised yet, and splicing into
        // it would follow that null pointer.
        if (!n->cn_proc_queue.next)
            init_list_head(&n->cn_proc_queue);
        list_splice_tail_init(&o->cn_proc_queue, &n->cn_proc_queue);
    }
    if (!c->cn_5gc) {
        move_erabs(o, n);
    } else {
        n->amf_ue_id = o->amf_ue_id;
        n->amf_ue_id_known = o->amf_ue_id_known;
        intra_enb_handover_complete_pdu_sessions(&n->c, &o->c);
    }
    count(o->c.cell_common, CEV_HANDOVER_SOURCE_SUCCESS);
    // Cleared before the release, because ue_ho_free cancels the handover of any context still in
    // HO_SOURCE_ONGOING, and this one has succeeded.
    o->ho_state = HO_NONE;
    lte_timer_stop(&o->ho_timer);
    ue_schedule_free(&o->c, 0);
    return 0;
}

void
intra_enb_handover_cancel(LteUeCtx *s)
{
    UECommon *t =
            s->ho_other_cell ? cell_find_ue_by_rnti(s->ho_other_cell, s->ho_other_rnti) : nullptr;
    // Only a target still waiting for the UE is released. If none is found this is just logged,
    // and enb_handover_cancel goes on to clean up the source.
    if (t && t->type == UE_TYPE_LTE && lte_ue(t)->ho_state == HO_TARGET_WAITING) {
        count(t->cell_common, CEV_HANDOVER_TARGET_CANCEL);
        lte_ue(t)->ho_state = HO_NONE;
        ue_schedule_free(t, 0);
    } else {
        ue_rrc_log(&s->c, LOG_LEVEL_ERROR, "Cannot find new UE for intra eNB handover\n");
    }
}

} // namespace

// Finishes the target side according to the handover type. The context must be waiting for the UE,
// or the assertion fires.
int
enb_handover_complete(LteUeCtx *ue)
{
    UECommon *c = &ue->c;
    TVK_ASSERT(ue->ho_state == HO_TARGET_WAITING);
    switch (ue->ho_type) {
    case HO_TYPE_INTRA:
        // On failure the inner function has already reset the state and resumed the bearers, so
        // nothing remains to be done and no success is counted.
        if (intra_enb_handover_complete(ue) < 0)
            return -1;
        break;
    case HO_TYPE_S1:
        enb_send_s1ap_handover_notify(ue);
        break;
    case HO_TYPE_X2:
        // The MME moves the path; its answer releases the source.
        lte_timer_stop(&ue->ho_timer);
        enb_send_s1ap_path_switch_request(ue);
        break;
    case HO_TYPE_NG:
        enb_send_ngap_handover_notify(ue);
        break;
    case HO_TYPE_XN:
        // The AMF moves the path; its answer releases the source.
        lte_timer_stop(&ue->ho_timer);
        enb_send_ngap_path_switch_request(ue);
        break;
    default:
        ue_rrc_log(c, LOG_LEVEL_ERROR, "handover of kind %d cannot complete\n", ue->ho_type);
        // Even an unknown kind leaves the waiting state and resumes its bearers, so the UE is not
        // left with suspended ones.
        ue->ho_state = HO_NONE;
        rbs_resume(&c->rbs);
        return -1;
    }
    count(c->cell_common, CEV_HANDOVER_TARGET_SUCCESS);
    ue->ho_state = HO_NONE;
    // For an intra-eNB handover this lifts the suspension set during preparation. It comes last,
    // after the PDCP state and tunnels have moved, so data starts to flow on complete bearers.
    rbs_resume(&c->rbs);
    return 0;
}

// Abandons a handover on the source side and leaves the UE with its present cell. Only a context
// in HO_SOURCE_ONGOING may be passed.
void
enb_handover_cancel(LteUeCtx *ue, int reason)
{
    TVK_ASSERT(ue->ho_state == HO_SOURCE_ONGOING);
    if (ue->ho_type == HO_TYPE_INTRA) {
        intra_enb_handover_cancel(ue);
    } else {
        if (ue->ho_type == HO_TYPE_S1)
            enb_send_s1ap_handover_cancel(ue, reason);
        else if (ue->ho_type == HO_TYPE_NG)
            enb_send_ngap_handover_cancel(ue, reason);
        if (ue->ho_type == HO_TYPE_X2 || ue->ho_type == HO_TYPE_XN) {
            if (ue->ho_type == HO_TYPE_X2)
                enb_send_x2ap_handover_cancel(ue, reason);
            else
                enb_send_xnap_handover_cancel(ue, reason);
            // The peer is detached only after the cancel message, which is addressed through that
            // association.
            ue_detach_x_peer(&ue->x2);
        }
        ue_reset_bearer_flags(&ue->c);
    }
    // Dropping the command keeps one that is still queued from sending the UE to a target that no
    // longer expects it.
    drop_pending_command(ue);
    ue->ho_state = HO_NONE;
    ue->ho_phase = HO_PHASE_NONE;
    lte_timer_stop(&ue->ho_timer);
    count(ue->c.cell_common, CEV_HANDOVER_SOURCE_CANCEL);
}

// One timer serves both roles. On a target it means the UE never came, on a source that
// preparation or execution took too long; the state and phase decide which.
void
ho_timer_cb(void *opaque, Timer *)
{
    LteUeCtx *ue = static_cast<LteUeCtx *>(opaque);
    UECommon *c = &ue->c;
    if (ue->ho_state == HO_TARGET_WAITING && ue->ho_type == HO_TYPE_X2) {
        // A prepared context the UE never reached.
        enb_x2ap_target_expired(ue);
        return;
    }
    if (ue->ho_state == HO_TARGET_WAITING && ue->ho_type == HO_TYPE_XN) {
        enb_xnap_target_expired(ue);
        return;
    }
    if (ue->ho_state != HO_SOURCE_ONGOING)
        return;
    const bool intra = ue->ho_type == HO_TYPE_INTRA;
    // In the execution phase the UE may already have left the cell, so after the cancel its
    // connection is released. In the preparation phase it is still served here and stays
    // connected.
    if (ue->ho_phase == HO_PHASE_EXECUTION) {
        ho_log(ue, "Handover T_RELOC_OVERALL expiry\n");
        const int type = ue->ho_type;
        enb_handover_cancel(ue, HO_CANCEL_RELOC_OVERALL);
        // Radio-network causes: failure-in-radio-interface-procedure,
        // tS1relocoverall-expiry, tx2relocoverall-expiry, and the NG and Xn
        // equivalents.
        static const int s1_cause[5] = {S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE, 8, 1, 9,
                                        1};
        // A 5G-core UE is released through the AMF with NGAP causes:
        // failure-in-radio-interface-procedure, tngrelocoverall-expiry,
        // txnrelocoverall-expiry.
        static const int ng_cause[5] = {NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE, 0, 0, 9, 1};
        // The release goes to the core network that holds the UE, each with its own cause
        // numbering. A type outside the tables uses cause 0.
        if (c->cn_5gc)
            enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK,
                                           type >= 0 && type < 5 ? ng_cause[type] : 0);
        else
            enb_trig_connection_release(c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                        type >= 0 && type < 5 ? s1_cause[type] : 0);
    } else {
        ho_log(ue, "Handover T_RELOC_PREP expiry\n");
        enb_handover_cancel(ue, HO_CANCEL_RELOC_PREP);
        // The start of an intra-eNB handover aborted or held up core-network procedures. The UE
        // stays, so those still pending are run now.
        if (intra)
            enb_ue_run_pending_cn_procs(c);
    }
}

// Releases everything handover-related that a context owns. The cancel has to come first, as it
// still needs the peer association and the target reference.
void
ue_ho_free(LteUeCtx *ue)
{
    // A source freed during its handover takes its target context along.
    if (ue->ho_state == HO_SOURCE_ONGOING)
        enb_handover_cancel(ue, HO_CANCEL_OTHER);
    ue_detach_x_peer(&ue->x2);
    lte_timer_stop(&ue->ho_timer);
    drop_pending_command(ue);
    if (ue->ho_src_meas_config) {
        asn1_free_value(asn1_type_lte_rrc_MeasConfig, ue->ho_src_meas_config);
        ue->ho_src_meas_config = nullptr;
    }
    ue_ng_ho_free(ue);
}

// Rearms the timer that triggers the next timing advance command, early enough for the UE to
// receive it in time. A configured value of 0 or less switches it off, and other UE types are
// ignored.
void
ue_restart_ta_tx_timer(UECommon *c)
{
    if (c->type == UE_TYPE_NBIOT) {
        // NB-IoT UEs are reached once per NPDCCH search-space period.
        const NbUeCtx *nu = nb_ue(c);
        // The anchor the UE connected through holds the MAC settings.
        const NbCell *nc = nu->rrc_cell ? nu->rrc_cell
                                        : reinterpret_cast<const NbCell *>(c->cell_common);
        const int t = nc ? nc->time_alignment_tx_timer : 0;
        // A null wheel means the timer was never initialised for this UE, so it must not be
        // started.
        if (t <= 0 || !c->ta_timer.wheel)
            return;
        const int x = t + 1 - (nu->uss_period > 0 ? nu->uss_period : 1);
        // The delay never falls below half the configured time plus one, so a long search-space
        // period cannot cause a stream of commands. With t 100, a period of 40 gives 61, while a
        // period of 80 would give 21 and is raised to 51.
        const int delay = x > t / 2 + 1 ? x : t / 2 + 1;
        lte_timer_start(&c->ta_timer, c->enb->wheel.tick + delay);
        return;
    }
    if (c->type != UE_TYPE_LTE)
        return;
    LteUeCtx *ue = lte_ue(c);
    LteCell *cell = pcell_of(ue);
    const int t = cell->mac.time_alignment_tx_timer;
    if (t <= 0 || !c->ta_timer.wheel)
        return;
    // Bandwidth-reduced UEs are reached only every MPDCCH search-space
    // period (their own once configured, else their CE level's common one):
    // the command leaves one period earlier.
    int x = t;
    if (ue->br) {
        // The period is applied only when positive; otherwise the full configured time is kept, as
        // for an ordinary UE.
        const int period = br_ue_mpdcch_period(cell, ue);
        if (period > 0)
            x = t + 1 - period;
    }
    const int delay = x > t / 2 + 1 ? x : t / 2 + 1;
    lte_timer_start(&c->ta_timer, c->enb->wheel.tick + delay);
}
