// The cell descriptions handed to the radio driver, read back byte for byte
// by a driver built as C from the plug-in header alone, and the base
// station's handling of the radio host's events.
#include "../lte_cell/lte_cell_fixture.h"
#include "../lte_cell/ue_fixture.h"

#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// One record as the radio-driver interface lays it out: 800 bytes, integers
// little-endian at their fixed offsets, everything else zero.
struct Image {
    uint8_t b[800] = {};
    void i32(int off, int32_t v)
    {
        for (int i = 0; i < 4; i++)
            b[off + i] = (uint8_t)((uint32_t)v >> (8 * i));
    }
    void i64(int off, int64_t v)
    {
        for (int i = 0; i < 8; i++)
            b[off + i] = (uint8_t)((uint64_t)v >> (8 * i));
    }
};

struct TrxCellInfoTest : norvex_test::UeRegistryFixture {
    RfPort ports[2] = {};
    CellCommon *nb = nullptr;

    void SetUp() override
    {
        UeRegistryFixture::SetUp();
        init_list_head(&enb->cell_list);
        init_list_head(&enb->lte_cell_list);
        init_list_head(&enb->nb_cell_list);
        init_list_head(&enb->nr_cell_list);
        ports[0].index = 0;
        ports[0].ta_offset = 0;
        ports[1].index = 1;
        ports[1].dl_cp = 1;
        ports[1].ul_cp = 1;
        ports[1].ta_offset = 624;
        enb->rf_ports = ports;
        enb->rf_port_count = 2;
        // An FDD cell on port 0, a TDD cell on port 1, then an NB-IoT carrier.
        LteCell *fdd = cells[0], *tdd = cells[1];
        fdd->cell_common.rf_port = &ports[0];
        fdd->cell_common.dl_earfcn = 3350;
        fdd->cell_common.ul_earfcn = 21350;
        fdd->dl_mod_cfg.n_rb_dl = 50;
        fdd->ul_demod_cfg.n_rb_ul = 50;
        tdd->cell_common.rf_port = &ports[1];
        tdd->cell_common.dl_earfcn = 38050;
        tdd->cell_common.ul_earfcn = 38050;
        tdd->dl_mod_cfg.n_rb_dl = 100;
        tdd->ul_demod_cfg.n_rb_ul = 100;
        tdd->is_tdd = 1;
        tdd->uldl_config = 2;
        tdd->dl_mod_cfg.special_sf_config = 7;
        for (LteCell *c : cells) {
            list_add_tail(&c->cell_common.link, &enb->cell_list);
            list_add_tail(&c->cell_common.kind_link, &enb->lte_cell_list);
        }
        nb = tvk_new<CellCommon>();
        nb->type = CELL_TYPE_NBIOT;
        nb->cell_id = 3;
        nb->rf_port = &ports[0];
        nb->dl_earfcn = 3352;
        nb->ul_earfcn = 21352;
        list_add_tail(&nb->link, &enb->cell_list);
        list_add_tail(&nb->kind_link, &enb->nb_cell_list);
    }
    void TearDown() override
    {
        list_del(&nb->link);
        list_del(&nb->kind_link);
        tvk_free(nb);
        for (LteCell *c : cells)
            c->cell_common.rf_port = nullptr;
        UeRegistryFixture::TearDown();
    }
    std::vector<Image> expected()
    {
        std::vector<Image> v(3);
        v[0].i32(0, 0);
        v[0].i32(4, 3350);
        v[0].i32(8, 21350);
        v[0].i32(12, 50);
        v[0].i32(16, 50);
        v[0].i32(28, 0); // LTE FDD
        v[1].i32(0, 1);
        v[1].i32(4, 38050);
        v[1].i32(8, 38050);
        v[1].i32(12, 100);
        v[1].i32(16, 100);
        v[1].i32(20, 1);
        v[1].i32(24, 1);
        v[1].i32(28, 1); // LTE TDD
        v[1].b[32] = 2;
        v[1].b[33] = 7;
        v[1].i64(288, 624);
        v[2].i32(0, 0);
        v[2].i32(4, 3352);
        v[2].i32(8, 21352);
        v[2].i32(12, 1);
        v[2].i32(16, 1);
        v[2].i32(28, 2); // NB-IoT
        return v;
    }
};

