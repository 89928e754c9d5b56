// The NR HandoverCommand: built by the target from the source's
// configuration (the bearers created in the target context, the
// RRCReconfiguration that moves the UE), and delivered by the source to the
// UE, at once or from the deferred-message timer.
#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_mac/nr_ul_req.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr uint32_t kDlC1Reconfiguration = 0; // DL-DCCH c1 rrcReconfiguration
// nr_ho_command_sent adds this and the DRX delay to the wheel tick. At tick 10000 with a DRX delay
// of 40, the disconnect timer is set to 10540.
constexpr int kDisconnectMs = 500;           // the source stops after the command

void
srb_tx_confirm(void *opaque, int32_t tag)
{
    // Tags of 0 or less are ignored, so only an SRB message sent with a positive tag reaches the
    // RRC confirmation. The opaque pointer must be the NrUeCtx that take_srb registers.
    if (tag > 0)
        ue_rrc_tx_cnf_cb(&static_cast<NrUeCtx *>(opaque)->c, tag);
}

const NrRrc_DRB_ToAddMod *
find_drb(const NrRrc_RadioBearerConfig *rbc, uint32_t id)
{
    // The secondary node's radio bearers are optional, so nr_ho_find_bearer_entry may pass null
    // here. Null simply means that nothing is found.
    if (!rbc)
        return nullptr;
    // A linear scan on the identity. With a duplicate identity the first entry wins, and the
    // pointer stays valid only as long as the caller's decoded configuration.
    for (uint64_t i = 0; i < rbc->drb_ToAddModList.count; i++)
        if (rbc->drb_ToAddModList.elems[i].drb_Identity == id)
            return &rbc->drb_ToAddModList.elems[i];
    return nullptr;
}

const NrRrc_SRB_ToAddMod *
find_srb(const NrRrc_RadioBearerConfig *rbc, uint32_t id)
{
    for (uint64_t i = 0; i < rbc->srb_ToAddModList.count; i++)
        if (rbc->srb_ToAddModList.elems[i].srb_Identity == id)
            return &rbc->srb_ToAddModList.elems[i];
    return nullptr;
}

// The DRB-ToAddMod of a source DRB, in the master's radio bearers or the
// secondary node's.
const NrRrc_DRB_ToAddMod *
nr_ho_find_bearer_entry(const NrRrc_RadioBearerConfig *mcg, const NrRrc_RadioBearerConfig *sn,
                        uint32_t id)
{
    // The master's entry wins if both configurations hold the identity. The result is null when
    // neither does, which take_drb treats as an inconsistent mapping.
    const NrRrc_DRB_ToAddMod *d = find_drb(mcg, id);
    return d ? d : find_drb(sn, id);
}

// One source DRB carried over to the target context @p ue. @return false
// when its mapping is inconsistent
bool
take_drb(NrUeCtx *ue, const NrRrc_RLC_BearerConfig *rlc, const NrRrc_DRB_ToAddMod *d)
{
    // Everything is checked before rb_alloc, so a refusal leaves no half-made DRB behind. DRBs
    // made by earlier calls stay in the context, though, because nothing here undoes them.
    UECommon *c = &ue->c;
    EnbCtx *enb = c->enb;
    const NrCell *cell = ue->cell;
    // Choice 1 of cnAssociation is the SDAP configuration, the form describe_bearers writes at the
    // source. Without it there is no PDU session or flow to attach the DRB to.
    if (!rlc->rlc_Config_present || !rlc->mac_LogicalChannelConfig_present || !d ||
        !d->cnAssociation_present || d->cnAssociation.choice != 1)
        return false;
    const NrRrc_SDAP_Config &sdap = d->cnAssociation.u.sdap_Config;
    // Exactly one QoS flow per DRB is accepted. The upper bound of 63, the largest QoS flow
    // identifier, is needed because the value indexes s->flows directly: 63 passes, 64 is refused.
    if (sdap.mappedQoS_FlowsToAdd.count != 1 || sdap.mappedQoS_FlowsToAdd.elems[0] > 63)
        return false;
    // The target's sessions must exist before this runs. A DRB that names a session unknown to the
    // target context makes the whole command fail.
    PduSession *s = enb_pdu_session_find(c, (int)sdap.pdu_Session);
    if (!s)
        return false;
    QosFlow *f = s->flows[sdap.mappedQoS_FlowsToAdd.elems[0]];
    // A flow the target did not admit, or one already carried: nothing.
    if (!f || f->state != QOS_FLOW_STATE_ADMITTED || f->drb)
        return true;
    // The DRB template comes from the target cell, not from the source. A flow with, say, 5QI 7
    // gets the template for 7 if the cell has one, and otherwise falls back to the one for 5QI 9.
    const NrDrbConfig *dc =
            nr_find_drb_template(cell->drb_config, cell->drb_config_count, f->five_qi);
    if (!dc)
        dc = nr_find_drb_template(cell->drb_config, cell->drb_config_count, 9);
    // The cell configuration must hold a template for 5QI 9 unless each admitted flow's own 5QI
    // has one.
    TVK_ASSERT(dc != NULL);
    DrbFillArgs args;
    nr_drb_fill_args(&args, enb, dc);
    RbParams rbp;
    if (fill_rbp_from_drb_add_nr(&rbp, d, &args, rlc, &c->rbs, false) < 0)
        return false;
    // The flow's QoS is applied after the source's RLC and PDCP values have been read into rbp,
    // and before rb_alloc uses the result. Swapping the steps would build the bearer without it.
    enb_fill_rb_params_from_qos(cell, &rbp, &rbp.pdcp, &rbp.rlc, f);
    Rb *rb = rb_alloc(&c->rbs, &rbp);
    if (!rb)
        return false;
    // This link marks the flow as carried. It makes a second RLC bearer for the same flow a no-op,
    // lets settle_sessions see that the flow has a DRB, and lets drb_kept match the identity.
    f->drb = rb;
    c->cell_common->drb_count++;
    return true;
}

