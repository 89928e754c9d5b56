// Uplink MAC PDUs of LTE UEs: the data-hook observer, the parse into the
// bearers, buffer status reports per logical-channel group with rate-limited
// withholding, power headroom reports (single-entry, extended and dual
// connectivity), the empty-BSR grants, the SPS activity count and the
// release on a release-assistance indication.
#include "common/log.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "l2/mac_pdu.h"

#include <math.h>
#include <string.h>

namespace
{

// Logical channel identifiers of the three power headroom elements. handle_phr uses them to tell
// the single-entry report from those that start with a bitmap of cells.
constexpr int kLcidPhrDc = 24;
constexpr int kLcidPhrExt = 25;
constexpr int kLcidPhr = 26;
constexpr int kUePowerClassDefault = 23; // dBm, power class 3

int
lcg_count(const LteUeCtx *ue)
{
    // A count outside the valid range, including an unset one, falls back to LTE's usual four
    // groups. The result bounds the indexing of the group array in handle_bsr.
    const int n = ue->ul_lcg_count;
    return n > 0 && n <= UL_LCG_MAX ? n : 4;
}

int64_t
lcg_now(const UlLcgState *g, int64_t fallback)
{
    // A group with its own clock is measured by it, the others by the time the caller supplies.
    return g->clock ? g->clock->tick : fallback;
}

// Token-bucket refill: elapsed = min(now - last, longest interval); at least
// one unit refills min(depth, level + rate x elapsed).
void
lcg_refill(UlLcgState *g, int64_t now)
{
    int64_t elapsed = now - g->last_refill;
    // Time above the longest interval is dropped for good, since last_refill still moves to now.
    // This limits the credit after a long silence and the size of the product below.
    if (g->max_interval > 0 && elapsed > g->max_interval)
        elapsed = g->max_interval;
    // Returning before last_refill is touched lets fractions of activity within one tick pass
    // without losing time.
    if (elapsed < 1)
        return;
    // Rate and level both carry 32 fraction bits. In whole units, a level of -50 with a rate of
    // 100 becomes 250 after 3 ticks, if the depth allows it.
    int64_t level = g->level + g->rate * elapsed;
    g->level = level < g->depth ? level : g->depth;
    g->last_refill = now;
}

// The shift drops the 32 fraction bits and keeps the sign, so a level of exactly zero still lets
// reports through.
bool
lcg_level_negative(const UlLcgState *g)
{
    return (g->level >> 32) < 0;
}

void
rate_timer_arm(LteUeCtx *ue)
{
    if (!ue->ul_lcg_rate_timer.wheel)
        return; // not bound to a wheel (a context without timers)
    lte_timer_start(&ue->ul_lcg_rate_timer, ue->c.enb->tti + UL_LCG_RATE_TIMER_TTI);
}

// Neither a release nor a removal of the UE is under way. This keeps repeated empty reports from
// triggering the release again.
bool
release_timers_idle(const LteUeCtx *ue)
{
    return !lte_timer_is_active(&ue->c.release_timer) &&
           !lte_timer_is_active(&ue->c.removal_timer);
}

// Ends the current empty-BSR period and lifts its stop, so that a later empty report can begin a
// new one.
void
empty_bsr_clear(LteUeCtx *ue)
{
    ue->empty_bsr_stopped = 0;
    lte_timer_stop(&ue->c.empty_bsr_timer);
}

// Step 4: one buffer status report; lcg_size in bytes, -1 not reported.
void
handle_bsr(LteUeCtx *ue, const int32_t *lcg_size, int64_t time)
{
    LteCell *cell = (LteCell *)ue->c.cell_common;
    int64_t total = 0;
    int prio = UL_REQ_PRIO_NONE;
    const int n = lcg_count(ue);
    for (int i = 0; i < n; i++) {
        // An unreported group is skipped before its state is touched, so it keeps its earlier size
        // and its withheld amount.
        int64_t h = lcg_size[i];
        if (h < 0)
            continue;
        UlLcgState *g = &ue->ul_lcg[i];
        // A new report replaces the old one, so the withheld state is cleared first and set again
        // only if the bucket still demands it.
        ue->ul_lcg_withheld &= ~(1u << i);
        g->cur = 0;
        g->withheld = 0;
        if (h > 0 && g->rate_limited) {
            lcg_refill(g, lcg_now(g, time));
            // An overdrawn bucket hides the report from the scheduler: the bytes are parked in
            // withheld and do not enter the total or the priority. The rate timer gives them a
            // later chance.
            if (lcg_level_negative(g) && g->withhold) {
                g->withheld = (int32_t)(h > INT32_MAX ? INT32_MAX : h);
                ue->ul_lcg_withheld |= 1u << i;
                if (!lte_timer_is_active(&ue->ul_lcg_rate_timer))
                    rate_timer_arm(ue);
                continue;
            }
        }
        if (h > 0) {
            g->cur = (int32_t)(h > INT32_MAX ? INT32_MAX : h);
            total += h;
            // The request takes the lowest priority number among the groups that have data.
            if (g->prio < prio)
                prio = g->prio;
            if (g->sps && ue->ul_sps_state == UL_SPS_CONFIGURED)
                ue_set_sps_ul_state(ue, UL_SPS_ACTIVATION_PENDING);
        }
    }
    ue->last_bsr_time = time;
    ue->bsr_time_valid = 1;
    // Withheld bytes count as pending data even when the total is 0. The UE is not idle then, so
    // neither the release nor the empty-BSR grants below may start.
    if (total > 0 || ue->ul_lcg_withheld) {
        empty_bsr_clear(ue);
        ue_set_ul_sched_request(ue, (int)(total > INT32_MAX ? INT32_MAX : total), prio);
        return;
    }
    // Nothing reported and nothing withheld.
    if (ue->rai_release && release_timers_idle(ue) && rbs_rlc_idle(&ue->c.rbs)) {
        ue_mac_log(&ue->c, LOG_LEVEL_INFO, &cell->cell_common, "RRC release triggered by RAI\n");
        if (ul_rx_ops.inactivity_release)
            ul_rx_ops.inactivity_release(ue);
        ue_set_ul_sched_request(ue, 0, UL_REQ_PRIO_NONE);
        return;
    }
    if (ue->empty_bsr_on && !ue->empty_bsr_stopped) {
        // The timer is started once per period and not extended by further empty reports, which
        // limits how long the small grants go on. Once the period is stopped, the request drops to
        // 0 until data or a report with bytes clears the stop.
        if (!lte_timer_is_active(&ue->c.empty_bsr_timer)) {
            ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, &cell->cell_common, "empty BSR grant start\n");
            if (ue->c.empty_bsr_timer.wheel)
                lte_timer_start(&ue->c.empty_bsr_timer,
                                ue->c.enb->tti + cell->misc.empty_bsr_grant_duration);
        }
        ue_set_ul_sched_request(ue, cell->misc.empty_bsr_grant_tb_len, ue->empty_bsr_prio);
    } else {
        ue_set_ul_sched_request(ue, 0, UL_REQ_PRIO_NONE);
    }
}

