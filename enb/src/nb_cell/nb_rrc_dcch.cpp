// NB-IoT RRC on SRB1 and SRB1bis: UL-DCCH reception (set-up completion
// with the choice of the MME or AMF, uplink NAS, capabilities), the UE
// capabilities, and the DL-DCCH messages (release, capability enquiry, UE
// information request).
#include "../lte_rrc/rrc_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent_ids.h"
#include "common/hook/hook_host.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_reconf_complete.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/nb_cell/nb_sched.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/s1ap_ue.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "nas/nas_print.h"
#include "nas/rrc_log.h"
#include "network/cn_select.h"
#include "network/network.h"
#include "network/s1ap.h"

#include <string.h>

namespace
{

// UL-DCCH-MessageType-NB c1 alternatives.
enum {
    UL_DCCH_NB_RECONF_COMPLETE = 0,
    UL_DCCH_NB_REEST_COMPLETE = 1,
    UL_DCCH_NB_SETUP_COMPLETE = 2,
    UL_DCCH_NB_SMC_COMPLETE = 3,
    UL_DCCH_NB_SMC_FAILURE = 4,
    UL_DCCH_NB_UE_CAP_INFO = 5,
    UL_DCCH_NB_UL_INFO_TRANSFER = 6,
    UL_DCCH_NB_RESUME_COMPLETE = 7,
    UL_DCCH_NB_UE_INFO_RESPONSE = 8,
};

// DL-DCCH-MessageType-NB c1 alternatives.
enum {
    DL_DCCH_NB_DL_INFO_TRANSFER = 0,
    DL_DCCH_NB_RECONFIGURATION = 1,
    DL_DCCH_NB_RELEASE = 2,
    DL_DCCH_NB_UE_CAP_ENQUIRY = 4,
    DL_DCCH_NB_UE_INFO_REQUEST = 6,
};

// ReleaseCause-NB-r13.
enum {
    NB_RELEASE_LOAD_BALANCING_TAU = 0,
    NB_RELEASE_OTHER = 1,
    NB_RELEASE_SUSPEND = 2,
};

// maxNumberROHC-ContextSessions-r13 by index.
const int16_t kRohcSessions[14] = {2, 4, 8, 12, 16, 24, 32, 48, 64, 128, 256, 512, 1024, 16384};

// Selects the MME of an EPC UE (registered MME, S-TMSI, PLMN with and
// without the dedicated core network). @return the association, or null
CnNode *
select_mme(NbUeCtx *ue, const LteRrc_RRCConnectionSetupComplete_NB_r13_IEs *r, int dcn_id,
           bool *refused)
{
    // The PLMN identity counts from 1, the cell's list from 0: a selected value of 1 names
    // plmn_list[0]. A value of 0 gives -1 and is refused, like one past the end of the list.
    CellCommon *cell = ue->c.cell_common;
    EnbNetwork *net = ue->c.enb->net;
    const int idx = (int)r->selectedPLMN_Identity_r13 - 1;
    if (idx < 0 || idx >= cell->plmn_count) {
        *refused = true;
        return nullptr;
    }
    ue->l.plmn_idx = (uint8_t)idx;
    memcpy(ue->l.plmn, cell->plmn_list[idx].plmn, 3);
    ue->l.dcn_id = dcn_id;
    if (!net)
        return nullptr;
    const int cause = ue->l.est_cause;
    // A UE with no DRB allowance needs only control-plane support from the MME. setup_complete
    // therefore has to set drb_allowance before it calls this function.
    const int cp_only = ue->drb_allowance == 0;
    CnNode *cn = nullptr;
    if (r->registeredMME_r13_present) {
        const LteRrc_RegisteredMME *rm = &r->registeredMME_r13;
        ue->l.registered_mme = 1;
        // A registered MME sent without a PLMN belongs to the selected PLMN, which was stored in
        // ue->l.plmn above.
        if (rm->plmn_Identity_present)
            rrc_plmn_to_bytes(ue->l.reg_mme_plmn, &rm->plmn_Identity);
        else
            memcpy(ue->l.reg_mme_plmn, ue->l.plmn, 3);
        ue->l.reg_mmegi = (uint16_t)rrc_bits_value(&rm->mmegi);
        ue->l.reg_mmec = (uint8_t)rrc_bits_value(&rm->mmec);
        ApGummei g;
        memset(&g, 0, sizeof(g));
        memcpy(g.plmn, ue->l.plmn, 3);
        g.mme_group_id = ue->l.reg_mmegi;
        g.mme_code = ue->l.reg_mmec;
        cn = find_s1_connection_by_gummei(net, &g, cause, cp_only);
    }
    // Each lookup from here on runs only when the ones before it found nothing: the registered
    // MME, then the MME code of the S-TMSI, then an MME that serves the PLMN.
    if (!cn && ue->l.s_tmsi_present)
        cn = find_s1_connection_by_s_tmsi(net, ue->l.plmn, ue->l.mmec, cause, cp_only, nullptr);
    if (!cn)
        cn = find_s1_connection_by_plmn(net, ue->l.plmn, cause, dcn_id, cp_only, nullptr);
    // The dedicated core network is a preference: when no MME offers it, -1 repeats the search
    // without it. With no dcn_id the search above has already been that one, so it is not
    // repeated.
    if (!cn && dcn_id >= 0)
        cn = find_s1_connection_by_plmn(net, ue->l.plmn, cause, -1, cp_only, nullptr);
    return cn;
}

// Selects the AMF of a 5GC UE. @return the association, or null
CnNode *
select_amf(NbUeCtx *ue, const LteRrc_RRCConnectionSetupComplete_NB_r13_IEs *r, bool *refused)
{
    CellCommon *cell = ue->c.cell_common;
    EnbNetwork *net = ue->c.enb->net;
    // The selected PLMN counts through the identities of all the 5GC entries as one list. With
    // entries of 2 and 3 identities, a selection of 4 gives index 3: it is past the first entry,
    // seen becomes 2, and ids[1] of the second entry is taken.
    const int idx = (int)r->selectedPLMN_Identity_r13 - 1;
    const PlmnInfo *entry = nullptr;
    int seen = 0;
    for (int e = 0; e < cell->plmn_5gc_count && !entry && idx >= 0; e++) {
        if (idx < seen + cell->plmn_5gc[e].id_count) {
            entry = &cell->plmn_5gc[e];
            memcpy(ue->l.plmn, entry->ids[idx - seen].plmn, 3);
        }
        seen += cell->plmn_5gc[e].id_count;
    }
    if (!entry) {
        *refused = true;
        return nullptr;
    }
    ue->l.plmn_idx = (uint8_t)idx;
    // The tracking area comes from the entry and not from the single identity: PLMNs listed in the
    // same entry share it.
    ue->l.tac_5gc = (uint32_t)entry->tac;

    // The Rel-16 part: user-plane data (the DRB allowance), the slices the
    // UE asks for, its full 5G-S-TMSI or its registered AMF.
    const auto *v1430 = r->nonCriticalExtension_present ? &r->nonCriticalExtension : nullptr;
    // Each extension is reached only through the presence flag of the one before it. If one link
    // is missing, v1610 is null and the blocks below see no slices, no 5G-S-TMSI and no registered
    // AMF from this message.
    const auto *v1470 =
            v1430 && v1430->nonCriticalExtension_present ? &v1430->nonCriticalExtension : nullptr;
    const auto *v1610 =
            v1470 && v1470->nonCriticalExtension_present ? &v1470->nonCriticalExtension : nullptr;
    CnSnssaiList slices;
    memset(&slices, 0, sizeof(slices));
    bool has_slices = false;
    if (v1610) {
        // User-plane transfer allows one DRB, or two when the capabilities are already known to
        // include multiple DRBs. If they arrive later, nb_ue_parse_capability raises a nonzero
        // allowance to 2.
        if (v1610->ng_U_DataTransfer_r16_present)
            ue->drb_allowance = ue->caps_known && (ue->cap_flags & NB_CAP_MULTIPLE_DRB) ? 2 : 1;
        if (v1610->s_NSSAI_list_r16_present) {
            has_slices = true;
            const auto *in = &v1610->s_NSSAI_list_r16;
            // Slices beyond CN_MAX_SNSSAI are left out of the search, which keeps the writes
            // inside slices.item.
            for (uint64_t i = 0; i < in->count && slices.count < CN_MAX_SNSSAI; i++) {
                const LteRrc_S_NSSAI_r15 *sn = &in->elems[i];
                CnSnssai *d = &slices.item[slices.count++];
                // Choice 0 carries the 8-bit SST alone. The other form is 32 bits with the SST on
                // top: 0x01ABCDEF gives SST 1 and SD 0xABCDEF. has_sd tells an absent SD from one
                // that is zero.
                if (sn->choice == 0) {
                    d->sst = (uint8_t)rrc_bits_value(&sn->u.sst);
                } else {
                    const uint64_t v = rrc_bits_value(&sn->u.sst_SD);
                    d->sst = (uint8_t)(v >> 24);
                    d->has_sd = 1;
                    d->sd = (uint32_t)(v & 0xffffff);
                }
            }
        }
        // The 48 bits are a 10-bit AMF Set ID, a 6-bit AMF Pointer and the 32-bit 5G-TMSI.
        // 0x004211223344 gives set 1, pointer 2 and TMSI 0x11223344. Another length is ignored.
        if (v1610->ng_5G_S_TMSI_r16_present && v1610->ng_5G_S_TMSI_r16.len == 48) {
            const uint64_t t = rrc_bits_value(&v1610->ng_5G_S_TMSI_r16);
            ue->l.s_tmsi_5g_present = 1;
            ue->l.amf_set_id = (uint16_t)((t >> 38) & 0x3ff);
            ue->l.amf_pointer = (uint8_t)((t >> 32) & 0x3f);
            ue->l.tmsi_5g = (uint32_t)t;
        }
    }
    // The identities above are stored in the UE even when there is no network object to search.
    if (!net)
        return nullptr;
    // Null tells the lookups that the UE asked for no slice; the zeroed list is not passed in its
    // place.
    const CnSnssaiList *sl = has_slices ? &slices : nullptr;
    const int cause = ue->l.est_cause_5gc;
    CnNode *cn = nullptr;
    // A known 5G-S-TMSI takes precedence, and the registered AMF is read only without one. Both
    // lead to a particular AMF, and the PLMN searches further down are the fallback for either.
    if (ue->l.s_tmsi_5g_present) {
        cn = find_ng_connection_by_s_tmsi(net, CN_TYPE_AMF_NG_ENB, ue->l.plmn, ue->l.amf_set_id,
                                          ue->l.amf_pointer, sl, cause, nullptr);
    } else if (v1610 && v1610->registeredAMF_r16_present) {
        // The AMF identifier is 24 bits: region (8), set (10), pointer (6). 0x010042 gives region
        // 1, set 1 and pointer 2.
        const uint64_t id = rrc_bits_value(&v1610->registeredAMF_r16.amf_Identifier_r15);
        CnGuami g;
        memset(&g, 0, sizeof(g));
        if (v1610->registeredAMF_r16.plmn_Identity_r15_present)
            rrc_plmn_to_bytes(g.plmn, &v1610->registeredAMF_r16.plmn_Identity_r15);
        else
            memcpy(g.plmn, ue->l.plmn, 3);
        ue->l.registered_amf = 1;
        ue->l.amf_region_id = (uint8_t)(id >> 16);
        ue->l.amf_set_id = (uint16_t)((id >> 6) & 0x3ff);
        ue->l.amf_pointer = (uint8_t)(id & 0x3f);
        g.region_id = ue->l.amf_region_id;
        g.set_id = ue->l.amf_set_id;
        g.pointer = ue->l.amf_pointer;
        cn = find_ng_connection_by_guami(net, CN_TYPE_AMF_NG_ENB, sl, cause, &g);
    }
    // The PLMN is searched first with the requested slices and then without them, so a UE whose
    // slices no AMF supports can still be given an AMF of its PLMN.
    if (!cn && has_slices)
        cn = find_ng_connection_by_plmn(net, CN_TYPE_AMF_NG_ENB, ue->l.plmn, nullptr, sl, cause,
                                        nullptr);
    if (!cn)
        cn = find_ng_connection_by_plmn(net, CN_TYPE_AMF_NG_ENB, ue->l.plmn, nullptr, nullptr,
                                        cause, nullptr);
    return cn;
}

// Ends the set-up: picks the core network node and hands it the first NAS PDU in an Initial UE
// Message. After an early data fallback the node is chosen as well, but the function stops at
// flushing the queued downlink messages.
void
setup_complete(NbUeCtx *ue, const LteRrc_RRCConnectionSetupComplete_NB *m)
{
    UECommon *c = &ue->c;
    // A completion whose transaction identifier fits no open set-up is ignored, before any state
    // of the UE is changed.
    if (!ue_rrc_trans_match(c, RRC_TRANS_SETUP, (int)m->rrc_TransactionIdentifier))
        return;
    if (m->criticalExtensions.choice != 0)
        return;
    const LteRrc_RRCConnectionSetupComplete_NB_r13_IEs *r =
            &m->criticalExtensions.u.rrcConnectionSetupComplete_r13;
    // The Rel-14 part is optional. Null stands for its absence and is tested before each use
    // below.
    const LteRrc_RRCConnectionSetupComplete_NB_v1430_IEs *v1430 =
            r->nonCriticalExtension_present ? &r->nonCriticalExtension : nullptr;

    ue->c.ta_due = 1;
    // The timer takes an absolute TTI, so the period is added to the current one. A period of 0 or
    // less leaves the timer alone.
    if (ue->inactivity_ms > 0)
        lte_timer_start(&c->inactivity_timer, c->enb->tti + ue->inactivity_ms);
    // Both reasons are 1 for a first set-up; reest_complete stores 2 in them. They outlast this
    // function and describe what led to the reconfiguration that follows.
    ue->reconf_reason = 1;
    ue->l.reason_after_security = 1;
    ue->l.cn_node = nullptr;

    bool refused = false;
    CnNode *cn;
    if (c->cn_5gc) {
        cn = select_amf(ue, r, &refused);
    } else {
        // Comes before select_mme, which derives its control-plane-only condition from the
        // allowance.
        if (r->up_CIoT_EPS_Optimisation_r13_present)
            ue->drb_allowance = ue->caps_known && (ue->cap_flags & NB_CAP_MULTIPLE_DRB) ? 2 : 1;
        // -1 stands for no dedicated core network. It is a value outside the valid identifiers,
        // since 0 could be a real one.
        const int dcn = v1430 && v1430->dcn_ID_r14_present ? (int)v1430->dcn_ID_r14 : -1;
        cn = select_mme(ue, r, dcn, &refused);
    }
    // Without a node no NAS message can be delivered, so the connection is released instead of
    // being left open.
    if (!cn) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "No CN connection found\n");
        enb_send_rrc_connection_release(c);
        return;
    }
    ue->l.cn_node = cn;
    // The stream counters belong to the association and not to the UE. They are passed by address
    // so that the choice can take earlier UEs on the same association into account.
    UeSctpStream st = {&cn->out_streams, &cn->next_stream};
    c->cn_stream = enb_ue_next_sctp_stream(&st);
    const uint8_t *nas = r->dedicatedInfoNAS_r13.buf;
    const int nas_len = (int)r->dedicatedInfoNAS_r13.len;
    // In the fallback from early data, the exchange with the core network is already under way, so
    // no Initial UE Message is sent. What edt_end queued while the UE had no connection goes out
    // now.
    if (ue->edt) {
        if (nas_len > 0)
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "NAS message not expected in RRC Connection Setup "
                       "Complete after CP-EDT fallback\n");
        ue_flush_dl_dcch_queue(c, true);
        return;
    }
    // Reports the UE holds, asked for once security is on.
    if (c->enb->automatic_ue_info_request && v1430 && v1430->nonCriticalExtension_present &&
        v1430->nonCriticalExtension.nonCriticalExtension_present) {
        const auto *v1610 = &v1430->nonCriticalExtension.nonCriticalExtension;
        // The bits are those that enb_send_ue_information_request_nb reads: 2 for the radio link
        // failure report and 0x40 for the neighbour relation report. Here they are only
        // remembered.
        if (v1610->rlf_InfoAvailable_r16_present)
            ue->ue_info_flags |= 2;
        if (v1610->anr_InfoAvailable_r16_present)
            ue->ue_info_flags |= 0x40;
    }
    nas_log_pdu(c->log, c->enb_ue_id, 1, nas, nas_len);
    int ret;
    // The choice follows the same cn_5gc flag that selected the node, so the message form fits the
    // association. Only S1AP takes the dedicated core network. A failure is logged and does not
    // release the connection.
    if (c->cn_5gc)
        ret = enb_rrc_send_initial_ue_message(&ue->l, cn, nas, nas_len);
    else
        ret = enb_send_s1ap_initial_ue_message(&ue->l, nas, nas_len, -1, -1, ue->l.dcn_id);
    if (ret < 0)
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Initial UE Message could not be sent\n");
}