TEST_F(TrxCellInfoTest, DriverReceivesLteThenNbIotByteForByte)
{
    void *h = dlopen(TRX_CELL_DUMP_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto init = reinterpret_cast<int (*)(TrxDriverState *)>(dlsym(h, "trx_driver_init"));
    ASSERT_NE(init, nullptr);
    TrxDriverState *s = static_cast<TrxDriverState *>(calloc(1, sizeof(TrxDriverState)));
    ASSERT_EQ(init(s), 0);
    ASSERT_NE(s->trx_set_cell_info_func, nullptr);

    char path[] = "/tmp/trx_cells_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("TRX_CELL_DUMP", path, 1);
    int count = 0;
    TrxCellInfo *cells_info = enb_trx_cell_info_build(enb, &count);
    ASSERT_EQ(count, 3);
    s->trx_set_cell_info_func(s, cells_info, count);
    enb_trx_cell_info_free(cells_info, count);
    unsetenv("TRX_CELL_DUMP");

    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    unlink(path);
    ASSERT_EQ(data.size(), 4u + 3 * 800 + 4u);
    int32_t n, tdd_sum;
    memcpy(&n, data.data(), 4);
    memcpy(&tdd_sum, data.data() + 4 + 3 * 800, 4);
    EXPECT_EQ(n, 3);
    // The driver read the TDD words by their names: 2 x 16 + 7.
    EXPECT_EQ(tdd_sum, 39);
    const std::vector<Image> want = expected();
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 800; i++)
            EXPECT_EQ(data[4 + 800 * k + i], want[k].b[i]) << "record " << k << " byte " << i;
    free(s);
    dlclose(h);
}

TEST_F(TrxCellInfoTest, BuildersStopAtTheEndOfTheirList)
{
    TrxCellInfo out;
    memset(&out, 0xA5, sizeof(out));
    EXPECT_EQ(lte_cell_get_trx_info(enb, 2, &out), -1);
    EXPECT_EQ(nb_cell_get_trx_info(enb, 1, &out), -1);
    EXPECT_EQ(lte_cell_get_trx_info(enb, -1, &out), -1);
    EXPECT_EQ(nr_cell_get_trx_info(enb, 0, &out), -1);
    for (size_t i = 0; i < sizeof(out); i++)
        ASSERT_EQ(reinterpret_cast<uint8_t *>(&out)[i], 0xA5) << i;
    EXPECT_EQ(nb_cell_get_trx_info(enb, 0, &out), 0);
    EXPECT_EQ(out.kind, TRX_CELL_NBIOT);
    EXPECT_EQ(out.n_rb_dl, 1);
    EXPECT_EQ(out.n_rb_ul, 1);
    EXPECT_EQ(out.dl_cp, 0);
    EXPECT_EQ(out.ul_cp, 0);
}

