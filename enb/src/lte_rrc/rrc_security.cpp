// AS security activation (SecurityModeCommand, its complete and failure),
// the continuation after security, the UE capability enquiry of the set-up
// chain and of the remote API, and the arrival of UE capability information.
#include "enb/lte_rrc/rrc_security.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/json_field.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_rrc/nr_rrc_security.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// DL-DCCH-MessageType c1 alternatives sent here.
enum {
    // These numbers are indexes into the c1 CHOICE of DL-DCCH-MessageType. They select both the
    // union member that is filled and the alternative that is encoded, so they must match the
    // ASN.1 order.
    DL_DCCH_C1_SECURITY_MODE_COMMAND = 6,
    DL_DCCH_C1_UE_CAPABILITY_ENQUIRY = 7,
};

// The SRB1 PDCP entity of a UE, or null.
PdcpEntity *
srb1_pdcp(UECommon *ue)
{
    Rb *rb = rbs_find_rb(&ue->rbs, RB_TYPE_SRB, 1);
    // The bearer can exist without a PDCP entity, so both levels are tested. Callers must handle
    // null: the command sender skips its PDCP step, and the complete handler treats null as a
    // failed check.
    if (rb && rb->pdcp.entity)
        return rb->pdcp.entity->entity;
    return nullptr;
}

// Null AS security on every bearer and the UE's marks cleared.
void
security_reset(LteUeCtx *ue)
{
    // Algorithm 0 is the null algorithm in both directions of protection, so no key is passed. The
    // UE's own fields are cleared along with the bearers so that the two do not disagree about
    // what is in use.
    rbs_set_security(&ue->c.rbs, 0, 0, nullptr);
    ue->cipher_algo = 0;
    ue->integ_algo = 0;
    ue->security_active = 0;
}

