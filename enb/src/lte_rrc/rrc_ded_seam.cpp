// Least forms of the RRC entries SRB1 is wired to, for a build without the
// RRC transport: the inactivity guard is re-armed, and received UL-DCCH SDUs
// are logged and dropped. They are weak: the RRC transport's own entries
// take their place wherever it is linked.
#include "rrc_ded_priv.h"

#include "common/log.h"
#include "common/timer.h"
#include "enb/lte_cell/enb_ctx.h"
#include "l2/pdcp.h"

__attribute__((weak)) void
enb_recv_dcch(void *opaque, PacketBuf *first)
{
    LteUeCtx *ue = static_cast<LteUeCtx *>(opaque);
    for (PacketBuf *p = first; p; p = pdcp_sdu_next(p))
        ue_rrc_log(&ue->c, LOG_LEVEL_WARN, "UL-DCCH message not handled (%d bytes)\n", p->len);
    pdcp_sdu_list_free(first);
}

__attribute__((weak)) void
ue_rrc_guard_restart(UECommon *ue)
{
    const int period = lte_ue(ue)->inactivity_timer_ms;
    if (period > 0)
        lte_timer_start(&ue->inactivity_timer, ue->enb->tti + period);
}