// NR cells come after the LTE cells and the NB-IoT carrier: an FDD cell
// carries its band, a TDD cell its pattern bytes (period index, DL slots, DL
// symbols, UL slots, UL symbols) and a second pattern behind a pointer.
TEST_F(TrxCellInfoTest, DriverReceivesNrCellsLast)
{
    NrCell *fdd = tvk_new<NrCell>(), *tdd = tvk_new<NrCell>();
    ASSERT_TRUE(fdd && tdd);
    fdd->cell_common.type = CELL_TYPE_NR;
    fdd->cell_common.rf_port = &ports[0];
    fdd->dl_nr_arfcn = 428000;
    fdd->ul_nr_arfcn = 390000;
    fdd->n_rb_dl = 52;
    fdd->n_rb_ul = 51;
    fdd->mu = 0;
    fdd->ul_mu = 0;
    fdd->bands[0] = 1;
    fdd->bands[1] = 65;
    fdd->band_count = 2;
    tdd->cell_common.type = CELL_TYPE_NR;
    tdd->cell_common.rf_port = &ports[1];
    tdd->dl_nr_arfcn = tdd->ul_nr_arfcn = 632628;
    tdd->n_rb_dl = tdd->n_rb_ul = 273;
    tdd->mu = tdd->ul_mu = 1;
    tdd->is_tdd = 1;
    tdd->bands[0] = 78;
    tdd->band_count = 1;
    tdd->tdd.p1 = NrTddPattern{8, 6, 3, 10, 2, 2}; // "3" ms: 3 DL slots, 10 DL symbols, 2 UL slots
    tdd->tdd.p2 = NrTddPattern{4, 4, 2, 4, 1, 2};  // "2" ms
    tdd->tdd.has_p2 = 1;
    for (NrCell *c : {fdd, tdd}) {
        list_add_tail(&c->cell_common.link, &enb->cell_list);
        list_add_tail(&c->cell_common.kind_link, &enb->nr_cell_list);
    }

    void *h = dlopen(TRX_CELL_DUMP_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto init = reinterpret_cast<int (*)(TrxDriverState *)>(dlsym(h, "trx_driver_init"));
    ASSERT_NE(init, nullptr);
    TrxDriverState *s = static_cast<TrxDriverState *>(calloc(1, sizeof(TrxDriverState)));
    ASSERT_EQ(init(s), 0);
    char path[] = "/tmp/trx_cells_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("TRX_CELL_DUMP", path, 1);
    int count = 0;
    TrxCellInfo *info = enb_trx_cell_info_build(enb, &count);
    ASSERT_EQ(count, 5);
    s->trx_set_cell_info_func(s, info, count);
    unsetenv("TRX_CELL_DUMP");
    ASSERT_EQ(info[3].u.nr.tdd_pattern2, nullptr);
    ASSERT_NE(info[4].u.nr.tdd_pattern2, nullptr);
    const uint8_t p2[5] = {4, 2, 4, 1, 2};
    EXPECT_EQ(memcmp(info[4].u.nr.tdd_pattern2, p2, 5), 0);
    enb_trx_cell_info_free(info, count);

    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    unlink(path);
    ASSERT_EQ(data.size(), 4u + 5 * 800 + 4u);
    int32_t sum;
    memcpy(&sum, data.data() + 4 + 5 * 800, 4);
    // The driver read the LTE TDD words (2 x 16 + 7) and band + dl_mu of the
    // NR cells (1 + 0 for FDD, 0 + 1 for TDD: no band word in a TDD record).
    EXPECT_EQ(sum, 39 + 1 + 1);
    std::vector<Image> want(2);
    want[0].i32(0, 0);
    want[0].i32(4, 428000);
    want[0].i32(8, 390000);
    want[0].i32(12, 52);
    want[0].i32(16, 51);
    want[0].i32(28, 4); // NR FDD
    want[0].i32(32, 1);
    want[0].i32(36, 0);
    want[0].i32(40, 0);
    want[1].i32(0, 1);
    want[1].i32(4, 632628);
    want[1].i32(8, 632628);
    want[1].i32(12, 273);
    want[1].i32(16, 273);
    want[1].i32(28, 5); // NR TDD
    want[1].i32(36, 1);
    want[1].i32(40, 1);
    const uint8_t p1[5] = {8, 3, 10, 2, 2};
    memcpy(want[1].b + 44, p1, 5);
    want[1].i64(288, 624);
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 800; i++) {
            if (k == 1 && i >= 56 && i < 64)
                continue; // the pointer of the second pattern
            EXPECT_EQ(data[4 + 800 * (3 + k) + i], want[k].b[i])
                    << "NR record " << k << " byte " << i;
        }
    free(s);
    dlclose(h);
    for (NrCell *c : {fdd, tdd}) {
        list_del(&c->cell_common.link);
        list_del(&c->cell_common.kind_link);
        tvk_free(c);
    }
}

TEST_F(TrxCellInfoTest, PortQueryAnswered)
{
    ports[1].last_rx_ts = 123456789;
    ports[1].dl_sfn = 517;
    ports[1].dl_sf = 4;
    ports[1].ul_mu = 1;
    TrxHostEvent ev{};
    ev.kind = TRX_EVENT_IQ_TIME;
    ev.port = 1;
    enb_trx_event(enb, &ev);
    EXPECT_EQ(ev.answered, 1);
    EXPECT_EQ(ev.timestamp, 123456789);
    EXPECT_EQ(ev.frame, 517);
    EXPECT_EQ(ev.slot, 4);
    EXPECT_EQ(ev.numerology, 1);
    // A port that does not exist and an unknown kind are left unanswered.
    TrxHostEvent bad{};
    bad.kind = TRX_EVENT_IQ_TIME;
    bad.port = 2;
    enb_trx_event(enb, &bad);
    EXPECT_EQ(bad.answered, 0);
    bad.kind = 7;
    bad.port = 0;
    enb_trx_event(enb, &bad);
    EXPECT_EQ(bad.answered, 0);
}

// Power changes reported by the radio: a new SIB2 is queued at the next
// modification boundary, unless the cell's power is set by hand.
class TrxPowerEvent : public enb_test::LteCellTest
{
};

