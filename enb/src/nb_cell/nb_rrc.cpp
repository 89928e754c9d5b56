// NB-IoT UE contexts and the UL-CCCH side of the NB-IoT RRC: allocation,
// test UEs, the connection, early-data and reestablishment requests with
// their short core-network waits, and the end of a UE.
#include "enb/nb_cell/nb_rrc.h"

#include "../lte_rrc/rrc_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/cevent_ids.h"
#include "common/hook/hook_host.h"
#include "common/json.h"
#include "common/json_field.h"
#include "common/rnd.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nb_cell/nb_ra.h"
#include "enb/nb_cell/nb_sched.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/s1ap_ue.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "nas/nas_print.h"
#include "nas/rrc_log.h"
#include "network/cn_select.h"
#include "network/network.h"

#include <string.h>

namespace
{

// UL-CCCH-MessageType-NB c1 alternatives.
enum {
    UL_CCCH_NB_REEST_REQUEST = 0,
    UL_CCCH_NB_CONN_REQUEST = 1,
    UL_CCCH_NB_RESUME_REQUEST = 2,
    UL_CCCH_NB_EDT_REQUEST = 3,
};

// ReestablishmentCause-NB-r13 reconfigurationFailure.
constexpr uint32_t kReestCauseReconfFailure = 0;

// The NGAP senders of the 5GC waits (tests may replace them).
const NbNgapSenders kNgapSenders = {enb_send_ngap_retrieve_ue_information,
                                    enb_send_ngap_ran_cp_relocation_indication};
NbNgapSenders g_ngap = kNgapSenders;

// AMBR buckets of a test UE.
constexpr int32_t kTestUeAmbrRate = 125000; // bytes per ms
constexpr int32_t kTestUeAmbrDepthMs = 100;
// maxDRB-NB-r13 (TS 36.331 6.7.4).
constexpr uint8_t kNbMaxDrb = 2;
// The DRB of a test UE.
constexpr int kTestUeDrbQci = 7, kTestUeDrbId = 1, kTestUeDrbLcid = 4, kTestUeEpsBearerId = 5;

constexpr const char *kConnReq = "RRC connection request";
constexpr const char *kEdtReq = "RRC early data request";
constexpr const char *kReestReq = "RRC connection reestablishment request";

// Upper bounds of the data-volume ranges of the Msg3 report (TS 36.321
// Table 6.1.3.1-1, indices 0..15), bytes.
const int16_t kDataVolumeBound[16] = {0,  10,  14,  19,  26,  36,  49,   67,
                                      91, 125, 171, 234, 321, 768, 1500, 2048};

void
rrc_err(NbUeCtx *ue, const char *what, const char *text)
{
    ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "%s: %s\n", what, text);
}

// S1AP RRC-Establishment-Cause of EstablishmentCause-NB-r13.
int
epc_cause_r13(uint32_t c)
{
    static const uint8_t map[6] = {2, 3, 4, 7, 5, 2};
    return c < 6 ? map[c] : 4;
}

// NGAP RRCEstablishmentCause of the 5GC connection request.
int
ngc_cause_r16(uint32_t c)
{
    static const uint8_t map[4] = {2, 3, 4, 11};
    return c < 4 ? map[c] : 10;
}

// S1AP cause of the EPC early data request.
int
edt_cause_r15(uint32_t c)
{
    static const uint8_t map[4] = {4, 7, 5, 2};
    return c < 4 ? map[c] : 4;
}

// 48-bit ng-5G-S-TMSI into set id, pointer and 5G-TMSI.
void
set_5g_s_tmsi(NbUeCtx *ue, uint64_t v)
{
    ue->l.s_tmsi_5g_present = 1;
    ue->l.amf_set_id = (uint16_t)((v >> 38) & 0x3ff);
    ue->l.amf_pointer = (uint8_t)((v >> 32) & 0x3f);
    ue->l.tmsi_5g = (uint32_t)v;
}

// The contention-resolution identity from the SDU after its report octet.
void
copy_identity(NbUeCtx *ue, const uint8_t *msg)
{
    memcpy(ue->c.rbs.ue_cri, msg, NB_UL_CCCH_MIN_LEN);
    if (ue->rrc_cell && ue->rrc_cell->dummy_ue_contention_resolution_id)
        ue_set_dummy_uecri(&ue->c);
}

void
start_cn_wait(NbUeCtx *ue, int what)
{
    lte_timer_start(&ue->cn_wait_timer, ue->c.enb->tti + NB_CN_WAIT_MS);
    ue->cn_wait = (uint8_t)what;
}

void
early_resolution(NbUeCtx *ue)
{
    ue->uecri_pending = 1;
    enb_set_ue_state(&ue->c, UE_STATE_SEND_UECRI);
}

