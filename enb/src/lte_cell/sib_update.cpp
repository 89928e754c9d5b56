// System information of an LTE cell at run time: the BCCH modification
// cycle (TS 36.331 5.2.1.3) that applies queued SI messages and SIB1 changes
// at a period boundary after one period of announcement in paging, the SIB1
// cell access information and barring, the reference-signal power, SIB16
// time, and the warning notifications (ETWS, CMAS) that bypass the cycle.
#include "enb/lte_cell/sib_update.h"

#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/asn1_utils.h"
#include "common/band.h"
#include "common/json_field.h"
#include "common/json_write.h"
#include "common/log.h"
#include "enb/engine/enb_cn.h"
#include "enb/lte_cell/bcch.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_cell/plmn_info.h"
#include "enb/nr_rrc/nr_sib1.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "nas/rrc_log.h"
#include "network/cn_select.h"
#include "network/network.h"
#include "radio/lte_output.h"
#include "radio/trx.h"

#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

const ASN1Type *const msg_type = asn1_type_lte_rrc_BCCH_DL_SCH_Message;

[[noreturn]] void
oom()
{
    fprintf(stderr, "system information: out of memory\n");
    exit(1);
}

template <typename T>
void
seq_grow(T **elems, uint64_t *capacity, uint64_t wanted)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(elems), sizeof(T), capacity, wanted, 1) < 0)
        oom();
}

LteRrc_SystemInformationBlockType1 *
sib1_of(BcchSched *b)
{
    return &b->msg->message.u.c1.u.systemInformationBlockType1;
}

LteRrc_SystemInformation_r8_IEs_sib_TypeAndInfo *
sibs_of(LteRrc_BCCH_DL_SCH_Message *m)
{
    return &m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation_r8
                    .sib_TypeAndInfo;
}

// SIB position of the first SIB of an SI message, or -1.
int
first_sib_pos(LteRrc_BCCH_DL_SCH_Message *m)
{
    if (!m || m->message.choice != 0 || m->message.u.c1.choice != 0 ||
        m->message.u.c1.u.systemInformation.criticalExtensions.choice != 0)
        return -1;
    const auto *l = sibs_of(m);
    return l->count > 0 ? (int)l->elems[0].choice : -1;
}

EnbCtx *
enb_of(LteCell *cell)
{
    return cell->cell_common.enb;
}

// A warning line in the cell's log (RRC layer) and on the error output.
void cell_warn(LteCell *cell, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void
cell_warn(LteCell *cell, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    LogCtx *log = cell->cell_common.log;
    if (log && log->level[LOG_LAYER_RRC] >= LOG_LEVEL_WARN) {
        lte_log_start(log, LOG_LAYER_RRC, LOG_LEVEL_WARN);
        lte_log_printf(log, "%s\n", buf);
        lte_log_stop(log);
    }
    fprintf(stderr, "%s\n", buf);
}

// The chain of SIB1 non-critical extensions down to v1530.
struct Sib1Chain {
    LteRrc_SystemInformationBlockType1_v890_IEs *v890;
    LteRrc_SystemInformationBlockType1_v920_IEs *v920;
    LteRrc_SystemInformationBlockType1_v1130_IEs *v1130;
    LteRrc_SystemInformationBlockType1_v1250_IEs *v1250;
    LteRrc_SystemInformationBlockType1_v1310_IEs *v1310;
    LteRrc_SystemInformationBlockType1_v1430_IEs *v1430;
    LteRrc_SystemInformationBlockType1_v1450_IEs *v1450;
    LteRrc_SystemInformationBlockType1_v1530_IEs *v1530;
    LteRrc_SystemInformationBlockType1_v1540_IEs *v1540;
    LteRrc_SystemInformationBlockType1_v1610_IEs *v1610;
};

Sib1Chain
sib1_chain(LteRrc_SystemInformationBlockType1 *s)
{
    Sib1Chain c;
    c.v890 = &s->nonCriticalExtension;
    c.v920 = &c.v890->nonCriticalExtension;
    c.v1130 = &c.v920->nonCriticalExtension;
    c.v1250 = &c.v1130->nonCriticalExtension;
    c.v1310 = &c.v1250->nonCriticalExtension;
    c.v1430 = &c.v1310->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                       .nonCriticalExtension;
    c.v1450 = &c.v1430->nonCriticalExtension;
    c.v1530 = &c.v1450->nonCriticalExtension;
    c.v1540 = &c.v1530->nonCriticalExtension;
    c.v1610 = &c.v1540->nonCriticalExtension;
    return c;
}

// Marks the extension chain present down to the level (920, 1430, 1530, 1610).
void
sib1_chain_to(LteRrc_SystemInformationBlockType1 *s, int level)
{
    Sib1Chain c = sib1_chain(s);
    s->nonCriticalExtension_present = 1;
    c.v890->nonCriticalExtension_present = 1;
    if (level <= 920)
        return;
    c.v920->nonCriticalExtension_present = 1;
    c.v1130->nonCriticalExtension_present = 1;
    c.v1250->nonCriticalExtension_present = 1;
    c.v1310->nonCriticalExtension_present = 1;
    c.v1310->nonCriticalExtension.nonCriticalExtension_present = 1;
    c.v1310->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present = 1;
    c.v1310->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
            .nonCriticalExtension_present = 1;
    if (level <= 1430)
        return;
    c.v1430->nonCriticalExtension_present = 1;
    c.v1450->nonCriticalExtension_present = 1;
    if (level <= 1530)
        return;
    c.v1530->nonCriticalExtension_present = 1;
    c.v1540->nonCriticalExtension_present = 1;
}

// Whether the chain is marked present down to v1530.
bool
sib1_has_v1530(LteRrc_SystemInformationBlockType1 *s)
{
    Sib1Chain c = sib1_chain(s);
    return s->nonCriticalExtension_present && c.v890->nonCriticalExtension_present &&
           c.v920->nonCriticalExtension_present && c.v1130->nonCriticalExtension_present &&
           c.v1250->nonCriticalExtension_present && c.v1310->nonCriticalExtension_present &&
           c.v1310->nonCriticalExtension.nonCriticalExtension_present &&
           c.v1310->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present &&
           c.v1310->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                   .nonCriticalExtension_present &&
           c.v1430->nonCriticalExtension_present && c.v1450->nonCriticalExtension_present;
}

// cellBarred of the EPC (ng 0) or 5GC (ng 1) access: 1 when barred.
int
cell_is_barred(LteCell *cell, int ng)
{
    const CellCommon *cm = &cell->cell_common;
    switch (cm->cell_barred) {
    case 2:
        return !enb_cn_cell_is_served(&cell->cell_common, ng ? CN_TYPE_AMF_NG_ENB : CN_TYPE_MME);
    case 1:
        return 1;
    default:
        if (ng)
            return 0;
        return !(cm->enb && cm->enb->mme_count > 0);
    }
}

// Applies the queued updates and the SIB1 changes of a modification.
void
apply_modification(LteCell *cell, BcchSched *b)
{
    CellCommon *cm = &cell->cell_common;
    EnbCtx *enb = enb_of(cell);
    LteRrc_SystemInformationBlockType1 *s = sib1_of(b);
    b->mod_pending = 0;
    b->mod_announced = 0;

    // 5. Value tag.
    if (!list_empty(&b->pending_updates))
        s->systemInfoValueTag = (s->systemInfoValueTag + 1) % 32;

    // 6. Cell access information.
    if (b->refresh_cell_access) {
        b->refresh_cell_access = 0;
        int n_5gc = 0;
        for (int g = 0; g < cm->plmn_5gc_count; g++)
            n_5gc += cm->plmn_5gc[g].id_count;
        sib1_set_cell_access_info(s, cm->cell_identity, cm->tac, cm->plmn_list, cm->plmn_count,
                                  cm->plmn_5gc, cm->plmn_5gc_count, n_5gc);
    }

    // 7. Barring; the release 15 field follows.
    const uint32_t barred = cell_is_barred(cell, 0) ? 0 : 1; // barred, notBarred
    s->cellAccessRelatedInfo.cellBarred = barred;
    if (sib1_has_v1530(s))
        sib1_chain(s).v1530->cellBarred_CRS_r15 = barred;

    // 8. p-Max: a value set at run time is broadcast (a SIB1 without p-Max
    // gets one); an absent value leaves the field as it is.
    if (cm->p_max != CELL_P_MAX_ABSENT) {
        s->p_Max_present = 1;
        s->p_Max = cm->p_max;
    }

    // 9. IMS emergency calls and eCall over IMS.
    Sib1Chain c = sib1_chain(s);
    if (cell->ims_emergency_support) {
        sib1_chain_to(s, 920);
        c.v920->ims_EmergencySupport_r9_present = 1;
        c.v920->ims_EmergencySupport_r9 = 0; // true
    } else {
        c.v920->ims_EmergencySupport_r9_present = 0;
    }
    if (cell->ecall_over_ims_support) {
        sib1_chain_to(s, 1430);
        c.v1430->eCallOverIMS_Support_r14_present = 1;
        c.v1430->eCallOverIMS_Support_r14 = 0; // true
    } else {
        c.v1430->eCallOverIMS_Support_r14_present = 0;
    }

    // 10. Access through the 5G core.
    if (cm->plmn_5gc_count > 0) {
        sib1_chain_to(s, 1530);
        auto *v1530 = c.v1530;
        v1530->cellAccessRelatedInfo_5GC_r15_present = 1;
        const uint32_t b5 = cell_is_barred(cell, 1) ? 0 : 1;
        v1530->cellAccessRelatedInfo_5GC_r15.cellBarred_5GC_r15 = b5;
        v1530->cellAccessRelatedInfo_5GC_r15.cellBarred_5GC_CRS_r15 = b5;
        v1530->ims_EmergencySupport5GC_r15_present = cell->ims_emergency_support;
        v1530->ims_EmergencySupport5GC_r15 = 0;
        v1530->eCallOverIMS_Support5GC_r15_present = cell->ecall_over_ims_support;
        v1530->eCallOverIMS_Support5GC_r15 = 0;
    }

    // 11. Queued SI messages.
    while (!list_empty(&b->pending_updates)) {
        SibUpdate *u = reinterpret_cast<SibUpdate *>(
                reinterpret_cast<char *>(b->pending_updates.next) - offsetof(SibUpdate, link));
        list_del(&u->link);
        const int pos = first_sib_pos(u->msg);
        int k = 0;
        while (k < b->n_sched_sibs && first_sib_pos(b->sched_sibs[k].msg) != pos)
            k++;
        if (k == b->n_sched_sibs)
            enb_fatal(enb, "SI update without a scheduled message (SIB position %d)", pos);
        SchedSib *ss = &b->sched_sibs[k];
        asn1_free_value(msg_type, ss->msg);
        ss->msg = u->msg;
        u->msg = nullptr;
        bcch_sib_update_free(u);
        bcch_update_msg(enb, ss);
        if (b->is_br) {
            const int tbs = bcch_br_si_tbs_index((int)ss->segments[0].len);
            if (tbs < 0)
                enb_fatal(enb, "BR SI message too big (%d bytes)", (int)ss->segments[0].len);
            ss->si_tbs = (uint8_t)tbs;
            bcch_br_set_si_tbs(b, k, tbs);
        }
        if (void *s2 = asn1_find_ext_member(ss->msg, SIB_POS_SIB2, nullptr)) {
            b->sib2 = static_cast<LteRrc_SystemInformationBlockType2 *>(s2);
            if (cm->auto_ref_signal_power)
                cell->rs_power_refresh = 1;
        }
    }

    // 12. SIB1.
    bcch_update_msg(enb, b);
}

} // namespace

