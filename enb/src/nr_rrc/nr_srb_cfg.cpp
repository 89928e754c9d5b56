// SRB configuration and secondary-cell-group security of NR UEs (see the
// header).
#include "enb/nr_rrc/nr_srb_cfg.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/log.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/crypto_kdf.h"
#include "l2/rb_rrc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// KDF function codes of the secondary node key (TS 33.501 A.16 for a
// 5GC master, TS 33.401 A.15 for an EPC one).
constexpr uint8_t kFcSKgnb5gc = 0x79;
constexpr uint8_t kFcSKgnbEpc = 0x1c;

// SecurityConfig keyToUse: master (0), secondary (1).
constexpr uint32_t kKeySecondary = 1;

void
srb_tx_confirm(void *opaque, int32_t tag)
{
    if (tag > 0)
        ue_rrc_tx_cnf_cb(&static_cast<NrUeCtx *>(opaque)->c, tag);
}

} // namespace

/* ---- SRBs ---- */

void
nr_add_srb_config(NrUeCtx *ue, NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc,
                  int srb_index, int create, int explicit_cfg)
{
    TVK_ASSERT(srb_index >= 0 && srb_index <= 2);
    // 1. The SRB.
    rbc->srb_ToAddModList_present = 1;
    NrRrc_SRB_ToAddMod *srb = nr_asn1_list_add(&rbc->srb_ToAddModList);
    TVK_ASSERT(srb);
    srb->srb_Identity = (uint32_t)(srb_index + 1);
    // 2. Its RLC bearer in the cell group.
    cgc->rlc_BearerToAddModList_present = 1;
    NrRrc_RLC_BearerConfig *rlc = nr_asn1_list_add(&cgc->rlc_BearerToAddModList);
    TVK_ASSERT(rlc);
    nr_build_srb_rlc_bearer(ue->cell, rlc, srb_index, explicit_cfg);
    if (!create)
        return;
    // 3. The bearer itself, delivering to the UL-DCCH receiver.
    UECommon *c = &ue->c;
    RbParams rbp;
    if (fill_rbp_from_srb_add_nr(&rbp, srb, rlc, &c->rbs, c->enb->rnd) < 0)
        enb_fatal(c->enb, "fill_rbp_from_srb_add_nr");
    rbp.deliver = enb_recv_dcch_nr;
    rbp.deliver_opaque = ue;
    rbp.srb_ack = srb_tx_confirm;
    // Small-data resume marks of SRB2 come with the RRC-inactive
    // procedures, which are not built yet.
    if (!rb_alloc(&c->rbs, &rbp))
        ue_rrc_log(c, LOG_LEVEL_ERROR, "could not allocate SRB%d\n", srb_index + 1);
}

void
nr_ue_recreate_srb1(NrUeCtx *ue)
{
    auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(
            asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
    auto *cgc =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    TVK_ASSERT(rbc && cgc);
    nr_add_srb_config(ue, rbc, cgc, 0, 1, 0);
    asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
}

/* ---- Secondary cell group security ---- */

int
enb_build_nr_rbc_security_config(NrRrc_SecurityConfig *out, NrUeCtx *ue, int integrity,
                                 uint32_t *present)
{
    // 1. The SCG side of an MR-DC pair, with its master.
    TVK_ASSERT(ue->mrdc_type == MRDC_TYPE_SCG);
    UECommon *m = ue->other_cg_ue;
    TVK_ASSERT(m);
    const uint8_t *master_key;
    uint16_t sk_counter;
    bool master_5gc;
    if (m->type == UE_TYPE_NR) {
        master_key = nr_ue(m)->k_gnb;
        sk_counter = nr_ue(m)->sk_counter;
        master_5gc = true;
    } else {
        master_key = lte_ue(m)->k_enb;
        sk_counter = (uint16_t)lte_ue(m)->sk_counter;
        master_5gc = m->cn_5gc != 0;
    }

    // 2. The algorithms.
    const CellCommon *cm = ue->c.cell_common;
    int cipher = 0, integ = 0;
    memset(out, 0, sizeof(*out));
    if (ue->ue_sec_cap_enc) {
        cipher = first_band_in_mask(cm->cipher_algo_pref, cm->cipher_algo_count, ue->ue_sec_cap_enc,
                                    cm->cipher_algo_null_allowed);
        if (integrity)
            integ = first_band_in_mask(cm->integ_algo_pref, cm->integ_algo_count,
                                       ue->ue_sec_cap_int, cm->integ_algo_null_allowed);
        if (cipher < 0 || integ < 0) {
            ue_rrc_log(&ue->c, LOG_LEVEL_ERROR,
                       "no common security algorithm for the secondary cell group\n");
            return -1;
        }
        out->securityAlgorithmConfig_present = 1;
        out->securityAlgorithmConfig.cipheringAlgorithm = (uint32_t)cipher;
        if (integrity) {
            out->securityAlgorithmConfig.integrityProtAlgorithm_present = 1;
            out->securityAlgorithmConfig.integrityProtAlgorithm = (uint32_t)integ;
        }
    }
    // 3. The key of the secondary node.
    out->keyToUse_present = 1;
    out->keyToUse = kKeySecondary;

    // 4. S-KgNB = KDF(master key, FC, SK counter), into the UE's bearers.
    const uint8_t counter[2] = {(uint8_t)(sk_counter >> 8), (uint8_t)sk_counter};
    crypto_kdf(ue->k_gnb, master_key, 32, master_5gc ? kFcSKgnb5gc : kFcSKgnbEpc, 1, counter, 2);
    ue->cipher_algo = (uint8_t)cipher;
    ue->integ_algo = (uint8_t)integ;
    lte_log_bytes(ue->c.log, LOG_LAYER_RRC, ue->c.enb_ue_id, "S-KgNB", ue->k_gnb, 32);
    rbs_set_security(&ue->c.rbs, cipher, integ, ue->k_gnb);

    // 5. Present.
    *present = 1;
    return 0;
}
