// The configuration report's JSON builders: the cell head, the PLMN and
// neighbour members, the RF port's channel-simulator paths (gain through
// the fast log2, delays in ns, shifts in Hz), and the members a report
// carries for each kind of base station.
#include "common/json_write.h"
#include "enb/engine/enb_config_get.h"
#include "enb/lte_cell/rf_port.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string>

namespace
{

std::string
text(JSONValue *v)
{
    char *t = json_to_string(v, nullptr);
    std::string s = t ? t : "";
    tvk_free(t);
    return s;
}

TEST(ConfigGetJson, CellHeadPlmnAndNeighbours)
{
    JSONValue *parent = json_new_object();
    char label[] = "roof";
    CellRfInfo rf = {7, 2, 1, 2, 1, -3.5f, 1, 1, label, 256, 64};
    JSONValue *o = json_cell_rf_info(parent, &rf);
    EXPECT_EQ(text(parent), "{\"7\":{\"n_antenna_dl\":2,\"n_antenna_ul\":1,\"n_layer_dl\":2,"
                            "\"n_layer_ul\":1,\"gain\":-3.5,\"ul_disabled\":true,\"rf_port\":1,"
                            "\"dl_qam\":256,\"ul_qam\":64,\"label\":\"roof\"}}");
    CellPlmnItem items[2] = {{{0x00, 0x10, 0x1f}, 0}, {{0x12, 0x34, 0x56}, 1}};
    CellPlmnSnapshot plmns = {0x1234, 2, items, 0};
    json_add_plmn_list(o, &plmns, 0);
    NcellSnapshot n[2] = {};
    n[0].rat = NCELL_SNAPSHOT_EUTRA;
    n[0].arfcn = 3350;
    n[0].pci = 5;
    memcpy(n[0].plmn, "\x00\x10\x1f", 3);
    n[0].cell_identity = 0x1A2D105;
    n[0].handover_target = 1;
    n[0].emergency_fallback_target = 1;
    n[1].rat = NCELL_SNAPSHOT_NR;
    n[1].arfcn = 632628;
    n[1].pci = 500;
    memcpy(n[1].plmn, "\x00\x10\x1f", 3);
    n[1].cell_identity = 0xFFFFFFFFFull;
    n[1].cell_redirect_target = 1;
    json_ncell_list(o, 2, n);
    const std::string s = text(o);
    // PLMN 00101 (filler F after a two-digit MNC) and 123 456.
    EXPECT_NE(s.find("\"tac\":4660,\"plmn_list\":[{\"plmn\":\"00101\",\"reserved\":false},"
                     "{\"plmn\":\"123456\",\"reserved\":true}]"),
              std::string::npos)
            << s;
    EXPECT_NE(s.find("{\"rat\":\"eutra\",\"dl_earfcn\":3350,\"n_id_cell\":5,\"ecgi\":{\"plmn\":"
                     "\"00101\",\"eci\":27447557},\"handover_target\":true,"
                     "\"cell_redirect_target\":false,\"eps_fallback_target\":false,"
                     "\"emergency_fallback_target\":true}"),
              std::string::npos)
            << s;
    EXPECT_NE(s.find("{\"rat\":\"nr\",\"ssb_nr_arfcn\":632628,\"n_id_nrcell\":500,\"ncgi\":{"
                     "\"plmn\":\"00101\",\"nci\":68719476735},\"handover_target\":false,"
                     "\"cell_redirect_target\":true}"),
              std::string::npos)
            << s;
    JSONValue *empty = json_new_object();
    json_ncell_list(empty, 0, nullptr);
    EXPECT_EQ(text(empty), "{\"ncell_list\":[]}");
    json_free(empty);
    json_free(parent);
}

// A report of hand-made snapshots: RF ports with and without a simulator,
// and a base station with neither eNB nor gNB part.
TEST(ConfigGetJson, RfPortsAndParts)
{
    auto *s = static_cast<ConfigGetSnapshot *>(tvk_mallocz(sizeof(ConfigGetSnapshot)));
    s->tai_ms = 1700000000123;
    s->port_count = 2;
    s->ports = static_cast<ConfigGetRfPort *>(tvk_mallocz(2 * sizeof(ConfigGetRfPort)));
    s->ports[0].sample_rate = 23040000;
    s->ports[0].ul_freq_shift = -12.5;
    ConfigGetRfPort *p = &s->ports[1];
    p->sample_rate = 30720000;
    p->chan_sim = 1;
    p->noise_count = 2;
    p->noise_level[0] = -20.04;
    p->noise_level[1] = -7.26;
    p->freq_shift = 100.0 / 30720000;
    p->path_count = 3;
    p->paths = static_cast<ChanPath *>(tvk_mallocz(3 * sizeof(ChanPath)));
    const float gains[3] = {1.0f, 0.5f, 0.1f};
    for (int i = 0; i < 3; i++) {
        p->paths[i].type = i;
        p->paths[i].delay = 3 * i;
        p->paths[i].gain = gains[i];
    }
    p->paths[0].freq_shift = 50.0f / 30720000;
    p->paths[1].doppler = 5.0f / 30720000;
    p->paths[2].doppler = 70.0f / 30720000;
    JSONValue *reply = json_new_object();
    config_get_snapshot_to_json(s, reply);
    JSONValue *ports = json_object_get(reply, "rf_ports");
    ASSERT_EQ(json_array_length(ports), 2);
    EXPECT_EQ(text(json_array_get(ports, 0)), "{\"sample_rate\":23040000,\"ul_freq_shift\":-12.5}");
    JSONValue *ch = json_object_get(json_array_get(ports, 1), "channel_dl");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(text(json_object_get(ch, "noise_level")), "[-20,-7.3]");
    JSONValue *paths = json_object_get(ch, "paths");
    ASSERT_EQ(json_array_length(paths), 3);
    static const char *kinds[3] = {"constant", "rayleigh", "rayleigh_gauss"};
    for (int i = 0; i < 3; i++) {
        JSONValue *q = json_array_get(paths, i);
        EXPECT_STREQ(json_get_string(json_object_get(q, "type")), kinds[i]);
        double v = 0;
        json_get_double_value(json_object_get(q, "delay"), &v);
        EXPECT_NEAR(v, 1e9 / 30720000 * 3 * i, 1e-6);
        // The fast logarithm stays within 0.05 dB of 20 log10.
        json_get_double_value(json_object_get(q, "gain"), &v);
        EXPECT_NEAR(v, 20 * log10(gains[i]), 0.051) << i;
    }
    double f = 0;
    json_get_double_value(json_object_get(json_array_get(paths, 0), "freq_shift"), &f);
    EXPECT_NEAR(f, 50, 1e-3);
    json_get_double_value(json_object_get(json_array_get(paths, 2), "freq_doppler"), &f);
    EXPECT_NEAR(f, 70, 1e-3);
    json_get_double_value(json_object_get(ch, "freq_shift"), &f);
    EXPECT_NEAR(f, 100, 1e-6);
    double tai = 0;
    json_get_double_value(json_object_get(reply, "tai"), &tai);
    EXPECT_NEAR(tai, 1700000000.123, 1e-3);
    // Neither part: no identities, no cell members.
    EXPECT_EQ(json_object_get(reply, "global_enb_id"), nullptr);
    EXPECT_EQ(json_object_get(reply, "global_gnb_id"), nullptr);
    EXPECT_EQ(json_object_get(reply, "cells"), nullptr);
    EXPECT_EQ(json_object_get(reply, "nb_cells"), nullptr);
    json_free(reply);

    // Only a gNB part: "global_gnb_id" without "global_enb_id" or "cells".
    s->has_gnb = 1;
    s->gnb_id_bits = 22;
    s->gnb_id = 0x12345;
    memcpy(s->gnb_plmn, "\x00\xf1\x10", 3);
    s->nr_count = 1;
    reply = json_new_object();
    config_get_snapshot_to_json(s, reply);
    EXPECT_NE(json_object_get(reply, "global_gnb_id"), nullptr);
    EXPECT_EQ(json_object_get(reply, "global_enb_id"), nullptr);
    EXPECT_EQ(json_object_get(reply, "cells"), nullptr);
    json_free(reply);
    config_get_snapshot_free(s);
}

} // namespace

namespace
{

// The receive stream's correction of an uplink frequency shift: -2 pi f / fs
// radians per sample, fs = 1.92 MHz x the port's rate multiple.
TEST(ConfigSetUlShift, RadiansPerSample)
{
    RfPort port{};
    port.rate_mult = 8; // 15.36 MHz
    for (double f : {0.0, 250.5, -1000.0, 7500.0})
        EXPECT_NEAR(rf_port_ul_freq_step(&port, f), -2 * M_PI * f / 15.36e6, 1e-9) << f;
    port.rate_mult = 1;
    EXPECT_NEAR(rf_port_ul_freq_step(&port, 100), -2 * M_PI * 100 / 1.92e6, 1e-9);
}

} // namespace
