// The base-station configuration record: defaults, the shared small parsers
// and the cell placement helpers, in-process. Paths that end the program run
// in a forked child whose exit status and standard error are compared.
#include "enb/lte_cell/enb_config.h"

#include "child_exit.h"

#include "common/asn1/lte_rrc.h"
#include "common/json_parse.h"
#include "common/lte_util.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/rf_port.h"
#include "libcutils/alloc.h"
#include "radio/driver/trx_driver.h"
#include "radio/trx.h"

#include "test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>

namespace
{

using enb_test::Exit;
using enb_test::run_child;

// One LTE cell of band 7 (EARFCN 3350: 2680 MHz) with the mandatory keys.
const std::string cell_keys = "dl_earfcn: 3350, n_id_cell: 1, root_sequence_index: 204,"
                              " n_rb_dl: 50, cyclic_prefix: 'normal', cipher_algo_pref: [],"
                              " integ_algo_pref: [2, 1], pdsch_dedicated: {}";

// Fixture that owns one parse context, one JSON tree and one parsed configuration at a time. Tests
// of whole configurations go through load() or load_exit(); tests of the small parsers call
// parse() and hand root to the parser themselves, so cfg stays null there.
class EnbConfigTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        // Teardown runs in reverse order of creation: the configuration first, because its RF
        // ports keep pointers to JSON objects (RfPortsFromTheRoot checks this), then the tree,
        // then the context it was parsed with.
        enb_config_free(cfg);
        json_free(root);
        json_parse_ctx_free(ctx);
    }
    // Replaces the fixture's tree, so any JSON pointer taken from an earlier parse() is stale
    // afterwards. A syntax error is reported as a non-fatal failure and null is returned.
    JSONValue *parse(const std::string &text)
    {
        json_free(root);
        json_parse_ctx_free(ctx);
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx, text.c_str(), "t.cfg", 1, 1);
        EXPECT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        return root;
    }
    // Parses a root with the given members plus a GTP-U address.
    EnbConfig *load(const std::string &members)
    {
        parse("{ gtp_addr: '10.0.0.1', " + members + " }");
        // The previous cfg is overwritten, not released. A test that loads more than once has to
        // free cfg and set it to null before the next call.
        cfg = enb_parse_config(root);
        return cfg;
    }
    // The exit of enb_parse_config() on @p members, in a child.
    Exit load_exit(const std::string &members)
    {
        parse("{ gtp_addr: '10.0.0.1', " + members + " }");
        // Only the configuration step runs in the child. The text is parsed in the parent, so a
        // syntax error shows up as a test failure and not as an unexpected exit status. The
        // child's result is lost and cfg keeps its value.
        return run_child([this] { enb_parse_config(root); });
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
};

// Wraps the shared mandatory keys and the caller's members into one cell object. The caller still
// has to supply what varies or is under test, such as cell_id, tac, n_antenna_dl and plmn_list.
std::string
cell(const std::string &extra)
{
    return "{" + cell_keys + ", " + extra + "}";
}

