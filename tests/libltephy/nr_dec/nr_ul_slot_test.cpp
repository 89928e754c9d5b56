// NR uplink receiver: the slot cycle driven by a real receive stream (slot
// events, frame numbering, commands between slots, work hand-over and the
// slot completion events) and the symbol sequencing driven directly.
#include "../../../libltephy/src/nr_dec/nr_dec_internal.h"
#include "libcutils/alloc.h"
#include "libltephy/nr_harq.h"
#include "nr_demod_fixture.h"

#include <math.h>
#include <string.h>

using nrdec_test::Ev;
using nrdec_test::Rx;

namespace
{
// Samples of one slot at rate multiple a and numerology mu.
int
slot_samples(int a, int mu)
{
    return a * 1920 >> mu;
}
} // namespace

TEST(NrUlSlot, SlotEventsNumberEverySlotAndWrapTheFrame)
{
    Rx r(2, 1, 1, 8);
    ASSERT_TRUE(r.create());
    nr_demod_set_pos(r.d, 1023, 9, 0);
    r.push(slot_samples(2, 1) * 6);
    auto s = r.of_kind(NR_DEMOD_EV_SLOT);
    ASSERT_GE(s.size(), 4u);
    // Slot (1023, 9, 0) is received first; the events announce the next ones.
    EXPECT_EQ(s[0].e.slot.frame, 1023);
    EXPECT_EQ(s[0].e.slot.slot, 19);
    EXPECT_EQ(s[1].e.slot.frame, 0);
    EXPECT_EQ(s[1].e.slot.slot, 0);
    EXPECT_EQ(s[2].e.slot.frame, 0);
    EXPECT_EQ(s[2].e.slot.slot, 1);
    for (size_t i = 0; i < s.size(); i++) {
        EXPECT_EQ(s[i].e.slot.slot_flag, NR_SLOT_NORMAL);
        EXPECT_EQ(s[i].e.slot.pos, (int64_t)(i + 1) * slot_samples(2, 1));
    }
}

TEST(NrUlSlot, IdleSlotReleasesItsSymbolsAndEmitsOnePuschEvent)
{
    Rx r(2, 1, 1, 8);
    ASSERT_TRUE(r.create());
    r.push(slot_samples(2, 1) * 4);
    auto s = r.of_kind(NR_DEMOD_EV_SLOT);
    auto p = r.of_kind(NR_DEMOD_EV_PUSCH);
    ASSERT_GE(p.size(), 3u);
    for (const Ev &x : p) {
        EXPECT_EQ(x.e.list.count, 0);
        EXPECT_TRUE(x.st.released);
    }
    EXPECT_TRUE(r.of_kind(NR_DEMOD_EV_PUCCH).empty());
    EXPECT_TRUE(r.of_kind(NR_DEMOD_EV_SRS).empty());
    // One kind 7 per slot, each slot after the first announced by kind 3.
    EXPECT_EQ(p.size(), s.size());
}

TEST(NrUlSlot, CommandsTakeEffectBetweenSlots)
{
    Rx r(2, 1, 1, 8);
    ASSERT_TRUE(r.create());
    int n = 0;
    r.on_slot = [&](const NrDemodEvent &) {
        switch (n++) {
        case 1: // two slots later: skipped, then the pattern again
            nr_demod_skip_next_slot(r.d);
            break;
        case 3: {
            uint16_t *p = tvk_new_array<uint16_t>(2);
            p[0] = 0x3FFF;
            p[1] = 0x3F80; // symbols 7..13
            nr_demod_set_ul_symbol_pattern(r.d, p, 2);
            break;
        }
        case 6:
            nr_demod_mute_ul(r.d, 1);
            break;
        case 8:
            nr_demod_mute_ul(r.d, 0);
            break;
        }
    };
    r.push(slot_samples(2, 1) * 12);
    auto s = r.of_kind(NR_DEMOD_EV_SLOT);
    ASSERT_GE(s.size(), 11u);
    // Event i announces absolute slot i + 1.
    const int flags[] = {0, 0, 2, 0, 0, 0, 0, 1, 1, 0, 0};
    // The pattern is indexed by the absolute slot: odd slots receive 7..13.
    const uint32_t masks[] = {0, 0, 0x3FFF, 0, 0x7F, 0, 0x7F, 0x3FFF, 0x3FFF, 0, 0};
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(s[(size_t)i].e.slot.slot_flag, flags[i]) << i;
        EXPECT_EQ(s[(size_t)i].st.missing_mask, masks[i]) << i;
    }
}

