// The HandoverPreparationInformation: built at the source from the UE's
// current configuration (capability containers, AS-Config, AS-Context,
// release level) and read at the target into the new context (source
// carrier and measurement configuration, capabilities, key and NCC,
// re-establishment data, security algorithms, full-configuration mark).
#include "enb/lte_rrc/rrc_ho.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/crypto_kdf.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "rrc_ded_priv.h"

#include <string.h>

namespace
{

using HpiR8 = LteRrc_HandoverPreparationInformation_r8_IEs;

constexpr uint32_t kMaxEarfcn16 = 65535;

// dl-Bandwidth of a resource-block count (n6 .. n100).
uint32_t
bandwidth_index(int n_rb)
{
    static const int rbs[6] = {6, 15, 25, 50, 75, 100};
    for (uint32_t i = 0; i < 6; i++)
        if (rbs[i] == n_rb)
            return i;
    return 5;
}

// antennaPortsCount of the cell's ports (an1, an2, an4).
uint32_t
antenna_ports_index(int ports)
{
    return ports >= 4 ? 2 : ports == 2 ? 1 : 0;
}

// The v920 .. v9e0 chain of the container.
LteRrc_HandoverPreparationInformation_v9e0_IEs *
v9e0(HpiR8 *r8)
{
    r8->nonCriticalExtension_present = 1;
    auto *v920 = &r8->nonCriticalExtension;
    v920->nonCriticalExtension_present = 1;
    auto *v9d0 = &v920->nonCriticalExtension;
    v9d0->nonCriticalExtension_present = 1;
    return &v9d0->nonCriticalExtension;
}

// The v1320 extension, through the chain from v920.
LteRrc_HandoverPreparationInformation_v1320_IEs *
v1320(HpiR8 *r8)
{
    auto *e = v9e0(r8);
    e->nonCriticalExtension_present = 1;
    auto *v1130 = &e->nonCriticalExtension;
    v1130->nonCriticalExtension_present = 1;
    auto *v1250 = &v1130->nonCriticalExtension;
    v1250->nonCriticalExtension_present = 1;
    return &v1250->nonCriticalExtension;
}

// A copy of the cell's SIB1 or SIB2 out of its broadcast messages.
const LteRrc_SystemInformationBlockType1 *
cell_sib1(const LteCell *cell)
{
    const LteRrc_BCCH_DL_SCH_Message *m = cell->bcch.msg;
    if (!m || m->message.choice != 0 || m->message.u.c1.choice != 1)
        return nullptr;
    return &m->message.u.c1.u.systemInformationBlockType1;
}

// The UE's DRBs into the source radio configuration.
int
add_drbs(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr, int *level)
{
    int n = 0;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (e->type != CN_BEARER_MME)
            return -1;
        if (e->drb)
            n++;
    }
    if (n == 0)
        return 0;
    const bool r15 = ue->c.max_drb_count >= 15;
    auto *elems =
            static_cast<LteRrc_DRB_ToAddMod *>(asn1_mallocz((size_t)n * sizeof(LteRrc_DRB_ToAddMod)));
    TVK_ASSERT(elems);
    int k = 0;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (!e->drb)
            continue;
        int ext = 0;
        fill_drb_from_rb_params(&elems[k], e->drb, &ext, false);
        k++;
    }
    if (r15) {
        rr->drb_ToAddModList_r15_present = 1;
        rr->drb_ToAddModList_r15.elems = elems;
        rr->drb_ToAddModList_r15.count = rr->drb_ToAddModList_r15.capacity = (uint64_t)k;
        if (*level < RRC_EXT_V1510)
            *level = RRC_EXT_V1510;
    } else {
        rr->drb_ToAddModList_present = 1;
        rr->drb_ToAddModList.elems = elems;
        rr->drb_ToAddModList.count = rr->drb_ToAddModList.capacity = (uint64_t)k;
    }
    return 0;
}