/* ---- Modification cycle ---- */

void
bcch_mod_frames(int32_t a, int32_t p, int32_t *start, int32_t *apply)
{
    const int64_t s = ((int64_t)a + p - a % p) % SI_FRAME_MOD;
    *start = (int32_t)s;
    *apply = (int32_t)((s + p) % SI_FRAME_MOD);
}

void
bcch_start_si_modification(LteCell *cell, BcchSched *b, int refresh_cell_access)
{
    if (!b->mod_pending && b->mod_period > 0) {
        const int32_t a = (cell->clk.hfn * 1024 + cell->clk.sfn) % SI_FRAME_MOD;
        bcch_mod_frames(a, b->mod_period, &b->mod_start_frame, &b->mod_apply_frame);
        b->mod_pending = 1;
    }
    if (refresh_cell_access)
        b->refresh_cell_access = 1;
}

void
enb_upd_sib_config(LteCell *cell, BcchSched *b, int sfn, int hsfn, int)
{
    if (!b->msg)
        return;
    const int32_t f = (hsfn * 1024 + sfn) % SI_FRAME_MOD;
    if (b->mod_pending && f == b->mod_start_frame) {
        b->mod_announced = 1;
        if (cell->cell_common.edrx) {
            b->edrx_mod_announced = 1;
            b->edrx_mod_end_frame = (f + SI_EDRX_ANNOUNCE_FRAMES) % SI_FRAME_MOD;
        }
        return;
    }
    if (b->mod_pending && f == b->mod_apply_frame) {
        apply_modification(cell, b);
        return;
    }
    if (!b->mod_pending && b->edrx_mod_announced && f == b->edrx_mod_end_frame)
        b->edrx_mod_announced = 0;
}

void
lte_cell_si_frame_step(LteCell *cell)
{
    if (cell->sib_enable) {
        enb_upd_sib_config(cell, &cell->bcch, cell->clk.sfn, cell->clk.hfn, 0);
        if (cell->br_enabled)
            enb_upd_sib_config(cell, &cell->bcch_br, cell->clk.sfn, cell->clk.hfn, 1);
    }
    const int64_t now = enb_of(cell) ? enb_of(cell)->tti : 0;
    if (cell->eab_notice && now >= cell->eab_notice_end)
        cell->eab_notice = 0;
    if (cell->uac_notice && now >= cell->uac_notice_end)
        cell->uac_notice = 0;
}

void
sib1_set_cell_access_info(LteRrc_SystemInformationBlockType1 *sib1, uint32_t cell_identity,
                          uint16_t tac, const PlmnEntry *plmns, int n_plmns, const PlmnInfo *groups,
                          int n_groups, int n_5gc_plmns)
{
    auto *car = &sib1->cellAccessRelatedInfo;
    // 1. Identity and tracking area.
    asn1_clear_value(asn1_type_lte_rrc_TrackingAreaCode, &car->trackingAreaCode);
    asn1_clear_value(asn1_type_lte_rrc_CellIdentity, &car->cellIdentity);
    if (set_bit_string(&car->cellIdentity, 28, cell_identity & 0x0FFFFFFFu) < 0 ||
        set_bit_string(&car->trackingAreaCode, 16, tac) < 0)
        oom();
    // 2. EPC PLMNs.
    asn1_clear_value(asn1_type_lte_rrc_PLMN_IdentityList, &car->plmn_IdentityList);
    seq_grow(&car->plmn_IdentityList.elems, &car->plmn_IdentityList.capacity,
             (uint64_t)(n_plmns > 0 ? n_plmns : 1));
    car->plmn_IdentityList.count = (uint64_t)n_plmns;
    for (int i = 0; i < n_plmns; i++) {
        LteRrc_PLMN_IdentityInfo *p = &car->plmn_IdentityList.elems[i];
        asn1_mcc_mnc_set(&p->plmn_Identity, plmns[i].plmn);
        p->cellReservedForOperatorUse = plmns[i].reserved ? 0 : 1; // reserved, notReserved
    }
    if (n_groups <= 0)
        return;
    // 3. 5GC groups.
    sib1_chain_to(sib1, 1530);
    Sib1Chain c = sib1_chain(sib1);
    auto *info = &c.v1530->cellAccessRelatedInfo_5GC_r15;
    c.v1530->cellAccessRelatedInfo_5GC_r15_present = 1;
    auto *l = &info->cellAccessRelatedInfoList_5GC_r15;
    for (uint64_t i = 0; i < l->count; i++)
        asn1_clear_value(asn1_type_lte_rrc_CellAccessRelatedInfo_5GC_r15, &l->elems[i]);
    l->count = 0;
    seq_grow(&l->elems, &l->capacity, (uint64_t)n_groups);
    l->count = (uint64_t)n_groups;
    int any_ciot = 0;
    for (int g = 0; g < n_groups; g++) {
        const PlmnInfo *pi = &groups[g];
        LteRrc_CellAccessRelatedInfo_5GC_r15 *e = &l->elems[g];
        seq_grow(&e->plmn_IdentityList_r15.elems, &e->plmn_IdentityList_r15.capacity,
                 (uint64_t)(pi->id_count > 0 ? pi->id_count : 1));
        e->plmn_IdentityList_r15.count = (uint64_t)pi->id_count;
        for (int i = 0; i < pi->id_count; i++) {
            LteRrc_PLMN_IdentityInfo_r15 *p = &e->plmn_IdentityList_r15.elems[i];
            p->plmn_Identity_5GC_r15.choice = 0;
            asn1_mcc_mnc_set(&p->plmn_Identity_5GC_r15.u.plmn_Identity_r15, pi->ids[i].plmn);
            p->cellReservedForOperatorUse_r15 = pi->ids[i].reserved ? 0 : 1;
            p->cellReservedForOperatorUse_CRS_r15 = p->cellReservedForOperatorUse_r15;
            any_ciot |= pi->ids[i].cp_ciot_opt;
        }
        if (pi->ranac >= 0) {
            e->ran_AreaCode_r15_present = 1;
            e->ran_AreaCode_r15 = (uint32_t)pi->ranac;
        }
        if (set_bit_string(&e->trackingAreaCode_5GC_r15, 24, (uint32_t)pi->tac) < 0)
            oom();
        e->cellIdentity_5GC_r15.choice = 1; // cellId-Index-r15
        e->cellIdentity_5GC_r15.u.cellId_Index_r15 = 1;
    }
    // 4. CIoT 5GS optimisation per PLMN.
    auto *v1610 = c.v1610;
    asn1_clear_value(asn1_type_lte_rrc_PLMN_IdentityList_v1610, &v1610->plmn_IdentityList_v1610);
    v1610->plmn_IdentityList_v1610_present = 0;
    if (!any_ciot)
        return;
    sib1_chain_to(sib1, 1610);
    auto *pl = &v1610->plmn_IdentityList_v1610;
    seq_grow(&pl->elems, &pl->capacity, (uint64_t)(n_5gc_plmns > 0 ? n_5gc_plmns : 1));
    int k = 0;
    for (int g = 0; g < n_groups; g++) {
        for (int i = 0; i < groups[g].id_count && k < n_5gc_plmns; i++, k++) {
            pl->elems[k] = {};
            if (groups[g].ids[i].cp_ciot_opt) {
                pl->elems[k].cp_CIoT_5GS_Optimisation_r16_present = 1;
                pl->elems[k].cp_CIoT_5GS_Optimisation_r16 = 0; // true
            }
        }
    }
    pl->count = (uint64_t)k;
    v1610->plmn_IdentityList_v1610_present = k > 0;
}

