// Messages carrying the bearer IEs we write, PER-encoded by our codec, are
// decoded by Wireshark's RRC dissectors (tshark) to the same field values:
// an LTE RRCConnectionReconfiguration with SRB and DRB ToAddMods, and an NR
// RRCReconfiguration with a radioBearerConfig and a masterCellGroup whose
// rlc-BearerToAddModList holds our RLC-BearerConfigs. The same IEs are
// decoded and encoded again by Erlang's asn1 (the octets come back the
// same) and their values compared field by field.
#include "rb_rrc_harness.h"
#include "test_util.h"

#include "common/asn1_per.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace rb_rrc_test;

namespace
{

using Bytes = std::vector<uint8_t>;

// system() returns 0 only when the shell ran and `command -v` found the program, so a shell that
// cannot start also counts as no tshark, and the tests skip.
bool
have_tshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// Writes the value least significant octet first whatever the host's byte order: 252 becomes FC 00
// 00 00. The pcap file and record headers rely on this; the tag headers inside the record do not
// use it, as they are big-endian.
void
put32(FILE *f, uint32_t v)
{
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    fwrite(b, 1, 4, f);
}

/// tshark -V of one exported PDU (pcap link type 252) for @p dissector.
std::string
dissect(const char *dissector, const Bytes &pdu)
{
    // The process id keeps test processes that run at the same time apart. Calls within one
    // process reuse the name, which works because each call deletes the file before it returns.
    std::string path = "/tmp/norvex_rb_rrc_tshark_" + std::to_string(getpid()) + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    // An empty result is not a skip: expect_lines then fails on its first wanted line.
    if (!f)
        return "";
    // The reader learns the byte order of the whole file from how this magic number is stored, so
    // it has to go through put32 like the fields after it.
    put32(f, 0xa1b2c3d4);
    // Two 16-bit fields in one write: stored as 02 00 04 00, they read back as major 2, minor 4.
    put32(f, 0x00040002); // version 2.4
    put32(f, 0);
    put32(f, 0);
    // The snapshot length, the upper limit for a captured record; the record written below has to
    // stay under it.
    put32(f, 262144);
    put32(f, 252);
    // record: tag 12 (dissector name, padded to 4 octets), end tag, the PDU
    uint32_t n = (uint32_t)strlen(dissector), padded = (n + 3) / 4 * 4;
    // Tag header, padded name, end tag and PDU. For "lte-rrc.dl.dcch" n is 15 and padded is 16, so
    // len is 24 plus the PDU size. It must equal exactly what the four fwrite calls below emit, or
    // tshark misreads the record.
    uint32_t len = 4 + padded + 4 + (uint32_t)pdu.size();
    // Seconds and microseconds of the timestamp; the dissection does not depend on them.
    put32(f, 0);
    put32(f, 0);
    // Captured length, then original length. They are equal because nothing was cut off.
    put32(f, len);
    put32(f, len);
    // Tag number and tag length are 16-bit big-endian here, unlike the pcap fields around them.
    // The length is the padded one, so the reader lands on the end tag. Eight zero octets are
    // enough for the next write, which needs at most 3 of padding plus 4 of end tag.
    uint8_t tag[4] = {0, 12, (uint8_t)(padded >> 8), (uint8_t)padded}, zero[8] = {};
    fwrite(tag, 1, 4, f);
    fwrite(dissector, 1, n, f);
    // Padding and end tag in one write, as both are zeros: a 15-character name gives 1 + 4 = 5
    // octets.
    fwrite(zero, 1, padded - n + 4, f);
    fwrite(pdu.data(), 1, pdu.size(), f);
    // Closing flushes the buffered data, so it must come before tshark opens the file.
    fclose(f);
    // tshark's own error messages are dropped; if it fails, that shows up as expected lines
    // missing from the text.
    std::string out = norvex_test::run_command("tshark -n -V -r '" + path + "' 2>/dev/null");
    unlink(path.c_str());
    return out;
}

/// Each expected line must appear, in this order, as a whole line (less
/// indentation and bit masks).
void
expect_lines(const std::string &text, const std::vector<std::string> &want)
{
    // A dissector can print plausible fields before it gives up on a PDU, so finding the wanted
    // lines is not enough on its own. An error mark anywhere in the text fails the test.
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Expert Info (Error"), std::string::npos) << text;
    // End of the last matched line. Each search starts from here, which is how a name that occurs
    // several times, such as t-Reordering for the SRB and then the DRB, is tied to the right
    // bearer.
    size_t pos = 0;
    for (const std::string &w : want) {
        size_t at = pos;
        bool found = false;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            // a line: indentation, for bit fields a mask ("..1. ...."), the field
            size_t b = text.find_first_not_of(" .01", at);
            // The b < end test rejects blank lines and lines made up only of skipped characters,
            // where b lands on or past the line's end. The comparison runs to the end of the line,
            // so "priority: 1" does not match "priority: 11". Since 0 and 1 are skipped as mask
            // digits, a wanted text must not begin with either.
            if (b < end && text.compare(b, end - b, w) == 0) {
                found = true;
                pos = end;
                break;
            }
            // Lines that do not match are passed over, so the wanted list may leave out fields but
            // may not reorder them.
            at = end + 1;
        }
        EXPECT_TRUE(found) << "missing after offset " << pos << ": " << w << "\n" << text;
        // pos has not moved past the missing line, so checking the rest would only add misleading
        // failures, each with the whole dissection printed.
        if (!found)
            return;
    }
}

// Encodes one value and copies the octets, so the caller need not free the codec's buffer. On
// failure the expectation reports the codec's path and message, and the result is empty; the
// caller carries on, since EXPECT does not stop the test.
Bytes
encode(const ASN1Type *t, const void *v)
{
    uint8_t *out = nullptr;
    ASN1Error err;
    int64_t n = asn1_per_encode(&out, t, v, &err, 0);
    EXPECT_GT(n, 0) << err.path << ": " << err.message;
    Bytes b;
    if (n > 0)
        b.assign(out, out + n);
    asn1_free(out);
    return b;
}

/// The LTE reconfiguration: an SRB and a DRB made from realistic
/// parameters, written into the message's radioResourceConfigDedicated.
void
build_lte(Set &set, LteRrc_DL_DCCH_Message *m)
{
    // the bearers, made from IEs of our own readers
    Value<LteRrc_SRB_ToAddMod> s1(asn1_type_lte_rrc_SRB_ToAddMod);
    // Both choices start as defaultValue (1), so the reader fills p with the standard's SRB
    // defaults. The expected t-Reordering of 35 ms and the infinite pollPDU and pollByte come from
    // there; they are set nowhere in this function.
    s1->srb_Identity = 2;
    s1->rlc_Config_present = s1->logicalChannelConfig_present = 1;
    s1->rlc_Config.choice = s1->logicalChannelConfig.choice = 1;
    RbParams p;
    // ASSERT leaves only this function, not the test. That is why each caller checks
    // HasFatalFailure() before it uses the message.
    ASSERT_EQ(fill_rbp_from_srb_add(&p, s1.v, nullptr, false, nullptr), 0);
    // These move the RLC parameters away from the defaults, so the writer has to spell out the RLC
    // configuration: ms60 and t16 are expected. The logical channel is left alone and must still
    // come out as defaultValue.
    p.rlc.t_poll_retransmit = 60;
    p.rlc.max_retx_threshold = 16;
    p.rlc.status_on_reordering_expiry = 1;
    Rb *srb = set.add(p);

    RbParams d{};
    d.type = RB_TYPE_DRB;
    d.identity = 3;
    d.eps_bearer_id = 7;
    d.lcid = 5;
    d.priority = 11;
    d.lcg = 2;
    d.sr_id = RB_SR_ID_NONE;
    d.sr_mask = 1;
    d.pbr = {RB_PBR_BUCKET, 64, 100};
    d.rlc = {};
    d.rlc.rat = RLC_RAT_LTE;
    d.rlc.mode = RLC_AM;
    // A 16-bit SN and 15-bit length indicators do not fit the basic RLC configuration. They are
    // expected as the extended LI flags of r12 and the extended AM SN flags of r13, for uplink and
    // downlink.
    d.rlc.tx_sn_bits = d.rlc.rx_sn_bits = 16;
    d.rlc.tx_li_bits = d.rlc.rx_li_bits = 15;
    d.rlc.t_poll_retransmit = 80;
    // Both poll limits lie beyond the original enumerations. The base fields are expected to hold
    // p256 and kB3000, while the real values go into the extensions: p1024 in pollPDU-v1310 and
    // kB6000 in pollByte-r14. The byte count uses decimal units, 6000000 being kB6000.
    d.rlc.poll_pdu = 1024;
    d.rlc.poll_byte = 6000000;
    d.rlc.max_retx_threshold = 32;
    // One parameter serves both radio technologies: in LTE it is written as RLC t-Reordering (ms50
    // here), in NR as t-Reassembly.
    d.rlc.t_reassembly = 50;
    d.rlc.t_status_prohibit = 25;
    d.pdcp.rat = PDCP_RAT_LTE;
    d.pdcp.mode = PDCP_MODE_DRB_RLC_AM;
    // Expected in the extension field pdcp-SN-Size-v1310 as len18bits.
    d.pdcp.tx_sn_bits = d.pdcp.rx_sn_bits = 18;
    d.pdcp.status_report_required = 1;
    d.pdcp.discard_timer = 750;
    d.pdcp.t_reordering = -1;
    d.pdcp.rohc = 1;
    d.pdcp.max_cid = 15;
    d.pdcp.profile0x0001 = d.pdcp.profile0x0002 = 1;
    d.pdcp.tx_fifo_size = 1 << 20;
    Rb *drb = set.add(d);
    ASSERT_TRUE(srb && drb);

    // Each choice selects the union member that is filled in next, so the two must agree: the
    // encoder follows the number, not the member that was written.
    m->message.choice = 0;
    m->message.u.c1.choice = 4; // rrcConnectionReconfiguration
    LteRrc_RRCConnectionReconfiguration &rc = m->message.u.c1.u.rrcConnectionReconfiguration;
    rc.rrc_TransactionIdentifier = 1;
    rc.criticalExtensions.choice = 0;
    rc.criticalExtensions.u.c1.choice = 0;
    LteRrc_RRCConnectionReconfiguration_r8_IEs &ies =
            rc.criticalExtensions.u.c1.u.rrcConnectionReconfiguration_r8;
    ies.radioResourceConfigDedicated_present = 1;
    LteRrc_RadioResourceConfigDedicated &rr = ies.radioResourceConfigDedicated;
    // Optional fields are encoded only when their present flag is set, so a list filled without
    // its flag would be left out of the message without an error.
    rr.srb_ToAddModList_present = rr.drb_ToAddModList_present = 1;
    alloc_list(rr.srb_ToAddModList, 1);
    alloc_list(rr.drb_ToAddModList, 1);
    fill_srb_from_rb_params(&rr.srb_ToAddModList.elems[0], srb);
    // The call raises level from 0 as it writes. This DRB needs fields from several later releases
    // (r9, v1250, v1310, v1430), and 6 is the value it must report.
    int level = 0;
    fill_drb_from_rb_params(&rr.drb_ToAddModList.elems[0], drb, &level, false);
    EXPECT_EQ(level, 6);
}

// Follows the same choices that build_lte sets, so it is valid only on a message filled by it. The
// reference points into the message and must not outlive it.
LteRrc_RadioResourceConfigDedicated &
lte_rr(LteRrc_DL_DCCH_Message *m)
{
    return m->message.u.c1.u.rrcConnectionReconfiguration.criticalExtensions.u.c1.u
            .rrcConnectionReconfiguration_r8.radioResourceConfigDedicated;
}

TEST(RbRrcTshark, LteRrcConnectionReconfiguration)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    Set set(MAC_RAT_LTE);
    Value<LteRrc_DL_DCCH_Message> msg(asn1_type_lte_rrc_DL_DCCH_Message);
    build_lte(set, msg.v);
    // Stops here if an ASSERT inside build_lte failed, as the message would then be only partly
    // filled.
    ASSERT_FALSE(HasFatalFailure());
    std::string text = dissect("lte-rrc.dl.dcch", encode(asn1_type_lte_rrc_DL_DCCH_Message, msg.v));
    // The SRB's fields come first, then the DRB's, in encoding order. The number in brackets is
    // the enumeration index, so both the name and the coded value are pinned. For the DRB, p256
    // and kB3000 are the base fields; the values really configured follow at the end of the list.
    expect_lines(text, {
                               "srb-Identity: 2",
                               "t-PollRetransmit: ms60 (11)",
                               "pollPDU: pInfinity (7)",
                               "pollByte: kBinfinity (14)",
                               "maxRetxThreshold: t16 (6)",
                               "t-Reordering: ms35 (7)",
                               "t-StatusProhibit: ms0 (0)",
                               "defaultValue: NULL",
                               "eps-BearerIdentity: 7",
                               "drb-Identity: 3",
                               "discardTimer: ms750 (5)",
                               "statusReportRequired: True",
                               "profile0x0001: True",
                               "profile0x0002: True",
                               "profile0x0003: False",
                               "t-PollRetransmit: ms80 (15)",
                               "pollPDU: p256 (6)",
                               "pollByte: kB3000 (13)",
                               "maxRetxThreshold: t32 (7)",
                               "t-Reordering: ms50 (10)",
                               "t-StatusProhibit: ms25 (5)",
                               "logicalChannelIdentity: 5",
                               "priority: 11",
                               "prioritisedBitRate: kBps64 (4)",
                               "bucketSizeDuration: ms100 (1)",
                               "logicalChannelGroup: 2",
                               "logicalChannelSR-Mask-r9: setup (0)",
                               "ul-extended-RLC-LI-Field-r12: True",
                               "dl-extended-RLC-LI-Field-r12: True",
                               "ul-extended-RLC-AM-SN-r13: True",
                               "dl-extended-RLC-AM-SN-r13: True",
                               "pollPDU-v1310: p1024 (1)",
                               "pollByte-r14: kB6000 (11)",
                       });
    // Looked up as plain text anywhere in the dissection, so its position relative to the ordered
    // lines above is not checked.
    EXPECT_NE(text.find("pdcp-SN-Size-v1310: len18bits (0)"), std::string::npos);
}

