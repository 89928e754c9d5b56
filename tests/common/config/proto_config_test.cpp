// Shared protocol-configuration readers: warning areas, node identities,
// S-NSSAIs, NIDs, accelerator settings and custom bands.
#include "common/proto_config.h"

#include "../json/json_test_util.h"

#include "common/band.h"
#include "libcutils/alloc.h"

#include <string.h>

using namespace json_test;

namespace
{

class ProtoConfig : public testing::Test
{
  protected:
    // Parses @p text as cell.cfg; line numbers count from 1.
    JSONValue *parse(const char *text)
    {
        ctx.reset(json_parse_ctx_new(1));
        ctx->warnings = 0;
        root.reset(json_parse(ctx.get(), text, "cell.cfg", 1, 1));
        EXPECT_TRUE(root) << error_of(ctx.get());
        return root.get();
    }
    std::string err()
    {
        return error_of(ctx.get());
    }
    void TearDown() override
    {
        lte_band_custom_free();
    }
    Ctx ctx;
    Value root;
};

/* ---- Warning areas ---- */

TEST_F(ProtoConfig, WarningAreas)
{
    JSONValue *r = parse("{\n"
                         "tai_list: [{plmn: '00101', tac: 1}, {plmn: '310410', tac: 65535}],\n"
                         "tai24: [{plmn: '00101', tac: 0x10000}],\n"
                         "cell_id_list: [{plmn: '00101', cell_id: 0xFFFFFFF}],\n"
                         "emergency_area_id_list: [0, 0xFFFFFF],\n"
                         "nr_cell_id_list: [{plmn: '00101', cell_id: 0xFFFFFFFFF}],\n"
                         "}");
    LteWarningArea a;
    lte_parse_warning_area_list(&a, r, "tai_list", 0);
    ASSERT_EQ(a.type, LTE_WARNING_AREA_TAI);
    ASSERT_EQ(a.count, 2);
    const LteWarningTai16 *t = static_cast<LteWarningTai16 *>(a.items);
    EXPECT_EQ(t[0].tac, 1);
    EXPECT_EQ(t[1].tac, 65535);
    EXPECT_EQ(t[1].plmn[0], 0x31);
    lte_warning_area_free(&a);
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.items, nullptr);

    lte_parse_warning_area_list(&a, r, "tai_list", 1);
    ASSERT_EQ(a.count, 2);
    EXPECT_EQ(static_cast<LteWarningTai *>(a.items)[1].tac, 65535u);
    lte_warning_area_free(&a);

    lte_parse_warning_area_list(&a, r, "cell_id_list", 0);
    ASSERT_EQ(a.type, LTE_WARNING_AREA_CELL_ID);
    EXPECT_EQ(static_cast<LteWarningEutraCell *>(a.items)[0].cell_id, 0xFFFFFFFu);
    lte_warning_area_free(&a);

    lte_parse_warning_area_list(&a, r, "emergency_area_id_list", 0);
    ASSERT_EQ(a.type, LTE_WARNING_AREA_EMERGENCY);
    ASSERT_EQ(a.count, 2);
    EXPECT_EQ(static_cast<uint32_t *>(a.items)[1], 0xFFFFFFu);
    lte_warning_area_free(&a);

    lte_parse_warning_area_list(&a, r, "nr_cell_id_list", 1);
    ASSERT_EQ(a.type, LTE_WARNING_AREA_NR_CELL_ID);
    EXPECT_EQ(static_cast<LteWarningNrCell *>(a.items)[0].cell_id, 0xFFFFFFFFFull);
    lte_warning_area_free(&a);

    lte_parse_warning_area_list(&a, NULL, "tai_list", 0);
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.items, nullptr);
}

using ProtoConfigDeath = ProtoConfig;