void
ul_information_transfer(NbUeCtx *ue, const LteRrc_ULInformationTransfer_NB *m)
{
    UECommon *c = &ue->c;
    // Both are needed: cn_node is the association chosen by setup_complete, cn_ctx the UE's
    // context on it. The test precedes the timer restart, so a dropped message does not count as
    // activity.
    if (!ue->l.cn_node || !ue->l.cn_ctx) {
        ue_rrc_log(c, LOG_LEVEL_ERROR,
                   "No S1AP connection; ignore UL Information Transfer message\n");
        return;
    }
    if (m->criticalExtensions.choice != 0)
        return;
    if (ue->inactivity_ms > 0)
        lte_timer_start(&c->inactivity_timer, c->enb->tti + ue->inactivity_ms);
    const ASN1OctetString *nas =
            &m->criticalExtensions.u.ulInformationTransfer_r13.dedicatedInfoNAS_r13;
    nas_log_pdu(c->log, c->enb_ue_id, 1, nas->buf, (int)nas->len);
    if (c->cn_5gc)
        enb_send_ngap_uplink_nas_transport(&ue->l.c, nas->buf, (int)nas->len);
    else
        enb_send_s1ap_uplink_nas_transport(&ue->l, nas->buf, (int)nas->len);
}

// @p raw is the received UL-DCCH-Message-NB, for a remote-API enquiry.
void
ue_capability_information(NbUeCtx *ue, const LteRrc_UECapabilityInformation_NB *m,
                          const uint8_t *raw, int raw_len)
{
    UECommon *c = &ue->c;
    // Only the answer to an enquiry that is still open is accepted.
    UeRrcTransaction *t =
            ue_rrc_trans_match(c, RRC_TRANS_UE_CAP_ENQUIRY, (int)m->rrc_TransactionIdentifier);
    if (!t)
        return;
    // Freed before anything else, so that the transaction is closed on each of the return paths
    // below and a new enquiry can be started by the last call.
    ue_rrc_transaction_free(c, t);
    // The answer to a remote-API enquiry goes to its requester only.
    if (ue_reply_cap_enquiry_request(c, raw, raw_len, UE_CAP_REPLY_NB))
        return;
    if (m->criticalExtensions.choice != 0)
        return;
    // Parsing comes first because the steps after it use its results: cap_info is what
    // nb_send_ue_radio_capability_info encodes, and the reconfiguration reads cap_flags and
    // drb_allowance.
    nb_ue_parse_capability(ue, m);
    enb_send_ue_radio_capability_info(c);
    ue_resend_rrc_reconfiguration(c);
    ue_send_pending_cap_enquiry(c);
}