// One source SRB re-created in the target context.
bool
take_srb(NrUeCtx *ue, const NrRrc_RLC_BearerConfig *rlc, const NrRrc_RadioBearerConfig *rbc)
{
    UECommon *c = &ue->c;
    const uint32_t id = rlc->servedRadioBearer.u.srb_Identity;
    // An SRB already present in the target context is left as it is, and this counts as success.
    if (rbs_find_rb(&c->rbs, RB_TYPE_SRB, (int)id))
        return true;
    RbParams rbp;
    if (fill_rbp_from_srb_add_nr(&rbp, find_srb(rbc, id), rlc, &c->rbs, c->enb->rnd) < 0)
        return false;
    // The callbacks are set before rb_alloc takes the parameters. srb_tx_confirm casts its opaque
    // pointer back to NrUeCtx, so a different pointer type here would break it.
    rbp.deliver = enb_recv_dcch_nr;
    rbp.deliver_opaque = ue;
    rbp.srb_ack = srb_tx_confirm;
    return rb_alloc(&c->rbs, &rbp) != nullptr;
}

// Walks the RLC bearers of one cell group, since each of them ties a logical channel to the SRB or
// DRB it serves. It stops at the first failure and leaves the bearers already made in the context.
// With master false the SRBs are skipped, so the secondary group contributes DRBs only.
bool
take_bearers(NrUeCtx *ue, const NrRrc_CellGroupConfig *cg, const NrRrc_RadioBearerConfig *rbc,
             const NrRrc_RadioBearerConfig *sn, bool master)
{
    for (uint64_t i = 0; i < cg->rlc_BearerToAddModList.count; i++) {
        const NrRrc_RLC_BearerConfig *rlc = &cg->rlc_BearerToAddModList.elems[i];
        if (!rlc->servedRadioBearer_present)
            continue;
        // Choice 1 is a DRB identity and choice 0 an SRB identity, as fill_radio_bearers also
        // assumes.
        if (rlc->servedRadioBearer.choice == 1) {
            if (!take_drb(ue, rlc,
                          nr_ho_find_bearer_entry(rbc, sn, rlc->servedRadioBearer.u.drb_Identity)))
                return false;
        } else if (master && !take_srb(ue, rlc, rbc)) {
            return false;
        }
    }
    return true;
}

// Step 2: the sessions that keep every admitted flow on a DRB.
bool
settle_sessions(NrUeCtx *ue)
{
    // The result is false in two cases: an admitted flow has no DRB, or no session has an admitted
    // flow left. With session A having two carried flows and session B none admitted, B becomes
    // FAILED and the result is true, because A alone is enough.
    bool any = false;
    PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        int admitted = 0;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (f->state != QOS_FLOW_STATE_ADMITTED)
                continue;
            // An admitted flow without a DRB means the source described no bearer for it. The
            // handover is then refused as a whole, even if other sessions are in order, and
            // sessions already marked FAILED stay so.
            if (!f->drb)
                return false;
            admitted++;
        }
        if (admitted == 0)
            s->state = PDU_SESSION_STATE_FAILED;
        else
            any = true;
    }
    return any;
}

