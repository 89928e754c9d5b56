// S1AP procedures that reach the cells: Paging, Write-Replace Warning, Kill,
// and the LPPa transports.
#include "s1ap_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "libcutils/cutils.h"

#include <string.h>

/* ---- Cells ---- */

int
cell_serves_tai_list(const S1apCell *cell, const S1apTai *tais, int count)
{
    // TAC and PLMN must match within the same list entry, since one TAC value can be in use under
    // several PLMNs. A PLMN mismatch only moves on to the next entry, and an empty list matches
    // nothing.
    for (int i = 0; i < count; i++) {
        if (tais[i].tac != cell->tac)
            continue;
        for (int p = 0; p < cell->plmn_count; p++)
            if (!memcmp(cell->plmns[p], tais[i].plmn, 3))
                return 1;
    }
    return 0;
}

int
s1ap_cell_is_served(EnbNetwork *net, const S1apCell *cell, int type)
{
    return enb_cn_plmns_served(net, type, cell->plmns, cell->plmn_count);
}

/* ---- Paging ---- */

// eDRX cycles in radio frames by Paging-eDRX-Cycle index (TS 36.304 7.3).
static const uint32_t kEdrxCycles[16] = {512,    1024,   2048,   4096,   6144,  8192,
                                         10240,  12288,  14336,  16384,  32768, 65536,
                                         131072, 262144, 524288, 1048576};

// Fills the paging time window for one eDRX cycle index, counted in radio frames. The result is
// cleared first, so each early return leaves cycle at 0, which the paging handler reads as "no
// eDRX".
void
paging_edrx_window(PagingEdrx *out, uint32_t m_tmsi, int i, int ptw, int nb)
{
    memset(out, 0, sizeof(*out));
    // NB-IoT indexes start two entries further into the table: index 0 selects 2048 frames and
    // index 13 the last entry, 1048576.
    const int idx = nb ? i + 2 : i;
    if (idx < 0 || idx > 15 || ptw < 0)
        return;
    const uint32_t c = kEdrxCycles[idx];
    // A 512-frame cycle gets no window. It must stop here, because n below would be 512 / 1024 = 0
    // and the modulo would divide by zero.
    if (c <= 512)
        return;
    // The CRC runs over the M-TMSI in big-endian byte order, so the hash does not depend on the
    // host's byte order.
    const uint8_t be[4] = {(uint8_t)(m_tmsi >> 24), (uint8_t)(m_tmsi >> 16), (uint8_t)(m_tmsi >> 8),
                           (uint8_t)m_tmsi};
    const uint32_t crc = tvk_crc32(be, 4);
    // The hash is the top 12 bits of the CRC for NB-IoT and the top 10 bits for LTE.
    const uint32_t h = nb ? crc >> 20 : crc >> 22;
    const uint32_t n = c / 1024;
    out->cycle = c;
    // The low part of the hash picks the 1024-frame block in the cycle and the next part one of
    // four 256-frame offsets. With c = 2048 (n = 2) and h = 5, this gives (5 % 2) * 1024 + (2 % 4)
    // * 256 = 1536.
    out->start = (h % n) * 1024 + ((h / n) % 4) * 256;
    // The end is the last frame inside the window, and ptw 0 already means one unit (128 frames,
    // or 256 for NB-IoT). It wraps at the cycle: LTE start 1536, ptw 4 and c 2048 give 2175 % 2048
    // = 127, so end can be smaller than start.
    out->end = nb ? (out->start + 256 * (uint32_t)ptw + 255) % c
                  : (out->start + 128 * (uint32_t)ptw + 127) % c;
}

