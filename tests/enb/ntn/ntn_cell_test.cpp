// A Direct-To-Cell LTE cell built by lte_enb_init with the dummy radio:
// the `ntn` configuration, the per-subframe update, the channel path and
// the remote-API messages.
#include "enb/ntn/ntn_cell.h"

#include "../lte_cell/child_exit.h"
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"

#include "api/com.h"
#include "api/mon.h"
#include "common/json_field.h"
#include "common/json_parse.h"
#include "enb/engine/enb_cmd.h"
#include "enb/engine/rf_port_params.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/ntn/ntn_com.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// The shipped SIB2 with the random-access settings of Direct-To-Cell
// operation: 4 preambles, Msg3 sent at most twice, one PRACH occasion
// every second frame.
std::string
dtc_sib_file()
{
    const std::string src =
            norvex_test::read_file(std::string(NORVEX_SOURCE_DIR) + "/config/sib23.asn");
    std::string s = src;
    // Replaces the first match only. A missing key fails the test but skips the replacement,
    // because std::string::replace at npos would throw.
    auto rep = [&](const std::string &a, const std::string &b) {
        const size_t at = s.find(a);
        EXPECT_NE(at, std::string::npos) << a;
        if (at != std::string::npos)
            s.replace(at, a.size(), b);
    };
    // These three values move the shipped SIB2 inside the Direct-To-Cell rules. The Messages test
    // shows the other side: with the shipped 52 preambles or the shipped PRACH index, the program
    // refuses to start.
    rep("numberOfRA-Preambles n52", "numberOfRA-Preambles n4");
    rep("maxHARQ-Msg3Tx 5", "maxHARQ-Msg3Tx 2");
    rep("prach-ConfigIndex 4", "prach-ConfigIndex 0");
    // mkstemp writes the generated name over the X characters, so the path has to be a writable
    // array. The file outlives this function, and the caller must unlink it.
    char path[] = "/tmp/ntn_sibXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The stream takes over the descriptor, so the single fclose flushes the text and closes both.
    FILE *f = fdopen(fd, "w");
    fputs(s.c_str(), f);
    fclose(f);
    return path;
}

// Builds the members shared by the cells through `cell_default`. The SI keys come from a macro
// that names the shipped SIB file, and that path is swapped for @p sib. The path has to occur in
// the macro's text, since replace throws when find returns npos.
std::string
cell_keys(const std::string &sib)
{
    std::string k = "n_antenna_dl: 1, n_rb_dl: 50, cyclic_prefix: 'normal', "
                    "cipher_algo_pref: [], integ_algo_pref: [], pdsch_dedicated: {},"
                    " n_id_cell: 1, root_sequence_index: 1, tac: 1, plmn_list: "
                    "['00101']," NORVEX_TEST_CELL_SI_KEYS;
    const std::string shipped = std::string(NORVEX_SOURCE_DIR) + "/config/sib23.asn";
    k.replace(k.find(shipped), shipped.size(), sib);
    return k;
}

// A downlink channel with exactly one path, which Direct-To-Cell operation needs because the
// satellite delay is applied to that path. The Messages test covers the refusals for no channel
// and for two paths. There is no trailing comma, so each user adds its own separator.
const char *const kPort = "rf_ports: [{channel_dl: {noise_level: [-60], paths: [{type: 'constant', "
                          "delay: 0, gain: 0, "
                          "channel_matrix: [[1]]}]}}]";

