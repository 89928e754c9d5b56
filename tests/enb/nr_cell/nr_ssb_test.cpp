// The SS/PBCH blocks of an NR cell on air: the modulator's SSB positions
// against the SSB's RB and k_SSB (TS 38.211 7.4.3.1), the MIB entry decoded
// by tshark and by our PER decoder, and the slot start that puts the DL
// slot on the port's list with the MIB when due.
#include "nr_cell_fixture.h"
#include "nr_rrc_pcap.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/hook/hook_host.h"
#include "common/hook/tvk_hook.h"
#include "common/log.h"
#include "enb/engine/enb_cmd.h"
#include "enb/engine/tti.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_dl_sync.h"
#include "enb/nr_cell/nr_si.h"
#include "libcutils/alloc.h"
#include "libltephy/nr_enc.h"
#include "radio/lte_output.h"
#include "radio/trx.h"

#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

// A non-standalone FDD cell at 15 kHz (band 1, 52 RBs).
std::string
fdd_cell(const std::string &extra)
{
    return "{cell_id: 1, band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
           " ssb_pos_bitmap: '0110', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
           " ssb_period: 20, n_id_cell: 367, dmrs_type_a_pos: 3, " NR_TEST_PUCCH
           "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " +
           nr_cell_test::nr_test_pdcch + ", " NR_TEST_PRACH "," +
           " cipher_algo_pref: [], integ_algo_pref: [], sr_period: 10, drb_config: [], " + extra +
           "}";
}

// A standalone TDD cell at 30 kHz (band 78, 106 RBs, CORESET#0 chosen).
std::string
sa_cell()
{
    return "{cell_id: 2, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
           nr_cell_test::nr_cell_keys +
           ", plmn_list: [{plmn: '00101', tac: 100, reserved: false, nssai: [{sst: 1}]}]}";
}

class NrSsb : public NrCellEnb
{
  protected:
    // SSB subcarrier 0 of position @p j in the carrier's grid, counted in
    // 15 kHz units from the carrier's subcarrier 0, from the modulator.
    static int64_t mod_ssb_first(const NrCell *c, int j)
    {
        const NrModConfig &m = c->mod->config;
        const int scs_ratio = 1 << c->ssb_mu;
        // Carrier subcarrier 0 at carrier_offset - n_carriers / 2 of the
        // stream (carrier spacing); the SSB centre at its offset (SSB spacing).
        const int64_t c0 = ((int64_t)m.carrier_offset - 6 * m.n_rb) << c->mu;
        const int64_t s0 = ((int64_t)m.ssb_carrier_offset[j] - 120) * scs_ratio;
        return s0 - c0;
    }
};

// TS 38.211 7.4.3.1: SSB subcarrier 0 lies k_SSB subcarriers (15 kHz units
// in FR1) above subcarrier 0 of RB N_CRB^SSB (carrier spacing).
TEST_F(NrSsb, ModulatorPlacesTheSsbAtItsRbAndKssb)
{
    build(sa_cell());
    const NrCell *c = nr_cell(0);
    ASSERT_NE(c->mod, nullptr);
    EXPECT_EQ(c->mod->config.ssb_count, 1);
    EXPECT_GE(c->k_ssb, 0);
    EXPECT_LT(c->k_ssb, 24);
    EXPECT_EQ(mod_ssb_first(c, 0), ((int64_t)c->ssb_prb_start * 12 << c->mu) + c->k_ssb);
}

// A non-standalone cell announces k_SSB 31 (no CORESET#0): its SSB is where
// its SSB frequency says, its centre (subcarrier 120) on that frequency.
TEST_F(NrSsb, ModulatorPlacesTheSsbOfANonStandaloneCellOnItsFrequency)
{
    build(fdd_cell(""));
    const NrCell *c = nr_cell(0);
    ASSERT_NE(c->mod, nullptr);
    EXPECT_EQ(c->k_ssb, 31);
    EXPECT_EQ(c->mod->config.ssb_count, 1);
    EXPECT_EQ(mod_ssb_first(c, 0) * 15000 + 120 * (15000 << c->ssb_mu),
              c->ssb_freq - nr_cell_carrier_low(c));
    EXPECT_GE(mod_ssb_first(c, 0), 0);
    EXPECT_LE(mod_ssb_first(c, 0) + 240, 12 * c->n_rb_dl);
}