// Returns 0 only when both the outer message and the octet string nested in it decode, otherwise
// -1. The caller caches that as "decoded" or "not of that kind", so a failure excludes the LTE
// cells from this paging.
int
paging_decode_lte_capability(PagingCaps *c, const uint8_t *buf, size_t len)
{
    static const int gaps[4] = {40, 240, 1000, 2000};
    memset(c, 0, sizeof(*c));
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_UERadioPagingInformation, buf, len, nullptr) < 0 ||
        !v)
        return -1;
    auto *info = static_cast<LteRrc_UERadioPagingInformation *>(v);
    int ret = -1;
    // Only the first alternative at both levels is understood. Anything else keeps ret at -1 and
    // still reaches the free at the end.
    if (info->criticalExtensions.choice == 0 && info->criticalExtensions.u.c1.choice == 0) {
        const LteRrc_UERadioPagingInformation_r12_IEs *ies =
                &info->criticalExtensions.u.c1.u.ueRadioPagingInformation_r12;
        void *w = nullptr;
        // The radio paging info travels as an octet string with its own UPER encoding, so it needs
        // a second decode and a second free.
        if (asn1_uper_decode(&w, asn1_type_lte_rrc_UE_RadioPagingInfo_r12,
                             ies->ue_RadioPagingInfo_r12.buf,
                             (size_t)ies->ue_RadioPagingInfo_r12.len, nullptr) >= 0 &&
            w) {
            auto *r = static_cast<LteRrc_UE_RadioPagingInfo_r12 *>(w);
            c->present = 1;
            // Category 1 wins when both fields are present; 0 means neither was sent.
            c->category = r->ue_Category_v1250_present ? 1 : r->ue_CategoryDL_v1310_present ? 2 : 0;
            // A gap of 0 means the UE has no wake-up signal for that duplex mode, so a UE that
            // supports it without naming an eDRX gap gets the 40 minimum instead. The mask keeps
            // the index within the four table entries. Slot 0 is FDD, slot 1 TDD.
            if (r->wakeUpSignal_r15_present)
                c->wus_gap[0] = r->wakeUpSignalMinGap_eDRX_r15_present
                                        ? gaps[r->wakeUpSignalMinGap_eDRX_r15 & 3]
                                        : 40;
            if (r->wakeUpSignal_TDD_r15_present)
                c->wus_gap[1] = r->wakeUpSignalMinGap_eDRX_TDD_r15_present
                                        ? gaps[r->wakeUpSignalMinGap_eDRX_TDD_r15 & 3]
                                        : 40;
            c->group_wus[0] = r->groupWakeUpSignal_r16_present ? 1 : 0;
            c->group_wus[1] = r->groupWakeUpSignalTDD_r16_present ? 1 : 0;
            // From here r is gone. The band list and release below are read from ies, which
            // belongs to the outer value and lives until the last free.
            asn1_free_value(asn1_type_lte_rrc_UE_RadioPagingInfo_r12, w);
            if (ies->nonCriticalExtension_present &&
                ies->nonCriticalExtension.supportedBandListEUTRAForPaging_r13_present) {
                const auto *l = &ies->nonCriticalExtension.supportedBandListEUTRAForPaging_r13;
                // Copying stops at 64 bands and ignores the rest. A count of 0 later means "no
                // band filter", not "no band supported".
                for (uint64_t i = 0; i < l->count && c->band_count < 64; i++)
                    c->bands[c->band_count++] = (uint16_t)l->elems[i];
            }
            if (ies->nonCriticalExtension_present &&
                ies->nonCriticalExtension.nonCriticalExtension_present)
                c->as_release_r16 = ies->nonCriticalExtension.nonCriticalExtension
                                                    .accessStratumRelease_r16_present
                                            ? 1
                                            : 0;
            ret = 0;
        }
    }
    asn1_free_value(asn1_type_lte_rrc_UERadioPagingInformation, v);
    return ret;
}