TEST_F(ProtoConfigDeath, WarningAreaErrorsExit10)
{
    JSONValue *r = parse("{\n"
                         "tai_list: [{plmn: '00101', tac: 1},\n"
                         " {plmn: '00101', tac: 0x10000}],\n"
                         "empty: [],\n"
                         "nr_cell_id_list: [{plmn: '00101', cell_id: 0x1000000000}],\n"
                         "cell_id_list: [{plmn: '0010', cell_id: 1}],\n"
                         "emergency_area_id_list: [1, 0x1000000],\n"
                         "}");
    LteWarningArea a;
    EXPECT_EXIT(lte_parse_warning_area_list(&a, r, "tai_list", 0), testing::ExitedWithCode(10),
                "^cell.cfg:3: field 'tac': range is \\[0:65535\\]\n$");
    EXPECT_EXIT(lte_parse_warning_area_list(&a, r, "absent", 0), testing::ExitedWithCode(10),
                "^cell.cfg:2: no cell_id_list, tai_list or emergency_area_id_list object "
                "present\n$");
    EXPECT_EXIT(lte_parse_warning_area_list(&a, r, "absent", 1), testing::ExitedWithCode(10),
                "^cell.cfg:2: no cell_id_list, nr_cell_id_list, tai_list or "
                "emergency_area_id_list object present\n$");
    // A present member of another name is refused all the same.
    EXPECT_EXIT(lte_parse_warning_area_list(&a, r, "empty", 0), testing::ExitedWithCode(10),
                "^cell.cfg:2: no cell_id_list, tai_list or emergency_area_id_list object "
                "present\n$");
    EXPECT_EXIT(lte_parse_warning_area_list(&a, r, "nr_cell_id_list", 0),
                testing::ExitedWithCode(10), "object present\n$");
    EXPECT_EXIT(lte_parse_warning_area_list(&a, r, "nr_cell_id_list", 1),
                testing::ExitedWithCode(10),
                "^cell.cfg:5: field 'cell_id': range is \\[0:68719476735\\]\n$");
    EXPECT_EXIT(lte_parse_warning_area_list(&a, r, "cell_id_list", 0), testing::ExitedWithCode(10),
                "^cell.cfg:6: invalid PLMN\n$");
    EXPECT_EXIT(lte_parse_warning_area_list(&a, r, "emergency_area_id_list", 0),
                testing::ExitedWithCode(10),
                "^cell.cfg:7: array element 1: range is \\[0:16777215\\]\n$");
    JSONValue *r2 = parse("{\ntai_list: [],\n}");
    EXPECT_EXIT(lte_parse_warning_area_list(&a, r2, "tai_list", 0), testing::ExitedWithCode(10),
                "^cell.cfg:2: array length range is \\[1:65535\\]\n$");
}

/* ---- Global node identities ---- */

struct NodeIdCase {
    const char *text;
    int gnb;
    int ok;
    int kind;
    uint32_t id;
    const char *error;
};

class GlobalNodeId : public ProtoConfig, public testing::WithParamInterface<NodeIdCase>
{
};