TEST_F(EnbConfigTest, IdentityAndTransportDefaults)
{
    EnbConfig *c = load("mme_list: [{mme_addr: '10.0.0.2'}], enb_id: 6699,"
                        " cell_list: [" +
                        cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101']") + "]");
    // The default name is "enb" plus the identity in hexadecimal: 6699 is 0x1a2b, padded to five
    // digits, which is the width of a 20-bit macro identity. DscpMapAndHomeEnb covers the
    // seven-digit form.
    EXPECT_STREQ(c->enb_name, "enb01a2b");
    EXPECT_EQ(c->enb_type, LTE_ENB_TYPE_MACRO);
    EXPECT_EQ(c->sctp_send_size, 1048576);
    EXPECT_EQ(c->sctp_cn_out_streams, 8);
    EXPECT_EQ(c->in_flight_data_threshold, 100000000u);
    EXPECT_EQ(c->gtp_payload_mtu, 1500);
    EXPECT_EQ(c->cn_timer, 30000);
    EXPECT_EQ(c->tx_pad_duration, 23);
    EXPECT_EQ(c->fifteen_bearers, 1);
    EXPECT_EQ(c->automatic_requested_eutra_freq_bands, 1);
    EXPECT_FLOAT_EQ(c->pdsch_max_coderate, 0.931f);
    EXPECT_EQ(c->reuse_factor, 3);
    ASSERT_EQ(c->mme_count, 1);
    const CnConfig *m = &c->mme_list[0];
    // The address was given without a port, so the S1AP default is filled in.
    // ValueErrorsExit10WithTheCellContext relies on this happening before addresses are compared.
    EXPECT_EQ(lte_sockaddr_get_port(&m->addr), 36412);
    // Family 0 (AF_UNSPEC) marks an optional address that was not configured; mbmsgw_addr below
    // follows the same rule.
    EXPECT_EQ(m->backup_addr.ss_family, 0);
    EXPECT_EQ(lte_sockaddr_get_port(&m->gtp_ext_addr), 2152);
    // Port 0 in a bind address leaves the choice of local port to the system, unlike the X2AP bind
    // address below, which gets a fixed port.
    EXPECT_EQ(lte_sockaddr_get_port(&m->bind_addr), 0);
    // With no GTP address of its own, the MME entry takes over the one load() put at the root.
    EXPECT_EQ(lte_sockaddr_cmp(&m->gtp_ext_addr, &c->gtp_addr, 1), 0);
    EXPECT_EQ(m->priority, 0);
    EXPECT_EQ(m->emergency_arp_priority, 1);
    EXPECT_EQ(lte_sockaddr_get_port(&c->x2ap_bind_addr), 36422);
    EXPECT_EQ(lte_sockaddr_get_port(&c->m2ap_bind_addr), 0);
    EXPECT_EQ(c->mbmsgw_addr.ss_family, 0);
    // The first PLMN of the first cell stands for the eNB's.
    const uint8_t plmn[3] = {0x00, 0x10, 0x1F};
    EXPECT_EQ(memcmp(c->plmn, plmn, 3), 0);
}

TEST_F(EnbConfigTest, PlmnEntries)
{
    // "00101": MCC 001, MNC 01, the filler F standing for the missing third
    // MNC digit.
    EnbConfig *c = load("mme_addr: '10.0.0.2', enb_id: 1, cell_list: [" +
                        cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101', "
                             "{plmn: '310410', reserved: true, cp_ciot_opt: true}]") +
                        "]");
    ASSERT_EQ(c->cells[0].h.plmn_count, 2);
    const PlmnEntry *p = c->cells[0].h.plmn_list;
    // Pins the record size at compile time: three PLMN bytes and four more for the flags, without
    // padding. Adding a field or changing a type stops the build here.
    static_assert(sizeof(PlmnEntry) == 7);
    // Packed digits in text order: MCC1 MCC2 | MCC3 MNC1 | MNC2 MNC3.
    const uint8_t p0[3] = {0x00, 0x10, 0x1F}, p1[3] = {0x31, 0x04, 0x10};
    char text[8];
    EXPECT_STREQ(lte_plmn_to_str(text, p[0].plmn), "00101");
    EXPECT_EQ(memcmp(p[0].plmn, p0, 3), 0);
    EXPECT_EQ(memcmp(p[1].plmn, p1, 3), 0);
    // The first entry is a bare string, so its flags are the defaults: all 0 except
    // allow_upper_layer_ind, which starts at 1. The object form of the second entry changes just
    // the flags it names.
    EXPECT_EQ((int)p[0].reserved, 0);
    EXPECT_EQ((int)p[0].cp_ciot_opt, 0);
    EXPECT_EQ((int)p[0].attach_without_pdn, 0);
    EXPECT_EQ((int)p[0].allow_upper_layer_ind, 1);
    EXPECT_EQ((int)p[1].reserved, 1);
    EXPECT_EQ((int)p[1].cp_ciot_opt, 1);
    EXPECT_EQ((int)p[1].attach_without_pdn, 0);
    EXPECT_EQ((int)p[1].allow_upper_layer_ind, 1);
    // The root object was the one MME entry.
    EXPECT_EQ(c->mme_count, 1);
}

TEST_F(EnbConfigTest, PdschPaFollowsPbchAntennas)
{
    // p_a is an index into the RRC list of power offsets, where 0 is -6 dB, 2 is -3 dB and 4 is 0
    // dB. The default makes up for the number of PBCH ports: 1 port gives 0 dB, 2 give -3 dB, 4
    // give -6 dB. With 8 antennas the PBCH still uses 4 ports, so the index stays 0.
    struct {
        int n_antenna_dl;
        int pbch;
        int p_a;
    } cases[] = {{1, 1, 4}, {2, 2, 2}, {4, 4, 0}, {8, 4, 0}};
    for (auto &k : cases) {
        // load() would overwrite the pointer, so the configuration of the previous round is
        // released first, while the tree it points into still exists.
        enb_config_free(cfg);
        cfg = nullptr;
        EnbConfig *c = load("mme_addr: '10.0.0.2', enb_id: 1, cell_list: [" +
                            cell("cell_id: 1, tac: 1, plmn_list: ['00101'], n_antenna_dl: " +
                                 std::to_string(k.n_antenna_dl)) +
                            "]");
        EXPECT_EQ(c->cells[0].n_antenna_pbch, k.pbch) << k.n_antenna_dl;
        EXPECT_EQ(c->cells[0].p_a, k.p_a) << k.n_antenna_dl;
    }
}

TEST_F(EnbConfigTest, RfPortsFromTheRoot)
{
    EnbConfig *c = load(
            "mme_addr: '10.0.0.2', enb_id: 1, n_antenna_ul: 2, cell_list: [" +
            cell("cell_id: 1, tac: 1, n_antenna_dl: 2, plmn_list: ['00101']") + ", " +
            cell("cell_id: 2, tac: 1, n_antenna_dl: 1, rf_port: 3, plmn_list: ['00101']") + "]");
    // The first cell names no rf_port and lands on port 0, the second asks for port 3. The count
    // is the highest index in use plus one, so ports 1 and 2 exist without a cell.
    ASSERT_EQ(c->rf_port_count, 4);
    for (int i = 0; i < 4; i++) {
        // There is no rf_ports array, so the root object itself serves as the settings object of
        // each port. That is why n_antenna_ul, written once at the root, reaches ports without
        // cells too.
        EXPECT_EQ(c->rf_ports[i].obj, root) << i;
        EXPECT_EQ(c->rf_ports[i].n_subband, 1);
        EXPECT_FLOAT_EQ(c->rf_ports[i].tx_gain_offset, -14.0f);
        EXPECT_EQ(c->rf_ports[i].n_antenna_ul, 2);
    }
    EXPECT_EQ(c->rf_ports[0].n_antenna_dl, 2);
    EXPECT_EQ(c->rf_ports[3].n_antenna_dl, 1);
    EXPECT_EQ(c->rf_ports[1].n_antenna_dl, 1); // no cell: one antenna
}