// The DRB of flow @p f of session @p s appended to @p rbc: its identity,
// the SDAP mapping of the flow and the bearer's PDCP configuration.
void
rbc_add_flow_drb(NrRrc_RadioBearerConfig *rbc, const PduSession *s, const QosFlow *f)
{
    NrRrc_DRB_ToAddMod *d = &rbc->drb_ToAddModList.elems[rbc->drb_ToAddModList.count++];
    rbc->drb_ToAddModList_present = 1;
    d->drb_Identity = (uint32_t)f->drb->identity;
    d->cnAssociation_present = 1;
    d->cnAssociation.choice = 1; // sdap-Config
    NrRrc_SDAP_Config *sd = &d->cnAssociation.u.sdap_Config;
    sd->pdu_Session = s->id;
    sd->sdap_HeaderDL = f->sdap_dl_header ? 0 : 1; // present / absent
    sd->sdap_HeaderUL = 0;
    sd->defaultDRB = f->qfi == s->first_qfi ? 1 : 0;
    sd->mappedQoS_FlowsToAdd.elems = static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t)));
    TVK_ASSERT(sd->mappedQoS_FlowsToAdd.elems);
    sd->mappedQoS_FlowsToAdd.elems[0] = f->qfi;
    sd->mappedQoS_FlowsToAdd.count = sd->mappedQoS_FlowsToAdd.capacity = 1;
    sd->mappedQoS_FlowsToAdd_present = 1;
    if (f->drb->pdcp.entity) {
        int nr_ext = 0;
        fill_nr_pdcp_from_rb_params(&d->pdcp_Config, f->drb->pdcp.entity, &nr_ext);
        d->pdcp_Config_present = 1;
    }
}

// An NR RadioBearerConfig with room for @p n DRBs and the security of its
// node: the algorithms (integrity when @p integ is not negative) and the
// key (0 master, 1 secondary).
NrRrc_RadioBearerConfig *
rbc_new(int n, int cipher, int integ, int key)
{
    auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(
            asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
    TVK_ASSERT(rbc);
    rbc->drb_ToAddModList.elems =
            static_cast<NrRrc_DRB_ToAddMod *>(asn1_mallocz((size_t)n * sizeof(NrRrc_DRB_ToAddMod)));
    TVK_ASSERT(rbc->drb_ToAddModList.elems);
    rbc->drb_ToAddModList.capacity = (uint64_t)n;
    rbc->securityConfig_present = 1;
    rbc->securityConfig.securityAlgorithmConfig_present = 1;
    rbc->securityConfig.securityAlgorithmConfig.cipheringAlgorithm = (uint32_t)cipher;
    if (integ >= 0) {
        rbc->securityConfig.securityAlgorithmConfig.integrityProtAlgorithm_present = 1;
        rbc->securityConfig.securityAlgorithmConfig.integrityProtAlgorithm = (uint32_t)integ;
    }
    rbc->securityConfig.keyToUse_present = 1;
    rbc->securityConfig.keyToUse = (uint32_t)key;
    return rbc;
}

// A 5G-core UE's DRBs: one per QoS flow that has one. On the LTE side its
// RLC and logical channel, with its NR PDCP and SDAP mapping in the LTE
// node's NR RadioBearerConfig, which goes encoded into sourceRB-ConfigNR;
// a DRB the secondary node carries is in that node's RadioBearerConfig
// (sourceRB-ConfigSN-NR), under the secondary key.
// @return 0, or -1 for a session not of the 5G core
int
add_drbs_5gc(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr, int *level,
             LteRrc_AS_ConfigNR_r15 *nrc)
{
    PduSession *s;
    QosFlow *f;
    int n = 0;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            return -1;
        list_for_each_entry(f, &s->flow_list, link) n += f->drb != nullptr;
    }
    if (n == 0)
        return 0;
    auto *elems = static_cast<LteRrc_DRB_ToAddMod *>(
            asn1_mallocz((size_t)n * sizeof(LteRrc_DRB_ToAddMod)));
    TVK_ASSERT(elems);
    NrRrc_RadioBearerConfig *rbc = rbc_new(n, ue->cipher_algo, ue->integ_algo, 0);
    NrRrc_RadioBearerConfig *sn = nullptr;
    int k = 0;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (!f->drb)
                continue;
            if (f->drb->rbs != &ue->c.rbs) {
                UECommon *pc = ue_get_nr_peer(&ue->c);
                TVK_ASSERT(pc && pc->type == UE_TYPE_NR && f->drb->rbs == &pc->rbs);
                if (!sn) {
                    const NrUeCtx *peer = nr_ue(pc);
                    const bool srb3 = rbs_find_rb(&pc->rbs, RB_TYPE_SRB, 3) != nullptr;
                    sn = rbc_new(n, peer->cipher_algo, srb3 ? peer->integ_algo : -1, 1);
                }
                rbc_add_flow_drb(sn, s, f);
                continue;
            }
            int ext = 0;
            fill_drb_from_rb_params(&elems[k], f->drb, &ext, true);
            rbc_add_flow_drb(rbc, s, f);
            k++;
        }
    }
    if (ue_encode_rbc_5gc(rbc, &nrc->sourceRB_ConfigNR_r15) == 0)
        nrc->sourceRB_ConfigNR_r15_present = 1;
    if (sn && ue_encode_rbc_5gc(sn, &nrc->sourceRB_ConfigSN_NR_r15) == 0)
        nrc->sourceRB_ConfigSN_NR_r15_present = 1;
    if (k == 0) {
        asn1_free(elems);
    } else if (ue->c.max_drb_count >= 15) {
        rr->drb_ToAddModList_r15_present = 1;
        rr->drb_ToAddModList_r15.elems = elems;
        rr->drb_ToAddModList_r15.count = rr->drb_ToAddModList_r15.capacity = (uint64_t)k;
    } else {
        rr->drb_ToAddModList_present = 1;
        rr->drb_ToAddModList.elems = elems;
        rr->drb_ToAddModList.count = rr->drb_ToAddModList.capacity = (uint64_t)k;
    }
    if (*level < RRC_EXT_V1510)
        *level = RRC_EXT_V1510;
    return 0;
}

