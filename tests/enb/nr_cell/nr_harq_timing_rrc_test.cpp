// The PDSCH and PUSCH time-domain allocation lists and dl-DataToUL-ACK of a
// cell built by the base station, written into a CellGroupConfig: they pass
// the constraint check and tshark (nr-rrc) decodes them to the cell's values.
#include "nr_cell_fixture.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

// Takes the HARQ timing tables of a built cell through a full RRC round trip. The test copies them
// into a CellGroupConfig, encodes it, wraps the bytes in an RRCReconfiguration on DL-DCCH and
// encodes that again. write_pcap() puts the result into a capture file, using put32() for the
// header words in host byte order, and tshark prints it as text. The text is then searched front
// to back for the values of the same tables, with sliv() giving both the written and the expected
// start and length codes.
void
put32(std::vector<uint8_t> &v, uint32_t x)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&x);
    v.insert(v.end(), b, b + 4);
}

// One exported-PDU frame for the dissector @p name.
void
write_pcap(const std::string &path, const char *name, const uint8_t *pdu, size_t len)
{
    std::vector<uint8_t> f, r;
    put32(f, 0xa1b2c3d4);
    // Version 2.4 as two 16-bit numbers, low byte first. This agrees with put32() on a
    // little-endian host, where the magic number tells the reader the byte order.
    f.insert(f.end(), {2, 0, 4, 0});
    put32(f, 0);
    put32(f, 0);
    put32(f, 262144);
    put32(f, 252);
    // Rounds the name up to a multiple of four: "nr-rrc.dl.dcch" has 14 characters and takes 16
    // bytes, the last two zero.
    const size_t n = strlen(name), padded = (n + 3) / 4 * 4;
    // Unlike the file header, the tag and its length are big-endian whatever the host is. The
    // length counts the padding.
    r.insert(r.end(), {0, 12, (uint8_t)(padded >> 8), (uint8_t)padded});
    r.insert(r.end(), name, name + n);
    r.resize(r.size() + padded - n, 0);
    // A zero tag with zero length ends the tag list; the bytes after it are the PDU itself.
    r.resize(r.size() + 4, 0);
    r.insert(r.end(), pdu, pdu + len);
    put32(f, 0);
    put32(f, 0);
    // Captured and original length are equal, so the frame does not count as cut short.
    put32(f, (uint32_t)r.size());
    put32(f, (uint32_t)r.size());
    f.insert(f.end(), r.begin(), r.end());
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when the function returns.
    std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
}

// Start and length indicator of TS 38.214 5.1.2.1 / 6.1.2.1.
uint32_t
sliv(int s, int l)
{
    // Needs l >= 1 and s + l <= 14. Symbols 2 to 4 (s 2, l 3) give 14 * 2 + 2 = 30; symbols 2 to
    // 13 (s 2, l 12) take the second form, 14 * 3 + 11 = 53.
    return (l - 1) <= 7 ? 14 * (l - 1) + s : 14 * (14 - l + 1) + (14 - 1 - s);
}

