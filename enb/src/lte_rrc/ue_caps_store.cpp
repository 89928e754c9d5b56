/// Stored UE capability messages: the RAT containers, the merge of
/// UECapabilityInformation, what remains to be enquired, the containers to
/// and from the core network, the MR-DC capability and the capability copy.

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

typedef LteRrc_UECapabilityInformation CapInfo;

const LteRrc_UECapabilityInformation_r8_IEs *
cap_info_r8(const CapInfo *m)
{
    if (!m || m->criticalExtensions.choice != 0 || m->criticalExtensions.u.c1.choice != 0)
        return nullptr;
    return &m->criticalExtensions.u.c1.u.ueCapabilityInformation_r8;
}

LteRrc_UECapabilityInformation_r8_IEs *
cap_info_r8(CapInfo *m)
{
    return const_cast<LteRrc_UECapabilityInformation_r8_IEs *>(cap_info_r8((const CapInfo *)m));
}

// NR CA bandwidth class as a component-carrier count (TS 38.101-1/-2 5.5A).
int
nr_class_ccs(uint32_t cls)
{
    static const uint8_t ccs[] = {1, 2, 2, 3, 4, 2, 3, 4, 5, 6, 7, 8, 2, 3, 4, 2, 3};
    return cls < sizeof(ccs) ? ccs[cls] : 0;
}

int
eutra_class_ccs(uint32_t cls)
{
    static const uint8_t ccs[] = {1, 2, 2, 3, 4, 5};
    return cls < sizeof(ccs) ? ccs[cls] : 0;
}

// MR-DC band combinations: the bands of each combination with one DL and one
// UL entry from their bandwidth classes.
int
mrdc_band_combs_parse(UeEutraCaps *caps, const NrRrc_BandCombinationList &l)
{
    if (!l.count)
        return 0;
    BandComb *arr = static_cast<BandComb *>(tvk_mallocz(sizeof(BandComb) * l.count));
    if (!arr)
        return -1;
    caps->mrdc_band_combs = arr;
    for (uint64_t i = 0; i < l.count; i++) {
        const auto &bl = l.elems[i].bandList;
        if (!bl.count)
            continue;
        arr[i].bands = static_cast<BandCombBand *>(tvk_mallocz(sizeof(BandCombBand) * bl.count));
        caps->mrdc_band_comb_count = (int32_t)(i + 1);
        if (!arr[i].bands)
            return -1;
        arr[i].count = (int32_t)bl.count;
        for (uint64_t j = 0; j < bl.count; j++) {
            const NrRrc_BandParameters &bp = bl.elems[j];
            BandCombBand &b = arr[i].bands[j];
            uint32_t dl_present, dl_cls, ul_present, ul_cls;
            int (*ccs)(uint32_t);
            if (bp.choice == 0) {
                b.band = (uint16_t)bp.u.eutra.bandEUTRA;
                dl_present = bp.u.eutra.ca_BandwidthClassDL_EUTRA_present;
                dl_cls = bp.u.eutra.ca_BandwidthClassDL_EUTRA;
                ul_present = bp.u.eutra.ca_BandwidthClassUL_EUTRA_present;
                ul_cls = bp.u.eutra.ca_BandwidthClassUL_EUTRA;
                ccs = eutra_class_ccs;
            } else {
                b.band = (uint16_t)bp.u.nr.bandNR;
                b.nr = 1;
                dl_present = bp.u.nr.ca_BandwidthClassDL_NR_present;
                dl_cls = bp.u.nr.ca_BandwidthClassDL_NR;
                ul_present = bp.u.nr.ca_BandwidthClassUL_NR_present;
                ul_cls = bp.u.nr.ca_BandwidthClassUL_NR;
                ccs = nr_class_ccs;
            }
            if (dl_present) {
                b.dl = static_cast<BandCombDl *>(tvk_mallocz(sizeof(BandCombDl)));
                if (!b.dl)
                    return -1;
                b.n_dl = 1;
                b.dl[0].n_cc_dl = (uint8_t)ccs(dl_cls);
                for (int cc = 0; cc < b.dl[0].n_cc_dl && cc < BAND_COMB_MAX_CC; cc++)
                    b.dl[0].mimo[cc] = 1;
            }
            if (ul_present) {
                b.ul = static_cast<BandCombUl *>(tvk_mallocz(sizeof(BandCombUl)));
                if (!b.ul)
                    return -1;
                b.n_ul = 1;
                b.ul[0].n_cc_ul = (uint8_t)ccs(ul_cls);
                b.ul[0].mimo_ul = 1;
            }
        }
    }
    caps->mrdc_band_comb_count = (int32_t)l.count;
    return 0;
}