TEST_P(GlobalNodeId, Reads)
{
    const NodeIdCase &c = GetParam();
    JSONValue *r = parse(c.text);
    LteGlobalNodeId g = {{9, 9, 9}, 9, 9};
    int ret = c.gnb ? lte_parse_global_gnb_id(r, &g) : lte_parse_global_enb_id(r, &g);
    ASSERT_EQ(ret, c.ok ? 0 : -1) << c.text;
    if (c.ok) {
        EXPECT_EQ(g.kind, c.kind);
        EXPECT_EQ(g.id, c.id);
        EXPECT_EQ(g.plmn[2], 0x1f);
    } else {
        EXPECT_EQ(err(), c.error);
        EXPECT_EQ(g.kind, 9);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Texts, GlobalNodeId,
        testing::Values(
                NodeIdCase{"{plmn: '00101', enb_type: 'home', enb_id: 268435455}", 0, 1, 3,
                           268435455, ""},
                NodeIdCase{"{plmn: '00101', enb_type: 'home', enb_id: 268435456}", 0, 0, 0, 0,
                           "cell.cfg:1: field 'enb_id': range is [0:268435455]"},
                NodeIdCase{"{plmn: '00101', enb_id: 1048575}", 0, 1, 1, 1048575, ""},
                NodeIdCase{"{plmn: '00101', enb_id: 1048576}", 0, 0, 0, 0,
                           "cell.cfg:1: field 'enb_id': range is [0:1048575]"},
                NodeIdCase{"{plmn: '00101', enb_type: 'short_macro', enb_id: 262143}", 0, 1, 0,
                           262143, ""},
                NodeIdCase{"{plmn: '00101', enb_type: 'long_macro', enb_id: 2097152}", 0, 0, 0, 0,
                           "cell.cfg:1: field 'enb_id': range is [0:2097151]"},
                NodeIdCase{"{plmn: '00101', enb_type: 'micro', enb_id: 1}", 0, 0, 0, 0,
                           "cell.cfg:1: expected values are: \"short_macro\", \"macro\", "
                           "\"long_macro\", \"home\""},
                NodeIdCase{"{plmn: '0010', enb_id: 1}", 0, 0, 0, 0, "cell.cfg:1: invalid PLMN"},
                NodeIdCase{"{plmn: '00101'}", 0, 0, 0, 0, "cell.cfg:1: expecting 'enb_id' field"},
                NodeIdCase{"{plmn: '00101', gnb_id_bits: 22, gnb_id: 4194303}", 1, 1, 22, 4194303,
                           ""},
                NodeIdCase{"{plmn: '00101', gnb_id_bits: 22, gnb_id: 4194304}", 1, 0, 0, 0,
                           "cell.cfg:1: field 'gnb_id': range is [0:4194303]"},
                NodeIdCase{"{plmn: '00101', gnb_id_bits: 32, gnb_id: 4294967295}", 1, 1, 32,
                           4294967295u, ""},
                NodeIdCase{"{plmn: '00101', gnb_id_bits: 32, gnb_id: -1}", 1, 0, 0, 0,
                           "cell.cfg:1: field 'gnb_id': range is [0:4294967295]"},
                NodeIdCase{"{plmn: '00101', gnb_id_bits: 21, gnb_id: 1}", 1, 0, 0, 0,
                           "cell.cfg:1: field 'gnb_id_bits': range is [22:32]"}));

TEST_F(ProtoConfig, NodeIdEqualityAndNull)
{
    LteGlobalNodeId g;
    EXPECT_EQ(lte_parse_global_enb_id(NULL, &g), -1);
    EXPECT_EQ(lte_parse_global_gnb_id(NULL, &g), -1);
    LteGlobalNodeId a = {{0x00, 0x10, 0x1f}, 1, 5}, b = a;
    EXPECT_TRUE(lte_global_node_id_equal(&a, &b));
    b.kind = 2;
    EXPECT_FALSE(lte_global_node_id_equal(&a, &b));
    b = a;
    b.id = 6;
    EXPECT_FALSE(lte_global_node_id_equal(&a, &b));
    b = a;
    b.plmn[2] = 0x10;
    EXPECT_FALSE(lte_global_node_id_equal(&a, &b));
}

/* ---- S-NSSAI ---- */

TEST_F(ProtoConfig, Snssai)
{
    LteSnssai a = {1, 0, 5}, b = {1, 0, 6}, c = {1, 1, 5}, d = {1, 1, 6}, e = {2, 0, 0};
    EXPECT_TRUE(lte_snssai_equal(&a, &b)); // no SD: the SD fields do not count
    EXPECT_FALSE(lte_snssai_equal(&c, &d));
    EXPECT_FALSE(lte_snssai_equal(&a, &c));
    EXPECT_FALSE(lte_snssai_equal(&a, &e));
    EXPECT_TRUE(lte_snssai_equal(&c, &c));

    LteSnssaiList l;
    lte_snssai_list_init(&l);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(lte_snssai_list_find(&l, &a), -1);
    for (int i = 0; i < 20; i++) {
        LteSnssai s = {(uint8_t)i, 1, (uint32_t)(i * 3)};
        ASSERT_EQ(lte_snssai_list_add(&l, &s), 0);
    }
    ASSERT_EQ(lte_snssai_list_add(&l, &b), 0);
    EXPECT_EQ(l.count, 21);
    EXPECT_EQ(lte_snssai_list_find(&l, &a), 20);
    EXPECT_TRUE(lte_snssai_list_has(&a, &l));
    LteSnssai s17 = {17, 1, 51}, s17b = {17, 1, 52};
    EXPECT_EQ(lte_snssai_list_find(&l, &s17), 17);
    EXPECT_FALSE(lte_snssai_list_has(&s17b, &l));
    lte_snssai_list_free(&l);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.items, nullptr);

    JSONValue *r = parse("{\n"
                         "s1: {sst: 1},\n"
                         "s2: {sst: 255, sd: 0xfffffe},\n"
                         "s3: {sst: 1, sd: 0xffffff},\n"
                         "s4: {sst: 256},\n"
                         "}");
    LteSnssai s = {9, 9, 9};
    ASSERT_EQ(json_parse_snssai(&s, json_object_get(r, "s1")), 0);
    EXPECT_EQ(s.sst, 1);
    EXPECT_EQ(s.sd_present, 0);
    ASSERT_EQ(json_parse_snssai(&s, json_object_get(r, "s2")), 0);
    EXPECT_EQ(s.sst, 255);
    EXPECT_EQ(s.sd_present, 1);
    EXPECT_EQ(s.sd, 0xfffffeu);
    EXPECT_EQ(json_parse_snssai(&s, json_object_get(r, "s3")), -1);
    EXPECT_EQ(err(), "cell.cfg:4: field 'sd': range is [0:16777214]");
    EXPECT_EQ(json_parse_snssai(&s, json_object_get(r, "s4")), -1);
    EXPECT_EQ(err(), "cell.cfg:5: field 'sst': range is [0:255]");
    EXPECT_EQ(s.sst, 255);
}

