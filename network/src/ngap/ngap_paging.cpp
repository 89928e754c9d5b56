// NGAP Paging: the 5G-S-TMSI and the tracking areas of the request become
// paging records of the cells that serve one of them. On an ng-eNB
// association the LTE and NB-IoT cells, with the UE's DRX, eDRX, paging
// capability and wake-up-signal assistance; on the gNB association the
// stand-alone NR cells, with the UE's DRX, NR eDRX and paging bands.
#include "../ap/ap_priv.h"

#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "libcutils/cutils.h"
#include "network/ngap.h"

#include <string.h>

namespace
{

// 1 when one of the tracking-area entries @p tas has a listed TAI.
int
tas_serve(const NgTaEntry *tas, int ta_count, const NgTai *tais, int count)
{
    for (int e = 0; e < ta_count; e++) {
        const NgTaEntry *ta = &tas[e];
        for (int i = 0; i < count; i++) {
            if (tais[i].tac != ta->tac)
                continue;
            for (int p = 0; p < ta->plmn_count; p++)
                if (!memcmp(ta->plmns[p], tais[i].plmn, 3))
                    return 1;
        }
    }
    return 0;
}

} // namespace

int
cell_serves_ng_tai_list(const NgapCell *cell, const NgTai *tais, int count)
{
    return tas_serve(cell->tas, cell->ta_count, tais, count);
}

int
nr_cell_serves_ng_tai_list(const NgapNrCell *cell, const NgTai *tais, int count)
{
    return tas_serve(cell->tas, cell->ta_count, tais, count);
}

uint32_t
nr_paging_edrx_cycle(int index)
{
    return index >= 0 && index <= 12 ? 256u << index : 256u;
}

void
nr_paging_edrx_window(PagingEdrx *e, uint32_t tmsi, int ptw)
{
    const uint32_t c = e->cycle;
    e->start = e->end = 0;
    if (c <= 1024)
        return;
    // TS 38.304 7.4: UE_ID_H, the 13 most significant bits of the hashed ID
    // (the CRC-32 of the 5G-TMSI), gives the paging hyperframe in the cycle
    // and the window's start in it (128-frame steps).
    const uint8_t be[4] = {(uint8_t)(tmsi >> 24), (uint8_t)(tmsi >> 16), (uint8_t)(tmsi >> 8),
                           (uint8_t)tmsi};
    const uint32_t h = tvk_crc32(be, 4) >> 19;
    const uint32_t n = c / 1024;
    e->start = (h % n) * 1024 + ((h / n) % 8) * 128;
    e->end = ptw >= 0 && ptw < 32 ? (e->start + 128 * (uint32_t)ptw + 127) % c
                                  : (e->start + 127) % c;
}

void
paging_set_edrx(PagingEdrx *e, const uint32_t *tmsi, int index, int ptw)
{
    memset(e, 0, sizeof(*e));
    const uint32_t c = nr_paging_edrx_cycle(index);
    if (c <= 1024) {
        e->cycle = c;
        return;
    }
    if (!tmsi || ptw < 0)
        return;
    e->cycle = c;
    nr_paging_edrx_window(e, *tmsi, ptw);
}

