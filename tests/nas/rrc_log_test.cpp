// RRC message log, names and counters: the corpus of one PDU per message
// alternative (data/rrc_corpus.txt, asn1tool) named as Wireshark's lte_rrc
// dissectors name it, the counter row of each, the deferred printer and the
// container expansion.
#include "nas/rrc_log.h"

#include "trace_test_util.h"

#include "common/asn1/lpp.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "nas/lpp_log.h"

#include <ctype.h>
#include <map>
#include <string.h>
#include <unistd.h>

using namespace trace_test;

namespace
{

/// What a message of the corpus must be called and count: the message type
/// as tshark names it (its Info column, release suffixes dropped), our name
/// of it and its event row ("" when the counters do not count it).
struct Expect {
    const char *tshark;
    const char *name;
    const char *row;
};

// Names as TS 36.331 calls the messages, in our words; rows of the event table.
const Expect expects[] = {
        {"MasterInformationBlock", "Master Information Block", ""},
        {"SystemInformation", "SIB", ""},
        {"SystemInformationBlockType1", "SIB1", ""},
        {"Paging", "Paging", ""},
        {"MBSFNAreaConfiguration", "MBSFN area configuration", ""},
        {"DLInformationTransfer", "DL information transfer", "rrc_dl_information_transfer"},
        {"RRCConnectionReconfiguration", "RRC connection reconfiguration",
         "rrc_connection_reconfiguration"},
        {"RRCConnectionRelease", "RRC connection release", "rrc_connection_release"},
        {"SecurityModeCommand", "Security mode command", "rrc_security_mode_command"},
        {"UECapabilityEnquiry", "UE capability enquiry", "rrc_ue_capability_enquiry"},
        {"RRCConnectionResume", "RRC connection resume", "rrc_connection_resume"},
        {"UEInformationRequest", "UE information request", "rrc_ue_information_request"},
        {"RRCConnectionReconfigurationComplete", "RRC connection reconfiguration complete",
         "rrc_connection_reconfiguration_complete"},
        {"RRCConnectionReestablishmentComplete", "RRC connection reestablishment complete",
         "rrc_connection_reestablishment_complete"},
        {"RRCConnectionSetupComplete", "RRC connection setup complete",
         "rrc_connection_setup_complete"},
        {"SecurityModeComplete", "Security mode complete", "rrc_security_mode_complete"},
        {"SecurityModeFailure", "Security mode failure", "rrc_security_mode_failure"},
        {"UECapabilityInformation", "UE capability information", "rrc_ue_capability_information"},
        {"ULInformationTransfer", "UL information transfer", "rrc_ul_information_transfer"},
        {"RRCConnectionResumeComplete", "RRC connection resume complete",
         "rrc_connection_resume_complete"},
        {"UEInformationResponse", "UE information response", "rrc_ue_information_response"},
        {"PURConfigurationRequest", "PUR configuration request", "rrc_pur_configuration_request"},
        {"RRCConnectionReestablishment", "RRC connection reestablishment",
         "rrc_connection_reestablishment"},
        {"RRCConnectionReestablishmentReject", "RRC connection reestablishment reject",
         "rrc_connection_reestablishment_reject"},
        {"RRCConnectionReject", "RRC connection reject", "rrc_connection_reject"},
        {"RRCConnectionSetup", "RRC connection setup", "rrc_connection_setup"},
        {"RRCEarlyDataComplete", "RRC early data complete", "rrc_early_data_complete"},
        {"RRCConnectionReestablishmentRequest", "RRC connection reestablishment request",
         "rrc_connection_reestablishment_request"},
        {"RRCConnectionRequest", "RRC connection request", "rrc_connection_request"},
        {"RRCConnectionResumeRequest", "RRC connection resume request",
         "rrc_connection_resume_request"},
        {"RRCEarlyDataRequest", "RRC early data request", "rrc_early_data_request"},
        {"CSFBParametersResponseCDMA2000", "CSFB parameters response CDMA2000",
         "rrc_csfb_parameters_response_cdma2000"},
        {"HandoverFromEUTRAPreparationRequest", "Handover from EUTRA preparation request",
         "rrc_handover_from_eutra_preparation_request"},
        {"MobilityFromEUTRACommand", "Mobility from EUTRA command",
         "rrc_mobility_from_eutra_command"},
        {"CounterCheck", "Counter check", "rrc_counter_check"},
        {"LoggedMeasurementConfiguration", "Logged measurement configuration",
         "rrc_logged_measurement_configuration"},
        {"RNReconfiguration", "RN reconfiguration", "rrc_rn_reconfiguration"},
        {"DLDedicatedMessageSegment", "DL dedicated message segment",
         "rrc_dl_dedicated_message_segment"},
        {"CSFBParametersRequestCDMA2000", "CSFB parameters request CDMA 2000",
         "rrc_csfb_parameters_request_cdma2000"},
        {"MeasurementReport", "Measurement report", "rrc_measurement_report"},
        {"ULHandoverPreparationTransfer", "UL handover preparation transfer",
         "rrc_ul_handover_preparation_transfer"},
        {"CounterCheckResponse", "Counter check response", "rrc_counter_check_response"},
        {"ProximityIndication", "Proximity indication", "rrc_proximity_indication"},
        {"RNReconfigurationComplete", "RN reconfiguration complete",
         "rrc_rn_reconfiguration_complete"},
        {"MBMSCountingResponse", "MBMS counting response", "rrc_mbms_counting_response"},
        {"InterFreqRSTDMeasurementIndication", "Inter freq RSTD measurement indication",
         "rrc_inter_freq_rstd_measurement_indication"},
        {"UEAssistanceInformation", "UE assistance information", "rrc_ue_assistance_information"},
        {"InDeviceCoexIndication", "In-device coexistence indication",
         "rrc_in_device_coex_indication"},
        {"MBMSInterestIndication", "MBMS interest indication", "rrc_mbms_interest_indication"},
        {"SCGFailureInformation", "SCG failure information", "rrc_scg_failure_information"},
        {"SidelinkUEInformation", "Sidelink UE information", "rrc_sidelink_ue_information"},
        {"WLANConnectionStatusReport", "WLAN connection status report",
         "rrc_wlan_connection_status_report"},
        {"ULInformationTransferMRDC", "UL information transfer MRDC",
         "rrc_ul_information_transfer_mrdc"},
        {"SCGFailureInformationNR", "SCG failure information NR", "rrc_scg_failure_information_nr"},
        {"MeasReportAppLayer", "Measurement report application layer",
         "rrc_measurement_report_application_layer"},
        {"FailureInformation", "Failure information", "rrc_failure_information"},
        // the same name in Release 16, counted apart
        {"FailureInformation-r16", "Failure information", "rrc_failure_information_r16"},
        {"ULDedicatedMessageSegment", "UL dedicated message segment",
         "rrc_ul_dedicated_message_segment"},
        {"MCGFailureInformation", "MCG failure information", "rrc_mcg_failure_information"},
        {"ULInformationTransferIRAT", "UL information transfer IRAT",
         "rrc_ul_information_transfer_irat"},
};

/// The counter of a corpus PDU.
typedef void CountFn(CEventCounters *c, const void *msg);

struct Channel {
    const char *type_name;
    const ASN1Type *type;
    const char *dissector;
    const char *channel; ///< our channel name
    CountFn *count;      ///< null: not counted by these functions
    bool nb;             ///< NB-IoT rows ("_nb")
};

const Channel channels[] = {
        {"BCCH-BCH-Message", asn1_type_lte_rrc_BCCH_BCH_Message, "lte_rrc.bcch_bch", "BCCH-BCH",
         nullptr, false},
        {"BCCH-DL-SCH-Message", asn1_type_lte_rrc_BCCH_DL_SCH_Message, "lte_rrc.bcch_dl_sch",
         "BCCH", nullptr, false},
        {"PCCH-Message", asn1_type_lte_rrc_PCCH_Message, "lte_rrc.pcch", "PCCH", nullptr, false},
        {"MCCH-Message", asn1_type_lte_rrc_MCCH_Message, "lte_rrc.mcch", "MCCH", nullptr, false},
        {"DL-CCCH-Message", asn1_type_lte_rrc_DL_CCCH_Message, "lte_rrc.dl_ccch", "CCCH",
         rrc_count_msg_dl_ccch, false},
        {"UL-CCCH-Message", asn1_type_lte_rrc_UL_CCCH_Message, "lte_rrc.ul_ccch", "CCCH",
         rrc_count_msg_ul_ccch, false},
        {"DL-DCCH-Message", asn1_type_lte_rrc_DL_DCCH_Message, "lte_rrc.dl_dcch", "DCCH",
         rrc_count_msg_dcch, false},
        {"UL-DCCH-Message", asn1_type_lte_rrc_UL_DCCH_Message, "lte_rrc.ul_dcch", "DCCH",
         rrc_count_msg_ul_dcch, false},
        {"BCCH-BCH-Message-NB", asn1_type_lte_rrc_BCCH_BCH_Message_NB, "lte_rrc.bcch_bch.nb",
         "BCCH-BCH-NB", nullptr, true},
        {"BCCH-DL-SCH-Message-NB", asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB,
         "lte_rrc.bcch_dl_sch.nb", "BCCH-NB", nullptr, true},
        {"PCCH-Message-NB", asn1_type_lte_rrc_PCCH_Message_NB, "lte_rrc.pcch.nb", "PCCH-NB",
         nullptr, true},
        {"DL-CCCH-Message-NB", asn1_type_lte_rrc_DL_CCCH_Message_NB, "lte_rrc.dl_ccch.nb",
         "CCCH-NB", rrc_count_msg_dl_ccch_nb, true},
        {"UL-CCCH-Message-NB", asn1_type_lte_rrc_UL_CCCH_Message_NB, "lte_rrc.ul_ccch.nb",
         "CCCH-NB", rrc_count_msg_ul_ccch_nb, true},
        {"DL-DCCH-Message-NB", asn1_type_lte_rrc_DL_DCCH_Message_NB, "lte_rrc.dl_dcch.nb",
         "DCCH-NB", rrc_count_msg_dl_dcch_nb, true},
        {"UL-DCCH-Message-NB", asn1_type_lte_rrc_UL_DCCH_Message_NB, "lte_rrc.ul_dcch.nb",
         "DCCH-NB", rrc_count_msg_ul_dcch_nb, true},
};

const Channel *
channel_named(const std::string &name)
{
    for (const Channel &c : channels)
        if (name == c.type_name)
            return &c;
    return nullptr;
}

/// tshark's message name without release and NB-IoT suffixes and the
/// annotations after a blank ("MasterInformationBlock (SFN=1)").
std::string
base_name(std::string s)
{
    size_t sp = s.find(' ');
    if (sp != std::string::npos)
        s.resize(sp);
    for (;;) {
        size_t dash = s.rfind('-');
        if (dash == std::string::npos)
            break;
        std::string tail = s.substr(dash + 1);
        bool release = tail.size() >= 2 && tail[0] == 'r' && isdigit((unsigned char)tail[1]);
        if (!release && tail != "NB")
            break;
        s.resize(dash);
    }
    return s;
}

const Expect *
expect_of(const std::string &tshark)
{
    for (const Expect &e : expects)
        if (tshark == e.tshark)
            return &e;
    return nullptr;
}

struct CorpusPdu {
    const Channel *ch;
    std::string alt;
    std::vector<uint8_t> pdu;
};

std::vector<CorpusPdu>
load_corpus()
{
    std::vector<CorpusPdu> out;
    for (const std::string &line : lines_of(read_file(data_path("rrc_corpus.txt")))) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = split(line);
        if (f.size() != 3)
            continue;
        CorpusPdu p;
        p.ch = channel_named(f[0]);
        p.alt = f[1];
        p.pdu = from_hex(f[2]);
        out.push_back(p);
    }
    return out;
}