TEST_F(EnbConfigTest, RfPortKeys)
{
    EnbConfig *c =
            load("mme_addr: '10.0.0.2', enb_id: 1, cell_list: [" +
                 cell("cell_id: 1, tac: 1, n_antenna_dl: 2, plmn_list: ['00101']") +
                 "], rf_ports: [{n_subband: 2, slot_skip_threshold: -5, rx_to_tx_latency: 3,"
                 " tx_gain_offset: -3, papr_reduction: {enabled: true, a_max: 1.5, evm_max: 0.1,"
                 " oob_points: [1, 2, 3, 4]}, s72: null}]");
    const RfPortConfig *p = &c->rf_ports[0];
    EXPECT_EQ(p->n_subband, 2);
    // The cell has two downlink antennas and the port two subbands, and the port's antenna count
    // comes out as 2 * 2 = 4.
    EXPECT_EQ(p->n_antenna_dl, 4);
    EXPECT_EQ(p->max_cell_n_antenna_dl, 4);
    EXPECT_EQ(p->n_antenna_ul, 2);
    EXPECT_EQ(p->slot_skip_threshold, -5);
    EXPECT_EQ(p->rx_to_tx_latency, 3);
    EXPECT_FLOAT_EQ(p->tx_gain_offset, -3.0f);
    EXPECT_EQ(p->papr.enabled, 1);
    // Out-of-band points are counted in pairs: the four numbers make two points, while the array
    // stays flat, so index 3 is the second number of the second pair.
    EXPECT_EQ(p->papr.oob_count, 2);
    EXPECT_FLOAT_EQ(p->papr.oob_points[3], 4.0f);
    // An explicit null counts as the feature being off, not as an error.
    EXPECT_EQ(p->s72, 0);
}

TEST_F(EnbConfigTest, IcicAndOptions)
{
    EnbConfig *c = load("mme_addr: '10.0.0.2', enb_id: 1, s1_timer: 5, cn_timer: 9, cell_list: [" +
                        cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101']") +
                        "], icic: {dl_icic: true, ul_icic: true, ul_cell_center_portions: 3,"
                        " ul_schedule_cc_on_ce_band: false, reuse_factor: 4}, sched_metric: 'rr',"
                        " automatic_eutra_cap_enquiry_params: false, kpi: {integrity: true}");
    // Index 0 is the downlink and index 1 the uplink. Enabling them with a plain true gives mode 1
    // for the first and mode 2 for the second.
    EXPECT_EQ(c->icic[0].mode, 1);
    // The key set to false carries the ul_ prefix, so it must reach index 1 only; the downlink
    // keeps its default of 1.
    EXPECT_EQ(c->icic[0].schedule_cc_on_ce_band, 1);
    EXPECT_EQ(c->icic[1].mode, 2);
    EXPECT_EQ(c->icic[1].cc_portions, 3);
    EXPECT_EQ(c->icic[1].schedule_cc_on_ce_band, 0);
    // Given inside the icic object but stored on the configuration itself, where the default is 3.
    EXPECT_EQ(c->reuse_factor, 4);
    EXPECT_EQ(c->sched_metric, 1);
    EXPECT_EQ(c->automatic_requested_eutra_freq_bands, 0);
    EXPECT_EQ(c->kpi_integrity, 1);
    // Not given in the text: a kpi object that only turns integrity on still gets this timeout by
    // default.
    EXPECT_EQ(c->kpi_integrity_ul_throughput_timeout, 200);
    // s1_timer, when present, replaces cn_timer (which is then not read).
    EXPECT_EQ(c->cn_timer, 5);
}

TEST_F(EnbConfigTest, NoUplinkCarrierAndTdd)
{
    // Band 7 with ul_earfcn -1: no uplink; band 38 (TDD, 2570-2620 MHz).
    EnbConfig *c = load(
            "mme_addr: '10.0.0.2', enb_id: 1, cell_list: [" +
            cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101'], ul_earfcn: -1, "
                 "n_rb_ul: 7") +
            ", {cell_id: 2, tac: 1, n_antenna_dl: 1, plmn_list: ['00101'], dl_earfcn: 38000,"
            " uldl_config: 2, sp_config: 7, n_id_cell: 2, root_sequence_index: 1, n_rb_dl: 100,"
            " cyclic_prefix: 'extended', cipher_algo_pref: [], integ_algo_pref: [], "
            "pdsch_dedicated: {p_a: -3}}]");
    const LteCellConfig *a = &c->cells[0], *t = &c->cells[1];
    // The -1 is not kept. ul_earfcn reads 0 and ul_freq holds 2450 MHz, which lies outside band
    // 7's uplink of 2500 to 2570 MHz, so neither value should be taken for a real carrier.
    EXPECT_EQ(a->h.ul_earfcn, 0);
    EXPECT_EQ(a->h.ul_freq, INT64_C(2450000000));
    EXPECT_EQ(a->is_tdd, 0);
    EXPECT_EQ(a->n_rb_ul, 7); // not checked without an uplink
    // Band 7 starts at 2620 MHz with EARFCN 2750, in steps of 100 kHz: 2620 + 0.1 * (3350 - 2750)
    // = 2680 MHz.
    EXPECT_EQ(a->h.dl_freq, INT64_C(2680000000));
    EXPECT_EQ(t->is_tdd, 1);
    EXPECT_EQ(t->h.band, 38);
    // Band 38 starts at 2570 MHz with EARFCN 37750: 2570 + 0.1 * (38000 - 37750) = 2595 MHz. In
    // TDD the uplink shares this carrier, hence the equality checked next.
    EXPECT_EQ(t->h.dl_freq, INT64_C(2595000000));
    EXPECT_EQ(t->h.ul_freq, t->h.dl_freq);
    EXPECT_EQ(t->uldl_config, 2);
    EXPECT_EQ(t->sp_config, 7);
    EXPECT_EQ(t->cyclic_prefix, 1);
    // The explicit -3 dB becomes index 2 and wins over the default of 4 that one antenna would
    // give.
    EXPECT_EQ(t->p_a, 2);
}

