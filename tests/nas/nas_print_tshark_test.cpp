// The structured IE printers against Wireshark: every PDU of the NAS corpus
// through tshark's nas-5gs and nas-eps dissectors, and the identities, slice,
// QoS, bit-rate, PCO, QoS rule, packet filter, mapped EPS bearer context, URSP
// and EAP values tshark extracts equal the ones we print.
// GCC 12 at -O3 reports a false -Wstringop-overflow in PduPcap::add() here
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "trace_test_util.h"

#include "nas/nas_print.h"

#include <string.h>

using namespace trace_test;

namespace
{

// One corpus line: the dissector for tshark, a non-zero flag for a PDU sent by the UE, and the
// octets.
struct CorpusPdu {
    std::string dissector;
    int from_ue;
    std::vector<uint8_t> pdu;
};

// Keeps the file's order, which later ties PDU i to tshark's row i.
std::vector<CorpusPdu>
load_corpus()
{
    std::vector<CorpusPdu> out;
    for (const std::string &line : lines_of(read_file(data_path("nas_corpus.txt")))) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = split(line);
        // A line without exactly three fields is dropped silently; the size check in the test
        // notices when too many go missing.
        if (f.size() == 3)
            out.push_back({f[0], atoi(f[1].c_str()), from_hex(f[2])});
    }
    return out;
}

/// Every word that follows @p key in @p text (up to a blank or line end).
std::vector<std::string>
words_after(const std::string &text, const std::string &key)
{
    std::vector<std::string> w;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // When the value ends the text, end is npos and substr takes all that is left.
        size_t from = at + key.size(), end = text.find_first_of(" \n", from);
        w.push_back(text.substr(from, end - from));
    }
    return w;
}

/// A number as tshark or we write it (decimal, or hexadecimal after "0x").
long long
number(const std::string &s)
{
    // compare() is non-zero when the prefix is absent, which selects decimal. The fixed base 10
    // keeps leading zeros from meaning octal: an MNC of "01" is 1.
    return strtoll(s.c_str(), nullptr, s.compare(0, 2, "0x") ? 10 : 16);
}

std::string
strip_0x(const std::string &s)
{
    return s.compare(0, 2, "0x") ? s : s.substr(2);
}

std::vector<std::string>
split_on(const std::string &s, char c)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t e = s.find(c, at);
        // Empty pieces are kept, so "a,,b" gives three and the count stays comparable with ours.
        out.push_back(s.substr(at, e == std::string::npos ? std::string::npos : e - at));
        if (e == std::string::npos)
            return out;
        at = e + 1;
    }
}

class NasTsharkValues : public testing::Test
{
  protected:
    void SetUp() override
    {
        log = lte_log_new(0);
        ASSERT_NE(log, nullptr);
        out.attach(log);
    }
    void TearDown() override
    {
        // The capture has to let go of the log before the log is freed.
        out.detach(log);
        lte_log_free(log);
    }
    // Clears the capture first, so the text returned belongs to this PDU alone and values of an
    // earlier one cannot be matched.
    std::string print(const std::vector<uint8_t> &pdu, int dir)
    {
        out.clear();
        NasPrintCtx ctx = {};
        ctx.log = log;
        nas_print_msg(&ctx, pdu.data(), (int)pdu.size(), 1, dir);
        return out.text();
    }
    LogCtx *log = nullptr;
    LogCapture out;
};

