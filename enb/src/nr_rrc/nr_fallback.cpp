// EPS fallback, emergency fallback and redirection of NR UEs towards
// E-UTRA: by handover through the AMF when the cell's method and the UE
// allow it, else by a release that redirects the UE to the target's
// carrier.
#include "enb/nr_rrc/nr_fallback.h"

#include "common/asn1/nr_rrc.h"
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

constexpr int kCauseRedirection = 41; // NGAP CauseRadioNetwork redirection
constexpr uint32_t kCnTypeEpc = 0;    // RedirectedCarrierInfo-EUTRA cnType

// The DL EARFCN of @p n in a band the UE supports.
int
ue_earfcn_of(NrUeCtx *ue, const LteNcell *n)
{
    int band = 0, out_band = 0;
    lte_earfcn_to_freq(&band, n->dl_earfcn);
    return ue_get_band_earfcn(&ue->c, n->dl_earfcn, band, n->multi_band_count, n->multi_band,
                              &out_band);
}

// The release that sends @p ue to the carrier of @p n (core network EPC).
int
release_to(NrUeCtx *ue, const LteNcell *n, int voice)
{
    NrRrc_RedirectedCarrierInfo r;
    memset(&r, 0, sizeof(r));
    r.choice = 1; // eutra
    r.u.eutra.eutraFrequency = (uint32_t)ue_earfcn_of(ue, n);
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

int
enb_nr_fallback_to_cell(NrUeCtx *ue, const LteNcell *n, int mode, int voice)
{
    UECommon *c = &ue->c;
    if (!n || n->dl_earfcn < 0)
        return -1;
    // A handover first where the method allows it; the voice flag (and an
    // emergency request) go into its container.
    if (mode != NR_FALLBACK_REDIRECTION && ue->ho_state == HO_NONE && ue_has_active_bearer(c) &&
        n->handover_target && c->cn_5gc && ue->amf_node &&
        enb_send_ngap_handover_required_eutra(ue, n, 1) == 0)
        return 0;
    if (ue->ho_state != HO_NONE)
        return -1;
    return release_to(ue, n, voice);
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
        return release_to(ue, n, 0);
    }
    if (!n || !n->handover_target || ue->ho_state != HO_NONE || !ue_has_active_bearer(&ue->c))
        return -1;
    return enb_send_ngap_handover_required_eutra(ue, n, 0) == 0 ? 0 : -1;
}