// The source DRB @p id stays for the UE: it is one of an admitted flow.
bool
drb_kept(NrUeCtx *ue, uint32_t id)
{
    // The comparison relies on the target DRB having the same identity as the source DRB it was
    // built from. It gives the right answer only after take_bearers has linked the flows to their
    // DRBs.
    PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list,
                            link) if (f->drb && f->drb->identity == id &&
                                      f->state == QOS_FLOW_STATE_ADMITTED) return true;
    }
    return false;
}

// Step 3: every SRB and kept DRB re-establishes its PDCP; the other DRBs go.
void
fill_radio_bearers(NrUeCtx *ue, NrRrc_RadioBearerConfig *out, NrRrc_CellGroupConfig *cgc,
                   const NrRrc_CellGroupConfig *src_cg)
{
    // Entries are appended to the lists, so a second call for the secondary cell group extends
    // what the first call wrote. The presence flags are set only when an entry is added, so that
    // an empty list is not encoded as present.
    for (uint64_t i = 0; i < src_cg->rlc_BearerToAddModList.count; i++) {
        const NrRrc_RLC_BearerConfig *rlc = &src_cg->rlc_BearerToAddModList.elems[i];
        if (!rlc->servedRadioBearer_present)
            continue;
        if (rlc->servedRadioBearer.choice == 0) {
            out->srb_ToAddModList_present = 1;
            NrRrc_SRB_ToAddMod *s = nr_asn1_list_add(&out->srb_ToAddModList);
            TVK_ASSERT(s);
            s->srb_Identity = rlc->servedRadioBearer.u.srb_Identity;
            // No PDCP or RLC parameters are repeated for a kept bearer: the UE holds them from the
            // source, and this delta only asks it to re-establish PDCP, which is where the new key
            // takes effect.
            s->reestablishPDCP_present = 1;
            continue;
        }
        const uint32_t id = rlc->servedRadioBearer.u.drb_Identity;
        if (drb_kept(ue, id)) {
            out->drb_ToAddModList_present = 1;
            NrRrc_DRB_ToAddMod *d = nr_asn1_list_add(&out->drb_ToAddModList);
            TVK_ASSERT(d);
            d->drb_Identity = id;
            d->reestablishPDCP_present = 1;
        } else {
            // A dropped DRB is released at both levels, the radio bearer by its DRB identity and
            // the RLC bearer by its logical channel. If DRB 2 on channel 5 lost its flow, 2 goes
            // to drb_ToReleaseList and 5 to rlc_BearerToReleaseList.
            out->drb_ToReleaseList_present = 1;
            uint32_t *r = nr_asn1_list_add(&out->drb_ToReleaseList);
            cgc->rlc_BearerToReleaseList_present = 1;
            uint32_t *l = nr_asn1_list_add(&cgc->rlc_BearerToReleaseList);
            TVK_ASSERT(r && l);
            *r = id;
            *l = rlc->logicalChannelIdentity;
        }
    }
}

// The common failure exit of build_handover_command_nr: it gives the transaction back if one was
// taken, logs, counts a preparation error and returns -1 for the caller to pass on.
int
invalid(NrUeCtx *ue, UeRrcTransaction *t)
{
    if (t)
        ue_rrc_transaction_free(&ue->c, t);
    ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "build_handover_command_nr: invalid content\n");
    cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_PREPARATION_ERRORS);
    return -1;
}

void
deferred_msg_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    uint8_t *cmd = ue->ho_cmd;
    const int len = ue->ho_cmd_len;
    if (!cmd)
        return;
    // The command is detached from the context before it is sent. If a new pending command is
    // stored during the delivery, it then keeps its own buffer, and the free below releases only
    // the old one.
    ue->ho_cmd = nullptr;
    ue->ho_cmd_len = 0;
    // The handover may have ended or been cancelled while the command waited. In another state the
    // command is dropped without being sent, but its buffer is still freed.
    if (ue->ho_state == HO_SOURCE_ONGOING)
        nr_ho_command_to_ue(ue, cmd, len);
    tvk_free(cmd);
}

} // namespace