TEST(NrUlSlot, WorkHandedInReturnsAtTheSlotEnd)
{
    Rx r(2, 1, 1, 8);
    ASSERT_TRUE(r.create());
    uint16_t *pat = tvk_new_array<uint16_t>(1);
    pat[0] = 0x3F80; // symbols 0..6 are not received
    nr_demod_set_ul_symbol_pattern(r.d, pat, 1);
    NrHarqBuf *h = nr_harq_buf_new(0, 0);
    ASSERT_NE(h, nullptr);
    NrPuschDesc pusch[2];
    memset(pusch, 0, sizeof(pusch));
    uint8_t ack[2][3], csi[2][5];
    memset(ack, 7, sizeof(ack));
    memset(csi, 7, sizeof(csi));
    for (int i = 0; i < 2; i++) {
        pusch[i].n_codeword = 1;
        pusch[i].cw[0].tb_len = 100;
        pusch[i].cw[0].harq_buf = h;
        pusch[i].cw[0].harq_clear = 1;
        pusch[i].cw[0].dec_status = 9;
        pusch[i].n_ack_bits = 3;
        pusch[i].ack_bits = ack[i];
        pusch[i].n_csi_part1_bits = 5;
        pusch[i].csi_part1_bits = csi[i];
        pusch[i].n_csi_part2_bits = 11;
        pusch[i].capture = 1;
        pusch[i].snr_db = 5.0f;
    }
    pusch[0].start_symb = 4; // touches the missing symbols 4..6
    pusch[0].n_symb = 6;
    pusch[1].start_symb = 7; // all received
    pusch[1].n_symb = 7;
    NrPucchRx pucch[3];
    memset(pucch, 0, sizeof(pucch));
    NrSrsRx srs[1];
    memset(srs, 0, sizeof(srs));
    int n = 0;
    r.on_slot = [&](const NrDemodEvent &) {
        if (n++ == 1) {
            nr_demod_psch_start(r.d, pusch, 2);
            nr_demod_pucch_start(r.d, pucch, 3);
            nr_demod_srs_start(r.d, srs, 1);
        }
    };
    r.push(slot_samples(2, 1) * 5);
    auto p = r.of_kind(NR_DEMOD_EV_PUSCH);
    auto c = r.of_kind(NR_DEMOD_EV_PUCCH);
    auto s = r.of_kind(NR_DEMOD_EV_SRS);
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(c[0].e.list.list, pucch);
    EXPECT_EQ(c[0].e.list.count, 3);
    EXPECT_EQ(s[0].e.list.list, srs);
    EXPECT_EQ(s[0].e.list.count, 1);
    int with = 0;
    for (const Ev &x : p) {
        if (x.e.list.count == 0)
            continue;
        with++;
        EXPECT_EQ(x.e.list.list, pusch);
        EXPECT_EQ(x.e.list.count, 2);
        EXPECT_FALSE(x.st.released);
    }
    EXPECT_EQ(with, 1);
    // The counts are back to 0 after every slot end.
    for (const Ev &x : r.ev) {
        if (x.e.kind == NR_DEMOD_EV_SLOT) {
            EXPECT_EQ(x.st.psch_count + x.st.pucch_count + x.st.srs_count, 0);
        }
    }
    // Not received: the PUSCH over a missing symbol.
    EXPECT_EQ(pusch[0].not_received, 1);
    EXPECT_EQ(pusch[0].cw[0].dec_status, 0);
    EXPECT_EQ(pusch[0].snr_db, -200.0f);
    EXPECT_EQ(pusch[0].evm_db, -200.0f);
    EXPECT_EQ(pusch[0].signal_db, -200.0f);
    EXPECT_EQ(pusch[0].n_csi_part2_bits, 0);
    EXPECT_EQ(pusch[0].dmrs_decim_out, 1);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(ack[0][k], 2);
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(csi[0][k], 2);
    // Untouched: the PUSCH whose symbols all arrived.
    EXPECT_EQ(pusch[1].not_received, 0);
    EXPECT_EQ(pusch[1].cw[0].dec_status, 9);
    EXPECT_EQ(pusch[1].snr_db, 5.0f);
    EXPECT_EQ(pusch[1].n_csi_part2_bits, 11);
    EXPECT_EQ(ack[1][0], 7);
    EXPECT_EQ(csi[1][4], 7);
    nr_harq_buf_unref(h);
}

TEST(NrUlSlot, NoiseLevelFromTheGuardBands)
{
    // A tone on one guard subcarrier below the carrier: its energy over the
    // 168 guard subcarriers of the slot gives the noise level.
    const int a = 2, mu = 1, n_rb = 6, fft_len = 128;
    Rx r(a, mu, 1, n_rb);
    ASSERT_TRUE(r.create());
    const int k = -n_rb * 6 - 5; // in c - 9 .. c - 4
    const int n = slot_samples(a, mu) * 4;
    std::vector<std::vector<CFloat>> x(1, std::vector<CFloat>((size_t)n));
    for (int i = 0; i < n; i++) {
        double ph = 2 * M_PI * k * (double)i / fft_len;
        x[0][(size_t)i] = {(float)cos(ph), (float)sin(ph)};
    }
    // PUCCH work keeps the symbols (an idle slot releases them all).
    NrPucchRx pucch[1]{};
    r.on_slot = [&](const NrDemodEvent &) { nr_demod_pucch_start(r.d, pucch, 1); };
    r.push(n, &x);
    auto s = r.of_kind(NR_DEMOD_EV_PUSCH);
    ASSERT_GE(s.size(), 2u);
    // Every symbol gives |X_k|^2 = fft_len^2, scaled by 1 / fft_len^2: 14 / 168.
    const double expect = 10 * log10(14.0 / 168.0);
    EXPECT_NEAR(s[1].st.noise_db, expect, 0.05);
}