// NB-IoT counterpart of the LTE decoder, with the same return rule. It leaves the band list and
// the release flag at 0.
int
paging_decode_nb_capability(PagingCaps *c, const uint8_t *buf, size_t len)
{
    static const int gaps[4] = {40, 240, 1000, 2000};
    memset(c, 0, sizeof(*c));
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_UERadioPagingInformation_NB, buf, len, nullptr) <
                0 ||
        !v)
        return -1;
    auto *info = static_cast<LteRrc_UERadioPagingInformation_NB *>(v);
    int ret = -1;
    if (info->criticalExtensions.choice == 0 && info->criticalExtensions.u.c1.choice == 0) {
        const ASN1OctetString *o = &info->criticalExtensions.u.c1.u.ueRadioPagingInformation_r13
                                            .ue_RadioPagingInfo_r13;
        void *w = nullptr;
        if (asn1_uper_decode(&w, asn1_type_lte_rrc_UE_RadioPagingInfo_NB_r13, o->buf,
                             (size_t)o->len, nullptr) >= 0 &&
            w) {
            auto *r = static_cast<LteRrc_UE_RadioPagingInfo_NB_r13 *>(w);
            c->present = 1;
            // Category 3 marks a UE that can be paged on several carriers, whether it announced
            // this for FDD or TDD.
            c->category = r->multiCarrierPaging_r14_present || r->multiCarrierPagingTDD_r15_present
                                  ? 3
                                  : 0;
            // One announced gap fills both duplex slots, so the caller can index by the cell's
            // duplex mode for either kind of capability.
            if (r->wakeUpSignal_r15_present)
                c->wus_gap[0] = c->wus_gap[1] = r->wakeUpSignalMinGap_eDRX_r15_present
                                                        ? gaps[r->wakeUpSignalMinGap_eDRX_r15 & 3]
                                                        : 40;
            c->group_wus[0] = c->group_wus[1] = r->groupWakeUpSignal_r16_present ? 1 : 0;
            asn1_free_value(asn1_type_lte_rrc_UE_RadioPagingInfo_NB_r13, w);
            ret = 0;
        }
    }
    asn1_free_value(asn1_type_lte_rrc_UERadioPagingInformation_NB, v);
    return ret;
}