/// The NR reconfiguration: an AM and a UM DRB; the RLC bearers go into
/// @p cg, which is encoded into the message's masterCellGroup.
void
build_nr(Set &set, NrRrc_CellGroupConfig *cgv, NrRrc_DL_DCCH_Message *m)
{
    RbParams d{};
    d.type = RB_TYPE_DRB;
    d.identity = 2;
    d.lcid = 4;
    d.priority = 9;
    d.lcg = 1;
    // Zero is a real scheduling request id and must be written as schedulingRequestID 0; only
    // RB_SR_ID_NONE, used for the second bearer, leaves the field out.
    d.sr_id = 0;
    d.sr_mask = 0;
    d.sr_prohibit = 1;
    d.cg_type1_allowed = 1;
    d.pbr = {RB_PBR_BUCKET, 4096, 20};
    d.rlc.rat = RLC_RAT_NR;
    d.rlc.mode = RLC_AM;
    // The two directions differ on purpose of the check: tx is the downlink and rx the uplink, so
    // 18 and 12 must appear as size18 for DL and size12 for UL. Swapped directions would show up
    // at once.
    d.rlc.tx_sn_bits = 18;
    d.rlc.rx_sn_bits = 12;
    d.rlc.t_poll_retransmit = 40;
    d.rlc.poll_pdu = 32768;
    // Decimal units again: 9000000 octets is expected as mB9.
    d.rlc.poll_byte = 9000000;
    d.rlc.max_retx_threshold = 8;
    d.rlc.t_reassembly = 40;
    // The base enumeration has no 2 ms step, so ms0 is expected in t-StatusProhibit and ms2 in
    // t-StatusProhibit-v1610.
    d.rlc.t_status_prohibit = 2;
    d.pdcp.rat = PDCP_RAT_NR;
    d.pdcp.mode = PDCP_MODE_DRB_RLC_AM;
    d.pdcp.tx_sn_bits = 18;
    d.pdcp.rx_sn_bits = 12;
    d.pdcp.status_report_required = 1;
    d.pdcp.out_of_order_delivery = 1;
    d.pdcp.discard_timer = 100;
    d.pdcp.t_reordering = 160;
    d.pdcp.rohc = 1;
    d.pdcp.max_cid = 100;
    // profile0x0003 stays zero from the initialisation, and the Erlang test expects it as false
    // between the true ones.
    d.pdcp.profile0x0001 = d.pdcp.profile0x0002 = d.pdcp.profile0x0004 = 1;
    d.pdcp.tx_fifo_size = 1 << 20;
    Rb *drb = set.add(d);

    // Starts as a copy, so whatever is not overridden below carries over: priority 9, logical
    // channel group 1 and the PDCP SN sizes, for example. A field added to d also reaches this
    // bearer.
    RbParams um = d;
    um.identity = 3;
    um.lcid = 5;
    um.sr_id = RB_SR_ID_NONE;
    um.cg_type1_allowed = 0;
    // With an infinite rate the middle value is unused; the bucket duration of 5 ms is still
    // written.
    um.pbr = {RB_PBR_INFINITY, 0, 5};
    um.rlc.mode = RLC_UM;
    // Again different per direction: size6 for the downlink, size12 for the uplink.
    um.rlc.tx_sn_bits = 6;
    um.rlc.rx_sn_bits = 12;
    um.rlc.t_reassembly = 15;
    um.pdcp.mode = PDCP_MODE_DRB_RLC_UM;
    // max_cid and the profile flags are still set from the copy; with rohc at 0 the writer must
    // ignore them and choose notUsed.
    um.pdcp.rohc = 0;
    um.pdcp.status_report_required = 0;
    um.pdcp.out_of_order_delivery = 0;
    // -1 means no timer, so t-Reordering must be absent, whereas the discard timer's 0 below must
    // be written as infinity.
    um.pdcp.t_reordering = -1;
    um.pdcp.discard_timer = 0;
    Rb *umb = set.add(um);
    ASSERT_TRUE(drb && umb);

    // masterCellGroup: the RLC bearers
    NrRrc_CellGroupConfig &cg = *cgv;
    cg.rlc_BearerToAddModList_present = 1;
    alloc_list(cg.rlc_BearerToAddModList, 2);
    fill_nr_rlc_bearer_config_from_rb_params(&cg.rlc_BearerToAddModList.elems[0], drb);
    fill_nr_rlc_bearer_config_from_rb_params(&cg.rlc_BearerToAddModList.elems[1], umb);
    // masterCellGroup is an octet string that holds a CellGroupConfig encoded on its own, so this
    // encoding must be finished before the outer message is built. The caller keeps the structure,
    // and the Erlang test encodes its list elements again one by one.
    Bytes cg_bytes = encode(asn1_type_nr_rrc_CellGroupConfig, cgv);

    m->message.choice = 0;
    m->message.u.c1.choice = 0; // rrcReconfiguration
    NrRrc_RRCReconfiguration &rc = m->message.u.c1.u.rrcReconfiguration;
    rc.rrc_TransactionIdentifier = 2;
    rc.criticalExtensions.choice = 0;
    NrRrc_RRCReconfiguration_IEs &ies = rc.criticalExtensions.u.rrcReconfiguration;
    ies.radioBearerConfig_present = 1;
    NrRrc_RadioBearerConfig &rb = ies.radioBearerConfig;
    rb.drb_ToAddModList_present = 1;
    alloc_list(rb.drb_ToAddModList, 2);
    Rb *bearers[2] = {drb, umb};
    for (int i = 0; i < 2; i++) {
        NrRrc_DRB_ToAddMod &e = rb.drb_ToAddModList.elems[i];
        e.cnAssociation_present = 1;
        e.cnAssociation.choice = 0;
        // Gives EPS bearer 5 to the AM DRB and 6 to the UM DRB. The bearers array keeps the same
        // order as the list elements.
        e.cnAssociation.u.eps_BearerIdentity = (uint32_t)(5 + i);
        e.drb_Identity = bearers[i]->identity;
        e.pdcp_Config_present = 1;
        // Starts at 0 again for each bearer. The call needs it, but its result is not checked
        // here.
        int level = 0;
        fill_nr_pdcp_from_rb_params(&e.pdcp_Config, bearers[i]->pdcp.entity, &level);
    }
    ies.nonCriticalExtension_present = 1;
    ies.nonCriticalExtension.masterCellGroup_present = 1;
    // The buffer becomes part of the message, so it comes from the codec's allocator and is a
    // copy; cg_bytes ends with this function.
    ies.nonCriticalExtension.masterCellGroup.buf =
            static_cast<uint8_t *>(asn1_mallocz(cg_bytes.size()));
    memcpy(ies.nonCriticalExtension.masterCellGroup.buf, cg_bytes.data(), cg_bytes.size());
    ies.nonCriticalExtension.masterCellGroup.len = cg_bytes.size();
}