constexpr const char *kReestCmp = "RRC connection reestablishment complete";
// S1AP RequestType eventType change-of-serve-cell.
constexpr int kLocationReportOnChange = 1;

// Handles two kinds of completion. An ordinary reestablishment takes over the context of the UE's
// old connection; one protected by a NAS MAC has none to move and only resumes the downlink. The
// transaction that matches decides which.
void
reest_complete(NbUeCtx *ue, const LteRrc_RRCConnectionReestablishmentComplete_NB *m)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    const int id = (int)m->rrc_TransactionIdentifier;
    int kind = RRC_TRANS_REESTABLISHMENT;
    if (!ue_rrc_trans_match(c, RRC_TRANS_REESTABLISHMENT, id)) {
        if (!ue_rrc_trans_match(c, NB_RRC_TRANS_REEST_NAS_MAC, id))
            return;
        kind = NB_RRC_TRANS_REEST_NAS_MAC;
    }
    if (kind == RRC_TRANS_REESTABLISHMENT) {
        // The old context is found by the cell and C-RNTI noted in the new UE. No old cell means
        // no match.
        UECommon *oc =
                ue->l.old_cell ? cell_find_ue_by_rnti(ue->l.old_cell, ue->l.old_crnti) : nullptr;
        // The match has to be another UE, of NB-IoT type and on the same kind of core network. The
        // type test must stay ahead of nb_ue(oc), and the last one keeps an S1 context from being
        // moved into an NG one.
        if (!oc || oc == c || oc->type != UE_TYPE_NBIOT || oc->cn_5gc != c->cn_5gc) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: No matching UE\n", kReestCmp);
            goto fail;
        }
        if (m->criticalExtensions.choice != 0) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: Invalid choice\n", kReestCmp);
            goto fail;
        }
        NbUeCtx *old = nb_ue(oc);
        // A context cannot move to a cell that does not serve its PLMN. The old connection is
        // released here, and the new one at fail.
        if (!rrc_reest_plmn_served(&old->l, cell)) {
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "%s: source and target cells do not belong to the same PLMN\n", kReestCmp);
            rrc_reest_release_old(&old->l);
            goto fail;
        }
        // One failed reconfiguration may be repaired by a reestablishment. When the old connection
        // and this one both report it, a further attempt is not made and both are released.
        if (old->l.reest_reconf_failure && ue->l.reest_reconf_failure) {
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "%s: 2 consecutive reconfiguration failures; release connection\n",
                       kReestCmp);
            rrc_reest_release_old(&old->l);
            goto fail;
        }
        // Location reporting asked by the MME follows the context.
        ue->l.loc_report_on_change = old->l.loc_report_on_change;
        ue->l.loc_report_cell = old->l.loc_report_cell;
        // The core network's identifiers of the UE follow the context (the
        // move takes the MME and AMF UE ids); the AMF also knows a 5GC UE by
        // its GUAMI. The old context no longer names the UE towards the AMF.
        rrc_reest_move_context(&ue->l, &old->l);
        if (c->cn_5gc) {
            ue->l.guami = old->l.guami;
            // The tracking area of the new cell's set that serves the PLMN.
            bool kept = false;
            // Stops at the first entry that lists the UE's PLMN. With no such entry, tac_5gc keeps
            // the value it had.
            for (int e = 0; e < cell->plmn_5gc_count && !kept; e++)
                for (int i = 0; i < cell->plmn_5gc[e].id_count && !kept; i++)
                    if (!memcmp(cell->plmn_5gc[e].ids[i].plmn, old->l.plmn, 3)) {
                        ue->l.tac_5gc = (uint32_t)cell->plmn_5gc[e].tac;
                        kept = true;
                    }
        }
        old->l.amf_ue_id_known = 0;
        // The X2/Xn association, the release cause waiting to be used and
        // the bearers the core network granted follow the context as well.
        ue_take_x_peer(&ue->l.x2, &old->l.x2);
        ue->l.rel.reason = old->l.rel.reason;
        ue->drb_allowance = old->drb_allowance;
        {
            // The bearer procedure the old context was running cannot end
            // there: its answer goes now, with what was pending as failed. A
            // 5GC UE's first PDU session set-up waits for the new
            // connection instead.
            const int proc = ue->l.cn_bearer_proc_type;
            const bool drb = c->cn_5gc && rrc_reest_has_flow_with_drb(c);
            // EPC procedures are settled without exception. On 5GC the one that stays open is a
            // PDU session set-up while no flow has a DRB yet; with such a flow, that set-up is
            // settled too.
            if (!c->cn_5gc || proc != CN_BEARER_PROC_PDU_SESSION_SETUP || drb)
                rrc_reest_settle_bearer_procedure(&ue->l);
            // A user-plane 5GC UE whose sessions keep no DRB has nothing
            // left to carry (a control-plane-only UE never has one).
            if (c->cn_5gc && proc != CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP &&
                !(proc == CN_BEARER_PROC_PDU_SESSION_SETUP && !drb) && ue->drb_allowance > 0 &&
                !list_empty(&c->erab_list) && !rrc_reest_has_flow_with_drb(c)) {
                enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK,
                                               NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
                return;
            }
        }
        // The cell identity is 28 bits wide and is masked to that before the comparison. The
        // report goes out only on S1, with a context, and when the cell differs from the one last
        // noted.
        const int32_t here = (int32_t)(cell->cell_identity & 0xFFFFFFF);
        if (ue->l.loc_report_on_change && ue->l.cn_ctx && !c->cn_5gc &&
            ue->l.loc_report_cell != here)
            enb_send_s1ap_location_report(&ue->l, kLocationReportOnChange);
    }
    c->ta_due = 1;
    if (ue->inactivity_ms > 0)
        lte_timer_start(&c->inactivity_timer, c->enb->tti + ue->inactivity_ms);
    ue->reconf_reason = 2;
    ue->l.reason_after_security = 2;
    // A reconfiguration depends on the capabilities. When they are unknown the enquiry goes first,
    // and ue_capability_information sends the reconfiguration after storing the answer.
    if (ue->cap_info)
        ue_resend_rrc_reconfiguration(c);
    else
        enb_send_ue_capability_enquiry_nb(ue);
    // Releases the messages held since cp_reest_end deferred them. They follow the message sent
    // just above.
    if (kind == NB_RRC_TRANS_REEST_NAS_MAC)
        ue_flush_dl_dcch_queue(c, true);
    // The reports the UE says it holds are asked for at once.
    if (c->enb && c->enb->automatic_ue_info_request && m->criticalExtensions.choice == 0) {
        // Unlike setup_complete, which stores the flags for later, the request is sent from here.
        // With neither report available no request is made.
        const auto *r13 = &m->criticalExtensions.u.rrcConnectionReestablishmentComplete_r13;
        if (r13->nonCriticalExtension_present &&
            r13->nonCriticalExtension.nonCriticalExtension_present) {
            const auto *v1610 = &r13->nonCriticalExtension.nonCriticalExtension;
            const int flags = (v1610->rlf_InfoAvailable_r16_present ? 2 : 0) |
                              (v1610->anr_InfoAvailable_r16_present ? 0x40 : 0);
            if (flags)
                enb_send_ue_information_request_nb(ue, flags);
        }
    }
    return;