// Enters the UE into the S1 (1) or NG (2) map of waiting UEs.
void
wait_map_add(NbUeCtx *ue, int map)
{
    uint8_t *k = ue->s_tmsi_key;
    memset(k, 0, 8);
    if (map == 1) {
        k[0] = ue->l.mmec;
        k[4] = (uint8_t)(ue->l.m_tmsi >> 24);
        k[5] = (uint8_t)(ue->l.m_tmsi >> 16);
        k[6] = (uint8_t)(ue->l.m_tmsi >> 8);
        k[7] = (uint8_t)ue->l.m_tmsi;
    } else {
        k[0] = (uint8_t)(ue->l.amf_set_id >> 8);
        k[1] = (uint8_t)ue->l.amf_set_id;
        k[2] = ue->l.amf_pointer;
        k[4] = (uint8_t)(ue->l.tmsi_5g >> 24);
        k[5] = (uint8_t)(ue->l.tmsi_5g >> 16);
        k[6] = (uint8_t)(ue->l.tmsi_5g >> 8);
        k[7] = (uint8_t)ue->l.tmsi_5g;
    }
    ue->s_tmsi_map = (uint8_t)map;
}

EnbNetwork *
net_of(NbUeCtx *ue)
{
    return ue->c.enb ? ue->c.enb->net : nullptr;
}

// The 5GC PLMN set holding @p plmn, or -1.
int
find_5gc_set(const CellCommon *cell, const uint8_t *plmn)
{
    for (int e = 0; e < cell->plmn_5gc_count; e++)
        for (int i = 0; i < cell->plmn_5gc[e].id_count; i++)
            if (!memcmp(cell->plmn_5gc[e].ids[i].plmn, plmn, 3))
                return e;
    return -1;
}

// An MME for the UE's MMEC serving one of the cell's PLMNs; fills the
// UE's association and PLMN. @return the association, or null
CnNode *
choose_mme_by_mmec(NbUeCtx *ue)
{
    EnbNetwork *net = net_of(ue);
    if (!net)
        return nullptr;
    ApGummei g;
    memset(&g, 0, sizeof(g));
    CnNode *cn = find_s1_connection_by_mmec(net, ue->l.mmec, ue->l.est_cause, &g);
    if (!cn || !cell_serves_plmn(g.plmn, ue->c.cell_common))
        return nullptr;
    memcpy(ue->l.plmn, g.plmn, 3);
    ue->l.cn_node = cn;
    return cn;
}

// An AMF for the UE's set id and pointer whose GUAMI PLMN is in a 5GC PLMN
// set of the cell; fills the association, PLMN and tracking area code.
CnNode *
choose_amf_by_set(NbUeCtx *ue, int cause)
{
    EnbNetwork *net = net_of(ue);
    if (!net)
        return nullptr;
    CnGuami g;
    memset(&g, 0, sizeof(g));
    CnNode *cn = find_ng_connection_by_amf_id(net, CN_TYPE_AMF_NG_ENB, ue->l.amf_set_id,
                                              ue->l.amf_pointer, cause, &g);
    if (!cn)
        return nullptr;
    const CellCommon *cell = ue->c.cell_common;
    const int set = find_5gc_set(cell, g.plmn);
    if (set < 0)
        return nullptr;
    memcpy(ue->l.plmn, g.plmn, 3);
    ue->l.tac_5gc = (uint32_t)cell->plmn_5gc[set].tac;
    ue->l.cn_node = cn;
    return cn;
}

void
give_stream(NbUeCtx *ue, CnNode *cn)
{
    UeSctpStream st = {&cn->out_streams, &cn->next_stream};
    ue->c.cn_stream = enb_ue_next_sctp_stream(&st);
}

/* ---- RRCConnectionRequest-NB ---- */