TEST_F(ProtoConfig, SnssaiList)
{
    JSONValue *r = parse("{\n"
                         "two: [{sst: 1}, {sst: 2, sd: 5}],\n"
                         "none: [],\n"
                         "bad: [{sst: 1}, {sst: 300}],\n"
                         "obj: {sst: 1},\n"
                         "}");
    LteSnssaiList l;
    ASSERT_EQ(json_parse_snssai_list(&l, json_object_get(r, "two"), 1, 8), 0);
    ASSERT_EQ(l.count, 2);
    EXPECT_EQ(l.capacity, 2);
    EXPECT_EQ(l.items[0].sst, 1);
    EXPECT_EQ(l.items[0].sd_present, 0);
    EXPECT_EQ(l.items[1].sd, 5u);
    lte_snssai_list_free(&l);
    ASSERT_EQ(json_parse_snssai_list(&l, json_object_get(r, "none"), 0, 8), 0);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.items, nullptr);
    EXPECT_EQ(json_parse_snssai_list(&l, json_object_get(r, "none"), 1, 8), -1);
    EXPECT_EQ(err(), "cell.cfg:3: invalid number of S-NSSAI");
    EXPECT_EQ(json_parse_snssai_list(&l, json_object_get(r, "two"), 0, 1), -1);
    EXPECT_EQ(json_parse_snssai_list(&l, json_object_get(r, "obj"), 0, 8), -1);
    EXPECT_EQ(json_parse_snssai_list(&l, json_object_get(r, "bad"), 0, 8), -1);
    EXPECT_EQ(err(), "cell.cfg:4: field 'sst': range is [0:255]");
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.items, nullptr);
}

/* ---- NID ---- */