// Runs an eNB inside the test process on the dummy radio. build() fills the members in dependency
// order (JSON tree, configuration, RF ports, driver, thread pools, eNB), and the tests then call
// the NTN functions directly on the live cell records.
class NtnCellTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        sib = dtc_sib_file();
    }
    // Releases in the reverse order of use: the eNB goes first because it was created with the
    // driver, the RF parameters and the configuration. The thread pools hang off the
    // configuration's ports, so they are freed before it, and the JSON tree goes after the
    // configuration parsed from it.
    void TearDown() override
    {
        lte_enb_end(enb);
        if (trx)
            trx_driver_end(trx);
        trx_params_free(&rf.params);
        enb_rf_ports_work_free(&rf);
        if (cfg) {
            for (int p = 0; p < cfg->rf_port_count; p++) {
                dsu_thread_pool_free(cfg->rf_ports[p].dl_pool);
                dsu_thread_pool_free(cfg->rf_ports[p].ul_pool);
            }
        }
        enb_config_free(cfg);
        json_free(root);
        json_parse_ctx_free(ctx);
        unlink(sib.c_str());
    }
    // @p members is appended after a comma inside the root object, so it must start with a member
    // and not a comma, and it has to bring the `cell_list`. A port description, if wanted, goes in
    // the same string.
    void build(const std::string &members)
    {
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx,
                          ("{gtp_addr: '10.0.0.1', mme_addr: '10.0.0.2', enb_id: 1, tx_gain: 1, "
                           "rx_gain: 2, rf_driver: {name: 'dummy'}, cell_default: {" +
                           cell_keys(sib) + "}, " + members + "}")
                                  .c_str(),
                          "t.cfg", 1, 1);
        ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        JSONValue *d = json_object_get(root, "cell_default");
        JSONValue *cells = json_object_get(root, "cell_list");
        // The defaults must be merged into each cell before enb_parse_config reads the tree. This
        // is how a test cell that gives only its id, carrier and `ntn` object gets the remaining
        // mandatory keys.
        for (int i = 0; i < json_array_length(cells); i++)
            json_merge_linked(json_array_get(cells, i), d);
        cfg = enb_parse_config(root);
        // The port placement, parameters and gains need only the parsed configuration. The radio
        // set-up further down also takes the driver, so it has to wait until the driver is loaded.
        enb_rf_ports_place(&rf, cfg);
        enb_rf_ports_params_init(&rf, cfg);
        enb_rf_ports_read_gains(&rf, cfg);
        TrxLoadRequest req = {};
        const std::string prog = std::string(NORVEX_BIN_DIR) + "/prog";
        req.prog_path = prog.c_str();
        req.name = "dummy";
        req.rf_driver = json_object_get(root, "rf_driver");
        trx = trx_driver_load(&req);
        ASSERT_NE(trx, nullptr);
        fflush(stdout);
        enb_rf_ports_radio_setup(&rf, cfg, trx, 1);
        // Each port gets one worker per direction, stored in the configuration before lte_enb_init
        // receives it. The parameter block is reused with only the name rewritten: port 0 gives
        // "DL#00" and then "UL#00".
        for (int p = 0; p < cfg->rf_port_count; p++) {
            DsuThreadPoolParams pp = {};
            pp.nb_threads = 1;
            snprintf(pp.name, sizeof(pp.name), "DL#%02d", p);
            cfg->rf_ports[p].dl_pool = dsu_thread_pool_new(&pp);
            snprintf(pp.name, sizeof(pp.name), "UL#%02d", p);
            cfg->rf_ports[p].ul_pool = dsu_thread_pool_new(&pp);
        }
        cfg->prog_path = "/tmp/norvex-ntn";
        enb = lte_enb_init(trx, &rf.params, cfg);
        ASSERT_NE(enb, nullptr);
    }
    CellCommon *cell(int i = 0)
    {
        return &enb->lte_cells[i]->cell_common;
    }
    // One remote-API request: the reply, or the error text.
    std::string call(ComHandlerFn *fn, const std::string &msg, JSONValue **reply)
    {
        // The handler is called directly on the test's thread with the eNB as its opaque pointer,
        // so its effects and its answer are there as soon as it returns.
        ComRequest req{};
        req.reply = json_new_object();
        JSONParseContext *c = json_parse_ctx_new(1);
        req.msg = json_parse(c, msg.c_str(), "msg", 1, 1);
        req.opaque = enb;
        fn(&req, COM_CALL_MAIN);
        // The text is copied before it is freed. A null error becomes an empty string, which is
        // why the tests compare with "" to mean success.
        std::string err = req.error_text ? req.error_text : "";
        tvk_free(req.error_text);
        json_free(req.msg);
        json_parse_ctx_free(c);
        // With a non-null @p reply the ownership of the reply object passes to the caller, who
        // must json_free it; otherwise it is freed here.
        if (reply)
            *reply = req.reply;
        else
            json_free(req.reply);
        return err;
    }
    std::string sib;
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    EnbRfSetup rf = {};
    TrxDriverState *trx = nullptr;
    EnbCtx *enb = nullptr;
};

double
num(const JSONValue *o, const char *k)
{
    // Starting from NaN makes a value that was not filled in fail both EXPECT_NEAR and EXPECT_GT,
    // where a zero could pass unnoticed.
    double v = NAN;
    json_get_double(o, k, &v);
    return v;
}

} // namespace

