// EPS fallback, emergency fallback and redirection of NR UEs towards
// E-UTRA: by handover through the AMF when the cell's method and the UE
// allow it, else by a release that redirects the UE to the target's
// carrier.
#include "enb/nr_rrc/nr_fallback.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/band.h"
#include "common/log.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/ngap/ng_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_rrc_release.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/s1ap_ue.h"
#include "network/ngap.h"

#include <string.h>

namespace
{

constexpr int kCauseRedirection = 41;    // NGAP CauseRadioNetwork redirection
constexpr uint32_t kCnTypeEpc = 0;       // RedirectedCarrierInfo-EUTRA cnType
constexpr uint32_t kRatEutra = 2;        // UE-CapabilityRAT-Container rat-Type
constexpr uint32_t kMeasObjectEutra = 1; // MeasObjectToAddMod measObject
constexpr uint32_t kNeighListEutra = 1;  // MeasResults measResultNeighCells
constexpr int kEutraMeasMax = (int)(sizeof(NrUeCtx::eutra_meas_earfcn) / sizeof(int32_t));

// The E-UTRA bands @p ue declared: those of its NR capability's E-UTRA
// parameters, else those of the E-UTRA capability container it gave.
// @return their count (at most @p max), or -1 when the UE declared none
int
ue_eutra_bands(const NrUeCtx *ue, uint16_t *bands, int max)
{
    if (ue->caps.eutra_present && ue->caps.eutra_band_count > 0) {
        const int n = ue->caps.eutra_band_count < max ? ue->caps.eutra_band_count : max;
        memcpy(bands, ue->caps.eutra_bands, sizeof(uint16_t) * (size_t)n);
        return n;
    }
    const auto *l = static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(ue->cap_containers);
    for (uint64_t i = 0; l && i < l->count; i++) {
        if (l->elems[i].rat_Type != kRatEutra)
            continue;
        const ASN1OctetString &o = l->elems[i].ue_CapabilityRAT_Container;
        void *v = nullptr;
        int n = -1;
        if (asn1_uper_decode(&v, asn1_type_lte_rrc_UE_EUTRA_Capability, o.buf, (size_t)o.len,
                             nullptr) >= 0 &&
            v) {
            const auto *cap = static_cast<const LteRrc_UE_EUTRA_Capability *>(v);
            const LteRrc_SupportedBandListEUTRA &bl = cap->rf_Parameters.supportedBandListEUTRA;
            n = 0;
            for (uint64_t k = 0; k < bl.count && n < max; k++)
                bands[n++] = (uint16_t)bl.elems[k].bandEUTRA;
        }
        if (v)
            asn1_free_value(asn1_type_lte_rrc_UE_EUTRA_Capability, v);
        return n > 0 ? n : -1;
    }
    return -1;
}

bool
band_in(const uint16_t *bands, int n, int band)
{
    for (int i = 0; i < n; i++)
        if (bands[i] == band)
            return true;
    return false;
}

// The DL EARFCN of @p n in a band @p ue supports: the neighbour's own when
// the UE supports its band (or declared no E-UTRA band at all), else its
// carrier in the first additional band of the neighbour that the UE
// supports. -1 when the UE supports none of them.
int
ue_earfcn_of(const NrUeCtx *ue, const LteNcell *n)
{
    int band = 0;
    const int64_t freq = lte_earfcn_to_freq(&band, n->dl_earfcn);
    uint16_t bands[64];
    const int nb = ue_eutra_bands(ue, bands, 64);
    if (nb < 0 || band_in(bands, nb, band))
        return n->dl_earfcn;
    for (int i = 0; i < n->multi_band_count && i < LTE_NCELL_MULTI_BAND_MAX; i++) {
        if (!band_in(bands, nb, n->multi_band[i]))
            continue;
        const int e = lte_freq_to_earfcn(freq, n->multi_band[i]);
        if (e >= 0)
            return e;
    }
    return -1;
}

// The UE reported measurements of the E-UTRA carrier @p earfcn.
bool
ue_measured(const NrUeCtx *ue, int earfcn)
{
    for (int i = 0; i < ue->eutra_meas_count && i < kEutraMeasMax; i++)
        if (ue->eutra_meas_earfcn[i] == earfcn)
            return true;
    return false;
}

// The release that sends @p ue to the E-UTRA carrier @p earfcn (core
// network EPC).
int
release_to(NrUeCtx *ue, int earfcn, int voice)
{
    NrRrc_RedirectedCarrierInfo r;
    memset(&r, 0, sizeof(r));
    r.choice = 1; // eutra
    r.u.eutra.eutraFrequency = (uint32_t)earfcn;
    r.u.eutra.cnType_present = 1;
    r.u.eutra.cnType = kCnTypeEpc;
    nr_ue_set_release_redirect(ue, &r, 0, voice && ue->caps.voice_fallback_eps);
    if (enb_trig_connection_release_nr(&ue->c, NGAP_CAUSE_RADIO_NETWORK, kCauseRedirection) < 0)
        enb_send_rrc_connection_release(&ue->c);
    return 0;
}

// A target of @p cell's fallback with its method, redirection when asked.
int
fallback(NrUeCtx *ue, const LteNcell *target, int method, int redirect_only)
{
    if (!target)
        return -1;
    const int mode = redirect_only ? NR_FALLBACK_REDIRECTION : method;
    return enb_nr_fallback_to_cell(ue, target, mode, ue->voice_fallback);
}

} // namespace