TEST_F(NrCellEnb, TimeDomainListsInRrc)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        NORVEX_SKIP("tshark not found");
    build("{cell_id: 5, subcarrier_spacing: 30, ssb_pos_bitmap: '10100000', " +
          nr_cell_test::nr_cell_keys + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
    const NrHarqTiming *h = &nr_cell(0)->harq;
    // The lists written below need at least one entry each; an empty table would also make the
    // value loops at the end check nothing.
    ASSERT_GE(h->n_pdsch_tdra, 1);
    ASSERT_GE(h->n_pusch_tdra, 1);
    ASSERT_GE(h->n_dl_ack, 1);

    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->cellGroupId = 1;
    cg->spCellConfig_present = 1;
    cg->spCellConfig.spCellConfigDedicated_present = 1;
    NrRrc_ServingCellConfig &sc = cg->spCellConfig.spCellConfigDedicated;
    sc.initialDownlinkBWP_present = 1;
    sc.initialDownlinkBWP.pdsch_Config_present = 1;
    sc.initialDownlinkBWP.pdsch_Config.choice = 1;
    NrRrc_PDSCH_Config &pd = sc.initialDownlinkBWP.pdsch_Config.u.setup;
    pd.pdsch_TimeDomainAllocationList_present = 1;
    pd.pdsch_TimeDomainAllocationList.choice = 1;
    auto &dl = pd.pdsch_TimeDomainAllocationList.u.setup;
    // The array comes from the ASN.1 allocator because it becomes part of the tree that
    // asn1_free_value() releases.
    dl.elems = static_cast<NrRrc_PDSCH_TimeDomainResourceAllocation *>(
            asn1_mallocz(sizeof(*dl.elems) * (size_t)h->n_pdsch_tdra));
    dl.count = dl.capacity = (uint64_t)h->n_pdsch_tdra;
    for (int i = 0; i < h->n_pdsch_tdra; i++) {
        const NrPdschTdra &a = h->pdsch_tdra[i];
        // k0 is optional and its absence means 0, so a zero is left out of the encoding.
        dl.elems[i].k0_present = a.k0 != 0;
        dl.elems[i].k0 = a.k0;
        dl.elems[i].mappingType = a.mapping_type;
        dl.elems[i].startSymbolAndLength = sliv(a.start_symb, a.n_symb);
    }
    sc.uplinkConfig_present = 1;
    sc.uplinkConfig.initialUplinkBWP_present = 1;
    NrRrc_BWP_UplinkDedicated &ul = sc.uplinkConfig.initialUplinkBWP;
    ul.pusch_Config_present = 1;
    ul.pusch_Config.choice = 1;
    NrRrc_PUSCH_Config &pu = ul.pusch_Config.u.setup;
    pu.pusch_TimeDomainAllocationList_present = 1;
    pu.pusch_TimeDomainAllocationList.choice = 1;
    auto &pl = pu.pusch_TimeDomainAllocationList.u.setup;
    pl.elems = static_cast<NrRrc_PUSCH_TimeDomainResourceAllocation *>(
            asn1_mallocz(sizeof(*pl.elems) * (size_t)h->n_pusch_tdra));
    pl.count = pl.capacity = (uint64_t)h->n_pusch_tdra;
    for (int i = 0; i < h->n_pusch_tdra; i++) {
        const NrPuschTdra &a = h->pusch_tdra[i];
        // k2 is always written: an absent k2 stands for a default that depends on the subcarrier
        // spacing, and the search below expects a k2 text for each entry.
        pl.elems[i].k2_present = 1;
        pl.elems[i].k2 = a.k2;
        // Only bit 0 tells type B from type A; the other flag bits must not reach the enumerated
        // field.
        pl.elems[i].mappingType = a.flags & 1;
        pl.elems[i].startSymbolAndLength = sliv(a.start_symb, a.n_symb);
    }
    ul.pucch_Config_present = 1;
    ul.pucch_Config.choice = 1;
    NrRrc_PUCCH_Config &pc = ul.pucch_Config.u.setup;
    pc.dl_DataToUL_ACK_present = 1;
    pc.dl_DataToUL_ACK.elems =
            static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)h->n_dl_ack));
    pc.dl_DataToUL_ACK.count = pc.dl_DataToUL_ACK.capacity = (uint64_t)h->n_dl_ack;
    for (int i = 0; i < h->n_dl_ack; i++)
        pc.dl_DataToUL_ACK.elems[i] = h->dl_ack[i];

    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err), 1)
            << err.path << ": " << err.message;
    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    // Freed ahead of the length check, since a failing ASSERT leaves the test at once.
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    ASSERT_GT(cg_len, 0);
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    ies.secondaryCellGroup_present = 1;
    // The cell group travels as an octet string inside the outer message, hence the two encodings.
    // The string gets its own copy, so cg_buf can be freed before the message is encoded.
    ies.secondaryCellGroup.buf = static_cast<uint8_t *>(asn1_mallocz((size_t)cg_len));
    memcpy(ies.secondaryCellGroup.buf, cg_buf, (size_t)cg_len);
    ies.secondaryCellGroup.len = (uint64_t)cg_len;
    asn1_free(cg_buf);
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    ASSERT_GT(len, 0);
    char dir[] = "/tmp/norvex_nrtdra_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/tdra.pcap";
    write_pcap(pcap, "nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    int st = 0;
    const std::string out = norvex_test::run_command("tshark -n -V -r '" + pcap + "' 2>&1", &st);
    // The decoded text is already in out, so the directory goes before any check on it.
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;

    // The values in the dissector's words, in list order.
    size_t pos = 0;
    // Finds @p s after the previous match and moves pos behind it, so equal texts of two entries
    // need two occurrences in the right order. After a miss pos stays, and the later values are
    // still looked for.
    auto next = [&](const std::string &s) {
        const size_t p = out.find(s, pos);
        EXPECT_NE(p, std::string::npos) << s << "\n" << out;
        if (p != std::string::npos)
            pos = p + s.size();
    };
    for (int i = 0; i < h->n_pdsch_tdra; i++) {
        const NrPdschTdra &a = h->pdsch_tdra[i];
        next(std::string("mappingType: ") + (a.mapping_type ? "typeB" : "typeA"));
        next("startSymbolAndLength: " + std::to_string(sliv(a.start_symb, a.n_symb)));
    }
    // The searches follow the order of the encoded fields, not the order of filling above: the
    // downlink BWP comes first, and in the uplink BWP the PUCCH configuration precedes the PUSCH
    // one. Swapping these loops would make the forward search miss.
    next("dl-DataToUL-ACK: " + std::to_string(h->n_dl_ack) + " items");
    for (int i = 0; i < h->n_dl_ack; i++) {
        // Matching the index first ties the value to its place in the list.
        next("Item " + std::to_string(i));
        next("dl-DataToUL-ACK item: " + std::to_string(h->dl_ack[i]));
    }
    for (int i = 0; i < h->n_pusch_tdra; i++) {
        const NrPuschTdra &a = h->pusch_tdra[i];
        next("k2: " + std::to_string(a.k2));
        next(std::string("mappingType: ") + ((a.flags & 1) ? "typeB" : "typeA"));
        next("startSymbolAndLength: " + std::to_string(sliv(a.start_symb, a.n_symb)));
    }
}

} // namespace