// A default LEO orbit over a gateway at 45 degrees north: the satellite at
// the zenith at the configuration time, the Direct-To-Cell k_mac from the
// largest distance, the delay path installed, and the Doppler and delay
// kept up by the per-subframe step.
TEST_F(NtnCellTest, DirectToCellDefaultLeo)
{
    build(std::string(kPort) +
          ", cell_list: [{cell_id: 1, dl_earfcn: 300, ntn: {default_ephemeris: 'leo',"
          " ground_position: {latitude: 45, longitude: 5, altitude: 0},"
          " min_expected_elevation: 10, direct_to_cell: {cell_center: {latitude: 46, longitude: "
          "6}}}}]");
    CellCommon *cm = cell();
    NtnCell *n = cm->ntn;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->direct_to_cell, 1);
    EXPECT_EQ(n->ephemeris_source, NTN_EPHEMERIS_DEFAULT);
    EXPECT_EQ(n->rat_type, NTN_RAT_LEO);
    EXPECT_EQ(n->doppler_update_mask, 0);
    // The record keeps an index into a table of durations, not the seconds themselves.
    EXPECT_EQ(ntn_ul_sync_validity_s[n->ul_sync_validity], 5);
    double p[3], v[3], el;
    ntn_sat_state_at(p, v, n, n->t_config, 0);
    ntn_look_angles(&el, nullptr, &n->ground_position, p);
    EXPECT_NEAR(el / NTN_DEG, 90, 0.2);
    EXPECT_NEAR(ntn_altitude(p), 6928000 - NTN_EARTH_RADIUS, 1);
    // k_mac: the round trip to the farthest point seen at 10 degrees.
    const double R = NTN_EARTH_RADIUS, h = 6928000 - R, e10 = 10 * NTN_DEG;
    // Slant range at elevation e from the triangle of earth centre, ground point and satellite:
    // sqrt((R+h)^2 - (R cos e)^2) - R sin e. With h near 550 km and e = 10 degrees this is about
    // 1816 km.
    const double d_max = sqrt((R + h) * (R + h) - pow(R * cos(e10), 2)) - R * sin(e10);
    EXPECT_NEAR(n->max_distance, d_max, 1);
    // The round trip crosses four legs, gateway to satellite to cell and back, each at most d_max.
    // Metres divided by 299.792458 give microseconds, and the 1000 turns them into milliseconds: 4
    // * 1816 km is about 24.2 ms, so k_mac is 24.
    EXPECT_EQ(n->k_mac, (int)rint(4 * d_max / 299.792458 / 1000));
    EXPECT_EQ(n->k_offset, 0);
    // The delay pads the round trip up to k_mac.
    LteVec3 g, cc;
    lte_geodetic_to_ecef(&g, &n->ground_position);
    lte_geodetic_to_ecef(&cc, &n->cell_center);
    auto d = [&](const LteVec3 &q) {
        return sqrt(pow(p[0] - q.x, 2) + pow(p[1] - q.y, 2) + pow(p[2] - q.z, 2));
    };
    // In microseconds. With the satellite over the gateway the real round trip is about 7.5 ms, so
    // roughly 16.5 ms of padding is left to reach a k_mac of 24 ms. The padding shrinks as the
    // satellite moves away.
    const double dc = 1000.0 * n->k_mac - 2 * (d(g) + d(cc)) / 299.792458;
    EXPECT_NEAR(n->dc_delay, dc, 0.01);
    const RfPort &port = enb->rf_ports[0];
    ASSERT_NE(port.chan.model_paths, nullptr);
    // The path delay counts samples: microseconds times 1e-6 times the sample rate, cut to an
    // integer and capped at what the simulator can hold. At 15.36 Msample/s, for example, 10 us
    // would be 153.6 samples and so 153.
    EXPECT_EQ(port.chan.model_paths[0].delay,
              std::min(port.chan.max_delay, (int)(n->dc_delay * 1e-6 * port.sample_rate)));

    // Subframe 0 of a frame: the DL pre-compensation of the service link.
    // The step reads the wall clock: the satellite state is compared at the
    // frame the step saw, so the call is made again (bounded) until it
    // starts and ends in one frame, which a loaded machine can delay.
    float shift = 0;
    int64_t t = 0;
    for (int i = 0; i < 1000; i++) {
        t = ntn_time_in_frames(cm, 0);
        lte_cell_ntn_subframe(cm, 0, 0, &shift);
        if (ntn_time_in_frames(cm, 0) == t)
            break;
        // Marks a step that straddled two frames. If the last attempt ends this way too, t stays
        // negative and the assertion below reports it.
        t = -1;
    }
    ASSERT_GE(t, 0) << "no step within one frame";
    ntn_sat_state_at(p, v, n, t, 0);
    const double ks = ntn_doppler_ppm(p, v, &n->cell_center);
    // The shift has the opposite sign to the Doppler so that the two cancel at the cell centre.
    // One ppm of a 2.14 GHz carrier is 2140 Hz, so the tolerance of 20 allows an error of only
    // about 0.01 ppm.
    EXPECT_NEAR(shift, -ks * (double)n->service_dl_freq * 1e-6, 20);
    EXPECT_NE(shift, 0.0f);
    EXPECT_NEAR(n->ul_correction, -ks * (double)n->service_ul_freq * 1e-6, 20);
    EXPECT_GT(n->dc_delay, 0);
}

