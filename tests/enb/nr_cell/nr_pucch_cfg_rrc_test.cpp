// The PUCCH formats and the SRS resources and sets of cells built by the
// base station, filled into PUCCH-Config and SRS-Config values of the
// initial UL BWP of a CellGroupConfig: they pass the constraint check and
// tshark (nr-rrc) decodes them to the configured values.
#include "nr_cell_fixture.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/nr_cell/nr_cell.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

// Appends the four bytes of x in the host's memory order, with no conversion. The pcap header and
// record header in write_pcap are built from it, while the exported-PDU tags there are big-endian
// and are written byte by byte instead.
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
    // f collects the whole file and r the single record. r is finished first, because its length
    // has to stand in the record header that goes into f ahead of it.
    std::vector<uint8_t> f, r;
    // The pcap file header starts with the magic number, from which a reader learns the byte order
    // of the fields that follow. The version bytes on the next line spell 2.4 as two little-endian
    // 16-bit fields, so they agree with put32 on a little-endian host.
    put32(f, 0xa1b2c3d4);
    f.insert(f.end(), {2, 0, 4, 0});
    put32(f, 0);
    put32(f, 0);
    put32(f, 262144);
    // The link type comes last in the file header; 252 marks frames of exported PDUs, which begin
    // with tags naming the dissector rather than with a network header.
    put32(f, 252);
    // Tag values are padded to a multiple of four bytes. "nr-rrc.dl.dcch" has 14 characters, so
    // padded is (14 + 3) / 4 * 4 = 16 and two zero bytes follow the name.
    const size_t n = strlen(name), padded = (n + 3) / 4 * 4;
    // Tag 12 carries the dissector name. Tag and length are 16-bit big-endian fields, and the
    // length given is the padded one, here 0, 16.
    r.insert(r.end(), {0, 12, (uint8_t)(padded >> 8), (uint8_t)padded});
    r.insert(r.end(), name, name + n);
    r.resize(r.size() + padded - n, 0);
    // Four zero bytes are the closing tag with length zero; whatever follows is handed to the
    // dissector as the PDU.
    r.resize(r.size() + 4, 0);
    r.insert(r.end(), pdu, pdu + len);
    // The record header holds a zero timestamp in two words, then the captured and the original
    // length, which are equal because nothing is cut off.
    put32(f, 0);
    put32(f, 0);
    put32(f, (uint32_t)r.size());
    put32(f, (uint32_t)r.size());
    f.insert(f.end(), r.begin(), r.end());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before tshark opens it.
    std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
}

// Gives a list n zeroed elements, so each optional field of an element starts out absent and the
// fill functions set only what they need. The memory comes from the ASN.1 allocator because
// asn1_free_value later releases it with the enclosing value. An earlier elems pointer would be
// overwritten, so call this once per list.
template <typename L>
void
list_alloc(L &l, int n)
{
    l.elems = static_cast<decltype(l.elems)>(asn1_mallocz(sizeof(*l.elems) * (size_t)n));
    l.count = l.capacity = (uint64_t)n;
}