void
conn_request(NbUeCtx *ue, const LteRrc_RRCConnectionRequest_NB *req, const uint8_t *msg)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    NbCell *anchor = ue->rrc_cell;

    if (cell_procedure_filter_take(cell, RRC_PROC_CONNECTION_REQUEST, 0)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "Connection request ignored due to procedure filter\n");
        return;
    }
    copy_identity(ue, msg);
    if (cell_procedure_filter_take(cell, RRC_PROC_CONNECTION_REQUEST, 1)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "Connection request rejected due to procedure filter\n");
        goto reject;
    }
    if (req->criticalExtensions.choice == 0) {
        const LteRrc_RRCConnectionRequest_NB_r13_IEs *r =
                &req->criticalExtensions.u.rrcConnectionRequest_r13;
        ue->multi_tone = r->multiToneSupport_r13_present ? 1 : 0;
        ue->multi_carrier = r->multiCarrierSupport_r13_present ? 1 : 0;
        if (!enb_cn_cell_is_served(cell, CN_TYPE_MME)) {
            rrc_err(ue, kConnReq, "S1 setup not done");
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_SETUP);
            goto reject;
        }
        if (cell_check_ue_capacity(cell)) {
            rrc_err(ue, kConnReq, "maximum number of UEs or bearers reached in the cell");
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_RESOURCE);
            goto reject;
        }
        if (nb_ue_select_carrier(ue, anchor) < 0)
            goto reject;
        ue->l.est_cause = (uint8_t)epc_cause_r13(r->establishmentCause_r13);
        if (r->ue_Identity_r13.choice == 0) {
            ue->l.s_tmsi_present = 1;
            ue->l.mmec = (uint8_t)rrc_bits_value(&r->ue_Identity_r13.u.s_TMSI.mmec);
            ue->l.m_tmsi = (uint32_t)rrc_bits_value(&r->ue_Identity_r13.u.s_TMSI.m_TMSI);
        } else {
            ue->l.s_tmsi_present = 0;
        }
        ue->edt = 0;
        nb_ue_assign_drx(ue, anchor);
        if (ue->l.s_tmsi_present && r->earlyContentionResolution_r14 && choose_mme_by_mmec(ue)) {
            early_resolution(ue);
            enb_send_s1ap_retrieve_ue_information(&ue->l);
            start_cn_wait(ue, NB_CN_WAIT_UE_INFO);
            wait_map_add(ue, 1);
            return;
        }
        enb_send_rrc_connection_setup_nb(ue);
        return;
    }

    {
        const auto *later = &req->criticalExtensions.u.later;
        if (cell->plmn_5gc_count <= 0 || later->choice != 0) {
            rrc_err(ue, kConnReq, "Invalid choice");
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_CHOICE);
            goto reject;
        }
        const LteRrc_RRCConnectionRequest_5GC_NB_r16_IEs *r = &later->u.rrcConnectionRequest_r16;
        c->cn_5gc = 1;
        if (!enb_cn_cell_is_served(cell, CN_TYPE_AMF_NG_ENB)) {
            rrc_err(ue, kConnReq, "NG setup not done");
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_SETUP);
            goto reject;
        }
        if (cell_check_ue_capacity(cell)) {
            rrc_err(ue, kConnReq, "maximum number of UEs or bearers reached in the cell");
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_RESOURCE);
            goto reject;
        }
        if (nb_ue_select_carrier(ue, anchor) < 0)
            goto reject;
        ue->l.est_cause_5gc = (uint8_t)ngc_cause_r16(r->establishmentCause_r16);
        if (r->ue_Identity_r16.choice == 0)
            set_5g_s_tmsi(ue, rrc_bits_value(&r->ue_Identity_r16.u.ng_5G_S_TMSI_r16));
        else
            ue->l.s_tmsi_5g_present = 0;
        ue->edt = 0;
        nb_ue_assign_drx(ue, anchor);
        if (ue->l.s_tmsi_5g_present && g_ngap.retrieve_ue_information &&
            choose_amf_by_set(ue, ue->l.est_cause_5gc) &&
            g_ngap.retrieve_ue_information(&ue->l) == 0) {
            early_resolution(ue);
            start_cn_wait(ue, NB_CN_WAIT_UE_INFO);
            wait_map_add(ue, 2);
            return;
        }
        enb_send_rrc_connection_setup_nb(ue);
        return;
    }
reject:
    enb_send_rrc_connection_reject_nb(ue);
}

/* ---- RRCEarlyDataRequest-NB ---- */

void
edt_request(NbUeCtx *ue, const LteRrc_RRCEarlyDataRequest_NB_r15 *req, const uint8_t *msg)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    NbCell *anchor = ue->rrc_cell;

    if (cell_procedure_filter_take(cell, RRC_PROC_EARLY_DATA_REQUEST, 0)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "Early data request ignored due to procedure filter\n");
        return;
    }
    copy_identity(ue, msg);
    if (!anchor->cp_edt_support)
        goto reject;
    if (cell_procedure_filter_take(cell, RRC_PROC_EARLY_DATA_REQUEST, 1)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "Early data request rejected due to procedure filter\n");
        goto reject;
    }
    if (cell_check_ue_capacity(cell)) {
        rrc_err(ue, kEdtReq, "maximum number of UEs or bearers reached in the cell");
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_RESOURCE);
        goto reject;
    }
    if (req->criticalExtensions.choice == 0) {
        const LteRrc_RRCEarlyDataRequest_NB_r15_IEs *r =
                &req->criticalExtensions.u.rrcEarlyDataRequest_r15;
        ue->l.est_cause = (uint8_t)edt_cause_r15(r->establishmentCause_r15);
        ue->l.s_tmsi_present = 1;
        ue->l.mmec = (uint8_t)rrc_bits_value(&r->s_TMSI_r15.mmec);
        ue->l.m_tmsi = (uint32_t)rrc_bits_value(&r->s_TMSI_r15.m_TMSI);
        ue->edt = 1;
        nb_ue_select_carrier(ue, anchor);
        nb_ue_assign_drx(ue, anchor);
        CnNode *cn = choose_mme_by_mmec(ue);
        if (!cn)
            goto reject;
        give_stream(ue, cn);
        const uint8_t *nas = r->dedicatedInfoNAS_r15.buf;
        const int nas_len = (int)r->dedicatedInfoNAS_r15.len;
        nas_log_pdu(c->log, c->enb_ue_id, 1, nas, nas_len);
        early_resolution(ue);
        enb_send_s1ap_initial_ue_message(&ue->l, nas, nas_len, -1, -1, -1);
        start_cn_wait(ue, NB_CN_WAIT_EDT);
        return;
    }
    {
        const auto *later = &req->criticalExtensions.u.later;
        if (later->choice != 0) {
            rrc_err(ue, kEdtReq, "Invalid choice");
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REJECT_CHOICE);
            goto reject;
        }
        const LteRrc_RRCEarlyDataRequest_5GC_NB_r16_IEs *r = &later->u.rrcEarlyDataRequest_r16;
        // Whatever the UE's cause, the AMF hears mo-Data.
        ue->l.est_cause_5gc = 4;
        set_5g_s_tmsi(ue, rrc_bits_value(&r->ng_5G_S_TMSI_r16));
        ue->edt = 1;
        nb_ue_select_carrier(ue, anchor);
        nb_ue_assign_drx(ue, anchor);
        CnNode *cn = choose_amf_by_set(ue, ue->l.est_cause_5gc);
        if (!cn)
            goto reject;
        give_stream(ue, cn);
        const uint8_t *nas = r->dedicatedInfoNAS_r16.buf;
        const int nas_len = (int)r->dedicatedInfoNAS_r16.len;
        nas_log_pdu(c->log, c->enb_ue_id, 1, nas, nas_len);
        early_resolution(ue);
        c->cn_5gc = 1;
        if (enb_rrc_send_initial_ue_message(&ue->l, cn, nas, nas_len) < 0)
            ue_rrc_log(c, LOG_LEVEL_ERROR, "Initial UE Message could not be sent\n");
        start_cn_wait(ue, NB_CN_WAIT_EDT);
        return;
    }