// A configuration that gives only the gateway's round trip: the same
// Direct-To-Cell delay as the gateway's position gives.
TEST_F(NtnCellTest, ExplicitCommonTaEqualsGroundPosition)
{
    build(std::string(kPort) +
          ", cell_list: [{cell_id: 1, dl_earfcn: 300, ntn: {default_ephemeris: 'leo',"
          " ground_position: {latitude: 45, longitude: 5, altitude: 0},"
          " min_expected_elevation: 10, direct_to_cell: {cell_center: {latitude: 46, longitude: "
          "6}}}}]");
    NtnCell *n = cell()->ntn;
    ASSERT_NE(n, nullptr);
    double p[3], v[3];
    ntn_sat_state_at(p, v, n, n->t_config, 0);
    // Works on a copy so that both variants start from the same ta_common, which the build derived
    // from the gateway's position. The state-vector pointer is cleared so that the copy does not
    // share rows with the live record.
    NtnCell e = *n;
    e.sv_rows = nullptr;
    // With the position marked invalid and the common TA marked explicit, the copy can take the
    // feeder round trip only from ta_common. That value belongs to the configuration time, which
    // is why p is computed at t_config.
    e.ground_valid = 0;
    e.explicit_ta = 1; // n_ta_common = ta_common / 30.72 µs
    ntn_dtc_update_delay(&e, p);
    ntn_dtc_update_delay(n, p);
    // ta_common is a whole number of units of 1/30.72 us, while the position gives an unrounded
    // distance. The two delays may therefore differ by the rounding, which stays within one unit,
    // about 0.033 us.
    EXPECT_NEAR(e.dc_delay, n->dc_delay, 1 / 30.72);
}

TEST_F(NtnCellTest, RemoteApi)
{
    // Cell 1 has a satellite and cell 2 is terrestrial, so the same handler can be asked for an
    // answer and for a refusal.
    build(std::string(kPort) +
          ", cell_list: [{cell_id: 1, dl_earfcn: 300, ntn: {default_ephemeris: 'leo',"
          " ground_position: {latitude: 45, longitude: 5, altitude: 0},"
          " min_expected_elevation: 10, direct_to_cell: {cell_center: {latitude: 46, longitude: "
          "6}}}},"
          " {cell_id: 2, dl_earfcn: 300}]");
    JSONValue *r = nullptr;
    EXPECT_EQ(call(ntn_com_stats, "{cell_id: 1}", &r), "");
    const JSONValue *sat = json_object_get(r, "satellite");
    ASSERT_NE(sat, nullptr);
    // Over the gateway (the first subframes have not moved it far).
    EXPECT_NEAR(num(sat, "latitude"), 45, 1.0);
    // The tolerance is wider than for the latitude because a degree of longitude is shorter here:
    // at 45 degrees the same ground distance spans 1 / cos 45 = 1.41 times as many degrees.
    EXPECT_NEAR(num(sat, "longitude"), 5, 1.5);
    const JSONValue *site = json_object_get(r, "enb");
    ASSERT_NE(site, nullptr);
    EXPECT_GT(num(site, "elevation"), 80);
    const JSONValue *dtc = json_object_get(r, "direct_to_cell");
    ASSERT_NE(dtc, nullptr);
    // Both Doppler values are the same relative speed times their own carrier, so their ratio
    // equals the ratio of the carriers wherever the satellite is. That permits a tight tolerance
    // without knowing the time of the reply.
    EXPECT_NEAR(num(dtc, "dl_doppler") / num(dtc, "ul_doppler"),
                num(dtc, "service_dl_freq") / num(dtc, "service_ul_freq"), 1e-9);
    const char *epoch = json_get_string(json_object_get(r, "epoch"));
    ASSERT_NE(epoch, nullptr);
    EXPECT_EQ(strlen(epoch), 23u);
    json_free(r);

    EXPECT_EQ(call(ntn_com_stats, "{cell_id: 2}", nullptr),
              "Cell is neither in a NTN band, nor in Direct-To-Cell operation");
    // An id that no cell uses and an id refused as a parameter give different messages, so clients
    // can tell them apart.
    EXPECT_EQ(call(ntn_com_stats, "{cell_id: 7}", nullptr), "Unknown cell_id");
    EXPECT_EQ(call(ntn_com_stats, "{cell_id: 2000}", nullptr), "Bad cell_id parameter");

    // A new ephemeris replaces the default one; a bad one changes nothing.
    NtnCell *n = cell()->ntn;
    EXPECT_EQ(call(ntn_com_satellite_update,
                   "{cell_id: 1, ephemeris: {semi_major_axis: 7000000, eccentricity: 0.001,"
                   " inclination: 1.2, longitude: 0.5, periapsis: 0.1, anomaly: 0.2}}",
                   nullptr),
              "");
    EXPECT_EQ(n->ephemeris_source, NTN_EPHEMERIS_EXPLICIT);
    EXPECT_EQ(n->elements.sma, 7000000);
    EXPECT_EQ(call(ntn_com_satellite_update,
                   "{cell_id: 1, ephemeris: {semi_major_axis: 7000000, eccentricity: 0.995,"
                   " inclination: 1.2, longitude: 0.5, periapsis: 0.1, anomaly: 0.2}}",
                   nullptr),
              "Error while parsing ephemeris : Eccentricity out of range [0; 1[ : 0.9950");
    EXPECT_EQ(n->elements.ecc, 0.001);
    EXPECT_EQ(
            call(ntn_com_satellite_update, "{cell_id: 1, ephemeris: {eccentricity: 0.1}}", nullptr),
            "Error while parsing ephemeris : Missing parameter for explicit ephemeris");
    EXPECT_EQ(call(ntn_com_sv_file_update, "{cell_id: 1, sv_filename: '/nonexistent/sv.txt'}",
                   nullptr),
              "Error while parsing sv_filename : Can't open SV file: /nonexistent/sv.txt");
    EXPECT_EQ(n->ephemeris_source, NTN_EPHEMERIS_EXPLICIT);

    // A state-vector file made from the explicit orbit replaces it; the
    // satellite stays where that orbit puts it.
    const int64_t now = ntn_time_in_frames(cell(), 0);
    char path[] = "/tmp/ntn_svuXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    // Five rows a minute apart, from two minutes before the current whole minute to two minutes
    // after it, so that the current time has rows on both sides.
    for (int i = -2; i < 3; i++) {
        // Time counts 10 ms frames, so 6000 of them make a minute and the integer division drops
        // the partial one. For now = 15000 the rows fall at 0, 6000, 12000, 18000 and 24000, with
        // now between the third and the fourth.
        const int64_t t = (now / 6000 + i) * 6000; // whole minutes
        double p[3], v[3];
        ntn_get_orbital_state_vectors(p, v, &n->elements, t);
        char when[64];
        ntn_format_time(when, sizeof(when), t, 0);
        // The file wants a space between date and time and slashes inside the date, so the
        // formatted time is rewritten in place.
        when[10] = ' ';
        for (char *c = when; *c; c++)
            if (*c == '-')
                *c = '/';
        // The file is in km and km/s while the code works in m and m/s. Six decimals of a km keep
        // the position to a millimetre.
        fprintf(f, "%s %.6f %.6f %.6f %.9f %.9f %.9f\n", when, p[0] / 1e3, p[1] / 1e3, p[2] / 1e3,
                v[0] / 1e3, v[1] / 1e3, v[2] / 1e3);
    }
    fclose(f);
    EXPECT_EQ(call(ntn_com_sv_file_update, std::string("{cell_id: 1, sv_filename: '") + path + "'}",
                   nullptr),
              "");
    // The file can go once the handler has returned: the checks below still get positions from the
    // loaded rows.
    unlink(path);
    EXPECT_EQ(n->ephemeris_source, NTN_EPHEMERIS_SV_FILE);
    EXPECT_EQ(n->sv_count, 5);
    EXPECT_EQ(n->use_state_vectors, 1);
    double p[3], v[3], q[3], w[3];
    ntn_sat_state_at(p, v, n, now, 0);
    // The elements still describe the explicit orbit after the file has taken over, so they serve
    // as the reference. At about 7.5 km/s the limit of 200 m is passed in under 30 ms, so rows
    // misread in time or units would show.
    ntn_get_orbital_state_vectors(q, w, &n->elements, now);
    EXPECT_LT(sqrt(pow(p[0] - q[0], 2) + pow(p[1] - q[1], 2) + pow(p[2] - q[2], 2)), 200.0);
}