// One PUCCH resource of the cell's format @p format at PRB 0, with the
// second hop at the other band edge of the BWP.
void
fill_resource(NrRrc_PUCCH_Resource *r, int id, int format, const NrCell *c, const NrUlBwp *b)
{
    const NrPucchCellCfg &p = c->pucch;
    r->pucch_ResourceId = (uint32_t)id;
    r->startingPRB = 0;
    int hop = 0;
    // The choice index equals the format number, so the value passed in selects the union arm
    // directly and the switch must fill that same arm.
    r->format.choice = (uint32_t)format;
    switch (format) {
    case 0:
        r->format.u.format0.initialCyclicShift = p.f0.initial_cs;
        r->format.u.format0.nrofSymbols = p.f0.n_symb;
        // Formats 0 and 2 are placed at the end of the slot, since the cell record gives them a
        // length but this code takes no start from it. Two symbols give a start of 14 - 2 = 12.
        r->format.u.format0.startingSymbolIndex = (uint32_t)(14 - p.f0.n_symb);
        hop = p.f0.freq_hopping;
        break;
    case 1:
        r->format.u.format1.initialCyclicShift = 0;
        r->format.u.format1.nrofSymbols = p.f1.n_symb;
        r->format.u.format1.startingSymbolIndex = p.f1.start_symb;
        // The cell stores how many cover codes are in use, the message one code index counted from
        // 0. The highest one is sent: n_occ 3 gives 2, n_occ 1 gives 0.
        r->format.u.format1.timeDomainOCC = (uint32_t)(p.f1.n_occ - 1);
        hop = p.f1.freq_hopping;
        break;
    case 2:
        // long_n_prb belongs to whichever long format the cell uses, so formats 2 and 3 both read
        // it.
        r->format.u.format2.nrofPRBs = p.long_n_prb;
        r->format.u.format2.nrofSymbols = p.f2.n_symb;
        r->format.u.format2.startingSymbolIndex = (uint32_t)(14 - p.f2.n_symb);
        hop = p.f2.freq_hopping;
        break;
    case 3:
        r->format.u.format3.nrofPRBs = p.long_n_prb;
        r->format.u.format3.nrofSymbols = p.f3.n_symb;
        r->format.u.format3.startingSymbolIndex = p.f3.start_symb;
        hop = p.f3.freq_hopping;
        break;
    // Everything that is not 0 to 3 is treated as format 4. That arm has no PRB count to fill, as
    // format 4 occupies a single PRB.
    default:
        r->format.u.format4.nrofSymbols = p.f4.n_symb;
        // The field is an enumeration index and not a length: 0 stands for n2 and 1 for n4.
        r->format.u.format4.occ_Length = p.f4.occ_len == 4;
        r->format.u.format4.occ_Index = 0;
        r->format.u.format4.startingSymbolIndex = p.f4.start_symb;
        hop = p.f4.freq_hopping;
        break;
    }
    // Without hopping both presence flags keep the zero from list_alloc and the fields are left
    // out of the encoding. With it, a BWP of 106 RBs gives a second hop at PRB 105.
    if (hop) {
        r->intraSlotFrequencyHopping_present = 1;
        r->secondHopPRB_present = 1;
        r->secondHopPRB = (uint32_t)(b->rb_count - 1);
    }
}

// Fills the setup arm, which is choice 1. rate is already the enumeration index, for example 3 for
// zeroDot35. The last three settings have no value of their own in the message: being present
// means on, so a zero argument leaves the field out and the dissector prints nothing for it.
void
fill_format_config(NrRrc_SetupRelease_PUCCH_FormatConfig *s, int rate, int add_dmrs, int bpsk,
                   int simultaneous)
{
    s->choice = 1;
    NrRrc_PUCCH_FormatConfig &f = s->u.setup;
    f.maxCodeRate_present = 1;
    f.maxCodeRate = (uint32_t)rate;
    f.additionalDMRS_present = (uint32_t)add_dmrs;
    f.pi2BPSK_present = (uint32_t)bpsk;
    f.simultaneousHARQ_ACK_CSI_present = (uint32_t)simultaneous;
}