TEST(RbRrcTshark, NrRrcReconfiguration)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    Set set(MAC_RAT_NR);
    Value<NrRrc_CellGroupConfig> cg(asn1_type_nr_rrc_CellGroupConfig);
    Value<NrRrc_DL_DCCH_Message> msg(asn1_type_nr_rrc_DL_DCCH_Message);
    build_nr(set, cg.v, msg.v);
    ASSERT_FALSE(HasFatalFailure());
    std::string text = dissect("nr-rrc.dl.dcch", encode(asn1_type_nr_rrc_DL_DCCH_Message, msg.v));
    // The radioBearerConfig comes first, then the masterCellGroup, so each drb-Identity is
    // expected twice: once for PDCP, once as the bearer served by an RLC configuration. Uplink RLC
    // fields precede downlink ones. size12 has index 0 in the AM enumeration but 1 in the UM one,
    // where size6 comes first.
    expect_lines(text, {
                               "drb-Identity: 2",
                               "discardTimer: ms100 (7)",
                               "pdcp-SN-SizeUL: len12bits (0)",
                               "pdcp-SN-SizeDL: len18bits (1)",
                               "maxCID: 100",
                               "profile0x0001: True",
                               "profile0x0004: True",
                               "statusReportRequired: true (0)",
                               "outOfOrderDelivery: true (0)",
                               "t-Reordering: ms160 (17)",
                               "drb-Identity: 3",
                               "discardTimer: infinity (15)",
                               "notUsed: NULL",
                               "logicalChannelIdentity: 4",
                               "drb-Identity: 2",
                               "sn-FieldLength: size12 (0)",
                               "t-PollRetransmit: ms40 (7)",
                               "pollPDU: p32768 (18)",
                               "pollByte: mB9 (29)",
                               "maxRetxThreshold: t8 (5)",
                               "sn-FieldLength: size18 (1)",
                               "t-Reassembly: ms40 (8)",
                               "t-StatusProhibit: ms0 (0)",
                               "priority: 9",
                               "prioritisedBitRate: kBps4096 (10)",
                               "bucketSizeDuration: ms20 (2)",
                               "configuredGrantType1Allowed: true (0)",
                               "logicalChannelGroup: 1",
                               "schedulingRequestID: 0",
                               "logicalChannelSR-Mask: False",
                               "logicalChannelSR-DelayTimerApplied: True",
                               "t-StatusProhibit-v1610: ms2 (1)",
                               "logicalChannelIdentity: 5",
                               "drb-Identity: 3",
                               "sn-FieldLength: size12 (1)",
                               "sn-FieldLength: size6 (0)",
                               "t-Reassembly: ms15 (3)",
                               "prioritisedBitRate: infinity (15)",
                               "bucketSizeDuration: ms5 (0)",
                       });
}

