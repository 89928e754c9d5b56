// The HandoverPreparationInformation of NR UEs: built by the source from the
// UE's running configuration (its capability containers, an RRCReconfiguration
// describing its bearers and its master cell group, the re-establishment
// information for the target cell), read by the target into the new context
// (capabilities, key, algorithms, re-establishment record).
#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "l2/crypto_kdf.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Moves the contents of a freshly duplicated value into @p dst (whose old
// contents the caller has freed or never had).
template <typename T>
bool
copy_into(T *dst, const ASN1Type *type, const T *src)
{
    // The duplicate is one allocated structure with its own contents. The assignment hands the
    // contents to dst, after which asn1_free releases only the empty shell; asn1_free_value here
    // would free what dst now points to.
    T *d = static_cast<T *>(asn1_dup_value(type, src));
    if (!d)
        return false;
    *dst = *d;
    asn1_free(d);
    return true;
}

// The source's bearers as the RRCReconfiguration describes them: every SRB
// with its RLC bearer, and the DRB of every QoS flow with its SDAP and PDCP
// configuration. @return false when a bearer cannot be described
bool
describe_bearers(NrUeCtx *ue, NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc)
{
    UECommon *c = &ue->c;
    for (Rb *rb = c->rbs.rb_list; rb; rb = rb->next) {
        // Only SRB1 to SRB3 are described. SRB0 has no configuration to hand over, and its
        // identity would not fit the field.
        if (rb->type != RB_TYPE_SRB || rb->identity < 1 || rb->identity > 3)
            continue;
        rbc->srb_ToAddModList_present = 1;
        // Each bearer gets an entry in both lists, the radio bearer in rbc and the RLC bearer in
        // cgc. The target joins the two again by the bearer's identity.
        NrRrc_SRB_ToAddMod *srb = nr_asn1_list_add(&rbc->srb_ToAddModList);
        cgc->rlc_BearerToAddModList_present = 1;
        NrRrc_RLC_BearerConfig *rlc = nr_asn1_list_add(&cgc->rlc_BearerToAddModList);
        if (!srb || !rlc)
            return false;
        fill_nr_srb_from_rb_params(srb, rb);
        fill_nr_rlc_bearer_config_from_rb_params(rlc, rb);
    }
    PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            Rb *rb = f->drb;
            // A flow without a DRB has nothing to describe, so the target finds no bearer for it.
            if (!rb)
                continue;
            rbc->drb_ToAddModList_present = 1;
            NrRrc_DRB_ToAddMod *d = nr_asn1_list_add(&rbc->drb_ToAddModList);
            cgc->rlc_BearerToAddModList_present = 1;
            NrRrc_RLC_BearerConfig *rlc = nr_asn1_list_add(&cgc->rlc_BearerToAddModList);
            if (!d || !rlc)
                return false;
            // take_drb at the target reads the PDU session and the single mapped flow from this
            // part and refuses the DRB if it is missing.
            d->cnAssociation_present = 1;
            d->cnAssociation.choice = 1; // sdap-Config
            rbp_init_default(&d->cnAssociation.u.sdap_Config, s, f->qfi);
            d->drb_Identity = rb->identity;
            // A bearer without a PDCP entity is described without pdcp_Config, so the field is
            // left absent rather than filled with defaults.
            if (rb->pdcp.entity) {
                d->pdcp_Config_present = 1;
                fill_nr_pdcp_from_rb_params(&d->pdcp_Config, rb->pdcp.entity, nullptr);
            }
            fill_nr_rlc_bearer_config_from_rb_params(rlc, rb);
        }
    }
    return true;
}