// Reached only from the context move above. The new connection is released; where the old one has
// to go as well, that was done before the jump.
fail:
    cevent_inc(&cell->counters, CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE_DROPS);
    enb_send_rrc_connection_release(c);
}

} // namespace

/* ---- UL-DCCH ---- */

namespace
{

// The security mode answers go to the common RRC in its own message form;
// @p raw is the PDCP PDU around the message (null when not known).
void
security_mode_answer(NbUeCtx *ue, const LteRrc_UL_DCCH_MessageType_NB_c1 *c1, const uint8_t *raw,
                     int raw_len)
{
    // The copies are shallow: what the message points to still belongs to the decoded UL-DCCH
    // message, which ul_dcch frees after the handler returns. So this wrapper must not be freed.
    LteRrc_UL_DCCH_Message m;
    memset(&m, 0, sizeof(m));
    m.message.choice = 0;
    if (c1->choice == UL_DCCH_NB_SMC_COMPLETE) {
        m.message.u.c1.choice = 5; // securityModeComplete
        m.message.u.c1.u.securityModeComplete = c1->u.securityModeComplete_r13;
        // Only the completion passes on the raw PDU, since its MAC-I is checked over it; the
        // failure needs no such check.
        enb_recv_security_mode_complete(&ue->c, &m, raw, raw_len);
    } else {
        m.message.u.c1.choice = 6; // securityModeFailure
        m.message.u.c1.u.securityModeFailure = c1->u.securityModeFailure_r13;
        enb_recv_security_mode_failure(&ue->c, &m);
    }
}

// Decodes one message, reports it to the log and the hook, and hands it to its handler. @p data is
// the bare RRC message, while @p raw also spans the PDCP header in front of it and may be null.
void
ul_dcch(NbUeCtx *ue, const uint8_t *data, int len, const uint8_t *raw, int raw_len)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_UL_DCCH_Message_NB, data, (size_t)len, nullptr) <
        0) {
        // A failed decoding can leave a partly built value behind, which has to be freed too.
        if (v)
            asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message_NB, v);
        cevent_inc(&cell->counters, CEV_DCCH_ASN1_DECODE_ERROR);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DCCH-NB: ASN1 decode error\n");
        ue_rrc_log_msg(c, 1, asn1_type_lte_rrc_UL_DCCH_Message_NB, data, len);
        return;
    }
    auto *msg = static_cast<LteRrc_UL_DCCH_Message_NB *>(v);
    ue_rrc_log_msg(c, 1, asn1_type_lte_rrc_UL_DCCH_Message_NB, data, len);
    TvkHookCtx *hook = c->enb->data_hook;
    // The hook sees the message before the release test, so it also observes messages that are
    // then ignored.
    if (hook && hook->observe)
        tvk_hook_rrc_rx(hook, cell, c->enb_ue_id, RRC_HOOK_UL_DCCH, data, len);
    if (ue_is_being_removed(c)) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "Ignore UL message during connection release procedure\n");
        asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message_NB, msg);
        return;
    }
    if (msg->message.choice == 0)
        rrc_count_msg_ul_dcch_nb(&cell->counters, msg);
    // Messages outside c1 become UINT32_MAX, which no case uses, and so end in the default branch.
    // The pointer u is set in any event but read only in the c1 cases.
    const uint32_t kind = msg->message.choice == 0 ? msg->message.u.c1.choice : UINT32_MAX;
    const auto *u = &msg->message.u.c1.u;
    switch (kind) {
    case UL_DCCH_NB_SETUP_COMPLETE:
        setup_complete(ue, &u->rrcConnectionSetupComplete_r13);
        break;
    case UL_DCCH_NB_UL_INFO_TRANSFER:
        ul_information_transfer(ue, &u->ulInformationTransfer_r13);
        break;
    case UL_DCCH_NB_UE_CAP_INFO:
        // The enquiry reply needs the encoded RRC message itself, so data is passed here and not
        // raw, which would include the PDCP header.
        ue_capability_information(ue, &u->ueCapabilityInformation_r13, data, len);
        break;
    case UL_DCCH_NB_UE_INFO_RESPONSE:
        break;
    case UL_DCCH_NB_SMC_COMPLETE:
    case UL_DCCH_NB_SMC_FAILURE:
        security_mode_answer(ue, &msg->message.u.c1, raw, raw_len);
        break;
    case UL_DCCH_NB_REEST_COMPLETE:
        reest_complete(ue, &u->rrcConnectionReestablishmentComplete_r13);
        break;
    case UL_DCCH_NB_RECONF_COMPLETE:
        enb_recv_rrc_connection_reconfiguration_complete(
                c, nullptr, &u->rrcConnectionReconfigurationComplete_r13);
        break;
    default:
        cevent_inc(&cell->counters, CEV_DCCH_UNKNOWN_MESSAGE);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DCCH: invalid/unsupported message\n");
        break;
    }
    // The one place that frees a dispatched message. Handlers only borrow it and have to copy what
    // they keep, as nb_ue_parse_capability does. A handler may free or release the UE, and nothing
    // of the UE is read after the switch.
    asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message_NB, msg);
}

} // namespace

// Entry for a message without its PDCP PDU: raw is null, so a security mode completion arriving
// here comes without the octets for its MAC-I check.
void
nb_recv_ul_dcch(NbUeCtx *ue, const uint8_t *data, int len)
{
    ul_dcch(ue, data, len, nullptr, 0);
}

// Receives a chain of SDUs from SRB1bis, where no PDCP PDU is passed on. The chain is walked to
// its end first and freed as a whole, since each step reads the link from the current packet.
void
enb_recv_dcch_nb_srb1bis(void *opaque, PacketBuf *p)
{
    NbUeCtx *ue = static_cast<NbUeCtx *>(opaque);
    for (PacketBuf *q = p; q; q = pdcp_sdu_next(q))
        ul_dcch(ue, q->data, q->len, nullptr, 0);
    pdcp_sdu_list_free(p);
}

void
enb_recv_dcch_nb(void *opaque, PacketBuf *p)
{
    NbUeCtx *ue = static_cast<NbUeCtx *>(opaque);
    // SRB1's PDCP header sits in front of each SDU and the MAC-I behind it:
    // the security mode complete checks its MAC-I on them.
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    // Each link is tested, as the bearer may have no PDCP entity. The header length is then 0 and
    // raw is passed as null.
    const PdcpEntity *e = srb1 && srb1->pdcp.entity ? srb1->pdcp.entity->entity : nullptr;
    const int hl = e ? e->rx_h_len : 0;
    // Stepping back by the header length works because the header octets are still in the buffer
    // before the SDU. With a 1-octet header and a 20-octet message, raw starts one octet earlier
    // and is 21 long; the MAC-I after it is not counted.
    for (PacketBuf *q = p; q; q = pdcp_sdu_next(q))
        ul_dcch(ue, q->data, q->len, e ? q->data - hl : nullptr, q->len + hl);
    pdcp_sdu_list_free(p);
}

/* ---- Capabilities ---- */