void
enb_update_cell_barring(void *opaque, int cn_type)
{
    auto *enb = static_cast<EnbCtx *>(opaque);
    if (!enb)
        return;
    if (cn_type == CN_TYPE_AMF) {
        for (ListHead *p = enb->nr_cell_list.next; p && p != &enb->nr_cell_list; p = p->next)
            nr_sib1_cn_barring_update(list_entry(p, NrCell, cell_common.kind_link));
        return;
    }
    for (int i = 0; i < enb->lte_cell_count && enb->lte_cells; i++) {
        LteCell *cell = enb->lte_cells[i];
        if (!cell || cell->cell_common.cell_barred != 2 || !cell->bcch.msg)
            continue;
        // A modification starts only when the broadcast value would change.
        LteRrc_SystemInformationBlockType1 *s = sib1_of(&cell->bcch);
        int change = (s->cellAccessRelatedInfo.cellBarred == 0) != (cell_is_barred(cell, 0) != 0);
        if (cell->cell_common.plmn_5gc_count > 0 && sib1_has_v1530(s)) {
            const auto *info = &sib1_chain(s).v1530->cellAccessRelatedInfo_5GC_r15;
            change |= (info->cellBarred_5GC_r15 == 0) != (cell_is_barred(cell, 1) != 0);
        }
        if (!change)
            continue;
        if (cell->sib_enable)
            bcch_start_si_modification(cell, &cell->bcch, 0);
        if (cell->br_enabled && cell->bcch_br.msg)
            bcch_start_si_modification(cell, &cell->bcch_br, 0);
    }
    for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next) {
        auto *c = reinterpret_cast<NbCell *>(reinterpret_cast<char *>(p) -
                                             offsetof(CellCommon, kind_link));
        nb_cell_cn_barring_update(c, cn_type == CN_TYPE_MME ? 0 : 2);
    }
}

/* ---- Reference-signal power ---- */

int
rs_power_from_tx(double p_tx_db, double amp, int n_sc)
{
    if (n_sc < 12)
        n_sc = 12;
    if (amp <= 0)
        return -60;
    const double v = p_tx_db + 20 * log10(amp) - 10 * log10((double)n_sc);
    long r = lround(v);
    if (r < -60)
        r = -60;
    if (r > 50)
        r = 50;
    return (int)r;
}

int
cell_rs_power_now(CellCommon *cm, double amp)
{
    EnbCtx *enb = cm->enb;
    RfPort *port = cm->rf_port;
    if (!enb || !enb->trx || !port)
        return RS_POWER_UNKNOWN;
    float dbm = 0;
    if (trx_get_abs_tx_power(enb->trx, &dbm, port->first_dl_channel) < 0)
        return RS_POWER_UNKNOWN;
    const int n_sc = port->output ? lte_output_get_min_symbols(port->output) : 12;
    return rs_power_from_tx(dbm, amp, n_sc);
}

int
cell_compute_rs_power(LteCell *cell, int is_br)
{
    BcchSched *b = is_br ? &cell->bcch_br : &cell->bcch;
    if (!b->sib2)
        return -1;
    const int p = cell_rs_power_now(&cell->cell_common, cell->dl_mod_cfg.gain);
    if (p == RS_POWER_UNKNOWN)
        return -1;
    b->sib2->radioResourceConfigCommon.pdsch_ConfigCommon.referenceSignalPower = p;
    return 0;
}

void
sib2_refresh_cb(LteCell *cell, SchedSib *, int, int, int, int)
{
    if (!cell->rs_power_refresh)
        return;
    EnbCtx *enb = enb_of(cell);
    if (cell_compute_rs_power(cell, 0) == 0 && cell->bcch.n_sched_sibs > 0)
        bcch_update_msg(enb, &cell->bcch.sched_sibs[0]);
    if (cell->br_enabled && cell->bcch_br.msg && cell_compute_rs_power(cell, 1) == 0 &&
        cell->bcch_br.n_sched_sibs > 0)
        bcch_update_msg(enb, &cell->bcch_br.sched_sibs[0]);
    cell->rs_power_refresh = 0;
}

/* ---- SIB16 ---- */

int64_t
sib16_time_utc(int64_t tai_ms, int64_t utc_ms, int offset_ms, int latency_ms, int sys_clock,
               int *leap_seconds)
{
    const int64_t e = utc_ms + offset_ms + latency_ms + 9 - (sys_clock ? 1 : 0);
    int64_t k = e / 10;
    if (e < 0 && e % 10)
        k--;
    if (leap_seconds)
        *leap_seconds = (int)((tai_ms - utc_ms) / 1000 - 19);
    return k + INT64_C(220898880000);
}

int64_t
sib16_get_time(LteCell *cell, int offset_ms, int *dst, int *local_offset, int *leap_seconds)
{
    return cell_sib16_time(&cell->cell_common, offset_ms, dst, local_offset, leap_seconds);
}

int64_t
cell_sib16_time(const CellCommon *cm, int offset_ms, int *dst, int *local_offset, int *leap_seconds)
{
    EnbCtx *enb = cm->enb;
    const int rf_time = enb && enb->internal_time_ref == 1;
    int64_t t;
    if (rf_time)
        t = enb->tti + (enb->time_origin_set ? enb->start_time_ms : enb->rf_frontend_time_offset);
    else
        t = lte_get_tai_time_ms();
    const int64_t u = t - lte_get_tai_utc_offset_ms();
    int latency = 0;
    if (const RfPort *p = cm->rf_port)
        latency = p->latency >> (p->dl_mu > 0 ? p->dl_mu : 0);
    const int64_t k = sib16_time_utc(t, u, offset_ms, latency, !rf_time, leap_seconds);
    const int64_t e_s = (k - INT64_C(220898880000)) / 100;
    time_t tt = (time_t)e_s;
    struct tm tm;
    localtime_r(&tt, &tm);
    if (dst)
        *dst = tm.tm_isdst > 0 ? 1 : 0;
    if (local_offset) {
        long q = tm.tm_gmtoff / 900;
        *local_offset = (int)(q < -63 ? -63 : q > 64 ? 64 : q);
    }
    return k;
}

void
sib16_fill(LteCell *cell, LteRrc_SystemInformationBlockType16_r11 *sib16, int offset_ms,
           int with_reference_time)
{
    cell_sib16_fill(&cell->cell_common, sib16, offset_ms, with_reference_time);
}

void
cell_sib16_fill(const CellCommon *cm, LteRrc_SystemInformationBlockType16_r11 *sib16, int offset_ms,
                int with_reference_time)
{
    int dst = 0, local = 0, leap = 0;
    const int64_t utc = cell_sib16_time(cm, offset_ms, &dst, &local, &leap);
    auto *ti = &sib16->timeInfo_r11;
    sib16->timeInfo_r11_present = 1;
    if (asn1_bigint_set_i64(&ti->timeInfoUTC_r11, utc) < 0)
        oom();
    asn1_free(ti->dayLightSavingTime_r11.buf);
    ti->dayLightSavingTime_r11 = {};
    if (set_bit_string(&ti->dayLightSavingTime_r11, 2, (uint32_t)dst) < 0)
        oom();
    ti->dayLightSavingTime_r11_present = 1;
    ti->leapSeconds_r11_present = 1;
    ti->leapSeconds_r11 = leap;
    ti->localTimeOffset_r11_present = 1;
    ti->localTimeOffset_r11 = local;
    sib16->timeReferenceInfo_r15_present = 0;
    if (with_reference_time) {
        const int64_t g = utc + 100 * (int64_t)leap - INT64_C(252495360000);
        auto *r = &sib16->timeReferenceInfo_r15.time_r15;
        sib16->timeReferenceInfo_r15_present = 1;
        r->refDays_r15 = (uint32_t)((g / 8640000) % 73000);
        r->refSeconds_r15 = (uint32_t)((g / 100) % 86400);
        r->refMilliSeconds_r15 = (uint32_t)((10 * g) % 1000);
        r->refQuarterMicroSeconds_r15 = 0;
    }
}