TEST_F(EnbConfigTest, FrequencyOffsetsFromThePortCentre)
{
    EnbConfig *c = load("mme_addr: '10.0.0.2', enb_id: 1, cell_list: [" +
                        cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101']") + "]");
    // The port centres are set by hand, since this test is about the subtraction alone. The offset
    // is cell minus port: 2680000000 - 2679992500 = 7500 Hz.
    c->rf_ports[0].dl_freq = INT64_C(2679992500);
    // This is exactly the uplink paired with EARFCN 3350, 120 MHz below the downlink, so the
    // uplink offset must be 0.
    c->rf_ports[0].ul_freq = INT64_C(2560000000);
    enb_config_compute_freq_offsets(c);
    EXPECT_EQ(c->cells[0].h.dl_freq_offset, 7500);
    EXPECT_EQ(c->cells[0].h.ul_freq_offset, 0);
}

TEST_F(EnbConfigTest, ValueErrorsExit10WithTheCellContext)
{
    // Parsing ends at the first error, so the short cases can leave out later keys such as enb_id
    // and cell_list; moving a check earlier may change which message appears. The csg case
    // supplies mcc and mnc at the root so that a missing plmn_list is not what gets reported. The
    // MME pair is equal only after the default port 36412 is filled in. The identity 1048576 is
    // 2^20, one more than a 20-bit macro identity can hold.
    struct {
        std::string members, err;
        int status;
    } cases[] = {
            {"mme_addr: '10.0.0.2', enb_id: 1, cell_list: [" +
                     cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101', 'x1']") + "]",
             "t.cfg:1: Invalid PLMN (LTE Cell #1)\n", 10},
            {"mme_addr: '10.0.0.2', enb_id: 1, cell_list: [" +
                     cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: [3]") + "]",
             "t.cfg:1: PLMN string expected (LTE Cell #1)\n", 10},
            {"mme_addr: '10.0.0.2', enb_id: 1, cell_list: [" +
                     cell("cell_id: 1, tac: 1, n_antenna_dl: 1") + "]",
             "t.cfg:1: missing plmn_list (LTE Cell #1)\n", 10},
            {"mcc: '001', mnc: '01', mme_addr: '10.0.0.2', enb_id: 1, cell_list: [" +
                     cell("cell_id: 1, tac: 1, n_antenna_dl: 1, csg_indication: true") + "]",
             "t.cfg:1: Incorrect csg info (LTE Cell #1)\n", 10},
            {"mcc: '01', mnc: '01'", "t.cfg:1: must have 3 digits\n", 10},
            {"mcc: '001', mnc: '1'", "t.cfg:1: must have 2 or 3 digits\n", 10},
            {"mcc: '001', mnc: 'a1'", "t.cfg:1: Invalid PLMN\n", 10},
            {"mme_list: [{mme_addr: '10.0.0.2', backup_mme_addr: '10.0.0.2:36412'}]",
             "t.cfg:1: mme_addr and backup_mme_addr cannot be the same\n", 10},
            {"amf_list: [{amf_addr: '10.0.0.2:5', backup_amf_addr: '10.0.0.2:5'}]",
             "t.cfg:1: amf_addr and backup_amf_addr cannot be the same\n", 10},
            {"mme_list: [{mme_addr: '10.0.0.2', qci_dscp_mapping: [{qci: 0, dscp: 1}]}]",
             "t.cfg:1: field 'qci': range is [1:254]\n", 10},
            {"mme_addr: '10.0.0.2', enb_id: 1, enb_name: '', cell_list: [" +
                     cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101']") + "]",
             "t.cfg:1: enb_name string should have between 1 and 150 characters\n", 10},
            {"mme_addr: '10.0.0.2', enb_id: 1048576, cell_list: [" +
                     cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101']") + "]",
             "t.cfg:1: field 'enb_id': range is [0:1048575]\n", 10},
    };
    for (auto &k : cases) {
        Exit e = load_exit(k.members);
        EXPECT_EQ(e.status, k.status) << k.members;
        // The whole of standard error is compared, so one additional line of output in the child
        // fails the case.
        EXPECT_EQ(e.err, k.err) << k.members;
    }
}