// Converts an NR RAT-Type into the LTE one; -1 for types not kept.
int
nr_rat_to_lte(uint32_t t)
{
    switch (t) {
    case 0:
        return UE_RAT_NR;
    case 1:
        return UE_RAT_EUTRA_NR;
    case 2:
        return UE_RAT_EUTRA;
    case 3:
        return UE_RAT_UTRA;
    default:
        return -1;
    }
}

int
lte_rat_to_nr(uint32_t t)
{
    switch (t) {
    case UE_RAT_NR:
        return 0;
    case UE_RAT_EUTRA_NR:
        return 1;
    case UE_RAT_EUTRA:
        return 2;
    case UE_RAT_UTRA:
        return 3;
    default:
        return -1;
    }
}

bool
enb_band_list_holds(const EnbCtx *enb, int type)
{
    for (int i = 0; enb && i < enb->requested_band_count; i++)
        if (enb->requested_bands[i].type == type)
            return true;
    return false;
}

// Appends a container to a SEQUENCE OF containers (deep copy).
int
container_append(LteRrc_UE_CapabilityRAT_ContainerList *l,
                 const LteRrc_UE_CapabilityRAT_Container *c)
{
    if (asn1_seq_of_grow((void **)&l->elems, sizeof(*l->elems), &l->capacity, l->count + 1, 1))
        return -1;
    if (asn1_copy_value(asn1_type_lte_rrc_UE_CapabilityRAT_Container, &l->elems[l->count], c))
        return -1;
    l->count++;
    return 0;
}

} // namespace

/* ---- MR-DC ---- */

int
ue_decode_mrdc_capability(UECommon *ue, const uint8_t *buf, int len)
{
    const LteCell *pcell = ue->cell_common && ue->cell_common->type == CELL_TYPE_LTE
                                   ? (const LteCell *)ue->cell_common
                                   : nullptr;
    UeEutraCaps *caps = &ue->eutra_caps;
    band_comb_array_free(caps->mrdc_band_combs, caps->mrdc_band_comb_count);
    caps->mrdc_band_combs = nullptr;
    caps->mrdc_band_comb_count = 0;

    void *decoded = nullptr;
    const NrRrc_UE_MRDC_Capability *cap;
    if (pcell && pcell->forced_ue_mrdc_cap) {
        ue_rrc_log(ue, LOG_LEVEL_DEBUG, "Use forced UE MRDC caps\n");
        cap = static_cast<const NrRrc_UE_MRDC_Capability *>(pcell->forced_ue_mrdc_cap);
    } else {
        ASN1Error err;
        if (len <= 0 || !buf ||
            asn1_uper_decode(&decoded, asn1_type_nr_rrc_UE_MRDC_Capability, buf, (size_t)len,
                             &err) < 0) {
            ue_rrc_log(ue, LOG_LEVEL_ERROR, "NR_UE_MRDC_Capability: ASN1 decode error\n");
            return -1;
        }
        cap = static_cast<const NrRrc_UE_MRDC_Capability *>(decoded);
    }
    if (cap->rf_ParametersMRDC.supportedBandCombinationList_present &&
        mrdc_band_combs_parse(caps, cap->rf_ParametersMRDC.supportedBandCombinationList) < 0) {
        band_comb_array_free(caps->mrdc_band_combs, caps->mrdc_band_comb_count);
        caps->mrdc_band_combs = nullptr;
        caps->mrdc_band_comb_count = 0;
    }
    caps->mrdc_srb3 = 0;
    caps->mrdc_split_drb_ul_both = 0;
    if (cap->generalParametersMRDC_present) {
        caps->mrdc_srb3 = (uint8_t)cap->generalParametersMRDC.srb3_present;
        caps->mrdc_split_drb_ul_both =
                (uint8_t)cap->generalParametersMRDC.splitDRB_withUL_Both_MCG_SCG_present;
    }
    if (decoded)
        asn1_free_value(asn1_type_nr_rrc_UE_MRDC_Capability, decoded);
    ue_log_band_combinations(ue, caps->mrdc_band_combs, caps->mrdc_band_comb_count, "NR_UE_MRDC");
    return 0;
}