LteRrc_BCCH_DL_SCH_Message *
sib16_new_msg(LteCell *cell, int offset_ms)
{
    LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(SIB_POS_SIB16);
    sib16_fill(cell, &sibs_of(m)->elems[0].u.sib16_v1130, offset_ms,
               cell->sib16_time_reference_info);
    return m;
}

void
sib16_refresh_cb(LteCell *cell, SchedSib *s, int ms_left, int, int, int)
{
    if (s->msg)
        asn1_free_value(msg_type, s->msg);
    s->msg = sib16_new_msg(cell, ms_left);
    if (s->nb_segments > 0)
        bcch_update_msg(enb_of(cell), s);
    else
        bcch_add_segment(enb_of(cell), &s->nb_segments, &s->segments, s->msg);
}

void
sib16_add(LteCell *cell)
{
    if (!cell->sib16_enable)
        return;
    EnbCtx *enb = enb_of(cell);
    SchedSib *s = bcch_add_sched_sib(enb, &cell->br_map_update, &cell->bcch,
                                     cell->sib16_si_periodicity, SIB_POS_SIB16 - 1);
    s->msg = sib16_new_msg(cell, 0);
    bcch_add_segment(enb, &s->nb_segments, &s->segments, s->msg);
    s->refresh_cb = sib16_refresh_cb;
    // LTE-M cells list it in SIB1-BR too.
    if (cell->br_enabled && cell->bcch_br.msg) {
        BcchSched *b = &cell->bcch_br;
        SchedSib *sb = bcch_add_sched_sib(enb, &cell->br_map_update, b,
                                          cell->sib16_si_periodicity, SIB_POS_SIB16 - 1);
        sb->msg = sib16_new_msg(cell, 0);
        bcch_add_segment(enb, &sb->nb_segments, &sb->segments, sb->msg);
        sb->refresh_cb = sib16_refresh_cb;
        if (bcch_br_add_sched_info(cell, b, sb, cell->br_tbs_sib1) < 0)
            config_error_exit("BR: SIB scheduling entry %d too big (%d bytes)", b->n_sched_sibs - 1,
                              sb->nb_segments > 0 ? (int)sb->segments[0].len : 0);
    }
}

/* ---- Warnings ---- */

namespace
{

// Encoded length of a message.
int64_t
encoded_len(const LteRrc_BCCH_DL_SCH_Message *m)
{
    uint8_t *bytes = nullptr;
    const int64_t len = asn1_uper_encode(&bytes, msg_type, m);
    asn1_free(bytes);
    return len;
}

// Removes the scheduled message whose first mapped SIB-Type is @p type.
// @return 1 when one was removed
int
del_sched_type(LteCell *cell, BcchSched *b, int type)
{
    const LteRrc_SchedulingInfoList *l = &sib1_of(b)->schedulingInfoList;
    for (int k = 0; k < b->n_sched_sibs && (uint64_t)k < l->count; k++) {
        if (l->elems[k].sib_MappingInfo.count > 0 &&
            (int)l->elems[k].sib_MappingInfo.elems[0] == type) {
            bcch_del_sched_sib(enb_of(cell), &cell->br_map_update, b, k);
            return 1;
        }
    }
    return 0;
}

// Schedules the segments @p msgs (ownership taken) as one entry of SIB-Type
// @p type with the warning periodicity; segment 0 goes out first.
void
add_warning_entry(LteCell *cell, BcchSched *b, int type, LteRrc_BCCH_DL_SCH_Message **msgs, int n)
{
    EnbCtx *enb = enb_of(cell);
    SchedSib *s = bcch_add_sched_sib(enb, &cell->br_map_update, b, cell->pws_si_periodicity, type);
    for (int i = 0; i < n; i++)
        bcch_add_segment(enb, &s->nb_segments, &s->segments, msgs[i]);
    s->msg = msgs[0];
    for (int i = 1; i < n; i++)
        asn1_free_value(msg_type, msgs[i]);
    s->cur_segment = n - 1;
    s->refresh_cb = bcch_segment_advance_cb;
}

void
free_msgs(LteRrc_BCCH_DL_SCH_Message **msgs, int n)
{
    for (int i = 0; i < n; i++)
        if (msgs[i])
            asn1_free_value(msg_type, msgs[i]);
}

// Builds the segments of a SIB11 (@p pos SIB_POS_SIB11) or SIB12 message
// and checks them against the SI size. @return count, -1 refused
int
build_segments(LteCell *cell, int pos, uint16_t id, uint16_t serial, const uint8_t *msg, int n,
               uint8_t dcs, const uint8_t *coords, int c, LteRrc_BCCH_DL_SCH_Message **out)
{
    const int m = cell->pws_max_segment_len;
    int e = 0, truncated = 0;
    const int count = pws_segment_count(n, c, m, &e, &truncated);
    if (count < 0) {
        cell_warn(cell, "warning message: coordinates do not fit the segments");
        return -1;
    }
    if (truncated > 0)
        cell_warn(cell, "%s message cut: %d bytes beyond %d segments are not broadcast",
                  pos == SIB_POS_SIB11 ? "ETWS" : "CMAS", truncated, PWS_MAX_SEGMENTS);
    int off = 0, coff = 0;
    const int per_seg = m - e;
    for (int i = 0; i < count; i++) {
        LteRrc_BCCH_DL_SCH_Message *x = bcch_new_si_msg(pos);
        out[i] = x;
        auto *item = &sibs_of(x)->elems[0];
        int seg_len = n - off < per_seg ? n - off : per_seg;
        if (seg_len < 0)
            seg_len = 0;
        const uint32_t seg_type = i == count - 1 ? 1 : 0; // lastSegment 1, notLastSegment 0
        int rc = 0;
        if (pos == SIB_POS_SIB11) {
            auto *s = &item->u.sib11;
            rc |= set_bit_string(&s->messageIdentifier, 16, id);
            rc |= set_bit_string(&s->serialNumber, 16, serial);
            s->warningMessageSegmentType = seg_type;
            s->warningMessageSegmentNumber = (uint32_t)i;
            rc |= asn1_set_octet_string_bytes(&s->warningMessageSegment, msg + off,
                                              (uint64_t)seg_len);
            if (i == 0) {
                s->dataCodingScheme_present = 1;
                rc |= asn1_set_octet_string_bytes(&s->dataCodingScheme, &dcs, 1);
            }
        } else {
            auto *s = &item->u.sib12_v920;
            rc |= set_bit_string(&s->messageIdentifier_r9, 16, id);
            rc |= set_bit_string(&s->serialNumber_r9, 16, serial);
            s->warningMessageSegmentType_r9 = seg_type;
            s->warningMessageSegmentNumber_r9 = (uint32_t)i;
            rc |= asn1_set_octet_string_bytes(&s->warningMessageSegment_r9, msg + off,
                                              (uint64_t)seg_len);
            if (i == 0) {
                s->dataCodingScheme_r9_present = 1;
                rc |= asn1_set_octet_string_bytes(&s->dataCodingScheme_r9, &dcs, 1);
            }
            if (coords && coff < c) {
                const int cl = c - coff < e ? c - coff : e;
                s->warningAreaCoordinatesSegment_r15_present = 1;
                rc |= asn1_set_octet_string_bytes(&s->warningAreaCoordinatesSegment_r15,
                                                  coords + coff, (uint64_t)cl);
                coff += cl;
            }
        }
        if (rc < 0)
            oom();
        off += seg_len;
        const int64_t len = encoded_len(x);
        if (len < 0 || len > SI_MAX_LEN) {
            cell_warn(cell, "warning message segment %d too long (%d bytes, at most %d)", i,
                      (int)len, SI_MAX_LEN);
            free_msgs(out, i + 1);
            return -1;
        }
    }
    return count;
}

// Adds warning segments to the BR record too (copies), checked with the BR
// scheduling information; a failure removes the warning from the BR record.
void
add_warning_br(LteCell *cell, int type, int flags, LteRrc_BCCH_DL_SCH_Message **msgs, int n)
{
    BcchSched *b = &cell->bcch_br;
    if (!cell->br_enabled || !b->msg || n <= 0)
        return;
    LteRrc_BCCH_DL_SCH_Message *copies[PWS_MAX_SEGMENTS];
    for (int i = 0; i < n; i++) {
        copies[i] = static_cast<LteRrc_BCCH_DL_SCH_Message *>(asn1_dup_value(msg_type, msgs[i]));
        if (!copies[i])
            oom();
    }
    add_warning_entry(cell, b, type, copies, n);
    if (bcch_br_add_sched_info(cell, b, &b->sched_sibs[b->n_sched_sibs - 1], cell->br_tbs_sib1) <
        0) {
        bcch_del_pws_sibs(cell, b, flags);
        bcch_update_msg(enb_of(cell), b);
    }
}

} // namespace