// The MIB entry against TS 38.331's MIB as two decoders read it.
TEST_F(NrSsb, MibEntryAsTsharkAndOurDecoderReadIt)
{
    build(sa_cell());
    NrCell *c = nr_cell(0);
    ASSERT_TRUE(c->coreset0_configured);
    // ntn: a satellite cell, always barred.
    struct Case {
        int sfn, barred, intra, ntn;
    } cases[] = {{0, 0, 1, 0}, {1023, 1, 0, 0}, {0x2a5, 0, 0, 0}, {17, 0, 1, 1}};
    const uint8_t ntn_band = c->cell_common.ntn_band;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.sfn);
        c->cell_common.cell_barred = k.barred;
        c->cell_common.ntn_band = (uint8_t)k.ntn;
        const bool barred = k.barred || k.ntn;
        c->intra_freq_reselection = (uint8_t)k.intra;
        uint8_t e[4];
        nr_cell_mib_entry(c, 0, k.sfn, e);
        EXPECT_EQ(e[0], (uint8_t)((c->k_ssb >> 4) & 1));
        void *v = nullptr;
        ASSERT_GT(asn1_uper_decode(&v, asn1_type_nr_rrc_BCCH_BCH_Message, e + 1, 3, nullptr), 0);
        const auto *m = static_cast<NrRrc_BCCH_BCH_Message *>(v);
        ASSERT_EQ(m->message.choice, 0u);
        const NrRrc_MIB &mib = m->message.u.mib;
        ASSERT_EQ(mib.systemFrameNumber.len, 6u);
        EXPECT_EQ(mib.systemFrameNumber.buf[0] >> 2, (unsigned)(k.sfn >> 4));
        EXPECT_EQ(mib.subCarrierSpacingCommon, 1u); // scs30or120
        EXPECT_EQ(mib.ssb_SubcarrierOffset, (unsigned)(c->k_ssb & 15));
        EXPECT_EQ(mib.dmrs_TypeA_Position, c->dmrs_type_a_pos);
        EXPECT_EQ(mib.pdcch_ConfigSIB1.controlResourceSetZero, c->coreset0_idx);
        EXPECT_EQ(mib.pdcch_ConfigSIB1.searchSpaceZero, (unsigned)c->search_space0_index);
        EXPECT_EQ(mib.cellBarred, barred ? 0u : 1u); // barred, notBarred
        EXPECT_EQ(mib.intraFreqReselection, k.intra ? 0u : 1u);
        asn1_free_value(asn1_type_nr_rrc_BCCH_BCH_Message, v);
        if (system("tshark -v >/dev/null 2>&1") != 0)
            continue;
        const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.bcch.bch", e + 1, 3);
        nr_rrc_pcap::expect_in_order(
                out,
                {"mib", "subCarrierSpacingCommon: scs30or120",
                 "ssb-SubcarrierOffset: " + std::to_string(c->k_ssb & 15),
                 c->dmrs_type_a_pos ? "dmrs-TypeA-Position: pos3" : "dmrs-TypeA-Position: pos2",
                 "controlResourceSetZero: " + std::to_string(c->coreset0_idx),
                 "searchSpaceZero: " + std::to_string(c->search_space0_index),
                 barred ? "cellBarred: barred" : "cellBarred: notBarred",
                 k.intra ? "intraFreqReselection: allowed" : "intraFreqReselection: notAllowed"});
    }
    c->cell_common.ntn_band = ntn_band;
    c->cell_common.cell_barred = 0;
}