// The encoded RRCReconfiguration of the source configuration.
bool
build_source_reconf(NrUeCtx *ue, ASN1OctetString *out)
{
    // Works from the inside out: describe_bearers completes the cell group, which is encoded into
    // masterCellGroup, and then the whole message is encoded into out. Both structures are freed
    // on every path, and out owns its bytes only if the result is true.
    auto *r = static_cast<NrRrc_RRCReconfiguration *>(
            asn1_new_value(asn1_type_nr_rrc_RRCReconfiguration));
    TVK_ASSERT(r);
    r->criticalExtensions.choice = 0;
    NrRrc_RRCReconfiguration_IEs *ies = &r->criticalExtensions.u.rrcReconfiguration;
    NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(ue, 0, NR_CGC_FULL, nullptr);
    bool ok = cgc && describe_bearers(ue, &ies->radioBearerConfig, cgc);
    if (ok) {
        ies->radioBearerConfig_present = 1;
        NrRrc_SecurityConfig &sec = ies->radioBearerConfig.securityConfig;
        ies->radioBearerConfig.securityConfig_present = 1;
        sec.securityAlgorithmConfig_present = 1;
        // The target compares these two algorithms with its own choice in
        // build_handover_command_nr and sends new ones to the UE only if they differ.
        sec.securityAlgorithmConfig.cipheringAlgorithm = ue->cipher_algo;
        sec.securityAlgorithmConfig.integrityProtAlgorithm_present = 1;
        sec.securityAlgorithmConfig.integrityProtAlgorithm = ue->integ_algo;
        sec.keyToUse_present = 1;
        sec.keyToUse = 0; // master
        ies->nonCriticalExtension_present = 1;
        ies->nonCriticalExtension.masterCellGroup_present = 1;
        ok = nr_uper_encode_into(&ies->nonCriticalExtension.masterCellGroup,
                                 asn1_type_nr_rrc_CellGroupConfig, cgc);
    }
    if (ok)
        ok = nr_uper_encode_into(out, asn1_type_nr_rrc_RRCReconfiguration, r);
    if (cgc)
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    asn1_free_value(asn1_type_nr_rrc_RRCReconfiguration, r);
    return ok;
}

template <typename T>
T *
decode_as(const ASN1Type *type, const ASN1OctetString &o)
{
    void *v = nullptr;
    // A failed decode may still leave a partial value, which has to be freed here because the
    // caller sees only null. On success the caller owns the value.
    if (asn1_uper_decode(&v, type, o.buf, (size_t)o.len, nullptr) < 0) {
        if (v)
            asn1_free_value(type, v);
        return nullptr;
    }
    return static_cast<T *>(v);
}

void
count(UECommon *c, int ev)
{
    // The UE context may not be tied to a cell yet, in which case there are no counters to update.
    if (c->cell_common)
        cevent_inc(&c->cell_common->counters, ev);
}

} // namespace

