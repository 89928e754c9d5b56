// AS security activation of NR UEs, the continuation after it and the NR
// UE capability enquiry (see the header).
#include "enb/nr_rrc/nr_rrc_security.h"

#include "common/asn1/nr_rrc.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// DL-DCCH-MessageType c1 alternatives sent here.
enum {
    DL_C1_SECURITY_MODE_COMMAND = 4,
    DL_C1_UE_CAPABILITY_ENQUIRY = 6,
};

PdcpEntity *
srb1_pdcp(NrUeCtx *ue)
{
    Rb *rb = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    return rb && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
}

// Null AS security on every bearer and the UE's marks cleared.
void
security_reset(NrUeCtx *ue)
{
    rbs_set_security(&ue->c.rbs, 0, 0, nullptr);
    ue->cipher_algo = 0;
    ue->integ_algo = 0;
    ue->security_active = 0;
}

void
security_failed_release(NrUeCtx *ue)
{
    UECommon *c = &ue->c;
    // A UE without a core-network context is released directly.
    if (!c->cn_5gc ||
        enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK,
                                       NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE) < 0)
        enb_send_rrc_connection_release(c);
}

// The NR FreqBandList of the base station's requested NR bands, encoded as
// a UE-CapabilityRequestFilterNR into @p out. @return false without NR bands
bool
encode_nr_band_filter(NrUeCtx *ue, ASN1OctetString *out)
{
    EnbCtx *enb = ue->c.enb;
    int n = 0;
    for (int i = 0; i < enb->requested_band_count; i++)
        n += enb->requested_bands[i].type == 1;
    if (!n)
        return false;
    NrRrc_UE_CapabilityRequestFilterNR f;
    memset(&f, 0, sizeof(f));
    f.frequencyBandListFilter_present = 1;
    NrRrc_FreqBandList *l = &f.frequencyBandListFilter;
    l->elems = static_cast<NrRrc_FreqBandInformation *>(
            asn1_mallocz(sizeof(NrRrc_FreqBandInformation) * (size_t)n));
    TVK_ASSERT(l->elems);
    for (int i = 0; i < enb->requested_band_count; i++) {
        if (enb->requested_bands[i].type != 1)
            continue;
        NrRrc_FreqBandInformation *e = &l->elems[l->count++];
        e->choice = 1; // bandInformationNR
        e->u.bandInformationNR.bandNR = (uint32_t)enb->requested_bands[i].band;
    }
    l->capacity = l->count;
    uint8_t *buf = nullptr;
    const int len = rrc_encode_pdu(enb, &buf, asn1_type_nr_rrc_UE_CapabilityRequestFilterNR, &f);
    asn1_free_contents(asn1_type_nr_rrc_UE_CapabilityRequestFilterNR, &f);
    if (len <= 0) {
        asn1_free(buf);
        return false;
    }
    out->buf = buf;
    out->len = (uint64_t)len;
    return true;
}

// An Initial Context Setup whose reconfiguration after security had nothing
// to say (no transaction left running) ends at once.
void
finish_ics_without_reconfiguration(NrUeCtx *ue)
{
    if (ue->cn_bearer_proc_type != CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP)
        return;
    for (const UeRrcTransaction &t : ue->c.rrc_trans)
        if (t.kind == RRC_TRANS_RECONFIGURATION)
            return;
    nr_ue_initial_context_setup_done(ue);
}

void
send_first_reconfiguration(NrUeCtx *ue)
{
    enb_send_rrc_reconfiguration(&ue->c, ue->reconf_reason ? (int)ue->reconf_reason
                                                           : (int)RRC_RECONF_INITIAL);
    finish_ics_without_reconfiguration(ue);
}

} // namespace

/* ---- Security mode ---- */

int
enb_send_security_mode_command_nr(NrUeCtx *ue)
{
    UECommon *c = &ue->c;
    if (c->enb->skip_smc_proc) {
        rbs_set_security(&c->rbs, 0, 0, ue->k_gnb);
        ue->cipher_algo = 0;
        ue->integ_algo = 0;
        ue->security_active = 1;
        nr_ue_continue_after_security(ue);
        return 0;
    }
    UeRrcTransaction *t = ue_rrc_trans_take(c, RRC_TRANS_SECURITY_MODE);
    if (!t) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Could not send RRC security mode command\n");
        return -1;
    }
    // No capabilities from the AMF: the null algorithms, whatever the cell
    // allows.
    int cipher, integ;
    if (ue_choose_security_algos(c->cell_common, ue->ue_sec_cap_enc, ue->ue_sec_cap_int, &cipher,
                                 &integ) < 0) {
        // The slot stays taken: the caller releases the UE.
        ue_rrc_log(c, LOG_LEVEL_WARN, "NEA0 or NIA0 usage forbidden\n");
        return -1;
    }
    ue->cipher_algo = (uint8_t)cipher;
    ue->integ_algo = (uint8_t)integ;
    rbs_set_security(&c->rbs, cipher, integ, ue->k_gnb);
    // SRB1 receives unprotected until the SecurityModeComplete is verified.
    if (PdcpEntity *e = srb1_pdcp(ue))
        pdcp_set_security_active(e, 0);

    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_C1_SECURITY_MODE_COMMAND;
    NrRrc_SecurityModeCommand *m = &msg.message.u.c1.u.securityModeCommand;
    m->rrc_TransactionIdentifier = (uint32_t)t->id;
    m->criticalExtensions.choice = 0;
    NrRrc_SecurityAlgorithmConfig *a =
            &m->criticalExtensions.u.securityModeCommand.securityConfigSMC.securityAlgorithmConfig;
    a->cipheringAlgorithm = (uint32_t)cipher;
    a->integrityProtAlgorithm_present = 1;
    a->integrityProtAlgorithm = (uint32_t)integ;
    enb_send_dcch_message_nr(ue, &msg, 1, 0, RRC_CONFIRM_NONE);
    return 0;
}

