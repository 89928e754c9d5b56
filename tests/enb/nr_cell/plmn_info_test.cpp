// PLMN information lists of NR, LTE (5G core) and NB-IoT cells: the three
// identity forms of NR entries, the identity budgets, the default slice, the
// network names and the deep copy. Error paths leave nothing allocated
// (checked by the leak sanitizer of the ASan build).
#include "enb/nr_cell/plmn_info.h"

#include "common/json_parse.h"
#include "common/lte_util.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

class PlmnInfoTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        enb_free_plmn_info_list(list, count);
        json_free(root);
        json_parse_ctx_free(ctx);
    }
    // Parses `{plmn_list: <text>}` in @p mode; returns the reader's result.
    int parse(const std::string &text, int mode = PLMN_INFO_MODE_NR, const char *key = "plmn_list")
    {
        enb_free_plmn_info_list(list, count);
        list = nullptr;
        count = 0;
        json_free(root);
        json_parse_ctx_free(ctx);
        ctx = json_parse_ctx_new(1);
        const std::string doc = std::string("{") + key + ": " + text + "}";
        root = json_parse(ctx, doc.c_str(), "t.cfg", 1, 1);
        EXPECT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        n_plmn = n_npn = -1;
        return enb_parse_plmn_info_list(root, key, mode, &list, &count, &n_plmn, &n_npn);
    }
    std::string error() const
    {
        const char *e = json_get_error(root);
        return e ? e : "";
    }
    static std::string digits(const PlmnIdentity &id)
    {
        char buf[16];
        return lte_plmn_to_str(buf, id.plmn);
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    PlmnInfo *list = nullptr;
    int count = 0, n_plmn = 0, n_npn = 0;
};

std::string
repeat(const std::string &item, int n, const std::string &sep = ", ")
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? sep : "") + item;
    return s;
}

TEST_F(PlmnInfoTest, NrPlmnEntryWithDefaultSlice)
{
    ASSERT_EQ(parse("[{plmn: '00101', reserved: false, tac: 100}]"), 0) << error();
    ASSERT_EQ(count, 1);
    EXPECT_EQ(n_plmn, 1);
    EXPECT_EQ(n_npn, 0);
    const PlmnInfo &e = list[0];
    ASSERT_EQ(e.id_count, 1);
    EXPECT_EQ(digits(e.ids[0]), "00101");
    EXPECT_EQ(e.tac, 100);
    EXPECT_EQ(e.ranac, -1);
    EXPECT_EQ(e.reserved, 0);
    EXPECT_EQ(e.npn, 0);
    ASSERT_EQ(e.nssai.count, 1);
    EXPECT_EQ(e.nssai.items[0].sst, 1);
    EXPECT_EQ(e.nssai.items[0].sd_present, 0);
}