/* ---- Containers ---- */

void
ue_decode_rat_containers(UECommon *ue, const LteRrc_UE_CapabilityRAT_Container *list, int count)
{
    for (int i = 0; i < count; i++) {
        const ASN1OctetString &o = list[i].ueCapabilityRAT_Container;
        switch (list[i].rat_Type) {
        case UE_RAT_EUTRA:
            ue_decode_eutra_capability(ue, o.buf, (int)o.len);
            break;
        case UE_RAT_EUTRA_NR:
            ue_decode_mrdc_capability(ue, o.buf, (int)o.len);
            break;
        case UE_RAT_NR:
            // The NR side reads it from the stored message
            // (ue_get_nr_capability_container()) once the partner exists.
            if (ue_get_nr_peer(ue))
                ue_rrc_log(ue, LOG_LEVEL_DEBUG, "NR capability container for the NR partner\n");
            break;
        default:
            break;
        }
    }
}

void
ue_store_capability_information(UECommon *ue, const LteRrc_UECapabilityInformation *msg)
{
    TVK_ASSERT(ue->type == UE_TYPE_LTE);
    LteUeCtx *lue = lte_ue(ue);
    const LteRrc_UECapabilityInformation_r8_IEs *r8 = cap_info_r8(msg);
    if (!r8)
        return;
    const auto &list = r8->ue_CapabilityRAT_ContainerList;
    ue_decode_rat_containers(ue, list.elems, (int)list.count);

    const bool first = lue->cap_msg_count == 0;
    if (lue->cap_msg_count < 255)
        lue->cap_msg_count++;
    if (!lue->cap_info) {
        lue->cap_info = asn1_dup_value(asn1_type_lte_rrc_UECapabilityInformation, msg);
    } else {
        LteRrc_UECapabilityInformation_r8_IEs *kept =
                cap_info_r8(static_cast<CapInfo *>(lue->cap_info));
        for (uint64_t i = 0; kept && i < list.count; i++) {
            LteRrc_UE_CapabilityRAT_Container *same = nullptr;
            for (uint64_t k = 0; k < kept->ue_CapabilityRAT_ContainerList.count; k++)
                if (kept->ue_CapabilityRAT_ContainerList.elems[k].rat_Type ==
                    list.elems[i].rat_Type)
                    same = &kept->ue_CapabilityRAT_ContainerList.elems[k];
            if (same) {
                asn1_free_contents(asn1_type_lte_rrc_UE_CapabilityRAT_Container, same);
                memset(same, 0, sizeof(*same));
                if (asn1_copy_value(asn1_type_lte_rrc_UE_CapabilityRAT_Container, same,
                                    &list.elems[i]))
                    ue_rrc_log(ue, LOG_LEVEL_ERROR, "UE capability: out of memory\n");
            } else if (container_append(&kept->ue_CapabilityRAT_ContainerList, &list.elems[i]) <
                       0) {
                ue_rrc_log(ue, LOG_LEVEL_ERROR, "UE capability: out of memory\n");
            }
        }
    }
    for (uint64_t i = 0; i < list.count; i++)
        if (list.elems[i].rat_Type < 8)
            lue->cap_rat_mask |= (uint8_t)(1u << list.elems[i].rat_Type);

    // The NR MR-DC band request lists: the cell's is not configured here
    // (no band of either kind), the base station's is the automatic one.
    const bool cell_eutra = false, cell_nr = false;
    const bool enb_eutra = enb_band_list_holds(ue->enb, 0);
    const bool enb_nr = enb_band_list_holds(ue->enb, 1);
    const bool nr_left_out = !cell_nr && !enb_nr && enb_eutra;
    const bool eutra_nr_allowed = (cell_eutra && cell_nr) || (enb_eutra == enb_nr);

    const UeEutraCaps &caps = ue->eutra_caps;
    const uint8_t received = lue->cap_rat_mask;
    const uint8_t pending = lue->cap_pending_mask;
    const bool nr_recv = received & UE_CAP_PENDING_NR, en_recv = received & UE_CAP_PENDING_EUTRA_NR;
    const bool nr_pend = pending & UE_CAP_PENDING_NR, en_pend = pending & UE_CAP_PENDING_EUTRA_NR;
    const bool endc = lue->nr_sec_present && caps.en_dc_r15 && (first || lue->cap_two_step);
    const LteCell *pcell = ue->cell_common && ue->cell_common->type == CELL_TYPE_LTE
                                   ? (const LteCell *)ue->cell_common
                                   : nullptr;
    if (endc && !((nr_recv && en_recv) || (nr_pend && en_pend))) {
        if ((pending & UE_CAP_PENDING_EUTRA) || caps.fs_dl_count || caps.fs_ul_count) {
            uint8_t next = 0;
            if (!nr_recv && !nr_pend && !nr_left_out)
                next |= UE_CAP_PENDING_NR;
            lue->cap_two_step = 0;
            if (!en_recv && !en_pend && eutra_nr_allowed) {
                if (pcell && pcell->ueo.two_steps_mrdc_enquiry && (next & UE_CAP_PENDING_NR))
                    lue->cap_two_step = 1;
                else
                    next |= UE_CAP_PENDING_EUTRA_NR;
            }
            lue->cap_pending_mask = next;
            lue->cap_complete = next == 0 && !lue->cap_two_step;
        } else {
            lue->cap_pending_mask = UE_CAP_PENDING_EUTRA;
            lue->cap_two_step = 1;
            lue->cap_complete = 0;
        }
    } else if (lue->nr_restricted_5gs || !caps.sa_nr_r15 || (!first && !lue->cap_two_step) ||
               nr_recv || nr_pend || nr_left_out) {
        lue->cap_pending_mask = 0;
        lue->cap_complete = 1;
    } else {
        lue->cap_pending_mask = UE_CAP_PENDING_NR;
        lue->cap_complete = 0;
    }

    if (r8->nonCriticalExtension_present && r8->nonCriticalExtension.nonCriticalExtension_present) {
        const auto &v1250 = r8->nonCriticalExtension.nonCriticalExtension;
        if (v1250.ue_RadioPagingInfo_r12_present &&
            v1250.ue_RadioPagingInfo_r12.ue_Category_v1250_present)
            lue->cat0_ue = 1;
    }
}