// Configuration refusals end the program with their messages.
TEST(NtnCellRefusals, Messages)
{
    // One refusal: the port text, the inside of the `ntn` object and the message expected in the
    // output. An empty port stands for the default one-path port, with the exception made in the
    // loop below. A case has to satisfy the checks that come before its own, or another message
    // would appear.
    struct Case {
        const char *port, *ntn, *msg;
        const char *extra = ""; // more cell keys
    } cases[] = {
            {"",
             "min_expected_elevation: 10, direct_to_cell: {cell_center: {latitude: 46, longitude: "
             "6}}",
             "ground_position or explicit n_ta_common need to be present"},
            {"",
             "ground_position: {latitude: 45, longitude: 5}, min_expected_elevation: 10, "
             "direct_to_cell: {cell_center: "
             "{latitude: 46, longitude: 6}}",
             "channel_dl must be defined for the RF port associated with NTN in Direct-To-Cell "
             "operation"},
            {"rf_ports: [{channel_dl: {noise_level: [-60], paths: [{type: 'constant', delay: 0, "
             "gain: 0, "
             "channel_matrix: [[1]]}, {type: 'constant', delay: 100, gain: -3, channel_matrix: "
             "[[1]]}]}}],",
             "ground_position: {latitude: 45, longitude: 5}, min_expected_elevation: 10, "
             "direct_to_cell: {cell_center: "
             "{latitude: 46, longitude: 6}}",
             "channel_dl of RF port associated with NTN in Direct-To-Cell operationshould have "
             "only one path"},
            {"", "direct_to_cell: {}, ground_position: {latitude: 45, longitude: 5}",
             "Direct to cell operation needs the cell's center coordinate"},
            {"",
             "ground_position: {latitude: 45, longitude: 5}, k_mac: 1, direct_to_cell: "
             "{cell_center: {latitude: 46, longitude: 6}}",
             "k_mac explicit setting is not allowed in Direct To Cell operation"},
            {"",
             "ephemeris: {semi_major_axis: 7000000}, ground_position: {latitude: 45, "
             "longitude: 5}, min_expected_elevation: 10, direct_to_cell: {cell_center: {latitude: "
             "46, longitude: 6}}",
             "Error while parsing ephemeris : Missing parameter for explicit ephemeris"},
            {"",
             "default_ephemeris: 'geo', ground_position: {latitude: 45, longitude: 5}, "
             "min_expected_elevation: 10, direct_to_cell: {cell_center: {latitude: 46, longitude: "
             "6}}",
             "Maximum allowed satellite distance is too large for proper Direct-To-Cell "
             "operation"},
            // A LEO seen down to the horizon: a 36 ms round trip, beyond the
            // 31 TTIs less the port's latency of 4 that an LTE cell allows.
            {"",
             "default_ephemeris: 'leo', ground_position: {latitude: 45, longitude: 5}, "
             "direct_to_cell: {cell_center: {latitude: 46, longitude: 6}}",
             "Maximum allowed satellite distance is too large for proper Direct-To-Cell "
             "operation (36 > 27 ms)\nAdapt satellite orbit and/or min_expected_elevation "
             "parameter"},
    };
    const std::string sib = dtc_sib_file();
    // A contention-resolution timer of 16 subframes is shorter than the
    // 24 ms round trip of a LEO seen from 10 degrees plus the port's latency.
    std::string short_cr;
    {
        std::string t = norvex_test::read_file(sib);
        const std::string a = "mac-ContentionResolutionTimer sf64";
        EXPECT_NE(t.find(a), std::string::npos);
        if (t.find(a) != std::string::npos)
            t.replace(t.find(a), a.size(), "mac-ContentionResolutionTimer sf16");
        short_cr = sib + ".cr";
        // The temporary stream is flushed and closed at the end of this statement, so the program
        // started later reads a complete file.
        std::ofstream(short_cr) << t;
    }
    // Kept apart from the table because it needs its own SIB file. The 28 is the k_mac of 24 for a
    // LEO seen from 10 degrees plus the port's latency of 4, and the timer of 16 falls below it.
    const Case cr_case = {"",
                          "default_ephemeris: 'leo', ground_position: {latitude: 45, longitude: "
                          "5}, min_expected_elevation: 10, direct_to_cell: {cell_center: "
                          "{latitude: 46, longitude: 6}}",
                          "Direct-To-Cell: ContentionResolutionTimer must be at least 28 "
                          "subframes\n"};
    // The random-access rules of Direct-To-Cell operation, on the shipped
    // SIB2 (52 preambles, one PRACH occasion per frame).
    const std::string shipped = std::string(NORVEX_SOURCE_DIR) + "/config/sib23.asn";
    // Both cases use the same satellite. The first stops at the PRACH occasions; the second
    // overrides the PRACH index with 0 to get past that check and reach the one on the 52
    // preambles.
    const Case shipped_cases[] = {
            {"",
             "default_ephemeris: 'leo', ground_position: {latitude: 45, longitude: 5}, "
             "min_expected_elevation: 10, direct_to_cell: {cell_center: "
             "{latitude: 46, longitude: 6}}",
             "Direct-To-Cell: PRACH configuration must be with a single occasion over 2 frames\n"},
            {"",
             "default_ephemeris: 'leo', ground_position: {latitude: 45, longitude: 5}, "
             "min_expected_elevation: 10, direct_to_cell: {cell_center: "
             "{latitude: 46, longitude: 6}}",
             "Direct-To-Cell: numberOfRA-Preambles must be 4\n", " prach_config_index: 0,"},
    };
    std::vector<std::pair<Case, std::string>> all;
    for (const Case &c : cases)
        all.push_back({c, sib});
    for (const Case &c : shipped_cases)
        all.push_back({c, shipped});
    all.push_back({cr_case, short_cr});
    for (const auto &[c, sib_file] : all) {
        char d[] = "/tmp/norvex_ntn_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        const std::string dir = d;
        std::string port = c.port;
        // Gives the default port to cases without one, except the case that expects the complaint
        // about a missing channel_dl. The two-path message also speaks of channel_dl but does not
        // contain this text, and that case brings its own port.
        if (port.empty() && strstr(c.msg, "channel_dl must") == nullptr)
            port = std::string(kPort) + ",";
        std::string keys = norvex_test::enb_min_keys;
        if (sib_file != shipped)
            keys.replace(keys.find(shipped), shipped.size(), sib_file);
        // The 11 is the length of "cell_id: 1,". The text is put back with the `ntn` object and
        // the extra keys behind it, which places them inside the first cell.
        keys.replace(keys.find("cell_id: 1,"), 11,
                     std::string("cell_id: 1, ntn: {") + c.ntn + "}," + c.extra);
        std::ofstream(dir + "/enb.cfg") << "{log_options: 'all.level=warn', log_filename: '" << dir
                                        << "/enb.log', rf_driver: {name: 'dummy'},\n"
                                        << port << keys << "}\n";
        const std::string cmd = norvex_test::program_path() + " -d " + dir + "/enb.cfg > " + dir +
                                "/out.txt 2>&1 < /dev/null";
        const int status = system(cmd.c_str());
        const std::string out = norvex_test::read_file(dir + "/out.txt");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << out;
        // A nonzero exit could also come from an unrelated failure, so the expected text has to
        // appear as well.
        EXPECT_NE(out.find(c.msg), std::string::npos) << c.msg << "\n---\n" << out;
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    unlink(sib.c_str());
    unlink(short_cr.c_str());
}

// The channel path follows the delay only when it moves by more than one
// sample (up to the simulator's largest delay); below the operating
// elevation the path is muted and the warning time kept for 10 s.
TEST_F(NtnCellTest, PathDelayRuleAndShutdown)
{
    build(std::string(kPort) +
          ", cell_list: [{cell_id: 1, dl_earfcn: 300, ntn: {default_ephemeris: 'leo',"
          " ground_position: {latitude: 45, longitude: 5, altitude: 0}, n_ta_common: 100,"
          " min_expected_elevation: 10, direct_to_cell: {cell_center: {latitude: 46, longitude: "
          "6}}}}]");
    CellCommon *cm = cell();
    NtnCell *n = cm->ntn;
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->explicit_ta, 1);
    // 100 us in units of 1/30.72 us is 3072.
    EXPECT_EQ(n->ta_common, (int)rint(100 * 30.72));
    RfPort &port = enb->rf_ports[0];
    ChanPath *path = port.chan.model_paths;
    ASSERT_NE(path, nullptr);
    // The configuration's path: the Direct-To-Cell delay, up to the limit.
    EXPECT_EQ(path->delay,
              std::min(port.chan.max_delay, (int)(n->dc_delay * 1e-6 * port.sample_rate)));
    const double rate = port.sample_rate;
    double p[3], v[3];
    ntn_sat_state_at(p, v, n, ntn_time_in_frames(cm, 0), 0);
    // Below the operating elevation: no Direct-To-Cell delay, the path muted.
    n->dc_delay = 0;
    // 2000 frames are 20 s, beyond the 10 s between warnings, so the next update has to warn and
    // store a new time.
    n->dtc_last_warning = ntn_time_in_frames(cm, 0) - 2000;
    const int want = (int)rint(n->ta_common / 30.72 * 1e-6 * rate);
    ASSERT_LT(want, port.chan.max_delay);
    // Exactly one sample off, the largest difference that must not move the path.
    path->delay = want + 1;
    enb_ntn_channel_dl_and_log_update(cm, n, p, v);
    EXPECT_EQ(path->delay, want + 1); // one sample: kept
    // The gain changes together with the delay: a path left in place keeps its gain of 1 even
    // though the Direct-To-Cell delay is 0.
    EXPECT_FLOAT_EQ(path->gain, 1.0f);
    const int64_t warned = n->dtc_last_warning;
    // The frame counter may advance between the update and this read, hence the allowance of one
    // frame.
    EXPECT_GE(warned, ntn_time_in_frames(cm, 0) - 1);
    path->delay = want - 2;
    enb_ntn_channel_dl_and_log_update(cm, n, p, v);
    EXPECT_EQ(path->delay, want); // two samples: moved, and muted
    EXPECT_LT(path->gain, 1e-19f);
    // The second update follows at once, well inside the 10 s, so the stored time must not change.
    EXPECT_EQ(n->dtc_last_warning, warned); // once per 10 s
}

