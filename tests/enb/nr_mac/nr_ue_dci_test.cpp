// Packing of the UE DCIs (formats 0_0, 0_1, 1_0 with C-RNTI / TC-RNTI, 1_1)
// against the field orders of TS 38.212 7.3.1.1.1, 7.3.1.1.2, 7.3.1.2.1 and
// 7.3.1.2.2 written out here, and the counter DAI of the HARQ-ACK frames.
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_pdcch.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// The same width and value go into the expected bit string and into the allocation given to the
// encoder, so a field packed in another place or order shows up as a differing string.
struct Field {
    int f; ///< NR_DCI_F_*, or -1 for the format identifier
    int width;
    // Has to fit in width bits, because bits_of_value drops higher bits without notice.
    uint32_t value;
};

// The payload as a string of '0' / '1', MSB first.
std::string
bits_of(const uint8_t *p, int n)
{
    std::string s;
    // Bit i lies in byte i / 8 at shift 7 - i mod 8: bit 10 is read from byte 1 with shift 5.
    for (int i = 0; i < n; i++)
        s += ((p[i >> 3] >> (7 - (i & 7))) & 1) ? '1' : '0';
    return s;
}

std::string
bits_of_value(uint32_t v, int w)
{
    std::string s;
    // Counts down from bit w - 1, so leading zeros are kept: 9 in 4 bits gives 1001. A width of 0
    // gives an empty string.
    for (int i = w - 1; i >= 0; i--)
        s += ((v >> i) & 1) ? '1' : '0';
    return s;
}

// One DCI to pack. The size may exceed the sum of the field widths, and the rest is expected as
// zeros: the plain 0_0 has 33 field bits in a size of 40, hence 7 zeros, while 1_0 fills its 39
// bits exactly.
struct Case {
    const char *name;
    int format;
    int size;
    std::vector<Field> fields; ///< in the standard's order
    bool sul_last;             ///< 0_0: the UL/SUL indicator is the last bit
};