int
pws_segment_count(int n, int c, int m, int *coord_per_seg, int *truncated)
{
    *coord_per_seg = 0;
    *truncated = 0;
    if (n <= 0 && c <= 0)
        return 0;
    if (c <= 0) {
        int count = (n + m - 1) / m;
        if (count > PWS_MAX_SEGMENTS - 1) {
            count = PWS_MAX_SEGMENTS;
            if (n > PWS_MAX_SEGMENTS * m)
                *truncated = n - PWS_MAX_SEGMENTS * m;
        }
        return count;
    }
    int count = (n + c + m - 1) / m;
    int e;
    if (count < PWS_MAX_SEGMENTS) {
        e = (c + count - 1) / count;
        // Rounding the coordinates up per segment may leave message bytes
        // over: one more segment then.
        while (count < PWS_MAX_SEGMENTS && count * (m - e) < n) {
            count++;
            e = (c + count - 1) / count;
        }
    } else {
        count = PWS_MAX_SEGMENTS;
        e = (c + PWS_MAX_SEGMENTS - 1) / PWS_MAX_SEGMENTS;
    }
    if (e >= m)
        return -1;
    if ((int64_t)count * (m - e) < n)
        *truncated = n - count * (m - e);
    *coord_per_seg = e;
    return count;
}

void
bcch_pws_stop(LteCell *cell, int flags)
{
    if (!(cell->pws_active & flags))
        return;
    bcch_del_pws_sibs(cell, &cell->bcch, flags);
    bcch_update_msg(enb_of(cell), &cell->bcch);
    if (cell->br_enabled && cell->bcch_br.msg) {
        bcch_del_pws_sibs(cell, &cell->bcch_br, flags);
        bcch_update_msg(enb_of(cell), &cell->bcch_br);
    }
    cell->pws_active &= (uint8_t)~flags;
}

int
bcch_pws_etws_primary(LteCell *cell, uint16_t message_id, uint16_t serial,
                      const uint8_t warning_type[2], const uint8_t *security, int security_len)
{
    LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(SIB_POS_SIB10);
    auto *s = &sibs_of(m)->elems[0].u.sib10;
    if (set_bit_string(&s->messageIdentifier, 16, message_id) < 0 ||
        set_bit_string(&s->serialNumber, 16, serial) < 0 ||
        asn1_set_octet_string_bytes(&s->warningType, warning_type, 2) < 0)
        oom();
    if (security && security_len > 0) {
        s->dummy_present = 1;
        if (asn1_set_octet_string_bytes(&s->dummy, security, (uint64_t)security_len) < 0)
            oom();
    }
    const int64_t len = encoded_len(m);
    if (len < 0 || len > SI_MAX_LEN) {
        cell_warn(cell, "ETWS primary notification too long (%d bytes, at most %d)", (int)len,
                  SI_MAX_LEN);
        asn1_free_value(msg_type, m);
        return -1;
    }
    // A new notification replaces the one on air.
    del_sched_type(cell, &cell->bcch, SIB_POS_SIB10 - 1);
    add_warning_entry(cell, &cell->bcch, SIB_POS_SIB10 - 1, &m, 1);
    add_warning_br(cell, SIB_POS_SIB10 - 1, 1,
                   &cell->bcch.sched_sibs[cell->bcch.n_sched_sibs - 1].msg, 1);
    cell->pws_active |= 1;
    return 0;
}

int
bcch_pws_etws_secondary(LteCell *cell, uint16_t message_id, uint16_t serial, const uint8_t *msg,
                        int len, uint8_t dcs)
{
    LteRrc_BCCH_DL_SCH_Message *msgs[PWS_MAX_SEGMENTS];
    const int n = build_segments(cell, SIB_POS_SIB11, message_id, serial, msg, len, dcs, nullptr, 0,
                                 msgs);
    if (n <= 0)
        return n;
    del_sched_type(cell, &cell->bcch, SIB_POS_SIB11 - 1);
    LteRrc_BCCH_DL_SCH_Message *br[PWS_MAX_SEGMENTS];
    for (int i = 0; i < n; i++)
        br[i] = msgs[i];
    add_warning_br(cell, SIB_POS_SIB11 - 1, 1, br, n);
    add_warning_entry(cell, &cell->bcch, SIB_POS_SIB11 - 1, msgs, n);
    cell->pws_active |= 1;
    return n;
}

int
bcch_pws_cmas(LteCell *cell, uint16_t message_id, uint16_t serial, const uint8_t *msg, int len,
              uint8_t dcs, const uint8_t *coords, int coords_len)
{
    LteRrc_BCCH_DL_SCH_Message *msgs[PWS_MAX_SEGMENTS];
    const int n = build_segments(cell, SIB_POS_SIB12, message_id, serial, msg, len, dcs, coords,
                                 coords ? coords_len : 0, msgs);
    if (n <= 0)
        return n;
    del_sched_type(cell, &cell->bcch, SIB_POS_SIB12 - 1);
    add_warning_br(cell, SIB_POS_SIB12 - 1, 2, msgs, n);
    add_warning_entry(cell, &cell->bcch, SIB_POS_SIB12 - 1, msgs, n);
    cell->pws_active |= 2;
    return n;
}

void
lte_cell_si_runtime_init(LteCell *cell, const LteCellConfig *cc)
{
    cell->ims_emergency_support = cc->ims_emergency_support;
    cell->ecall_over_ims_support = cc->ecall_over_ims_support;
    if (cell->bcch.n_sched_sibs > 0 && !cell->bcch.sched_sibs[0].refresh_cb)
        cell->bcch.sched_sibs[0].refresh_cb = sib2_refresh_cb;
    if (cell->cell_common.auto_ref_signal_power)
        cell->rs_power_refresh = 1;
    sib16_add(cell);
    if (cell->sib25_present && cell->sib25_uac && cell->sib25_uac->set_count > 0) {
        LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(SIB_POS_SIB25);
        sib25_fill(cell, &sibs_of(m)->elems[0].u.sib25_v1530);
        const int64_t len = encoded_len(m);
        asn1_free_value(msg_type, m);
        if (len < 0 || len > SI_MAX_LEN)
            json_error_fatal(json_object_get(cc->h.obj, "sib25"),
                             "SI message too long (%d bytes, at most %d)", (int)len, SI_MAX_LEN);
        sib25_add(cell);
        sib25_add_br(cell);
    }
    // MBMS: the cell's own settings; the areas come later from the MCE.
    if (mbms_parse_config(cell, cc->h.obj) < 0)
        json_fatal(cc->h.obj);
    char err[MBMS_ERR_LEN];
    if (cell->mbms && mbms_update_config(cell, 0, 0, err, sizeof(err)) < 0) {
        fprintf(stderr, "%s%s", err, err[0] && err[strlen(err) - 1] == '\n' ? "" : "\n");
        exit(1);
    }
}

/* ---- SIB14 ---- */

namespace
{

// si-Periodicity in radio frames: rf8 .. rf512.
constexpr int16_t si_periodicity_rf[7] = {8, 16, 32, 64, 128, 256, 512};

// Raises a paging notice until one default paging cycle from now.
void
raise_notice(LteCell *cell, uint8_t *flag, int64_t *end)
{
    EnbCtx *enb = enb_of(cell);
    int c = 0;
    if (cell->bcch.sib2)
        c = (int)cell->bcch.sib2->radioResourceConfigCommon.pcch_Config.defaultPagingCycle;
    *flag = 1;
    *end = (enb ? enb->tti : 0) + (10 << (c + 5));
}

// Encodes the first entry of @p b whose message is @p m, after adding it.
void
encode_new_entry(LteCell *cell, SchedSib *s, LteRrc_BCCH_DL_SCH_Message *m)
{
    s->msg = m;
    bcch_add_segment(enb_of(cell), &s->nb_segments, &s->segments, m);
}

// Builds the SIB14 message of @p obj. @return it, or null (error on @p obj)
LteRrc_BCCH_DL_SCH_Message *
sib14_build(LteCell *cell, const JSONValue *obj)
{
    JSONValue *cfg = json_object_get(obj, "config");
    if (!cfg || (json_get_type(cfg) != JSON_TYPE_OBJECT && json_get_type(cfg) != JSON_TYPE_ARRAY)) {
        json_error(obj, "no config object or array present");
        return nullptr;
    }
    LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(SIB_POS_SIB14);
    auto *s = &sibs_of(m)->elems[0].u.sib14_v1130;
    s->eab_Param_r11_present = 1;
    int rc = 0;
    if (json_get_type(cfg) == JSON_TYPE_OBJECT) {
        s->eab_Param_r11.choice = 0;
        rc = parse_eab_config(cfg, &s->eab_Param_r11.u.eab_Common_r11);
    } else {
        const int n = json_array_length(cfg);
        const int n_plmn = cell->cell_common.plmn_count;
        if (n != n_plmn) {
            json_error(cfg, "config array objects (%d) != configured PLMNs count (%d)", n, n_plmn);
            rc = -1;
        } else {
            s->eab_Param_r11.choice = 1;
            auto *l = &s->eab_Param_r11.u.eab_PerPLMN_List_r11;
            seq_grow(&l->elems, &l->capacity, (uint64_t)(n > 0 ? n : 1));
            l->count = (uint64_t)n;
            for (int i = 0; i < n && rc == 0; i++) {
                JSONValue *e = json_array_get(cfg, i);
                if (json_get_type(e) == JSON_TYPE_OBJECT && json_object_size(e) == 0)
                    continue;
                l->elems[i].eab_Config_r11_present = 1;
                rc = parse_eab_config(e, &l->elems[i].eab_Config_r11);
            }
        }
    }
    if (rc == 0 && json_object_get(obj, "eab_per_rsrp")) {
        int v = 0;
        if (json_get_int(obj, "eab_per_rsrp", &v) < 0 || v < 0 || v > 3) {
            json_error(json_object_get(obj, "eab_per_rsrp"), "expected value in range 0-3");
            rc = -1;
        } else {
            s->eab_PerRSRP_r15_present = 1;
            s->eab_PerRSRP_r15 = (uint32_t)v;
        }
    }
    if (rc == 0) {
        const int64_t len = encoded_len(m);
        if (len < 0 || len > SI_MAX_LEN) {
            json_error(obj, "SI message too long (%d bytes, at most %d)", (int)len, SI_MAX_LEN);
            rc = -1;
        }
    }
    if (rc < 0) {
        asn1_free_value(msg_type, m);
        return nullptr;
    }
    return m;
}

} // namespace