// Release after a failed security activation.
void
security_failed_release(UECommon *ue)
{
    // The core network decides the signalling path, not the radio type: an LTE UE may be attached
    // to a 5GC, and enb_trig_connection_release asserts that cn_5gc is clear.
    if (ue->cn_5gc)
        enb_trig_connection_release_nr(ue, NGAP_CAUSE_RADIO_NETWORK,
                                       NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
    else
        enb_trig_connection_release(ue, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                    S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
}

// The PCell of an LTE UE.
LteCell *
pcell_of(UECommon *ue)
{
    // The cast holds only when cell_common is the head of an LteCell, so callers must have settled
    // the kind of cell first.
    return reinterpret_cast<LteCell *>(ue->cell_common);
}

// Tells whether a requested band of the given type is configured. Callers here pass 0 for E-UTRA
// and 1 for NR, the same value encode_nr_freq_band_list filters on.
bool
enb_bands_hold(const EnbCtx *enb, int type)
{
    for (int i = 0; i < enb->requested_band_count; i++)
        if (enb->requested_bands[i].type == type)
            return true;
    return false;
}

// Encodes a value of the NR RRC into a new octet string (asn1_malloc).
bool
encode_into(EnbCtx *enb, ASN1OctetString *out, const ASN1Type *type, const void *v)
{
    // The encoded buffer passes to the octet string. In fill_enquiry that string sits inside the
    // outgoing message, so it is released when the sender frees the message contents. Callers set
    // the matching presence flag only on a true result.
    uint8_t *buf = nullptr;
    const int n = rrc_encode_pdu(enb, &buf, type, v);
    out->buf = buf;
    out->len = (uint64_t)n;
    return n >= 0;
}

// The NR FreqBandList of the base station's requested NR bands.
bool
encode_nr_freq_band_list(EnbCtx *enb, ASN1OctetString *out)
{
    NrRrc_FreqBandList l;
    memset(&l, 0, sizeof(l));
    int n = 0;
    // A first pass counts the NR bands so that the array can be allocated once at its exact size.
    // With bands of types 0, 1, 1 the count is 2.
    for (int i = 0; i < enb->requested_band_count; i++)
        if (enb->requested_bands[i].type == 1)
            n++;
    // Without an NR band there is nothing to ask for. Returning false before the allocation makes
    // the caller leave the optional field out instead of sending an empty list.
    if (!n)
        return false;
    l.elems = static_cast<NrRrc_FreqBandInformation *>(
            asn1_mallocz(sizeof(NrRrc_FreqBandInformation) * (size_t)n));
    for (int i = 0; i < enb->requested_band_count; i++) {
        if (enb->requested_bands[i].type != 1)
            continue;
        // The list's own count is the write index, so skipped E-UTRA bands leave no gaps in the
        // array.
        NrRrc_FreqBandInformation *e = &l.elems[l.count++];
        e->choice = 1; // bandInformationNR
        e->u.bandInformationNR.bandNR = (uint32_t)enb->requested_bands[i].band;
    }
    l.capacity = l.count;
    const bool ok = encode_into(enb, out, asn1_type_nr_rrc_FreqBandList, &l);
    // The list head is on the stack, hence only its contents are freed. The encoded copy in the
    // output string does not depend on them.
    asn1_free_contents(asn1_type_nr_rrc_FreqBandList, &l);
    return ok;
}

// The RAT mask of an LTE UE's enquiry (RAT-Type bits).
uint8_t
enquiry_rat_mask(LteUeCtx *ue, int for_setup)
{
    // Chooses which RATs to ask for. A remote API enquiry uses the cell's configured types, or
    // E-UTRA alone when none are set. A set-up enquiry uses the RATs still pending from an earlier
    // round, else the configured types with E-UTRA always added.
    const LteCell *cell = pcell_of(&ue->c);
    const uint8_t configured = cell->ueo.ue_cap_rat_types;
    if (!for_setup)
        return configured ? configured : (uint8_t)(1u << UE_RAT_EUTRA);
    uint8_t mask = ue->cap_pending_mask ? ue->cap_pending_mask
                                        : (uint8_t)(configured | (1u << UE_RAT_EUTRA));
    // Asking for several RATs at once can produce a very large answer, so this needs the cell
    // option, uplink RRC segmentation in the cell and a sign that the UE supports it. Otherwise
    // the RATs are fetched over successive enquiries.
    if (cell->ueo.single_ue_cap_enquiry && cell->ueo.rrc_ul_segmentation_support &&
        (ue->ul_rrc_seg || ue->c.eutra_caps.ul_rrc_seg_r16)) {
        // One enquiry asks for every RAT the UE may be configured with.
        EnbCtx *enb = ue->c.enb;
        const bool eutra_bands = enb_bands_hold(enb, 0), nr_bands = enb_bands_hold(enb, 1);
        // Both NR and EUTRA-NR are added when the UE may use NR as a secondary and bands of both
        // kinds exist. Failing that, NR alone is added, provided NR bands exist and the 5GS
        // restriction does not apply.
        if (ue->nr_sec_present && eutra_bands && nr_bands)
            mask |= (uint8_t)((1u << UE_RAT_NR) | (1u << UE_RAT_EUTRA_NR));
        else if (!ue->nr_restricted_5gs && nr_bands)
            mask |= (uint8_t)(1u << UE_RAT_NR);
    }
    return mask;
}

// Fills the UECapabilityEnquiry-r8 IEs with their extensions for @p mask.
void
fill_enquiry(LteUeCtx *ue, LteRrc_UECapabilityEnquiry_r8_IEs *r8, uint8_t mask)
{
    EnbCtx *enb = ue->c.enb;
    const LteCell *cell = pcell_of(&ue->c);
    const LteCellUeOptions &o = cell->ueo;
    const LteUeCapEnquiry &q = o.cap_enquiry;
    const UeEutraCaps &caps = ue->c.eutra_caps;

    // The mask is turned into a list of RAT-Type values in ascending order. A mask with bits 0 and
    // 5 set, 0x21, gives the two elements 0 and 5.
    LteRrc_UE_CapabilityRequest *req = &r8->ue_CapabilityRequest;
    int n = 0;
    for (int r = 0; r <= UE_RAT_EUTRA_NR; r++)
        if (mask & (1u << r))
            n++;
    // At least one element is allocated, so an empty mask does not lead to a zero-sized request;
    // count still stays 0.
    req->elems = static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)(n ? n : 1)));
    for (int r = 0; r <= UE_RAT_EUTRA_NR; r++)
        if (mask & (1u << r))
            req->elems[req->count++] = (uint32_t)r;
    req->capacity = req->count;

    // The extensions are nested by value, so these pointers are valid before any presence flag is
    // set. The caller has zeroed the whole message, and an extension is encoded only if the flags
    // on the path to it are set at the end.
    LteRrc_UECapabilityEnquiry_v8a0_IEs *v8a0 = &r8->nonCriticalExtension;
    LteRrc_UECapabilityEnquiry_v1180_IEs *v1180 = &v8a0->nonCriticalExtension;
    LteRrc_UECapabilityEnquiry_v1310_IEs *v1310 = &v1180->nonCriticalExtension;
    LteRrc_UECapabilityEnquiry_v1430_IEs *v1430 = &v1310->nonCriticalExtension;
    LteRrc_UECapabilityEnquiry_v1510_IEs *v1510 = &v1430->nonCriticalExtension;
    LteRrc_UECapabilityEnquiry_v1530_IEs *v1530 = &v1510->nonCriticalExtension;
    LteRrc_UECapabilityEnquiry_v1550_IEs *v1550 = &v1530->nonCriticalExtension;
    LteRrc_UECapabilityEnquiry_v1560_IEs *v1560 = &v1550->nonCriticalExtension;
    LteRrc_UECapabilityEnquiry_v1610_IEs *v1610 = &v1560->nonCriticalExtension;
    // Extension levels: 1 v1180, 2 v1310, 3 v1430, 4 v1510, 5 v1530, 6 v1550,
    // 7 v1560, 8 v1610.
    int level = 0;
    // Keeps the highest extension level used, whatever the order of the calls: raise(5) followed
    // by raise(4) leaves 5. Lower extensions without fields of their own must still be marked
    // present, since each one contains the next. A new field therefore needs both its own flag and
    // a raise to its level.
    auto raise = [&level](int l) {
        if (l > level)
            level = l;
    };

    if (o.rrc_ul_segmentation_support) {
        v1610->rrc_SegAllowed_r16_present = 1;
        v1610->rrc_SegAllowed_r16 = 0; // enabled
        raise(8);
    }
    const bool eutra = mask & (1u << UE_RAT_EUTRA);
    const bool nr = mask & (1u << UE_RAT_NR);
    const bool eutra_nr = mask & (1u << UE_RAT_EUTRA_NR);
    if (eutra) {
        // A band list set for the cell replaces the base station's list as a whole; the two are
        // not merged. The count on the next line must come from the same source as the pointer.
        const uint16_t *bands = q.band_count ? q.bands : enb->eutra_bands;
        const int nb = q.band_count ? q.band_count : enb->eutra_band_count;
        if (nb > 0) {
            auto &l = v1180->requestedFrequencyBands_r11;
            l.elems = static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)nb));
            for (int i = 0; i < nb; i++)
                l.elems[i] = bands[i];
            l.count = l.capacity = (uint64_t)nb;
            v1180->requestedFrequencyBands_r11_present = 1;
            raise(1);
        }
        // The cell and the base station can each switch this request on, and neither can switch
        // off what the other has set.
        if (q.request_reduced_format || enb->request_reduced_format) {
            v1310->requestReducedFormat_r13_present = 1;
            raise(2);
        }
        if (q.request_skip_fallback_comb || enb->request_skip_fallback_comb) {
            v1310->requestSkipFallbackComb_r13_present = 1;
            raise(2);
        }
        // A negative cell value defers to the base station's setting, while 0 or more overrides
        // it. The field can carry 2 to 32, so a cell value of 0 or 1 leaves the limit out even if
        // the base station has 5 configured.
        const int max_dl = q.requested_eutra_max_ccs_dl >= 0 ? q.requested_eutra_max_ccs_dl
                                                             : enb->requested_max_ccs;
        if (max_dl >= 2 && max_dl <= 32) {
            v1310->requestedMaxCCsDL_r13_present = 1;
            v1310->requestedMaxCCsDL_r13 = (uint32_t)max_dl;
            raise(2);
        }
        // The uplink limit follows the same choice and range as the downlink one, but shares only
        // the base station default with it: a cell may set one and inherit the other.
        const int max_ul = q.requested_eutra_max_ccs_ul >= 0 ? q.requested_eutra_max_ccs_ul
                                                             : enb->requested_max_ccs;
        if (max_ul >= 2 && max_ul <= 32) {
            v1310->requestedMaxCCsUL_r13_present = 1;
            v1310->requestedMaxCCsUL_r13 = (uint32_t)max_ul;
            raise(2);
        }
        if (q.request_eutra_reduced_int_non_cont_comb) {
            v1310->requestReducedIntNonContComb_r13_present = 1;
            raise(2);
        }
        if (q.diff_fallback_count > 0) {
            auto &l = v1430->requestDiffFallbackCombList_r14;
            l.elems = static_cast<LteRrc_BandCombination_r14 *>(asn1_mallocz(
                    sizeof(LteRrc_BandCombination_r14) * (size_t)q.diff_fallback_count));
            for (int i = 0; i < q.diff_fallback_count; i++) {
                // Combinations are stored in a flat array with 64 slots apiece, so entry k of
                // combination i is at i * 64 + k. The loop stops at 64 to keep one combination
                // from reading into the next.
                const int m = q.diff_fallback_len[i];
                LteRrc_BandCombination_r14 *bc = &l.elems[i];
                bc->elems = static_cast<LteRrc_BandIndication_r14 *>(
                        asn1_mallocz(sizeof(LteRrc_BandIndication_r14) * (size_t)(m > 0 ? m : 1)));
                for (int k = 0; k < m && k < 64; k++) {
                    // One word packs a band: bits 0-15 hold the band number, bits 16-23 the
                    // downlink bandwidth class, and bits 24-31 the uplink class plus one, with 0
                    // for no uplink. For example 0x02010007 is band 7, downlink class 1 and uplink
                    // class 1.
                    const uint32_t e = q.diff_fallback_comb[i * 64 + k];
                    LteRrc_BandIndication_r14 *b = &bc->elems[bc->count++];
                    b->bandEUTRA_r14 = e & 0xFFFF;
                    b->ca_BandwidthClassDL_r14 = (e >> 16) & 0xFF;
                    if (e >> 24) {
                        b->ca_BandwidthClassUL_r14_present = 1;
                        b->ca_BandwidthClassUL_r14 = (e >> 24) - 1;
                    }
                }
                // The capacity is taken from the entries written, not from the configured length,
                // which may exceed the 64 slots.
                bc->capacity = bc->count;
            }
            l.count = l.capacity = (uint64_t)q.diff_fallback_count;
            v1430->requestDiffFallbackCombList_r14_present = 1;
            raise(3);
        }
        if (q.request_stti_spt_cap) {
            v1530->requestSTTI_SPT_Capability_r15_present = 1;
            raise(5);
        }
    }
    if (nr || eutra_nr) {
        // When NR itself is asked for, the NR filter is sent even if it has no option inside. When
        // only EUTRA-NR is asked for, it is sent only if SRS switching or uplink Tx switching
        // calls for it.
        const bool filter_nr = nr || o.srs_switching_time_request || o.uplink_tx_switch_request;
        const bool common = nr ? (o.mr_dc_request_nr_dc || o.uplink_tx_switch_request)
                               : o.uplink_tx_switch_request;
        if (filter_nr) {
            NrRrc_UE_CapabilityRequestFilterNR f;
            memset(&f, 0, sizeof(f));
            if (o.srs_switching_time_request) {
                f.nonCriticalExtension_present = 1;
                f.nonCriticalExtension.srs_SwitchingTimeRequest_present = 1;
            }
            // The filter is an NR RRC type carried as an octet string in the LTE message, so it is
            // encoded separately first. If that fails, the enquiry still goes out, without this
            // filter.
            if (encode_into(enb, &v1550->requestedCapabilityNR_r15,
                            asn1_type_nr_rrc_UE_CapabilityRequestFilterNR, &f)) {
                v1550->requestedCapabilityNR_r15_present = 1;
                raise(6);
            }
        }
        if (common) {
            NrRrc_UE_CapabilityRequestFilterCommon f;
            memset(&f, 0, sizeof(f));
            // The NR-DC request is tied to the NR RAT, so an enquiry for EUTRA-NR alone can reach
            // this block through uplink Tx switching without setting it.
            if (nr && o.mr_dc_request_nr_dc) {
                f.mrdc_Request_present = 1;
                f.mrdc_Request.includeNR_DC_present = 1;
            }
            if (o.uplink_tx_switch_request)
                f.uplinkTxSwitchRequest_r16_present = 1;
            if (encode_into(enb, &v1560->requestedCapabilityCommon_r15,
                            asn1_type_nr_rrc_UE_CapabilityRequestFilterCommon, &f)) {
                v1560->requestedCapabilityCommon_r15_present = 1;
                raise(7);
            }
        }
        // Limits the request to EN-DC when NR can serve this UE only as a secondary: it supports
        // EN-DC, and it either lacks standalone NR or is restricted from 5GS.
        if (ue->nr_sec_present && caps.en_dc_r15 && (!caps.sa_nr_r15 || ue->nr_restricted_5gs)) {
            v1530->eutra_nr_only_r15_present = 1;
            raise(5);
        }
    }
    if (eutra || nr || eutra_nr) {
        // Before the E-UTRA capabilities have arrived, the NR support of the UE is unknown, so the
        // NR bands are sent anyway. Afterwards they are sent only if EN-DC or standalone NR is
        // both supported and allowed. The encoder comes last in the condition, so nothing is
        // allocated when the list is not wanted.
        const bool received = ue->cap_rat_mask & (1u << UE_RAT_EUTRA);
        if ((!received || (caps.en_dc_r15 && ue->nr_sec_present) ||
             (caps.sa_nr_r15 && !ue->nr_restricted_5gs)) &&
            encode_nr_freq_band_list(enb, &v1510->requestedFreqBandsNR_MRDC_r15)) {
            v1510->requestedFreqBandsNR_MRDC_r15_present = 1;
            raise(4);
        }
    }

    // Every nonCriticalExtension up to the highest level used.
    uint32_t *chain[] = {&r8->nonCriticalExtension_present,    &v8a0->nonCriticalExtension_present,
                         &v1180->nonCriticalExtension_present, &v1310->nonCriticalExtension_present,
                         &v1430->nonCriticalExtension_present, &v1510->nonCriticalExtension_present,
                         &v1530->nonCriticalExtension_present, &v1550->nonCriticalExtension_present,
                         &v1560->nonCriticalExtension_present};
    // Level l lives in the l-th extension: r8 -> v8a0 -> v1180 (1) ... v1610 (8).
    for (int i = 0; i <= level && i < (int)(sizeof(chain) / sizeof(chain[0])) && level > 0; i++)
        *chain[i] = 1;
}

} // namespace