// Builds the smallest complete configuration: two resource sets with one resource each, the short
// format in set 0 and the long format in set 1. It needs a cell whose formats are configured one
// by one; in automatic mode long_format stays 0, which the branches below would take for format 4.
void
fill_pucch(NrRrc_PUCCH_Config *pc, const NrCell *c, const NrUlBwp *b)
{
    const NrPucchCellCfg &p = c->pucch;
    const int short_fmt = p.short_f1 ? 1 : 0, long_fmt = p.long_format;
    list_alloc(pc->resourceSetToAddModList, 2);
    pc->resourceSetToAddModList_present = 1;
    for (int s = 0; s < 2; s++) {
        NrRrc_PUCCH_ResourceSet &rs = pc->resourceSetToAddModList.elems[s];
        rs.pucch_ResourceSetId = (uint32_t)s;
        list_alloc(rs.resourceList, 1);
        // The list holds resource ids, so set s refers to resource s. These ids must match the 0
        // and 1 passed to fill_resource below.
        rs.resourceList.elems[0] = (uint32_t)s;
    }
    list_alloc(pc->resourceToAddModList, 2);
    pc->resourceToAddModList_present = 1;
    fill_resource(&pc->resourceToAddModList.elems[0], 0, short_fmt, c, b);
    fill_resource(&pc->resourceToAddModList.elems[1], 1, long_fmt, c, b);
    // Format 1 gets a setup arm without optional fields. Format 0 has no such entry in
    // PUCCH-Config, so nothing is written for it.
    if (short_fmt == 1) {
        pc->format1_present = 1;
        pc->format1.choice = 1;
    }
    const int sim = p.simultaneous_harq_ack_csi;
    // Additional DMRS and pi/2-BPSK do not apply to format 2, hence the two zeros; formats 3 and 4
    // pass on their configured values.
    if (long_fmt == 2) {
        pc->format2_present = 1;
        fill_format_config(&pc->format2, p.f2.max_code_rate, 0, 0, sim);
    } else if (long_fmt == 3) {
        pc->format3_present = 1;
        fill_format_config(&pc->format3, p.f3.max_code_rate, p.f3.add_dmrs, p.f3.bpsk, sim);
    } else {
        pc->format4_present = 1;
        fill_format_config(&pc->format4, p.f4.max_code_rate, p.f4.add_dmrs, p.f4.bpsk, sim);
    }
    if (p.dmrs_tf_precoding)
        pc->dmrs_UplinkTransformPrecodingPUCCH_r16_present = 1;
}

// Copies one SRS resource. The members ending in _idx already hold enumeration or choice indices
// and go over unchanged, so a configured n_symb of 2 comes out as n2 without a conversion here.
void
fill_srs_resource(NrRrc_SRS_Resource *v, const NrSrsResourceCfg &r, int start)
{
    v->srs_ResourceId = (uint32_t)r.id;
    v->nrofSRS_Ports = r.ports_idx;
    v->transmissionComb.choice = r.comb_idx;
    // The message field is unsigned, so a negative shift from the record is sent as 0; a plain
    // cast would turn it into a huge number that fails the constraint check.
    const uint32_t cs = r.cyclic_shift < 0 ? 0 : (uint32_t)r.cyclic_shift;
    if (r.comb_idx)
        v->transmissionComb.u.n4.cyclicShift_n4 = cs;
    else
        v->transmissionComb.u.n2.cyclicShift_n2 = cs;
    v->resourceMapping.startPosition = (uint32_t)start;
    v->resourceMapping.nrofSymbols = r.n_symb_idx;
    v->resourceMapping.repetitionFactor = r.rep_idx;
    v->freqDomainPosition = (uint32_t)r.n_rrc;
    v->freqDomainShift = r.n_shift;
    v->freqHopping.c_SRS = r.c_srs;
    v->freqHopping.b_SRS = r.b_srs;
    v->freqHopping.b_hop = r.b_hop;
    v->groupOrSequenceHopping = r.hopping;
    v->resourceType.choice = r.res_type;
    // The choice picks the period, and the offset inside it stays 0 from the zeroed list, which is
    // why the dissector shows "sl10: 0" and "sl20: 0". An aperiodic resource has no period, so
    // only its type is set.
    if (r.res_type == NR_SRS_PERIODIC) {
        v->resourceType.u.periodic.periodicityAndOffset_p.choice = r.period_idx;
    } else if (r.res_type == NR_SRS_SEMI_PERSISTENT) {
        v->resourceType.u.semi_persistent.periodicityAndOffset_sp.choice = r.period_idx;
    }
    v->sequenceId = r.n_id;
}