// Reads the whole message into the template p first, then hands each matching cell its own
// adjusted copy. There is no error reply here: a malformed message is counted, logged and dropped
// before any cell is paged.
void
enb_recv_s1ap_paging(CnNode *n, const S1ap_S1AP_PDU *pdu)
{
    const S1apHost *h = n->net->s1ap;
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    const auto *index = static_cast<const ASN1BitString *>(
            s1ap_find_ie(ies, 80, asn1_type_s1ap_UEIdentityIndexValue));
    const auto *id =
            static_cast<const S1ap_UEPagingID *>(s1ap_find_ie(ies, 43, asn1_type_s1ap_UEPagingID));
    const auto *domain =
            static_cast<const uint32_t *>(s1ap_find_ie(ies, 109, asn1_type_s1ap_CNDomain));
    const auto *tai_list =
            static_cast<const ApIeList *>(s1ap_find_ie(ies, 46, asn1_type_s1ap_TAIList));
    S1apPaging p = {};
    // The identity index must be exactly 10 bits long. Later steps run only while ok holds, so the
    // pointers tested here can be used without further checks.
    bool ok = index && id && domain && tai_list && index->len == 10;
    if (ok && id->choice == 0) {
        p.is_s_tmsi = 1;
        ok = id->u.s_TMSI.mMEC.len == 1 && id->u.s_TMSI.m_TMSI.len == 4;
        if (ok) {
            p.mmec = id->u.s_TMSI.mMEC.buf[0];
            p.m_tmsi = get_octet_string(&id->u.s_TMSI.m_TMSI);
        }
    } else if (ok) {
        // TBCD digits, low nibble first; a high nibble 0xF ends them.
        const ASN1OctetString *s = &id->u.iMSI;
        int k = 0;
        // For example, the bytes 21 43 F5 give "12345": 1 and 2, 3 and 4, then 5 and the 0xF end
        // mark. A nibble from 10 to 14, or a low nibble of 15, clears ok and the message is
        // dropped.
        for (uint64_t i = 0; ok && i < s->len && k < 15; i++) {
            const uint8_t lo = s->buf[i] & 0xF, hi = s->buf[i] >> 4;
            ok = lo <= 9;
            p.imsi[k++] = (char)('0' + lo);
            if (hi == 0xF)
                break;
            ok = ok && hi <= 9;
            p.imsi[k++] = (char)('0' + hi);
        }
    }
    // The paging capability is an E-UTRA UERadioPagingInformation for an
    // LTE UE and a UERadioPagingInformation-NB for an NB-IoT UE: each cell
    // kind decodes it in its own form, once.
    const auto *cap = static_cast<const ASN1OctetString *>(
            s1ap_find_ie(ies, 198, asn1_type_s1ap_UERadioCapabilityForPaging));
    PagingCaps kind_caps[2] = {};
    int cap_state[2] = {0, 0}; // 0 not decoded yet, 1 decoded, -1 not of that kind
    S1apTai tais[S1AP_MAX_TAI];
    int tai_count = 0;
    // One malformed TAI rejects the whole message, while entries beyond S1AP_MAX_TAI are ignored.
    for (uint64_t i = 0; ok && i < tai_list->count && tai_count < S1AP_MAX_TAI; i++) {
        const auto *item = static_cast<const S1ap_TAIItem *>(
                s1ap_get_ie_at(tai_list, 47, asn1_type_s1ap_TAIItem, (int)i));
        ok = item && item->tAI.pLMNidentity.len == 3 && item->tAI.tAC.len == 2;
        if (ok) {
            ap_get_plmn(tais[tai_count].plmn, &item->tAI.pLMNidentity);
            tais[tai_count++].tac = (uint16_t)get_octet_string(&item->tAI.tAC);
        }
    }
    // The drop is counted on this node and, when its counters are chained, on the next set too.
    if (!ok) {
        cevent_inc(&n->counters, CEV_S1_PAGING_DROPS);
        if (n->counters.next)
            cevent_inc(n->counters.next, CEV_S1_PAGING_DROPS);
        s1_log(n, 1, "ignored paging\n");
        return;
    }
    p.cn_domain = *domain;
    // The order matters: each more specific index overrides the one before. The extended index
    // replaces both values, then the NB-IoT index replaces only the NB-IoT one.
    uint32_t lte_index = get_bit_string(index), nb_index = lte_index;
    if (const auto *ext = static_cast<const ASN1BitString *>(
                s1ap_find_ie(ies, 231, asn1_type_s1ap_Extended_UEIdentityIndexValue))) {
        lte_index = get_bit_string(ext);
        nb_index = lte_index;
    }
    if (const auto *nbi = static_cast<const ASN1BitString *>(
                s1ap_find_ie(ies, 244, asn1_type_s1ap_NB_IoT_UEIdentityIndexValue)))
        nb_index = get_bit_string(nbi);
    const auto *drx =
            static_cast<const uint32_t *>(s1ap_find_ie(ies, 44, asn1_type_s1ap_PagingDRX));
    const auto *nb_drx =
            static_cast<const uint32_t *>(s1ap_find_ie(ies, 324, asn1_type_s1ap_NB_IoT_PagingDRX));
    PagingEdrx lte_edrx = {}, nb_edrx = {};
    bool edrx_512 = false;
    if (const auto *e = static_cast<const S1ap_Paging_eDRXInformation *>(
                s1ap_find_ie(ies, 227, asn1_type_s1ap_Paging_eDRXInformation))) {
        // Cycle index 0 stands for 512 frames, which has no window. It is remembered as a flag and
        // applied per cell as cycle exponent 9, since 2^9 = 512.
        if (e->paging_eDRX_Cycle == 0)
            edrx_512 = true;
        else if (e->pagingTimeWindow_present && p.is_s_tmsi)
            paging_edrx_window(&lte_edrx, p.m_tmsi, (int)e->paging_eDRX_Cycle,
                               (int)e->pagingTimeWindow, 0);
    }
    if (const auto *e = static_cast<const S1ap_NB_IoT_Paging_eDRXInformation *>(
                s1ap_find_ie(ies, 239, asn1_type_s1ap_NB_IoT_Paging_eDRXInformation))) {
        // The window hash needs the M-TMSI, so paging by IMSI leaves eDRX off. The limit of 13
        // matches the offset of two into the 16-entry cycle table.
        if (p.is_s_tmsi && e->nB_IoT_pagingTimeWindow_present && e->nB_IoT_paging_eDRX_Cycle <= 13)
            paging_edrx_window(&nb_edrx, p.m_tmsi, (int)e->nB_IoT_paging_eDRX_Cycle,
                               (int)e->nB_IoT_pagingTimeWindow, 1);
    }
    const auto *wus = static_cast<const S1ap_WUS_Assistance_Information *>(
            s1ap_find_ie(ies, 323, asn1_type_s1ap_WUS_Assistance_Information));
    // The recommended cell of the assistance data, when it names one.
    bool has_recommended = false;
    uint8_t rec_plmn[3] = {};
    uint32_t rec_cell = 0;
    if (const auto *a = static_cast<const S1ap_AssistanceDataForPaging *>(
                s1ap_find_ie(ies, 211, asn1_type_s1ap_AssistanceDataForPaging))) {
        // The cast lets the generic lookup walk this typed list, which relies on both list types
        // sharing a layout. Only the first recommended cell is consulted.
        const auto *l = reinterpret_cast<const ApIeList *>(
                &a->assistanceDataForRecommendedCells.recommendedCellsForPaging
                         .recommendedCellList);
        const auto *item = static_cast<const S1ap_RecommendedCellItem *>(
                s1ap_get_ie_at(l, 214, asn1_type_s1ap_RecommendedCellItem, 0));
        if (a->assistanceDataForRecommendedCells_present && item &&
            item->eUTRAN_CGI.pLMNidentity.len == 3) {
            has_recommended = true;
            s1ap_get_eutran_cgi(rec_plmn, &rec_cell, &item->eUTRAN_CGI);
        }
    }
    // Without a paging callback the valid message ends here and does not count as a drop.
    if (!h || !h->ops.page)
        return;
    bool paged = false;
    for (int c = 0; c < h->cell_count; c++) {
        const S1apCell *cell = &h->cells[c];
        if (cell->nb_non_anchor || !cell_serves_tai_list(cell, tais, tai_count))
            continue;
        const int k = cell->nb ? 1 : 0;
        // Decoding waits for the first matching cell of each kind, and the result is kept for the
        // others. If no capability was sent, the state stays 0 and the zeroed caps impose no band
        // filter and enable no wake-up signal.
        if (cap && cap_state[k] == 0)
            cap_state[k] =
                    (k ? paging_decode_nb_capability(&kind_caps[k], cap->buf, (size_t)cap->len)
                       : paging_decode_lte_capability(&kind_caps[k], cap->buf, (size_t)cap->len)) ==
                                    0
                            ? 1
                            : -1;
        // The capability was not readable in this cell kind's form, so the UE is not paged here.
        // Cells of the other kind are still tried.
        if (cap_state[k] < 0)
            continue;
        const PagingCaps &caps = kind_caps[k];
        // Copying the template again for each cell keeps one cell's index, cycle and wake-up
        // settings from carrying over to the next.
        S1apPaging q = p;
        if (cell->nb) {
            q.ue_identity_index = nb_index;
            q.edrx = nb_edrx;
            // The NB-IoT paging DRX counts from 32 frames (v32 .. v1024).
            const int nb_exp = nb_drx ? (int)*nb_drx + 5 : cell->default_paging_cycle;
            // The smaller exponent, meaning the shorter cycle, wins. An NB-IoT DRX of 3 becomes 8
            // (256 frames); with a cell default of 7 the cell pages on 128 frames.
            q.cycle_exponent =
                    nb_exp < cell->default_paging_cycle ? nb_exp : cell->default_paging_cycle;
        } else {
            // A UE that listed its bands is paged only on LTE cells in one of them. An empty list
            // lets every band through.
            if (caps.band_count) {
                bool band = false;
                for (int b = 0; b < caps.band_count && !band; b++)
                    band = caps.bands[b] == cell->band;
                if (!band)
                    continue;
            }
            q.ue_identity_index = lte_index;
            // The window is passed on only where the cell has eDRX enabled; elsewhere a zeroed one
            // makes the cell page on the normal cycle.
            q.edrx = cell->edrx ? lte_edrx : PagingEdrx{};
            const int drx_exp = drx ? (int)*drx + 5 : cell->default_paging_cycle;
            // The 512-frame case takes precedence over the minimum, even when the cell default is
            // shorter. Otherwise DRX 2 becomes 7, and against a cell default of 8 the result is 7,
            // or 128 frames.
            q.cycle_exponent = edrx_512 && cell->edrx ? 9
                                                      : (drx_exp < cell->default_paging_cycle
                                                                 ? drx_exp
                                                                 : cell->default_paging_cycle);
        }
        q.ue_category = caps.category;
        // The wake-up signal: the UE's minimum gap for the cell's duplex mode,
        // a cell gap not below it when eDRX applies, and the recommended cell
        // when the assistance data name one.
        const int ue_gap = caps.wus_gap[cell->tdd ? 1 : 0];
        // With no recommended cell named, this condition holds for every cell. Otherwise both the
        // cell identity and the cell's first PLMN must match.
        const bool recommended = !has_recommended || (rec_cell == cell->cell_id &&
                                                      !memcmp(rec_plmn, cell->plmns[0], 3));
        // With a UE gap of 240 and a cell gap of 40, the signal is used while eDRX is off but not
        // once an eDRX cycle is set, because the cell gap would be too short for the UE.
        q.wus = !cell->nb && ue_gap && cell->wus_gap_ms &&
                (q.edrx.cycle == 0 || cell->wus_gap_ms >= ue_gap) && recommended;
        // 255 tells the cell that there is no paging probability, either because the UE lacks
        // group wake-up for this duplex mode or because the message carried none.
        q.wus_assistance = caps.group_wus[cell->tdd ? 1 : 0] && wus
                                   ? (uint8_t)wus->pagingProbabilityInformation
                                   : 255;
        // The callback gets a pointer to a local copy that ends with this iteration, so it must
        // copy whatever it keeps.
        h->ops.page(h->opaque, c, &q);
        paged = true;
    }
    // A capability that none of the serving cells' kinds could read.
    if (!paged && (cap_state[0] < 0 || cap_state[1] < 0) && cap_state[0] <= 0 &&
        cap_state[1] <= 0) {
        // Reached only if no cell was paged, at least one kind failed to decode and neither
        // succeeded. Finding no cell in the tracking areas, or losing all LTE cells to the band
        // filter, is not counted as a drop.
        cevent_inc(&n->counters, CEV_S1_PAGING_DROPS);
        if (n->counters.next)
            cevent_inc(n->counters.next, CEV_S1_PAGING_DROPS);
        s1_log(n, 1, "ignored paging\n");
    }
}