// The ten handover relocation timers: their defaults, each key read as
// given, and the lower bound of their range.
TEST_F(EnbConfigTest, RelocationTimers)
{
    // One row per timer, with a pointer to member naming the field. The same row drives all three
    // passes below: default, given value and lower bound. A new timer needs one row here, and its
    // group of keys must be read with the base text.
    struct Key {
        const char *name;
        int32_t EnbConfig::*field;
        int32_t def;
    } keys[] = {
            {"s1_t_reloc_prep_duration", &EnbConfig::s1_t_reloc_prep_duration, 1500},
            {"s1_t_reloc_overall_duration", &EnbConfig::s1_t_reloc_overall_duration, 15000},
            {"intra_t_reloc_overall_duration", &EnbConfig::intra_t_reloc_overall_duration, 15000},
            {"ng_t_reloc_prep_duration", &EnbConfig::ng_t_reloc_prep_duration, 1500},
            {"ng_t_reloc_overall_duration", &EnbConfig::ng_t_reloc_overall_duration, 15000},
            {"nr_intra_t_reloc_overall_duration", &EnbConfig::nr_intra_t_reloc_overall_duration,
             15000},
            {"x2_t_reloc_prep_duration", &EnbConfig::x2_t_reloc_prep_duration, 500},
            {"x2_t_reloc_overall_duration", &EnbConfig::x2_t_reloc_overall_duration, 15000},
            {"xn_t_reloc_prep_duration", &EnbConfig::xn_t_reloc_prep_duration, 500},
            {"xn_t_reloc_overall_duration", &EnbConfig::xn_t_reloc_overall_duration, 15000},
    };
    // Both cores and a cell on each, so that every group of keys is read.
    const std::string base = "mme_list: [{mme_addr: '10.0.0.2'}], amf_list: [{amf_addr: "
                             "'10.0.0.3'}], enb_id: 1, cell_list: [" +
                             cell("cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101'], "
                                  "plmn_list_5gc: [{plmn_ids: [{plmn: '00101', reserved: "
                                  "false}], tac: 1}]") +
                             "]";
    const EnbConfig *c = load(base);
    ASSERT_NE(c, nullptr);
    for (const Key &k : keys)
        EXPECT_EQ(c->*k.field, k.def) << k.name;
    std::string given;
    // Each key gets a value of its own, 101 for the first up to 110 for the last. A key stored in
    // another timer's field is thereby noticed, and no value equals a default.
    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++)
        given += std::string(", ") + keys[i].name + ": " + std::to_string(101 + (int)i);
    enb_config_free(cfg);
    cfg = nullptr;
    c = load(base + given);
    ASSERT_NE(c, nullptr);
    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++)
        EXPECT_EQ(c->*keys[i].field, 101 + (int)i) << keys[i].name;
    // One key at a time is set to 0, just below the permitted minimum of 1, so the message must
    // name that key. From here on the fixture's tree is replaced in each round and c is no longer
    // read.
    for (const Key &k : keys) {
        const Exit e = load_exit(base + ", " + k.name + ": 0");
        EXPECT_EQ(e.status, 10) << k.name;
        EXPECT_EQ(e.err, std::string("t.cfg:1: field '") + k.name + "': range is [1:2147483647]\n");
    }
}

TEST_F(EnbConfigTest, DscpMapAndHomeEnb)
{
    // The identity has all 28 bits set. A home eNB's identity takes up the whole 28-bit E-UTRAN
    // cell identity, leaving no bits for a cell number, which is why cell_id is 0 here.
    EnbConfig *c = load("mme_list: [{mme_addr: '10.0.0.2:1000', backup_mme_addr: '10.0.0.2',"
                        " qci_dscp_mapping: [{qci: 1, dscp: 46}, {qci: 9, dscp: 0}], priority: 1,"
                        " s1ap_bind_addr: '10.0.0.9'}], enb_type: 'home', enb_id: 0xFFFFFFF,"
                        " cell_list: [" +
                        cell("cell_id: 0, tac: 1, n_antenna_dl: 1, plmn_list: ['00101']") + "]");
    EXPECT_STREQ(c->enb_name, "enbfffffff");
    const CnConfig *m = &c->mme_list[0];
    // The explicit port stays with the address it was written on. The backup gets the default
    // 36412 and not the primary's 1000, so the two differ although the IP address is the same.
    EXPECT_EQ(lte_sockaddr_get_port(&m->addr), 1000);
    EXPECT_EQ(lte_sockaddr_get_port(&m->backup_addr), 36412);
    ASSERT_EQ(m->dscp_count, 2);
    EXPECT_EQ(m->dscp_map[0].qos_id, 1);
    EXPECT_EQ(m->dscp_map[0].dscp, 46);
    EXPECT_EQ(m->priority, 1);
    // Giving s1ap_bind_addr sets the address only; without a port in the text it remains 0, not
    // the S1AP default.
    EXPECT_EQ(lte_sockaddr_get_port(&m->bind_addr), 0);
}

/* ---- Shared small parsers ---- */