int
ue_decode_capability_container(UECommon *ue, const uint8_t *buf, int len)
{
    TVK_ASSERT(ue->type == UE_TYPE_LTE);
    ASN1Error err;
    void *outer = nullptr;
    CapInfo *msg = nullptr;
    int ret = 0;
    if (ue->cn_5gc) {
        if (len <= 0 ||
            asn1_uper_decode(&outer, asn1_type_nr_rrc_UERadioAccessCapabilityInformation, buf,
                             (size_t)len, &err) < 0)
            goto decode_error;
        const auto *ri = static_cast<const NrRrc_UERadioAccessCapabilityInformation *>(outer);
        if (ri->criticalExtensions.choice != 0 || ri->criticalExtensions.u.c1.choice != 0)
            goto done;
        const ASN1OctetString &o = ri->criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation
                                           .ue_RadioAccessCapabilityInfo;
        void *nr_list = nullptr;
        if (asn1_uper_decode(&nr_list, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, o.buf,
                             (size_t)o.len, &err) < 0)
            goto decode_error;
        const auto *nl = static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(nr_list);
        msg = static_cast<CapInfo *>(asn1_new_value(asn1_type_lte_rrc_UECapabilityInformation));
        if (!msg) {
            asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, nr_list);
            ret = -1;
            goto done;
        }
        auto &l = msg->criticalExtensions.u.c1.u.ueCapabilityInformation_r8
                          .ue_CapabilityRAT_ContainerList;
        for (uint64_t i = 0; i < nl->count; i++) {
            const int t = nr_rat_to_lte(nl->elems[i].rat_Type);
            if (t < 0)
                continue;
            LteRrc_UE_CapabilityRAT_Container c = {};
            c.rat_Type = (uint32_t)t;
            c.ueCapabilityRAT_Container = nl->elems[i].ue_CapabilityRAT_Container; // borrowed
            if (container_append(&l, &c) < 0)
                ret = -1;
        }
        asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, nr_list);
    } else {
        if (len <= 0 ||
            asn1_uper_decode(&outer, asn1_type_lte_rrc_UERadioAccessCapabilityInformation, buf,
                             (size_t)len, &err) < 0)
            goto decode_error;
        const auto *ri = static_cast<const LteRrc_UERadioAccessCapabilityInformation *>(outer);
        if (ri->criticalExtensions.choice != 0 || ri->criticalExtensions.u.c1.choice != 0)
            goto done;
        const ASN1OctetString &o =
                ri->criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation_r8
                        .ue_RadioAccessCapabilityInfo;
        void *inner = nullptr;
        if (asn1_uper_decode(&inner, asn1_type_lte_rrc_UECapabilityInformation, o.buf,
                             (size_t)o.len, &err) < 0)
            goto decode_error;
        msg = static_cast<CapInfo *>(inner);
    }
    if (ret == 0) {
        lte_ue(ue)->cap_pending_mask = 0;
        ue_store_capability_information(ue, msg);
    }
    goto done;