namespace
{

// Access-stratum releases (NbUeCtx::as_release) of Rel-15 and Rel-16.
constexpr int kAsRel15 = 7, kAsRel16 = 8;

// The Rel-14 container (UE-Capability-NB-Ext-r14-IEs) and the later
// extensions it chains; a container that does not decode adds nothing.
void
parse_capability_ext_r14(NbUeCtx *ue, const ASN1OctetString *container)
{
    // An empty container is skipped before the decoder is called, and a failed decoding frees its
    // partial value. Both leave the results of the Rel-13 part as they were.
    void *v = nullptr;
    if (!container->len ||
        asn1_uper_decode(&v, asn1_type_lte_rrc_UE_Capability_NB_Ext_r14_IEs, container->buf,
                         (size_t)container->len, nullptr) < 0) {
        if (v)
            asn1_free_value(asn1_type_lte_rrc_UE_Capability_NB_Ext_r14_IEs, v);
        return;
    }
    const auto *x = static_cast<const LteRrc_UE_Capability_NB_Ext_r14_IEs *>(v);
    // The category is signalled by the presence of the field. Without it, the 1 set by
    // nb_ue_parse_capability stays.
    if (x->ue_Category_NB_r14_present)
        ue->ue_category = 2;
    if (x->mac_Parameters_r14_present) {
        if (x->mac_Parameters_r14.dataInactMon_r14_present)
            ue->cap_flags |= NB_CAP_DATA_INACT_MON;
        if (x->mac_Parameters_r14.rai_Support_r14_present)
            ue->cap_flags |= NB_CAP_RAI;
    }
    if (x->phyLayerParameters_v1430_present) {
        if (x->phyLayerParameters_v1430.multiCarrier_NPRACH_r14_present)
            ue->cap_flags |= NB_CAP_MULTI_CARRIER_NPRACH;
        if (x->phyLayerParameters_v1430.twoHARQ_Processes_r14_present)
            ue->cap_flags |= NB_CAP_TWO_HARQ;
    }
    // Overrides the class found from the band list, since the container is parsed after it: a UE
    // that reports both 20 and 14 dBm ends at 14.
    if (x->rf_Parameters_v1430.powerClassNB_14dBm_r14_present)
        ue->power_class = 14;
    // From here on each extension is reached through the one before it and is null when a link is
    // missing. Containers that only carry later extensions still have to pass through the empty
    // ones in between.
    const auto *v1440 = x->nonCriticalExtension_present ? &x->nonCriticalExtension : nullptr;
    if (v1440 && v1440->phyLayerParameters_v1440_present &&
        v1440->phyLayerParameters_v1440.interferenceRandomisation_r14_present)
        ue->cap_flags |= NB_CAP_INTERF_RND;
    const auto *v14x0 = v1440 && v1440->nonCriticalExtension_present ? &v1440->nonCriticalExtension
                                                                     : nullptr;
    const auto *v1530 = v14x0 && v14x0->nonCriticalExtension_present ? &v14x0->nonCriticalExtension
                                                                     : nullptr;
    // The Rel-15 fields count only if the UE's declared release is Rel-15 or later. The chain
    // itself is followed further down in either case, and the Rel-16 fields have their own test.
    if (ue->as_release >= kAsRel15 && v1530) {
        if (v1530->rlc_Parameters_r15.rlc_UM_r15_present)
            ue->cap_flags |= NB_CAP_RLC_UM;
        if (v1530->phyLayerParameters_v1530_present) {
            if (v1530->phyLayerParameters_v1530.nprach_Format2_r15_present)
                ue->cap_flags |= NB_CAP_NPRACH_FORMAT2;
            if (v1530->phyLayerParameters_v1530.sr_WithHARQ_ACK_r15_present)
                ue->cap_flags |= NB_CAP_SR_WITH_HARQ_ACK;
        }
    }
    const auto *v15x0 = v1530 && v1530->nonCriticalExtension_present
                                ? &v1530->nonCriticalExtension
                                : nullptr;
    const auto *v1610 = v15x0 && v15x0->nonCriticalExtension_present
                                ? &v15x0->nonCriticalExtension
                                : nullptr;
    if (ue->as_release >= kAsRel16 && v1610) {
        if (v1610->mac_Parameters_v1610.rai_SupportEnh_r16_present)
            ue->cap_flags |= NB_CAP_RAI_ENH;
        if (v1610->son_Parameters_r16_present) {
            if (v1610->son_Parameters_r16.rach_Report_r16_present)
                ue->cap_flags |= NB_CAP_RACH_REPORT;
            if (v1610->son_Parameters_r16.anr_Report_r16_present)
                ue->cap_flags |= NB_CAP_ANR_REPORT;
        }
    }
    // The flags were copied into the UE by value, so nothing points into the decoded container any
    // more.
    asn1_free_value(asn1_type_lte_rrc_UE_Capability_NB_Ext_r14_IEs, v);
}

} // namespace

// Replaces all that is known of the UE's capabilities: the message is stored as a deep copy and
// the flags and limits are derived from it. The caller keeps @p msg, which must not be the stored
// cap_info itself, as that is freed before the copy is made.
void
nb_ue_parse_capability(NbUeCtx *ue, const LteRrc_UECapabilityInformation_NB *msg)
{
    if (ue->cap_info)
        asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation_NB, ue->cap_info);
    ue->cap_info = asn1_dup_value(asn1_type_lte_rrc_UECapabilityInformation_NB, msg);
    // Starts again from the defaults, so that a capability missing from the new message does not
    // survive from an older one.
    ue->cap_flags = 0;
    ue->rohc_max_sessions = 0;
    ue->ue_category = 1;
    ue->power_class = 23;
    // A message of an unknown form still counts as an answer: the defaults above stand and
    // caps_known stops the UE from being treated as not yet asked.
    if (msg->criticalExtensions.choice != 0) {
        ue->caps_known = 1;
        return;
    }
    const LteRrc_UE_Capability_NB_r13 *cap =
            &msg->criticalExtensions.u.ueCapabilityInformation_r13.ue_Capability_r13;
    const CellCommon *cell = ue->c.cell_common;
    // Maps the enumeration to the release scale of kAsRel15 and kAsRel16: 0 to 4 become 5 to 9,
    // and later values become 10. A value of 2 gives 7, which is Rel-15.
    ue->as_release =
            cap->accessStratumRelease_r13 <= 4 ? (int)cap->accessStratumRelease_r13 + 5 : 10;
    // 10 passes both release tests in parse_capability_ext_r14, so the extension fields are then
    // taken whatever release the UE declares.
    if (cell->ignore_ue_as_release)
        ue->as_release = 10;
    if (cap->multipleDRB_r13_present) {
        ue->cap_flags |= NB_CAP_MULTIPLE_DRB;
        // Raises the allowance only where user-plane data was granted. 0 marks a
        // control-plane-only UE and has to stay 0.
        if (ue->drb_allowance)
            ue->drb_allowance = 2;
    }
    if (cap->phyLayerParameters_r13.multiTone_r13_present)
        ue->cap_flags |= NB_CAP_MULTI_TONE;
    if (cap->phyLayerParameters_r13.multiCarrier_r13_present)
        ue->cap_flags |= NB_CAP_MULTI_CARRIER;
    if (cap->pdcp_Parameters_r13_present) {
        const auto *pp = &cap->pdcp_Parameters_r13;
        // The test keeps the index inside the 14 entries of the table. Index 4 gives 16 sessions;
        // an index past the end leaves the limit at 0.
        if (pp->maxNumberROHC_ContextSessions_r13 < 14)
            ue->rohc_max_sessions = kRohcSessions[pp->maxNumberROHC_ContextSessions_r13];
        if (pp->supportedROHC_Profiles_r13.profile0x0002)
            ue->cap_flags |= NB_CAP_ROHC_0002;
        if (pp->supportedROHC_Profiles_r13.profile0x0004)
            ue->cap_flags |= NB_CAP_ROHC_0004;
    }
    // Power class of the cell's band.
    const auto &bands = cap->rf_Parameters_r13.supportedBandList_r13;
    // Only the entry for the cell's own band counts. A UE with 20 dBm in some other band keeps the
    // default of 23 here.
    for (uint64_t i = 0; i < bands.count; i++)
        if (bands.elems[i].band_r13 == cell->band && bands.elems[i].powerClassNB_20dBm_r13_present)
            ue->power_class = 20;
    const auto *r13 = &msg->criticalExtensions.u.ueCapabilityInformation_r13;
    // Comes after the band loop, so that the 14 dBm class of the container takes precedence, and
    // after as_release is set, which the container's parsing depends on.
    if (r13->nonCriticalExtension_present)
        parse_capability_ext_r14(ue, &r13->nonCriticalExtension.ue_Capability_ContainerExt_r14);
    // Derived from cap_flags once they are complete. A change to these flags elsewhere has to
    // update both copies.
    ue->multi_tone = (ue->cap_flags & NB_CAP_MULTI_TONE) ? 1 : 0;
    ue->multi_carrier = (ue->cap_flags & NB_CAP_MULTI_CARRIER) ? 1 : 0;
    ue->caps_known = 1;
}

// Takes the capability as the core network stores it: a container message whose octet string holds
// the UE capability, so two decodings are needed. Returns -1 if either of them fails, and in that
// case the capabilities already stored are left alone.
int
nb_ue_set_radio_capability(NbUeCtx *ue, const uint8_t *data, int len)
{
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_UERadioAccessCapabilityInformation_NB, data,
                         (size_t)len, nullptr) < 0) {
        if (v)
            asn1_free_value(asn1_type_lte_rrc_UERadioAccessCapabilityInformation_NB, v);
        return -1;
    }
    auto *ri = static_cast<LteRrc_UERadioAccessCapabilityInformation_NB *>(v);
    int ret = 0;
    // Other choices hold nothing that is understood here. They return 0 and leave the UE
    // unchanged.
    if (ri->criticalExtensions.choice == 0 && ri->criticalExtensions.u.c1.choice == 0) {
        const auto *r13 = &ri->criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation_r13;
        void *cv = nullptr;
        if (asn1_uper_decode(&cv, asn1_type_lte_rrc_UE_Capability_NB_r13,
                             r13->ue_RadioAccessCapabilityInfo_r13.buf,
                             (size_t)r13->ue_RadioAccessCapabilityInfo_r13.len, nullptr) < 0) {
            ret = -1;
        } else {
            // Wraps the decoded capability in the message form that a UE sends, so that both
            // sources share nb_ue_parse_capability. Only the Rel-13 capability is filled in, and
            // the rest stays zero.
            LteRrc_UECapabilityInformation_NB m;
            memset(&m, 0, sizeof(m));
            m.criticalExtensions.choice = 0;
            auto *cap = static_cast<LteRrc_UE_Capability_NB_r13 *>(cv);
            // A shallow copy: m borrows the pointers of cv. The parser makes its own deep copy, m
            // is cleared without freeing, and cv is freed once below.
            m.criticalExtensions.u.ueCapabilityInformation_r13.ue_Capability_r13 = *cap;
            nb_ue_parse_capability(ue, &m);
            memset(&m, 0, sizeof(m));
        }
        if (cv)
            asn1_free_value(asn1_type_lte_rrc_UE_Capability_NB_r13, cv);
    }
    asn1_free_value(asn1_type_lte_rrc_UERadioAccessCapabilityInformation_NB, ri);
    return ret;
}