// The corpus goes through tshark in one run, then each PDU is printed by our code and searched for
// the text keys of the table. The comparison starts from tshark: a value it reports must be
// printed by us, in the same order and number, while a value only we print goes unnoticed.
TEST_F(NasTsharkValues, StructuredIesEqualWireshark)
{
    std::vector<CorpusPdu> corpus = load_corpus();
    // Checked before the tshark test, so a damaged corpus fails even where tshark is not
    // installed.
    ASSERT_GE(corpus.size(), 124u);
    if (!have_tshark())
        GTEST_SKIP() << "tshark not found";
    PduPcap pcap;
    for (const CorpusPdu &p : corpus)
        pcap.add(p.dissector.c_str(), p.pdu);
    struct Value {
        const char *field;      ///< tshark's (all occurrences)
        const char *ours;       ///< the text before our value
        long long scale;        ///< ours = theirs x scale; 0: compared as text
        bool in_digits = false; ///< tshark also finds it inside IMSI digits, which we print whole
    };
    // The position in this table is also the column in tshark's rows. Scale 1000 turns kbps into
    // our bit/s (64 against 64000), and 0 is for keys and addresses that are not numbers. The DNS
    // key spans a line break and the indent, so a change of the PCO layout breaks it.
    const Value values[] = {
            {"e212.mcc", "MCC = ", 1, true},
            {"e212.mnc", "MNC = ", 1, true},
            {"nas_5gs.mm.suci.msin", "MSIN = ", 1, false},
            {"nas_5gs.mm.suci.routing_indicator", "Routing indicator = ", 1, false},
            {"nas_5gs.mm.suci.scheme_id", "Protection scheme id = ", 1, false},
            {"nas_5gs.mm.suci.pki", "Home network public key identifier = ", 1, false},
            {"nas_5gs.mm.suci.scheme_output.mac_tag", "MAC tag = ", 0, false},
            {"nas_5gs.mm.suci.scheme_output.ecc_public_key", "ECC ephemeral public key = ", 0,
             false},
            {"nas_5gs.amf_set_id", "AMF Set ID = ", 1, false},
            {"nas_5gs.5g_tmsi", "5G-TMSI = ", 1, false},
            {"nas_5gs.mm.sst", "SST = ", 1, false},
            {"nas_eps.esm.qci", "QCI = ", 1, false},
            {"nas_eps.esm.mbr_ul", "Maximum bit rate for uplink = ", 1000, false},
            {"nas_eps.esm.gbr_dl", "Guaranteed bit rate for downlink = ", 1000, false},
            {"nas_eps.esm.apn_ambr_dl", "APN-AMBR for downlink = ", 1000, false},
            {"gsm_a.gm.sm.pco_pid", "Protocol ID = ", 1, false},
            {"gsm_a.gm.sm.pco.dns.ipv4", "DNS Server IPv4 Address)\n  Data = ", 0, false},
            {"nas_5gs.sm.5qi", "5QI = ", 1, false},
            {"nas_5gs.sm.mfbr_ul", "MFBR uplink = ", 1, false},
            {"nas_5gs.sm.session_ambr_dl", "Session-AMBR for downlink = ", 1, false},
            {"nas_5gs.sm.qos_rule_id", "QoS rule identifier = ", 1, false},
            {"nas_5gs.sm.qos_rule_precedence", "QoS rule precedence = ", 1, false},
            {"nas_5gs.sm.pkt_flt_id", "Packet filter identifier = ", 1, false},
            {"gsm_a.gm.sm.tft.pkt_flt_id", "Packet filter identifier = ", 1, false},
            {"nas_5gs.sm.mapd_eps_b_cont_id", "EPS bearer identity = ", 1, false},
            {"nas_5gs.ursp.rule_prec", "Precedence value of URSP rule: ", 1, false},
            {"nas_5gs.ursp.r_sel_des_prec", "Precedence value of route selection descriptor: ", 1,
             false},
            {"eap.id", "Identifier: ", 1, false},
    };
    std::vector<std::string> fields;
    for (const Value &v : values)
        fields.push_back(v.field);
    std::vector<std::vector<std::string>> rows = pcap.fields_all(fields);
    ASSERT_EQ(rows.size(), corpus.size());
    int compared = 0;
    for (size_t i = 0; i < corpus.size(); i++) {
        const CorpusPdu &p = corpus[i];
        SCOPED_TRACE(to_hex(p.pdu.data(), p.pdu.size()));
        ASSERT_EQ(rows[i].size(), fields.size());
        std::string text = print(p.pdu, p.from_ue ? NAS_DIR_UL : NAS_DIR_DL);
        for (size_t k = 0; k < fields.size(); k++) {
            // tshark found no such field in this PDU.
            if (rows[i][k].empty())
                continue;
            std::vector<std::string> theirs = split_on(rows[i][k], ',');
            std::vector<std::string> ours = words_after(text, values[k].ours);
            // Fewer values on our side are accepted only for fields marked in_digits, and only
            // when the text shows an IMSI.
            if (values[k].in_digits && ours.size() < theirs.size() &&
                text.find("IMSI = ") != std::string::npos)
                continue;
            // Equal counts also keep ours[j] in range in the loop below.
            ASSERT_EQ(ours.size(), theirs.size()) << values[k].field << "\n" << text;
            for (size_t j = 0; j < theirs.size(); j++) {
                if (values[k].scale)
                    EXPECT_EQ(number(ours[j]), number(theirs[j]) * values[k].scale)
                            << values[k].field;
                else
                    EXPECT_EQ(strip_0x(ours[j]), strip_0x(theirs[j])) << values[k].field;
                compared++;
            }
        }
    }
    // Rows full of empty fields would pass the loop without a single comparison; this lower bound
    // catches that.
    EXPECT_GE(compared, 30);
}

} // namespace