decode_error:
    ue_rrc_log(ue, LOG_LEVEL_ERROR, "UE radio capability container: ASN1 decode error\n");
    ret = -1;
done:
    if (msg)
        asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, msg);
    if (outer)
        asn1_free_value(ue->cn_5gc ? asn1_type_nr_rrc_UERadioAccessCapabilityInformation
                                   : asn1_type_lte_rrc_UERadioAccessCapabilityInformation,
                        outer);
    return ret;
}

const ASN1OctetString *
ue_get_nr_capability_container(UECommon *ue)
{
    if (ue->type != UE_TYPE_LTE)
        return nullptr;
    const LteRrc_UECapabilityInformation_r8_IEs *r8 =
            cap_info_r8(static_cast<const CapInfo *>(lte_ue(ue)->cap_info));
    if (!r8)
        return nullptr;
    const auto &l = r8->ue_CapabilityRAT_ContainerList;
    for (uint64_t i = 0; i < l.count; i++)
        if (l.elems[i].rat_Type == UE_RAT_NR)
            return &l.elems[i].ueCapabilityRAT_Container;
    return nullptr;
}

/* ---- Towards the core network ---- */

namespace
{

// The UE-RadioPagingInfo-r12 octets: the UE's own, else built.
int64_t
paging_info_r12_encode(UECommon *ue, uint8_t **out)
{
    LteUeCtx *lue = lte_ue(ue);
    const LteRrc_UECapabilityInformation_r8_IEs *r8 =
            cap_info_r8(static_cast<const CapInfo *>(lue->cap_info));
    if (r8 && r8->nonCriticalExtension_present &&
        r8->nonCriticalExtension.nonCriticalExtension_present &&
        r8->nonCriticalExtension.nonCriticalExtension.ue_RadioPagingInfo_r12_present)
        return asn1_uper_encode(
                out, asn1_type_lte_rrc_UE_RadioPagingInfo_r12,
                &r8->nonCriticalExtension.nonCriticalExtension.ue_RadioPagingInfo_r12);
    LteRrc_UE_RadioPagingInfo_r12 p = {};
    if (lue->cat0_ue) {
        p.ue_Category_v1250_present = 1;
        p.ue_Category_v1250 = 0;
    }
    if (lue->br) {
        p.ue_CategoryDL_v1310_present = 1;
        p.ue_CategoryDL_v1310 = 0; // m1
    }
    return asn1_uper_encode(out, asn1_type_lte_rrc_UE_RadioPagingInfo_r12, &p);
}

int64_t
paging_information_encode(UECommon *ue, uint8_t **out)
{
    uint8_t *info = nullptr;
    const int64_t info_len = paging_info_r12_encode(ue, &info);
    if (info_len < 0)
        return -1;
    auto *pi = static_cast<LteRrc_UERadioPagingInformation *>(
            asn1_new_value(asn1_type_lte_rrc_UERadioPagingInformation));
    int64_t n = -1;
    if (pi) {
        pi->criticalExtensions.choice = 0;
        pi->criticalExtensions.u.c1.choice = 0;
        auto &r12 = pi->criticalExtensions.u.c1.u.ueRadioPagingInformation_r12;
        r12.ue_RadioPagingInfo_r12.buf = info; // owned by the value from here
        r12.ue_RadioPagingInfo_r12.len = (uint64_t)info_len;
        info = nullptr;
        const UeEutraCaps &caps = ue->eutra_caps;
        bool ok = true;
        if (caps.band_count > 0) {
            r12.nonCriticalExtension_present = 1;
            auto &v1310 = r12.nonCriticalExtension;
            v1310.supportedBandListEUTRAForPaging_r13_present = 1;
            auto &bl = v1310.supportedBandListEUTRAForPaging_r13;
            ok = asn1_seq_of_grow((void **)&bl.elems, sizeof(*bl.elems), &bl.capacity,
                                  (uint64_t)caps.band_count, 1) == 0;
            for (int i = 0; ok && i < caps.band_count; i++)
                bl.elems[bl.count++] = caps.bands[i].band;
            if (caps.as_release >= 8) {
                v1310.nonCriticalExtension_present = 1;
                v1310.nonCriticalExtension.accessStratumRelease_r16_present = 1;
                v1310.nonCriticalExtension.accessStratumRelease_r16 = 0;
            }
        }
        if (ok)
            n = asn1_uper_encode(out, asn1_type_lte_rrc_UERadioPagingInformation, pi);
        asn1_free_value(asn1_type_lte_rrc_UERadioPagingInformation, pi);
    }
    if (info)
        asn1_free(info);
    return n;
}

int64_t
capability_encode(UECommon *ue, uint8_t **out)
{
    const CapInfo *kept = static_cast<const CapInfo *>(lte_ue(ue)->cap_info);
    const LteRrc_UECapabilityInformation_r8_IEs *r8 = cap_info_r8(kept);
    if (!r8)
        return -1;
    int64_t n = -1;
    if (ue->cn_5gc) {
        NrRrc_UE_CapabilityRAT_ContainerList nl = {};
        bool ok = true;
        const auto &l = r8->ue_CapabilityRAT_ContainerList;
        for (uint64_t i = 0; ok && i < l.count; i++) {
            const int t = lte_rat_to_nr(l.elems[i].rat_Type);
            if (t < 0)
                continue;
            ok = asn1_seq_of_grow((void **)&nl.elems, sizeof(*nl.elems), &nl.capacity, nl.count + 1,
                                  1) == 0;
            if (ok) {
                nl.elems[nl.count].rat_Type = (uint32_t)t;
                nl.elems[nl.count].ue_CapabilityRAT_Container =
                        l.elems[i].ueCapabilityRAT_Container;
                nl.count++;
            }
        }
        uint8_t *inner = nullptr;
        const int64_t inner_len =
                ok ? asn1_uper_encode(&inner, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, &nl)
                   : -1;
        asn1_free(nl.elems); // the octets are borrowed
        if (inner_len < 0)
            return -1;
        NrRrc_UERadioAccessCapabilityInformation ri = {};
        ri.criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation.ue_RadioAccessCapabilityInfo
                .buf = inner;
        ri.criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation.ue_RadioAccessCapabilityInfo
                .len = (uint64_t)inner_len;
        n = asn1_uper_encode(out, asn1_type_nr_rrc_UERadioAccessCapabilityInformation, &ri);
        asn1_free(inner);
    } else {
        uint8_t *inner = nullptr;
        const int64_t inner_len =
                asn1_uper_encode(&inner, asn1_type_lte_rrc_UECapabilityInformation, kept);
        if (inner_len < 0)
            return -1;
        LteRrc_UERadioAccessCapabilityInformation ri = {};
        ri.criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation_r8
                .ue_RadioAccessCapabilityInfo.buf = inner;
        ri.criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation_r8
                .ue_RadioAccessCapabilityInfo.len = (uint64_t)inner_len;
        n = asn1_uper_encode(out, asn1_type_lte_rrc_UERadioAccessCapabilityInformation, &ri);
        asn1_free(inner);
    }
    return n;
}

} // namespace