// PRACH receptions feed the uplink frequency tracker while it accumulates;
// its result then takes part in the uplink correction of the next update.
TEST_F(NtnCellTest, PrachFrequencyTracking)
{
    build(std::string(kPort) +
          ", cell_list: [{cell_id: 1, dl_earfcn: 300, ntn: {default_ephemeris: 'leo',"
          " ground_position: {latitude: 45, longitude: 5, altitude: 0},"
          " large_freq_shift: {prach_range_sc: 100, prach_n_acc: 3, ta_tolerance: 5},"
          " min_expected_elevation: 10, direct_to_cell: {cell_center: {latitude: 46, longitude: "
          "6}}}}]");
    CellCommon *cm = cell();
    NtnCell *n = cm->ntn;
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->lfs_enabled, 1);
    EXPECT_EQ(n->lfs.state, 1);
    EXPECT_EQ(n->lfs.freq_tolerance, 150.0f);
    EXPECT_EQ(lte_cell_ntn_prach(cm, 1, 0, 10, 3, 400), 0); // no offset measured
    // A return of 1 means the tracker took the reception, 0 that it did not. The timing values 10,
    // 12 and 11 lie within the tolerance of 5, and the third reception reaches prach_n_acc and
    // ends the accumulation.
    EXPECT_EQ(lte_cell_ntn_prach(cm, 21, 1, 10, 3, 400), 1);
    EXPECT_EQ(lte_cell_ntn_prach(cm, 41, 1, 12, 3, 420), 1);
    EXPECT_EQ(lte_cell_ntn_prach(cm, 61, 1, 11, 3, 900), 1);
    EXPECT_EQ(n->lfs.state, 2);
    // The result is the 400 of the first reception. The outlying 900 does not pull it up, as it
    // would a plain mean, which would be about 573.
    EXPECT_EQ(n->lfs.freq_shift, 400.0f);
    EXPECT_EQ(lte_cell_ntn_prach(cm, 81, 1, 11, 3, 900), 0); // result available: UEs again
    // Subframe 0 of the next frame: the tracker's shift leaves the correction.
    float shift;
    lte_cell_ntn_subframe(cm, 7, 0, &shift);
    // The step has consumed the result. The 400 then appears as an extra term in the uplink
    // correction checked below.
    EXPECT_EQ(n->lfs.new_result, 0);
    const int64_t t = ntn_time_in_frames(cm, 0);
    double p[3], v[3];
    ntn_sat_state_at(p, v, n, t, 0);
    const double ks = ntn_doppler_ppm(p, v, &n->cell_center);
    EXPECT_NEAR(n->ul_correction, -ks * (double)n->service_ul_freq * 1e-6 - 400, 20);
}