namespace
{

// Unaligned-PER encoding of @p v wrapped as the OCTET STRING of a
// container. @return the length, or -1
int64_t
encode_inner(const ASN1Type *type, const void *v, ASN1OctetString *into)
{
    // On success the buffer passes to @p into, and the container's asn1_free_contents releases it.
    // On failure @p into is left as it was; an encoding of length 0 is treated as a failure too.
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode2(&buf, type, v, nullptr);
    if (n <= 0) {
        asn1_free(buf);
        return -1;
    }
    into->buf = buf;
    into->len = (uint64_t)n;
    return n;
}

} // namespace

// Builds the two containers the core network keeps, one with the capability and one with the
// paging information, and gives both to the registered sender. Returns -1 when nothing usable is
// stored, an encoding fails or there is no sender.
int
nb_send_ue_radio_capability_info(NbUeCtx *ue)
{
    UECommon *c = &ue->c;
    const auto *m = static_cast<const LteRrc_UECapabilityInformation_NB *>(ue->cap_info);
    if (!m || m->criticalExtensions.choice != 0) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "UE radio capability: nothing stored\n");
        return -1;
    }
    const auto *r13 = &m->criticalExtensions.u.ueCapabilityInformation_r13;
    // UERadioAccessCapabilityInformation-NB around UE-Capability-NB-r13,
    // UERadioPagingInformation-NB around UE-RadioPagingInfo-NB-r13.
    LteRrc_UERadioAccessCapabilityInformation_NB ci;
    memset(&ci, 0, sizeof(ci));
    ci.criticalExtensions.choice = 0;
    ci.criticalExtensions.u.c1.choice = 0;
    LteRrc_UERadioPagingInformation_NB pi;
    memset(&pi, 0, sizeof(pi));
    pi.criticalExtensions.choice = 0;
    pi.criticalExtensions.u.c1.choice = 0;
    uint8_t *cap = nullptr, *paging = nullptr;
    int64_t cap_len = -1, paging_len = -1;
    // The outer message is encoded only when its inner part was, so cap_len stays at -1 otherwise.
    // The paging pair works in the same way.
    if (encode_inner(asn1_type_lte_rrc_UE_Capability_NB_r13, &r13->ue_Capability_r13,
                     &ci.criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation_r13
                              .ue_RadioAccessCapabilityInfo_r13) > 0)
        cap_len = asn1_uper_encode2(&cap, asn1_type_lte_rrc_UERadioAccessCapabilityInformation_NB,
                                    &ci, nullptr);
    if (encode_inner(asn1_type_lte_rrc_UE_RadioPagingInfo_NB_r13, &r13->ue_RadioPagingInfo_r13,
                     &pi.criticalExtensions.u.c1.u.ueRadioPagingInformation_r13
                              .ue_RadioPagingInfo_r13) > 0)
        paging_len = asn1_uper_encode2(&paging, asn1_type_lte_rrc_UERadioPagingInformation_NB,
                                       &pi, nullptr);
    // Frees the inner buffers that encode_inner handed over. If it failed, the structure is still
    // zero there and there is nothing to free.
    asn1_free_contents(asn1_type_lte_rrc_UERadioAccessCapabilityInformation_NB, &ci);
    asn1_free_contents(asn1_type_lte_rrc_UERadioPagingInformation_NB, &pi);
    int ret = -1;
    // The two containers go together: if one could not be encoded, neither is sent.
    if (cap_len <= 0 || paging_len <= 0)
        ue_rrc_log(c, LOG_LEVEL_ERROR, "UE radio capability: ASN1 encode error\n");
    else if (!c->enb || !c->enb->ue_cap_send)
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "UE radio capability: no core-network sender\n");
    else
        ret = c->enb->ue_cap_send(c->enb->ue_cap_send_opaque, c, cap, (int)cap_len, paging,
                                  (int)paging_len);
    // The encodings belong to this function and end here on each path, including those where they
    // were never made. A sender that needs them after its return has to copy them.
    asn1_free(cap);
    asn1_free(paging);
    return ret;
}

// Callable for any UE: the type is tested before the context is converted to an NB-IoT one, and
// other types get -1.
int
nb_ue_decode_capability(UECommon *ue, const uint8_t *data, int len)
{
    if (ue->type != UE_TYPE_NBIOT)
        return -1;
    return nb_ue_set_radio_capability(nb_ue(ue), data, len);
}

// With @p flag zero the destination keeps its own capabilities. Otherwise the stored message is
// duplicated, so that each UE can free its own. @p dst and @p src must differ, because the
// destination's message is freed before the source's is read.
void
nb_ue_copy_caps(NbUeCtx *dst, const NbUeCtx *src, int flag)
{
    if (!flag)
        return;
    if (dst->cap_info)
        asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation_NB, dst->cap_info);
    dst->cap_info = src->cap_info ? asn1_dup_value(asn1_type_lte_rrc_UECapabilityInformation_NB,
                                                   src->cap_info)
                                  : nullptr;
    // These are the values that nb_ue_parse_capability derives, copied so that the message need
    // not be parsed again. A field added there has to be added here as well.
    dst->caps_known = src->caps_known;
    dst->as_release = src->as_release;
    dst->cap_flags = src->cap_flags;
    dst->rohc_max_sessions = src->rohc_max_sessions;
    dst->ue_category = src->ue_category;
    dst->power_class = src->power_class;
    dst->multi_tone = src->multi_tone;
    dst->multi_carrier = src->multi_carrier;
}

/* ---- DL-DCCH ---- */

int
enb_send_dl_dcch_nb(NbUeCtx *ue, const LteRrc_DL_DCCH_Message_NB *msg, int flag1, int flag2)
{
    UECommon *c = &ue->c;
    CellCommon *cell = c->cell_common;
    EnbCtx *enb = c->enb;
    // Counted before the encoding, so a message that is dropped later still appears in the
    // counters.
    rrc_count_msg_dl_dcch_nb(&cell->counters, msg);
    uint8_t *pdu = nullptr;
    int len = rrc_encode_pdu(enb, &pdu, asn1_type_lte_rrc_DL_DCCH_Message_NB, msg);
    ue_rrc_log_msg(c, 0, asn1_type_lte_rrc_DL_DCCH_Message_NB, pdu, len);
    // The hook may replace both the buffer and its length. It runs after the log, which therefore
    // shows the message as it was built, while the bearer gets the result of the hook.
    if (enb->data_hook && enb->data_hook->modify)
        tvk_hook_rrc_tx_alloc(enb->data_hook, cell, c->enb_ue_id, RRC_HOOK_DL_DCCH, &pdu, &len,
                              NB_RRC_HOOK_MAX);
    // Identity 1 is used once security is active, unless the security mode procedure is skipped by
    // configuration; in the other cases the message goes on identity 2.
    const int id = ue->l.security_active && !enb->skip_smc_proc ? 1 : 2;
    Rb *rb = rbs_find_rb(&c->rbs, RB_TYPE_SRB, id);
    int ret = -1;
    if (!rb) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DL DCCH message dropped: no SRB\n");
    } else {
        PacketBuf *p = pdcp_packet_new(pdu, len);
        // Only a result of 1 from the bearer counts as sent. @p flag2 travels with the SDU and
        // tells what its delivery stands for, such as RRC_CONFIRM_RELEASE or RRC_CONFIRM_NAS.
        if (p && rb_send_sdu(rb, p, flag1 != 0, flag2) == 1)
            ret = 0;
        else
            ue_rrc_log(c, LOG_LEVEL_ERROR, "DL DCCH message dropped\n");
    }
    asn1_free(pdu);
    return ret;
}