int
enb_send_ue_radio_capability_info(UECommon *ue)
{
    if (ue->type == UE_TYPE_NBIOT)
        return nb_send_ue_radio_capability_info(nb_ue(ue));
    if (ue->type != UE_TYPE_LTE) {
        ue_rrc_log(ue, LOG_LEVEL_DEBUG, "UE radio capability: not sent for this UE type\n");
        return -1;
    }
    if (!cap_info_r8(static_cast<const CapInfo *>(lte_ue(ue)->cap_info))) {
        ue_rrc_log(ue, LOG_LEVEL_DEBUG, "UE radio capability: nothing stored\n");
        return -1;
    }
    uint8_t *cap = nullptr, *paging = nullptr;
    const int64_t cap_len = capability_encode(ue, &cap);
    const int64_t paging_len = cap_len > 0 ? paging_information_encode(ue, &paging) : -1;
    int ret = -1;
    if (cap_len <= 0 || paging_len <= 0) {
        ue_rrc_log(ue, LOG_LEVEL_ERROR, "UE radio capability: ASN1 encode error\n");
    } else if (!ue->enb || !ue->enb->ue_cap_send) {
        ue_rrc_log(ue, LOG_LEVEL_DEBUG, "UE radio capability: no core-network sender\n");
    } else {
        ret = ue->enb->ue_cap_send(ue->enb->ue_cap_send_opaque, ue, cap, (int)cap_len, paging,
                                   (int)paging_len);
    }
    asn1_free(cap);
    asn1_free(paging);
    return ret;
}