// The slot start: the DL slot on the port's list a latency after the UL
// slot announced, the MIB at the first slot and then at slot 0 of every 8th
// frame, the DL counters moving on.
TEST_F(NrSsb, SlotStartPutsTheSlotAndTheMibOnThePortList)
{
    build(fdd_cell(""));
    NrCell *c = nr_cell(0);
    RfPort *port = c->cell_common.rf_port;
    const int latency = port->latency;
    ASSERT_GT(latency, 0);
    int mibs = 0, slots = 0;
    int first_sfn = -1, first_slot = -1;
    for (int s = 0; s < 200; s++) {
        const int ul = 5 * 10 + s; // UL slot of frame 5 onwards (mu 0)
        nr_cell_slot_event(c, (ul / 10) % 1024, ul % 10, (int64_t)s * 15360);
        nr_cell_slot_start(c);
        EnbDlPortList *h = port->dl_list;
        ASSERT_NE(h, nullptr);
        port->dl_list = nullptr;
        if (s == 0) {
            first_sfn = c->dl_sfn;
            first_slot = c->dl_slot;
            EXPECT_EQ(first_sfn * 10 + first_slot, ul + latency - 1);
        }
        EXPECT_EQ(h->tx_ts, port->first_rx_time + (int64_t)s * 15360 + port->tx_sample_offset +
                                    c->cell_common.enb->tx_time_offset);
        ASSERT_FALSE(list_empty(&h->nr));
        // The node's descriptor.
        struct Node {
            ListHead link;
            NrMod *mod;
            int32_t sfn, subframe, slot;
            NrSlotDesc desc;
        };
        const Node *n = reinterpret_cast<const Node *>(h->nr.next);
        EXPECT_EQ(n->mod, c->mod);
        EXPECT_EQ(n->desc.n_active_symb, 14);
        const bool due = s == 0 || (c->dl_slot == 0 && c->dl_sfn % 8 == 0);
        EXPECT_EQ(n->desc.mib_present, due ? 1 : 0) << c->dl_sfn << "." << (int)c->dl_slot;
        if (n->desc.mib_present) {
            mibs++;
            uint8_t want[4];
            nr_cell_mib_entry(c, 0, c->dl_sfn, want);
            EXPECT_EQ(memcmp(n->desc.mib, want, 4), 0);
            EXPECT_EQ(n->desc.mib[0], 1); // k_SSB 31 of a non-standalone cell
        }
        slots++;
        nr_dl_port_desc_free(&h->nr);
        tvk_free(h);
        nr_prepare_dl_tx(c);
    }
    EXPECT_EQ(slots, 200);
    EXPECT_EQ(c->dl_slots, 200);
    EXPECT_GE(mibs, 3); // the first slot and two frames multiple of 8 in 20
    EXPECT_EQ(c->mib_builds, mibs);
    EXPECT_EQ(c->dl_sfn, (first_sfn + 20) % 1024);
    EXPECT_EQ(c->dl_slot, first_slot);
}

// A cell timed by a donor: the slot start takes the first DL symbol and
// the symbol count of a transmission-window entry in force (also a silent
// slot), and the carrier's own values elsewhere, every two frames.
TEST_F(NrSsb, SlotStartFollowsTheTransmissionWindow)
{
    build(fdd_cell(""));
    NrCell *c = nr_cell(0);
    RfPort *port = c->cell_common.rf_port;
    ASSERT_EQ(c->mu, 0);
    NrTxWindow *t = tvk_new_array<NrTxWindow>(20);
    ASSERT_NE(t, nullptr);
    memset(t, 0, sizeof(NrTxWindow) * 20);
    t[3] = NrTxWindow{0x3C, 0, 7};  // own SSB before the donor's
    t[11] = NrTxWindow{0x3C, 0, 0}; // silent under the donor's SSB
    t[12] = NrTxWindow{0, 5, 5};    // not in force
    nr_cell_set_tx_window(c, t);
    struct Node {
        ListHead link;
        NrMod *mod;
        int32_t sfn, subframe, slot;
        NrSlotDesc desc;
    };
    int seen_window = 0, seen_silent = 0;
    for (int s = 0; s < 60; s++) {
        nr_cell_slot_event(c, (50 + s) / 10 % 1024, (50 + s) % 10, (int64_t)s * 15360);
        nr_cell_slot_start(c);
        EnbDlPortList *h = port->dl_list;
        ASSERT_NE(h, nullptr);
        port->dl_list = nullptr;
        ASSERT_FALSE(list_empty(&h->nr));
        const Node *n = reinterpret_cast<const Node *>(h->nr.next);
        const int in_two = (int)(c->cur_slot % 20);
        SCOPED_TRACE(in_two);
        if (in_two == 3) {
            EXPECT_EQ(n->desc.start_active_symb, 0);
            EXPECT_EQ(n->desc.n_active_symb, 7);
            seen_window++;
        } else if (in_two == 11) {
            EXPECT_EQ(n->desc.n_active_symb, 0);
            seen_silent++;
        } else {
            EXPECT_EQ(n->desc.start_active_symb, 0);
            EXPECT_EQ(n->desc.n_active_symb, 14);
        }
        nr_dl_port_desc_free(&h->nr);
        tvk_free(h);
        nr_prepare_dl_tx(c);
    }
    EXPECT_EQ(seen_window, 3);
    EXPECT_EQ(seen_silent, 3);
    nr_cell_set_tx_window(c, nullptr);
}

