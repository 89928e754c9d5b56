// A cell's DCI list through the downlink control encoding and the real
// modulator: a PDCCH receiver written from TS 36.211 6.8 / TS 36.212 5.3.3
// finds every DCI at its CCEs and level, with the RNTI-masked CRC, and the
// payload unpacked with the TS 36.212 5.3.3.1 field lists gives back the
// record's fields; the dummy PDCCHs of the CCE filler decode as all-zero
// payloads with RNTI 0.
#include "../../libltephy/l1/lte_dci_unpack.h"
#include "../../libltephy/lte_dl/lte_pdcch_rx.h"
#include "mac_cell_fixture.h"

#include "enb/lte_mac/dl_ctrl_enc.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct AirCase {
    const char *name;
    int n_rb, ports, n_id, cfi, sf, ng;
};

class DlCtrlAir : public ::testing::TestWithParam<AirCase>
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

struct NodeFree {
    void operator()(LteDlSfNode *n) const
    {
        lte_dl_sf_node_free(n);
    }
};

} // namespace

TEST_P(DlCtrlAir, ReceiverDecodesTheEncodedDcis)
{
    const AirCase &p = GetParam();
    dl_ref::ModCell mc;
    mc.cfg.n_rb_dl = p.n_rb;
    mc.cfg.n_antenna_pbch = p.ports;
    mc.cfg.n_id_cell = (uint16_t)p.n_id;
    mc.cfg.phich_resource = p.ng;
    ASSERT_TRUE(mc.open(p.ports));
    int n_cce = 0;
    lte_dl_mod_get_n_cce(mc.mod.get(), &n_cce, p.cfi, p.sf);
    ASSERT_GE(n_cce, 8);

    MacCell ec(p.n_rb, -1, p.ports);
    LteCell *cell = ec.cell;
    cell->dl_mod_cfg.n_id_cell = (uint16_t)p.n_id;
    cell->phich_groups = (uint8_t)lte_dl_mod_get_phich_groups(mc.mod.get());
    cell->phich_power = 1.0f;
    cell->pdcch_power = 1.0f;
    cell->pdcch_fill = 1;
    cell->phich_fill = 1;
    int s1c;
    lte_get_dci_size_common(&cell->dci_1a_size, &s1c, p.n_rb, 0);
    LteDlAllocState *da = &cell->da;
    da->n_cce = n_cce;
    memset(da->cce_map, 0, sizeof(da->cce_map));
    da->used_cce = 0;

    const dci_ref::Ctx ctx = dci_ref::make_ctx(p.n_rb, p.n_rb, p.ports);
    int s01a, s_tm;
    lte_get_dci_size_ue(&s01a, &s_tm, p.ports >= 2 ? LTE_DCI_FORMAT_2A : LTE_DCI_FORMAT_1, p.n_rb,
                        0, p.n_rb, p.ports, 0, 1, 0, 0);
    auto add = [&](int format, int cce, int log2, uint16_t rnti, int size) {
        EXPECT_GE(cce, 0);
        LteDciRecord *r = lte_cell_add_dci(&cell->tti);
        r->format = format;
        r->cce_index = (uint8_t)cce;
        r->log2_aggr = (uint8_t)log2;
        r->rnti = rnti;
        r->power = 1000;
        r->dci_size = size;
        r->p.format = (uint8_t)format;
        r->ue_id = -1;
        return r;
    };
    // SIB in the common search space.
    LteDciRecord *r =
            add(LTE_DCI_FORMAT_1A, pdcch_alloc_common(da, 2), 2, 0xFFFF, cell->dci_1a_size);
    r->p.not_order = 1;
    r->p.alloc_flag = 0;
    r->p.rb_assign = 17;
    r->p.mcs[0] = 4;
    r->p.rv[0] = 2;
    r->p.tpc = 1;
    // A UE's assignment and grant in its UE-specific search space.
    r = add(p.ports >= 2 ? LTE_DCI_FORMAT_2A : LTE_DCI_FORMAT_1, pdcch_find_cces(da, 4578, 6, 1), 1,
            0x003D, s_tm);
    r->p.alloc_flag = 1;
    r->p.rb_assign = (1u << ctx.dl.n_rbg) - 3;
    r->p.mcs[0] = 17;
    r->p.harq_id = 6;
    r->p.ndi[0] = 1;
    r->p.tpc = 3;
    if (p.ports >= 2) {
        r->p.mcs[1] = 12;
        r->p.rv[1] = 1;
        r->p.tb_swap = 1;
    }
    r = add(LTE_DCI_FORMAT_0, pdcch_find_cces(da, 4578, 6, 0), 0, 0x003D, s01a);
    r->p.rb_assign = 33;
    r->p.ul_mcs[0] = 11;
    r->p.ul_ndi[0] = 1;
    r->p.cs_dmrs = 2;
    r->p.csi_width = 1;
    const int n_dci = cell->tti.dci_count;

    std::unique_ptr<LteDlSfNode, NodeFree> node(tvk_new<LteDlSfNode>());
    node->desc.frame = 37;
    node->desc.subframe = (uint8_t)p.sf;
    node->desc.n_symb_cch = (uint8_t)p.cfi;
    lte_cell_dl_encode(cell, node.get());
    ASSERT_GT(node->desc.n_pdcch, n_dci); // the filler took the free CCEs
    EXPECT_GT(node->desc.n_phich, 0);
    lte_dl_mod_subframe(mc.mod.get(), &node->desc);

    const dl_ref::PdcchRx rx(mc.mod.get(),
                             dl_ref::PdcchRxParams{p.n_rb, p.ports, p.n_id, p.cfi, p.sf, false});
    ASSERT_EQ(rx.mq / 9, n_cce);
    for (int i = 0; i < node->desc.n_pdcch; i++) {
        const LtePdcchEntry &e = node->desc.pdcch[i];
        SCOPED_TRACE("entry " + std::to_string(i) + " at CCE " + std::to_string(e.cce_index));
        std::vector<uint8_t> pl;
        ASSERT_TRUE(rx.decode(e.cce_index, e.log2_aggr, e.payload_bits, e.rnti, &pl));
        if (i < n_dci) {
            const LteDciRecord &rec = cell->tti.dci[i];
            LteDciParams got;
            ASSERT_TRUE(dci_ref::unpack(&got, pl.data(), rec.p, ctx));
            EXPECT_EQ(memcmp(&got, &rec.p, sizeof(got)), 0) << lte_dci_format_name(rec.format);
        } else {
            EXPECT_EQ(e.rnti, 0);
            EXPECT_EQ(e.payload_bits, cell->dci_1a_size);
            for (uint8_t b : pl)
                EXPECT_EQ(b, 0);
            // Nothing else decodes there with another RNTI.
            EXPECT_FALSE(rx.decode(e.cce_index, e.log2_aggr, e.payload_bits, 0x003D, &pl));
        }
    }
    tvk_free(cell->tti.dci);
}

INSTANTIATE_TEST_SUITE_P(Cases, DlCtrlAir,
                         ::testing::Values(AirCase{"rb15_p1_cfi3", 15, 1, 10, 3, 4, 1},
                                           AirCase{"rb25_p2_cfi2", 25, 2, 301, 2, 6, 2},
                                           AirCase{"rb50_p2_cfi3", 50, 2, 77, 3, 1, 3}),
                         [](const auto &i) { return std::string(i.param.name); });