void
fill_srs(NrRrc_SRS_Config *sc, const NrBwpSrs &s)
{
    // All resources share one start position, the symbol offset of the first allocated SRS
    // position, or 0 when the cell has no allocation.
    const int start = s.alloc.n_pos ? s.alloc.pos[0].symb_offset : 0;
    list_alloc(sc->srs_ResourceToAddModList, s.n_res);
    sc->srs_ResourceToAddModList_present = 1;
    for (int i = 0; i < s.n_res; i++)
        fill_srs_resource(&sc->srs_ResourceToAddModList.elems[i], s.res[i], start);
    list_alloc(sc->srs_ResourceSetToAddModList, s.n_sets);
    sc->srs_ResourceSetToAddModList_present = 1;
    for (int i = 0; i < s.n_sets; i++) {
        const NrSrsResourceSet &set = s.sets[i];
        NrRrc_SRS_ResourceSet &v = sc->srs_ResourceSetToAddModList.elems[i];
        v.srs_ResourceSetId = (uint32_t)set.id;
        v.srs_ResourceIdList_present = 1;
        list_alloc(v.srs_ResourceIdList, set.n_res);
        // res_id holds the ids of the resources, not their places in s.res, so ids with gaps such
        // as 0 and 63 pass through as they are.
        for (int k = 0; k < set.n_res; k++)
            v.srs_ResourceIdList.elems[k] = set.res_id[k];
        v.resourceType.choice = set.res_type;
        // Only the aperiodic arm has fields to fill here. A slot offset of 0 is expressed by
        // leaving the field out, because its encoded range starts at 1.
        if (set.res_type == NR_SRS_APERIODIC) {
            v.resourceType.u.aperiodic.aperiodicSRS_ResourceTrigger = set.ap_trigger;
            v.resourceType.u.aperiodic.slotOffset_present = set.slot_offset != 0;
            v.resourceType.u.aperiodic.slotOffset = set.slot_offset;
        }
        v.usage = set.usage;
        // alpha and p0 are sent for each set, also when the configuration gives neither; the first
        // test then expects alpha1 and -84.
        v.alpha_present = 1;
        v.alpha = set.alpha;
        v.p0_present = 1;
        v.p0 = set.p0;
    }
}

// The dissector's view of the PUCCH and SRS settings of @p c's initial
// BWP (empty after a failed check).
std::string
rrc_text(const NrCell *c)
{
    // Works in two layers: the CellGroupConfig is checked and encoded on its own, then its bytes
    // are carried in an RRCReconfiguration, which is what the chosen dissector can start from.
    // tshark decodes the inner value along with the outer message.
    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->cellGroupId = 1;
    cg->spCellConfig_present = 1;
    cg->spCellConfig.spCellConfigDedicated_present = 1;
    NrRrc_ServingCellConfig &sc = cg->spCellConfig.spCellConfigDedicated;
    sc.uplinkConfig_present = 1;
    sc.uplinkConfig.initialUplinkBWP_present = 1;
    NrRrc_BWP_UplinkDedicated &ul = sc.uplinkConfig.initialUplinkBWP;
    ul.pucch_Config_present = 1;
    ul.pucch_Config.choice = 1;
    fill_pucch(&ul.pucch_Config.u.setup, c, &c->ul_bwp[0]);
    // Both SRS lists must have at least one element if present, so SRS-Config is left out
    // altogether for a cell without resources.
    if (c->ul_bwp[0].srs.n_res) {
        ul.srs_Config_present = 1;
        ul.srs_Config.choice = 1;
        fill_srs(&ul.srs_Config.u.setup, c->ul_bwp[0].srs);
    }
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    const int ok = asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err);
    // EXPECT is used throughout because ASSERT returns without a value and cannot stand in a
    // function returning a string. Execution therefore goes on after a failure, and the test on ok
    // and cg_len below does the stopping.
    EXPECT_EQ(ok, 1) << err.path << ": " << err.message;
    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    EXPECT_GT(cg_len, 0);
    if (ok != 1 || cg_len <= 0)
        return "";
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    ies.secondaryCellGroup_present = 1;
    // The message gets its own copy from the ASN.1 allocator, since asn1_free_value releases it
    // together with msg; cg_buf remains separate and is freed by hand.
    ies.secondaryCellGroup.buf = static_cast<uint8_t *>(asn1_mallocz((size_t)cg_len));
    memcpy(ies.secondaryCellGroup.buf, cg_buf, (size_t)cg_len);
    ies.secondaryCellGroup.len = (uint64_t)cg_len;
    asn1_free(cg_buf);
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    EXPECT_GT(len, 0);
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and the path
    // may be built only after the call.
    char dir[] = "/tmp/norvex_nrpucch_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/pucch.pcap";
    write_pcap(pcap, "nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    int st = 0;
    // Error output is merged into the text, so a complaint from tshark shows up in the failure
    // messages. -V prints the full tree that the tests search.
    const std::string out = norvex_test::run_command("tshark -n -V -r '" + pcap + "' 2>&1", &st);
    // The directory goes before the text is judged, so it is also removed when the decoding checks
    // below fail.
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    return out;
}