// Called at the source. Each step runs only if the one before succeeded, and the cleanup is
// shared. Returns the length with *out owned by the caller, or -1 with *out null.
int
set_as_config_nr(NrUeCtx *ue, uint8_t **out, uint64_t target_cell_id)
{
    UECommon *c = &ue->c;
    *out = nullptr;
    auto *hpi = static_cast<NrRrc_HandoverPreparationInformation *>(
            asn1_new_value(asn1_type_nr_rrc_HandoverPreparationInformation));
    TVK_ASSERT(hpi);
    hpi->criticalExtensions.choice = 0;
    hpi->criticalExtensions.u.c1.choice = 0;
    NrRrc_HandoverPreparationInformation_IEs *ies =
            &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation;
    bool ok = true;
    // 1. The capability containers the UE gave (possibly none).
    if (ue->cap_containers)
        ok = copy_into(
                &ies->ue_CapabilityRAT_List, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList,
                static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(ue->cap_containers));
    // 2. The source configuration.
    if (ok) {
        ies->sourceConfig_present = 1;
        ok = build_source_reconf(ue, &ies->sourceConfig.rrcReconfiguration);
    }
    // 3. What a re-establishment in the target cell needs: the source PCI
    // and the short MAC-I over the target cell's identity.
    if (ok) {
        const uint16_t pci = ue->cell->n_id_cell;
        ies->as_Context_present = 1;
        ies->as_Context.reestablishmentInfo_present = 1;
        NrRrc_ReestablishmentInfo &ri = ies->as_Context.reestablishmentInfo;
        ri.sourcePhysCellId = pci;
        // The code is computed over the target cell's identity, the source PCI and the C-RNTI, so
        // it is valid for that one target cell. Preparing another cell means building the message
        // again.
        const uint16_t mac =
                nr_compute_short_mac_i(&c->rbs, target_cell_id, pci, (uint16_t)c->rnti);
        // The high byte goes first, since the target reads the 16 bits back as one integer: 0x1234
        // is sent as 0x12, 0x34.
        const uint8_t b[2] = {(uint8_t)(mac >> 8), (uint8_t)mac};
        asn1_set_bit_string_bytes(&ri.targetCellShortMAC_I, b, 16);
    }
    int64_t n = -1;
    if (ok)
        n = asn1_uper_encode(out, asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
    asn1_free_value(asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
    // n is still -1 if an earlier step failed, so those failures and a failed encoding share this
    // exit.
    if (n <= 0) {
        asn1_free(*out);
        *out = nullptr;
        ue_rrc_log(c, LOG_LEVEL_ERROR, "set_as_config_nr: cannot describe the UE configuration\n");
        return -1;
    }
    return (int)n;
}

// Returns 0 with the decoded parts, which the caller later releases with nr_ho_free_source_config;
// -1 for unreadable or incomplete content; -2 when no permitted algorithm fits. On failure the
// output pointers are null, but the context may already have changed: on -2 it holds the new
// capabilities, key and re-establishment record.
int
enb_decode_handover_preparation_information_nr(NrUeCtx *ue, const uint8_t *data, int len,
                                               NrRrc_RRCReconfiguration **src_reconf,
                                               NrRrc_CellGroupConfig **src_mcg,
                                               NrRrc_RadioBearerConfig **src_rb_sn,
                                               NrRrc_CellGroupConfig **src_scg,
                                               const uint8_t key[32], int ncc)
{
    UECommon *c = &ue->c;
    const CellCommon *cm = c->cell_common;
    *src_reconf = nullptr;
    *src_mcg = *src_scg = nullptr;
    *src_rb_sn = nullptr;
    // These are declared and nulled ahead of the first goto, because C++ forbids jumping over an
    // initialisation, and the cleanup at the end tests each of them.
    NrRrc_RRCReconfiguration *reconf = nullptr, *scg_reconf = nullptr;
    NrRrc_CellGroupConfig *mcg = nullptr, *scg = nullptr;
    NrRrc_RadioBearerConfig *rb_sn = nullptr;
    const NrRrc_RRCReconfiguration_IEs *rie = nullptr;
    int result = -1;

    // 1. The message.
    count(c, CEV_HANDOVER_PREPARATION);
    void *v = nullptr;
    if (!data || len <= 0 ||
        asn1_uper_decode(&v, asn1_type_nr_rrc_HandoverPreparationInformation, data, (size_t)len,
                         nullptr) < 0) {
        if (v)
            asn1_free_value(asn1_type_nr_rrc_HandoverPreparationInformation, v);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "HandoverPreparationInformation: ASN1 decode error\n");
        count(c, CEV_HANDOVER_PREPARATION_ERRORS);
        return -1;
    }
    auto *hpi = static_cast<NrRrc_HandoverPreparationInformation *>(v);
    const NrRrc_HandoverPreparationInformation_IEs *ies = nullptr;

    // 2. Only c1 / handoverPreparationInformation.
    if (hpi->criticalExtensions.choice != 0 || hpi->criticalExtensions.u.c1.choice != 0)
        goto invalid;
    ies = &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation;

    // 3. The source configuration, unless the source is another RAT.
    if (!ue->ho_inter_system) {
        if (!ies->sourceConfig_present)
            goto invalid;
        reconf = decode_as<NrRrc_RRCReconfiguration>(asn1_type_nr_rrc_RRCReconfiguration,
                                                     ies->sourceConfig.rrcReconfiguration);
        if (!reconf) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "RRCReconfiguration: ASN1 decode error\n");
            goto invalid;
        }
        if (reconf->criticalExtensions.choice != 0)
            goto invalid;
        rie = &reconf->criticalExtensions.u.rrcReconfiguration;
        // Both parts are required, since the bearers and the master cell group are the base of the
        // delta the target builds.
        if (!rie->radioBearerConfig_present || !rie->nonCriticalExtension_present ||
            !rie->nonCriticalExtension.masterCellGroup_present)
            goto invalid;
        mcg = decode_as<NrRrc_CellGroupConfig>(asn1_type_nr_rrc_CellGroupConfig,
                                               rie->nonCriticalExtension.masterCellGroup);
        if (!mcg) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "CellGroupConfig: ASN1 decode error\n");
            goto invalid;
        }
        // A master cell group without one of these parts is no full description of the source. The
        // later steps read spCellConfig without testing for it again.
        if (!mcg->rlc_BearerToAddModList_present || !mcg->mac_CellGroupConfig_present ||
            !mcg->physicalCellGroupConfig_present || !mcg->spCellConfig_present)
            goto invalid;
        // The secondary node's parts are optional. A decode error here is logged and the
        // preparation goes on without that part, unlike the master's configuration, whose errors
        // end it.
        if (ies->sourceConfig.sourceRB_SN_Config_present) {
            rb_sn = decode_as<NrRrc_RadioBearerConfig>(asn1_type_nr_rrc_RadioBearerConfig,
                                                       ies->sourceConfig.sourceRB_SN_Config);
            if (!rb_sn)
                ue_rrc_log(c, LOG_LEVEL_ERROR, "sourceRB-SN-Config: ASN1 decode error\n");
        }
        if (ies->sourceConfig.sourceSCG_NR_Config_present) {
            scg_reconf = decode_as<NrRrc_RRCReconfiguration>(asn1_type_nr_rrc_RRCReconfiguration,
                                                             ies->sourceConfig.sourceSCG_NR_Config);
            if (!scg_reconf) {
                ue_rrc_log(c, LOG_LEVEL_ERROR, "sourceSCG-NR-Config: ASN1 decode error\n");
            } else if (scg_reconf->criticalExtensions.choice == 0 &&
                       scg_reconf->criticalExtensions.u.rrcReconfiguration
                               .secondaryCellGroup_present) {
                // The secondary cell group is decoded into a value of its own, so it outlives
                // scg_reconf, which is freed before returning.
                scg = decode_as<NrRrc_CellGroupConfig>(
                        asn1_type_nr_rrc_CellGroupConfig,
                        scg_reconf->criticalExtensions.u.rrcReconfiguration.secondaryCellGroup);
                if (!scg)
                    ue_rrc_log(c, LOG_LEVEL_ERROR, "secondaryCellGroup: ASN1 decode error\n");
            }
        }
        // The source's measurement configuration: the base of the target's.
        if (rie->measConfig_present) {
            // The context keeps its own copy, because reconf is handed to the caller and freed
            // there. A copy from an earlier preparation is released first.
            if (ue->ho_src_meas_config)
                asn1_free_value(asn1_type_nr_rrc_MeasConfig, ue->ho_src_meas_config);
            ue->ho_src_meas_config = asn1_dup_value(asn1_type_nr_rrc_MeasConfig, &rie->measConfig);
        }
    }

    // 4. Capabilities: the source's list is complete.
    if (ies->ue_CapabilityRAT_List.count > 0)
        nr_ue_store_capability_containers(ue, &ies->ue_CapabilityRAT_List);
    // Set even if the list was empty, so no further capability request is left pending for this
    // UE.
    ue->cap_complete = 1;
    ue->cap_rat_to_request = 0;

    // 5. The key: K-gNB* for this cell (TS 33.501 A.11, the cell's PCI and
    // SSB ARFCN) from the source's key, or the key as the Xn peer gave it.
    switch (ue->ho_type) {
    case HO_TYPE_INTRA:
    case HO_TYPE_NG:
        derive_kng_ran_star_gnb(ue->k_gnb, key, ue->cell->n_id_cell,
                                (uint32_t)ue->cell->ssb_nr_arfcn);
        break;
    case HO_TYPE_XN:
        memcpy(ue->k_gnb, key, 32);
        break;
    // ho_type must be set before the call: it decides whether the key is derived or taken as
    // given, and no default would be right.
    default:
        tvk_assert_fail("ue->ho_type == HO_TYPE_INTRA || HO_TYPE_NG || HO_TYPE_XN", __FILE__,
                        __LINE__, __func__);
    }
    // build_handover_command_nr later sends this counter to the UE, which needs it to arrive at
    // the same key.
    ue->ncc = (uint8_t)ncc;
    if (c->log)
        lte_log_bytes(c->log, LOG_LAYER_RRC, c->enb_ue_id, "K-gnb", ue->k_gnb, 32);

    // 6. The re-establishment record.
    memset(&ue->ho_reest, 0, sizeof(ue->ho_reest));
    // rie and mcg are filled only when the source is NR. For another RAT the record stays zeroed,
    // with valid at 0.
    if (!ue->ho_inter_system) {
        const auto &sec = rie->radioBearerConfig.securityConfig;
        if (rie->radioBearerConfig.securityConfig_present && sec.securityAlgorithmConfig_present) {
            ue->ho_reest.cipher_algo = (uint8_t)sec.securityAlgorithmConfig.cipheringAlgorithm;
            ue->ho_reest.integ_algo =
                    sec.securityAlgorithmConfig.integrityProtAlgorithm_present
                            ? (uint8_t)sec.securityAlgorithmConfig.integrityProtAlgorithm
                            : 0;
        }
        memcpy(ue->ho_reest.key, key, 32);
        const auto &sp = mcg->spCellConfig;
        // A usable record needs both halves: the C-RNTI from reconfigurationWithSync, and the PCI
        // and short MAC-I from the re-establishment information. If either is missing the handover
        // continues, but the whole record is cleared again, including the algorithms and the key
        // already copied in.
        if (sp.reconfigurationWithSync_present && ies->as_Context_present &&
            ies->as_Context.reestablishmentInfo_present) {
            const NrRrc_ReestablishmentInfo &ri = ies->as_Context.reestablishmentInfo;
            ue->ho_reest.valid = 1;
            // Reverses the byte split in set_as_config_nr, so bytes 0x12, 0x34 become 0x1234
            // again.
            ue->ho_reest.short_mac_i = (uint16_t)asn1_bit_string_to_int(&ri.targetCellShortMAC_I);
            ue->ho_reest.pci = (uint16_t)ri.sourcePhysCellId;
            ue->ho_reest.crnti = (uint16_t)sp.reconfigurationWithSync.newUE_Identity;
        } else {
            ue_rrc_log(c, LOG_LEVEL_INFO,
                       "as-Context/reestablishmentInfo or spCellConfig/reconfigurationWithSync "
                       "info not present, no reestablishment possible\n");
            memset(&ue->ho_reest, 0, sizeof(ue->ho_reest));
        }
    }

    // 7. The algorithms of this cell; NEA0 and NIA0 without known
    // capabilities.
    {
        // The extra braces limit these variables to their own scope, so the earlier jumps to the
        // labels below do not cross their initialisation.
        int cipher = 0, integ = 0;
        // If both capability masks are zero the choice is not made at all and both algorithms stay
        // 0. If either mask has a bit set, ue_choose_security_algos decides.
        if ((ue->ue_sec_cap_enc || ue->ue_sec_cap_int) &&
            ue_choose_security_algos(cm, ue->ue_sec_cap_enc, ue->ue_sec_cap_int, &cipher, &integ) <
                    0) {
            ue_rrc_log(c, LOG_LEVEL_WARN, "NEA0 or NIA0 usage forbidden\n");
            count(c, CEV_HANDOVER_PREPARATION_ERRORS);
            // The distinct result lets the caller tell an algorithm refusal from bad content. The
            // jump goes to fail, not invalid, because the error has already been logged and
            // counted here.
            result = -2;
            goto fail;
        }
        ue->cipher_algo = (uint8_t)cipher;
        ue->integ_algo = (uint8_t)integ;
        // Uses the k_gnb set in step 5, so it cannot move ahead of the key derivation.
        rbs_set_security(&c->rbs, cipher, integ, ue->k_gnb);
    }

    // 8. The decoded parts go to the caller.
    asn1_free_value(asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
    // Only the secondary cell group decoded from it is passed on, so the surrounding message is
    // released here.
    if (scg_reconf)
        asn1_free_value(asn1_type_nr_rrc_RRCReconfiguration, scg_reconf);
    *src_reconf = reconf;
    *src_mcg = mcg;
    *src_rb_sn = rb_sn;
    *src_scg = scg;
    return 0;

// Logs and counts the error, then falls through to the shared cleanup. result still has its
// initial value of -1 on this path.
invalid:
    ue_rrc_log(c, LOG_LEVEL_ERROR, "HandoverPreparationInformation: invalid content\n");
    count(c, CEV_HANDOVER_PREPARATION_ERRORS);
fail:
    // None of the parts has reached the caller yet, so all that were decoded are released here;
    // the null tests cover a jump from any step.
    asn1_free_value(asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
    if (reconf)
        asn1_free_value(asn1_type_nr_rrc_RRCReconfiguration, reconf);
    if (scg_reconf)
        asn1_free_value(asn1_type_nr_rrc_RRCReconfiguration, scg_reconf);
    if (mcg)
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, mcg);
    if (scg)
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, scg);
    if (rb_sn)
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rb_sn);
    return result;
}