void
set_bits16(ASN1BitString *b, uint32_t v, int bits)
{
    uint8_t x[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    asn1_set_bit_string_bytes(b, x, bits);
}

} // namespace

int
set_as_config(LteUeCtx *ue, uint8_t **out, uint32_t target_cell_id)
{
    UECommon *c = &ue->c;
    LteCell *cell = c->serv_cells[0]->cell;
    CellCommon *cc = &cell->cell_common;
    *out = nullptr;
    const LteRrc_SystemInformationBlockType1 *sib1 = cell_sib1(cell);
    if (!sib1 || !cell->bcch.sib2) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "HandoverPreparationInformation: no system information\n");
        return -1;
    }

    auto *hpi = static_cast<LteRrc_HandoverPreparationInformation *>(
            asn1_new_value(asn1_type_lte_rrc_HandoverPreparationInformation));
    hpi->criticalExtensions.choice = 0;
    hpi->criticalExtensions.u.c1.choice = 0;
    HpiR8 *r8 = &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8;

    // Step 1: the capability containers the UE sent.
    if (ue->cap_info) {
        const auto *ci = static_cast<const LteRrc_UECapabilityInformation *>(ue->cap_info);
        if (ci->criticalExtensions.choice == 0 && ci->criticalExtensions.u.c1.choice == 0)
            asn1_copy_value(asn1_type_lte_rrc_UE_CapabilityRAT_ContainerList,
                            &r8->ue_RadioAccessCapabilityInfo,
                            &ci->criticalExtensions.u.c1.u.ueCapabilityInformation_r8
                                     .ue_CapabilityRAT_ContainerList);
    }
    r8->as_Config_present = 1;
    LteRrc_AS_Config *as = &r8->as_Config;

    // Step 2: the required-extension level.
    int level = c->cn_5gc ? RRC_EXT_V1510 : ue->br ? RRC_EXT_V1310 : ue->ue_category == 0 ? RRC_EXT_V1250 : 0;
    const bool v920 = ue_as_release(ue) >= RRC_REL_9;
    if (v920 && level < RRC_EXT_V920)
        level = RRC_EXT_V920;

    // Step 3: the UE's initial measurement configuration.
    if (UeMeasConfig *m = ue_meas_config_new()) {
        enb_build_initial_meas_config(ue, m);
        asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &as->sourceMeasConfig, &m->mc);
        ue_meas_config_free(m);
    }

    // Step 4: the radio configuration.
    LteRrc_RadioResourceConfigDedicated *rr = &as->sourceRadioResourceConfig;
    rr->srb_ToAddModList_present = 1;
    rr->srb_ToAddModList.elems =
            static_cast<LteRrc_SRB_ToAddMod *>(asn1_mallocz(2 * sizeof(LteRrc_SRB_ToAddMod)));
    TVK_ASSERT(rr->srb_ToAddModList.elems);
    rr->srb_ToAddModList.count = rr->srb_ToAddModList.capacity = 2;
    for (int i = 0; i < 2; i++) {
        LteRrc_SRB_ToAddMod *srb = &rr->srb_ToAddModList.elems[i];
        cell_fill_srb2_config(cell, srb, i);
        srb->logicalChannelConfig_present = 1;
        srb->logicalChannelConfig.choice = 1; // defaultValue
    }
    const int drbs = c->cn_5gc ? add_drbs_5gc(ue, rr, &level, &as->as_ConfigNR_r15)
                               : add_drbs(ue, rr, &level);
    if (as->as_ConfigNR_r15.sourceRB_ConfigNR_r15_present)
        as->as_ConfigNR_r15_present = 1;
    if (drbs < 0) {
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
        return -1;
    }
    {
        UeRrcTransaction t;
        memset(&t, 0, sizeof(t));
        const uint8_t saved = ue->res.ext_level;
        ue->res.ext_level = (uint8_t)level;
        ue_build_dedicated_config(ue, rr, &t, RRC_DED_AS_CFG);
        level = ue->res.ext_level;
        ue->res.ext_level = saved;
        tvk_free(t.options.drb_cg_changes);
    }

    // Step 5: four layers in transmission modes 3 and 4.
    UeServCell *pcell = c->serv_cells[0];
    const bool four_layers = ue_as_release(ue) >= RRC_REL_10 &&
                             (pcell->tm == 3 || pcell->tm == 4) &&
                             ue_get_mimo_layer_class(pcell) == 2;
    if (four_layers) {
        LteRrc_HandoverPreparationInformation_v9j0_IEs v9j0;
        memset(&v9j0, 0, sizeof(v9j0));
        v9j0.nonCriticalExtension_present = 1;
        auto *v10j0 = &v9j0.nonCriticalExtension;
        v10j0->as_Config_v10j0_present = 1;
        auto *ai = &v10j0->as_Config_v10j0.antennaInfoDedicatedPCell_v10i0;
        v10j0->as_Config_v10j0.antennaInfoDedicatedPCell_v10i0_present = 1;
        ai->maxLayersMIMO_r10_present = 1;
        ai->maxLayersMIMO_r10 = (uint32_t)max_layers_to_asn1(4);
        uint8_t *b = nullptr;
        const int n = rrc_encode_pdu(c->enb, &b, asn1_type_lte_rrc_HandoverPreparationInformation_v9j0_IEs,
                                     &v9j0);
        v9e0(r8);
        auto *late = &r8->nonCriticalExtension.nonCriticalExtension;
        late->lateNonCriticalExtension_present = 1;
        asn1_set_octet_string_bytes(&late->lateNonCriticalExtension, b, (size_t)n);
        asn1_free(b);
        asn1_free_contents(asn1_type_lte_rrc_HandoverPreparationInformation_v9j0_IEs, &v9j0);
        if (level < RRC_EXT_V1020)
            level = RRC_EXT_V1020;
    }

    // Step 6: security and identity.
    as->sourceSecurityAlgorithmConfig.cipheringAlgorithm = ue->cipher_algo;
    as->sourceSecurityAlgorithmConfig.integrityProtAlgorithm = ue->integ_algo;
    set_bits16(&as->sourceUE_Identity, (uint32_t)c->rnti, 16);

    // Step 7: the MIB.
    LteRrc_MasterInformationBlock *mib = &as->sourceMasterInformationBlock;
    mib->dl_Bandwidth = bandwidth_index(cell->dl_mod_cfg.n_rb_dl);
    mib->phich_Config.phich_Duration = (uint32_t)cell->dl_mod_cfg.phich_duration;
    mib->phich_Config.phich_Resource = (uint32_t)cell->dl_mod_cfg.phich_resource;
    const int sfn = (int)((cell_get_time_ms(cc) / 10) & 1023);
    const uint8_t sfn8 = (uint8_t)(sfn >> 2);
    asn1_set_bit_string_bytes(&mib->systemFrameNumber, &sfn8, 8);
    mib->schedulingInfoSIB1_BR_r13 = cell->br_enabled ? cell->br.mib_sib1_br : 0;
    mib->systemInfoUnchanged_BR_r15 = 0;
    const uint8_t zero = 0;
    mib->partEARFCN_r17.choice = 0; // spare
    asn1_set_bit_string_bytes(&mib->partEARFCN_r17.u.spare, &zero, 2);
    asn1_set_bit_string_bytes(&mib->spare, &zero, 1);

    // Step 8: SIB1 (its extensions encoded apart) and SIB2.
    {
        // The container's SIB1 is SIB1 itself without its extensions: a
        // copy is moved in and its extension chain left out (below).
        static_assert(sizeof(LteRrc_AS_Config_sourceSystemInformationBlockType1) ==
                      sizeof(LteRrc_SystemInformationBlockType1));
        auto *copy = static_cast<LteRrc_SystemInformationBlockType1 *>(
                asn1_dup_value(asn1_type_lte_rrc_SystemInformationBlockType1, sib1));
        TVK_ASSERT(copy);
        if (copy->nonCriticalExtension_present)
            asn1_free_contents(asn1_type_lte_rrc_SystemInformationBlockType1_v890_IEs,
                               &copy->nonCriticalExtension);
        copy->nonCriticalExtension_present = 0;
        memset(&copy->nonCriticalExtension, 0, sizeof(copy->nonCriticalExtension));
        memcpy(&as->sourceSystemInformationBlockType1, copy, sizeof(*copy));
        asn1_free(copy);
        if (sib1->nonCriticalExtension_present) {
            uint8_t *b = nullptr;
            const int n = rrc_encode_pdu(c->enb, &b, asn1_type_lte_rrc_SystemInformationBlockType1_v890_IEs,
                                         &sib1->nonCriticalExtension);
            as->sourceSystemInformationBlockType1Ext_present = 1;
            asn1_set_octet_string_bytes(&as->sourceSystemInformationBlockType1Ext, b, (size_t)n);
            asn1_free(b);
        }
        asn1_copy_value(asn1_type_lte_rrc_SystemInformationBlockType2,
                        &as->sourceSystemInformationBlockType2, cell->bcch.sib2);
    }

    // Step 9: antennas and the carrier.
    as->antennaInfoCommon.antennaPortsCount = antenna_ports_index(cell->dl_mod_cfg.n_antenna_pbch);
    const uint32_t earfcn = (uint32_t)cc->dl_earfcn;
    as->sourceDl_CarrierFreq = earfcn > kMaxEarfcn16 ? kMaxEarfcn16 : earfcn;
    if (earfcn > kMaxEarfcn16 && v920) {
        auto *e = v9e0(r8);
        e->as_Config_v9e0_present = 1;
        e->as_Config_v9e0.sourceDl_CarrierFreq_v9e0 = earfcn;
        if (level < RRC_EXT_V920)
            level = RRC_EXT_V920;
    }

    // Step 10: otherConfig-r9.
    if (ue_build_other_config(cell, ue, &as->sourceOtherConfig_r9, 0))
        as->sourceOtherConfig_r9_present = 1;

    // Step 11: SCells, four in the Release 10 list, the rest in Release 13.
    {
        int n10 = 0, n13 = 0;
        for (int i = 1; i < c->serv_cell_count; i++) {
            if (c->serv_cells[i]->serv_cell_index <= 7 && n10 < 4)
                n10++;
            else
                n13++;
        }
        if (n10) {
            as->sourceSCellConfigList_r10_present = 1;
            as->sourceSCellConfigList_r10.elems = static_cast<LteRrc_SCellToAddMod_r10 *>(
                    asn1_mallocz((size_t)n10 * sizeof(LteRrc_SCellToAddMod_r10)));
            as->sourceSCellConfigList_r10.capacity = (uint64_t)n10;
            if (level < RRC_EXT_V1020)
                level = RRC_EXT_V1020;
        }
        LteRrc_AS_Config_v1320 *a13 = nullptr;
        if (n13) {
            auto *e = v1320(r8);
            e->as_Config_v1320_present = 1;
            a13 = &e->as_Config_v1320;
            a13->sourceSCellConfigList_r13_present = 1;
            a13->sourceSCellConfigList_r13.elems = static_cast<LteRrc_SCellToAddModExt_r13 *>(
                    asn1_mallocz((size_t)n13 * sizeof(LteRrc_SCellToAddModExt_r13)));
            a13->sourceSCellConfigList_r13.capacity = (uint64_t)n13;
            if (level < RRC_EXT_V1310)
                level = RRC_EXT_V1310;
        }
        int k10 = 0;
        for (int i = 1; i < c->serv_cell_count; i++) {
            UeServCell *sc = c->serv_cells[i];
            if (sc->serv_cell_index <= 7 && k10 < n10) {
                ue_build_scell_add_entry(ue, sc,
                                         &as->sourceSCellConfigList_r10.elems[k10++], 1);
            } else if (a13) {
                auto &l = a13->sourceSCellConfigList_r13;
                ue_build_scell_add_entry_ext(ue, sc, &l.elems[l.count++], 1);
            }
        }
        as->sourceSCellConfigList_r10.count = (uint64_t)k10;
    }

    // Step 13: the release of this configuration.
    if (level > 0) {
        // ue-ConfigRelease-r9 indices: rel9 0, rel10 1, rel11 2, rel12 3,
        // v10j0 4, v11e0 5, v1280 6, rel13 7, rel14 8 ... rel18 12.
        static const uint32_t rel[11] = {0, 0, 1, 2, 3, 7, 8, 9, 10, 11, 12};
        uint32_t r = rel[level > 10 ? 10 : level];
        if (level == RRC_EXT_V1020 && four_layers)
            r = 4; // v10j0
        r8->nonCriticalExtension_present = 1;
        r8->nonCriticalExtension.ue_ConfigRelease_r9_present = 1;
        r8->nonCriticalExtension.ue_ConfigRelease_r9 = r;
    }

    // Step 14: re-establishment at the target.
    r8->as_Context_present = 1;
    r8->as_Context.reestablishmentInfo_present = 1;
    auto *ri = &r8->as_Context.reestablishmentInfo;
    ri->sourcePhysCellId = cell->dl_mod_cfg.n_id_cell;
    const uint16_t mac = lte_compute_short_mac_i(&c->rbs, target_cell_id, cell->dl_mod_cfg.n_id_cell,
                                                 (uint16_t)c->rnti);
    set_bits16(&ri->targetCellShortMAC_I, mac, 16);

    // Step 15.
    uint8_t *b = nullptr;
    const int len = rrc_encode_pdu(c->enb, &b, asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
    asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
    *out = static_cast<uint8_t *>(tvk_malloc((size_t)(len > 0 ? len : 1)));
    memcpy(*out, b, (size_t)len);
    asn1_free(b);
    return len;
}