int
cell_sib14_set(LteCell *cell, const JSONValue *obj)
{
    EnbCtx *enb = enb_of(cell);
    int enabled = 0;
    if (json_get_bool(obj, "enabled", &enabled) < 0)
        return -1;
    const int sib14_type = SIB_POS_SIB14 - 1;
    const bool br = cell->br_enabled && cell->bcch_br.msg;
    if (!enabled) {
        del_sched_type(cell, &cell->bcch, sib14_type);
        bcch_update_msg(enb, &cell->bcch);
        if (br) {
            del_sched_type(cell, &cell->bcch_br, sib14_type);
            bcch_update_msg(enb, &cell->bcch_br);
        }
    } else {
        int per = 0;
        if (json_get_enum_int(obj, "si_periodicity", si_periodicity_rf, 7, &per) < 0)
            return -1;
        LteRrc_BCCH_DL_SCH_Message *m = sib14_build(cell, obj);
        if (!m)
            return -1;
        LteRrc_BCCH_DL_SCH_Message *copy = nullptr;
        if (br) {
            copy = static_cast<LteRrc_BCCH_DL_SCH_Message *>(asn1_dup_value(msg_type, m));
            if (!copy)
                oom();
        }
        del_sched_type(cell, &cell->bcch, sib14_type);
        encode_new_entry(
                cell, bcch_add_sched_sib(enb, &cell->br_map_update, &cell->bcch, per, sib14_type),
                m);
        if (br) {
            BcchSched *b = &cell->bcch_br;
            del_sched_type(cell, b, sib14_type);
            SchedSib *s = bcch_add_sched_sib(enb, &cell->br_map_update, b, per, sib14_type);
            encode_new_entry(cell, s, copy);
            if (bcch_br_add_sched_info(cell, b, s, cell->br_tbs_sib1) < 0) {
                del_sched_type(cell, b, sib14_type);
                bcch_update_msg(enb, b);
            }
        }
    }
    raise_notice(cell, &cell->eab_notice, &cell->eab_notice_end);
    return 0;
}

/* ---- SIB25 ---- */

void
sib25_fill(LteCell *cell, LteRrc_SystemInformationBlockType25_r15 *x)
{
    const NrUacBarring *u = cell->sib25_uac;
    if (!u)
        return;
    if (u->common_count > 0) {
        x->uac_BarringForCommon_r15_present = 1;
        auto *l = &x->uac_BarringForCommon_r15;
        seq_grow(&l->elems, &l->capacity, (uint64_t)u->common_count);
        l->count = (uint64_t)u->common_count;
        for (int i = 0; i < u->common_count; i++) {
            l->elems[i].accessCategory_r15 = u->common[i].access_category;
            l->elems[i].uac_barringInfoSetIndex_r15 = u->common[i].info_set_index;
        }
    }
    if (u->plmn_count > 0) {
        x->uac_BarringPerPLMN_List_r15_present = 1;
        auto *l = &x->uac_BarringPerPLMN_List_r15;
        seq_grow(&l->elems, &l->capacity, (uint64_t)u->plmn_count);
        l->count = (uint64_t)u->plmn_count;
        for (int i = 0; i < u->plmn_count; i++) {
            const NrUacPlmn *p = &u->plmn[i];
            LteRrc_UAC_BarringPerPLMN_r15 *e = &l->elems[i];
            e->plmn_IdentityIndex_r15 = p->plmn_index;
            if (p->kind == 2) {
                // CHOICE 0: one info-set index per access category 1 .. 63.
                e->uac_AC_BarringListType_r15_present = 1;
                e->uac_AC_BarringListType_r15.choice = 0;
                auto *im = &e->uac_AC_BarringListType_r15.u.uac_ImplicitAC_BarringList_r15;
                seq_grow(&im->elems, &im->capacity, NR_UAC_MAX_CATS);
                im->count = NR_UAC_MAX_CATS;
                for (int k = 0; k < NR_UAC_MAX_CATS; k++)
                    im->elems[k] = p->implicit_list[k];
            } else if (p->kind == 1) {
                e->uac_AC_BarringListType_r15_present = 1;
                e->uac_AC_BarringListType_r15.choice = 1;
                auto *ex = &e->uac_AC_BarringListType_r15.u.uac_ExplicitAC_BarringList_r15;
                seq_grow(&ex->elems, &ex->capacity, p->count > 0 ? p->count : 1);
                ex->count = p->count;
                for (int k = 0; k < p->count; k++) {
                    ex->elems[k].accessCategory_r15 = p->explicit_list[k].access_category;
                    ex->elems[k].uac_barringInfoSetIndex_r15 = p->explicit_list[k].info_set_index;
                }
            }
        }
    }
    auto *sets = &x->uac_BarringInfoSetList_r15;
    const int n = u->set_count;
    seq_grow(&sets->elems, &sets->capacity, (uint64_t)(n > 0 ? n : 1));
    sets->count = (uint64_t)n;
    bool ai3 = false;
    for (int i = 0; i < n; i++) {
        sets->elems[i].uac_BarringFactor_r15 = u->sets[i].barring_factor;
        sets->elems[i].uac_BarringTime_r15 = u->sets[i].barring_time;
        if (asn1_set_bit_string_int(&sets->elems[i].uac_BarringForAccessIdentity_r15, 7,
                                    u->sets[i].barring_for_access_id) < 0)
            oom();
        ai3 |= u->sets[i].ai3_barring_factor >= 0;
    }
    // The access identity 3 factors go in the extension list, one entry per set.
    if (ai3) {
        x->uac_BarringInfoSetList_v1700_present = 1;
        auto *l = &x->uac_BarringInfoSetList_v1700;
        seq_grow(&l->elems, &l->capacity, (uint64_t)n);
        l->count = (uint64_t)n;
        for (int i = 0; i < n; i++) {
            if (u->sets[i].ai3_barring_factor >= 0) {
                l->elems[i].uac_BarringFactorForAI3_r17_present = 1;
                l->elems[i].uac_BarringFactorForAI3_r17 = (uint32_t)u->sets[i].ai3_barring_factor;
            }
        }
    }
}

namespace
{

LteRrc_BCCH_DL_SCH_Message *
sib25_new_msg(LteCell *cell)
{
    LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(SIB_POS_SIB25);
    sib25_fill(cell, &sibs_of(m)->elems[0].u.sib25_v1530);
    return m;
}

SchedSib *
sib25_add_to(LteCell *cell, BcchSched *b)
{
    SchedSib *s = bcch_add_sched_sib(enb_of(cell), &cell->br_map_update, b,
                                     cell->sib25_si_periodicity, SIB_POS_SIB25 - 1);
    encode_new_entry(cell, s, sib25_new_msg(cell));
    s->refresh_cb = sib25_refresh_cb;
    return s;
}

// Removes SIB25 from @p b and re-encodes its SIB1. @return 1 when removed
int
sib25_del(LteCell *cell, BcchSched *b)
{
    int k;
    if (!sib_sched_list_find_sib25(b, &k))
        return 0;
    bcch_del_sched_sib(enb_of(cell), &cell->br_map_update, b, k);
    bcch_update_msg(enb_of(cell), b);
    return 1;
}

} // namespace

SchedSib *
sib25_add(LteCell *cell)
{
    return sib25_add_to(cell, &cell->bcch);
}

SchedSib *
sib25_add_br(LteCell *cell)
{
    if (!cell->br_enabled || !cell->bcch_br.msg)
        return nullptr;
    BcchSched *b = &cell->bcch_br;
    SchedSib *s = sib25_add_to(cell, b);
    if (bcch_br_add_sched_info(cell, b, s, cell->br_tbs_sib1) < 0) {
        sib25_del(cell, b);
        return nullptr;
    }
    return s;
}