void
enb_send_rrc_connection_release_nb(NbUeCtx *ue)
{
    // The cast depends on cell_common being the first member of NbCell.
    const NbCell *cell =
            ue->rrc_cell ? ue->rrc_cell : reinterpret_cast<NbCell *>(ue->c.cell_common);
    LteRrc_DL_DCCH_Message_NB msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_NB_RELEASE;
    LteRrc_RRCConnectionRelease_NB *m = &msg.message.u.c1.u.rrcConnectionRelease_r13;
    m->rrc_TransactionIdentifier = 0;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    LteRrc_RRCConnectionRelease_NB_r13_IEs *r =
            &m->criticalExtensions.u.c1.u.rrcConnectionRelease_r13;
    // Reason 3 becomes a suspension in both branches below. Reason 1 becomes load balancing, but
    // only when the message carries no wait time; everything else is sent as the general cause.
    const int reason = ue->l.rel.reason;
    if (cell->rrc_cnx_release_ext_wait_time) {
        r->extendedWaitTime_r13_present = 1;
        r->extendedWaitTime_r13 = cell->rrc_cnx_release_ext_wait_time;
        r->releaseCause_r13 = reason == 3 ? NB_RELEASE_SUSPEND : NB_RELEASE_OTHER;
    } else {
        bool wait = false;
        // The control-plane data wait is considered only when the general wait time is 0. It also
        // needs the bearer of identity 2 and a context at the core network.
        if (cell->rrc_cnx_release_ext_wait_time_cpdata && rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 2) &&
            ue->l.cn_ctx) {
            r->nonCriticalExtension_present = 1;
            r->nonCriticalExtension.extendedWaitTime_CPdata_r14_present = 1;
            r->nonCriticalExtension.extendedWaitTime_CPdata_r14 =
                    cell->rrc_cnx_release_ext_wait_time_cpdata;
            wait = true;
        }
        // An example: reason 1 gives the load-balancing cause, but the same reason with the
        // control-plane wait set above gives NB_RELEASE_OTHER.
        if (reason == 3)
            r->releaseCause_r13 = NB_RELEASE_SUSPEND;
        else if (reason != 1 || wait)
            r->releaseCause_r13 = NB_RELEASE_OTHER;
        else
            r->releaseCause_r13 = NB_RELEASE_LOAD_BALANCING_TAU;
    }
    // The redirection values are the UE's: lent to the message, taken back
    // before it is freed.
    const NbRedirect *rd = ue->redirect;
    // The Rel-14 carrier information only completes the Rel-13 carrier, so it is not sent without
    // it. The extension may already be present because of the wait time; setting the flag again
    // changes nothing.
    if (rd && rd->carrier) {
        r->redirectedCarrierInfo_r13_present = 1;
        r->redirectedCarrierInfo_r13 = *static_cast<const LteRrc_CarrierFreq_NB_r13 *>(rd->carrier);
        if (rd->carrier_v1430) {
            r->nonCriticalExtension_present = 1;
            r->nonCriticalExtension.redirectedCarrierInfo_v1430_present = 1;
            r->nonCriticalExtension.redirectedCarrierInfo_v1430 =
                    *static_cast<const LteRrc_RedirectedCarrierInfo_NB_v1430 *>(rd->carrier_v1430);
        }
    }
    enb_send_dl_dcch_nb(ue, &msg, 0, RRC_CONFIRM_RELEASE);
    // Without these two resets, freeing the message would also free the carrier data that
    // ue->redirect still points to.
    memset(&r->redirectedCarrierInfo_r13, 0, sizeof(r->redirectedCarrierInfo_r13));
    memset(&r->nonCriticalExtension.redirectedCarrierInfo_v1430, 0,
           sizeof(r->nonCriticalExtension.redirectedCarrierInfo_v1430));
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message_NB, &msg);
}

void
nb_send_rrc_connection_release(UECommon *c)
{
    if (c->type == UE_TYPE_NBIOT)
        enb_send_rrc_connection_release_nb(nb_ue(c));
}

// Wraps one NAS PDU for the UE. Returns 0 when the bearer accepted it and -1 when it was dropped.
// A nonzero @p report_delivery marks the SDU so that its delivery is reported.
int
nb_send_dl_information_transfer(NbUeCtx *ue, const uint8_t *nas, int len, uint32_t report_delivery)
{
    UECommon *c = &ue->c;
    nas_log_pdu(c->log, c->enb_ue_id, 0, nas, len);
    LteRrc_DL_DCCH_Message_NB msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_NB_DL_INFO_TRANSFER;
    auto *m = &msg.message.u.c1.u.dlInformationTransfer_r13;
    m->rrc_TransactionIdentifier = 0;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    auto *r = &m->criticalExtensions.u.c1.u.dlInformationTransfer_r13;
    // The message borrows the caller's NAS buffer, which the encoder only reads. That is why this
    // message, unlike the others, is not passed to asn1_free_contents.
    r->dedicatedInfoNAS_r13.buf = const_cast<uint8_t *>(nas);
    // A negative length becomes 0, since the unsigned field would turn it into a huge one.
    r->dedicatedInfoNAS_r13.len = (uint64_t)(len > 0 ? len : 0);
    const int ret = enb_send_dl_dcch_nb(ue, &msg, 0, report_delivery ? RRC_CONFIRM_NAS : 0);
    if (ue->inactivity_ms > 0)
        lte_timer_start(&c->inactivity_timer, c->enb->tti + ue->inactivity_ms);
    return ret;
}

// The transaction taken here supplies the identifier that ue_capability_information later matches
// and frees. Returns -1 when none can be had, and then nothing is sent.
int
enb_send_ue_capability_enquiry_nb(NbUeCtx *ue)
{
    UeRrcTransaction *t = ue_rrc_trans_take(&ue->c, RRC_TRANS_UE_CAP_ENQUIRY);
    if (!t) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "Could not send UE capability enquiry\n");
        return -1;
    }
    LteRrc_DL_DCCH_Message_NB msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_NB_UE_CAP_ENQUIRY;
    LteRrc_UECapabilityEnquiry_NB *m = &msg.message.u.c1.u.ueCapabilityEnquiry_r13;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    enb_send_dl_dcch_nb(ue, &msg, 0, 0);
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message_NB, &msg);
    return 0;
}

// @p flags names the wanted reports: 1 random access, 2 radio link failure, 0x40 neighbour
// relations. The first and the last also need the UE's capability: 0x42 for a UE without
// NB_CAP_ANR_REPORT asks for the failure report alone.
void
enb_send_ue_information_request_nb(NbUeCtx *ue, int flags)
{
    LteRrc_DL_DCCH_Message_NB msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_NB_UE_INFO_REQUEST;
    auto *m = &msg.message.u.c1.u.ueInformationRequest_r16;
    m->rrc_TransactionIdentifier = 0;
    m->criticalExtensions.choice = 0;
    auto *r = &m->criticalExtensions.u.ueInformationRequest_r16;
    r->rach_ReportReq_r16 = (flags & 1) && (ue->cap_flags & NB_CAP_RACH_REPORT) ? 1 : 0;
    r->rlf_ReportReq_r16 = (flags & 2) ? 1 : 0;
    r->anr_ReportReq_r16 = (flags & 0x40) && (ue->cap_flags & NB_CAP_ANR_REPORT) ? 1 : 0;
    enb_send_dl_dcch_nb(ue, &msg, 0, 0);
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message_NB, &msg);
}

/* ---- PDCP COUNT wrap ---- */

void
nb_ue_pdcp_count_wrap(NbUeCtx *ue, Rb *rb)
{
    // A key must not be used again with the same COUNT, so the bearer cannot simply run past the
    // wrap. A real UE is released and gets new keys with its next connection; a test UE is
    // replaced by a new one.
    UECommon *c = &ue->c;
    if (ue->test_ue) {
        ue_rrc_log(c, LOG_LEVEL_INFO, "PDCP count almost wrapping, create a new test UE\n");
        NbCell *cell = reinterpret_cast<NbCell *>(c->cell_common);
        NbUeCtx *fresh = nb_test_ue_alloc(cell);
        // The scheduler's list of test UEs names the new one instead.
        NbSchedState *S = cell->sched;
        // A null scheduler state skips the loop.
        for (int i = 0; S && i < S->n_test_ues; i++)
            if (S->test_ues[i] == ue) {
                if (fresh) {
                    S->test_ues[i] = fresh;
                } else {
                    // No replacement could be made: the last entry fills the gap and the list gets
                    // shorter, so the order of the test UEs is not kept. The break that follows
                    // means that the changed count is not used for another round.
                    S->test_ues[i] = S->test_ues[S->n_test_ues - 1];
                    S->n_test_ues--;
                }
                break;
            }
        // Freed last, when the scheduler's list no longer names it. The caller must not use @p ue
        // after this function returns for a test UE.
        enb_nbue_free(ue);
        return;
    }
    // With a release already running, a second one would gain nothing and could replace its cause.
    if (ue_is_being_removed(c) || lte_timer_is_active(&c->release_timer))
        return;
    ue_rrc_log(c, LOG_LEVEL_INFO, "KeNB key refresh procedure for %cRB%u\n",
               rb->type == RB_TYPE_DRB ? 'D' : 'S', (unsigned)rb->identity);
    if (c->cn_5gc)
        enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK,
                                       NGAP_RN_RELEASE_DUE_TO_NGRAN_GENERATED_REASON);
    else
        enb_trig_connection_release(c, S1AP_CAUSE_GROUP_RADIO_NETWORK, 3);
}

/* ---- RRCConnectionReconfiguration-NB ---- */

namespace
{

// S1AP radio-network cause of a bearer beyond the allowance, and the NGAP one.
constexpr int kCauseErabBeyondAllowance = 41;
constexpr int kCausePduSessionBeyondAllowance = 51;

} // namespace