namespace
{

constexpr int kMaxTais = 16;

void
ignored_paging(CnNode *n)
{
    cevent_inc(&n->counters, CEV_NG_PAGING_DROPS);
    if (n->counters.next)
        cevent_inc(n->counters.next, CEV_NG_PAGING_DROPS);
    ng_log(n, 1, "ignored paging\n");
}

// The 5G-S-TMSI of a UEPagingIdentity. @return false when malformed.
bool
get_5g_s_tmsi(uint16_t *set_ptr, uint32_t *tmsi, const Ngap_UEPagingIdentity *id)
{
    if (id->choice != 0)
        return false;
    const Ngap_FiveG_S_TMSI *s = &id->u.fiveG_S_TMSI;
    if (s->aMFSetID.len != 10 || s->aMFPointer.len != 6 || s->fiveG_TMSI.len != 4)
        return false;
    *set_ptr = (uint16_t)(get_bit_string(&s->aMFSetID) << 6 | get_bit_string(&s->aMFPointer));
    *tmsi = (uint32_t)get_octet_string(&s->fiveG_TMSI);
    return true;
}

// The gNB association's Paging (step 3): every NR cell that serves a
// listed tracking area and, when the UE names its paging bands, has one of
// them, with the UE's DRX, the NR eDRX where the cell allows it and the
// non-3GPP origin.
void
page_nr_cells(CnNode *n, const NgapHost *h, const ApIeList *ies, const NgapPaging &p,
              const NgTai *tais, int tai_count)
{
    const auto *drx =
            static_cast<const uint32_t *>(ngap_find_ie(ies, 50, asn1_type_ngap_PagingDRX));
    const auto *origin =
            static_cast<const uint32_t *>(ngap_find_ie(ies, 51, asn1_type_ngap_PagingOrigin));
    // NR eDRX: up to 1024 frames a plain UE cycle, longer ones with their
    // paging time window only.
    PagingEdrx edrx = {};
    if (const auto *e = static_cast<const Ngap_NR_PagingeDRXInformation *>(
                ngap_find_ie(ies, 332, asn1_type_ngap_NR_PagingeDRXInformation)))
        paging_set_edrx(&edrx, &p.tmsi, (int)e->nR_paging_eDRX_Cycle,
                        e->nR_paging_Time_Window_present ? (int)e->nR_paging_Time_Window : -1);
    // The NR bands of UERadioPagingInformation; a capability that does not
    // decode makes the request an ignored one, as on the ng-eNB.
    const auto *cap = static_cast<const Ngap_UERadioCapabilityForPaging *>(
            ngap_find_ie(ies, 118, asn1_type_ngap_UERadioCapabilityForPaging));
    void *v = nullptr;
    const NrRrc_UERadioPagingInformation_IEs_supportedBandListNRForPaging *bands = nullptr;
    if (cap && cap->uERadioCapabilityForPagingOfNR_present) {
        if (asn1_uper_decode(&v, asn1_type_nr_rrc_UERadioPagingInformation,
                             cap->uERadioCapabilityForPagingOfNR.buf,
                             (size_t)cap->uERadioCapabilityForPagingOfNR.len, nullptr) < 0 ||
            !v) {
            ignored_paging(n);
            return;
        }
        const auto *info = static_cast<const NrRrc_UERadioPagingInformation *>(v);
        if (info->criticalExtensions.choice == 0 && info->criticalExtensions.u.c1.choice == 0) {
            const NrRrc_UERadioPagingInformation_IEs *ie =
                    &info->criticalExtensions.u.c1.u.ueRadioPagingInformation;
            if (ie->supportedBandListNRForPaging_present && ie->supportedBandListNRForPaging.count)
                bands = &ie->supportedBandListNRForPaging;
        }
    }
    for (int c = 0; h && c < h->nr_cell_count; c++) {
        const NgapNrCell *cell = &h->nr_cells[c];
        if (!nr_cell_serves_ng_tai_list(cell, tais, tai_count))
            continue;
        bool band = !bands;
        for (uint64_t b = 0; bands && b < bands->count && !band; b++)
            for (int k = 0; k < cell->band_count && !band; k++)
                band = bands->elems[b] == cell->bands[k];
        if (!band)
            continue;
        NgapPaging q = p;
        q.cycle_exponent = drx ? (int)*drx + 5 : -1;
        q.edrx = cell->edrx ? edrx : PagingEdrx{};
        q.non_3gpp = origin && *origin == 0;
        if (h->ops.page_nr)
            h->ops.page_nr(h->opaque, c, &q);
    }
    if (v)
        asn1_free_value(asn1_type_nr_rrc_UERadioPagingInformation, v);
}

} // namespace