reject:
    enb_send_rrc_connection_reject_nb(ue);
}

/* ---- RRCConnectionReestablishmentRequest-NB ---- */

bool
algo_in(const uint8_t *pref, int count, int algo)
{
    for (int i = 0; i < count; i++)
        if (pref[i] == algo)
            return true;
    return false;
}

// The Rel-13 match: an NB-IoT UE of a cell with PCI @p pci, with AS
// security, C-RNTI @p crnti, not being released, whose shortMAC-I over the
// receiving cell's identity matches.
NbUeCtx *
find_rel13_match(NbUeCtx *ue, uint16_t crnti, uint16_t pci, uint16_t smac)
{
    EnbCtx *enb = ue->c.enb;
    const uint32_t cell_id = ue->c.cell_common->cell_identity & 0xFFFFFFF;
    if (!enb->nb_cell_list.next)
        return nullptr;
    for (ListHead *p = enb->nb_cell_list.next; p != &enb->nb_cell_list; p = p->next) {
        NbCell *nc = list_entry(p, NbCell, cell_common.kind_link);
        if (nc->n_id_ncell != pci)
            continue;
        UECommon *o;
        list_for_each_entry(o, &nc->cell_common.ue_list, link)
        {
            if (o == &ue->c || o->type != UE_TYPE_NBIOT)
                continue;
            NbUeCtx *cand = nb_ue(o);
            if (!cand->l.security_active || o->rnti != crnti || o->released ||
                ue_is_being_removed(o))
                continue;
            if (lte_compute_short_mac_i(&o->rbs, cell_id, pci, crnti) == smac)
                return cand;
        }
    }
    return nullptr;
}

void
reest_rel13(NbUeCtx *ue, const LteRrc_RRCConnectionReestablishmentRequest_NB_r13_IEs *r)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    const uint16_t crnti = (uint16_t)rrc_bits_value(&r->ue_Identity_r13.c_RNTI);
    const uint16_t pci = (uint16_t)r->ue_Identity_r13.physCellId;
    const uint16_t smac = (uint16_t)rrc_bits_value(&r->ue_Identity_r13.shortMAC_I);
    NbUeCtx *old = find_rel13_match(ue, crnti, pci, smac);
    if (!old) {
        rrc_err(ue, kReestReq, "No matching UE");
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH);
        goto reject;
    }
    if (!old->l.cn_node) {
        rrc_err(ue, kReestReq, "No CN context for UE");
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_CN_CONTEXT);
        goto reject;
    }
    if (old->l.cipher_algo
                ? !algo_in(cell->cipher_algo_pref, cell->cipher_algo_count, old->l.cipher_algo)
                : !(cell->cipher_algo_null_allowed || !old->l.sec_caps_present)) {
        rrc_err(ue, kReestReq, "UE ciphering algorithm not supported by cell");
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH);
        goto reject;
    }
    if (old->l.integ_algo
                ? !algo_in(cell->integ_algo_pref, cell->integ_algo_count, old->l.integ_algo)
                : !(cell->integ_algo_null_allowed || !old->l.sec_caps_present)) {
        rrc_err(ue, kReestReq, "UE integrity algorithm not supported by cell");
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH);
        goto reject;
    }
    ue->l.old_cell = old->c.cell_common;
    ue->l.old_crnti = old->c.rnti;
    ue->l.reest_reconf_failure = r->reestablishmentCause_r13 == kReestCauseReconfFailure;
    c->cn_5gc = old->c.cn_5gc;
    derive_k_enb(&ue->l, &old->l, old->l.k_enb);
    ue->l.cipher_algo = old->l.cipher_algo;
    ue->l.integ_algo = old->l.integ_algo;
    ue->l.sec_caps_present = old->l.sec_caps_present;
    rbs_set_security(&c->rbs, ue->l.cipher_algo, ue->l.integ_algo, ue->l.k_enb);
    ue->l.security_active = 1;
    nb_ue_copy_caps(ue, old, 1);
    if (!c->counted) {
        c->counted = 1;
        cell->ue_count++;
    }
    enb_send_rrc_connection_reestablishment_nb(ue, ue->l.ncc, nullptr);
    return;