// Step 5: a power headroom element at pdu[off .. off + size).
void
handle_phr(LteUeCtx *ue, UeServCell *sc, const uint8_t *pdu, int lcid, int off, int size,
           int n_rb)
{
    const uint8_t *p = pdu + off;
    if (lcid == kLcidPhr) {
        // The low six bits hold the headroom index. This element carries no maximum power, so
        // ue_set_phr has to derive it.
        if (size >= 1)
            ue_set_phr(sc, n_rb, p[0] & 63, PHR_ABSENT);
        return;
    }
    if (lcid == kLcidPhrExt && !ue->ext_phr)
        return;
    const int bitmap_len = (lcid == kLcidPhrDc || ue->ext_phr_4byte) ? 4 : 1;
    // An element no longer than its bitmap contains no entry.
    if (size <= bitmap_len)
        return;
    uint32_t bitmap = 0;
    for (int i = 0; i < bitmap_len; i++)
        bitmap = bitmap << 8 | p[i];
    bitmap &= ~1u; // the lowest bit is reserved
    int pos = bitmap_len;
    // The primary cell first, then each set bit in increasing index order.
    for (int idx = 0; idx < 32; idx++) {
        // The primary cell has no bit of its own, so index 0 is read regardless of the bitmap. A
        // one-byte bitmap of 0x06 thus means entries for cells 0, 1 and 2.
        if (idx > 0 && !(bitmap & (1u << idx)))
            continue;
        if (pos >= size)
            break; // an entry cut short by the element's end
        int p_cmax = PHR_ABSENT;
        const int ph = phr_entry_parse(p, size, &pos, &p_cmax);
        if (ph == PHR_ABSENT)
            break;
        // The entry has been consumed before the cell is looked up, so an unknown index is passed
        // over and the following entries stay aligned.
        UeServCell *target = ue_find_serv_cell(&ue->c, idx);
        if (target && target->cell)
            ue_handle_phr(ue, target, sc, n_rb, ph, p_cmax);
        // An index of the NR secondary cell group (dual connectivity) is
        // the NR side's business.
    }
}

