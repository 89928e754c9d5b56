// ICIC over X2: the bitmap packing byte by byte, the flags a cell sends as
// its UEs flag neighbours, and the selectors of a neighbour entry.
#include "enb/x2ap/x2_icic.h"

#include "../../../enb/src/x2ap/x2ap_priv.h"

#include "common/asn1.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "enb/engine/subframe.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace
{

std::vector<uint8_t>
bytes(const ASN1BitString &b)
{
    return std::vector<uint8_t>(b.buf, b.buf + (b.len + 7) / 8);
}

void
set_prb(uint64_t m[2], int n)
{
    m[n >> 6] |= 1ull << (n & 63);
}

// 50 DL PRBs: 112 bits, 7 octets of bitmap A then 7 of bitmap B, PRB 8k + j
// in bit j of octet k from the most significant bit.
TEST(X2Icic, PackRntpOf50Prbs)
{
    uint64_t a[2] = {}, b[2] = {};
    for (int p : {0, 9, 49})
        set_prb(a, p);
    for (int p : {3, 48})
        set_prb(b, p);
    set_prb(a, 60); // beyond the cell's PRBs: not sent
    ASN1BitString s = {};
    ASSERT_EQ(x2_icic_bitmaps_pack(&s, 50, a, b, nullptr), 0);
    EXPECT_EQ(s.len, 112u);
    const std::vector<uint8_t> want = {0x80, 0x40, 0, 0, 0, 0, 0x40, //
                                       0x10, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(bytes(s), want);
    uint64_t ra[2], rb[2];
    x2_icic_bitmaps_unpack(&s, 0, ra, rb, nullptr);
    a[0] &= ~(1ull << 60);
    EXPECT_EQ(ra[0], a[0]);
    EXPECT_EQ(ra[1], 0u);
    EXPECT_EQ(rb[0], b[0]);
    asn1_free(s.buf);
}

// 25 UL PRBs with the flags octet: 72 bits, 4 + 4 octets and the flags.
TEST(X2Icic, PackHighInterferenceOf25PrbsWithFlags)
{
    uint64_t a[2] = {}, b[2] = {};
    set_prb(a, 24);
    set_prb(b, 0);
    set_prb(b, 7);
    const uint8_t flags = 5;
    ASN1BitString s = {};
    ASSERT_EQ(x2_icic_bitmaps_pack(&s, 25, a, b, &flags), 0);
    EXPECT_EQ(s.len, 72u);
    const std::vector<uint8_t> want = {0, 0, 0, 0x80, 0x81, 0, 0, 0, 0x05};
    EXPECT_EQ(bytes(s), want);
    uint64_t ra[2], rb[2];
    uint8_t rf = 0;
    x2_icic_bitmaps_unpack(&s, 1, ra, rb, &rf);
    EXPECT_EQ(ra[0], a[0]);
    EXPECT_EQ(rb[0], b[0]);
    EXPECT_EQ(rf, 5);
    asn1_free(s.buf);
}

// 100 PRBs reach the second word of the bitmaps.
TEST(X2Icic, PackUnpackSecondWord)
{
    uint64_t a[2] = {}, b[2] = {};
    set_prb(a, 99);
    set_prb(b, 64);
    ASN1BitString s = {};
    ASSERT_EQ(x2_icic_bitmaps_pack(&s, 100, a, b, nullptr), 0);
    EXPECT_EQ(s.len, 208u); // 13 + 13 octets
    EXPECT_EQ(s.buf[12], 0x10);      // PRB 99: octet 12, bit 3
    EXPECT_EQ(s.buf[13 + 8], 0x80);  // PRB 64: octet 8 of B
    uint64_t ra[2], rb[2];
    x2_icic_bitmaps_unpack(&s, 0, ra, rb, nullptr);
    EXPECT_EQ(ra[1], a[1]);
    EXPECT_EQ(rb[1], b[1]);
    asn1_free(s.buf);
}

// A cell where two UEs hold dedicated resources: nobody flags a neighbour ->
// 1 to every neighbour; one UE flags N -> N gets 5, the others 3.
TEST(X2Icic, FlagsFollowTheUesNeighbourMasks)
{
    EXPECT_EQ(x2_icic_flags(0, 0, 2), 1);
    EXPECT_EQ(x2_icic_flags(1, 1, 2), 5);
    EXPECT_EQ(x2_icic_flags(0, 1, 2), 3);
    EXPECT_EQ(x2_icic_flags(2, 2, 2), 4);
    EXPECT_EQ(x2_icic_flags(0, 0, 0), 0);
}

struct SelectorCase {
    uint8_t tx, rx;
    int link; // 0 none, 1 linked entry exchanging over another association, 3 over the same
    int a, b;
};

// reuse_factor 3, own PCI 7 (1), neighbour PCI 3 (0).
TEST(X2Icic, Selectors)
{
    XNode *x1 = reinterpret_cast<XNode *>(0x1000), *x2 = reinterpret_cast<XNode *>(0x2000);
    const SelectorCase cases[] = {
            {0, 0, 1, 0, 1},   // link flags 1: A = 1 - 1 (3 mod 3 < 1), B = own
            {0, 0, 0, -1, -1}, // nothing exchanged
            {0, 0, 3, -2, -2}, // a linked entry exchanges over the same association
            {4, 2, 0, -2, 1},  // we flag it and it flags something
            {4, 1, 0, -2, -2}, // ... and it has edge UEs
            {1, 4, 0, -2, 1},  // it flags us
            {1, 4, 3, -2, -2},
            {4, 0, 0, -1, -1},
            {4, 1, 1, -2, -2},
    };
    for (const SelectorCase &c : cases) {
        IcicNcell e = {}, l = {};
        e.own_pci = 7;
        e.pci = 3;
        e.reuse_factor = 3;
        e.x2 = x1;
        e.tx_flags = c.tx;
        e.rx_flags = c.rx;
        IcicNcell *links[1] = {&l};
        if (c.link) {
            l.tx_flags = 4;
            l.rx_flags = 1;
            l.x2 = c.link == 3 ? x1 : x2;
            e.links = links;
            e.link_count = 1;
        }
        x2_icic_ncell_update(&e);
        EXPECT_EQ(e.selector_a, c.a) << (int)c.tx << " " << (int)c.rx << " " << c.link;
        EXPECT_EQ(e.selector_b, c.b) << (int)c.tx << " " << (int)c.rx << " " << c.link;
    }
    // Same-site entries are left alone.
    IcicNcell s = {};
    s.same_site = 1;
    s.selector_a = s.selector_b = 9;
    x2_icic_ncell_update(&s);
    EXPECT_EQ(s.selector_a, 9);
}

// Linking puts each entry in the other's array; update_all reaches both.
TEST(X2Icic, LinkedEntriesUpdateTogether)
{
    XNode *x = reinterpret_cast<XNode *>(0x1000);
    IcicNcell a = {}, b = {};
    for (IcicNcell *e : {&a, &b}) {
        e->own_pci = 7;
        e->reuse_factor = 3;
        e->x2 = x;
    }
    a.pci = 3;
    b.pci = 5;
    x2_icic_ncell_link(&a, &b);
    ASSERT_EQ(a.link_count, 1);
    ASSERT_EQ(b.link_count, 1);
    EXPECT_EQ(a.links[0], &b);
    EXPECT_EQ(b.links[0], &a);
    // b exchanges with its neighbour: a, reached over the same association, gets -2.
    b.tx_flags = 4;
    b.rx_flags = 2;
    x2_icic_ncell_update_all(&b);
    EXPECT_EQ(a.selector_a, -2);
    EXPECT_EQ(a.selector_b, -2);
    EXPECT_EQ(b.selector_a, -2);
    tvk_free(a.links);
    tvk_free(b.links);
}

} // namespace

namespace
{

// Linking on X2 set-up: an entry the peer serves gets the association, is
// linked with the later entries the peer lists as its neighbours, and is sent
// Load Information at once; when the association record goes, the entry
// forgets it and nothing more is sent for it.
TEST(X2Icic, SetupLinksEntriesAndAFreedAssociationIsDropped)
{
    const uint8_t plmn[3] = {0x00, 0x10, 0x1F};
    CEventCounters counters = {};
    ASSERT_EQ(cevent_init(&counters, CEVENT_TYPE_ENB), 0);
    EnbNetwork *net = static_cast<EnbNetwork *>(tvk_mallocz(sizeof(EnbNetwork)));
    net->host.counters = &counters;
    XNode x = {};
    x.type = X_TYPE_X2AP;
    x.net = net;
    x.setup_done = 1;
    init_list_head(&x.ncells);
    // The peer serves N1, whose neighbour list names N2.
    XServedCell *sc = tvk_new<XServedCell>();
    memcpy(sc->plmn, plmn, 3);
    sc->cell_id = 0x1A2E001;
    sc->ncells = static_cast<decltype(sc->ncells)>(tvk_mallocz(sizeof(*sc->ncells)));
    memcpy(sc->ncells[0].plmn, plmn, 3);
    sc->ncells[0].cell_id = 0x1A2F001;
    sc->ncell_count = 1;
    list_add_tail(&sc->link, &x.ncells);

    EnbCtx *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
    memcpy(enb->plmn, plmn, 3);
    enb->icic_bitmap_dynamic_update = 1;
    LteCell *cell = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
    cell->cell_common.enb = enb;
    cell->cell_common.cell_identity = 0x1A2D001;
    cell->dl_mod_cfg.n_rb_dl = 50;
    cell->dl_mod_cfg.n_antenna_pbch = 1;
    cell->ul_demod_cfg.n_rb_ul = 25;
    cell->n_symb_cch = 2;
    IcicNcell entries[3] = {};
    const uint32_t ids[3] = {0x1A2E001, 0x1A2F001, 0x1A2D002};
    for (int i = 0; i < 3; i++) {
        memcpy(entries[i].plmn, plmn, 3);
        entries[i].cell_id = ids[i];
        entries[i].index = i;
        entries[i].cell = cell;
        entries[i].own_pci = 7;
        entries[i].reuse_factor = 3;
    }
    entries[2].same_site = 1;
    IcicCellTable table = {};
    table.cell = cell;
    table.entries = entries;
    table.count = 3;
    EnbX2apHost host = {};
    host.icic = &table;
    host.icic_count = 1;
    enb->x2ap_host = &host.host;

    enb_icic_x2_setup(enb, &x);
    EXPECT_EQ(entries[0].x2, &x);
    EXPECT_EQ(entries[1].x2, nullptr); // not served by this peer
    ASSERT_EQ(entries[0].link_count, 1);
    EXPECT_EQ(entries[0].links[0], &entries[1]);
    ASSERT_EQ(entries[1].link_count, 1);
    EXPECT_EQ(entries[2].link_count, 0);
    EXPECT_EQ(cevent_get(&counters, CEV_X2_LOAD_INDICATION_SENT), 1u);
    // Forced again: sent; without force and unchanged flags: not sent.
    EXPECT_EQ(x2ap_send_load_information(cell, &entries[0], 1), 1);
    EXPECT_EQ(x2ap_send_load_information(cell, &entries[0], 0), 0);
    cell->cell_common.ue_count = 2; // two UEs, none flags a neighbour: flags 1
    EXPECT_EQ(x2ap_send_load_information(cell, &entries[0], 0), 1);
    EXPECT_EQ(entries[0].tx_flags, 1);
    EXPECT_EQ(cevent_get(&counters, CEV_X2_LOAD_INDICATION_SENT), 3u);

    enb_icic_x2_freed(enb, &x);
    EXPECT_EQ(entries[0].x2, nullptr);
    cell->cell_common.ue_count = 0;
    EXPECT_EQ(x2ap_send_load_information(cell, &entries[0], 1), 0);
    EXPECT_EQ(cevent_get(&counters, CEV_X2_LOAD_INDICATION_SENT), 3u);

    for (IcicNcell &e : entries)
        tvk_free(e.links);
    list_del(&sc->link);
    x_served_cell_free(sc);
    tvk_free(cell);
    tvk_free(enb);
    tvk_free(net);
    cevent_free(&counters);
}

} // namespace

namespace
{

// The scheduler's view of a neighbour of another base station: its received
// bitmaps restrict the cell while the entry's selectors say so, and a cell
// alone on its carrier gets its TTI mask from them.
struct X2IcicSched : testing::Test {
    EnbCtx *enb = nullptr;
    LteCell *cell = nullptr;
    IcicNcell entry = {};
    IcicCellTable table = {};
    EnbX2apHost host = {};

    void SetUp() override
    {
        enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
        cell = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
        cell->cell_common.enb = enb;
        cell->dl_mod_cfg.n_rb_dl = 50;
        cell->ul_demod_cfg.n_rb_ul = 50;
        entry.cell = cell;
        entry.reuse_factor = 3;
        entry.received = 1;
        entry.rx_prbs[0] = entry.rx_prbs[1] = 56; // 7 octets per bitmap
        // The neighbour's edge share is PRBs 0..9 (A) and 40..49 (B): its
        // bitmaps mark every other PRB.
        for (int p = 0; p < 56; p++) {
            if (p >= 10)
                set_prb(entry.rx_bitmaps[ICIC_DL_A], p);
            if (p < 40)
                set_prb(entry.rx_bitmaps[ICIC_DL_B], p);
        }
        table.cell = cell;
        table.entries = &entry;
        table.count = 1;
        host.icic = &table;
        host.icic_count = 1;
        enb->x2ap_host = &host.host;
    }
    void TearDown() override
    {
        tvk_free(cell);
        tvk_free(enb);
    }
    // PRBs left clear (restricted) among the first 50.
    static int restricted(const uint64_t m[2])
    {
        int n = 0;
        for (int p = 0; p < 50; p++)
            n += !((m[p >> 6] >> (p & 63)) & 1);
        return n;
    }
};

TEST_F(X2IcicSched, SelectorsChooseTheReceivedBitmaps)
{
    struct Case {
        int32_t sa, sb;
        int second, synchro;
        int64_t tti;
        int applied, restricted;
    };
    // reuse_factor 3: a pattern value v spares the TTIs where tti mod 2 is v
    // when the base stations are synchronised.
    const Case cases[] = {
            {-1, -1, 1, 0, 0, 0, 0},   // no relation
            {-2, -1, 1, 0, 0, 1, 10},  // A always
            {-2, -2, 0, 0, 0, 1, 10},  // B only with the second masks
            {-2, -2, 1, 0, 0, 2, 20},  // both
            {0, -1, 1, 0, 0, 1, 10},   // a pattern without synchronisation: always
            {0, -1, 1, 1, 4, 0, 0},    // synchronised, its own TTI: spared
            {0, -1, 1, 1, 5, 1, 10},   // synchronised, the other TTI
            {-1, 1, 1, 1, 7, 0, 0},    // B's pattern 1, TTI 7
            {-1, 1, 1, 1, 8, 1, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sa << " " << c.sb << " " << c.second << " "
                                        << c.synchro << " " << c.tti);
        entry.selector_a = c.sa;
        entry.selector_b = c.sb;
        host.inter_enb_synchro = (uint8_t)c.synchro;
        uint64_t m[2] = {~0ull, ~0ull};
        EXPECT_EQ(x2_icic_apply_ncell_masks(cell, 0, c.second, c.tti, m), c.applied);
        EXPECT_EQ(restricted(m), c.restricted);
    }
    // Nothing received, or a same-site entry: nothing applied.
    entry.selector_a = entry.selector_b = -2;
    uint64_t m[2] = {~0ull, ~0ull};
    entry.received = 0;
    EXPECT_EQ(x2_icic_apply_ncell_masks(cell, 0, 1, 0, m), 0);
    entry.received = 1;
    entry.same_site = 1;
    EXPECT_EQ(x2_icic_apply_ncell_masks(cell, 0, 1, 0, m), 0);
    EXPECT_EQ(restricted(m), 0);
}

// A bitmap of fewer PRBs than the cell's band leaves the rest free.
TEST_F(X2IcicSched, PrbsBeyondTheReceivedBitmapStayFree)
{
    entry.selector_a = -2;
    entry.selector_b = -1;
    entry.rx_prbs[1] = 24; // 3 octets: PRBs 0..23
    memset(entry.rx_bitmaps[ICIC_UL_A], 0, sizeof(entry.rx_bitmaps[ICIC_UL_A]));
    set_prb(entry.rx_bitmaps[ICIC_UL_A], 5);
    uint64_t m[2] = {~0ull, ~0ull};
    EXPECT_EQ(x2_icic_apply_ncell_masks(cell, 1, 0, 0, m), 1);
    EXPECT_EQ(restricted(m), 23); // 0..23 but PRB 5
    EXPECT_EQ(m[1], ~0ull);
}

// The TTI masks of a cell alone on its carrier: the neighbour's edge share
// becomes the cell's restricted PRBs, with their count.
TEST_F(X2IcicSched, TtiMaskOfACellAloneOnItsCarrier)
{
    enb->icic_dl_mode = 1;
    entry.selector_a = -2;
    entry.selector_b = -2;
    LteCell *cells[1] = {cell};
    EnbFreqGroup g = {};
    g.cells = cells;
    g.count = 1;
    icic_cell_tti_masks(enb, &g, cell, 0);
    // The mask marks the PRBs to avoid: the neighbour's share 0..9.
    EXPECT_EQ(50 - restricted(cell->dl_icic_mask_copy), 10);
    for (int p = 0; p < 10; p++)
        EXPECT_TRUE((cell->dl_icic_mask_copy[0] >> p) & 1) << p;
    EXPECT_EQ(cell->dl_icic_rbs[0], 40);
    // Mode 2 also takes the neighbour's second bitmap: 40..49 as well.
    enb->icic_dl_mode = 2;
    icic_cell_tti_masks(enb, &g, cell, 0);
    EXPECT_EQ(50 - restricted(cell->dl_icic_mask_copy), 20);
    EXPECT_EQ(cell->dl_icic_rbs[0], 30);
    // Without a relation the cell keeps its whole band.
    entry.selector_a = entry.selector_b = -1;
    icic_cell_tti_masks(enb, &g, cell, 0);
    EXPECT_EQ(cell->dl_icic_rbs[0], 50);
}

} // namespace