TEST_F(ProtoConfig, Nid)
{
    struct {
        const char *text;
        int ok;
        uint64_t value;
        const char *error;
    } cases[] = {
            {"{nid: '00000A0001', assignment_mode: 'coordinated_2'}", 1, 0xA0001 + (2ULL << 40),
             ""},
            {"{nid: 'ffFFffFFff'}", 1, 0xFFFFFFFFFFULL + (1ULL << 40), ""},
            {"{nid: '0000000001', assignment_mode: 'coordinated_1'}", 1, 1, ""},
            {"{nid: '00000A000'}", 0, 0, "cell.cfg:1: 10 digits expected"},
            {"{nid: '00000A00011'}", 0, 0, "cell.cfg:1: 10 digits expected"},
            {"{nid: '00000G0001'}", 0, 0, "cell.cfg:1: Hexadecimal digits expected in NID"},
            {"{nid: 12}", 0, 0, "cell.cfg:1: string expected"},
            {"{nid: '0000000001', assignment_mode: 'other'}", 0, 0,
             "cell.cfg:1: Invalid NID assignment mode"},
            {"{\nx: 1}", 0, 0, "cell.cfg:2: expecting 'nid' field"},
    };
    for (const auto &c : cases) {
        JSONValue *r = parse(c.text);
        uint64_t v = 7;
        ASSERT_EQ(lte_parse_nid(r, "nid", &v), c.ok ? 0 : -1) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(err(), c.error);
            EXPECT_EQ(v, 7u);
        }
    }
}

/* ---- Accelerator settings ---- */

std::string
take_path(char *p)
{
    std::string s = p ? p : "(null)";
    tvk_free(p);
    return s;
}

TEST_F(ProtoConfig, VrbSettings)
{
    const char *pci = "x", *token = "x";
    uint32_t pool = 9, burst = 9;
    JSONValue *r = parse("{other: 1}");
    EXPECT_EQ(take_path(vrb_parse_config(r, "/opt/x/prog", &pci, &token, &pool, &burst)), "(null)");
    EXPECT_STREQ(pci, "x");
    EXPECT_EQ(pool, 9u);

    r = parse("{vrb_lib_path: 'libvrb.so', vrb_pcie_addr: '0000:f7:00.1', vrb_vfio_token: 'tok',"
              " vrb_pool_size: 4096, vrb_burst_size: 32}");
    EXPECT_EQ(take_path(vrb_parse_config(r, "/opt/x/prog", &pci, &token, &pool, &burst)),
              "/opt/x/libvrb.so");
    EXPECT_STREQ(pci, "0000:f7:00.1");
    EXPECT_STREQ(token, "tok");
    EXPECT_EQ(pool, 4096u);
    EXPECT_EQ(burst, 32u);
    EXPECT_EQ(take_path(vrb_parse_config(r, "prog", &pci, &token, &pool, &burst)), "libvrb.so");
    EXPECT_EQ(take_path(vrb_parse_config(r, "/prog", &pci, &token, &pool, &burst)), "/libvrb.so");

    r = parse("{vrb_lib_path: '/usr/lib/v.so'}");
    EXPECT_EQ(take_path(vrb_parse_config(r, "/opt/x/prog", &pci, &token, &pool, &burst)),
              "/usr/lib/v.so");
    EXPECT_EQ(pci, nullptr);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(pool, 0u);
    EXPECT_EQ(burst, 0u);
}

TEST_F(ProtoConfigDeath, VrbWrongTypesExit10)
{
    const char *pci, *token;
    uint32_t pool, burst;
    JSONValue *r = parse("{\nvrb_lib_path: 5,\n}");
    EXPECT_EXIT(vrb_parse_config(r, "p", &pci, &token, &pool, &burst), testing::ExitedWithCode(10),
                "^cell.cfg:2: field 'vrb_lib_path': must be a string\n$");
    r = parse("{\nvrb_lib_path: 'a',\nvrb_pool_size: -1,\n}");
    EXPECT_EXIT(vrb_parse_config(r, "p", &pci, &token, &pool, &burst), testing::ExitedWithCode(10),
                "^cell.cfg:3: field 'vrb_pool_size': must be an integer\n$");
    r = parse("{\nvrb_lib_path: 'a',\nvrb_pcie_addr: [],\n}");
    EXPECT_EXIT(vrb_parse_config(r, "p", &pci, &token, &pool, &burst), testing::ExitedWithCode(10),
                "^cell.cfg:3: field 'vrb_pcie_addr': must be a string\n$");
}