/* ---- Algorithms ---- */

int
first_band_in_mask(const uint8_t *bands, int count, uint16_t mask, int null_allowed)
{
    // The preference order decides, not the mask order. Algorithm a is tested at bit 16 - a, so
    // algorithm 1 is bit 15 and algorithm 2 is bit 14. With preferences 2, 1 and mask 0x8000,
    // algorithm 2 is skipped and 1 is returned. A listed 0 never matches; the null algorithm comes
    // only from the fallback below.
    for (int i = 0; i < count; i++) {
        const int a = bands[i];
        if (a >= 1 && a <= 15 && (mask & (1u << (16 - a))))
            return a;
    }
    return null_allowed ? 0 : -1;
}

// Picks ciphering and integrity independently, each from the cell's preferences and the UE's mask.
// A result of -1 can leave -1 in either output, so callers must test the return value before
// storing the algorithms in unsigned fields.
int
ue_choose_security_algos(const CellCommon *cell, uint16_t enc_mask, uint16_t int_mask, int *cipher,
                         int *integ)
{
    *cipher = *integ = 0;
    if (!enc_mask && !int_mask)
        return 0;
    *cipher = first_band_in_mask(cell->cipher_algo_pref, cell->cipher_algo_count, enc_mask,
                                 cell->cipher_algo_null_allowed);
    *integ = first_band_in_mask(cell->integ_algo_pref, cell->integ_algo_count, int_mask,
                                cell->integ_algo_null_allowed);
    return *cipher < 0 || *integ < 0 ? -1 : 0;
}