// Each search starts behind the previous match, which ties repeated names such as nrofSymbols to
// the resource listed before them. Other text may stand in between. A missing string is reported
// and leaves the position alone, so the remaining strings are still looked for.
void
expect_in_order(const std::string &out, const std::vector<std::string> &want)
{
    size_t at = 0;
    for (const std::string &w : want) {
        const size_t p = out.find(w, at);
        EXPECT_NE(p, std::string::npos) << w << "\n" << out;
        if (p != std::string::npos)
            at = p + w.size();
    }
}

std::string
cell_with(const std::string &pucch, const std::string &srs)
{
    std::string k = nr_cell_keys;
    const std::string from = NR_TEST_PUCCH;
    // The fixture's PUCCH text must occur word for word in nr_cell_keys. If it did not, find would
    // return npos and replace would throw std::out_of_range.
    k.replace(k.find(from), from.size(), "pucch: {p0_nominal: -96, " + pucch + "}, ");
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
           (srs.empty() ? "" : ", srs: " + srs) + "}";
}

// The first resource and first set leave several keys out and so pin the defaults, such as shift
// 29, sequence id 500 and set id 0; the second ones give them explicitly. Three cover codes lead
// to timeDomainOCC 2.
TEST_F(NrCellEnb, PucchFormats1And3SrsPeriodicInRrc)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        NORVEX_SKIP("tshark not found");
    // Four SRS symbols end the UL slot: formats 1 and 3 end before them
    // (10 symbols); the region holds the four 6-PRB format-3 resources.
    build(cell_with("pucch1: {n_cs: 3, n_occ: 3}, pucch3: {bpsk: true, additional_dmrs: true,"
                    " freq_hopping: true, n_prb: 6, max_code_rate: '0.35'},"
                    " dmrs_tf_precoding: true, n_rb_max: 30",
                    "{srs_symbols: [0, 0, 0, 0, 4], srs_resource: [{srs_resource_id: 3,"
                    " n_ports: 2, transmission_comb: 4, cyclic_shift: 9, n_symb: 2, c_srs: 13,"
                    " b_srs: 1, resource_type: 'periodic', period: 10}, {srs_resource_id: 7,"
                    " n_ports: 2, transmission_comb: 4, n_symb: 2, c_srs: 13, b_srs: 2,"
                    " group_or_sequence_hopping: 'sequence', resource_type: 'periodic',"
                    " period: 20, freq_domain_shift: 10, n_id: 1000}], srs_resource_set:"
                    " [{srs_resource_id_list: [3]}, {srs_resource_set_id: 5,"
                    " srs_resource_id_list: [7], usage: 'antenna_switching', p0: -100,"
                    " alpha: '0.7'}]}"));
    const std::string out = rrc_text(nr_cell(0));
    expect_in_order(out, {
                                 // resourceSetToAddModList, then the resources.
                                 "pucch-ResourceSetId: 0",
                                 "pucch-ResourceSetId: 1",
                                 "pucch-ResourceId: 0",
                                 "secondHopPRB: 105",
                                 "format1",
                                 "initialCyclicShift: 0",
                                 "nrofSymbols: 10",
                                 "startingSymbolIndex: 0",
                                 "timeDomainOCC: 2",
                                 "pucch-ResourceId: 1",
                                 "format3",
                                 "nrofPRBs: 6",
                                 "nrofSymbols: 10",
                                 "format3: setup",
                                 "additionalDMRS: true",
                                 "maxCodeRate: zeroDot35",
                                 "pi2BPSK: enabled",
                                 "simultaneousHARQ-ACK-CSI: true",
                                 "dmrs-UplinkTransformPrecodingPUCCH-r16: enabled",
                                 // SRS sets, then resources.
                                 "srs-ResourceSetId: 0",
                                 "periodic",
                                 "usage: codebook",
                                 "alpha: alpha1",
                                 "p0: -84",
                                 "srs-ResourceSetId: 5",
                                 "usage: antennaSwitching",
                                 "alpha: alpha07",
                                 "p0: -100",
                                 "srs-ResourceId: 3",
                                 "nrofSRS-Ports: ports2",
                                 "cyclicShift-n4: 9",
                                 "nrofSymbols: n2",
                                 "freqDomainShift: 29",
                                 "c-SRS: 13",
                                 "b-SRS: 1",
                                 "groupOrSequenceHopping: neither",
                                 "sl10: 0",
                                 "sequenceId: 500",
                                 "srs-ResourceId: 7",
                                 "freqDomainShift: 10",
                                 "b-SRS: 2",
                                 "groupOrSequenceHopping: sequenceHopping",
                                 "sl20: 0",
                                 "sequenceId: 1000",
                         });
}