// Collects what the UE has to be told, in numbered steps: admission, NAS PDUs, DRBs and MAC
// settings. It sends one message, or none when nothing came together. @p t is the open
// transaction, whose identifier the UE's completion will carry.
void
enb_send_rrc_connection_reconfiguration_nb(NbUeCtx *ue, UeRrcTransaction *t, int reason)
{
    UECommon *c = &ue->c;
    NbCell *cell = ue->rrc_cell ? ue->rrc_cell : reinterpret_cast<NbCell *>(c->cell_common);
    const int proc = ue->l.cn_bearer_proc_type;
    // Admission and the final flush apply only to an initial context set-up, on S1 or on NG.
    const bool ics = proc == CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP ||
                     proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP;
    t->reason = reason;

    // 1. Admission by the DRB allowance, in list order; the bearers already
    // carried count first.
    const int allowance = ue->drb_allowance;
    int admitted = 0;
    Erab *e;
    // The UE's bearer list holds E-RABs (EPC) or PDU sessions (5GC).
    auto session_of = [](Erab *x) { return reinterpret_cast<PduSession *>(x); };
    // A session counts as carried as soon as one of its flows has a DRB in this UE's own bearer
    // set. A DRB that belongs to another set, such as that of a different context, does not count.
    auto session_carried = [c](const PduSession *s) {
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (f->drb && f->drb->rbs == &c->rbs)
                return true;
        }
        return false;
    };
    if (ics) {
        // A full pass counts the carried bearers before the second pass admits new ones. With an
        // allowance of 2, one carried and two waiting, the first waiting bearer is admitted and
        // the second fails, wherever the carried one stands in the list.
        list_for_each_entry(e, &c->erab_list, link)
        {
            if (e->type == CN_BEARER_AMF ? session_carried(session_of(e))
                                         : e->drb && e->drb->rbs == &c->rbs)
                admitted++;
        }
        list_for_each_entry(e, &c->erab_list, link)
        {
            if (e->type == CN_BEARER_AMF) {
                PduSession *s = session_of(e);
                // Only sessions still being set up compete for the allowance. Those in another
                // state, and those counted in the first pass, are passed over.
                if (s->state != PDU_SESSION_STATE_SETUP || session_carried(s))
                    continue;
                if (admitted < allowance) {
                    admitted++;
                    continue;
                }
                // Its NAS PDU still goes to the UE below.
                s->state = PDU_SESSION_STATE_FAILED;
                s->failure_cause = kCausePduSessionBeyondAllowance;
                continue;
            }
            if (e->proc_state != ERAB_STATE_SETUP || e->drb)
                continue;
            // An allowance of 0, for a control-plane-only UE, fails every bearer waiting here.
            if (admitted < allowance) {
                admitted++;
                continue;
            }
            e->proc_state = ERAB_STATE_FAILED;
            // Its NAS PDU still goes to the UE below.
            e->release_cause = kCauseErabBeyondAllowance;
        }
    }

    LteRrc_DL_DCCH_Message_NB msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_NB_RECONFIGURATION;
    LteRrc_RRCConnectionReconfiguration_NB *m =
            &msg.message.u.c1.u.rrcConnectionReconfiguration_r13;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    LteRrc_RRCConnectionReconfiguration_NB_r13_IEs *r =
            &m->criticalExtensions.u.c1.u.rrcConnectionReconfiguration_r13;

    // 2. The pending NAS PDUs: a 5GC UE's own first, then the bearers' in
    // list order.
    auto pending_nas = [&](Erab *x, uint8_t ***pdu, int32_t **len) {
        // Gives back the addresses of the pointer and the length, and not their values, so that
        // take can clear them in the session or the E-RAB itself.
        if (x->type == CN_BEARER_AMF) {
            *pdu = &session_of(x)->nas_pdu;
            *len = &session_of(x)->nas_pdu_len;
        } else {
            *pdu = &x->nas_pdu;
            *len = &x->nas_pdu_len;
        }
    };
    // The array is allocated once at its exact size, so the PDUs are counted first. The counting
    // pass and the filling pass must apply the same test, or the array would overflow or the
    // assertion after the loop would fail.
    int n_nas = 0;
    const bool ue_nas = c->cn_5gc && ue->l.ng_pending_nas && ue->l.ng_pending_nas_len > 0;
    n_nas += ue_nas;
    list_for_each_entry(e, &c->erab_list, link)
    {
        uint8_t **pdu;
        int32_t *len;
        pending_nas(e, &pdu, &len);
        n_nas += *pdu && *len > 0;
    }
    if (n_nas) {
        auto *l = &r->dedicatedInfoNASList_r13;
        l->elems = static_cast<ASN1OctetString *>(
                asn1_mallocz(sizeof(ASN1OctetString) * (size_t)n_nas));
        TVK_ASSERT(l->elems);
        l->capacity = (uint64_t)n_nas;
        // Copies the PDU into the message, then frees the original and clears its pointer and
        // length, so that the next reconfiguration does not send it again.
        auto take = [&](uint8_t **pdu, int32_t *len) {
            nas_log_pdu(c->log, c->enb_ue_id, 0, *pdu, *len);
            asn1_set_octet_string_bytes(&l->elems[l->count++], *pdu, (uint64_t)*len);
            tvk_free(*pdu);
            *pdu = nullptr;
            *len = 0;
        };
        if (ue_nas)
            take(&ue->l.ng_pending_nas, &ue->l.ng_pending_nas_len);
        list_for_each_entry(e, &c->erab_list, link)
        {
            uint8_t **pdu;
            int32_t *len;
            pending_nas(e, &pdu, &len);
            if (*pdu && *len > 0)
                take(pdu, len);
        }
        TVK_ASSERT((int)l->count == n_nas);
        r->dedicatedInfoNASList_r13_present = 1;
    }

    // 3. The DRBs added or released.
    LteRrc_RadioResourceConfigDedicated_NB_r13 *rr = &r->radioResourceConfigDedicated_r13;
    // Runs after admission, when the bearers beyond the allowance have already been marked as
    // failed. The part is included only if the builder reports something to add or release.
    if (nb_drb_build_lists(ue, reason, rr))
        r->radioResourceConfigDedicated_r13_present = 1;

    // 4. MAC settings after a set-up or a reestablishment.
    if (reason == RRC_RECONF_INITIAL || reason == RRC_RECONF_REESTABLISHMENT) {
        LteRrc_MAC_MainConfig_NB_r13 mc;
        memset(&mc, 0, sizeof(mc));
        bool any = false;
        // After a first set-up an unset timer needs no word to the UE. After a reestablishment the
        // UE may still hold an earlier setting, so the release is sent explicitly.
        const bool inact = cell->data_inactivity_timer != NB_DATA_INACT_NONE;
        if ((ue->cap_flags & NB_CAP_DATA_INACT_MON) &&
            (reason == RRC_RECONF_REESTABLISHMENT || inact)) {
            mc.dataInactivityTimerConfig_r14_present = 1;
            if (inact) {
                mc.dataInactivityTimerConfig_r14.choice = 1; // setup
                mc.dataInactivityTimerConfig_r14.u.setup.dataInactivityTimer_r14 =
                        (uint32_t)cell->data_inactivity_timer;
            } else {
                mc.dataInactivityTimerConfig_r14.choice = 0; // release
            }
            any = true;
        }
        // The basic release assistance is activated only when the enhanced form is not available
        // on both sides. rai_activated records that the UE has been told.
        if (cell->rai_support && (ue->cap_flags & NB_CAP_RAI) &&
            !(cell->rai_enh_support && (ue->cap_flags & NB_CAP_RAI_ENH))) {
            mc.rai_Activation_r14_present = 1;
            ue->rai_activated = 1;
            any = true;
        }
        // The MAC configuration is sent only if one of the settings above needs it. The time
        // alignment timer is not optional in it, so it goes along each time.
        if (any) {
            mc.timeAlignmentTimerDedicated_r13 = (uint32_t)cell->time_alignment_timer_dedicated;
            r->radioResourceConfigDedicated_r13_present = 1;
            rr->mac_MainConfig_r13_present = 1;
            rr->mac_MainConfig_r13.choice = 0;
            rr->mac_MainConfig_r13.u.explicitValue_r13 = mc;
        }
    }

    // 5. Nothing to say: no message.
    if (!r->dedicatedInfoNASList_r13_present && !r->radioResourceConfigDedicated_r13_present &&
        !r->fullConfig_r13_present && !r->nonCriticalExtension_present &&
        !(reason == RRC_RECONF_REESTABLISHMENT && !list_empty(&c->erab_list))) {
        ue_rrc_transaction_free(c, t);
        t->kind = RRC_TRANS_NONE;
        t->reason = 0;
        asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message_NB, &msg);
        return;
    }
    // 6.
    if (ue->inactivity_ms > 0)
        lte_timer_start(&c->inactivity_timer, c->enb->tti + ue->inactivity_ms);
    enb_send_dl_dcch_nb(ue, &msg, 0, 0);
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message_NB, &msg);
    // The held DL-DCCH messages follow the reconfiguration, so the UE gets its initial context
    // before them.
    if (ics)
        ue_flush_dl_dcch_queue(c, true);
}