/// Erlang's decoding of each (type, octets): one "TYPE ok VALUE" line per
/// IE. Sets @p skipped to why, when Erlang or the 3GPP module is missing.
std::vector<std::string>
erlang_decode(const char *folder, const char *file, const char *set, const std::string &types,
              const std::vector<std::pair<std::string, Bytes>> &ies, std::string *skipped)
{
    // Cleared first, so a reason left over from an earlier call cannot make the caller skip.
    skipped->clear();
    // The module from the l2 test data (or the shared data): the folder
    // above FOLDER/FILE is the script's module root.
    const std::string rel = std::string("asn1/") + folder + "/" + file;
    const std::string module = norvex_test::data_path(rel);
    if (module.empty()) {
        *skipped = norvex_test::data_missing(rel);
        return {};
    }
    // Cuts FOLDER/FILE off the end of the path. The 5 is the length of "asn1/", which stays:
    // ".../asn1/RRC-36331/X.asn" becomes ".../asn1/".
    const std::string root = module.substr(0, module.size() - (rel.size() - 5));
    std::string in = "/tmp/norvex_rb_rrc_erlang_" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(in.c_str(), "w");
    // skipped stays empty here, so the caller's check of the line count fails instead of the test
    // being skipped.
    if (!f)
        return {};
    for (const auto &[type, bytes] : ies) {
        // One IE per line as type name, space and hex octets, so the output lines can be matched
        // to the input by position.
        fprintf(f, "%s ", type.c_str());
        for (uint8_t b : bytes)
            fprintf(f, "%02X", b);
        fprintf(f, "\n");
    }
    fclose(f);
    // stderr is merged into the output so that a failure shows the script's messages. Anything
    // printed there also counts as a line, and the callers check the exact number of lines.
    std::string cmd =
            std::string("/usr/bin/python3 " NORVEX_SOURCE_DIR "/tests/l2/bearer_ie/erlang_decode.py ") +
            root + " " NORVEX_BIN_DIR "/../tests/erlang_rb_rrc " + folder + " " + file + " " + set +
            " uper " + types + " < " + in + " 2>&1";
    int st = -1;
    std::string out = norvex_test::run_command(cmd, &st);
    // Exit status 77 is the usual code for a skipped test; the output then serves as the reason,
    // with a fallback because an empty reason would read as not skipped. Any other status than 0,
    // or death by a signal, is a failure.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
        *skipped = out.empty() ? std::string("Erlang not found") : out;
    else
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    unlink(in.c_str());
    return norvex_test::lines_of(out);
}