// What the MIB hook saw, and the bytes it gives back (empty: none).
struct MibHookSeen {
    std::vector<int> ids, channels, cells, lens;
    std::vector<std::vector<uint8_t>> in;
    std::vector<uint8_t> reply;
} g_mib_hook;

int
mib_hook_modify(TvkHookCtx *, TvkHookPoint *pt)
{
    g_mib_hook.ids.push_back(pt->id);
    g_mib_hook.channels.push_back(pt->info[4]);
    g_mib_hook.cells.push_back(pt->info[6] | pt->info[7] << 8);
    g_mib_hook.lens.push_back(pt->data_len);
    g_mib_hook.in.emplace_back(pt->data, pt->data + pt->data_len);
    if (g_mib_hook.reply.empty())
        return 0;
    if (pt->copy(pt, (int)g_mib_hook.reply.size()) < 0)
        return -1;
    memcpy(pt->data, g_mib_hook.reply.data(), g_mib_hook.reply.size());
    return 0;
}

// The MIB on its way out: the RRC log shows every MIB after the first one
// when the log's "mib" option is on; the data hook's modify hook sees the 3
// bytes of position 0 (NR RRC point, channel 0) and may replace them with 3
// bytes; a replacement of another length is refused with an error line.
TEST_F(NrSsb, MibGoesToTheLogAndTheDataHook)
{
    build(fdd_cell(""));
    NrCell *c = nr_cell(0);
    RfPort *port = c->cell_common.rf_port;
    ASSERT_EQ(enb, c->cell_common.enb);
    struct Case {
        std::vector<uint8_t> reply;
        bool taken;
    } cases[] = {{{}, false}, {{0x12, 0x34, 0x56}, true}, {{0xAB, 0xCD}, false}};
    int k = 0;
    int64_t t_slot = 0; // slots announced so far: the receiver's time only grows
    for (const Case &cs : cases) {
        SCOPED_TRACE(k);
        const std::string path =
                "/tmp/norvex_nr_mib_" + std::to_string(getpid()) + "_" + std::to_string(k++);
        LogCtx *log = lte_log_new(0);
        ASSERT_NE(log, nullptr);
        lte_log_open_file(log, path.c_str());
        lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
        log->mib = 1;
        LogCtx *saved = c->cell_common.log;
        c->cell_common.log = log;
        g_mib_hook = {};
        g_mib_hook.reply = cs.reply;
        enb->data_hook = tvk_hook_ctx_new(nullptr);
        enb->data_hook->modify = mib_hook_modify;
        c->mib_sent = 0;
        c->time_init = 0;
        const int builds0 = c->mib_builds;
        int mibs = 0;
        for (int sl = 0; sl < 90; sl++, t_slot++) {
            const int ul = 50 + (int)t_slot;
            nr_cell_slot_event(c, (ul / 10) % 1024, ul % 10, t_slot * 15360);
            nr_cell_slot_start(c);
            EnbDlPortList *h = port->dl_list;
            ASSERT_NE(h, nullptr);
            port->dl_list = nullptr;
            struct Node {
                ListHead link;
                NrMod *mod;
                int32_t sfn, subframe, slot;
                NrSlotDesc desc;
            };
            const Node *n = reinterpret_cast<const Node *>(h->nr.next);
            if (n->desc.mib_present) {
                uint8_t want[4];
                nr_cell_mib_entry(c, 0, c->dl_sfn, want);
                ASSERT_EQ(g_mib_hook.in.size(), (size_t)mibs + 1);
                EXPECT_EQ(g_mib_hook.in[mibs], std::vector<uint8_t>(want + 1, want + 4));
                EXPECT_EQ(n->desc.mib[0], want[0]);
                const std::vector<uint8_t> got(n->desc.mib + 1, n->desc.mib + 4);
                EXPECT_EQ(got, cs.taken ? cs.reply : std::vector<uint8_t>(want + 1, want + 4));
                mibs++;
            }
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
            nr_prepare_dl_tx(c);
        }
        tvk_hook_ctx_free(enb->data_hook);
        enb->data_hook = nullptr;
        c->cell_common.log = saved;
        EXPECT_EQ(c->mib_builds - builds0, mibs);
        EXPECT_GE(mibs, 2);
        ASSERT_EQ(g_mib_hook.ids.size(), (size_t)mibs);
        for (int i = 0; i < mibs; i++) {
            EXPECT_EQ(g_mib_hook.ids[i], TVK_HOOK_NR_RRC);
            EXPECT_EQ(g_mib_hook.channels[i], 0); // BCCH-BCH
            EXPECT_EQ(g_mib_hook.cells[i], c->cell_common.cell_id);
            EXPECT_EQ(g_mib_hook.lens[i], 3);
        }
        lte_log_free(log);
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        unlink(path.c_str());
        const std::string t = ss.str();
        size_t logged = 0;
        for (size_t p = t.find("BCCH-BCH-NR: MIB"); p != std::string::npos;
             p = t.find("BCCH-BCH-NR: MIB", p + 1))
            logged++;
        // From the second build on (the first build of this run is not the
        // cell's first when an earlier case built one).
        EXPECT_EQ(logged, (size_t)(builds0 > 0 ? mibs : mibs - 1)) << t;
        const bool refused = !cs.reply.empty() && !cs.taken;
        EXPECT_EQ(t.find("hook: MIB of 2 bytes refused") != std::string::npos, refused) << t;
    }
}