TEST(NrUeDci, FieldOrderOfEachFormat)
{
    const std::vector<Case> cases = {
            {"0_0",
             NR_DCI_FMT_0_0,
             40,
             {{-1, 1, 0},
              {NR_DCI_F_FREQ, 13, 0x1abc},
              {NR_DCI_F_TDRA, 4, 9},
              {NR_DCI_F_FREQ_HOP, 1, 1},
              {NR_DCI_F_MCS, 5, 27},
              {NR_DCI_F_NDI, 1, 1},
              {NR_DCI_F_RV, 2, 2},
              {NR_DCI_F_HARQ, 4, 13},
              {NR_DCI_F_TPC, 2, 3}},
             false},
            {"0_0 with SUL",
             NR_DCI_FMT_0_0,
             41,
             {{-1, 1, 0},
              {NR_DCI_F_FREQ, 11, 0x5a5},
              {NR_DCI_F_TDRA, 4, 1},
              {NR_DCI_F_FREQ_HOP, 1, 0},
              {NR_DCI_F_MCS, 5, 3},
              {NR_DCI_F_NDI, 1, 0},
              {NR_DCI_F_RV, 2, 1},
              {NR_DCI_F_HARQ, 4, 2},
              {NR_DCI_F_TPC, 2, 1},
              {NR_DCI_F_UL_SUL, 1, 1}},
             true},
            {"0_1",
             NR_DCI_FMT_0_1,
             60,
             {{-1, 1, 0},
              {NR_DCI_F_UL_SUL, 1, 1},
              {NR_DCI_F_BWP, 2, 2},
              {NR_DCI_F_FREQ, 12, 0x9c3},
              {NR_DCI_F_TDRA, 3, 5},
              {NR_DCI_F_FREQ_HOP, 1, 1},
              {NR_DCI_F_MCS, 5, 17},
              {NR_DCI_F_NDI, 1, 1},
              {NR_DCI_F_RV, 2, 3},
              {NR_DCI_F_HARQ, 5, 29},
              {NR_DCI_F_DAI, 2, 2},
              {NR_DCI_F_TPC, 2, 0},
              {NR_DCI_F_SRI, 2, 1},
              {NR_DCI_F_PRECODING, 4, 10},
              {NR_DCI_F_ANT_PORTS, 3, 6},
              {NR_DCI_F_SRS_REQ, 3, 5},
              {NR_DCI_F_CSI_REQ, 2, 3},
              {NR_DCI_F_PTRS_DMRS, 2, 1},
              {NR_DCI_F_BETA_OFFSET, 2, 2},
              {NR_DCI_F_DMRS_INIT, 1, 1},
              {NR_DCI_F_ULSCH_IND, 1, 1}},
             false},
            {"1_0 C-RNTI",
             NR_DCI_FMT_1_0,
             39,
             {{-1, 1, 1},
              {NR_DCI_F_FREQ, 11, 0x3ff},
              {NR_DCI_F_TDRA, 4, 2},
              {NR_DCI_F_VRB_PRB, 1, 0},
              {NR_DCI_F_MCS, 5, 9},
              {NR_DCI_F_NDI, 1, 1},
              {NR_DCI_F_RV, 2, 0},
              {NR_DCI_F_HARQ, 4, 7},
              {NR_DCI_F_DAI, 2, 1},
              {NR_DCI_F_TPC, 2, 1},
              {NR_DCI_F_PUCCH_RSC, 3, 5},
              {NR_DCI_F_HARQ_TIMING, 3, 6}},
             false},
            {"1_1 two TBs",
             NR_DCI_FMT_1_1,
             70,
             {{-1, 1, 1},
              {NR_DCI_F_BWP, 1, 1},
              {NR_DCI_F_FREQ, 13, 0x1555},
              {NR_DCI_F_TDRA, 2, 3},
              {NR_DCI_F_VRB_PRB, 1, 1},
              {NR_DCI_F_PRB_BUNDLING, 1, 1},
              {NR_DCI_F_RATE_MATCH, 2, 2},
              {NR_DCI_F_ZP_CSI_RS, 1, 1},
              {NR_DCI_F_MCS, 5, 20},
              {NR_DCI_F_NDI, 1, 0},
              {NR_DCI_F_RV, 2, 2},
              {NR_DCI_F_MCS2, 5, 11},
              {NR_DCI_F_NDI2, 1, 1},
              {NR_DCI_F_RV2, 2, 3},
              {NR_DCI_F_HARQ, 4, 9},
              {NR_DCI_F_DAI, 4, 0xb},
              {NR_DCI_F_TPC, 2, 2},
              {NR_DCI_F_PUCCH_RSC, 3, 4},
              {NR_DCI_F_HARQ_TIMING, 3, 2},
              {NR_DCI_F_ANT_PORTS, 4, 11},
              {NR_DCI_F_SRS_REQ, 2, 1},
              {NR_DCI_F_DMRS_INIT, 1, 1}},
             false},
    };
    for (const Case &c : cases) {
        NrPdcchAlloc a;
        // Fields that a case does not list keep width 0 and are expected to take no bits in the
        // payload.
        memset(&a, 0, sizeof(a));
        a.format = (uint8_t)c.format;
        a.rnti_kind = NR_DCI_RNTI_C;
        a.dci_size = (uint8_t)c.size;
        std::string want;
        for (const Field &f : c.fields) {
            // This bit is kept out of the running string, since its place follows from the DCI
            // size and not from the fields before it. With size 41 the other fields give 31 bits,
            // zeros fill up to 40, and the indicator is the 41st bit.
            if (c.sul_last && f.f == NR_DCI_F_UL_SUL) {
                a.width[f.f] = (uint8_t)f.width;
                a.value[f.f] = f.value;
                continue;
            }
            want += bits_of_value(f.value, f.width);
            // The format identifier has no entry in the arrays, as its index would be -1. The
            // encoder has to derive that bit from the format: 0 for the UL formats, 1 for the DL
            // ones.
            if (f.f >= 0) {
                a.width[f.f] = (uint8_t)f.width;
                a.value[f.f] = f.value;
            }
        }
        // Zero padding up to the DCI size; 0_0 ends with its UL/SUL bit.
        want.resize(c.size - (c.sul_last ? 1 : 0), '0');
        if (c.sul_last)
            want += '1';
        // Not initialised, so the check beyond the DCI size passes reliably only if the encoder
        // also writes the bytes after the last used one. Reading NR_DCI_MAX_BITS bits back needs
        // that constant to be a multiple of 8.
        uint8_t payload[NR_DCI_MAX_BITS / 8];
        const int n = nr_encode_dci(payload, &a);
        EXPECT_GT(n, 0) << c.name;
        EXPECT_EQ(bits_of(payload, c.size), want) << c.name;
        // Nothing beyond the DCI size.
        EXPECT_EQ(bits_of(payload, NR_DCI_MAX_BITS).substr(c.size),
                  std::string(NR_DCI_MAX_BITS - c.size, '0'))
                << c.name;
    }
}