/* ---- Security mode ---- */

int
enb_send_security_mode_command(UECommon *c)
{
    if (c->type == UE_TYPE_NR)
        return enb_send_security_mode_command_nr(nr_ue(c));
    // An NB-IoT UE carries the LTE view of its context.
    TVK_ASSERT(c->type == UE_TYPE_LTE || c->type == UE_TYPE_NBIOT);
    LteUeCtx *ue = lte_ue(c);
    // With the procedure switched off no message is exchanged: the bearers get the null
    // algorithms, security counts as active at once and the set-up chain goes on from here, as it
    // would after a verified complete.
    if (c->enb->skip_smc_proc) {
        rbs_set_security(&c->rbs, 0, 0, ue->k_enb);
        ue->cipher_algo = 0;
        ue->integ_algo = 0;
        ue->security_active = 1;
        ue_continue_after_security(c);
        return 0;
    }
    // The slot supplies the transaction identifier that the UE echoes in its answer; both answer
    // handlers look it up under the same kind.
    UeRrcTransaction *t = ue_rrc_trans_take(c, RRC_TRANS_SECURITY_MODE);
    if (!t) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Could not send RRC security mode command\n");
        return -1;
    }
    int cipher, integ;
    if (ue_choose_security_algos(c->cell_common, ue->sec_caps_eea, ue->sec_caps_eia, &cipher,
                                 &integ) < 0) {
        // The slot stays taken: the caller releases the UE.
        ue_rrc_log(c, LOG_LEVEL_WARN, "EEA0 or EIA0 usage forbidden\n");
        return -1;
    }
    ue->cipher_algo = (uint8_t)cipher;
    ue->integ_algo = (uint8_t)integ;
    // LTE integrity-protects the SecurityModeCommand with the algorithm it announces, so the
    // bearers need the key and algorithms before the message is sent.
    rbs_set_security(&c->rbs, cipher, integ, ue->k_enb);
    // SRB1 receives unprotected until the SecurityModeComplete is verified.
    if (PdcpEntity *e = srb1_pdcp(c))
        pdcp_set_security_active(e, 0);

    LteRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_C1_SECURITY_MODE_COMMAND;
    LteRrc_SecurityModeCommand *m = &msg.message.u.c1.u.securityModeCommand;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0; // securityModeCommand-r8
    LteRrc_SecurityAlgorithmConfig *a = &m->criticalExtensions.u.c1.u.securityModeCommand_r8
                                                 .securityConfigSMC.securityAlgorithmConfig;
    a->cipheringAlgorithm = (uint32_t)cipher;
    a->integrityProtAlgorithm = (uint32_t)integ;
    if (c->type == UE_TYPE_NBIOT) {
        LteRrc_DL_DCCH_Message_NB nb;
        memset(&nb, 0, sizeof(nb));
        nb.message.choice = 0;
        nb.message.u.c1.choice = 3; // securityModeCommand-r13
        // The NB-IoT message reuses the LTE SecurityModeCommand type, so the command built above
        // is copied unchanged into the NB-IoT envelope, which has its own choice numbering.
        nb.message.u.c1.u.securityModeCommand_r13 = *m;
        enb_send_dl_dcch_nb(nb_ue(c), &nb, 1, 0);
        return 0;
    }
    enb_send_dl_dcch(c, &msg, 1, 0, RRC_CONFIRM_NONE);
    return 0;
}

