// XnAP handover of NR UEs, target side: the Handover Request that names an
// NR cell of this gNB creates the waiting NR UE context (cell, PLMN and NPN
// admission, the key and the source's configuration from the
// HandoverPreparationInformation, the periodic resources), admits its PDU
// sessions and QoS flows through the admission the LTE target uses, builds
// the NR handover command and answers Handover Request Acknowledge or
// Handover Preparation Failure. Also the NR-side look-ups it needs.
#include "xn_ho_priv.h"

#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_sched_svc.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_paging.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/xnap/xn_ho.h"
#include "l2/rb.h"
#include "network/ap.h"

#include <string.h>

using namespace xn_ho;

namespace
{

constexpr int NGAP_RN_NO_RADIO_RESOURCES_TARGET = 13;
constexpr int MAX_CAG_IDS = 256;

} // namespace

/* ---- NR-side look-ups ---- */

NrCell *
enb_find_nr_cell_by_cgi(EnbCtx *enb, const uint8_t plmn[3], uint64_t cell_id)
{
    if (memcmp(plmn, enb->gnb_plmn, 3) != 0)
        return nullptr;
    // (A base station without NR cells may never have set up their list.)
    for (ListHead *q = enb->nr_cell_list.next; q && q != &enb->nr_cell_list; q = q->next) {
        NrCell *nc = list_entry(q, NrCell, cell_common.kind_link);
        if ((nc->nr_cell_identity & 0xFFFFFFFFFull) == (cell_id & 0xFFFFFFFFFull))
            return nc;
    }
    return nullptr;
}

int
nr_cell_ready_for_ue(const NrCell *cell)
{
    return nr_cell_is_sa(cell);
}

int
nr_cell_admit_plmn(const uint8_t plmn[3], const NrCell *cell, int *entry,
                   const Ngap_NPN_MobilityInformation *npn, int *ngap_cause, int *xnap_cause)
{
    *entry = -1;
    // What the UE may use of non-public networks: the serving NID of an
    // SNPN, or the CAG identities the core network allows in this PLMN.
    NrNpnRequest req;
    memset(&req, 0, sizeof(req));
    uint32_t cag_ids[MAX_CAG_IDS];
    const NrNpnRequest *rq = nullptr;
    if (npn && npn->choice == 0) {
        req.kind = 1;
        req.nid = asn1_bit_string_to_int(&npn->u.sNPN_MobilityInformation.serving_NID);
        rq = &req;
    } else if (npn && npn->choice == 1) {
        req.kind = 2;
        req.cag_ids = cag_ids;
        const Ngap_Allowed_PNI_NPN_List &l =
                npn->u.pNI_NPN_MobilityInformation.allowed_PNI_NPI_List;
        for (uint64_t i = 0; i < l.count; i++) {
            uint8_t p[3];
            ap_get_plmn(p, &l.elems[i].pLMNIdentity);
            if (memcmp(p, plmn, 3) != 0)
                continue;
            req.cag_only = l.elems[i].pNI_NPN_restricted == 0; // restricted
            const Ngap_Allowed_CAG_List_per_PLMN &cl = l.elems[i].allowed_CAG_List_per_PLMN;
            for (uint64_t k = 0; k < cl.count && req.n_cag_ids < MAX_CAG_IDS; k++)
                cag_ids[req.n_cag_ids++] = (uint32_t)asn1_bit_string_to_int(&cl.elems[k]);
            break;
        }
        rq = &req;
    }
    // A PLMN the cell does not list keeps these causes.
    int codes[2] = {NGAP_RN_NO_RADIO_RESOURCES_TARGET, XNAP_RN_NO_RADIO_RESOURCES};
    for (int e = 0; e < cell->plmn_count; e++)
        for (int i = 0; i < cell->plmn_list[e].id_count; i++) {
            const PlmnIdentity *id = &cell->plmn_list[e].ids[i];
            if (memcmp(id->plmn, plmn, 3) != 0)
                continue;
            int cag_flag = 0;
            if (nr_npn_check_allowed(rq, id, &cag_flag, codes)) {
                *entry = e;
                return 1;
            }
        }
    *ngap_cause = codes[0];
    *xnap_cause = codes[1];
    return 0;
}

NrUeCtx *
nr_ue_alloc(NrCell *cell, int rnti)
{
    return nr_ue_alloc1(cell, rnti, nullptr, 0, 0);
}