void
nr_ue_security_mode_complete(NrUeCtx *ue, int mac_ok)
{
    if (!mac_ok) {
        security_reset(ue);
        security_failed_release(ue);
        return;
    }
    if (PdcpEntity *e = srb1_pdcp(ue))
        pdcp_set_security_active(e, 1);
    ue->security_active = 1;
    nr_ue_continue_after_security(ue);
}

void
nr_ue_security_mode_failure(NrUeCtx *ue)
{
    security_reset(ue);
    security_failed_release(ue);
}

/* ---- After security ---- */

void
nr_ue_continue_after_security(NrUeCtx *ue)
{
    if (ue->cap_complete) {
        send_first_reconfiguration(ue);
    } else {
        const int mask = ue->cap_rat_to_request ? (int)ue->cap_rat_to_request : (int)NR_CAP_RAT_NR;
        enb_send_ue_capability_enquiry_nr(ue, mask);
    }
    // The reports the UE announced at connection setup.
    if (ue->ue_info_avail) {
        enb_send_ue_information_request_nr(ue, ue->ue_info_avail);
        ue->ue_info_avail = 0;
    }
}

void
nr_ue_capabilities_received(NrUeCtx *ue)
{
    // Capabilities brought by another path before security: the set-up
    // chain picks them up after the SecurityModeComplete.
    if (!ue->security_active)
        return;
    if (ue->cap_complete) {
        // The NR UE radio capability towards the AMF comes with the NR
        // capability indication, which is not built yet.
        send_first_reconfiguration(ue);
        return;
    }
    if (ue->cap_rat_to_request)
        enb_send_ue_capability_enquiry_nr(ue, ue->cap_rat_to_request);
}

void
nr_ue_initial_context_setup_done(NrUeCtx *ue)
{
    if (ue->cn_bearer_proc_type != CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP)
        return;
    if (enb_send_ngap_initial_context_setup_response_nr(ue) < 0)
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "Initial Context Setup Response could not be sent\n");
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    // The NAS PDUs that waited for the procedure go now.
    ue_flush_dl_dcch_queue(&ue->c, true);
}

/* ---- Capability enquiry ---- */

int
enb_send_ue_capability_enquiry_nr(NrUeCtx *ue, int rat_mask)
{
    UECommon *c = &ue->c;
    // RAT-Type: nr, eutra-nr, eutra, utra-fdd-v1610 (bit n = value n).
    rat_mask &= 0xF;
    if (!rat_mask)
        return -1;
    UeRrcTransaction *t = ue_rrc_trans_take(c, RRC_TRANS_UE_CAP_ENQUIRY);
    if (!t) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Could not send UE capability enquiry\n");
        return -1;
    }
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_C1_UE_CAPABILITY_ENQUIRY;
    NrRrc_UECapabilityEnquiry *m = &msg.message.u.c1.u.ueCapabilityEnquiry;
    m->rrc_TransactionIdentifier = (uint32_t)t->id;
    m->criticalExtensions.choice = 0;
    NrRrc_UE_CapabilityRAT_RequestList *l =
            &m->criticalExtensions.u.ueCapabilityEnquiry.ue_CapabilityRAT_RequestList;
    l->elems = static_cast<NrRrc_UE_CapabilityRAT_Request *>(
            asn1_mallocz(sizeof(NrRrc_UE_CapabilityRAT_Request) * 4));
    TVK_ASSERT(l->elems);
    l->capacity = 4;
    for (int rat = 0; rat < 4; rat++) {
        if (!(rat_mask & (1 << rat)))
            continue;
        NrRrc_UE_CapabilityRAT_Request *r = &l->elems[l->count++];
        r->rat_Type = (uint32_t)rat;
        // The NR band filter goes with nr and eutra-nr. The E-UTRA request
        // filter of the eutra entry and the enquiry extension (common
        // filter, NR-DC request) come with the E-UTRA and MR-DC capability
        // options, which are not built yet.
        if ((rat == 0 || rat == 1) && encode_nr_band_filter(ue, &r->capabilityRequestFilter))
            r->capabilityRequestFilter_present = 1;
    }
    enb_send_dcch_message_nr(ue, &msg, 0, 0, RRC_CONFIRM_NONE);
    asn1_free_contents(asn1_type_nr_rrc_DL_DCCH_Message, &msg);
    return 0;
}