TEST_F(EnbConfigTest, RrcProcedureFilter)
{
    // The steps share one filter, so each row lists the state after all steps so far. Step 1 sets
    // reject bit 0 and ttl[0]. Step 2 adds ignore bit 2, with ttl[2] at -1 because no ttl is
    // given. Step 3, 'treat', clears bit 0 and its ttl. Steps 4 and 5, a missing and an unknown
    // action, return -1 and change nothing. Reordering the rows changes the expected values.
    struct Step {
        const char *filter;
        int rat;
        int ignore, reject;
        int ttl0, ttl2;
        int result;
    } steps[] = {
            {"{rrc_connection_request: {action: 'reject', ttl: 5}}", 0, 0, 1, 5, 0, 0},
            {"{early_data_request: 'ignore'}", 0, 4, 1, 5, -1, 0},
            {"{rrc_connection_request: 'treat'}", 0, 4, 0, 0, -1, 0},
            {"{rrc_connection_request: {ttl: 3}}", 0, 4, 0, 0, -1, -1},
            {"{rrc_connection_request: 'drop'}", 0, 4, 0, 0, -1, -1},
    };
    // Declared outside the loop on purpose: a step has to leave the bits of procedures it does not
    // name as they were.
    RrcProcFilter f = {};
    for (auto &s : steps) {
        parse(std::string("{rrc_procedure_filter: ") + s.filter + "}");
        EXPECT_EQ(parse_rrc_procedure_filter(&f, root, s.rat), s.result) << s.filter;
        EXPECT_EQ(f.ignore_mask, s.ignore) << s.filter;
        EXPECT_EQ(f.reject_mask, s.reject) << s.filter;
        EXPECT_EQ(f.ttl[0], s.ttl0) << s.filter;
        EXPECT_EQ(f.ttl[2], s.ttl2) << s.filter;
    }
    // The NR names: bit 2 is "rrc_resume_request"; LTE names are not looked at.
    parse("{rrc_procedure_filter: {rrc_resume_request: {action: 'reject'},"
          " rrc_connection_request: 'ignore'}}");
    RrcProcFilter nr = {};
    EXPECT_EQ(parse_rrc_procedure_filter(&nr, root, 1), 0);
    EXPECT_EQ(nr.reject_mask, 4);
    EXPECT_EQ(nr.ignore_mask, 0);
    EXPECT_EQ(nr.ttl[2], -1);
    // Anything but an object leaves the filter alone.
    parse("{rrc_procedure_filter: 'reject'}");
    // Starts with nonzero values, so that a parser clearing the filter would be noticed.
    RrcProcFilter g = {3, 4, {1, 2, 3, 4}};
    EXPECT_EQ(parse_rrc_procedure_filter(&g, root, 0), 0);
    EXPECT_EQ(g.ignore_mask, 3);
    EXPECT_EQ(g.reject_mask, 4);
}

TEST_F(EnbConfigTest, FixedRbAllocation)
{
    // Result 0 means not enabled, 1 means filled in, -1 means an error was printed. Arrays shorter
    // than n are repeated, [1, 2] giving 1, 2, 1, 2 for n = 4, so their length must divide n. The
    // length limit is what remains after the start: 25 - 20 = 5. The rule of factors 2, 3 and 5
    // holds for the uplink only, so length 7 fails with ul = 1 and passes with ul = 0.
    struct {
        const char *keys;
        int n_rb, n, ul;
        int result;
        std::string err;
        std::vector<int> start, len;
    } cases[] = {
            {"", 25, 4, 1, 0, "", {}, {}},
            {"m: false, s: 1, l: 1", 25, 4, 1, 0, "", {}, {}},
            {"m: true, s: 0, l: 7",
             25,
             2,
             1,
             -1,
             "t.cfg:1: l_crb must be equal to 2^n1*3^n2*5^n3\n",
             {},
             {}},
            {"m: true, s: 0, l: 6", 25, 2, 1, 1, "", {0, 0}, {6, 6}},
            {"m: true, s: 0, l: 7", 25, 2, 0, 1, "", {0, 0}, {7, 7}},
            {"m: true, s: 20, l: 6", 25, 2, 1, -1, "t.cfg:1: l_crb range is [0:5]\n", {}, {}},
            {"m: [true, false], s: [1, 2], l: [5, 9]", 25, 4, 1, 1, "", {1, 2, 1, 2}, {5, 9, 5, 9}},
            {"m: [true, false, true], s: 1, l: 1",
             25,
             4,
             1,
             -1,
             "t.cfg:1: the array length must divide 4\n",
             {},
             {}},
            {"m: true, s: 25, l: 1", 25, 1, 1, -1, "t.cfg:1: range is [0:24]\n", {}, {}},
    };
    for (auto &k : cases) {
        parse(std::string("{") + k.keys + "}");
        uint8_t mask[8] = {};
        uint16_t start[8] = {}, len[8] = {};
        Exit e = run_child([&] {
            // An exit status cannot carry -1, so 2 is added: -1, 0 and 1 become 1, 2 and 3. A
            // plain return from the child would lose the result, and _exit() also skips the exit
            // handlers inherited from the test process.
            _exit(parse_fixed_rb_alloc(root, "m", "s", "l", mask, start, len, k.n_rb, k.n, k.ul) +
                  2);
        });
        EXPECT_EQ(e.status, k.result + 2) << k.keys;
        EXPECT_EQ(e.err, k.err) << k.keys;
        if (k.result < 0)
            continue;
        // The arrays filled in the child are not visible here, so the call is repeated in the
        // parent to look at them. Failing cases have been skipped above, as they have nothing to
        // compare.
        EXPECT_EQ(parse_fixed_rb_alloc(root, "m", "s", "l", mask, start, len, k.n_rb, k.n, k.ul),
                  k.result);
        for (size_t i = 0; i < k.start.size(); i++) {
            EXPECT_EQ(start[i], k.start[i]) << k.keys << " " << i;
            EXPECT_EQ(len[i], k.len[i]) << k.keys << " " << i;
        }
    }
}