// Step 8: release assistance with rai_enh_support.
int
handle_rai(LteUeCtx *ue, int as_rai)
{
    const LteCell *cell = (const LteCell *)ue->c.cell_common;
    if (!cell->mac.rai_enh_support || !ue->rai_cap || as_rai != 1)
        return 0;
    // A logical channel that still has something to send blocks the release, whatever the UE
    // indicated.
    if (rbs_select_lc(&ue->c.rbs, 1, 0) >= 0)
        return 0;
    if (ul_rx_ops.inactivity_release)
        ul_rx_ops.inactivity_release(ue);
    return 1;
}

} // namespace

int
phr_prb_limit(float g)
{
    static const uint8_t kT[20] = {1, 1, 1, 2, 2, 3, 3, 5, 6, 7, 10, 12, 15, 19, 25, 31, 39, 50, 63, 79};
    // The two limits keep the table index between 0 and 19. A headroom of 12.7 dB reads entry 12
    // and allows 15 resource blocks.
    if (g <= 0.0f)
        return 1;
    if (g >= 20.0f)
        return 100;
    return kT[(int)g];
}

float
ue_set_phr(UeServCell *sc, int n_rb, int index, int p_cmax)
{
    const LteCell *cell = sc->cell;
    const LteUeCtx *ue = sc->ue;
    if (n_rb < 1)
        n_rb = 1;
    // Index 0 stands for -23 dB, so the six-bit range ends at 40 dB.
    const int ph = index - 23;
    sc->phr_received = 1;
    sc->phr_db = (int8_t)ph;
    sc->phr_n_rb = (uint8_t)(n_rb > 255 ? 255 : n_rb);
    // Converts the headroom to that of a single resource block: index 26 on 10 blocks is 3 dB,
    // plus 10 dB gives 13 dB, for which phr_prb_limit returns 19 blocks.
    const float g = (float)ph + 10.0f * log10f((float)n_rb);
    sc->phr_norm_db = g;
    const int n_ul = cell->ul_demod_cfg.n_rb_ul;
    if (cell->phr_link_adaptation) {
        const int l = phr_prb_limit(g);
        sc->phr_max_rb = (uint8_t)(l < n_ul ? l : n_ul);
    } else {
        sc->phr_max_rb = (uint8_t)(n_ul > 255 ? 255 : n_ul);
    }
    float pc;
    if (p_cmax == PHR_ABSENT) {
        // Without a reported maximum, the power class of the UE's first band is used, or 23 dBm if
        // unknown, lowered to the cell's limit when that is smaller.
        int pclass = kUePowerClassDefault;
        if (ue && ue->c.eutra_caps.band_count > 0 && ue->c.eutra_caps.bands &&
            ue->c.eutra_caps.bands[0].power_class > 0)
            pclass = ue->c.eutra_caps.bands[0].power_class;
        const int pmax = cell->cell_common.p_max;
        pc = (float)(pmax != CELL_P_MAX_ABSENT && pmax < pclass ? pmax : pclass);
    } else {
        pc = (float)p_cmax;
    }
    // With no headroom left the UE sends at its maximum; otherwise 23 dBm with 3 dB headroom means
    // 20 dBm.
    const float power = ph <= 0 ? pc : pc - (float)ph;
    sc->pusch_tx_power = power;
    const float epre = ue ? ue->pusch_epre : 0.0f;
    // Subtracting the block count and 10.7918 dB, which is 12 subcarriers, gives the power per
    // resource element.
    const float sample = power - 10.0f * log10f((float)n_rb) - 10.7918f - epre;
    // The first sample is taken whole and later ones count for one fifth: 100 followed by 110
    // gives 102.
    sc->path_loss = sc->path_loss_valid ? 0.2f * sample + 0.8f * sc->path_loss : sample;
    sc->path_loss_valid = 1;
    // Unlike the stored power this is not capped: a headroom of -3 dB yields 3 dB above the
    // maximum, the power the grant would have needed.
    return pc - (float)ph;
}

void
empty_bsr_grant_stop(LteUeCtx *ue)
{
    ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, nullptr, "empty BSR grant stop\n");
    ue->empty_bsr_stopped = 1;
}