int
nr_ue_caps_fit_cell(NrUeCtx *ue)
{
    const NrCell *cell = ue->cell;
    // Capabilities without an NR band list (not known yet) do not refuse.
    if (ue->caps.band_count <= 0 || cell->band_count == 0)
        return 1;
    return nr_ue_caps_find_band(&ue->caps, cell->bands[0]) != nullptr;
}

/* ---- Target: Handover Request towards an NR cell ---- */

void
xn_ho::nr_handover_request(const HoRequestIn &in)
{
    EnbCtx *enb = in.enb;
    const Xnap_UEContextInfoHORequest *ctx = in.ctx;
    int cause = XNAP_RN_UNSPECIFIED;
    NrUeCtx *ue = nullptr;
    NrRrc_RRCReconfiguration *reconf = nullptr;
    NrRrc_CellGroupConfig *mcg = nullptr, *scg = nullptr;
    NrRrc_RadioBearerConfig *rb_sn = nullptr;
    uint8_t *cmd = nullptr;
    // The decoded source configuration and the command go in every case.
    auto release = [&] {
        nr_ho_free_source_config(&reconf, &mcg, &rb_sn, &scg);
        asn1_free(cmd);
        cmd = nullptr;
    };
    // A refusal frees the context made for the request (its Xn link, its
    // sessions and their uplink endpoints go with it).
    auto fail = [&](int c) {
        release();
        if (ue) {
            nr_ue_clear_ho_state(ue);
            nr_ue_free(ue);
            ue = nullptr;
        }
        send_preparation_failure(in.x, in.source_id, c, in.stream);
    };

    // Step 4: an NR cell of this gNB that can take the UE.
    NrCell *cell = nullptr;
    if (in.tcgi->choice == 0) {
        uint8_t plmn[3];
        uint64_t id = 0;
        xnap_get_nr_cgi(plmn, &id, &in.tcgi->u.nr);
        cell = enb_find_nr_cell_by_cgi(enb, plmn, id);
    }
    if (!cell) {
        fail(XNAP_RN_CELL_NOT_AVAILABLE);
        return;
    }
    int entry = -1, ng_cause = 0, xn_cause = XNAP_RN_UNSPECIFIED;
    if (cell_check_ue_capacity(&cell->cell_common) || !nr_cell_ready_for_ue(cell)) {
        fail(XNAP_RN_UNSPECIFIED);
        return;
    }
    const Ngap_NPN_MobilityInformation *npn = ngap_npn_mobility_of(in.mrl);
    if (!nr_cell_admit_plmn(in.guami.plmn, cell, &entry, npn, &ng_cause, &xn_cause)) {
        fail(xn_cause);
        return;
    }
    if (!(ue = nr_ue_alloc(cell, -1))) {
        fail(XNAP_RN_NO_RADIO_RESOURCES);
        return;
    }
    UECommon *c = &ue->c;
    nr_ue_set_ho_target(ue, HO_TYPE_XN, 0);
    // The NR masks are the UE's own, the E-UTRA ones are kept aside.
    const Xnap_UESecurityCapabilities &sc = ctx->ueSecurityCapabilities;
    ue->ue_sec_cap_enc = mask_from(&sc.nr_EncyptionAlgorithms);
    ue->ue_sec_cap_int = mask_from(&sc.nr_IntegrityProtectionAlgorithms);
    ue->eutra_sec_cap_enc = mask_from(&sc.e_utra_EncyptionAlgorithms);
    ue->eutra_sec_cap_int = mask_from(&sc.e_utra_IntegrityProtectionAlgorithms);
    ue->sec_caps_present = 1;
    ue->security_active = 1;

    // Step 6.
    if (x_node_alloc_ue_id(&ue->x2, in.x) < 0) {
        fail(XNAP_RN_NO_RADIO_RESOURCES);
        return;
    }

    // Step 7: the UE on the AMF's association, as the source knew it.
    c->cn_5gc = 1;
    ue->amf_node = in.amf;
    UeSctpStream sst = {&in.amf->out_streams, &in.amf->next_stream};
    c->cn_stream = enb_ue_next_sctp_stream(&sst);
    ue->guami = in.guami;
    memcpy(ue->plmn, in.guami.plmn, 3);
    ue->plmn_idx = (uint8_t)entry;
    ue->tac = (uint32_t)cell->plmn_list[entry].tac;
    memset(&ue->npn, 0, sizeof(ue->npn));
    ue->npn.kind = NR_NPN_NONE;
    if (npn && npn->choice == 0) {
        ue->npn.kind = NR_NPN_SNPN;
        ue->npn.nid = asn1_bit_string_to_int(&npn->u.sNPN_MobilityInformation.serving_NID);
    } else if (npn && npn->choice == 1 && cell->plmn_list[entry].npn) {
        const PlmnInfo *p = &cell->plmn_list[entry];
        for (int i = 0; i < p->id_count; i++)
            if (!memcmp(p->ids[i].plmn, in.guami.plmn, 3)) {
                ue->npn.kind = NR_NPN_CAG;
                ue->npn.cag_id_count = p->ids[i].cag_id_count;
                memcpy(ue->npn.cag_ids, p->ids[i].cag_ids, sizeof(ue->npn.cag_ids));
                break;
            }
    }
    ue->amf_ue_id = bigint(&ctx->ng_c_UE_reference);
    ue->amf_ue_id_known = 1;
    ue->ng_context = 1;
    enb_set_ue_state(c, UE_STATE_STOPPED);
    ue->x2.peer_id = in.source_id;
    ue->ambr_dl = bigint(&ctx->ue_AMBR.dl_UE_AMBR);
    ue->ambr_ul = bigint(&ctx->ue_AMBR.ul_UE_AMBR);
    if (const auto *m = ie_of<ASN1BitString>(in.pdu, IE_MASKED_IMEISV, asn1_type_xnap_MaskedIMEISV);
        m && m->len == 64) {
        ue->ng_imeisv_present = 1;
        ue->ng_masked_imeisv = asn1_bit_string_to_int(m);
    }
    // The AMF's restrictions go along at the next handover.
    if (in.mrl)
        ue_set_ngap_mobility_restriction(c, in.mrl);

    // Step 8: the source's configuration, with K_NG-RAN* as the K-gNB.
    if (ctx->securityInformation.key_NG_RAN_Star.len != 256) {
        fail(cause);
        return;
    }
    const int rd = enb_decode_handover_preparation_information_nr(
            ue, ctx->rrc_Context.buf, (int)ctx->rrc_Context.len, &reconf, &mcg, &rb_sn, &scg,
            ctx->securityInformation.key_NG_RAN_Star.buf, (int)ctx->securityInformation.ncc);
    if (rd < 0) {
        fail(rd == -2 ? XNAP_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED : cause);
        return;
    }
    if (!nr_ue_caps_fit_cell(ue) || nr_ue_allocate_periodic_csi(ue) < 0) {
        fail(XNAP_RN_NO_RADIO_RESOURCES);
        return;
    }
    ue->inactivity_timer = cell->inactivity_timer;
    if (ue->inactivity_timer > 0)
        lte_timer_start(&c->inactivity_timer, enb->wheel.tick + ue->inactivity_timer);

    // Steps 9 and 10: the sessions, at least one admitted.
    if (!admit_sessions(c, &ctx->pduSessionResourcesToBeSetup_List, &cause)) {
        fail(cause);
        return;
    }

    // Step 11: the cells the UE visited before, kept for the next handover.
    if (const auto *h = ie_of<Xnap_UEHistoryInformation>(in.pdu, IE_UE_HISTORY,
                                                         asn1_type_xnap_UEHistoryInformation))
        keep_history(c, h);

    // Step 12: the command, with the DRBs of the admitted flows.
    const int cmd_len = build_handover_command_nr(ue, &cmd, reconf, mcg, rb_sn, scg, 0, nullptr, 0);
    if (cmd_len < 0) {
        fail(cause);
        return;
    }

    // Step 13: the answer.
    if (send_request_acknowledge(in.x, c, cmd, cmd_len) < 0) {
        fail(cause);
        return;
    }

    // Step 14: nothing leaves the bearers before the UE is there, and a UE
    // that never comes does not keep the context.
    release();
    nr_ue_update_ambr(ue, ue->ambr_dl, ue->ambr_ul);
    rbs_reestablish(&c->rbs, true, RB_STATE_SUSPENDED, 0);
    lte_timer_start(&ue->reloc_timer, enb->wheel.tick + enb->ho_timers.xn_t_reloc_overall);
}