TEST(EnbConfigHelpers, TddCarrierAggregationLimits)
{
    // The limit counts the primary cell too, so the number of carriers is n_scell + 1: with
    // configuration 5, one secondary cell makes 2 and passes, two make 3 and fail. Without TDD the
    // configuration number is ignored, and configuration 1 passes even with 8 carriers.
    struct {
        int tdd, uldl, n_scell, status;
        std::string err;
    } cases[] = {
            {0, 5, 7, 0, ""},
            {1, 5, 1, 0, ""},
            {1, 5, 2, 1, "cannot configure more than 2 CCs with TDD SA5\n"},
            {1, 2, 4, 0, ""},
            {1, 2, 5, 1, "cannot configure more than 5 CCs with TDD SA2 or SA4\n"},
            {1, 4, 5, 1, "cannot configure more than 5 CCs with TDD SA2 or SA4\n"},
            {1, 3, 5, 0, ""},
            {1, 3, 6, 1, "cannot configure more than 6 CCs with TDD SA3\n"},
            {1, 1, 7, 0, ""},
    };
    for (auto &k : cases) {
        Exit e = run_child([&] { check_tdd_ca_cc_count(k.tdd, k.uldl, k.n_scell); });
        // These limits end the program with status 1 and no file position, unlike the value errors
        // of the parser, which use 10. A check that passes simply returns and the child ends with
        // 0.
        EXPECT_EQ(e.status, k.status) << k.uldl << " " << k.n_scell;
        EXPECT_EQ(e.err, k.err) << k.uldl << " " << k.n_scell;
    }
}

TEST(EnbConfigHelpers, SnssaiListsCompareInOrder)
{
    const LteSnssai a[] = {{1, 0, 0}, {2, 1, 0x10}};
    const LteSnssai b[] = {{1, 0, 7}, {2, 1, 0x10}}; // SD ignored without the flag
    const LteSnssai c[] = {{2, 1, 0x10}, {1, 0, 0}};
    const LteSnssai d[] = {{1, 0, 0}, {2, 1, 0x11}};
    const LteSnssai e[] = {{1, 0, 0}, {2, 0, 0x10}};
    EXPECT_EQ(snssai_list_equal(a, b, 2), 1);
    EXPECT_EQ(snssai_list_equal(a, c, 2), 0);
    EXPECT_EQ(snssai_list_equal(a, d, 2), 0);
    // The lists differ in their second entry only, so a count of 1 must stop before it.
    EXPECT_EQ(snssai_list_equal(a, d, 1), 1);
    // The SD value is the same in both lists, but the flag saying it is present differs, and that
    // alone makes the entries unequal.
    EXPECT_EQ(snssai_list_equal(a, e, 2), 0);
    // A count of zero compares nothing and yields equal.
    EXPECT_EQ(snssai_list_equal(a, c, 0), 1);
}

TEST(EnbConfigHelpers, BandwidthInBand)
{
    struct {
        int64_t centre, bw, low, high;
        int status;
    } cases[] = {
            {1000000, 200000, 900000, 1100000, 0},  // both edges exactly on the band's
            {1000001, 200000, 900000, 1100000, 10}, // 1 Hz over the top
            {999999, 200000, 900000, 1100000, 10},  // 1 Hz under the bottom
            {1000000, 1399999, 300000, 1700000, 0}, // odd width: half rounds down
            {2680000000, 20000000, 2620000000, 2690000000, 0},
            {2685000000, 20000000, 2620000000, 2690000000, 10},
    };
    for (auto &k : cases) {
        // No JSON object is passed, so the checks below look for the message text within the
        // output and do not compare a file position.
        Exit e =
                run_child([&] { check_bandwidth_in_band(nullptr, k.centre, k.bw, k.low, k.high); });
        EXPECT_EQ(e.status, k.status) << k.centre << " " << k.bw;
        if (k.status) {
            EXPECT_NE(e.err.find("cell bandwidth does not fit in band definition"),
                      std::string::npos);
        }
    }
    // The widths the band-fit check uses: the single-precision MHz figure.
    const int64_t w[][2] = {{6, 1399999},   {15, 3000000},   {25, 5000000}, {50, 10000000},
                            {75, 15000000}, {100, 20000000}, {7, 0}};
    for (auto &k : w)
        EXPECT_EQ(lte_cell_bandwidth_hz((int)k[0]), k[1]) << k[0];
}