// Ends the security procedure on the UE's positive answer. The raw PDU is needed besides the
// decoded message, because the integrity check runs over the received bytes. Security is marked
// active and the set-up chain resumed only after that check.
void
enb_recv_security_mode_complete(UECommon *c, const LteRrc_UL_DCCH_Message *msg, const uint8_t *raw,
                                int raw_len)
{
    const LteRrc_SecurityModeComplete *m = &msg->message.u.c1.u.securityModeComplete;
    UeRrcTransaction *t =
            ue_rrc_trans_match(c, RRC_TRANS_SECURITY_MODE, (int)m->rrc_TransactionIdentifier);
    if (!t)
        return;
    // The answer uses up its transaction before the content is examined, so the slot is given back
    // on the failure paths too.
    ue_rrc_transaction_free(c, t);
    if (m->criticalExtensions.choice != 0)
        return;
    LteUeCtx *ue = lte_ue(c);
    PdcpEntity *e = srb1_pdcp(c);
    // The MAC-I covers the PDCP header and the message; it sits right behind
    // the raw PDU. A message that did not come straight from PDCP (a
    // reassembled one) has no MAC-I to check.
    const bool valid = e && raw && raw_len > 0 && pdcp_srb_integrity_check(e, raw, raw_len) == 1;
    if (!valid) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Security mode complete: integrity check failed\n");
        security_reset(ue);
        security_failed_release(c);
        return;
    }
    // Receive protection is switched on before the chain resumes, because the continuation sends
    // requests whose answers already arrive protected on SRB1.
    pdcp_set_security_active(e, 1);
    ue->security_active = 1;
    ue_continue_after_security(c);
}

