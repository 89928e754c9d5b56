// Key refresh when a bearer's PDCP COUNT is about to wrap, and the reset of
// the handover transfer marks of a UE's bearers.
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/pdcp.h"
#include "l2/rb.h"

#include <stddef.h>

// A UE's E-RAB list holds both records; their kind is read at one place.
static_assert(offsetof(Erab, link) == offsetof(PduSession, link) &&
              offsetof(Erab, type) == offsetof(PduSession, type));

namespace
{

char
rb_letter(const Rb *rb)
{
    return rb->type == RB_TYPE_SRB ? 'S' : 'D';
}

bool
ue_releasing(const UECommon *ue)
{
    return ue->released || ue_is_being_removed(ue);
}

// The release of step 5: no K_eNB refresh was possible.
void
count_wrap_release(UECommon *ue)
{
    enb_trig_connection_release(ue, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                S1AP_CAUSE_RN_RELEASE_DUE_TO_EUTRAN_GENERATED_REASON);
}

} // namespace

void
ue_pdcp_count_wrap_cb(void *opaque, Rb *rb, Rbs *rbs)
{
    (void)rbs;
    UECommon *ue = static_cast<UECommon *>(opaque);
    if (ue && rb && ue->type == UE_TYPE_NBIOT) {
        nb_ue_pdcp_count_wrap(nb_ue(ue), rb);
        return;
    }
    // NR UEs refresh their keys in their own RRC.
    if (!ue || !rb || ue->type != UE_TYPE_LTE)
        return;
    LteUeCtx *lue = reinterpret_cast<LteUeCtx *>(ue);

    if (lue->sched.test_ue) {
        // A test UE has no peer to refresh keys with: a fresh one replaces
        // it (once, whichever bearer wraps first).
        if (ue_is_being_removed(ue))
            return;
        ue_rrc_log(ue, LOG_LEVEL_INFO, "PDCP count almost wrapping, create a new test UE\n");
        LteCell *cell = reinterpret_cast<LteCell *>(ue->cell_common);
        // With the cell's fixed test RNTI the replacement can only come once
        // this UE has given the RNTI back.
        if (cell->cell_common.test_mode_rnti >= 0)
            lue->test_ue_renew = 1;
        else
            cell_create_test_ue(cell);
        ue_schedule_free(ue, 0);
        return;
    }

    if (rb->params.pdcp.rat == PDCP_RAT_NR) {
        if (ue_releasing(ue))
            return;
        ue_rrc_log(ue, LOG_LEVEL_INFO, "NR PDCP count for %cRB%u almost wrapping, release connection\n",
                   rb_letter(rb), (unsigned)rb->identity);
        count_wrap_release(ue);
        return;
    }

    // A handover derives new keys anyway.
    if (lue->ho_state != HO_NONE || ue_releasing(ue))
        return;
    ue_rrc_log(ue, LOG_LEVEL_INFO, "KeNB key refresh procedure for %cRB%u\n", rb_letter(rb),
               (unsigned)rb->identity);
    // The refresh is a handover to the UE's own cell, which derives a new
    // K_eNB; without it the connection is released so that no COUNT value
    // is reused under the same key.
    if (lue->security_active &&
        intra_enb_handover(lue, reinterpret_cast<LteCell *>(ue->cell_common), 0) == 0)
        return;
    count_wrap_release(ue);
}

void
ue_reset_bearer_flags(UECommon *ue)
{
    ListHead *e;
    for (e = ue->erab_list.next; e && e != &ue->erab_list; e = e->next) {
        const int32_t type = container_of(e, Erab, link)->type;
        if (type == CN_BEARER_MME) {
            Erab *erab = container_of(e, Erab, link);
            erab->fw_active = 0;
            erab->fw_dl_avail = 0;
            erab->fw_ul_avail = 0;
            erab->ho_released = 0;
        } else if (type == CN_BEARER_AMF) {
            PduSession *s = container_of(e, PduSession, link);
            s->ho_failed = 0;
            for (QosFlow *f : s->flows) {
                if (!f)
                    continue;
                f->fw_dl = 0;
                f->fw_own = 0;
                f->fw_ul = 0;
                f->fw_ul_own = 0;
                f->ho_failed = 0;
            }
        }
    }
}