TEST_F(EnbConfigTest, Asn1FromConfiguration)
{
    // PHICH-Config in JSON form (TS 36.331: phich-Duration {normal, extended},
    // phich-Resource {oneSixth, half, one, two}).
    parse("{phich: {content: {'phich-Duration': 'extended', 'phich-Resource': 'half'}},"
          " bad: {content: {'phich-Duration': 'extended', 'phich-Resource': 'three'}}}");
    // The decoded value belongs to the caller, who must release it with the same type descriptor,
    // as done below. An absent key gives null, whereas a value that cannot be decoded ends the
    // program, so that case runs in a child.
    void *v = asn1_decode_json_field(root, "phich", asn1_type_lte_rrc_PHICH_Config);
    ASSERT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
    const LteRrc_PHICH_Config *phich = static_cast<LteRrc_PHICH_Config *>(v);
    // Enumerations are stored as positions in their list: 'extended' follows 'normal' and 'half'
    // follows 'oneSixth', so both are 1.
    EXPECT_EQ(phich->phich_Duration, 1u);
    EXPECT_EQ(phich->phich_Resource, 1u);
    asn1_free_value(asn1_type_lte_rrc_PHICH_Config, v);
    EXPECT_EQ(asn1_decode_json_field(root, "absent", asn1_type_lte_rrc_PHICH_Config), nullptr);
    Exit e =
            run_child([&] { asn1_decode_json_field(root, "bad", asn1_type_lte_rrc_PHICH_Config); });
    EXPECT_EQ(e.status, 10);
    // A search limited to position 0 works as a starts-with test. The decoder's own wording after
    // the file position is left open.
    EXPECT_EQ(e.err.rfind("t.cfg:1: ", 0), 0u) << e.err;
}

TEST(EnbConfigHelpers, ConfigErrorExitAndFatal)
{
    Exit e = run_child([] { config_error_exit("too many RF ports (> %d)", 256); });
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "too many RF ports (> 256)\n");
    e = run_child([] { enb_fatal(nullptr, "broken %d", 7); });
    // enb_fatal() ends through abort, not exit. The child runner reports a signal as 1000 plus its
    // number, which cannot collide with an exit status, as those stop at 255.
    EXPECT_EQ(e.status, 1000 + SIGABRT);
    EXPECT_EQ(e.err, "broken 7\n");
}

} // namespace

namespace
{

// A driver's report of the absolute receive-power reference, per channel.
int
fake_abs_rx_power(TrxDriverState *, float *db, int32_t channel)
{
    // Only channel 1 has a reference. For other channels the output stays unwritten, so the caller
    // must look at the return value before using it.
    if (channel != 1)
        return -1;
    *db = -80.5f;
    return 0;
}

TEST(EnbConfigHelpers, CellAbsoluteRxPower)
{
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *rf = json_parse(ctx, "{}", "radio.cfg", 1, 1);
    const std::string prog = std::string(NORVEX_BIN_DIR) + "/prog";
    TrxLoadRequest req{};
    // The request holds a bare pointer into prog, so the string has to outlive the load call.
    req.prog_path = prog.c_str();
    req.name = "loopback";
    req.rf_driver = rf;
    TrxDriverState *s = trx_driver_load(&req);
    // The loopback driver is a separately built module. Without it the test is skipped, and since
    // skipping leaves the function, the JSON objects are released here first.
    if (!s) {
        json_free(rf);
        json_parse_ctx_free(ctx);
        NORVEX_SKIP("trx_loopback.so not built");
    }
    TrxStartParams prm;
    trx_params_init(&prm, 2, 1, 1);
    prm.sample_rate[0] = {1920000, 1};
    prm.tx_port_channels[0] = 1;
    // Two receive channels make 0 and 1 valid, so channel 5 in the table below lies outside the
    // driver's range.
    prm.rx_port_channels[0] = 2;
    ASSERT_EQ(trx_set_params(s, &prm), 0);

    struct {
        int in_dbfs, driver_reports, channel;
        int result;
        float offset;
    } cases[] = {
            {0, 0, 1, 0, 3.0f},   // the driver has no reference
            {0, 1, 1, 1, -77.5f}, // 3 + (-80.5)
            {0, 1, 0, 0, 3.0f},   // none for that channel
            {1, 1, 1, 0, 3.0f},   // already in dBFS
            {0, 1, 5, 0, 3.0f},   // no such channel
    };
    for (auto &k : cases) {
        // Replaces the driver's own hook for this round; null stands for a driver that cannot
        // report a reference at all.
        s->trx_get_abs_rx_power_func = k.driver_reports ? fake_abs_rx_power : nullptr;
        RfPort port = {};
        port.first_ul_channel = k.channel;
        CellCommon c = {};
        c.rf_port = &port;
        c.rx_epre_in_dbfs = (uint8_t)k.in_dbfs;
        c.rx_epre_offset = 3.0f;
        // The result is 1 only when the offset was changed. Port and cell are built anew in each
        // round, so the sum starts from 3.0 and does not pile up from case to case.
        EXPECT_EQ(cell_add_abs_rx_power(s, &c), k.result) << k.channel;
        EXPECT_FLOAT_EQ(c.rx_epre_offset, k.offset) << k.channel;
    }
    // A cell not placed on a port, and no driver, leave the offset.
    CellCommon lone = {};
    lone.rx_epre_offset = 3.0f;
    EXPECT_EQ(cell_add_abs_rx_power(s, &lone), 0);
    EXPECT_EQ(cell_add_abs_rx_power(nullptr, &lone), 0);
    EXPECT_FLOAT_EQ(lone.rx_epre_offset, 3.0f);
    // The driver is ended before the parameters and the JSON tree it was given are released.
    trx_driver_end(s);
    trx_params_free(&prm);
    json_free(rf);
    json_parse_ctx_free(ctx);
}

} // namespace