reject:
    enb_send_rrc_connection_reestablishment_reject_nb(ue);
}

void
count_ue(NbUeCtx *ue)
{
    if (!ue->c.counted) {
        ue->c.counted = 1;
        ue->c.cell_common->ue_count++;
    }
}

void
reest_request(NbUeCtx *ue, const LteRrc_RRCConnectionReestablishmentRequest_NB *req,
              const uint8_t *msg)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    NbCell *anchor = ue->rrc_cell;
    const auto &ce = req->criticalExtensions;
    bool valid = true;

    if (cell_procedure_filter_take(cell, RRC_PROC_REESTABLISHMENT_REQUEST, 0)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG,
                   "Connection reestablishment request ignored due to procedure filter\n");
        return;
    }
    copy_identity(ue, msg);
    if (cell_procedure_filter_take(cell, RRC_PROC_REESTABLISHMENT_REQUEST, 1)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG,
                   "Connection reestablishment request rejected due to procedure filter\n");
        goto reject;
    }
    if (ce.choice == 1) {
        if (ce.u.later.choice == 0)
            valid = anchor->sib2 && anchor->sib2->cp_Reestablishment_r14_present;
        else if (ce.u.later.u.later.choice == 0)
            valid = cell->plmn_5gc_count > 0;
        else
            valid = false;
    }
    if (!valid) {
        rrc_err(ue, kReestReq, "Invalid choice");
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_CHOICE);
        goto reject;
    }
    if (!enb_cn_cell_is_served(cell, CN_TYPE_MME) &&
        !enb_cn_cell_is_served(cell, CN_TYPE_AMF_NG_ENB)) {
        rrc_err(ue, kReestReq, "CN setup not done");
        cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SETUP);
        goto reject;
    }
    if (ce.choice == 0) {
        reest_rel13(ue, &ce.u.rrcConnectionReestablishmentRequest_r13);
        return;
    }
    if (ce.u.later.choice == 0) {
        // Control plane, EPC.
        const auto *r = &ce.u.later.u.rrcConnectionReestablishmentRequest_r14;
        ue->l.s_tmsi_present = 1;
        ue->l.mmec = (uint8_t)rrc_bits_value(&r->ue_Identity_r14.s_TMSI_r14.mmec);
        ue->l.m_tmsi = (uint32_t)rrc_bits_value(&r->ue_Identity_r14.s_TMSI_r14.m_TMSI);
        CnNode *cn = choose_mme_by_mmec(ue);
        if (!cn) {
            ue->l.cn_node = nullptr;
            rrc_err(ue, kReestReq, "No S1 connection for UE");
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_CN_CONTEXT);
            goto reject;
        }
        give_stream(ue, cn);
        enb_send_s1ap_enb_cp_relocation_indication(
                &ue->l, (uint32_t)rrc_bits_value(&r->ue_Identity_r14.ul_NAS_MAC_r14),
                (uint32_t)rrc_bits_value(&r->ue_Identity_r14.ul_NAS_Count_r14));
        start_cn_wait(ue, NB_CN_WAIT_CP_REEST);
        count_ue(ue);
        if (r->earlyContentionResolution_r14)
            early_resolution(ue);
        return;
    }
    {
        // Control plane, 5GC: the truncated 5G-S-TMSI is completed from the
        // cell's first PLMN set.
        const auto *r = &ce.u.later.u.later.u.rrcConnectionReestablishmentRequest_r16;
        c->cn_5gc = 1;
        const uint64_t x = rrc_bits_value(&r->ue_Identity_r16.truncated5G_S_TMSI_r16);
        const PlmnInfo *set = &cell->plmn_5gc[0];
        EnbNetwork *net = net_of(ue);
        CnNode *cn = nullptr;
        for (int i = 0; i < set->id_count && net && !cn; i++) {
            const PlmnIdentity *e = &set->ids[i];
            if (!e->truncated_5g_s_tmsi)
                continue;
            const int ls = e->amf_set_id_upper_bits_len, lp = e->amf_pointer_upper_bits_len;
            const uint16_t set_id = (uint16_t)((((uint64_t)e->amf_set_id_upper_bits << (10 - ls)) |
                                                (x >> (30 + ls))) &
                                               0x3FF);
            const uint8_t ptr = (uint8_t)((((uint64_t)e->amf_pointer_upper_bits << (6 - lp)) |
                                           ((x >> (24 + ls + lp)) & ((1u << (6 - lp)) - 1))) &
                                          0x3F);
            CnGuami g;
            memset(&g, 0, sizeof(g));
            cn = find_ng_connection_by_amf_id(net, CN_TYPE_AMF_NG_ENB, set_id, ptr, -1, &g);
            if (cn) {
                ue->l.s_tmsi_5g_present = 1;
                ue->l.amf_set_id = set_id;
                ue->l.amf_pointer = ptr;
                ue->l.tmsi_5g = (uint32_t)(x & ((1ull << (24 + ls + lp)) - 1));
                ue->l.tac_5gc = (uint32_t)set->tac;
                memcpy(ue->l.plmn, g.plmn, 3);
                ue->l.cn_node = cn;
            }
        }
        if (cn)
            give_stream(ue, cn);
        if (!cn || !g_ngap.ran_cp_relocation_indication ||
            g_ngap.ran_cp_relocation_indication(
                    &ue->l, (uint32_t)rrc_bits_value(&r->ue_Identity_r16.ul_NAS_MAC_r16),
                    (uint32_t)rrc_bits_value(&r->ue_Identity_r16.ul_NAS_Count_r16)) < 0) {
            ue->l.cn_node = nullptr;
            rrc_err(ue, kReestReq, "No NG connection for UE");
            cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_CN_CONTEXT);
            goto reject;
        }
        start_cn_wait(ue, NB_CN_WAIT_CP_REEST);
        count_ue(ue);
        early_resolution(ue);
        return;
    }
