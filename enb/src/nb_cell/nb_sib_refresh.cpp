// Run-time contents of an NB-IoT anchor's system information: SIB1-NB
// barring that follows the core network when `cell_barred` is "auto", the
// NRS power of SIB2-NB from the radio's TX power, and SIB16-NB time rebuilt
// before each window.
#include "enb/engine/enb_cn.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_ntn.h"
#include "network/network.h"

#include <stdio.h>
#include <stdlib.h>

namespace
{

const ASN1Type *const msg_type = asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB;

enum {
    SIB_ITEM_SIB16 = 5, ///< sib16-r13 in sib-TypeAndInfo-r13
};

LteRrc_SystemInformationBlockType1_NB *
sib1_of(NbCell *c)
{
    return &c->sib1->message.u.c1.u.systemInformationBlockType1_r13;
}

} // namespace

int
nb_cell_barred_now(NbCell *c)
{
    // A satellite carrier bars its terrestrial access; its own access
    // follows the barring setting (cellBarred-NTN).
    return c->cell_common.ntn ? 1 : nb_cell_ntn_barred_now(c);
}

int
nb_cell_5gc_barred_now(NbCell *c)
{
    const CellCommon *cm = &c->cell_common;
    if (cm->ntn)
        return 1;
    switch (cm->cell_barred) {
    case 0:
        return 0;
    case 2:
        return !enb_cn_cell_is_served(cm, CN_TYPE_AMF_NG_ENB);
    default:
        return 1;
    }
}

void
nb_cell_cn_barring_update(NbCell *c, int kind)
{
    if (c->is_nac || !c->sib1 || c->cell_common.cell_barred != 2)
        return;
    bool broadcast, wanted;
    if (kind == 0 && c->cell_common.ntn) {
        const auto *v1700 =
                &sib1_of(c)
                         ->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                         .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        broadcast = v1700->cellAccessRelatedInfo_NTN_r17.cellBarred_NTN_r17 == 0; // barred
        wanted = nb_cell_ntn_barred_now(c) != 0;
    } else if (kind == 0) {
        broadcast = sib1_of(c)->cellAccessRelatedInfo_r13.cellBarred_r13 == 0; // barred
        wanted = nb_cell_barred_now(c) != 0;
    } else if (kind == CN_TYPE_AMF_NG_ENB && c->cell_common.plmn_5gc_count > 0 &&
               !c->cell_common.ntn) {
        const auto *v1610 = &sib1_of(c)->nonCriticalExtension.nonCriticalExtension
                                     .nonCriticalExtension.nonCriticalExtension
                                     .nonCriticalExtension;
        broadcast = !v1610->cellAccessRelatedInfo_5GC_r16_present ||
                    v1610->cellAccessRelatedInfo_5GC_r16.cellBarred_5GC_r16 == 0; // barred
        wanted = nb_cell_5gc_barred_now(c) != 0;
    } else {
        return;
    }
    if (broadcast != wanted)
        nb_si_modification_start(c, 0);
}

int
nb_sib2_refresh(NbCell *c, SiEntry *e, int)
{
    CellCommon *cm = &c->cell_common;
    if (!cm->auto_ref_signal_power || !c->sib2)
        return e->len;
    const int p = cell_rs_power_now(cm, c->rs_amplitude);
    cm->auto_ref_signal_power = 0;
    if (p == RS_POWER_UNKNOWN)
        return e->len;
    c->sib2->radioResourceConfigCommon_r13.npdsch_ConfigCommon_r13.nrs_Power_r13 = p;
    return nb_si_encode(cm->enb, e);
}

int
nb_sib16_refresh(NbCell *c, SiEntry *e, int window_ms)
{
    if (e->msg)
        asn1_free_value(msg_type, e->msg);
    auto *m = static_cast<LteRrc_BCCH_DL_SCH_Message_NB *>(asn1_new_value(msg_type));
    if (!m) {
        fprintf(stderr, "NB-IoT system information: out of memory\n");
        exit(1);
    }
    m->message.choice = 0;
    m->message.u.c1.choice = 0;
    m->message.u.c1.u.systemInformation_r13.criticalExtensions.choice = 0;
    auto *l = &m->message.u.c1.u.systemInformation_r13.criticalExtensions.u.systemInformation_r13
                       .sib_TypeAndInfo_r13;
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(l->elems[0]), &l->capacity, 1,
                         1) < 0) {
        fprintf(stderr, "NB-IoT system information: out of memory\n");
        exit(1);
    }
    l->count = 1;
    l->elems[0].choice = SIB_ITEM_SIB16;
    cell_sib16_fill(&c->cell_common, &l->elems[0].u.sib16_r13, window_ms, c->time_reference_info);
    e->msg = m;
    return nb_si_encode(c->cell_common.enb, e);
}