void
sib25_refresh_cb(LteCell *cell, SchedSib *s, int, int, int, int)
{
    if (s->msg)
        asn1_free_value(msg_type, s->msg);
    s->msg = sib25_new_msg(cell);
    if (s->nb_segments > 0)
        bcch_update_msg(enb_of(cell), s);
    else
        bcch_add_segment(enb_of(cell), &s->nb_segments, &s->segments, s->msg);
}

int
cell_sib25_set(LteCell *cell, const JSONValue *obj)
{
    if (cell->cell_common.plmn_5gc_count == 0)
        return 0;
    // The current settings, kept until the new message is known to fit.
    NrUacBarring *old = nullptr;
    if (cell->sib25_uac) {
        old = static_cast<NrUacBarring *>(tvk_malloc(sizeof(NrUacBarring)));
        if (!old)
            oom();
        memcpy(old, cell->sib25_uac, sizeof(*old));
    }
    const uint8_t old_present = cell->sib25_present;
    const int8_t old_per = cell->sib25_si_periodicity;
    if (parse_sib25_config(cell, obj) < 0) {
        nr_uac_barring_release(old);
        return -1;
    }
    const bool withdraw = cell->sib25_uac->set_count == 0;
    if (!withdraw) {
        LteRrc_BCCH_DL_SCH_Message *m = sib25_new_msg(cell);
        const int64_t len = encoded_len(m);
        asn1_free_value(msg_type, m);
        if (len < 0 || len > SI_MAX_LEN) {
            json_error(obj, "SI message too long (%d bytes, at most %d)", (int)len, SI_MAX_LEN);
            nr_uac_barring_release(cell->sib25_uac);
            cell->sib25_uac = old;
            cell->sib25_present = old_present;
            cell->sib25_si_periodicity = old_per;
            return -1;
        }
    }
    nr_uac_barring_release(old);
    const bool br = cell->br_enabled && cell->bcch_br.msg;
    sib25_del(cell, &cell->bcch);
    if (br)
        sib25_del(cell, &cell->bcch_br);
    if (!withdraw) {
        sib25_add(cell);
        if (br)
            sib25_add_br(cell);
    }
    raise_notice(cell, &cell->uac_notice, &cell->uac_notice_end);
    return 0;
}

/* ---- SIB payloads ---- */

int
enb_decode_sib_payload(const JSONValue *obj, const ASN1Type *type, void **out)
{
    *out = nullptr;
    int kind = 0;
    if (json_get_enum(obj, &kind, "type", "gser", 0, "hex", 1, "jer", 2, (const char *)nullptr) < 0)
        return -1;
    JSONValue *payload = json_object_get(obj, "payload");
    if (!payload) {
        json_error(obj, "missing payload object");
        return -1;
    }
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    if (kind == 2) {
        json_mark_used(payload);
        size_t len = 0;
        char *text = json_to_string(payload, &len);
        const int64_t rc = text ? asn1_jer_decode(out, type, text, len, &err) : -1;
        tvk_free(text);
        if (rc < 0 || !*out) {
            json_error(payload, "error decoding ASN.1 JER: %s", err.message);
            if (*out)
                asn1_free_value(type, *out);
            *out = nullptr;
            return -1;
        }
        return 0;
    }
    const char *s = json_get_string(payload);
    if (!s) {
        json_error(payload, "expecting a string");
        return -1;
    }
    const size_t n = strlen(s);
    if (kind == 0) {
        if (asn1_gser_decode(out, type, s, n, &err) < 0 || !*out) {
            json_error(payload, "invalid GSER line %u, %s", err.line, err.message);
            *out = nullptr;
            return -1;
        }
        return 0;
    }
    if (n % 2) {
        json_error(payload, "invalid HEX bit position %u, %s", 0u, "odd number of digits");
        return -1;
    }
    uint8_t *bytes = static_cast<uint8_t *>(tvk_malloc(n / 2 + 1));
    if (!bytes)
        oom();
    for (size_t i = 0; i < n / 2; i++) {
        int v = 0;
        for (int j = 0; j < 2; j++) {
            const char ch = s[2 * i + j];
            const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                          : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                          : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                   : -1;
            if (d < 0) {
                tvk_free(bytes);
                json_error(payload, "invalid HEX bit position %u, %s", (unsigned)(8 * i),
                           "not a hexadecimal digit");
                return -1;
            }
            v = v * 16 + d;
        }
        bytes[i] = (uint8_t)v;
    }
    const int64_t rc = asn1_uper_decode(out, type, bytes, n / 2, &err);
    tvk_free(bytes);
    if (rc < 0 || !*out) {
        json_error(payload, "invalid HEX bit position %u, %s", err.bit_pos, err.message);
        *out = nullptr;
        return -1;
    }
    return 0;
}

/* ---- sib_set ---- */