TEST(NrUeDci, PdcchOrderHasAllOnesFrequencyField)
{
    NrPdcchAlloc a;
    memset(&a, 0, sizeof(a));
    a.format = NR_DCI_FMT_1_0;
    a.rnti_kind = NR_DCI_RNTI_PDCCH_ORDER;
    a.dci_size = 39;
    // The value stays 0 from the memset while eleven ones are expected, so the ones have to come
    // from the encoder, which learns of the PDCCH order through rnti_kind.
    a.width[NR_DCI_F_FREQ] = 11;
    a.width[NR_DCI_F_RA_PREAMBLE] = 6;
    a.value[NR_DCI_F_RA_PREAMBLE] = 0x2a;
    a.width[NR_DCI_F_UL_SUL] = 1;
    a.width[NR_DCI_F_SSB_INDEX] = 6;
    a.value[NR_DCI_F_SSB_INDEX] = 3;
    a.width[NR_DCI_F_PRACH_MASK] = 4;
    a.value[NR_DCI_F_PRACH_MASK] = 9;
    uint8_t payload[NR_DCI_MAX_BITS / 8];
    ASSERT_GT(nr_encode_dci(payload, &a), 0);
    // Identifier, frequency ones, preamble 0x2a, UL/SUL 0, SSB index 3 and PRACH mask 9 make 29
    // bits; 10 zeros follow up to the size of 39.
    std::string want = "1" + std::string(11, '1') + "101010" + "0" + "000011" + "1001";
    want.resize(39, '0');
    EXPECT_EQ(bits_of(payload, 39), want);
}

// The counter DAI: PDSCHs of the earlier occasions, then the serving cells
// up to this one in the DCI's occasion.
TEST(NrUeDci, PdschCountUpToAnOccasion)
{
    NrAnSlotFrame f;
    memset(&f, 0, sizeof(f));
    // -1 stands for a serving cell without a PDSCH in the occasion. Setting each byte to 0xff
    // gives -1 for a signed element of any width.
    for (NrAnOccasion &o : f.occ)
        memset(o.dl_harq, -1, sizeof(o.dl_harq));
    f.pdcch_mon_count = 3;
    // Has to match the number of dl_harq entries filled in below, here cells 0 and 2, since
    // nothing in the test derives one from the other.
    f.occ[0].n_pdsch = 2;
    f.occ[0].dl_harq[0] = 1;
    f.occ[0].dl_harq[2] = 4;
    f.occ[1].n_pdsch = 1;
    f.occ[1].dl_harq[0] = 2;
    f.occ[2].n_pdsch = 2;
    f.occ[2].dl_harq[1] = 3;
    f.occ[2].dl_harq[3] = 5;
    EXPECT_EQ(nr_ue_get_pdsch_count_up_to_anpmo(&f, 0, 0), 1);
    // Cell 1 has no PDSCH in occasion 0 and is passed over, so cell 2 gives 2 and not 3.
    EXPECT_EQ(nr_ue_get_pdsch_count_up_to_anpmo(&f, 0, 2), 2);
    EXPECT_EQ(nr_ue_get_pdsch_count_up_to_anpmo(&f, 1, 0), 3);
    EXPECT_EQ(nr_ue_get_pdsch_count_up_to_anpmo(&f, 2, 1), 4);
    // The earlier occasions give 2 + 1, and cells 1 and 3 of this one add 2.
    EXPECT_EQ(nr_ue_get_pdsch_count_up_to_anpmo(&f, 2, 3), 5);
    // The counter DAI is that count - 1 mod 4: the fifth PDSCH carries 0.
    EXPECT_EQ((nr_ue_get_pdsch_count_up_to_anpmo(&f, 2, 3) - 1) & 3, 0);
}

} // namespace