// A DL slot whose transmit time the receiver has already passed is not
// sent; the MIB it was due to carry goes with the next slot sent, and the
// slot node carries the slot's own time for the modulator.
TEST_F(NrSsb, LateSlotIsNotSentAndHandsOnItsMib)
{
    build(fdd_cell(""));
    NrCell *c = nr_cell(0);
    RfPort *port = c->cell_common.rf_port;
    struct Node {
        ListHead link;
        NrMod *mod;
        int32_t sfn, subframe, slot;
        NrSlotDesc desc;
    };
    auto step = [&](int s, int64_t latest) -> const Node * {
        nr_cell_slot_event(c, 5 + s / 10, s % 10, (int64_t)s * 15360);
        c->rx_pos_latest = latest;
        nr_cell_slot_start(c);
        EnbDlPortList *h = port->dl_list;
        port->dl_list = nullptr;
        static Node copy;
        const Node *out = nullptr;
        if (h && !list_empty(&h->nr)) {
            copy = *reinterpret_cast<const Node *>(h->nr.next);
            out = &copy;
        }
        if (h) {
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
        nr_prepare_dl_tx(c);
        return out;
    };
    // The first slot is late: nothing on the list, its MIB still due.
    const Node *n = step(0, (int64_t)port->tx_sample_offset + 15360);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(c->dl_slots_late, 1);
    EXPECT_EQ(c->mib_builds, 0);
    // The next one is in time and carries it, with its own time.
    const int sfn = c->dl_sfn, slot = c->dl_slot;
    n = step(1, 15360);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->desc.mib_present, 1);
    EXPECT_EQ(n->sfn, sfn);
    EXPECT_EQ(n->subframe * 1 + n->slot, slot); // mu 0: one slot per subframe
    EXPECT_EQ(c->mib_builds, 1);
    n = step(2, 2 * 15360);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->desc.mib_present, 0);
}

