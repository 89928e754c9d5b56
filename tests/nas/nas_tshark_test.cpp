// The NAS corpus (data/nas_corpus.txt: one minimal PDU per message plus
// protected and service-request forms, make_nas_corpus.py) read by
// Wireshark's nas-5gs and nas-eps dissectors: each decodes without a
// malformed mark or error, names the message we name, and the one-octet
// values it extracts (causes, key set identifiers) are the ones we print.
#include "fuzz/nas_print_fuzz.h"
#include "trace_test_util.h"

#include "nas/nas_print.h"

#include <ctype.h>
#include <dirent.h>
#include <string.h>

using namespace trace_test;

namespace
{

struct CorpusPdu {
    std::string dissector;
    int from_ue;
    std::vector<uint8_t> pdu;
};

std::vector<CorpusPdu>
load_corpus()
{
    std::vector<CorpusPdu> out;
    for (const std::string &line : lines_of(read_file(data_path("nas_corpus.txt")))) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = split(line);
        if (f.size() != 3)
            continue;
        out.push_back({f[0], atoi(f[1].c_str()), from_hex(f[2])});
    }
    return out;
}

std::string
lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

/// tshark's message name: the Info column without the test-procedure
/// prefix, up to a cause in parentheses, a "(DTAP)" mark or a nested message.
std::string
tshark_name(std::string info)
{
    const std::string tp = "(DTAP) (TP) ";
    if (!info.compare(0, tp.size(), tp))
        info = info.substr(tp.size());
    size_t end = info.find_first_of("(,");
    if (end != std::string::npos)
        info.resize(end);
    while (!info.empty() && info.back() == ' ')
        info.pop_back();
    return lower(info);
}

/// The first "<key><number>" of our text after @p anchor (when not null), or
/// "" (number in the base the text uses: "0x" hexadecimal).
std::string
value_after(const std::string &text, const std::string &key, const char *anchor = nullptr)
{
    size_t from = anchor ? text.find(anchor) : 0;
    if (from == std::string::npos)
        return "";
    size_t at = text.find(key, from);
    if (at == std::string::npos)
        return "";
    at += key.size();
    int base = 10;
    if (!text.compare(at, 2, "0x")) {
        base = 16;
        at += 2;
    }
    return std::to_string(strtol(text.c_str() + at, nullptr, base));
}

class NasTshark : public testing::Test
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
        out.detach(log);
        lte_log_free(log);
    }
    std::string print(const std::vector<uint8_t> &pdu, int detailed, int dir)
    {
        out.clear();
        NasPrintCtx ctx = {};
        ctx.log = log;
        nas_print_msg(&ctx, pdu.data(), (int)pdu.size(), detailed, dir);
        return out.text();
    }
    LogCtx *log = nullptr;
    LogCapture out;
};