reject:
    enb_send_rrc_connection_reestablishment_reject_nb(ue);
}

void
ccch_cb(void *opaque, const uint8_t *data, int len)
{
    enb_recv_rrc_connection_request_nb(static_cast<NbUeCtx *>(opaque), data, len);
}

} // namespace

/* ---- UE contexts ---- */

void
nb_rrc_set_ngap_senders(const NbNgapSenders *s)
{
    if (s)
        g_ngap = *s;
    else
        g_ngap = kNgapSenders;
}

NbUeCtx *
nb_ue_alloc(NbCell *cell, int rnti, int ce_level)
{
    CellCommon *cm = &cell->cell_common;
    EnbCtx *enb = cm->enb;
    if (cm->ue_ctx_count + 1 > cm->ue_ctx_count_max)
        return nullptr;
    if (rnti < 0) {
        rnti = cell_rnti_alloc(cm, NB_RNTI_BASE + 256 * cell->n_nac_nprach, RNTI_UE_MAX);
        if (rnti < 0)
            return nullptr;
    } else {
        rnti_mark_used(&enb->rnti, rnti);
    }
    NbUeCtx *ue = static_cast<NbUeCtx *>(tvk_mallocz(sizeof(NbUeCtx)));
    if (!ue) {
        if (rnti != cm->test_mode_rnti)
            rnti_free(&enb->rnti, rnti);
        return nullptr;
    }
    ue->c.type = UE_TYPE_NBIOT;
    ue_alloc_common(&ue->c, enb, cm, rnti);
    ue->rrc_cell = cell;
    ue->ue_category = 1;
    ue->power_class = 23;
    ue->as_release = 5;
    // At most maxDRB-NB-r13 data radio bearers; the DRB allowance of the
    // set-up completion and the capabilities decides how many the UE gets.
    ue->c.max_drb_count = kNbMaxDrb;
    ue->c.cn_5gc = 0;
    ue->ce_level = (uint8_t)ce_level;
    ue->ce_level_access = (uint8_t)ce_level;
    ue->npusch_all_symbols = cell->npusch_all_symbols;
    ue->npusch_group_hopping_disabled = cell->group_hopping_disabled;

    nb_ue_sched_init(ue, cell, cell->sf_pos);
    if (cell->n_ce_levels)
        ue->inactivity_ms = cell->ce_levels[ce_level % cell->n_ce_levels].inactivity_timer;
    ue->l.inactivity_timer_ms = ue->inactivity_ms;
    ue_nb_sched_on_carrier_and_ss(ue, cell);
    ue->sched_carrier = cell;

    RbsInit params;
    ue_rbs_params_init(&params, enb, &ue->c);
    params.ccch_cb = ccch_cb;
    params.nb_iot = 1;
    // With enhancedPHR-r15 in SIB2-NB the UE may send its Msg3 on LCID 13
    // (CCCH with the extended power headroom report).
    const NbCell *anchor = cell->anchor ? cell->anchor : cell;
    if (anchor->sib2 && anchor->sib2->enhancedPHR_r15_present)
        params.mac_flags |= MAC_FLAG_CCCH_LCID13;
    rbs_init(&ue->c.rbs, &params);
    lte_timer_init(&enb->wheel, &ue->cn_wait_timer, nb_ue_cn_wait_timeout, ue);
    return ue;
}

