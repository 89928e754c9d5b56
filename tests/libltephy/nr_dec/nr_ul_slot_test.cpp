// NR uplink receiver: the slot cycle driven by a real receive stream (slot
// events, frame numbering, commands between slots, work hand-over and the
// slot completion events) and the symbol sequencing driven directly.
#include "../../../libltephy/src/nr_dec/nr_dec_internal.h"
#include "nr_demod_fixture.h"
#include "test_util.h"

#include "libcutils/alloc.h"
#include "libltephy/nr_harq.h"

#include <math.h>
#include <pthread.h>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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
    // The PUSCH whose symbols all arrived: received, but its record (no RB,
    // no layer) is refused by the PUSCH preparation, so nothing is measured.
    EXPECT_EQ(pusch[1].not_received, 0);
    EXPECT_EQ(pusch[1].cw[0].dec_status, 9);
    EXPECT_EQ(pusch[1].snr_db, -200.0f);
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

// ---------------------------------------------------------------------------
// Slot positions against an independent walk of the NR frame
// ---------------------------------------------------------------------------

namespace
{
const char *k_walk = R"(
import sys
mu, a, radio, n = (int(v) for v in sys.argv[1:5])
fs = a * 1920000
c = a >> mu
pos = 0
out = []
for s in range(n + 1):
    k0 = (s % (1 << mu)) * 14
    for l in range(14):
        k = k0 + l
        pos += 137 * c + (a if k in (0, 7 << mu) else 0)
    # The event of slot s + 1 carries the start of that slot, at the radio rate.
    out.append((pos * radio + fs // 2) // fs)
print("\n".join(str(v) for v in out[:n]))
)";
}

TEST(NrUlSlot, SlotPositionsFollowTheFrameWalk)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 not found");
    struct Case {
        int mu, a, radio, n;
    } cases[] = {{1, 2, 5760000, 10000}, {0, 1, 1920000, 2000}, {2, 4, 6144000, 3000}};
    for (const Case &c : cases) {
        char script[] = "/tmp/nr_walk_XXXXXX";
        int fd = mkstemp(script);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, k_walk, strlen(k_walk)), (ssize_t)strlen(k_walk));
        close(fd);
        std::ostringstream cmd;
        cmd << "/usr/bin/python3 " << script << " " << c.mu << " " << c.a << " " << c.radio << " "
            << c.n;
        FILE *p = popen(cmd.str().c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::vector<int64_t> want;
        long long v;
        while (fscanf(p, "%lld", &v) == 1)
            want.push_back(v);
        pclose(p);
        unlink(script);
        ASSERT_EQ(want.size(), (size_t)c.n);

        Rx r(c.a, c.mu, 1, 4, c.radio);
        ASSERT_TRUE(r.create());
        // Radio samples for n slots and one more.
        const int64_t radio_slot = (int64_t)c.radio / 1000 >> c.mu;
        r.push((int)((c.n + 1) * radio_slot), nullptr, 4096);
        auto s = r.of_kind(NR_DEMOD_EV_SLOT);
        ASSERT_GE(s.size(), (size_t)c.n - 1) << c.mu;
        int bad = 0;
        for (size_t i = 0; i < s.size() && i < want.size(); i++) {
            if (s[i].e.slot.pos != want[i] && bad++ < 5)
                ADD_FAILURE() << "mu " << c.mu << " slot " << i << ": " << s[i].e.slot.pos
                              << " != " << want[i];
            // Numbering: event i announces absolute slot i + 1.
            const int64_t abs = (int64_t)i + 1;
            const int per_frame = 10 << c.mu;
            if (s[i].e.slot.frame != (abs / per_frame) % 1024 ||
                s[i].e.slot.slot != abs % per_frame) {
                if (bad++ < 5)
                    ADD_FAILURE() << "slot numbering at " << i;
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

TEST(NrUlSlot, OwnerCallbackRunsOnTheReceiveThread)
{
    // Without a pool the stream runs its slots in the thread that pushes the
    // samples; every event reaches the owner there, and a handler that hands
    // nothing in leaves each slot idle with one event per slot.
    Rx r(2, 1, 1, 8);
    ASSERT_TRUE(r.create());
    const pthread_t self = pthread_self();
    int other = 0, calls = 0;
    r.on_slot = [&](const NrDemodEvent &) {
        calls++;
        if (!pthread_equal(pthread_self(), self))
            other++;
    };
    r.push(slot_samples(2, 1) * 8);
    EXPECT_EQ(other, 0);
    EXPECT_GE(calls, 7);
    auto s = r.of_kind(NR_DEMOD_EV_SLOT);
    for (size_t i = 0; i < s.size(); i++)
        EXPECT_EQ(s[i].e.slot.pos, (int64_t)(i + 1) * slot_samples(2, 1));
    for (const Ev &x : r.of_kind(NR_DEMOD_EV_PUSCH))
        EXPECT_TRUE(x.st.released);
}