void
enb_recv_ngap_paging(CnNode *n, const Ngap_NGAP_PDU *pdu)
{
    const NgapHost *h = n->net->ngap;
    const ApIeList *ies = ngap_pdu_ies(pdu);
    const auto *id = static_cast<const Ngap_UEPagingIdentity *>(
            ngap_find_ie(ies, 115, asn1_type_ngap_UEPagingIdentity));
    const auto *tai_list = static_cast<const Ngap_TAIListForPaging *>(
            ngap_find_ie(ies, 103, asn1_type_ngap_TAIListForPaging));
    NgapPaging p = {};
    bool ok = id && tai_list && tai_list->count > 0 && get_5g_s_tmsi(&p.amf_set_ptr, &p.tmsi, id);
    NgTai tais[kMaxTais];
    int tai_count = 0;
    for (uint64_t i = 0; ok && i < tai_list->count && tai_count < kMaxTais; i++) {
        const Ngap_TAI *t = &tai_list->elems[i].tAI;
        ok = t->pLMNIdentity.len == 3 && t->tAC.len == 3;
        if (ok) {
            ap_get_plmn(tais[tai_count].plmn, &t->pLMNIdentity);
            tais[tai_count++].tac = (uint32_t)get_octet_string(&t->tAC);
        }
    }
    if (!ok) {
        ignored_paging(n);
        return;
    }
    // The gNB association pages the NR cells.
    if (n->type == CN_TYPE_AMF) {
        page_nr_cells(n, h, ies, p, tais, tai_count);
        return;
    }
    const auto *drx =
            static_cast<const uint32_t *>(ngap_find_ie(ies, 50, asn1_type_ngap_PagingDRX));
    const auto *origin =
            static_cast<const uint32_t *>(ngap_find_ie(ies, 51, asn1_type_ngap_PagingOrigin));

    // E-UTRA eDRX: index 0 (512 frames) is a plain 512-frame paging cycle;
    // longer cycles need the paging time window.
    PagingEdrx edrx = {};
    bool edrx_512 = false;
    if (const auto *e = static_cast<const Ngap_EUTRA_PagingeDRXInformation *>(
                ngap_find_ie(ies, 223, asn1_type_ngap_EUTRA_PagingeDRXInformation))) {
        if (e->eUTRA_paging_eDRX_Cycle == 0)
            edrx_512 = true;
        else if (e->eUTRA_paging_Time_Window_present)
            paging_edrx_window(&edrx, p.tmsi, (int)e->eUTRA_paging_eDRX_Cycle,
                               (int)e->eUTRA_paging_Time_Window, 0);
    }

    // NB-IoT eDRX: only with a paging time window and a cycle in the table.
    PagingEdrx nb_edrx = {};
    if (const auto *e = static_cast<const Ngap_NB_IoT_Paging_eDRXInfo *>(
                ngap_find_ie(ies, 203, asn1_type_ngap_NB_IoT_Paging_eDRXInfo))) {
        if (e->nB_IoT_Paging_TimeWindow_present && e->nB_IoT_Paging_eDRXCycle + 2 < 16)
            paging_edrx_window(&nb_edrx, p.tmsi, (int)e->nB_IoT_Paging_eDRXCycle,
                               (int)e->nB_IoT_Paging_TimeWindow, 1);
    }
    const auto *nb_drx =
            static_cast<const uint32_t *>(ngap_find_ie(ies, 202, asn1_type_ngap_NB_IoT_PagingDRX));

    // The recommended cell, when the assistance data name an E-UTRA cell first.
    bool has_recommended = false;
    uint8_t rec_plmn[3] = {};
    uint32_t rec_cell = 0;
    if (const auto *a = static_cast<const Ngap_AssistanceDataForPaging *>(
                ngap_find_ie(ies, 11, asn1_type_ngap_AssistanceDataForPaging))) {
        const Ngap_RecommendedCellList *l =
                &a->assistanceDataForRecommendedCells.recommendedCellsForPaging.recommendedCellList;
        if (a->assistanceDataForRecommendedCells_present && l->count > 0 &&
            l->elems[0].nGRAN_CGI.choice == 1) {
            const Ngap_EUTRA_CGI *cgi = &l->elems[0].nGRAN_CGI.u.eUTRA_CGI;
            if (cgi->pLMNIdentity.len == 3 && cgi->eUTRACellIdentity.len == 28) {
                has_recommended = true;
                ap_get_plmn(rec_plmn, &cgi->pLMNIdentity);
                rec_cell = (uint32_t)get_bit_string(&cgi->eUTRACellIdentity);
            }
        }
    }
    const auto *wus = static_cast<const Ngap_WUS_Assistance_Information *>(
            ngap_find_ie(ies, 208, asn1_type_ngap_WUS_Assistance_Information));
    const auto *cap = static_cast<const Ngap_UERadioCapabilityForPaging *>(
            ngap_find_ie(ies, 118, asn1_type_ngap_UERadioCapabilityForPaging));

    if (!h)
        return;
    // The capability parts the serving cells need, read before any cell is
    // paged: the E-UTRA part for LTE cells, the NB-IoT part (an extension)
    // for NB-IoT cells.
    PagingCaps kind_caps[2] = {};
    bool serves[2] = {false, false};
    for (int c = 0; c < h->cell_count; c++)
        if (cell_serves_ng_tai_list(&h->cells[c], tais, tai_count))
            serves[h->cells[c].nb ? 1 : 0] = true;
    if (cap && serves[0] && cap->uERadioCapabilityForPagingOfEUTRA_present &&
        paging_decode_lte_capability(&kind_caps[0], cap->uERadioCapabilityForPagingOfEUTRA.buf,
                                     (size_t)cap->uERadioCapabilityForPagingOfEUTRA.len) < 0) {
        ignored_paging(n);
        return;
    }
    if (cap && serves[1] && cap->iE_Extensions_present) {
        for (uint64_t i = 0; i < cap->iE_Extensions.count; i++) {
            const ASN1OpenType *x = &cap->iE_Extensions.elems[i].extensionValue;
            if (cap->iE_Extensions.elems[i].id != 214 ||
                x->type != asn1_type_ngap_UERadioCapabilityForPagingOfNB_IoT || !x->value)
                continue;
            const auto *o = static_cast<const ASN1OctetString *>(x->value);
            if (paging_decode_nb_capability(&kind_caps[1], o->buf, (size_t)o->len) < 0) {
                ignored_paging(n);
                return;
            }
        }
    }
    for (int c = 0; c < h->cell_count; c++) {
        const NgapCell *cell = &h->cells[c];
        if (!cell_serves_ng_tai_list(cell, tais, tai_count))
            continue;
        const PagingCaps &caps = kind_caps[cell->nb ? 1 : 0];
        if (!cell->nb && caps.band_count) {
            bool band = false;
            for (int b = 0; b < caps.band_count && !band; b++)
                band = caps.bands[b] == cell->band;
            if (!band)
                continue;
        }
        NgapPaging q = p;
        q.ue_category = caps.category;
        const int cell_exp = cell->default_paging_cycle ? cell->default_paging_cycle : 7;
        bool edrx_applies;
        if (cell->nb) {
            // NB-IoT: UE_ID mod 16384, the cell's default cycle (+7) or the
            // UE's NB-IoT DRX (+5) when shorter, the NB-IoT eDRX in every cell.
            q.ue_identity_index = p.tmsi % 16384u;
            const int drx_exp = nb_drx ? (int)*nb_drx + 5 : cell_exp;
            q.cycle_exponent = drx_exp < cell_exp ? drx_exp : cell_exp;
            q.edrx = nb_edrx;
            edrx_applies = nb_edrx.cycle != 0;
        } else {
            q.ue_identity_index = p.tmsi % (caps.category == 2 ? 16384u : 1024u);
            const int drx_exp = drx ? (int)*drx + 5 : cell_exp;
            q.edrx = cell->edrx ? edrx : PagingEdrx{};
            q.cycle_exponent =
                    edrx_512 && cell->edrx ? 9 : (drx_exp < cell_exp ? drx_exp : cell_exp);
            edrx_applies = q.edrx.cycle != 0 || (edrx_512 && cell->edrx);
            // The non-3GPP origin reaches only UEs of release 16 or later.
            q.non_3gpp = origin && *origin == 0 && caps.as_release_r16;
        }
        // The wake-up signal: the UE's minimum gap for the cell's duplex
        // mode, a cell gap not below it when eDRX applies, and the
        // recommended cell when the assistance data name one.
        const int ue_gap = caps.wus_gap[cell->tdd ? 1 : 0];
        const bool recommended =
                !has_recommended ||
                (rec_cell == cell->cell_id && cell->ta_count > 0 && cell->tas[0].plmn_count > 0 &&
                 !memcmp(rec_plmn, cell->tas[0].plmns[0], 3));
        q.wus = ue_gap && cell->wus_gap_ms && (!edrx_applies || cell->wus_gap_ms >= ue_gap) &&
                recommended;
        q.wus_assistance = caps.group_wus[cell->tdd ? 1 : 0] && wus
                                   ? (uint8_t)wus->pagingProbabilityInformation
                                   : 255;
        if (h->ops.page)
            h->ops.page(h->opaque, c, &q);
    }
}