// A radio power change (host event kind 0): a cell without SIB1 takes the
// SS/PBCH block power of the radio's absolute TX power at once (TS 38.213
// 4.1: the EPRE of one SSB subcarrier), a manual power stays, a standalone
// cell's power changes at the SI modification boundary it triggers.
class NrSsbPower : public NrSsb
{
  protected:
    void power_event(float dbm)
    {
        const NrCell *c = nr_cell(0);
        ASSERT_EQ(trx_set_abs_tx_power(trx, c->cell_common.rf_port->first_dl_channel, dbm), 0);
        TrxHostEvent ev = {};
        ev.kind = TRX_EVENT_TX_GAIN;
        enb_trx_event(enb, &ev);
    }
    // dBm per subcarrier of the cell's SSB: the radio's full-scale power, the
    // cell's amplitude, spread over the stream's active subcarriers.
    static int expected(const NrCell *c, double dbm)
    {
        int n = lte_output_get_min_symbols(c->cell_common.rf_port->output);
        n = n < 12 ? 12 : n;
        const long v = lround(dbm + 20 * log10(c->mod->config.gain) - 10 * log10((double)n));
        return (int)(v < -60 ? -60 : v > 50 ? 50 : v);
    }
};

TEST_F(NrSsbPower, CellWithoutSib1FollowsTheRadioAtOnce)
{
    build(fdd_cell("cell_gain: -6,"));
    NrCell *c = nr_cell(0);
    ASSERT_FALSE(c->sa);
    for (float dbm : {20.0f, 43.0f, -30.0f}) {
        power_event(dbm);
        EXPECT_EQ(c->ss_pbch_block_power, expected(c, dbm)) << dbm;
    }
    EXPECT_EQ(c->si_mod_pending, 0);
}

TEST_F(NrSsbPower, ManualPowerStays)
{
    build(fdd_cell("manual_ref_signal_power: true, ss_pbch_block_power: -7,"));
    NrCell *c = nr_cell(0);
    power_event(30.0f);
    EXPECT_EQ(c->ss_pbch_block_power, -7);
}

TEST_F(NrSsbPower, StandaloneCellChangesAtTheModificationBoundary)
{
    build(sa_cell());
    NrCell *c = nr_cell(0);
    ASSERT_TRUE(c->sa);
    ASSERT_TRUE(c->sib_enable);
    const int before = c->ss_pbch_block_power;
    power_event(40.0f);
    ASSERT_EQ(c->si_mod_pending, 1);
    EXPECT_EQ(c->ssb_power_changed, 1);
    EXPECT_EQ(c->ss_pbch_block_power, before); // SIB1 keeps it until the boundary
    // A second change before the boundary keeps the same boundary.
    const uint32_t b2 = c->si_mod_b2;
    power_event(41.0f);
    EXPECT_EQ(c->si_mod_b2, b2);
    // The frame before the boundary, then the boundary.
    c->time_init = 1;
    c->hfn = (uint16_t)(b2 / 1024);
    c->dl_sfn = (uint16_t)(b2 % 1024);
    c->dl_slot = 0;
    if (c->dl_sfn > 0) {
        c->dl_sfn--;
        nr_upd_sib_config(c);
        EXPECT_EQ(c->si_mod_pending, 1);
        c->dl_sfn++;
    }
    nr_upd_sib_config(c);
    EXPECT_EQ(c->si_mod_pending, 0);
    EXPECT_EQ(c->ssb_power_changed, 0);
    EXPECT_EQ(c->ss_pbch_block_power, expected(c, 41.0));
}

} // namespace