// Expects a target context whose sessions and flows are already admitted, and source parts as
// enb_decode_handover_preparation_information_nr returns them; src_rb_sn and src_scg may be null.
// On success it returns the length and the caller owns *out. On failure it returns -1 with *out
// null, while bearers already created stay in the context.
int
build_handover_command_nr(NrUeCtx *ue, uint8_t **out, const NrRrc_RRCReconfiguration *src_reconf,
                          const NrRrc_CellGroupConfig *src_mcg,
                          const NrRrc_RadioBearerConfig *src_rb_sn,
                          const NrRrc_CellGroupConfig *src_scg, int key_change, const uint8_t *nas,
                          int nas_len)
{
    UECommon *c = &ue->c;
    *out = nullptr;
    if (!src_reconf || !src_mcg || src_reconf->criticalExtensions.choice != 0)
        return invalid(ue, nullptr);
    const NrRrc_RadioBearerConfig *src_rbc =
            &src_reconf->criticalExtensions.u.rrcReconfiguration.radioBearerConfig;
    // The full configuration (from scratch, with fullConfig) is not built:
    // every handover is a delta on the source's configuration.

    // 1. and 2. The bearers of the target context.
    if (!take_bearers(ue, src_mcg, src_rbc, src_rb_sn, true) ||
        (src_scg && !take_bearers(ue, src_scg, src_rbc, src_rb_sn, false)) || !settle_sessions(ue))
        return invalid(ue, nullptr);

    // 3. The RRCReconfiguration.
    UeRrcTransaction *t = ue_rrc_trans_take(c, RRC_TRANS_RECONFIGURATION);
    // The transaction is taken only after the bearers are settled, so the earlier failures have
    // none to give back. On success it stays open under the identifier that the message carries.
    if (!t)
        return invalid(ue, nullptr);
    t->reason = RRC_RECONF_HANDOVER;
    auto *r = static_cast<NrRrc_RRCReconfiguration *>(
            asn1_new_value(asn1_type_nr_rrc_RRCReconfiguration));
    TVK_ASSERT(r);
    r->rrc_TransactionIdentifier = (uint32_t)t->id;
    r->criticalExtensions.choice = 0;
    NrRrc_RRCReconfiguration_IEs *ies = &r->criticalExtensions.u.rrcReconfiguration;
    // The cell group must exist before fill_radio_bearers, which adds RLC bearer releases to it,
    // and may be encoded only after that.
    NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(ue, 0, NR_CGC_HO, src_mcg);
    TVK_ASSERT(cgc);
    ies->radioBearerConfig_present = 1;
    fill_radio_bearers(ue, &ies->radioBearerConfig, cgc, src_mcg);
    if (src_scg)
        fill_radio_bearers(ue, &ies->radioBearerConfig, cgc, src_scg);

    // The algorithms when they change.
    const auto &ssec = src_rbc->securityConfig;
    // An absent integrity algorithm in the source configuration counts as 0. A source with
    // ciphering 2 and no integrity algorithm thus equals a target with 2 and 0, and no security
    // configuration is sent; a target with 2 and 2 sends both algorithms.
    const bool same = src_rbc->securityConfig_present && ssec.securityAlgorithmConfig_present &&
                      ssec.securityAlgorithmConfig.cipheringAlgorithm == ue->cipher_algo &&
                      (ssec.securityAlgorithmConfig.integrityProtAlgorithm_present
                               ? ssec.securityAlgorithmConfig.integrityProtAlgorithm
                               : 0) == ue->integ_algo;
    if (!same) {
        NrRrc_SecurityConfig &sec = ies->radioBearerConfig.securityConfig;
        ies->radioBearerConfig.securityConfig_present = 1;
        sec.securityAlgorithmConfig_present = 1;
        sec.securityAlgorithmConfig.cipheringAlgorithm = ue->cipher_algo;
        sec.securityAlgorithmConfig.integrityProtAlgorithm_present = 1;
        sec.securityAlgorithmConfig.integrityProtAlgorithm = ue->integ_algo;
    }

    // 5. A source secondary cell group is released.
    NrRrc_RRCReconfiguration_v1530_IEs *x = &ies->nonCriticalExtension;
    ies->nonCriticalExtension_present = 1;
    if (src_scg) {
        // The release sits two extension levels below v1530, and each level needs its own presence
        // flag, or the encoder would leave out all that lies beneath it.
        x->nonCriticalExtension_present = 1;
        x->nonCriticalExtension.nonCriticalExtension_present = 1;
        NrRrc_RRCReconfiguration_v1560_IEs *v = &x->nonCriticalExtension.nonCriticalExtension;
        v->mrdc_SecondaryCellGroupConfig_present = 1;
        v->mrdc_SecondaryCellGroupConfig.choice = 0; // release
    }

    // The common tail: the cell group, the key update.
    x->masterCellGroup_present = 1;
    // From here on the message holds the encoded bytes, so the cell group structure can be freed
    // at once. A failure is kept in ok, and the cleanup further down still runs.
    bool ok = nr_uper_encode_into(&x->masterCellGroup, asn1_type_nr_rrc_CellGroupConfig, cgc);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    x->masterKeyUpdate_present = 1;
    x->masterKeyUpdate.keySetChangeIndicator = key_change ? 1 : 0;
    // The counter has three bits in the message, so only the low bits are kept: 7 stays 7, and 8
    // is sent as 0.
    x->masterKeyUpdate.nextHopChainingCount = ue->ncc & 7;
    if (nas && nas_len > 0) {
        x->masterKeyUpdate.nas_Container_present = 1;
        asn1_set_octet_string_bytes(&x->masterKeyUpdate.nas_Container, nas, (size_t)nas_len);
    }
    // The target's SIB1, when the cell hands it over with the command.
    const NrRrc_BCCH_DL_SCH_Message *bcch = ue->cell->si.sib1_msg;
    // SIB1 is added only if the stored broadcast message really is one, which is c1 choice 1.
    // Testing ok first keeps an earlier encoding failure from being overwritten by a successful
    // SIB1 encoding.
    if (ok && ue->cell->ue_opts.sib1_delivery_during_ho && bcch && bcch->message.choice == 0 &&
        bcch->message.u.c1.choice == 1) {
        x->dedicatedSIB1_Delivery_present = 1;
        ok = nr_uper_encode_into(&x->dedicatedSIB1_Delivery, asn1_type_nr_rrc_SIB1,
                                 &bcch->message.u.c1.u.systemInformationBlockType1);
    }

    // The command around the message.
    auto *hc =
            static_cast<NrRrc_HandoverCommand *>(asn1_new_value(asn1_type_nr_rrc_HandoverCommand));
    TVK_ASSERT(hc);
    hc->criticalExtensions.choice = 0;
    hc->criticalExtensions.u.c1.choice = 0;
    // Encoding is nested: the cell group and SIB1 are octet strings inside the RRCReconfiguration,
    // which is itself an octet string inside the HandoverCommand. The inner parts therefore have
    // to be complete before this call.
    if (ok)
        ok = nr_uper_encode_into(
                &hc->criticalExtensions.u.c1.u.handoverCommand.handoverCommandMessage,
                asn1_type_nr_rrc_RRCReconfiguration, r);
    int64_t n = -1;
    if (ok)
        n = asn1_uper_encode(out, asn1_type_nr_rrc_HandoverCommand, hc);
    asn1_free_value(asn1_type_nr_rrc_HandoverCommand, hc);
    asn1_free_value(asn1_type_nr_rrc_RRCReconfiguration, r);
    // All failures since the transaction was taken end here. n is still -1 if an inner encoding
    // failed, and an empty result counts as a failure too.
    if (n <= 0) {
        asn1_free(*out);
        *out = nullptr;
        return invalid(ue, t);
    }
    return (int)n;
}