// The console's NTN view of a Direct-To-Cell cell and of a terrestrial one.
TEST_F(NtnCellTest, ConsoleView)
{
    build(std::string(kPort) +
          ", cell_list: [{cell_id: 1, dl_earfcn: 300, ntn: {default_ephemeris: 'leo',"
          " ground_position: {latitude: 45, longitude: 5, altitude: 0},"
          " min_expected_elevation: 10, direct_to_cell: {cell_center: {latitude: 46, longitude: "
          "6}}}},"
          " {cell_id: 2, dl_earfcn: 300}]");
    std::string out;
    MonCtx *mon = mon_create(nullptr, 0, "", nullptr);
    ASSERT_NE(mon, nullptr);
    // The hook must be a plain function pointer, so the lambda captures nothing and reaches the
    // output string through the opaque argument.
    mon_set_output_hook(
            mon,
            [](void *o, const char *format, va_list ap) {
                char buf[1024];
                vsnprintf(buf, sizeof(buf), format, ap);
                *static_cast<std::string *>(o) += buf;
            },
            &out);
    cell_print_ntn(cell(0), mon);
    // The bar separates the two views, so that the last check can tie "N/A" to the start of the
    // terrestrial cell's output.
    mon_printf(mon, "|");
    cell_print_ntn(cell(1), mon);
    mon_destroy(mon);
    // Orbit, azimuth, elevation (near the zenith), range, round trip, no
    // simulated UE, no tracker, Direct-To-Cell delay, DL and UL carriers.
    char orb[8], cs[4];
    double az, el, rtt, lfs, dtc, dl, dld, ul, uld;
    int range;
    // sscanf stops at the first field that does not match, so a count of 12 proves the whole
    // layout. The width of 3 keeps both strings, with their terminators, inside their arrays.
    ASSERT_EQ(sscanf(out.c_str(), "  %3s %lf %lf %d %lf  %3s %lf %lf %lf %lf %lf %lf", orb, &az,
                     &el, &range, &rtt, cs, &lfs, &dtc, &dl, &dld, &ul, &uld),
              12)
            << out;
    EXPECT_STREQ(orb, "LEO");
    EXPECT_GT(el, 80);
    EXPECT_NEAR(range, 555, 20); // 550 km at the zenith, moving
    // Kilometres divided by 299.792458 give milliseconds, about 3.7 for 555 km. The range is
    // printed in whole kilometres, which shifts this by less than 0.01 ms.
    EXPECT_NEAR(rtt, 2 * range / 299.792458, 0.05);
    EXPECT_STREQ(cs, "N");
    EXPECT_EQ(lfs, 0);
    EXPECT_NEAR(dtc, cell(0)->ntn->dc_delay / 1000, 0.1);
    EXPECT_NEAR(dl, 2.14, 0.05); // GHz, one decimal
    // 1.95 with one decimal prints as 1.9 or 2.0, both 0.05 away. The extra 0.001 absorbs the
    // floating-point error of that difference.
    EXPECT_NEAR(ul, 1.95, 0.051);
    EXPECT_NE(out.find("|  N/A"), std::string::npos) << out;
}