bool
nr_uper_encode_into(ASN1OctetString *o, const ASN1Type *type, const void *value)
{
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, type, value);
    // A length of 0 counts as a failure as well. In that case o is left unchanged, so the caller
    // must not rely on it.
    if (n <= 0) {
        asn1_free(buf);
        return false;
    }
    // o takes over the buffer, which is then freed along with the value that contains o. An
    // earlier buffer in o is overwritten without being freed, so o should be empty on entry.
    o->buf = buf;
    o->len = (uint64_t)n;
    return true;
}

// Releases what enb_decode_handover_preparation_information_nr returned. The pointers to the four
// variables must be valid, but each variable may be null, and all are reset so that a repeated
// call does nothing.
void
nr_ho_free_source_config(NrRrc_RRCReconfiguration **src_reconf, NrRrc_CellGroupConfig **src_mcg,
                         NrRrc_RadioBearerConfig **src_rb_sn, NrRrc_CellGroupConfig **src_scg)
{
    if (*src_reconf)
        asn1_free_value(asn1_type_nr_rrc_RRCReconfiguration, *src_reconf);
    if (*src_mcg)
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, *src_mcg);
    if (*src_rb_sn)
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, *src_rb_sn);
    if (*src_scg)
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, *src_scg);
    *src_reconf = nullptr;
    *src_mcg = *src_scg = nullptr;
    *src_rb_sn = nullptr;
}
