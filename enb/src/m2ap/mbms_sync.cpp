// SYNC reception of the MBMS user plane (TS 25.446): synchronisation PDUs
// (types 0 and 3) restart the packet numbering, user-data PDUs (type 1) are
// checked against it and queued into the MCH scheduling period slot their
// time stamp names.
#include "enb/m2ap/enb_m2ap.h"

#include "enb/lte_cell/lte_cell.h"
#include "libcutils/alloc.h"

namespace
{

inline uint16_t
be16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

} // namespace

int32_t
mbms_sync_period_start(int64_t cell_ms, int32_t offset, int32_t msp_log2)
{
    int64_t t = (cell_ms + offset + 4) / 10;
    if (t < 0)
        t = 0;
    t &= ~(((int64_t)1 << msp_log2) - 1);
    return (int32_t)(t % SYNC_TS_WRAP);
}

int
mbms_sync_process(PmchSession *s, const MbmsSyncParams *sp, const uint8_t *data, int len)
{
    if (len < 1)
        return -1;
    const int type = data[0] >> 4;
    if (type == 0 || type == 3) {
        if (len < SYNC_TYPE0_MIN) {
            s->dropped++;
            return -1;
        }
        const uint16_t n = be16(data + 3);
        if (s->last_sn_known && n != (uint16_t)(s->last_sn + 1))
            s->lost += (uint16_t)(n - s->last_sn - 1);
        else if (!s->last_sn_known && s->first_expected && n != 0)
            s->lost += n;
        s->last_sn_known = 0;
        s->first_expected = 1;
        s->wait_sync = 0;
        return -1;
    }
    if (type != 1 || len <= SYNC_HDR_LEN) {
        s->dropped++;
        return -1;
    }
    int32_t t = be16(data + 1);
    const uint16_t n = be16(data + 3);
    int32_t d = 0;
    int slot = 0;
    const int32_t n_slots = sp->n_slots > 0 ? sp->n_slots : 1;
    if (sp->use_ts) {
        const int32_t l = sp->period_start;
        if (t == l) {
            // Too late: its period is already on the air.
            s->dropped++;
            s->ts_offset = 0;
            s->last_sn_known = 0;
            return -1;
        }
        if (t < l)
            t += SYNC_TS_WRAP;
        d = t - l;
        if ((d >> sp->msp_log2) > n_slots) {
            s->dropped++;
            s->ts_offset = d;
            s->last_sn_known = 0;
            return -1;
        }
        slot = (int)((t >> sp->msp_log2) % n_slots);
    }
    // After a gap, user data waits for the next synchronisation PDU, with
    // or without time stamps.
    if (s->wait_sync) {
        s->dropped++;
        if (sp->use_ts)
            s->ts_offset = d;
        return -1;
    }
    if (s->first_expected && n != 0) {
        s->dropped++;
        s->lost += n;
        s->wait_sync = 1;
        s->last_sn_known = 0;
        if (sp->use_ts)
            s->ts_offset = d;
        return -1;
    }
    if (!s->first_expected && s->last_sn_known && n != (uint16_t)(s->last_sn + 1)) {
        s->dropped++;
        s->lost += (uint16_t)(n - s->last_sn - 1);
        s->wait_sync = 1;
        s->last_sn_known = 0;
        if (sp->use_ts)
            s->ts_offset = d;
        return -1;
    }
    // In sequence: the numbering moves on even when the period's queue is
    // full and the packet is dropped, so that the next one is not taken
    // for a gap.
    const int queued = mbms_session_push(s, slot, data + SYNC_HDR_LEN, len - SYNC_HDR_LEN);
    s->last_sn = n;
    s->last_sn_known = 1;
    s->first_expected = 0;
    if (queued < 0) {
        s->dropped++;
        return -1;
    }
    return slot;
}

void
mbms_sync_rx_cb(void *opaque, PacketBuf *p, int, int, int)
{
    MbmsSession *m = static_cast<MbmsSession *>(opaque);
    for (int i = 0; i < m->n_links; i++) {
        const MbmsCellLink *k = &m->links[i];
        const LteCell *cell = k->cell;
        const MbmsCellConfig *mb = cell->mbms;
        if (!mb)
            continue;
        MbmsSyncParams sp = {};
        sp.use_ts = mb->use_precise_timestamp;
        sp.n_slots = k->ps->n_queues;
        sp.msp_log2 = k->pmch->msp_log2;
        if (sp.use_ts) {
            const int64_t ms =
                    ((int64_t)cell->clk.hfn * 1024 + cell->clk.sfn) * 10 + cell->clk.sf;
            sp.period_start = mbms_sync_period_start(ms, mb->time_offset, sp.msp_log2);
        }
        mbms_sync_process(k->ps, &sp, p->data, p->len);
    }
    tvk_free(p);
}