// A UECapabilityInformation of two containers: E-UTRA (featureGroupIndicators
// 0x80000001) and NR (two octets that are no UE-NR-Capability: printed raw).
const char kCapInfo[] = "3a0200b81000001800040000000805020102";

/// tshark's reading of the corpus and, last, of kCapInfo, in one run: per
/// frame the Info column, the malformed mark, the expert severity and the
/// 32 featureGroupIndicators bits.
const std::vector<std::vector<std::string>> &
tshark_rows()
{
    static std::vector<std::vector<std::string>> rows = [] {
        PduPcap pcap;
        for (const CorpusPdu &p : load_corpus())
            if (p.ch)
                pcap.add(p.ch->dissector, p.pdu);
        pcap.add("lte_rrc.ul_dcch", from_hex(kCapInfo));
        std::vector<std::string> fields = {"_ws.col.Info", "_ws.malformed", "_ws.expert.severity"};
        for (int b = 1; b <= 32; b++)
            fields.push_back("lte-rrc.eutra_cap_feat_group_ind_" + std::to_string(b));
        return pcap.fields(fields);
    }();
    return rows;
}

TEST(RrcLog, CorpusNamesAndCountersMatchTshark)
{
    std::vector<CorpusPdu> corpus = load_corpus();
    ASSERT_GE(corpus.size(), 90u);
    for (const CorpusPdu &p : corpus)
        ASSERT_NE(p.ch, nullptr) << p.alt;
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    const std::vector<std::vector<std::string>> &rows = tshark_rows();
    ASSERT_EQ(rows.size(), corpus.size() + 1);

    CEventCounters cell{}, ue{};
    ASSERT_EQ(cevent_init(&cell, CEVENT_TYPE_ENB_CELL), 0);
    ASSERT_EQ(cevent_init(&ue, CEVENT_TYPE_UE), 0);
    ue.next = &cell;
    for (size_t i = 0; i < corpus.size(); i++) {
        const CorpusPdu &p = corpus[i];
        SCOPED_TRACE(std::string(p.ch->type_name) + " " + p.alt);
        ASSERT_EQ(rows[i].size(), 35u);
        EXPECT_TRUE(rows[i][1].empty()) << "malformed";
        const Expect *e = expect_of(rows[i][0].substr(0, rows[i][0].find(' ')));
        if (!e)
            e = expect_of(base_name(rows[i][0]));
        ASSERT_NE(e, nullptr) << "tshark names it " << rows[i][0];

        void *msg = nullptr;
        ASSERT_GE(asn1_uper_decode(&msg, p.ch->type, p.pdu.data(), p.pdu.size(), nullptr), 0);
        EXPECT_STREQ(rrc_channel_name(p.ch->type), p.ch->channel);
        EXPECT_STREQ(rrc_msg_name(p.ch->type, msg), e->name);

        // exactly the message's row, in both sets of the chain
        std::string row = e->row;
        if (!row.empty() && p.ch->nb)
            row += "_nb";
        const int ev = row.empty() ? -1 : cevent_find(row.c_str());
        if (!row.empty()) {
            ASSERT_GE(ev, 0) << row;
        }
        std::vector<uint32_t> before_ue(ue.counters, ue.counters + ue.count);
        std::vector<uint32_t> before_cell(cell.counters, cell.counters + cell.count);
        if (p.ch->count)
            p.ch->count(&ue, msg);
        uint32_t added_ue = 0, added_cell = 0;
        for (uint32_t k = 0; k < ue.count; k++)
            added_ue += ue.counters[k] - before_ue[k];
        for (uint32_t k = 0; k < cell.count; k++)
            added_cell += cell.counters[k] - before_cell[k];
        if (p.ch->count && ev >= 0) {
            EXPECT_EQ(cevent_get(&ue, ev), before_ue[cevent_table[ev].index[CEVENT_TYPE_UE]] + 1)
                    << row;
            EXPECT_EQ(cevent_get(&cell, ev),
                      before_cell[cevent_table[ev].index[CEVENT_TYPE_ENB_CELL]] + 1)
                    << row;
            EXPECT_EQ(added_ue, 1u);
            EXPECT_EQ(added_cell, 1u);
        } else {
            EXPECT_EQ(added_ue, 0u);
            EXPECT_EQ(added_cell, 0u);
        }
        asn1_free_value(p.ch->type, msg);
    }
    // the two failure information messages: one name, two rows
    EXPECT_EQ(cevent_get(&ue, CEV_RRC_FAILURE_INFORMATION), 1u);
    EXPECT_EQ(cevent_get(&ue, CEV_RRC_FAILURE_INFORMATION_R16), 1u);
    cevent_free(&ue);
    cevent_free(&cell);
}