/* ---- Copy ---- */

int
ue_copy_caps(UECommon *dst, const UECommon *src, int full)
{
    if (dst->type != src->type)
        tvk_assert_fail("r_common->type == r1_common->type", __FILE__, __LINE__, __func__);
    if (dst->type != UE_TYPE_LTE) {
        // NB-IoT and NR contexts keep their capabilities in their own records.
        if (dst->type != UE_TYPE_NBIOT && dst->type != UE_TYPE_NR)
            tvk_assert_fail("0", __FILE__, __LINE__, __func__);
        dst->max_drb_count = src->max_drb_count;
        return 0;
    }
    LteUeCtx *d = lte_ue(dst);
    const LteUeCtx *s = (const LteUeCtx *)src;
    int ret = 0;
    if (full) {
        if (d->cap_info)
            asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, d->cap_info);
        d->cap_info =
                s->cap_info ? asn1_dup_value(asn1_type_lte_rrc_UECapabilityInformation, s->cap_info)
                            : nullptr;
        if (s->cap_info && !d->cap_info)
            ret = -1;
        d->cap_complete = s->cap_complete;
        d->cap_rat_mask = s->cap_rat_mask;
        d->cap_msg_count = s->cap_msg_count;
        d->cat0_ue = s->cat0_ue;

        UeEutraCaps *dc = &dst->eutra_caps;
        const UeEutraCaps *sc = &src->eutra_caps;
        band_comb_list_free(dc);
        *dc = *sc;
        dc->bands = nullptr;
        dc->band_count = 0;
        dc->band_combs = dc->mrdc_band_combs = nullptr;
        dc->band_comb_count = dc->mrdc_band_comb_count = 0;
        dc->endc_bands = dc->sa_bands = nullptr;
        dc->endc_band_count = dc->sa_band_count = 0;
        dc->fs_dl = nullptr;
        dc->fs_ul = nullptr;
        dc->fs_dl_count = dc->fs_ul_count = 0;
        auto dup = [&ret](auto **out, int32_t *out_count, const auto *in, int32_t n) {
            if (n <= 0 || !in)
                return;
            *out = static_cast<std::remove_reference_t<decltype(**out)> *>(
                    tvk_malloc(sizeof(**out) * (size_t)n));
            if (!*out) {
                ret = -1;
                return;
            }
            memcpy(*out, in, sizeof(**out) * (size_t)n);
            *out_count = n;
        };
        dup(&dc->bands, &dc->band_count, sc->bands, sc->band_count);
        dup(&dc->endc_bands, &dc->endc_band_count, sc->endc_bands, sc->endc_band_count);
        dup(&dc->sa_bands, &dc->sa_band_count, sc->sa_bands, sc->sa_band_count);
        dup(&dc->fs_dl, &dc->fs_dl_count, sc->fs_dl, sc->fs_dl_count);
        dup(&dc->fs_ul, &dc->fs_ul_count, sc->fs_ul, sc->fs_ul_count);
        if (sc->band_comb_count > 0) {
            dc->band_combs = ue_caps_band_comb_dup(sc->band_combs, sc->band_comb_count);
            dc->band_comb_count = dc->band_combs ? sc->band_comb_count : 0;
            if (!dc->band_combs)
                ret = -1;
        }
        if (sc->mrdc_band_comb_count > 0) {
            dc->mrdc_band_combs =
                    ue_caps_band_comb_dup(sc->mrdc_band_combs, sc->mrdc_band_comb_count);
            dc->mrdc_band_comb_count = dc->mrdc_band_combs ? sc->mrdc_band_comb_count : 0;
            if (!dc->mrdc_band_combs)
                ret = -1;
        }
        ue_update_pcell_caps(dst);
    }
    d->nr_sec_present = s->nr_sec_present;
    d->nr_sec_enc_algos = s->nr_sec_enc_algos;
    d->nr_sec_int_algos = s->nr_sec_int_algos;
    d->nr_restricted_eps = s->nr_restricted_eps;
    d->nr_restricted_5gs = s->nr_restricted_5gs;
    d->sk_counter = s->sk_counter;
    d->ims_eps_fallback = s->ims_eps_fallback;
    d->ambr_dl = s->ambr_dl;
    d->ambr_ul = s->ambr_ul;
    d->sec_caps_present = s->sec_caps_present;
    d->sec_caps_eea = s->sec_caps_eea;
    d->sec_caps_eia = s->sec_caps_eia;
    dst->max_drb_count = src->max_drb_count;
    d->loc_report_on_change = s->loc_report_on_change;
    d->loc_report_cell = s->loc_report_cell;
    return ret;
}

void
ue_caps_end(UECommon *ue)
{
    band_comb_list_free(&ue->eutra_caps);
    if (ue->type == UE_TYPE_LTE && lte_ue(ue)->cap_info) {
        asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, lte_ue(ue)->cap_info);
        lte_ue(ue)->cap_info = nullptr;
    }
}