int
nr_ue_has_eps_fallback_target(const NrUeCtx *ue)
{
    return ue->cell && ue->cell->eps_fallback_target ? 1 : 0;
}

void
nr_ue_mark_eps_fallback(NrUeCtx *ue)
{
    ue->eps_fb_pending = 1;
    ue->voice_fallback = 1;
}

void
nr_ue_note_eutra_meas(NrUeCtx *ue, const NrRrc_MeasObjectToAddMod *mo, const NrRrc_MeasResults *res)
{
    if (!mo || !res || mo->measObject.choice != kMeasObjectEutra ||
        !res->measResultNeighCells_present || res->measResultNeighCells.choice != kNeighListEutra ||
        res->measResultNeighCells.u.measResultListEUTRA.count == 0)
        return;
    const int earfcn = (int)mo->measObject.u.measObjectEUTRA.carrierFreq;
    // Most recent first; a carrier already listed moves to the front.
    int i = 0;
    while (i < ue->eutra_meas_count && i < kEutraMeasMax && ue->eutra_meas_earfcn[i] != earfcn)
        i++;
    if (i == kEutraMeasMax)
        i = kEutraMeasMax - 1;
    else if (i == ue->eutra_meas_count)
        ue->eutra_meas_count++;
    memmove(&ue->eutra_meas_earfcn[1], &ue->eutra_meas_earfcn[0], sizeof(int32_t) * (size_t)i);
    ue->eutra_meas_earfcn[0] = earfcn;
}

int
enb_nr_fallback_to_cell(NrUeCtx *ue, const LteNcell *n, int mode, int voice)
{
    UECommon *c = &ue->c;
    int band = 0;
    if (!n || n->dl_earfcn < 0 || lte_earfcn_to_freq(&band, n->dl_earfcn) <= 0 ||
        ue->ho_state != HO_NONE)
        return -1;
    const int earfcn = ue_earfcn_of(ue, n);
    if (earfcn < 0) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "no E-UTRA band of the UE for EARFCN %d\n",
                   (int)n->dl_earfcn);
        return -1;
    }
    // A handover where the method allows it and the UE is known to reach
    // the carrier: it measured it, or it uses it in another band than the
    // one configured. An emergency fallback is a voice fallback too in the
    // handover's container.
    const bool emergency = ue->emergency_fb != 0;
    if (mode != NR_FALLBACK_REDIRECTION && ue_has_active_bearer(c) && n->handover_target &&
        c->cn_5gc && ue->amf_node && (earfcn != n->dl_earfcn || ue_measured(ue, earfcn)) &&
        enb_send_ngap_handover_required_eutra(ue, n, voice || emergency) == 0)
        return 0;
    if (ue->ho_state != HO_NONE)
        return -1;
    // A voice fallback may redirect the UE only when the AMF declared it
    // possible (the EPS side may not take it otherwise); an emergency call
    // always may.
    if (voice && !emergency && !ue->redir_voice_fb) {
        ue_rrc_log(c, LOG_LEVEL_INFO, "redirection for voice EPS fallback not allowed\n");
        return -1;
    }
    return release_to(ue, earfcn, voice);
}

int
enb_nr_eps_fallback(NrUeCtx *ue, int redirect_only)
{
    const NrCell *cell = ue->cell;
    return fallback(ue, cell->eps_fallback_target, cell->eps_fallback_preferred_method,
                    redirect_only);
}

int
enb_nr_emergency_fallback(NrUeCtx *ue, int redirect_only)
{
    const NrCell *cell = ue->cell;
    return fallback(ue, cell->emergency_fallback_target, cell->emergency_fallback_preferred_method,
                    redirect_only);
}

int
enb_nr_redirect_to_arfcn(NrUeCtx *ue, int pci, int earfcn, int blind)
{
    const LteNcell *n = nr_ue_find_eutra_ncell(ue, pci, earfcn);
    if (blind) {
        if (!n || !n->cell_redirect_target || ue->ho_state != HO_NONE)
            return -1;
        const int e = ue_earfcn_of(ue, n);
        return e < 0 ? -1 : release_to(ue, e, 0);
    }
    if (!n || !n->handover_target || ue->ho_state != HO_NONE || !ue_has_active_bearer(&ue->c))
        return -1;
    return enb_send_ngap_handover_required_eutra(ue, n, 0) == 0 ? 0 : -1;
}