/* ---- Target side ---- */

namespace
{

int
prep_error(LteUeCtx *ue, const char *text)
{
    ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "%s", text);
    cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_PREPARATION_ERRORS);
    return -1;
}

// Algorithm n of a 16-bit mask (EEA or EIA half): bit 16 - n, n from 1.
bool
algo_supported(uint16_t mask, int n)
{
    return n >= 1 && n <= 15 && (mask >> (16 - n)) & 1;
}

// The replacement of the UE's stored capability message by the received
// containers.
void
store_containers(LteUeCtx *ue, const LteRrc_UE_CapabilityRAT_ContainerList *l)
{
    UECommon *c = &ue->c;
    auto *ci = static_cast<LteRrc_UECapabilityInformation *>(
            asn1_new_value(asn1_type_lte_rrc_UECapabilityInformation));
    ci->criticalExtensions.choice = 0;
    ci->criticalExtensions.u.c1.choice = 0;
    asn1_copy_value(asn1_type_lte_rrc_UE_CapabilityRAT_ContainerList,
                    &ci->criticalExtensions.u.c1.u.ueCapabilityInformation_r8
                             .ue_CapabilityRAT_ContainerList,
                    l);
    if (ue->cap_info)
        asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, ue->cap_info);
    ue->cap_info = ci;
    ue->cap_complete = 1;
    ue->cap_rat_mask = 0;
    for (uint64_t i = 0; i < l->count; i++)
        if (l->elems[i].rat_Type < 8)
            ue->cap_rat_mask = (uint8_t)(ue->cap_rat_mask | 1u << l->elems[i].rat_Type);
    ue_decode_rat_containers(c, l->elems, (int)l->count);
}

} // namespace