// Undoes the algorithms and keys that were put on the bearers when the command was sent, then
// releases the UE. The reset comes first so that the release does not run with protection the UE
// has refused.
void
enb_recv_security_mode_failure(UECommon *c, const LteRrc_UL_DCCH_Message *msg)
{
    const LteRrc_SecurityModeFailure *m = &msg->message.u.c1.u.securityModeFailure;
    UeRrcTransaction *t =
            ue_rrc_trans_match(c, RRC_TRANS_SECURITY_MODE, (int)m->rrc_TransactionIdentifier);
    if (!t)
        return;
    ue_rrc_transaction_free(c, t);
    security_reset(lte_ue(c));
    security_failed_release(c);
}

// Resumes the set-up chain by RAT. Where the capabilities are already known the pending
// reconfiguration goes out directly; otherwise they are fetched first, and on LTE their arrival
// triggers the reconfiguration.
void
ue_continue_after_security(UECommon *c)
{
    if (c->type == UE_TYPE_NR) {
        nr_ue_continue_after_security(nr_ue(c));
        return;
    }
    if (c->type == UE_TYPE_NBIOT) {
        NbUeCtx *nue = nb_ue(c);
        if (nue->cap_info)
            ue_resend_rrc_reconfiguration(c);
        else
            enb_send_ue_capability_enquiry_nb(nue);
        // The reports announced at connection set-up.
        if (nue->ue_info_flags) {
            enb_send_ue_information_request_nb(nue, nue->ue_info_flags);
            nue->ue_info_flags = 0;
        }
        return;
    }
    LteUeCtx *ue = lte_ue(c);
    if (ue->cap_complete)
        ue_resend_rrc_reconfiguration(c);
    else
        enb_send_ue_capability_enquiry(c, 1);
    // The UE information the UE announced at connection set-up.
    if (ue->ue_info_avail) {
        // Clearing the flags after the request keeps a later pass through this function, such as a
        // second security activation, from asking for the same reports again.
        enb_send_ue_information_request(c, ue->ue_info_avail);
        ue->ue_info_avail = 0;
    }
}

/* ---- Capability enquiry ---- */

int
enb_send_ue_capability_enquiry(UECommon *c, int for_setup)
{
    if (c->type == UE_TYPE_NBIOT)
        return enb_send_ue_capability_enquiry_nb(nb_ue(c));
    TVK_ASSERT(c->type == UE_TYPE_LTE);
    LteUeCtx *ue = lte_ue(c);
    // Set-up and the remote API share one enquiry at a time. If the other side's is outstanding,
    // this call only sets a WAITS flag and returns 0, so 0 means sent or queued. Example: with API
    // set, a set-up call adds SETUP_WAITS; the API answer clears API and calls again, which clears
    // SETUP_WAITS and sets SETUP.
    const uint8_t bit = for_setup ? UE_CAP_ENQ_SETUP : UE_CAP_ENQ_API;
    if (for_setup) {
        if (ue->cap_enq_state & UE_CAP_ENQ_API) {
            ue->cap_enq_state |= UE_CAP_ENQ_SETUP_WAITS;
            return 0;
        }
        ue->cap_enq_state &= (uint8_t)~UE_CAP_ENQ_SETUP_WAITS;
    } else {
        if (ue->cap_enq_state & UE_CAP_ENQ_SETUP) {
            ue->cap_enq_state |= UE_CAP_ENQ_API_WAITS;
            return 0;
        }
        ue->cap_enq_state &= (uint8_t)~UE_CAP_ENQ_API_WAITS;
    }
    ue->cap_enq_state |= bit;

    const uint8_t mask = enquiry_rat_mask(ue, for_setup);
    UeRrcTransaction *t = ue_rrc_trans_take(c, RRC_TRANS_UE_CAP_ENQUIRY);
    if (!t) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Could not send UE capability enquiry\n");
        // Without a slot nothing was sent, so the owner bit is taken back. If it stayed, enquiries
        // from the other side would wait for an answer that never comes.
        ue->cap_enq_state &= (uint8_t)~bit;
        return -1;
    }
    ue->cap_req_rat_mask = mask;

    LteRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_C1_UE_CAPABILITY_ENQUIRY;
    LteRrc_UECapabilityEnquiry *m = &msg.message.u.c1.u.ueCapabilityEnquiry;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0; // ueCapabilityEnquiry-r8
    fill_enquiry(ue, &m->criticalExtensions.u.c1.u.ueCapabilityEnquiry_r8, mask);
    const int ret = enb_send_dl_dcch(c, &msg, 0, 0, RRC_CONFIRM_NONE);
    // Frees the lists and encoded filters that fill_enquiry allocated, whether or not the send
    // succeeded.
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
    if (ret < 0) {
        ue_rrc_transaction_free(c, t);
        t->kind = RRC_TRANS_NONE;
        ue->cap_enq_state &= (uint8_t)~bit;
        return -1;
    }
    return 0;
}