// ---------------------------------------------------------------------------
// Symbol sequencing, driven through the receiver's operations
// ---------------------------------------------------------------------------

TEST(NrUlSlot, OutOfOrderSymbolsWaitForTheGap)
{
    Rx r(2, 1, 1, 8);
    ASSERT_TRUE(r.create());
    NrDemod *d = r.d;
    std::vector<CFloat> buf((size_t)128);
    nr_demod_slot_start(d, 0, nullptr, 128);
    EXPECT_EQ(d->last_done, -1);
    nr_demod_symbol_done(d, buf.data(), 128, 0);
    nr_demod_symbol_done(d, buf.data(), 128, 1);
    EXPECT_EQ(d->last_done, 1);
    nr_demod_symbol_done(d, buf.data(), 128, 3);
    EXPECT_EQ(d->last_done, 1);
    nr_demod_symbol_done(d, nullptr, 128, 2); // lost: missing, the window moves on
    EXPECT_EQ(d->last_done, 3);
    EXPECT_EQ(d->missing_mask, 1u << 2);
    for (int l = 4; l < 14; l++)
        nr_demod_symbol_done(d, buf.data(), 128, l);
    EXPECT_EQ(d->last_done, 13);
}

TEST(NrUlSlot, MissingSymbolsByPatternAreSkippedInTheWindow)
{
    Rx r(2, 1, 1, 8);
    ASSERT_TRUE(r.create());
    NrDemod *d = r.d;
    std::vector<CFloat> buf((size_t)128);
    d->missing_mask = 0x0007; // symbols 0..2 not received
    nr_demod_slot_start(d, 0, nullptr, 128);
    nr_demod_symbol_done(d, buf.data(), 128, 4);
    EXPECT_EQ(d->last_done, -1);
    nr_demod_symbol_done(d, buf.data(), 128, 3);
    EXPECT_EQ(d->last_done, 4);
}

TEST(NrUlSlot, SymbolRotationsFollowTheReferenceFrequency)
{
    // Independent phase walk: every symbol advances the phase by ref_freq
    // times its length (prefix and FFT), the long prefix at symbols 0 and
    // 7 x 2^mu of each subframe.
    const int a = 4, mu = 1;
    Rx r(a, mu, 1, 8);
    r.cfg.ref_freq = 1234567;
    ASSERT_TRUE(r.create());
    const double fs = a * 1920000.0;
    double t = 0; // samples
    for (int slot = 0; slot < 4; slot++) {
        nr_demod_set_pos(r.d, 0, 0, slot % 2);
        nr_demod_slot_start(r.d, 0, nullptr, 256);
        for (int l = 0; l < 14; l++) {
            int k = 14 * (slot % 2) + l;
            t += (a >> mu) * 9 + (a >> mu) * 128 + ((k == 0 || k == 14) ? a : 0);
            double ph = 2 * M_PI * fmod(1234567.0 * t, fs) / fs;
            float re, im;
            nr_demod_get_symbol_rot(r.d, l, &re, &im);
            EXPECT_NEAR(re, cos(ph), 1e-5) << slot << " " << l;
            EXPECT_NEAR(im, sin(ph), 1e-5) << slot << " " << l;
        }
    }
}

TEST(NrUlSlotDeath, SecondHandOverInTheSameSlot)
{
    Rx r(2, 1, 1, 8);
    ASSERT_TRUE(r.create());
    NrPuschDesc p[1]{};
    NrPucchRx c[1]{};
    NrSrsRx s[1]{};
    nr_demod_psch_start(r.d, p, 1);
    nr_demod_pucch_start(r.d, c, 1);
    nr_demod_srs_start(r.d, s, 1);
    EXPECT_DEATH(nr_demod_psch_start(r.d, p, 1), "s->psch_count == 0");
    EXPECT_DEATH(nr_demod_pucch_start(r.d, c, 1), "s->pucch_count == 0");
    EXPECT_DEATH(nr_demod_srs_start(r.d, s, 1), "s->srs_count == 0");
    NrDemodDrain dr;
    nr_demod_end_slot(r.d, &dr);
    EXPECT_EQ(dr.psch, p);
    EXPECT_EQ(dr.psch_count, 1);
    EXPECT_EQ(dr.pucch, c);
    EXPECT_EQ(dr.srs_count, 1);
    EXPECT_EQ(dr.prach_count, 0);
}

TEST(NrUlSlotDeath, OccasionsWithoutDetector)
{
    Rx r(2, 1, 1, 8);
    ASSERT_TRUE(r.create());
    NrPrachOccasion o[1]{};
    EXPECT_DEATH(nr_demod_prach_start(r.d, o, 1, 0), "without PRACH detector");
}