namespace
{

// The SIB2 barring settings of a `barring_info` object.
struct BarringInfo {
    int emergency;
    LteRrc_AC_BarringConfig cfg[5]; // MO signalling, MO data, MMTEL voice, MMTEL video, CSFB
    int present[5];
    int skip[3]; // MMTEL voice, MMTEL video, SMS
};

constexpr const char *barring_keys[5] = {"ac_BarringForMO_Signalling", "ac_BarringForMO_Data",
                                         "ssac_BarringForMMTEL_Voice_r9",
                                         "ssac_BarringForMMTEL_Video_r9", "ac_BarringForCSFB_r10"};
constexpr const char *skip_keys[3] = {"ac_BarringSkipForMMTELVoice_r12",
                                      "ac_BarringSkipForMMTELVideo_r12",
                                      "ac_BarringSkipForSMS_r12"};

void
barring_free(BarringInfo *bi)
{
    for (auto &c : bi->cfg)
        asn1_free(c.ac_BarringForSpecialAC.buf);
    memset(bi, 0, sizeof(*bi));
}

int
barring_parse(const JSONValue *obj, BarringInfo *bi)
{
    memset(bi, 0, sizeof(*bi));
    if (json_get_bool_opt(obj, "ac_BarringForEmergency", 0, &bi->emergency) < 0)
        return -1;
    for (int i = 0; i < 5; i++) {
        JSONValue *v = json_object_get(obj, barring_keys[i]);
        if (!v)
            continue;
        if (parse_ac_barring_config(v, &bi->cfg[i]) < 0) {
            barring_free(bi);
            return -1;
        }
        bi->present[i] = 1;
    }
    for (int i = 0; i < 3; i++) {
        if (json_get_bool_opt(obj, skip_keys[i], 0, &bi->skip[i]) < 0) {
            barring_free(bi);
            return -1;
        }
    }
    return 0;
}

void
set_barring(LteRrc_AC_BarringConfig *dst, uint32_t *present, const BarringInfo *bi, int i)
{
    asn1_free(dst->ac_BarringForSpecialAC.buf);
    *dst = {};
    *present = (uint32_t)bi->present[i];
    if (!bi->present[i])
        return;
    dst->ac_BarringFactor = bi->cfg[i].ac_BarringFactor;
    dst->ac_BarringTime = bi->cfg[i].ac_BarringTime;
    if (asn1_set_bit_string_bytes(&dst->ac_BarringForSpecialAC,
                                  bi->cfg[i].ac_BarringForSpecialAC.buf, 5) < 0)
        oom();
}

void
barring_apply(LteRrc_SystemInformationBlockType2 *s, const BarringInfo *bi)
{
    auto *ac = &s->ac_BarringInfo;
    ac->ac_BarringForEmergency = bi->emergency ? 1 : 0;
    set_barring(&ac->ac_BarringForMO_Signalling, &ac->ac_BarringForMO_Signalling_present, bi, 0);
    set_barring(&ac->ac_BarringForMO_Data, &ac->ac_BarringForMO_Data_present, bi, 1);
    s->ac_BarringInfo_present = bi->emergency || bi->present[0] || bi->present[1];
    set_barring(&s->ssac_BarringForMMTEL_Voice_r9, &s->ssac_BarringForMMTEL_Voice_r9_present, bi,
                2);
    set_barring(&s->ssac_BarringForMMTEL_Video_r9, &s->ssac_BarringForMMTEL_Video_r9_present, bi,
                3);
    set_barring(&s->ac_BarringForCSFB_r10, &s->ac_BarringForCSFB_r10_present, bi, 4);
    s->ac_BarringSkipForMMTELVoice_r12_present = (uint32_t)bi->skip[0];
    s->ac_BarringSkipForMMTELVoice_r12 = 0; // true
    s->ac_BarringSkipForMMTELVideo_r12_present = (uint32_t)bi->skip[1];
    s->ac_BarringSkipForMMTELVideo_r12 = 0;
    s->ac_BarringSkipForSMS_r12_present = (uint32_t)bi->skip[2];
    s->ac_BarringSkipForSMS_r12 = 0;
}

// Refuses an SI message that the common PDSCH cannot carry.
int
check_si_size(const JSONValue *node, const LteRrc_BCCH_DL_SCH_Message *m)
{
    const int64_t len = encoded_len(m);
    if (len < 0) {
        json_error(node, "SI message cannot be encoded");
        return -1;
    }
    if (len > SI_MAX_LEN) {
        json_error(node, "SI message too long (%d bytes, at most %d)", (int)len, SI_MAX_LEN);
        return -1;
    }
    return 0;
}

// Queues @p u on @p b in place of @p queued (an earlier update it was
// copied from) or at the end, and starts an SI modification.
void
queue_update(LteCell *cell, BcchSched *b, SibUpdate *u, SibUpdate *queued)
{
    if (queued) {
        u->link.prev = queued->link.prev;
        u->link.next = queued->link.next;
        queued->link.prev->next = &u->link;
        queued->link.next->prev = &u->link;
        init_list_head(&queued->link);
        bcch_sib_update_free(queued);
    } else {
        list_add_tail(&u->link, &b->pending_updates);
    }
    bcch_start_si_modification(cell, b, 0);
}

int
sib2_set(LteCell *cell, const JSONValue *obj)
{
    CellCommon *cm = &cell->cell_common;
    BarringInfo bi;
    JSONValue *barring = json_object_get(obj, "barring_info");
    if (barring && barring_parse(barring, &bi) < 0)
        return -1;
    int rs_mode = 0, rs = 0; // 1 automatic, 2 manual
    JSONValue *rsv = json_object_get(obj, "reference_signal_power");
    if (rsv) {
        const char *t = json_get_string(rsv);
        if (t && !strcmp(t, "auto")) {
            rs_mode = 1;
        } else if (json_get_int_range(obj, "reference_signal_power", -60, 50, &rs) < 0) {
            if (barring)
                barring_free(&bi);
            return -1;
        } else {
            rs_mode = 2;
        }
    }
    const bool br = cell->br_enabled && cell->bcch_br.msg;
    SibUpdate *q[2] = {}, *u[2] = {};
    void *sib[2] = {};
    u[0] = bcch_find_sib_for_update(&cell->bcch, SIB_POS_SIB2, &q[0], &sib[0]);
    if (br)
        u[1] = bcch_find_sib_for_update(&cell->bcch_br, SIB_POS_SIB2, &q[1], &sib[1]);
    int rc = u[0] ? 0 : -1;
    if (rc < 0)
        json_error(obj, "SIB must already be scheduled in the cell to modify it");
    for (int i = 0; i < 2 && rc == 0; i++) {
        if (!u[i])
            continue;
        auto *s2 = static_cast<LteRrc_SystemInformationBlockType2 *>(sib[i]);
        if (barring)
            barring_apply(s2, &bi);
        if (rs_mode == 2)
            s2->radioResourceConfigCommon.pdsch_ConfigCommon.referenceSignalPower = rs;
        rc = i == 0 ? check_si_size(obj, u[i]->msg) : bcch_check_br_msg_size(obj, u[i]->msg);
    }
    if (barring)
        barring_free(&bi);
    if (rc < 0) {
        bcch_sib_update_free(u[0]);
        bcch_sib_update_free(u[1]);
        return -1;
    }
    if (rs_mode == 1) {
        cm->manual_ref_signal_power = 0;
        cm->auto_ref_signal_power = 1;
        cell->rs_power_refresh = 1;
    } else if (rs_mode == 2) {
        cm->manual_ref_signal_power = 1;
        cm->auto_ref_signal_power = 0;
    }
    queue_update(cell, &cell->bcch, u[0], q[0]);
    if (u[1])
        queue_update(cell, &cell->bcch_br, u[1], q[1]);
    return 0;
}

struct SibKey {
    const char *key;
    int pos;
    const ASN1Type *type;
    size_t size;
};

int
sibn_set(LteCell *cell, const JSONValue *v, const SibKey &k)
{
    void *val = nullptr;
    if (enb_decode_sib_payload(v, k.type, &val) < 0)
        return -1;
    const bool br = cell->br_enabled && cell->bcch_br.msg;
    SibUpdate *q[2] = {}, *u[2] = {};
    void *sib[2] = {};
    if (br)
        u[1] = bcch_find_sib_for_update(&cell->bcch_br, k.pos, &q[1], &sib[1]);
    u[0] = bcch_find_sib_for_update(&cell->bcch, k.pos, &q[0], &sib[0]);
    int rc = 0;
    if (!u[0] && !u[1]) {
        json_error(v, "SIB must already be scheduled in the cell to modify it");
        rc = -1;
    }
    for (int i = 1; i >= 0 && rc == 0; i--) {
        if (!u[i])
            continue;
        asn1_free_contents(k.type, sib[i]);
        if (asn1_copy_value(k.type, sib[i], val) < 0)
            oom();
        rc = i == 0 ? check_si_size(v, u[i]->msg) : bcch_check_br_msg_size(v, u[i]->msg);
    }
    asn1_free_value(k.type, val);
    if (rc < 0) {
        bcch_sib_update_free(u[0]);
        bcch_sib_update_free(u[1]);
        return -1;
    }
    if (u[1])
        queue_update(cell, &cell->bcch_br, u[1], q[1]);
    if (u[0])
        queue_update(cell, &cell->bcch, u[0], q[0]);
    return 0;
}

} // namespace

int
lte_cell_sib_set_one(LteCell *cell, const JSONValue *obj)
{
    if (!cell->sib_enable) {
        json_error(obj, "SIB scheduling is disabled");
        return -1;
    }
    if (JSONValue *v = json_object_get(obj, "sib1"))
        if (parse_cell_access_options(cell, v) < 0)
            return -1;
    if (JSONValue *v = json_object_get(obj, "sib2"))
        if (sib2_set(cell, v) < 0)
            return -1;
    static const SibKey keys[] = {
            {"sib3", SIB_POS_SIB3, asn1_type_lte_rrc_SystemInformationBlockType3, 0},
            {"sib4", SIB_POS_SIB3 + 1, asn1_type_lte_rrc_SystemInformationBlockType4, 0},
            {"sib5", SIB_POS_SIB3 + 2, asn1_type_lte_rrc_SystemInformationBlockType5, 0},
            {"sib6", SIB_POS_SIB3 + 3, asn1_type_lte_rrc_SystemInformationBlockType6, 0},
            {"sib7", SIB_POS_SIB3 + 4, asn1_type_lte_rrc_SystemInformationBlockType7, 0},
            {"sib24", SIB_POS_SIB24, asn1_type_lte_rrc_SystemInformationBlockType24_r15, 0},
            {"sib27", SIB_POS_SIB27, asn1_type_lte_rrc_SystemInformationBlockType27_r16, 0},
    };
    for (const SibKey &k : keys) {
        JSONValue *v = json_object_get(obj, k.key);
        if (v && sibn_set(cell, v, k) < 0)
            return -1;
    }
    if (JSONValue *v = json_object_get(obj, "sib14"))
        if (cell_sib14_set(cell, v) < 0)
            return -1;
    if (JSONValue *v = json_object_get(obj, "sib25"))
        if (cell_sib25_set(cell, v) < 0)
            return -1;
    return 0;
}

namespace
{

CellCommon *
find_cell(EnbCtx *enb, int id)
{
    for (ListHead *p = enb->cell_list.next; p && p != &enb->cell_list; p = p->next) {
        CellCommon *cm = reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                                        offsetof(CellCommon, link));
        if (cm->cell_id == id)
            return cm;
    }
    return nullptr;
}

} // namespace

void
lte_cell_sib2_set(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    JSONValue *cells = json_object_get(req->msg, "cells");
    if (!cells || json_get_type(cells) != JSON_TYPE_OBJECT) {
        com_msg_set_error(req, "cells: expecting an object");
        return;
    }
    const int n = json_object_size(cells);
    int done = 0;
    for (int i = 0; i < n; i++) {
        const char *name = nullptr;
        JSONValue *v = json_object_get_at(cells, i, &name);
        char *end = nullptr;
        const long id = name ? strtol(name, &end, 10) : -1;
        CellCommon *cm = name && end && *end == 0 && *name ? find_cell(enb, (int)id) : nullptr;
        if (!cm) {
            com_msg_set_error(req, "Unknown cell id %d", (int)id);
            break;
        }
        if (json_get_type(v) != JSON_TYPE_OBJECT) {
            json_error(v, "expecting an object");
            com_msg_set_error(req, nullptr);
            break;
        }
        int rc;
        if (cm->type == CELL_TYPE_LTE) {
            rc = lte_cell_sib_set_one(reinterpret_cast<LteCell *>(cm), v);
        } else if (cm->type == CELL_TYPE_NBIOT) {
            rc = nb_cell_sib_set(reinterpret_cast<NbCell *>(cm), v);
        } else {
            rc = nr_cell_sib_set(reinterpret_cast<NrCell *>(cm), v);
        }
        if (rc < 0) {
            com_msg_set_error(req, nullptr);
            break;
        }
        done++;
    }
    json_object_set(req->reply, "count", json_new_int(done));
}
