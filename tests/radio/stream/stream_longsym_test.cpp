// Life of the long symbols of a receive stream fed by a split 7.2 radio
// unit that never answers: every long symbol, registered late or ahead, is
// handed to its user (as NULL, its PRBs never came) by the end of the slot
// in which it ends, so the set of live long symbols stays bounded however
// long the stream runs.
#include "radio/lte_input.h"
#include "radio/oran_stream.h"
#include "radio/trx.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace
{

struct SilentUnit {
    static void *alloc(void *, TrxPacketDesc *p, int size)
    {
        p->data = new uint8_t[size];
        return p->data;
    }
    static void send(void *, TrxPacketDesc *pkts, int count)
    {
        for (int i = 0; i < count; i++)
            delete[] pkts[i].data;
    }
};

struct Collector {
    int nulls = 0, full = 0;
    std::vector<int64_t> values;
    static void cb(void *opaque, CFloat *b, int, int64_t value, int, LteInputDemod *)
    {
        Collector *c = static_cast<Collector *>(opaque);
        c->values.push_back(value);
        (b ? c->full : c->nulls)++;
    }
};

} // namespace

TEST(OranLongSymbolLife, UnansweredLongSymbolsAreReleasedSlotBySlot)
{
    const int rm = 4, slot_len = rm * 1920, n_prb = 25, slots = 400;
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.rate_mult = rm;
    ic.sample_rate = rm * 1920000;
    ic.n_ant = 1;
    ic.slot_fifo_count = 4;
    ic.s72_enabled = 1;
    ic.oran.ecpri.ud_comp_hdr = 0x91;
    memset(ic.oran.ecpri.ul_port_map, 0xFF, 16);
    memset(ic.oran.ecpri.ul_port_rev, 0xFF, 16);
    memset(ic.oran.ecpri.prach_port_map, 0xFF, 16);
    memset(ic.oran.ecpri.prach_port_rev, 0xFF, 16);
    ic.oran.ecpri.ul_port_map[0] = ic.oran.ecpri.ul_port_rev[0] = 0;
    ic.oran.max_pdu_size = 9000;
    ic.oran.alloc_packet = SilentUnit::alloc;
    ic.oran.send_packets = SilentUnit::send;
    LteInput *in = lte_input_create_async(&ic);
    ASSERT_NE(in, nullptr);
    Collector col;
    LteInputDemodDesc dd{};
    dd.opaque = &col;
    dd.first_sc = -6 * n_prb;
    dd.n_sc = 12 * n_prb;
    dd.long_symbol_cb = Collector::cb;
    LteInputDemod *reg = lte_input_add_demod(in, &dd);
    ASSERT_NE(reg, nullptr);
    int si = lte_input_add_stream(reg, LTE_IST_PRACH, 6144, 1, 1, 1, 0.0f, 0);
    lte_input_oran_slot(in, 0, 0, 0);
    int64_t registered = 0;
    int most_pending = 0;
    for (int k = 1; k <= slots; k++) {
        int64_t ts = lte_input_get_timestamp(in);
        // One that began a slot ago, one that begins within the next slot.
        lte_input_add_symbol(reg, si, ts - slot_len + 1000, 0, 1, 2 * k, -70, 139);
        lte_input_add_symbol(reg, si, ts + slot_len + 1000, 0, 1, 2 * k + 1, -70, 139);
        registered += 2;
        lte_input_oran_send_control(in, 1, 1);
        lte_input_oran_slot(in, (k / 10) & 1023, k % 10, 0);
        int pending = (int)(registered - (int64_t)col.values.size());
        most_pending = pending > most_pending ? pending : most_pending;
    }
    lte_input_stop(in);
    // Those ending in the slots still open are all that may wait.
    EXPECT_LE(most_pending, 6);
    EXPECT_GE((int64_t)col.values.size(), registered - 6);
    EXPECT_EQ(col.full, 0);
    EXPECT_EQ(col.nulls, (int)col.values.size());
    lte_input_end(in);
}