int
enb_decode_handover_preparation_information(LteUeCtx *ue, const uint8_t *data, int len,
                                            LteRrc_HandoverPreparationInformation **out,
                                            const uint8_t key[32], int ncc)
{
    UECommon *c = &ue->c;
    CellCommon *cc = c->cell_common;
    LteCell *cell = reinterpret_cast<LteCell *>(cc);
    *out = nullptr;
    cevent_inc(&cc->counters, CEV_HANDOVER_PREPARATION);
    void *v = nullptr;
    if (!data || len <= 0 ||
        asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverPreparationInformation, data, (size_t)len,
                         nullptr) < 0) {
        if (v)
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, v);
        return prep_error(ue, "HandoverPreparationInformation: ASN1 decode error\n");
    }
    auto *hpi = static_cast<LteRrc_HandoverPreparationInformation *>(v);
    if (hpi->criticalExtensions.choice != 0 || hpi->criticalExtensions.u.c1.choice != 0 ||
        (!hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8.as_Config_present &&
         !ue->ho_inter_system)) {
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
        return prep_error(ue, "HandoverPreparationInformation: invalid content\n");
    }
    HpiR8 *r8 = &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8;
    const auto *v9e0p = r8->nonCriticalExtension_present &&
                                        r8->nonCriticalExtension.nonCriticalExtension_present &&
                                        r8->nonCriticalExtension.nonCriticalExtension
                                                .nonCriticalExtension_present
                                ? &r8->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                : nullptr;

    // Step 3: the source carrier and measurement configuration.
    if (ue->ho_src_meas_config) {
        asn1_free_value(asn1_type_lte_rrc_MeasConfig, ue->ho_src_meas_config);
        ue->ho_src_meas_config = nullptr;
    }
    if (!ue->ho_inter_system && r8->as_Config_present) {
        uint32_t f = r8->as_Config.sourceDl_CarrierFreq;
        if (f == kMaxEarfcn16 && v9e0p && v9e0p->as_Config_v9e0_present)
            f = v9e0p->as_Config_v9e0.sourceDl_CarrierFreq_v9e0;
        ue->ho_src_dl_earfcn = f;
        ue->ho_src_meas_config =
                asn1_dup_value(asn1_type_lte_rrc_MeasConfig, &r8->as_Config.sourceMeasConfig);
    }

    // Step 4: capabilities.
    store_containers(ue, &r8->ue_RadioAccessCapabilityInfo);

    // Step 5: the key.
    uint8_t k[32];
    if (ue->ho_type == HO_TYPE_INTRA || ue->ho_type == HO_TYPE_S1 || ue->ho_type == HO_TYPE_NG) {
        // K_eNB* for the target PCI and DL EARFCN (TS 33.401 A.5); a 5GC
        // UE's K_NG-RAN* uses the same inputs.
        derive_kenb_star(k, key, cell->dl_mod_cfg.n_id_cell, (uint32_t)cc->dl_earfcn);
    } else {
        memcpy(k, key, 32);
    }
    memcpy(ue->k_enb, k, 32);
    ue->ncc = (uint8_t)ncc;
    ue->ho_ncc = (uint8_t)ncc;
    lte_log_bytes(c->log, LOG_LAYER_RRC, c->enb_ue_id, "K-enb", k, 32);

    // Step 6: re-establishment data.
    memset(&ue->ho_reest, 0, sizeof(ue->ho_reest));
    if (!ue->ho_inter_system && r8->as_Config_present) {
        ue->ho_reest.cipher_algo = (uint8_t)r8->as_Config.sourceSecurityAlgorithmConfig.cipheringAlgorithm;
        ue->ho_reest.integ_algo =
                (uint8_t)r8->as_Config.sourceSecurityAlgorithmConfig.integrityProtAlgorithm;
        memcpy(ue->ho_reest.key, key, 32);
        if (r8->as_Context_present && r8->as_Context.reestablishmentInfo_present) {
            const auto &ri = r8->as_Context.reestablishmentInfo;
            const ASN1BitString &m = ri.targetCellShortMAC_I;
            ue->ho_reest.short_mac_i =
                    m.len >= 16 ? (uint16_t)(m.buf[0] << 8 | m.buf[1]) : (uint16_t)0;
            ue->ho_reest.pci = (uint16_t)ri.sourcePhysCellId;
            const ASN1BitString &id = r8->as_Config.sourceUE_Identity;
            ue->ho_reest.crnti = id.len >= 16 ? (uint16_t)(id.buf[0] << 8 | id.buf[1]) : (uint16_t)0;
        } else {
            ue_rrc_log(c, LOG_LEVEL_INFO,
                       "as-Context/reestablishmentInfo info not present, no reestablishment "
                       "possible\n");
        }
    }

    // Step 7: the algorithms.
    int cipher = 0, integ = 0;
    if (ue->sec_caps_present) {
        cipher = -1;
        integ = -1;
        for (int i = 0; i < cc->cipher_algo_count && cipher < 0; i++)
            if (algo_supported(ue->sec_caps_eea, cc->cipher_algo_pref[i]))
                cipher = cc->cipher_algo_pref[i];
        if (cipher < 0 && cc->cipher_algo_null_allowed)
            cipher = 0;
        for (int i = 0; i < cc->integ_algo_count && integ < 0; i++)
            if (algo_supported(ue->sec_caps_eia, cc->integ_algo_pref[i]))
                integ = cc->integ_algo_pref[i];
        if (integ < 0 && cc->integ_algo_null_allowed && cipher >= 0)
            integ = 0;
        if (cipher < 0 || integ < 0) {
            ue_rrc_log(c, LOG_LEVEL_WARN, "EEA0 or EIA0 usage forbidden\n");
            cevent_inc(&cc->counters, CEV_HANDOVER_PREPARATION_ERRORS);
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
            return -2;
        }
    }
    ue->cipher_algo = (uint8_t)cipher;
    ue->integ_algo = (uint8_t)integ;
    rbs_set_security(&c->rbs, cipher, integ, ue->k_enb);
    ue->security_active = 1;

    // Step 8: a release this base station does not know asks for the full
    // configuration.
    if (r8->nonCriticalExtension_present && r8->nonCriticalExtension.ue_ConfigRelease_r9_present &&
        r8->nonCriticalExtension.ue_ConfigRelease_r9 > HO_UE_CONFIG_RELEASE_REL18)
        ue->ho_full_config = 1;
    *out = hpi;
    return 0;
}