/* ---- Custom bands ---- */

TEST_F(ProtoConfig, CustomBands)
{
    JSONValue *r =
            parse("{\n"
                  "custom_freq_band: [\n"
                  " {band: 1, dl_earfcn_min: 250000, dl_earfcn_max: 250099,"
                  " dl_freq_min: 3000.1, ntn: true},\n"
                  " {band: 2, dl_earfcn_min: 0, dl_earfcn_max: 10, dl_freq_min: 100,"
                  " ul_earfcn_min: 20, ul_earfcn_max: 30, ul_freq_min: 90},\n"
                  " {band_nr: 300, dl_freq_min: 1000, dl_freq_max: 1010.5, ssb_scs: [15, '30'],"
                  " f_raster: '15_30', ssb_case_c: true, min_40mhz_bw: false,"
                  " delta_gscn: 16, ntn: true},\n"
                  " {band_nr: 301, dl_freq_min: 1000, dl_freq_max: 1010,"
                  " ul_freq_min: 900, ul_freq_max: 910, ssb_scs: [240],"
                  " f_raster: 100, ssb_case_c: 0, min_40mhz_bw: 1},\n"
                  "],\n"
                  "one: {band: 200, dl_earfcn_min: 1, dl_earfcn_max: 2, dl_freq_min: 50},\n"
                  "}");
    lte_parse_custom_freq_bands(r, NULL);
    LteBand l;
    ASSERT_EQ(lte_band_get_info(&l, 1), 0);
    EXPECT_EQ(l.f_dl_low, 30001);
    EXPECT_EQ(l.n_ul_min, 250000); // uplink copied from the downlink
    EXPECT_EQ(l.f_ul_low, 30001);
    EXPECT_EQ(l.flags, LTE_BAND_FLAG_NTN);
    int band = 0;
    EXPECT_EQ(lte_earfcn_to_freq(&band, 250001), 3000200000);
    EXPECT_EQ(band, 1);
    ASSERT_EQ(lte_band_get_info(&l, 2), 0);
    EXPECT_EQ(l.f_ul_low, 900);
    EXPECT_EQ(l.n_ul_max, 30);
    EXPECT_EQ(l.flags, 0);

    NrBand n;
    ASSERT_EQ(nr_band_get_info(&n, 300), 0);
    EXPECT_EQ(n.dl_min, 10000);
    EXPECT_EQ(n.dl_max, 10105);
    EXPECT_EQ(n.ul_min, 10000); // uplink range copied from the downlink
    EXPECT_EQ(n.ul_max, 10105);
    EXPECT_EQ(n.ssb_scs_mask, NR_SSB_SCS_15 | NR_SSB_SCS_30);
    EXPECT_EQ(n.raster, NR_RASTER_15_30);
    EXPECT_EQ(n.flags, NR_BAND_FLAG_SSB_CASE_C | NR_BAND_FLAG_GSCN_STEP_16 | NR_BAND_FLAG_NTN);
    EXPECT_TRUE(nr_band_is_tdd(300));
    ASSERT_EQ(nr_band_get_info(&n, 301), 0);
    EXPECT_EQ(n.ul_min, 9000);
    EXPECT_EQ(n.ul_max, 9100);
    EXPECT_EQ(n.ssb_scs_mask, NR_SSB_SCS_240);
    EXPECT_EQ(n.raster, NR_RASTER_100);
    EXPECT_EQ(n.flags, NR_BAND_FLAG_MIN_BW_40);

    lte_parse_custom_freq_bands(r, "one");
    ASSERT_EQ(lte_band_get_info(&l, 200), 0);
    EXPECT_EQ(l.f_dl_low, 500);
    lte_parse_custom_freq_bands(r, "absent"); // nothing happens
}