TEST(RrcLog, CountersOfASetWithoutTheRowCountNothing)
{
    CEventCounters enb{}, cell{};
    ASSERT_EQ(cevent_init(&enb, CEVENT_TYPE_ENB), 0); // the base station has no RRC rows
    ASSERT_EQ(cevent_init(&cell, CEVENT_TYPE_ENB_CELL), 0);
    enb.next = &cell;
    rrc_count_event(&enb, CEV_RRC_CONNECTION_REQUEST);
    EXPECT_EQ(cevent_get(&cell, CEV_RRC_CONNECTION_REQUEST), 0u);
    cell.next = nullptr;
    rrc_count_event(&cell, CEV_RRC_CONNECTION_REQUEST);
    EXPECT_EQ(cevent_get(&cell, CEV_RRC_CONNECTION_REQUEST), 1u);
    cevent_free(&enb);
    cevent_free(&cell);
}

// ---- the log ----

class RrcLogPrint : public testing::Test
{
  protected:
    void SetUp() override
    {
        log = lte_log_new(0);
        ASSERT_NE(log, nullptr);
        out.attach(log);
        lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    }
    void TearDown() override
    {
        out.detach(log);
        lte_log_free(log);
    }
    LogCtx *log = nullptr;
    LogCapture out;
};

TEST_F(RrcLogPrint, BelowDebugNothingIsLogged)
{
    lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_INFO);
    const uint8_t pdu[] = {0x38};
    rrc_log_msg(log, 1, 3, 1, asn1_type_lte_rrc_UL_CCCH_Message_NB, pdu, 1);
    EXPECT_EQ(out.text(), "");
}