TEST_F(PlmnInfoTest, NrPlmnDigitsFollowTheConfiguration)
{
    // Two entries: several PLMNs (2- and 3-digit MNCs), slices, RAN area code.
    ASSERT_EQ(parse("[{plmn: ['00101', '310410', '99970'], reserved: true, tac: 0xffffff,"
                    " ranac: 255, nssai: [{sst: 1}, {sst: 2, sd: 0x123456}]},"
                    " {plmn: '20893', reserved: false, tac: 7}]"),
              0)
            << error();
    ASSERT_EQ(count, 2);
    EXPECT_EQ(n_plmn, 4);
    const std::vector<std::string> want0 = {"00101", "310410", "99970"};
    ASSERT_EQ(list[0].id_count, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(digits(list[0].ids[i]), want0[(size_t)i]);
    EXPECT_EQ(list[0].reserved, 1);
    EXPECT_EQ(list[0].tac, 0xffffff);
    EXPECT_EQ(list[0].ranac, 255);
    ASSERT_EQ(list[0].nssai.count, 2);
    EXPECT_EQ(list[0].nssai.items[1].sst, 2);
    EXPECT_EQ(list[0].nssai.items[1].sd, 0x123456u);
    EXPECT_EQ(digits(list[1].ids[0]), "20893");
}

TEST_F(PlmnInfoTest, NrSnpnAndCagForms)
{
    ASSERT_EQ(parse("[{snpn: [{plmn: '00101', nid_list: [{nid_value: '0123456789'},"
                    " {nid_value: 'abcdef0123', assignment_mode: 'coordinated_1'}],"
                    " network_name: ['first', 3]}], reserved: false, tac: 1},"
                    " {cag_info_list: [{plmn: '00102', cag_id_list: [1, 4294967295],"
                    " network_name: ['x', 'y']}], reserved: false, tac: 2}]"),
              0)
            << error();
    ASSERT_EQ(count, 2);
    EXPECT_EQ(n_plmn, 0);
    EXPECT_EQ(n_npn, 2);
    const PlmnIdentity &s = list[0].ids[0];
    EXPECT_EQ(list[0].npn, 1);
    EXPECT_EQ(digits(s), "00101");
    ASSERT_EQ(s.nid_count, 2);
    EXPECT_EQ(s.nids[0] & ((UINT64_C(1) << 40) - 1), UINT64_C(0x0123456789));
    EXPECT_EQ(s.nids[0] >> 40, 1u); // self-assigned
    EXPECT_EQ(s.nids[1] & ((UINT64_C(1) << 40) - 1), UINT64_C(0xabcdef0123));
    EXPECT_EQ(s.nids[1] >> 40, 0u);
    ASSERT_NE(s.network_names[0], nullptr);
    EXPECT_STREQ(s.network_names[0], "first");
    EXPECT_EQ(s.network_names[1], nullptr); // not a string
    const PlmnIdentity &c = list[1].ids[0];
    EXPECT_EQ(list[1].npn, 1);
    ASSERT_EQ(c.cag_id_count, 2);
    EXPECT_EQ(c.cag_ids[0], 1u);
    EXPECT_EQ(c.cag_ids[1], 4294967295u);
    EXPECT_STREQ(c.network_names[1], "y");
}

TEST_F(PlmnInfoTest, NrBudgetsAndLengths)
{
    const std::string one = "{plmn: '00101', reserved: false, tac: 1}";
    // Twelve entries of one PLMN each are accepted.
    ASSERT_EQ(parse("[" + repeat(one, 12) + "]"), 0) << error();
    EXPECT_EQ(count, 12);
    EXPECT_EQ(n_plmn, 12);
    // A thirteenth entry, or 13 PLMN strings, fail the array length check.
    EXPECT_EQ(parse("[" + repeat(one, 13) + "]"), -1);
    EXPECT_NE(error().find("t.cfg:1: "), std::string::npos) << error();
    EXPECT_EQ(parse("[{plmn: [" + repeat("'00101'", 13) + "], reserved: false, tac: 1}]"), -1);
    EXPECT_EQ(parse("[{plmn: [" + repeat("'00101'", 12) + "], reserved: false, tac: 1}]"), 0);
    // Two entries of 7 PLMNs each exceed the budget of 12.
    const std::string seven = "{plmn: [" + repeat("'00101'", 7) + "], reserved: false, tac: 1}";
    EXPECT_EQ(parse("[" + seven + ", " + seven + "]"), -1);
    EXPECT_NE(error().find("too many PLMNs"), std::string::npos) << error();
    // 12 NIDs plus one PLMN.
    const std::string nids = repeat("{nid_value: '0000000001'}", 12);
    EXPECT_EQ(parse("[{snpn: [{plmn: '00101', nid_list: [" + nids +
                    "]}], reserved: false, tac: 1}, " + one + "]"),
              -1);
    EXPECT_NE(error().find("too many PLMNs"), std::string::npos) << error();
    // 12 CAG identifiers plus one PLMN.
    EXPECT_EQ(parse("[" + one + ", {cag_info_list: [{plmn: '00101', cag_id_list: [" +
                    repeat("5", 12) + "]}], reserved: false, tac: 1}]"),
              -1);
    EXPECT_NE(error().find("too many PLMNs"), std::string::npos) << error();
}

struct ErrorCase {
    const char *name;
    const char *list;
    const char *text;
};

class PlmnInfoErrorTest : public PlmnInfoTest, public testing::WithParamInterface<ErrorCase>
{
};

TEST_P(PlmnInfoErrorTest, RefusedWithItsText)
{
    const ErrorCase &c = GetParam();
    EXPECT_EQ(parse(c.list), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(error().find(c.text), std::string::npos) << error();
}

const ErrorCase nr_errors[] = {
        {"NoIdentity", "[{reserved: false, tac: 1}]", "expected at least one PLMN"},
        {"PlmnAndSnpn", "[{plmn: '00101', snpn: [{plmn: '00101'}], reserved: false, tac: 1}]",
         "Config restriction: don't configure PLMNs and SNPNs in TA"},
        {"PlmnAndCag",
         "[{plmn: '00101', cag_info_list: [{plmn: '00101', cag_id_list: []}], reserved: false,"
         " tac: 1}]",
         "Config restriction: don't configure PLMNs and PNI-NPNs in TA"},
        {"SnpnAndCag",
         "[{snpn: [{plmn: '00101'}], cag_info_list: [{plmn: '00101', cag_id_list: []}],"
         " reserved: false, tac: 1}]",
         "Config restriction: don't set PLMNs and SNPNs in TA"},
        {"PlmnNotString", "[{plmn: [1], reserved: false, tac: 1}]", "string expected"},
        {"BadPlmn", "[{plmn: '0010', reserved: false, tac: 1}]", "invalid PLMN"},
        {"CagListMissing", "[{cag_info_list: [{plmn: '00101'}], reserved: false, tac: 1}]",
         "cag_id_list array missing"},
        {"CagIdNotUint32",
         "[{cag_info_list: [{plmn: '00101', cag_id_list: [4294967296]}], reserved: false,"
         " tac: 1}]",
         "CAG id error: uint32 expected"},
        {"CagIdNegative",
         "[{cag_info_list: [{plmn: '00101', cag_id_list: [1, -1]}], reserved: false, tac: 1}]",
         "CAG id error: uint32 expected"},
        {"CagNameCount",
         "[{cag_info_list: [{plmn: '00101', cag_id_list: [1, 2], network_name: ['a']}],"
         " reserved: false, tac: 1}]",
         "t.cfg:1: "},
        {"ReservedMissing", "[{plmn: '00101', tac: 1}]", "reserved"},
        {"TacRange", "[{plmn: '00101', reserved: false, tac: 0x1000000}]", "tac"},
        {"RanacRange", "[{plmn: '00101', reserved: false, tac: 1, ranac: 256}]", "ranac"},
        {"DuplicateSlice",
         "[{plmn: '00101', reserved: false, tac: 1, nssai: [{sst: 3, sd: 1}, {sst: 3, sd: 1}]}]",
         "S-NSSAI already defined"},
        // Failing late, after network names and slices were allocated.
        {"LateFailureAfterNames",
         "[{snpn: [{plmn: '00101', nid_list: [{nid_value: '0000000001'}],"
         " network_name: ['n']}], reserved: false, tac: 1, nssai: [{sst: 1}]},"
         " {plmn: '00101', reserved: false}]",
         "tac"},
};

INSTANTIATE_TEST_SUITE_P(Nr, PlmnInfoErrorTest, testing::ValuesIn(nr_errors),
                         [](const testing::TestParamInfo<ErrorCase> &i) { return i.param.name; });

TEST_F(PlmnInfoTest, LteAndNbIotModes)
{
    // LTE on a 5G core: up to 6 entries, 6 identities over all entries.
    ASSERT_EQ(parse("[{plmn_ids: [{plmn: '00101', reserved: false, cp_ciot_opt: true}],"
                    " tac: 5, ranac: 3}]",
                    PLMN_INFO_MODE_LTE, "plmn_list_5gc"),
              0)
            << error();
    EXPECT_EQ(list[0].ids[0].cp_ciot_opt, 1);
    EXPECT_EQ(list[0].ranac, 3);
    EXPECT_EQ(list[0].nssai.count, 1);
    const std::string id = "{plmn: '00101', reserved: false}";
    EXPECT_EQ(parse("[{plmn_ids: [" + repeat(id, 4) + "], tac: 1}, {plmn_ids: [" + repeat(id, 3) +
                            "], tac: 2}]",
                    PLMN_INFO_MODE_LTE, "plmn_list_5gc"),
              -1);
    EXPECT_NE(error().find("too many PLMNs"), std::string::npos) << error();
    // NB-IoT: exactly one entry, up to 6 identities in it.
    EXPECT_EQ(parse("[{plmn_ids: [" + repeat(id, 6) + "], tac: 1}]", PLMN_INFO_MODE_NBIOT,
                    "plmn_list_5gc"),
              0)
            << error();
    EXPECT_EQ(n_plmn, 6);
    EXPECT_EQ(list[0].ids[0].ng_u_data_transfer, 1);
    EXPECT_EQ(parse("[{plmn_ids: [" + id + "], tac: 1}, {plmn_ids: [" + id + "], tac: 2}]",
                    PLMN_INFO_MODE_NBIOT, "plmn_list_5gc"),
              -1);
}

TEST_F(PlmnInfoTest, TruncatedTmsiBudget)
{
    auto tmsi = [&](int set_len, int ptr_len, int tmsi_bits) {
        return parse("[{plmn_ids: [{plmn: '00101', reserved: false, truncated_5g_s_tmsi:"
                     " {amf_set_id_upper_bits_len: " +
                             std::to_string(set_len) +
                             ", amf_set_id_upper_bits: 0, amf_pointer_upper_bits_len: " +
                             std::to_string(ptr_len) +
                             ", amf_pointer_upper_bits: 0, fiveg_tmsi_upper_bits: " +
                             std::to_string(tmsi_bits) + "}}], tac: 1}]",
                     PLMN_INFO_MODE_NBIOT, "plmn_list_5gc");
    };
    EXPECT_EQ(tmsi(5, 4, 0), -1);
    EXPECT_NE(error().find("the sum of amf_set_id_upper_bits_len and amf_pointer_upper_bits_len"
                           " is more than 8"),
              std::string::npos)
            << error();
    EXPECT_EQ(tmsi(5, 3, 0), 0) << error();
    EXPECT_EQ(list[0].ids[0].truncated_5g_s_tmsi, 1);
    EXPECT_EQ(tmsi(5, 3, 1), -1); // a budget of 0 bits
    EXPECT_EQ(tmsi(2, 2, 15), 0) << error();
}

TEST_F(PlmnInfoTest, AbsentKeyGivesEmptyList)
{
    ctx = json_parse_ctx_new(1);
    root = json_parse(ctx, "{}", "t.cfg", 1, 1);
    ASSERT_NE(root, nullptr);
    int npn = 7;
    EXPECT_EQ(enb_parse_plmn_info_list(root, "plmn_list", PLMN_INFO_MODE_NR, &list, &count, &n_plmn,
                                       &npn),
              0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(npn, 0);
    // The NPN output may be absent.
    EXPECT_EQ(enb_parse_plmn_info_list(root, "plmn_list", PLMN_INFO_MODE_NR, &list, &count, &n_plmn,
                                       nullptr),
              0);
}

TEST_F(PlmnInfoTest, DeepCopyOwnsItsNamesAndSlices)
{
    ASSERT_EQ(parse("[{cag_info_list: [{plmn: '00101', cag_id_list: [9], network_name: ['c']}],"
                    " reserved: false, tac: 1, nssai: [{sst: 4}]}, {plmn: '00102',"
                    " reserved: false, tac: 2}]"),
              0)
            << error();
    int ok = 0;
    PlmnInfo *copy = enb_dup_plmn_info_entries(list, count, &ok);
    ASSERT_EQ(ok, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy[0].ids, list[0].ids);
    EXPECT_NE(copy[0].ids[0].network_names[0], list[0].ids[0].network_names[0]);
    EXPECT_STREQ(copy[0].ids[0].network_names[0], "c");
    EXPECT_EQ(copy[0].ids[0].cag_ids[0], 9u);
    EXPECT_NE(copy[0].nssai.items, list[0].nssai.items);
    EXPECT_EQ(copy[0].nssai.items[0].sst, 4);
    EXPECT_EQ(digits(copy[1].ids[0]), "00102");
    enb_free_plmn_info_entries(copy, count);
    EXPECT_EQ(enb_dup_plmn_info_entries(nullptr, 0, &ok), nullptr);
    EXPECT_EQ(ok, 1);
}

} // namespace