/* ---- Capability information ---- */

int
ue_answer_cap_enquiry_request(UECommon *c, const uint8_t *raw, int raw_len, int type)
{
    LteUeCtx *ue = lte_ue(c);
    ComRequest *req = c->caps_request;
    if (!req) {
        // The request was closed before the answer: nothing is sent, and the
        // message still is not taken as the UE's capabilities.
        ue->cap_req_rat_mask = 0;
        // The API bit must be cleared before the waiting set-up enquiry is sent; otherwise that
        // call would see an outstanding API enquiry and only queue itself again.
        ue->cap_enq_state &= (uint8_t)~UE_CAP_ENQ_API;
        if (ue->cap_enq_state & UE_CAP_ENQ_SETUP_WAITS)
            enb_send_ue_capability_enquiry(c, 1);
        return 1;
    }
    json_object_set(req->reply, "ran_ue_id", json_new_int(c->enb_ue_id));
    if (ue->cap_req_payload)
        json_object_set(req->reply, "payload", json_new_hex_string(raw, raw_len));
    if (ue->cap_req_text) {
        // The reply type selects the decoder: UE_CAP_REPLY_NB takes the NB-IoT message, another
        // nonzero value the NR one, and 0 the LTE one.
        const ASN1Type *t = type == UE_CAP_REPLY_NB ? asn1_type_lte_rrc_UL_DCCH_Message_NB
                            : type                  ? asn1_type_nr_rrc_UL_DCCH_Message
                                                    : asn1_type_lte_rrc_UL_DCCH_Message;
        void *v = nullptr;
        char *text = nullptr;
        // A message that cannot be decoded or printed just leaves "text" out of the reply; the
        // request still completes. Both the text and the value are released on either outcome.
        if (asn1_uper_decode(&v, t, raw, (size_t)raw_len, nullptr) >= 0 &&
            asn1_gser_encode_default(&text, t, v) >= 0)
            json_object_set(req->reply, "text", json_new_string(text));
        asn1_free(text);
        if (v)
            asn1_free_value(t, v);
    }
    // Completing the request ends its use here, so the UE's pointer is dropped right after. That
    // also lets the remote API start a new enquiry for this UE.
    com_info_async_done(req);
    c->caps_request = nullptr;
    ue->cap_req_payload = 0;
    ue->cap_req_text = 0;
    ue->cap_req_rat_mask = 0;
    ue->cap_enq_state &= (uint8_t)~UE_CAP_ENQ_API;
    if (ue->cap_enq_state & UE_CAP_ENQ_SETUP_WAITS)
        enb_send_ue_capability_enquiry(c, 1);
    return 1;
}

// Claims an answer for the remote API. It returns 1 when the message was consumed and must not be
// stored, and 0 when no API enquiry is outstanding and the caller should treat it as the set-up
// answer.
int
ue_reply_cap_enquiry_request(UECommon *c, const uint8_t *raw, int raw_len, int type)
{
    if (!(lte_ue(c)->cap_enq_state & UE_CAP_ENQ_API))
        return 0;
    return ue_answer_cap_enquiry_request(c, raw, raw_len, type);
}