TEST_F(RrcLogPrint, SummaryHexDumpAndUndecodable)
{
    struct Case {
        const ASN1Type *type;
        std::vector<uint8_t> pdu;
        int max_size;
        bool payload;
        const char *line;
        bool dump;
        const char *value; ///< text the value notation must hold, or null when none
    };
    const std::vector<uint8_t> sib1 =
            from_hex("404004030001000000180060105000"); // BCCH-DL-SCH SIB1 of the corpus
    const Case cases[] = {
            {asn1_type_lte_rrc_UL_CCCH_Message_NB,
             {0x38},
             0,
             false,
             "CCCH-NB: RRC connection request\n",
             false,
             nullptr},
            {asn1_type_lte_rrc_BCCH_DL_SCH_Message, sib1, 0, true, "BCCH: SIB1\n", true, nullptr},
            {asn1_type_lte_rrc_BCCH_DL_SCH_Message, sib1, 32, false, "BCCH: SIB1\n", false,
             "systemInformationBlockType1: {"},
            {asn1_type_lte_rrc_BCCH_DL_SCH_Message,
             {0x30},
             32,
             false,
             "BCCH: SIB\n",
             false,
             "systemInformation: {"},
            // truncated: the name of the channel, the error and the dump
            // when max_size is set, even without the payload option
            {asn1_type_lte_rrc_BCCH_DL_SCH_Message,
             {0x40, 0x40},
             32,
             false,
             "BCCH: can't decode message\n",
             true,
             nullptr},
            {asn1_type_lte_rrc_DL_DCCH_Message_NB,
             {},
             0,
             false,
             "DCCH-NB: can't decode message\n",
             false,
             nullptr},
            {asn1_type_lte_rrc_UL_DCCH_Message,
             {0xb6},
             0,
             false,
             "DCCH: Failure information\n",
             false,
             nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        lte_log_set_max_size(log, LOG_LAYER_RRC, c.max_size);
        lte_log_set_option(log, LOG_LAYER_RRC, LOG_OPT_PAYLOAD, c.payload);
        out.clear();
        rrc_log_msg(log, 1, 7, 2, c.type, c.pdu.data(), (int)c.pdu.size());
        std::string text = out.text();
        size_t at = text.find("[RRC] UL 0007 02 ");
        ASSERT_NE(at, std::string::npos) << text;
        std::string rest = text.substr(at + strlen("[RRC] UL 0007 02 "));
        ASSERT_EQ(rest.compare(0, strlen(c.line), c.line), 0) << rest;
        const bool dumped = rest.find("        0000:  ") != std::string::npos;
        EXPECT_EQ(dumped, c.dump) << rest;
        if (c.value)
            EXPECT_NE(rest.find(c.value), std::string::npos) << rest;
        else
            EXPECT_EQ(rest.find('{'), std::string::npos) << rest;
    }
}

// Through the writer thread: the caller's buffer may be reused at once,
// the message is printed from the copy.
TEST(RrcLogWriter, PrintedOnTheWriterThreadFromTheCopy)
{
    std::string path = ::testing::TempDir() + "rrc_writer_" + std::to_string(getpid()) + ".log";
    LogCtx *log = lte_log_new(1);
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(lte_log_open_file(log, path.c_str()), 0);
    lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    lte_log_set_max_size(log, LOG_LAYER_RRC, 0);
    lte_log_begin(log);
    uint8_t pdu[] = {0x38}; // CCCH-NB RRC connection request
    rrc_log_msg(log, 1, 4, 0, asn1_type_lte_rrc_UL_CCCH_Message_NB, pdu, 1);
    pdu[0] = 0xff;     // the caller's buffer, reused
    lte_log_free(log); // stops the writer after what is queued
    std::string text = read_file(path);
    unlink(path.c_str());
    EXPECT_NE(text.find("CCCH-NB: RRC connection request\n"), std::string::npos) << text;
}

TEST_F(RrcLogPrint, UeCapabilityContainersAreExpanded)
{
    lte_log_set_max_size(log, LOG_LAYER_RRC, 32);
    std::vector<uint8_t> pdu = from_hex(kCapInfo);
    rrc_log_msg(log, 1, 1, 1, asn1_type_lte_rrc_UL_DCCH_Message, pdu.data(), (int)pdu.size());
    std::string text = out.text();
    EXPECT_NE(text.find("DCCH: UE capability information\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ueCapabilityRAT-Container {"), std::string::npos) << text;
    EXPECT_NE(text.find("ue-Category 3"), std::string::npos) << text;
    const std::string fgi = "featureGroupIndicators  '80000001'H /*\n";
    size_t at = text.find(fgi);
    ASSERT_NE(at, std::string::npos) << text;
    // the lines of bits 1 and 32, two deeper than the field, then the close
    size_t field_indent = at - text.rfind('\n', at) - 1;
    std::vector<std::string> lines = lines_of(text.substr(at + fgi.size()));
    ASSERT_GE(lines.size(), 3u);
    const std::string pad(field_indent + 2, ' ');
    EXPECT_EQ(lines[0], pad + " 1: " + rrc_fgi_names[0]);
    EXPECT_EQ(lines[1], pad + "32: Undefined");
    EXPECT_EQ(lines[2].substr(0, field_indent + 2), std::string(field_indent, ' ') + "*/");
    // the NR container does not decode: it stays octets
    EXPECT_NE(text.find("ueCapabilityRAT-Container '0102'H"), std::string::npos) << text;
}

TEST(RrcText, MsgToTextAndNullOpaque)
{
    std::vector<uint8_t> pdu = from_hex(kCapInfo);
    char *text = nullptr;
    int n = asn1_msg_to_text(&text, asn1_type_lte_rrc_UL_DCCH_Message, pdu.data(), pdu.size(), 0,
                             reinterpret_cast<void *>(1));
    ASSERT_GT(n, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ((size_t)n, strlen(text));
    EXPECT_NE(text[n - 1], '\n');
    EXPECT_NE(strstr(text, "ue-Category 3"), nullptr);
    asn1_free(text);
    // a null opaque leaves the UE capability containers as octets
    n = asn1_msg_to_text(&text, asn1_type_lte_rrc_UL_DCCH_Message, pdu.data(), pdu.size(), 0,
                         nullptr);
    ASSERT_GT(n, 0);
    EXPECT_EQ(strstr(text, "ue-Category"), nullptr);
    EXPECT_NE(strstr(text, "'8100000180004000000080'H"), nullptr) << text;
    asn1_free(text);
    const uint8_t bad[] = {0xff};
    EXPECT_EQ(asn1_msg_to_text(&text, asn1_type_lte_rrc_UL_DCCH_Message, bad, 0, 0, nullptr), -1);
    EXPECT_EQ(text, nullptr);
}

// coarseLocationInfo-r17 carries an LPP Ellipsoid-Point (TS 36.331
// UEInformationResponse-v1710-IEs); undecodable contents stay octets.
TEST(RrcText, CoarseLocationThroughLpp)
{
    struct Case {
        const char *pdu;
        const char *want;
    };
    const Case cases[] = {
            {"81a4b5a1c2cd13c0",
             "coarseLocationInfo-r17 {\n    latitudeSign south,\n"
             "    degreesLatitude 1234567,\n    degreesLongitude -7654321\n  }"},
            {"807fc0", "coarseLocationInfo-r17 'FF'H"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> pdu = from_hex(c.pdu);
        char *text = nullptr;
        int n = asn1_msg_to_text(&text, asn1_type_lte_rrc_UEInformationResponse_v1710_IEs,
                                 pdu.data(), pdu.size(), 0, reinterpret_cast<void *>(1));
        ASSERT_GT(n, 0) << c.pdu;
        EXPECT_NE(strstr(text, c.want), nullptr) << text;
        asn1_free(text);
    }
}

TEST(RrcText, TextBufGrowsAndCutsLongItems)
{
    TextBuf b = {};
    text_buf_printf(&b, "%s", "");
    for (int i = 0; i < 1000; i++)
        text_buf_printf(&b, "%d,", i % 10);
    EXPECT_EQ(b.len, 2000u);
    EXPECT_GE(b.capacity, b.len + 1);
    EXPECT_EQ(b.data[b.len], 0);
    std::string big(6000, 'x');
    text_buf_printf(&b, "%s", big.c_str());
    EXPECT_EQ(b.len, 2000u + 4095u);
    asn1_free(b.data);
}

// featureGroupIndicators with every bit set, as tshark reads them: the
// indicators it calls supported are the bits we list, and each of our names
// carries the key terms of its TS 36.331 Annex B.1 entry.
TEST(RrcText, FeatureGroupIndicatorsAgainstAnnexB)
{
    // TS 36.331 Annex B.1, key terms of each indicator (bit 1 first)
    const char *const annex[32][2] = {
            {"hopping", "2-2"},
            {"PUCCH", "2-1"},
            {"RLC UM", "PDCP SN"},
            {"Short DRX", ""},
            {"Long DRX", "DRX"},
            {"bit rate", ""},
            {"RLC UM", ""},
            {"UTRA", "handover"},
            {"GERAN", "handover"},
            {"GERAN", "NACC"},
            {"1xRTT", "handover"},
            {"HRPD", "handover"},
            {"Inter-frequency", "handover"},
            {"A4", "A5"},
            {"B1", ""},
            {"eriodical", ""},
            {"Intra-frequency", "ANR"},
            {"Inter-frequency", "ANR"},
            {"Inter-RAT", "ANR"},
            {"SRB1", "8x"},
            {"N_sb > 1", ""},
            {"B2", "UTRA"},
            {"GERAN", "B2"},
            {"1xRTT", "B2"},
            {"Inter-frequency measurements", ""},
            {"HRPD", "B2"},
            {"CS handover", "CELL_DCH"},
            {"TTI bundling", ""},
            {"Semi-Persistent", ""},
            {"FDD and TDD", ""},
            {"MFBI", ""},
            {"Undefined", ""},
    };
    for (int b = 0; b < 32; b++) {
        for (const char *term : annex[b])
            EXPECT_NE(strstr(rrc_fgi_names[b], term), nullptr)
                    << "bit " << b + 1 << ": " << rrc_fgi_names[b] << " lacks " << term;
    }
    // the bits of 0x80000001 as tshark decodes the same container
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    const std::vector<std::string> &cap = tshark_rows().back();
    ASSERT_EQ(cap.size(), 35u);
    std::vector<int> supported;
    for (int b = 1; b <= 32; b++)
        if (cap[2 + b] == "1")
            supported.push_back(b);
    EXPECT_EQ(supported, (std::vector<int>{1, 32}));
}

TEST(RrcValues, PlmnAndCellIdentity)
{
    // mcc 001, mnc 01 / mnc 123; a 36-bit NR cell identity
    auto *plmn =
            static_cast<LteRrc_PLMN_Identity *>(asn1_new_value(asn1_type_lte_rrc_PLMN_Identity));
    uint32_t mcc[] = {0, 0, 1}, mnc2[] = {0, 1}, mnc3[] = {1, 2, 3};
    plmn->mcc_present = 1;
    plmn->mcc.elems = mcc;
    plmn->mcc.count = 3;
    plmn->mnc.elems = mnc2;
    plmn->mnc.count = 2;
    uint8_t out[3];
    EXPECT_EQ(rrc_plmn_to_bytes(out, plmn), 0);
    EXPECT_EQ(to_hex(out, 3), "00101f"); // MNC3 0xF with two MNC digits
    plmn->mnc.elems = mnc3;
    plmn->mnc.count = 3;
    EXPECT_EQ(rrc_plmn_to_bytes(out, plmn), 0);
    EXPECT_EQ(to_hex(out, 3), "001123");
    plmn->mcc_present = 0;
    EXPECT_EQ(rrc_plmn_to_bytes(out, plmn), -1);
    EXPECT_EQ(to_hex(out, 3), "000123");
    plmn->mcc_present = 1;

    ASN1BitString id = {};
    ASSERT_EQ(asn1_set_bit_string_int(&id, 36, 0xFEDCBA987ull), 0);
    RrcPlmnCellId pc;
    EXPECT_EQ(rrc_plmn_cell_id_to_bytes(&pc, plmn, &id), 0);
    EXPECT_EQ(pc.cell_id, 0xFEDCBA987ull);
    EXPECT_EQ(to_hex(pc.plmn, 3), "001123");
    asn1_free(id.buf);

    LteRrc_CellGlobalIdEUTRA cgi = {};
    cgi.plmn_Identity = *plmn;
    ASSERT_EQ(asn1_set_bit_string_int(&cgi.cellIdentity, 28, 0xABCDEF1), 0);
    RrcCgi c;
    EXPECT_EQ(rrc_cgi_to_bytes(&c, &cgi), 0);
    EXPECT_EQ(c.cell_id, 0xABCDEF1u);
    asn1_free(cgi.cellIdentity.buf);
    plmn->mcc.elems = nullptr; // the digits are the test's
    plmn->mnc.elems = nullptr;
    plmn->mcc.count = plmn->mnc.count = 0;
    asn1_free_value(asn1_type_lte_rrc_PLMN_Identity, plmn);
}

TEST(RrcValues, FindSibAndEnumMaps)
{
    // SystemInformation with sib3 then sib2 (TS 36.331 sib-TypeAndInfo)
    auto *m = static_cast<LteRrc_BCCH_DL_SCH_Message *>(
            asn1_new_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message));
    m->message.choice = 0;
    m->message.u.c1.choice = 0;
    auto &list = m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation_r8
                         .sib_TypeAndInfo;
    list.elems = static_cast<LteRrc_SystemInformation_r8_IEs_sib_TypeAndInfo_item *>(
            asn1_mallocz(2 * sizeof(*list.elems)));
    list.count = list.capacity = 2;
    list.elems[0].choice = 1;
    list.elems[1].choice = 0;
    int idx = -1;
    EXPECT_EQ(asn1_find_ext_member(m, 0, &idx), &list.elems[1].u);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(asn1_find_ext_member(m, 1, nullptr), &list.elems[0].u);
    EXPECT_EQ(asn1_find_ext_member(m, 5, &idx), nullptr);
    m->message.u.c1.choice = 1; // SIB1
    EXPECT_EQ(asn1_find_ext_member(m, 0, &idx), nullptr);
    m->message.u.c1.choice = 0;
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, m);

    const int map1[][2] = {{0, 1}, {1, 2}, {2, 2}, {7, 7}};
    for (auto &c : map1)
        EXPECT_EQ(rrc_map_enum_1(c[0]), c[1]);
    const int map2[][3] = {{0, 100, 0}, {1, 100, 0}, {2, 20, 1}, {2, 21, 2},
                           {3, 0, 3},   {4, 0, 4},   {5, 0, 5},  {9, 0, 5}};
    for (auto &c : map2)
        EXPECT_EQ(rrc_map_enum_2(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

} // namespace