/* ---- Warnings ---- */

static int
add_cell_cgi(S1ap_EUTRAN_CGI *cgi, const S1apCell *c)
{
    // The cell is identified by its first PLMN, even if it broadcasts several.
    if (ap_set_plmn(&cgi->pLMNidentity, c->plmns[0]) < 0)
        return -1;
    // The E-UTRAN cell identity is 28 bits wide, so higher bits are masked off.
    return set_bit_string(&cgi->cell_ID, 28, c->cell_id & 0xFFFFFFF);
}

// Copies one IE from a request into a response. An absent IE counts as success and adds nothing;
// -1 reports a failed copy. The value is duplicated because request and response are freed
// separately.
static int
copy_ie(ApIeList *dst, const ApIeList *src, int id, const ASN1Type *type, int criticality)
{
    const void *v = s1ap_find_ie(src, id, type);
    if (!v)
        return 0;
    void *copy = asn1_dup_value(type, v);
    return copy ? s1ap_ie_list_append(dst, copy, id, type, criticality) : -1;
}

// Checks the request, passes it to the host and then answers with the cells that broadcast it. The
// message identifier and serial number are echoed so the MME can match the response.
void
enb_recv_s1ap_write_replace_warning_request(CnNode *n, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    static const struct {
        int id;
        const ASN1Type *type;
    } mandatory[4] = {{111, asn1_type_s1ap_MessageIdentifier},
                      {112, asn1_type_s1ap_SerialNumber},
                      {114, asn1_type_s1ap_RepetitionPeriod},
                      {115, asn1_type_s1ap_NumberofBroadcastRequest}};
    // The first missing IE in table order is the one reported, and nothing is started in that
    // case.
    for (const auto &m : mandatory)
        if (!s1ap_find_ie(ies, m.id, m.type)) {
            s1ap_refuse_missing(n, pdu, (uint32_t)m.id, stream,
                                "ignoring write replacing warning request\n");
            return;
        }
    const S1apHost *h = n->net->s1ap;
    // The second argument selects the action: 0 here to start a warning, 1 in the kill handler to
    // stop one. The result is ignored here, and the call comes before the response is built, so a
    // failed allocation costs only the answer.
    if (h && h->ops.warning)
        h->ops.warning(h->opaque, 0, pdu);
    S1ap_S1AP_PDU *resp =
            s1ap_new_pdu(AP_SUCCESSFUL_OUTCOME, 36, asn1_type_s1ap_WriteReplaceWarningResponse, 1);
    if (!resp)
        return;
    ApIeList *out = s1ap_pdu_ies(resp);
    bool ok = copy_ie(out, ies, 111, asn1_type_s1ap_MessageIdentifier, 0) == 0 &&
              copy_ie(out, ies, 112, asn1_type_s1ap_SerialNumber, 0) == 0;
    auto *area = ok ? static_cast<S1ap_BroadcastCompletedAreaList *>(
                              s1ap_add_ie(out, 120, asn1_type_s1ap_BroadcastCompletedAreaList, 1))
                    : nullptr;
    ok = area != nullptr;
    if (ok) {
        area->choice = 0; // cellID-Broadcast
        S1ap_CellID_Broadcast *l = &area->u.cellID_Broadcast;
        // NB-IoT cells are left out of the completed area.
        for (int c = 0; ok && h && c < h->cell_count; c++) {
            if (h->cells[c].nb)
                continue;
            // Growing may move the array, so the element address is taken only afterwards; the &&
            // guarantees that order.
            ok = asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                  &l->capacity, l->count + 1, 1) == 0 &&
                 add_cell_cgi(&l->elems[l->count++].eCGI, &h->cells[c]) == 0;
        }
    }
    // A partly built response is never sent: it is freed as a whole and the request goes
    // unanswered.
    if (!ok) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, resp);
        return;
    }
    s1ap_send_free(n, resp, 0);
}