void
ue_ul_lcg_set_rate(LteUeCtx *ue, int lcg, TimerWheel *clock, int64_t rate, int64_t depth,
                   int max_interval, int withhold)
{
    if (lcg < 0 || lcg >= UL_LCG_MAX)
        return;
    UlLcgState *g = &ue->ul_lcg[lcg];
    g->rate_limited = 1;
    g->withhold = (uint8_t)(withhold != 0);
    g->clock = clock;
    g->rate = rate << 32;
    g->depth = depth << 32;
    // The bucket starts full, so the group's first reports are not withheld.
    g->level = g->depth;
    g->max_interval = max_interval;
    g->last_refill = clock ? clock->tick : 0;
}

void
ue_ul_lcg_release_withheld(LteUeCtx *ue)
{
    if (!ue->ul_lcg_withheld) {
        lte_timer_stop(&ue->ul_lcg_rate_timer);
        return;
    }
    // Released bytes are added to the request already standing: 500 requested and 300 withheld
    // become 800.
    int64_t pending = ue->sched.ul_req_value;
    int prio = ue->sched.ul_req_prio;
    bool changed = false;
    for (int i = 0; i < UL_LCG_MAX; i++) {
        UlLcgState *g = &ue->ul_lcg[i];
        if (!(ue->ul_lcg_withheld & (1u << i)) || g->withheld <= 0)
            continue;
        lcg_refill(g, lcg_now(g, ue->c.enb->tti));
        if (lcg_level_negative(g))
            continue;
        g->cur = g->withheld;
        pending += g->withheld;
        g->withheld = 0;
        ue->ul_lcg_withheld &= ~(1u << i);
        if (g->prio < prio)
            prio = g->prio;
        changed = true;
    }
    if (changed)
        ue_set_ul_sched_request(ue, (int)(pending > INT32_MAX ? INT32_MAX : pending), prio);
    // Groups still overdrawn need another try later; with none left the timer has no purpose.
    if (ue->ul_lcg_withheld)
        rate_timer_arm(ue);
    else
        lte_timer_stop(&ue->ul_lcg_rate_timer);
}

int
ue_handle_ul_mac_pdu(LteUeCtx *ue, UeServCell *sc, uint8_t *pdu, int len, int64_t time,
                     int n_rb, int sps)
{
    EnbCtx *enb = ue->c.enb;
    CellCommon *cc = ue->c.cell_common;

    // 1. The data-hook plug-in observes the PDU.
    if (enb && enb->data_hook)
        ue_hook_observe_mac(enb->data_hook, &ue->c, cc, (int)(time % 10240), pdu, len);

    // 2. SDUs to the bearers, control elements to rx.
    MacRxPdu rx;
    memset(&rx, 0, sizeof(rx));
    rx.data = pdu;
    rx.len = len;
    rx.log_cell = cc ? cc->cell_id : -1;
    // Presets each group to not reported, which handle_bsr must be able to tell from a reported
    // size of 0.
    for (int i = 0; i < RB_LCG_MAX; i++)
        rx.lcg_buffer_size[i] = -1;
    // SDUs reach the bearers before the buffer status is handled, so the idle test for the RAI
    // release sees the state after this PDU.
    mac_parse_pdu(&ue->c.rbs, &rx);

    // 3. Data: the inactivity timer restarts, empty-BSR grants may resume.
    if (rx.data_received) {
        if (ue->inactivity_timer_ms > 0 && ue->c.inactivity_timer.wheel)
            lte_timer_start(&ue->c.inactivity_timer, enb->tti + ue->inactivity_timer_ms);
        if (ue->empty_bsr_on)
            empty_bsr_clear(ue);
    }

    // 4. Buffer status report, unless an older PDU than the last one taken.
    if (rx.bsr_received && (!ue->bsr_time_valid || time - ue->last_bsr_time > 0))
        handle_bsr(ue, rx.lcg_buffer_size, time);

    // 5. Power headroom.
    if (rx.phr_lcid != 0 && rx.phr_offset >= 0 && rx.phr_offset + rx.phr_len <= len)
        handle_phr(ue, sc, pdu, rx.phr_lcid, rx.phr_offset, rx.phr_len, n_rb);

    // 7. SPS activity.
    if (sps && ue->ul_sps_state == 3) {
        // Counts SPS PDUs without data in a row; one with data starts again from 0. For a UE with
        // skip_ul_sps the count stays as it is.
        if (rx.data_received)
            ue->ul_sps_empty_count = 0;
        else if (!ue->skip_ul_sps)
            ue->ul_sps_empty_count++;
    }

    // 8. Release assistance.
    return handle_rai(ue, rx.as_rai);
}