TEST_F(ProtoConfigDeath, CustomBandErrorsExit10)
{
    JSONValue *r =
            parse("{\n"
                  "b1: {band: 1, dl_earfcn_min: 0, dl_earfcn_max: 10, dl_freq_min: 2110.05},\n"
                  "b2: {band: 1, dl_earfcn_min: 10, dl_earfcn_max: 0, dl_freq_min: 2110},\n"
                  "b3: {band: 257, dl_earfcn_min: 0, dl_earfcn_max: 10, dl_freq_min: 2110},\n"
                  "b4: {band: 1, dl_earfcn_min: 0, dl_earfcn_max: 10, dl_freq_min: 2110,"
                  " ul_earfcn_min: 5},\n"
                  "n1: {band_nr: 300, dl_freq_min: 1000, dl_freq_max: 1010, ssb_scs: [60],"
                  " f_raster: 100, ssb_case_c: true, min_40mhz_bw: false},\n"
                  "n2: {band_nr: 300, dl_freq_min: 1000, dl_freq_max: 1010, ssb_scs: [15],"
                  " f_raster: 30, ssb_case_c: true, min_40mhz_bw: false},\n"
                  "n3: {band_nr: 300, dl_freq_min: 1000, dl_freq_max: 1010, ssb_scs: [15],"
                  " f_raster: 100, min_40mhz_bw: false},\n"
                  "n4: {band_nr: 300, dl_freq_min: 1000, dl_freq_max: 1010, ssb_scs: 15,"
                  " f_raster: 100, ssb_case_c: true, min_40mhz_bw: false},\n"
                  "n5: {band_nr: 300, dl_freq_min: 1e300, dl_freq_max: 1010, ssb_scs: [15],"
                  " f_raster: 100, ssb_case_c: true, min_40mhz_bw: false},\n"
                  "n6: {band_nr: 300, dl_freq_min: 1000, dl_freq_max: 1010, ul_freq_min: 1,"
                  " ssb_scs: [15], f_raster: 100, ssb_case_c: true, min_40mhz_bw: false},\n"
                  "n7: {band_nr: 300, dl_freq_min: 1000, dl_freq_max: 1010, ssb_scs: [15],"
                  " f_raster: 100, ssb_case_c: true, min_40mhz_bw: false, delta_gscn: 2},\n"
                  "arr: [5],\n"
                  "}");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "b1"), testing::ExitedWithCode(10),
                "^cell.cfg:2: Invalid frequency band parameters\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "b2"), testing::ExitedWithCode(10),
                "^cell.cfg:3: Invalid frequency band parameters\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "b3"), testing::ExitedWithCode(10),
                "^cell.cfg:4: field 'band': range is \\[1:256\\]\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "b4"), testing::ExitedWithCode(10),
                "^cell.cfg:5: expecting 'ul_earfcn_max' field\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "n1"), testing::ExitedWithCode(10),
                "^cell.cfg:6: expected values are: \"15\", \"30\", \"120\", \"240\"\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "n2"), testing::ExitedWithCode(10),
                "^cell.cfg:7: expected values are: \"100\", \"15\", \"15_30\", \"15_30_100\", "
                "\"60_120\", \"100_enhanced\"\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "n3"), testing::ExitedWithCode(10),
                "^cell.cfg:8: expecting 'ssb_case_c' field\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "n4"), testing::ExitedWithCode(10),
                "^cell.cfg:9: field 'ssb_scs': must be an array\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "n5"), testing::ExitedWithCode(10),
                "^cell.cfg:10: field 'dl_freq_min': range is \\[0:100000\\]\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "n6"), testing::ExitedWithCode(10),
                "^cell.cfg:11: expecting 'ul_freq_max' field\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "n7"), testing::ExitedWithCode(10),
                "^cell.cfg:12: expected values are: \"1\", \"3\", \"7\", \"16\"\n$");
    EXPECT_EXIT(lte_parse_custom_freq_bands(r, "arr"), testing::ExitedWithCode(10),
                "^cell.cfg:13: expecting an object\n$");
}

} // namespace