/// Each "key => value" text of @p want must be in @p line (Erlang's map
/// notation), no text of @p absent.
void
expect_fields(const std::string &line, const std::vector<std::string> &want,
              const std::vector<std::string> &absent = {})
{
    // The texts are found as substrings in any order. Where a key occurs more than once in a line,
    // as sn-FieldLength does for both directions, the wanted text has to include the enclosing map
    // to tell them apart.
    EXPECT_NE(line.find(" ok "), std::string::npos) << line;
    for (const std::string &w : want)
        EXPECT_NE(line.find(w), std::string::npos) << "missing " << w << " in\n" << line;
    for (const std::string &a : absent)
        EXPECT_EQ(line.find(a), std::string::npos) << "unexpected " << a << " in\n" << line;
}

TEST(RbRrcErlang, LteBearerIes)
{
    Set set(MAC_RAT_LTE);
    Value<LteRrc_DL_DCCH_Message> msg(asn1_type_lte_rrc_DL_DCCH_Message);
    build_lte(set, msg.v);
    ASSERT_FALSE(HasFatalFailure());
    LteRrc_RadioResourceConfigDedicated &rr = lte_rr(msg.v);
    std::string skipped;
    // The two list elements are encoded as IEs of their own, not as part of the whole message, so
    // the result lines follow the order given here: SRB, then DRB.
    std::vector<std::string> lines = erlang_decode(
            "RRC-36331", "EUTRA-RRC-Definitions.asn", "lte_rrc_ie", "SRB-ToAddMod,DRB-ToAddMod",
            {{"SRB-ToAddMod",
              encode(asn1_type_lte_rrc_SRB_ToAddMod, &rr.srb_ToAddModList.elems[0])},
             {"DRB-ToAddMod",
              encode(asn1_type_lte_rrc_DRB_ToAddMod, &rr.drb_ToAddModList.elems[0])}},
            &skipped);
    // Must come before the line count check, since a skipped run does not return one line per IE.
    if (!skipped.empty())
        NORVEX_SKIP(skipped);
    ASSERT_EQ(lines.size(), 2u);
    expect_fields(lines[0],
                  {"'srb-Identity' => 2", "maxRetxThreshold => t16", "pollByte => kBinfinity",
                   "pollPDU => pInfinity", "'t-PollRetransmit' => ms60", "'t-Reordering' => ms35",
                   "'t-StatusProhibit' => ms0", "logicalChannelConfig => {defaultValue,'NULL'}"});
    expect_fields(lines[1],
                  {"'drb-Identity' => 3",
                   "'eps-BearerIdentity' => 7",
                   "logicalChannelIdentity => 5",
                   "priority => 11",
                   "prioritisedBitRate => kBps64",
                   "bucketSizeDuration => ms100",
                   "logicalChannelGroup => 2",
                   "'logicalChannelSR-Mask-r9' => setup",
                   "discardTimer => ms750",
                   "maxCID => 15",
                   "profile0x0001 => true,profile0x0002 => true,profile0x0003 => false",
                   "'pdcp-SN-Size-v1310' => len18bits",
                   "'rlc-AM' => #{statusReportRequired => true}",
                   "maxRetxThreshold => t32",
                   "pollByte => kB3000",
                   "pollPDU => p256",
                   "'t-PollRetransmit' => ms80",
                   "'t-Reordering' => ms50",
                   "'t-StatusProhibit' => ms25",
                   "'rlc-Config-v1250' => #{'dl-extended-RLC-LI-Field-r12' => "
                   "true,'ul-extended-RLC-LI-Field-r12' => true}",
                   "'rlc-Config-v1310' => #{'dl-extended-RLC-AM-SN-r13' => true,'pollPDU-v1310' => "
                   "p1024,'ul-extended-RLC-AM-SN-r13' => true}",
                   "'rlc-Config-v1430' => {setup,#{'pollByte-r14' => kB6000}}"});
}