NbUeCtx *
nb_test_ue_alloc(NbCell *cell)
{
    CellCommon *cm = &cell->cell_common;
    int ce_level = 0;
    if (cell->test_mode == NB_TEST_MODE_LOAD && cell->test_random_ce_level && cm->enb->rnd &&
        cell->n_ce_levels)
        ce_level = (int)(rnd_next_u32(cm->enb->rnd) % cell->n_ce_levels);
    NbUeCtx *ue = nb_ue_alloc(cell, cm->test_mode_rnti, ce_level);
    if (!ue)
        return nullptr;
    ue->test_ue = 1;
    ue->multi_tone = 1;
    ue->inactivity_ms = 0;
    ue->l.inactivity_timer_ms = 0;
    rbs_set_dl_ambr(&ue->c.rbs, kTestUeAmbrRate, kTestUeAmbrDepthMs);
    rbs_set_ul_ambr(&ue->c.rbs, kTestUeAmbrRate, kTestUeAmbrDepthMs);
    // Connected at once: on the carrier again with its dedicated search space.
    ue_nb_unsched_from_carrier_and_ss(ue, cell);
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    ue->two_harq = ue->ce_level == 0 && cell->two_harq_support;
    nb_ue_sched_init(ue, cell, cell->sf_pos);
    ue_nb_sched_on_carrier_and_ss(ue, cell);
    ue->sched_carrier = cell;
    ue->c.ta_due = 1;
    // The test modes that send downlink data carry it on a DRB.
    if (cell->test_dl && nb_test_ue_add_drb(ue, cell, kTestUeDrbQci, kTestUeDrbId, kTestUeDrbLcid,
                                            kTestUeEpsBearerId) < 0)
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "could not add the DRB of the test UE\n");
    if (!ue->c.counted) {
        ue->c.counted = 1;
        cm->ue_count++;
    }
    return ue;
}

void
enb_nbue_free(NbUeCtx *ue)
{
    for (int i = 0; i < UE_RRC_TRANS_COUNT; i++)
        ue_rrc_transaction_free(&ue->c, &ue->c.rrc_trans[i]);
    // A 5GC UE's PDU sessions (tunnels, flows, their DRB count) end with it.
    if (ue->c.cn_5gc)
        ue_ngap_free(&ue->l);
    ue_free_common(&ue->c);
    ue_s1ap_free(&ue->l);
    // An X2/Xn association the UE took over at a reestablishment.
    ue_detach_x_peer(&ue->l.x2);
    nb_redirect_free(ue->redirect);
    ue->redirect = nullptr;
    lte_timer_stop(&ue->cn_wait_timer);
    nbue_ul_results_detach(ue);
    if (ue->nb_carrier_state)
        ue_nb_unsched_from_carrier_and_ss(ue, ue->nb_carrier_state);
    ue->sched_carrier = nullptr;
    if (ue->active_link.next && !list_empty(&ue->active_link))
        list_del_init(&ue->active_link);
    if (NbCell *nac = ue->nac) {
        TVK_ASSERT(nac->cell_common.ue_count > 0);
        if (--nac->cell_common.ue_count == 0 && !nac->nrs_always_on)
            nb_nac_nrs_switch(nac, 0);
        ue->nac = nullptr;
    }
    ue->s_tmsi_map = 0;
    nb_ue_sched_free(ue);
    if (ue->cap_info)
        asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation_NB, ue->cap_info);
    tvk_free(ue);
}

/* ---- UL-CCCH ---- */

void
enb_recv_rrc_connection_request_nb(NbUeCtx *ue, const uint8_t *data, int len)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    if (c->state != UE_STATE_RECV_MSG3 || len < 1)
        return;
    ue->ul_data_pending = 1;
    const int est = kDataVolumeBound[data[0] & 0x0F] + 3;
    ue->ul_buffer_estimate = est < 11 ? 11 : est;

    const uint8_t *msg = data + 1;
    const int msg_len = len - 1;
    void *v = nullptr;
    // The identity takes the first 6 octets: a shorter message is malformed.
    if (msg_len < NB_UL_CCCH_MIN_LEN || asn1_uper_decode(&v, asn1_type_lte_rrc_UL_CCCH_Message_NB,
                                                         msg, (size_t)msg_len, nullptr) < 0) {
        cevent_inc(&cell->counters, CEV_CCCH_ASN1_DECODE_ERROR);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH-NB: ASN1 decode error\n");
        ue_rrc_log_msg(c, 1, asn1_type_lte_rrc_UL_CCCH_Message_NB, msg, msg_len);
        if (v)
            asn1_free_value(asn1_type_lte_rrc_UL_CCCH_Message_NB, v);
        return;
    }
    auto *m = static_cast<LteRrc_UL_CCCH_Message_NB *>(v);
    ue_rrc_log_msg(c, 1, asn1_type_lte_rrc_UL_CCCH_Message_NB, msg, msg_len);
    TvkHookCtx *hook = c->enb->data_hook;
    if (hook && hook->observe)
        tvk_hook_rrc_rx(hook, cell, c->enb_ue_id, RRC_HOOK_UL_CCCH, msg, msg_len);
    if (m->message.choice == 0)
        rrc_count_msg_ul_ccch_nb(&cell->counters, m);
    const uint32_t kind = m->message.choice == 0 ? m->message.u.c1.choice : UINT32_MAX;
    switch (kind) {
    case UL_CCCH_NB_CONN_REQUEST:
        conn_request(ue, &m->message.u.c1.u.rrcConnectionRequest_r13, msg);
        break;
    case UL_CCCH_NB_EDT_REQUEST:
        edt_request(ue, &m->message.u.c1.u.rrcEarlyDataRequest_r15, msg);
        break;
    case UL_CCCH_NB_REEST_REQUEST:
        reest_request(ue, &m->message.u.c1.u.rrcConnectionReestablishmentRequest_r13, msg);
        break;
    default:
        cevent_inc(&cell->counters, CEV_CCCH_UNKNOWN_MESSAGE);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "CCCH: invalid/unsupported message\n");
        break;
    }
    asn1_free_value(asn1_type_lte_rrc_UL_CCCH_Message_NB, m);
}