// Marks the set-up enquiry as finished and sends the API enquiry that waited behind it. On failure
// the open request is completed with an error, since its caller was already told the enquiry was
// accepted.
void
ue_send_pending_cap_enquiry(UECommon *c)
{
    LteUeCtx *ue = lte_ue(c);
    ue->cap_enq_state &= (uint8_t)~UE_CAP_ENQ_SETUP;
    if (!(ue->cap_enq_state & UE_CAP_ENQ_API_WAITS))
        return;
    if (enb_send_ue_capability_enquiry(c, 0) < 0 && c->caps_request) {
        ue->cap_enq_state &= (uint8_t)~UE_CAP_ENQ_API_WAITS;
        com_msg_set_error(c->caps_request, "Failed to send UE capability enquiry message");
        com_info_async_done(c->caps_request);
        c->caps_request = nullptr;
    }
}

// Routes a capability answer: first to the remote API if it asked, otherwise into the UE's stored
// capabilities. Set-up may need several rounds, one enquiry following another until the set is
// complete.
void
enb_recv_ue_capability_information(UECommon *c, const LteRrc_UL_DCCH_Message *msg,
                                   const uint8_t *raw, int raw_len)
{
    const LteRrc_UECapabilityInformation *m = &msg->message.u.c1.u.ueCapabilityInformation;
    UeRrcTransaction *t =
            ue_rrc_trans_match(c, RRC_TRANS_UE_CAP_ENQUIRY, (int)m->rrc_TransactionIdentifier);
    if (!t)
        return;
    ue_rrc_transaction_free(c, t);
    if (ue_reply_cap_enquiry_request(c, raw, raw_len, 0))
        return;
    if (m->criticalExtensions.choice != 0 || m->criticalExtensions.u.c1.choice != 0)
        return;
    LteUeCtx *ue = lte_ue(c);
    ue_store_capability_information(c, m);
    ue->cap_req_rat_mask = 0;
    // Once complete, the capabilities go to the core network, the reconfiguration that waited for
    // them is sent, and only then may a queued API enquiry run.
    if (ue->cap_complete) {
        enb_send_ue_radio_capability_info(c);
        ue_resend_rrc_reconfiguration(c);
        ue_send_pending_cap_enquiry(c);
    } else {
        // The SETUP bit is still set from the previous round, so the next enquiry goes out
        // directly while an API enquiry keeps waiting.
        enb_send_ue_capability_enquiry(c, 1);
    }
}

/* ---- Remote API ---- */

void
enb_com_rrc_ue_cap_enquiry(ComRequest *req, int type)
{
    // The same callback serves the start and the end of a request. The end must clear each UE
    // pointer to it, because the UE may answer later and would otherwise complete a closed
    // request.
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    if (type == COM_CALL_END) {
        // Closed before the answer: the UE forgets the request.
        for (int i = 0; i < enb->lte_cell_count; i++) {
            UECommon *u;
            list_for_each_entry(u, &enb->lte_cells[i]->cell_common.ue_list, link)
            {
                if (u->caps_request == req)
                    u->caps_request = nullptr;
            }
        }
        // NB-IoT cells are linked through their common part instead of held in an array. The null
        // test covers a list head that was never initialised.
        for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next) {
            UECommon *u;
            list_for_each_entry(u, &list_entry(p, CellCommon, kind_link)->ue_list, link)
            {
                if (u->caps_request == req)
                    u->caps_request = nullptr;
            }
        }
        return;
    }
    if (type != COM_CALL_MAIN)
        return;
    int id = -1;
    const char *key = json_object_get(req->msg, "ran_ue_id") ? "ran_ue_id" : "enb_ue_id";
    if (json_get_int(req->msg, key, &id) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    int payload = 0, text = 0;
    if (json_get_bool_opt(req->msg, "payload", 0, &payload) < 0 ||
        json_get_bool_opt(req->msg, "text", 0, &text) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    UECommon *c = enb_find_ue_by_id(enb, id, false, false);
    if (!c) {
        com_msg_set_error(req, "UE context not found");
        return;
    }
    // One remote request per UE: the UE has a single caps_request pointer, and a second request
    // would overwrite the first, which would then never be completed.
    if ((c->type != UE_TYPE_LTE && c->type != UE_TYPE_NBIOT) || c->caps_request) {
        com_msg_set_error(req, "UE context not in compatible state");
        return;
    }
    // Success may also mean that the enquiry is queued behind the set-up one. The request is
    // stored on the UE only after this point, so a failure here is reported directly and leaves no
    // pointer behind.
    if (enb_send_ue_capability_enquiry(c, 0) < 0) {
        com_msg_set_error(req, "Failed to send UE capability enquiry message");
        return;
    }
    LteUeCtx *ue = lte_ue(c);
    // The NB-IoT enquiry has no set-up/remote arbitration of its own: its
    // answer is the remote API's.
    if (c->type == UE_TYPE_NBIOT)
        ue->cap_enq_state |= UE_CAP_ENQ_API;
    c->caps_request = req;
    ue->cap_req_payload = (uint8_t)payload;
    ue->cap_req_text = (uint8_t)text;
    // Keeps the request open after this callback returns. It is completed when the UE's answer
    // arrives or when sending a queued enquiry fails.
    com_info_async_start1(req, 0);
}