TEST_F(TrxPowerEvent, Sib2QueuedUnlessPowerIsManual)
{
    ASSERT_NE(make(enb_test::si_keys()), nullptr);
    ASSERT_NE(cell->bcch.sib2, nullptr);
    const int period = cell->bcch.mod_period;
    ASSERT_GT(period, 0);
    EnbCtx *e = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
    init_list_head(&e->lte_cell_list);
    init_list_head(&e->nb_cell_list);
    init_list_head(&e->nr_cell_list);
    list_add_tail(&cell->cell_common.kind_link, &e->lte_cell_list);
    TrxHostEvent ev{};
    ev.kind = TRX_EVENT_TX_GAIN;

    cell->cell_common.manual_ref_signal_power = 1;
    enb_trx_event(e, &ev);
    EXPECT_TRUE(list_empty(&cell->bcch.pending_updates));
    EXPECT_EQ(cell->bcch.mod_pending, 0);

    cell->cell_common.manual_ref_signal_power = 0;
    cell->clk.hfn = 1023;
    cell->clk.sfn = 1023;
    enb_trx_event(e, &ev);
    ASSERT_FALSE(list_empty(&cell->bcch.pending_updates));
    EXPECT_EQ(cell->bcch.pending_updates.next->next, &cell->bcch.pending_updates);
    EXPECT_EQ(cell->bcch.mod_pending, 1);
    // The first boundary above frame count 2^20 - 1 is 2^20, taken modulo 2^20.
    const int64_t fc = 1023 * 1024 + 1023;
    const int64_t start = (fc / period + 1) * period;
    EXPECT_EQ(cell->bcch.mod_start_frame, start % (1 << 20));
    EXPECT_EQ(cell->bcch.mod_apply_frame, (start + period) % (1 << 20));
    // A second change replaces the queued SIB2; the boundaries stay.
    const int32_t first_start = cell->bcch.mod_start_frame;
    cell->clk.sfn = 10;
    enb_trx_event(e, &ev);
    EXPECT_EQ(cell->bcch.pending_updates.next->next, &cell->bcch.pending_updates);
    EXPECT_EQ(cell->bcch.mod_start_frame, first_start);
    // At the second boundary the queued SIB2 replaces the broadcast one and
    // the pending list is emptied.
    const LteRrc_SystemInformationBlockType2 *old_sib2 = cell->bcch.sib2;
    const int32_t apply = cell->bcch.mod_apply_frame;
    enb_upd_sib_config(cell, &cell->bcch, cell->bcch.mod_start_frame % 1024,
                       cell->bcch.mod_start_frame / 1024, 0);
    EXPECT_EQ(cell->bcch.mod_pending, 1);
    EXPECT_EQ(cell->bcch.sib2, old_sib2);
    enb_upd_sib_config(cell, &cell->bcch, apply % 1024, apply / 1024, 0);
    EXPECT_EQ(cell->bcch.mod_pending, 0);
    EXPECT_TRUE(list_empty(&cell->bcch.pending_updates));
    ASSERT_NE(cell->bcch.sib2, nullptr);
    EXPECT_NE(cell->bcch.sib2, old_sib2);
    // A cell whose power is computed refreshes it in the new SIB2.
    EXPECT_EQ(cell->rs_power_refresh, cell->cell_common.auto_ref_signal_power ? 1 : 0);

    // NB-IoT carriers: one whose NRS power follows the radio recomputes it
    // before its next SIB2-NB window; one set by hand is left alone.
    NbCell *nb_auto = static_cast<NbCell *>(tvk_mallocz(sizeof(NbCell)));
    NbCell *nb_manual = static_cast<NbCell *>(tvk_mallocz(sizeof(NbCell)));
    ASSERT_TRUE(nb_auto && nb_manual);
    nb_manual->cell_common.manual_ref_signal_power = 1;
    list_add_tail(&nb_auto->cell_common.kind_link, &e->nb_cell_list);
    list_add_tail(&nb_manual->cell_common.kind_link, &e->nb_cell_list);
    enb_trx_event(e, &ev);
    EXPECT_EQ(nb_auto->cell_common.auto_ref_signal_power, 1);
    EXPECT_EQ(nb_manual->cell_common.auto_ref_signal_power, 0);
    list_del(&nb_auto->cell_common.kind_link);
    list_del(&nb_manual->cell_common.kind_link);
    tvk_free(nb_auto);
    tvk_free(nb_manual);
    list_del(&cell->cell_common.kind_link);
    free(e);
}

} // namespace