void
nb_ue_cn_wait_timeout(void *opaque, Timer *)
{
    NbUeCtx *ue = static_cast<NbUeCtx *>(opaque);
    switch (ue->cn_wait) {
    case NB_CN_WAIT_UE_INFO:
        ue->s_tmsi_map = 0;
        enb_send_rrc_connection_setup_nb(ue);
        break;
    case NB_CN_WAIT_CP_REEST:
        enb_send_rrc_connection_reestablishment_reject_nb(ue);
        break;
    case NB_CN_WAIT_EDT:
        enb_send_rrc_early_data_complete_nb(ue, nullptr, 0);
        ue_schedule_free(&ue->c, NB_UE_FREE_DELAY_MS);
        break;
    default:
        break;
    }
    ue->cn_wait = NB_CN_WAIT_NONE;
}

/* ---- RRC settings of the carrier ---- */

void
nb_rrc_config_read(NbCell *c, JSONValue *obj)
{
    c->rrc_cnx_reject_ext_wait_time = (uint16_t)json_get_int_range_opt_fatal(
            obj, "rrc_cnx_reject_extWaitTime", 1, 1800,
            c->rrc_cnx_reject_ext_wait_time ? c->rrc_cnx_reject_ext_wait_time : 10);
    c->rrc_cnx_release_ext_wait_time = (uint16_t)json_get_int_range_opt_fatal(
            obj, "rrc_cnx_release_extWaitTime", 0, 1800, c->rrc_cnx_release_ext_wait_time);
    c->rrc_cnx_release_ext_wait_time_cpdata =
            (uint16_t)json_get_int_range_opt_fatal(obj, "rrc_cnx_release_extWaitTime_CPdata", 0,
                                                   1800, c->rrc_cnx_release_ext_wait_time_cpdata);
    if (parse_rrc_procedure_filter(&c->rrc_procedure_filter, obj, 0) < 0)
        json_fatal(obj);
    c->dummy_ue_contention_resolution_id = (uint8_t)json_get_bool_opt_fatal(
            obj, "dummy_ue_contention_resolution_id", c->dummy_ue_contention_resolution_id);

    // Redirection targets: {r13, v1430} objects or CarrierFreq-NB-r13 values.
    JSONValue *rd = json_object_get(obj, "rrc_redirect");
    if (!rd)
        return;
    if (json_get_type(rd) != JSON_TYPE_ARRAY)
        json_error_fatal(rd, "array expected");
    nb_rrc_config_free(c);
    const int n = json_array_length(rd);
    if (n == 0)
        return;
    c->rrc_redirect = static_cast<NbRedirect *>(tvk_mallocz(sizeof(NbRedirect) * (size_t)n));
    TVK_ASSERT(c->rrc_redirect);
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(rd, i);
        NbRedirect *r = &c->rrc_redirect[i];
        if (json_get_type(e) == JSON_TYPE_OBJECT && json_object_get(e, "r13")) {
            r->carrier = asn1_decode_json_or_die(json_object_get(e, "r13"),
                                                 asn1_type_lte_rrc_CarrierFreq_NB_r13);
            r->carrier_v1430 = asn1_decode_json_field(
                    e, "v1430", asn1_type_lte_rrc_RedirectedCarrierInfo_NB_v1430);
        } else {
            r->carrier = asn1_decode_json_or_die(e, asn1_type_lte_rrc_CarrierFreq_NB_r13);
        }
        c->rrc_redirect_count = i + 1;
    }
}

void
nb_rrc_config_free(NbCell *c)
{
    for (int i = 0; i < c->rrc_redirect_count; i++) {
        NbRedirect *r = &c->rrc_redirect[i];
        if (r->carrier)
            asn1_free_value(asn1_type_lte_rrc_CarrierFreq_NB_r13, r->carrier);
        if (r->carrier_v1430)
            asn1_free_value(asn1_type_lte_rrc_RedirectedCarrierInfo_NB_v1430, r->carrier_v1430);
    }
    tvk_free(c->rrc_redirect);
    c->rrc_redirect = nullptr;
    c->rrc_redirect_count = 0;
}