TEST(RbRrcErlang, NrBearerIes)
{
    Set set(MAC_RAT_NR);
    Value<NrRrc_CellGroupConfig> cg(asn1_type_nr_rrc_CellGroupConfig);
    Value<NrRrc_DL_DCCH_Message> msg(asn1_type_nr_rrc_DL_DCCH_Message);
    build_nr(set, cg.v, msg.v);
    ASSERT_FALSE(HasFatalFailure());
    NrRrc_RadioBearerConfig &rb = msg->message.u.c1.u.rrcReconfiguration.criticalExtensions.u
                                          .rrcReconfiguration.radioBearerConfig;
    std::vector<std::pair<std::string, Bytes>> ies;
    for (int i = 0; i < 2; i++)
        ies.push_back({"RLC-BearerConfig", encode(asn1_type_nr_rrc_RLC_BearerConfig,
                                                  &cg->rlc_BearerToAddModList.elems[i])});
    for (int i = 0; i < 2; i++)
        ies.push_back({"DRB-ToAddMod",
                       encode(asn1_type_nr_rrc_DRB_ToAddMod, &rb.drb_ToAddModList.elems[i])});
    std::string skipped;
    std::vector<std::string> lines =
            erlang_decode("RRC-38331", "NR-RRC-Definitions.asn", "nr_rrc_ie",
                          "RLC-BearerConfig,DRB-ToAddMod", ies, &skipped);
    if (!skipped.empty())
        NORVEX_SKIP(skipped);
    ASSERT_EQ(lines.size(), 4u);
    expect_fields(
            lines[0],
            {"logicalChannelIdentity => 4", "bucketSizeDuration => ms20",
             "configuredGrantType1Allowed => true", "logicalChannelGroup => 1",
             "'logicalChannelSR-DelayTimerApplied' => true", "'logicalChannelSR-Mask' => false",
             "prioritisedBitRate => kBps4096", "priority => 9", "schedulingRequestID => 0",
             "'dl-AM-RLC' => #{'sn-FieldLength' => size18,'t-Reassembly' => "
             "ms40,'t-StatusProhibit' => ms0}",
             "'ul-AM-RLC' => #{maxRetxThreshold => t8,pollByte => mB9,pollPDU => "
             "p32768,'sn-FieldLength' => size12,'t-PollRetransmit' => ms40}",
             "'rlc-Config-v1610' => #{'dl-AM-RLC-v1610' => #{'t-StatusProhibit-v1610' => ms2}}",
             "servedRadioBearer => {'drb-Identity',2}"});
    // The absent texts guard against the writer emitting optional fields that the UM bearer does
    // not have. It inherits a 2 ms status prohibit timer from the AM parameters, yet
    // rlc-Config-v1610 must not appear.
    expect_fields(
            lines[1],
            {"logicalChannelIdentity => 5", "prioritisedBitRate => infinity",
             "bucketSizeDuration => ms5",
             "{'um-Bi-Directional',#{'dl-UM-RLC' => #{'sn-FieldLength' => size6,'t-Reassembly' "
             "=> ms15},'ul-UM-RLC' => #{'sn-FieldLength' => size12}}}",
             "servedRadioBearer => {'drb-Identity',3}"},
            {"schedulingRequestID", "configuredGrantType1Allowed", "rlc-Config-v1610"});
    expect_fields(lines[2], {"cnAssociation => {'eps-BearerIdentity',5}", "'drb-Identity' => 2",
                             "discardTimer => ms100", "maxCID => 100",
                             "profile0x0001 => true,profile0x0002 => true,profile0x0003 => "
                             "false,profile0x0004 => true",
                             "outOfOrderDelivery => true", "'pdcp-SN-SizeDL' => len18bits",
                             "'pdcp-SN-SizeUL' => len12bits", "statusReportRequired => true",
                             "'t-Reordering' => ms160"});
    // Nothing may be left of the AM bearer's reordering timer, status report or out-of-order
    // delivery, all of which build_nr switches off after the copy.
    expect_fields(lines[3],
                  {"cnAssociation => {'eps-BearerIdentity',6}", "'drb-Identity' => 3",
                   "discardTimer => infinity", "headerCompression => {notUsed,'NULL'}"},
                  {"t-Reordering", "statusReportRequired", "outOfOrderDelivery"});
}

} // namespace