int
nr_ho_prep_info_for_eps(LteUeCtx *ue, uint8_t **out)
{
    *out = nullptr;
    auto *hpi = static_cast<NrRrc_HandoverPreparationInformation *>(
            asn1_new_value(asn1_type_nr_rrc_HandoverPreparationInformation));
    if (!hpi)
        return -1;
    hpi->criticalExtensions.choice = 0;
    hpi->criticalExtensions.u.c1.choice = 0;
    NrRrc_HandoverPreparationInformation_IEs *ies =
            &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation;
    // The containers the UE sent, E-UTRA RAT-Type values turned into the NR
    // ones (nr, eutra-nr, eutra); other RATs do not concern an NR target.
    bool ok = true;
    const auto *ci = static_cast<const LteRrc_UECapabilityInformation *>(ue->cap_info);
    if (ci && ci->criticalExtensions.choice == 0 && ci->criticalExtensions.u.c1.choice == 0) {
        const LteRrc_UE_CapabilityRAT_ContainerList &l =
                ci->criticalExtensions.u.c1.u.ueCapabilityInformation_r8
                        .ue_CapabilityRAT_ContainerList;
        enum {
            kEutra = 0,
            kNr = 5,
            kEutraNr = 6
        };
        enum {
            kNrNr = 0,
            kNrEutraNr = 1,
            kNrEutra = 2
        };
        NrRrc_UE_CapabilityRAT_ContainerList &dst = ies->ue_CapabilityRAT_List;
        for (uint64_t i = 0; ok && i < l.count; i++) {
            const uint32_t rat = l.elems[i].rat_Type;
            if (rat != kEutra && rat != kNr && rat != kEutraNr)
                continue;
            ok = asn1_seq_of_grow(reinterpret_cast<void **>(&dst.elems), sizeof(*dst.elems),
                                  &dst.capacity, dst.count + 1, 1) == 0;
            if (!ok)
                break;
            NrRrc_UE_CapabilityRAT_Container &c = dst.elems[dst.count++];
            memset(&c, 0, sizeof(c));
            c.rat_Type = rat == kNr ? kNrNr : rat == kEutraNr ? kNrEutraNr : kNrEutra;
            ok = asn1_set_octet_string_bytes(&c.ue_CapabilityRAT_Container,
                                             l.elems[i].ueCapabilityRAT_Container.buf,
                                             l.elems[i].ueCapabilityRAT_Container.len) == 0;
        }
    }
    int64_t n = -1;
    if (ok)
        n = asn1_uper_encode(out, asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
    asn1_free_value(asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
    if (n <= 0) {
        asn1_free(*out);
        *out = nullptr;
        return -1;
    }
    return (int)n;
}