// Stops a running warning through the same host callback and reports the cells where it was
// stopped.
void
enb_recv_s1ap_kill_request(CnNode *n, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    if (!s1ap_find_ie(ies, 111, asn1_type_s1ap_MessageIdentifier)) {
        s1ap_refuse_missing(n, pdu, 111, stream, "ignoring kill request\n");
        return;
    }
    if (!s1ap_find_ie(ies, 112, asn1_type_s1ap_SerialNumber)) {
        s1ap_refuse_missing(n, pdu, 112, stream, "ignoring kill request\n");
        return;
    }
    const S1apHost *h = n->net->s1ap;
    // The callback returns a bitmap in which bit c stands for cell c. Without a host or callback
    // it is 0, which means nothing was stopped.
    const uint64_t stopped = h && h->ops.warning ? h->ops.warning(h->opaque, 1, pdu) : 0;
    S1ap_S1AP_PDU *resp = s1ap_new_pdu(AP_SUCCESSFUL_OUTCOME, 43, asn1_type_s1ap_KillResponse, 1);
    if (!resp)
        return;
    ApIeList *out = s1ap_pdu_ies(resp);
    bool ok = copy_ie(out, ies, 111, asn1_type_s1ap_MessageIdentifier, 0) == 0 &&
              copy_ie(out, ies, 112, asn1_type_s1ap_SerialNumber, 0) == 0;
    // A nonzero bitmap can only come from the callback, so h is known to be set inside this block.
    // When nothing was stopped, the response goes out without a cancelled area list.
    if (ok && stopped) {
        auto *area = static_cast<S1ap_BroadcastCancelledAreaList *>(
                s1ap_add_ie(out, 141, asn1_type_s1ap_BroadcastCancelledAreaList, 1));
        ok = area != nullptr;
        if (ok) {
            area->choice = 0; // cellID-Cancelled
            S1ap_CellID_Cancelled *l = &area->u.cellID_Cancelled;
            // The bitmap has 64 bits, and shifting by 64 or more would be undefined, hence the
            // second bound. A value of 5 reports cells 0 and 2.
            for (int c = 0; ok && c < h->cell_count && c < 64; c++) {
                if (!(stopped >> c & 1))
                    continue;
                ok = asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                      &l->capacity, l->count + 1, 1) == 0 &&
                     add_cell_cgi(&l->elems[l->count].eCGI, &h->cells[c]) == 0;
                if (ok)
                    l->elems[l->count++].numberOfBroadcasts = 0;
            }
        }
    }
    if (!ok) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, resp);
        return;
    }
    s1ap_send_free(n, resp, 0);
}