/* ---- Delivery at the source ---- */

int
nr_ho_command_to_ue(NrUeCtx *ue, const uint8_t *data, int len)
{
    UECommon *c = &ue->c;
    EnbCtx *enb = c->enb;
    CellCommon *cm = c->cell_common;
    cevent_inc(&cm->counters, CEV_HANDOVER_COMMAND);

    // 1. The container and the message it carries.
    void *v = nullptr, *m = nullptr;
    if (data && len > 0 &&
        asn1_uper_decode(&v, asn1_type_nr_rrc_HandoverCommand, data, (size_t)len, nullptr) >= 0 &&
        v) {
        const auto *hc = static_cast<const NrRrc_HandoverCommand *>(v);
        if (hc->criticalExtensions.choice == 0 && hc->criticalExtensions.u.c1.choice == 0) {
            const ASN1OctetString &o =
                    hc->criticalExtensions.u.c1.u.handoverCommand.handoverCommandMessage;
            // A failed decode can leave a partial value behind. It is freed and m is reset,
            // because a non-null m is the only sign of success tested below.
            if (asn1_uper_decode(&m, asn1_type_nr_rrc_RRCReconfiguration, o.buf, (size_t)o.len,
                                 nullptr) < 0 &&
                m) {
                asn1_free_value(asn1_type_nr_rrc_RRCReconfiguration, m);
                m = nullptr;
            }
        }
    }
    if (v)
        asn1_free_value(asn1_type_nr_rrc_HandoverCommand, v);
    if (!m)
        return nr_ho_command_refused(ue);

    // 2. The bearers stop here (SRB1 carries the command); no more UL.
    nr_ho_command_stop_source(ue);

    // 3. The DL-DCCH message.
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = kDlC1Reconfiguration;
    // This is a shallow copy: the pointers in msg still belong to m. So m is freed only after the
    // send, and msg must not be freed on its own.
    msg.message.u.c1.u.rrcReconfiguration = *static_cast<NrRrc_RRCReconfiguration *>(m);
    enb_send_dcch_message_nr(ue, &msg, 0, 0, RRC_CONFIRM_NONE);
    asn1_free_value(asn1_type_nr_rrc_RRCReconfiguration, m);

    // 4. The overall relocation timer of the kind, and the end of the
    // source's scheduling.
    const int32_t d = ue->ho_type == HO_TYPE_NG   ? enb->ho_timers.ng_t_reloc_overall
                      : ue->ho_type == HO_TYPE_XN ? enb->ho_timers.xn_t_reloc_overall
                                                  : enb->ho_timers.nr_intra_t_reloc_overall;
    nr_ho_command_sent(ue, d);
    return 0;
}