TEST_F(NasTshark, CorpusNamesAndOneOctetValues)
{
    std::vector<CorpusPdu> corpus = load_corpus();
    ASSERT_GE(corpus.size(), 118u);
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    PduPcap pcap;
    for (const CorpusPdu &p : corpus)
        pcap.add(p.dissector.c_str(), p.pdu);
    // tshark field, and the text of ours that carries the same value
    struct Value {
        const char *field;  ///< tshark's
        const char *ours;   ///< the text before our value
        const char *anchor; ///< the IE block it is in, or null
    };
    const Value values[] = {
            {"nas_5gs.mm.5gmm_cause", "5GMM cause = ", nullptr},
            {"nas_5gs.sm.5gsm_cause", "5GSM cause = ", nullptr},
            {"nas_eps.emm.cause", "EMM cause = ", nullptr},
            {"nas_eps.esm.cause", "ESM cause = ", nullptr},
            {"nas_5gs.mm.nas_key_set_id", "NAS key set identifier = ", nullptr},
            {"nas_eps.emm.nas_key_set_id", "NAS key set identifier = ", nullptr},
            {"gsm_a.gm.gmm.gprs_timer_value", "Value = ", "T3412 value:"},
            {"gsm_a.gm.gmm.gprs_timer_unit", "Unit = ", "T3412 value:"},
            {"gsm_a.gm.gmm.gprs_timer2_value", "Value = ", "T3402 value:"},
            {"gsm_a.gm.gmm.gprs_timer2_unit", "Unit = ", "T3402 value:"},
            {"gsm_a.gm.gmm.gprs_timer3_value", "Value = ", "T3512 value:"},
            {"gsm_a.gm.gmm.gprs_timer3_unit", "Unit = ", "T3512 value:"},
    };
    std::vector<std::string> fields = {"_ws.col.Info", "_ws.malformed", "_ws.expert.severity"};
    for (auto &v : values)
        fields.push_back(v.field);
    std::vector<std::vector<std::string>> rows = pcap.fields(fields);
    ASSERT_EQ(rows.size(), corpus.size());
    int compared = 0;
    for (size_t i = 0; i < corpus.size(); i++) {
        const CorpusPdu &p = corpus[i];
        SCOPED_TRACE(to_hex(p.pdu.data(), p.pdu.size()));
        ASSERT_EQ(rows[i].size(), fields.size());
        EXPECT_TRUE(rows[i][1].empty()) << "malformed";
        EXPECT_TRUE(rows[i][2].empty()) << "expert " << rows[i][2];
        const int dir = p.from_ue ? NAS_DIR_UL : NAS_DIR_DL;
        std::string summary = print(p.pdu, 0, dir);
        size_t colon = summary.find(": ");
        ASSERT_NE(colon, std::string::npos) << summary;
        std::string ours = lower(summary.substr(colon + 2, summary.size() - colon - 3));
        EXPECT_EQ(ours, tshark_name(rows[i][0])) << rows[i][0];
        std::string detail = print(p.pdu, 1, dir);
        EXPECT_EQ(detail.find("Error while parsing"), std::string::npos) << detail;
        EXPECT_EQ(detail.find("Remaining bytes"), std::string::npos) << detail;
        EXPECT_EQ(detail.find("too short"), std::string::npos) << detail;
        for (size_t k = 0; k < sizeof(values) / sizeof(values[0]); k++) {
            const std::string &theirs = rows[i][3 + k];
            if (theirs.empty())
                continue;
            EXPECT_EQ(value_after(detail, values[k].ours, values[k].anchor), theirs)
                    << values[k].field << "\n"
                    << detail;
            compared++;
        }
    }
    EXPECT_GE(compared, 40);
}

// The corpus and the seeds of the NAS printer fuzzer, with every prefix and
// one-bit change, through the printer: no crash, no read past the PDU.
TEST(NasFuzzSeeds, ReplayWithPrefixesAndBitFlips)
{
    std::string dir = data_path("nas_print_fuzz");
    DIR *d = opendir(dir.c_str());
    if (!d)
        NORVEX_SKIP("no seeds in " << dir);
    std::vector<std::string> files;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            files.push_back(dir + "/" + e->d_name);
    closedir(d);
    ASSERT_GE(files.size(), 100u);
    LogCtx *log = nas_fuzz::new_log();
    ASSERT_NE(log, nullptr);
    size_t runs = 0;
    for (const std::string &f : files) {
        std::string s = read_file(f);
        std::vector<uint8_t> seed(s.begin(), s.end());
        ASSERT_FALSE(seed.empty());
        for (size_t n = 1; n <= seed.size(); n++, runs++)
            nas_fuzz::run_one(log, seed.data(), n);
        for (size_t bit = 8; bit < seed.size() * 8 && bit < 8 * 64; bit++, runs++) {
            std::vector<uint8_t> m = seed;
            m[bit / 8] ^= (uint8_t)(0x80 >> (bit % 8));
            nas_fuzz::run_one(log, m.data(), m.size());
        }
    }
    EXPECT_GT(runs, 5000u);
    lte_log_free(log);
}

} // namespace