/* ---- LPPa ---- */

static void
recv_lppa_transport(CnNode *n, const S1ap_S1AP_PDU *pdu, uint16_t stream, int ue_associated)
{
    // Shared body of both downlink LPPa handlers. The flag selects the log text, whether the UE
    // identities are required and what is passed as the UE.
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    const char *what = ue_associated ? "ignoring Downlink UE associated LPPa transport\n"
                                     : "ignoring S1 Downlink non UE associated LPPa transport\n";
    const auto *mme_id = static_cast<const uint32_t *>(
            s1ap_find_ie(ies, S1AP_IE_MME_UE_S1AP_ID, asn1_type_s1ap_MME_UE_S1AP_ID));
    const auto *enb_id = static_cast<const uint32_t *>(
            s1ap_find_ie(ies, S1AP_IE_ENB_UE_S1AP_ID, asn1_type_s1ap_ENB_UE_S1AP_ID));
    // Only the UE-associated form needs both identities. If both are missing, the MME one is
    // reported.
    if (ue_associated && (!mme_id || !enb_id)) {
        s1ap_refuse_missing(n, pdu, mme_id ? S1AP_IE_ENB_UE_S1AP_ID : S1AP_IE_MME_UE_S1AP_ID,
                            stream, what);
        return;
    }
    const auto *routing =
            static_cast<const uint32_t *>(s1ap_find_ie(ies, 148, asn1_type_s1ap_Routing_ID));
    const auto *lppa =
            static_cast<const ASN1OctetString *>(s1ap_find_ie(ies, 147, asn1_type_s1ap_LPPa_PDU));
    // The routing ID is reported first when both are missing. Past this check both pointers are
    // valid.
    if (!routing || !lppa) {
        s1ap_refuse_missing(n, pdu, routing ? 147 : 148, stream, what);
        return;
    }
    // The LPPa PDU is logged where it is decoded.
    const S1apHost *h = n->net->s1ap;
    // -1 stands for "no UE". The identity is widened to 64 bits so that no 32-bit eNB UE ID can be
    // mistaken for it. The buffer still belongs to the received PDU, so a handler that needs it
    // later must copy it.
    if (h && h->ops.lppa)
        h->ops.lppa(h->opaque, n, ue_associated ? (int64_t)*enb_id : -1, *routing, lppa->buf,
                    (int)lppa->len);
}

void
enb_recv_s1ap_downlink_ue_associated_lppa_transport(CnNode *n, const S1ap_S1AP_PDU *pdu,
                                                    uint16_t stream)
{
    // With the flag set, a message lacking either UE identity is refused before the LPPa payload
    // is looked at.
    recv_lppa_transport(n, pdu, stream, 1);
}

void
enb_recv_s1ap_downlink_non_ue_associated_lppa_transport(CnNode *n, const S1ap_S1AP_PDU *pdu,
                                                        uint16_t stream)
{
    // With the flag clear, UE identities are neither required nor passed on, and the host callback
    // gets -1 in their place.
    recv_lppa_transport(n, pdu, stream, 0);
}