// Many values sit at the upper end of their ASN.1 ranges: resource id 63, set id 15, frequency
// position 67, trigger 3 and slot offset 32. A value shifted by one on the way would fail the
// constraint check or the text comparison.
TEST_F(NrCellEnb, PucchFormats0And2SrsAperiodicInRrc)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        NORVEX_SKIP("tshark not found");
    build(cell_with("pucch0: {initial_cyclic_shift: 5, n_symb: 2}, pucch2: {n_symb: 2, n_prb: 16,"
                    " max_code_rate: '0.08'}",
                    "{srs_resource: [{srs_resource_id: 0, freq_domain_position: 67,"
                    " freq_domain_shift: 100, c_srs: 0}, {srs_resource_id: 63, c_srs: 0,"
                    " freq_domain_shift: 0}], srs_resource_set: [{srs_resource_set_id: 15,"
                    " srs_resource_id_list: [0, 63], usage: 'non_codebook',"
                    " aperiodic_srs_trigger: 3, slot_offset: 32}]}"));
    const std::string out = rrc_text(nr_cell(0));
    expect_in_order(out, {
                                 "format0",
                                 "initialCyclicShift: 5",
                                 "nrofSymbols: 2",
                                 "startingSymbolIndex: 12",
                                 "format2",
                                 "nrofPRBs: 16",
                                 "format2: setup",
                                 "maxCodeRate: zeroDot08",
                                 "srs-ResourceSetId: 15",
                                 "aperiodicSRS-ResourceTrigger: 3",
                                 "slotOffset: 32",
                                 "usage: nonCodebook",
                                 "srs-ResourceId: 0",
                                 "nrofSRS-Ports: port1",
                                 "freqDomainPosition: 67",
                                 "freqDomainShift: 100",
                                 "c-SRS: 0",
                                 "b-SRS: 3",
                                 "aperiodic",
                                 "srs-ResourceId: 63",
                         });
}

// The empty SRS text leaves the srs key out of the cell. Format 1 starts at symbol 10 and runs for
// the 4 symbols left in the slot, and its single cover code is index 0; format 4 covers symbols 4
// to 13.
TEST_F(NrCellEnb, PucchFormat4InRrc)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        NORVEX_SKIP("tshark not found");
    build(cell_with("pucch1: {start_symb: 10, n_cs: 4, n_occ: 1}, pucch4: {bpsk: false,"
                    " additional_dmrs: false, freq_hopping: false, occ_len: '4', start_symb: 4,"
                    " n_symb: 10, max_code_rate: '0.8'}",
                    ""));
    const std::string out = rrc_text(nr_cell(0));
    expect_in_order(out, {
                                 "format1",
                                 "nrofSymbols: 4",
                                 "startingSymbolIndex: 10",
                                 "timeDomainOCC: 0",
                                 "format4",
                                 "nrofSymbols: 10",
                                 "occ-Length: n4",
                                 "startingSymbolIndex: 4",
                                 "format4: setup",
                                 "maxCodeRate: zeroDot80",
                                 "simultaneousHARQ-ACK-CSI: true",
                         });
}

} // namespace