int
nr_ho_command_refused(NrUeCtx *ue)
{
    UECommon *c = &ue->c;
    ue_rrc_log(c, LOG_LEVEL_ERROR, "HandoverCommand: ASN1 decode error\n");
    cevent_inc(&c->cell_common->counters, CEV_HANDOVER_COMMAND_DROPS);
    // The cancel is sent only while this UE is the source of a running handover; in other states
    // the drop is just counted and logged.
    if (ue->ho_state == HO_SOURCE_ONGOING)
        enb_handover_cancel_nr(ue, HO_CANCEL_OTHER);
    return -1;
}

void
nr_ho_command_stop_source(NrUeCtx *ue)
{
    UECommon *c = &ue->c;
    rbs_reestablish(&c->rbs, false, RB_STATE_SUSPENDED | RB_STATE_RX_DROP, 3);
    // A UE in dual connectivity has a second context with bearers of its own, which have to be
    // stopped along with the master's.
    if (NrUeCtx *scg = nr_mrdc_scg(ue))
        rbs_reestablish(&scg->c.rbs, false, RB_STATE_SUSPENDED | RB_STATE_RX_DROP, 3);
    nr_ue_set_ul_sched_state(ue, 0, 254);
}

void
nr_ho_command_sent(NrUeCtx *ue, int32_t overall_ms)
{
    UECommon *c = &ue->c;
    EnbCtx *enb = c->enb;
    // A configured inactivity timer starts anew from the current tick, so the time spent preparing
    // the handover does not count against the UE. A value of 0 or less leaves the timer alone.
    if (ue->inactivity_timer > 0)
        lte_timer_start(&c->inactivity_timer, enb->wheel.tick + ue->inactivity_timer);
    nr_ue_ho_start_reloc_timer(ue, HO_PHASE_EXECUTION, overall_ms);
    lte_timer_start(&ue->disconnect_timer,
                    enb->wheel.tick + kDisconnectMs + drx_get_active_delay(c));
}

int
nr_ue_set_pending_ho_command(NrUeCtx *ue, const uint8_t *data, int len)
{
    // The copy is made before the old command is released, so a failed allocation returns -1 and
    // leaves the earlier pending command in place. On success the new command replaces one that
    // has not been sent yet, and the caller keeps its own buffer.
    uint8_t *b = static_cast<uint8_t *>(tvk_malloc((size_t)len));
    if (!b)
        return -1;
    memcpy(b, data, (size_t)len);
    tvk_free(ue->ho_cmd);
    ue->ho_cmd = b;
    ue->ho_cmd_len = len;
    // A null wheel marks a timer that was never initialised, so the callback is bound once and
    // later commands only restart the timer.
    if (!ue->deferred_msg_timer.wheel)
        lte_timer_init(&ue->c.enb->wheel, &ue->deferred_msg_timer, deferred_msg_cb, ue);
    // The expiry is the current tick, so there is no added wait: the command goes out from the
    // timer callback instead of from inside the caller.
    lte_timer_start(&ue->deferred_msg_timer, ue->c.enb->wheel.tick);
    return 0;
}
