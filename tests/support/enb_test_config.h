// The least base station a configuration file must describe for the program
// to start: a GTP-U address (any free port, socket buffers any system
// allows), one MME, one LTE cell (with its system information: the shipped
// SIB2/SIB3 file, and a QCI 9 bearer) and the gains of its RF port (band 7, 10 MHz: the dummy driver runs it at 15.36 MHz), with its
// associations on the user-space SCTP stack (any free UDP port), since the
// test machines have no kernel SCTP. Written on one line so
// that it can be appended to a test configuration without moving the lines
// before it.
#pragma once

/// The physical-layer and MAC keys every LTE cell must have (FDD), as
/// members of a cell object, a trailing comma included: PHICH, PUSCH
/// offsets, common-channel coding, control symbols, SR period, automatic
/// PRACH offset and an SRS bandwidth configuration that fit every
/// bandwidth, the inactivity timer, the initial CQI, a forced CQI (no CQI
/// reporting is configured) and the HARQ limits of `mac_config`.
#define NORVEX_TEST_CELL_PHY_KEYS                                                                  \
    " phich_duration: 'normal', phich_resource: '1', pusch_dedicated: {beta_offset_ack_index: 9,"  \
    " beta_offset_ri_index: 6, beta_offset_cqi_index: 6}, pusch_msg3_mcs: 0, si_coderate: 0.2,"    \
    " si_pdcch_format: 2, n_symb_cch: 0, sr_period: 20, prach_freq_offset: -1,"                   \
    " srs_dedicated: {srs_period: 80, srs_bandwidth: 1, srs_hopping_bandwidth: 0,"                \
    " srs_bandwidth_config: 7}, inactivity_timer: 10000, initial_cqi: 3, forced_cqi: 15,"         \
    " mac_config: {ul_max_harq_tx: 5, dl_max_harq_tx: 5},"

/// The system-information and bearer keys every LTE cell must have, as
/// members of a cell object (or of `cell_default`), a trailing comma
/// included: the shipped SIB2/SIB3 file and a QCI 9 bearer template (and
/// the physical-layer keys above).
#define NORVEX_TEST_CELL_SI_KEYS                                                                   \
    NORVEX_TEST_CELL_PHY_KEYS                                                                      \
    " si_window_length: 40, si_value_tag: 0, intra_freq_reselection: true, q_rx_lev_min: -70,"    \
    " sib_sched_list: [{filename: '" NORVEX_SOURCE_DIR "/config/sib23.asn', si_periodicity: 16}],"  \
    " drb_config: [{qci: 9, rlc_config: {ul_am: {t_PollRetransmit: 80, pollPDU: 64,"              \
    " pollByte: 125, maxRetxThreshold: 32}, dl_am: {t_Reordering: 80, t_StatusProhibit: 60}},"     \
    " pdcp_config: {discardTimer: 0, statusReportRequired: true}, logical_channel_config:"         \
    " {priority: 11, prioritisedBitRate: 8, bucketSizeDuration: 300, logicalChannelGroup: 3}}],"

namespace norvex_test
{

/// Members of the root object (a trailing comma included).
inline constexpr const char *enb_min_keys =
        " gtp_addr: '127.0.1.1:0', gtp_socket_size: 65536, enb_id: 0x1A2D0, mme_list: [{mme_addr: '127.0.1.100'}],"
        " cell_list: [{cell_id: 1, dl_earfcn: 3350, n_id_cell: 1, tac: 1,"
        " root_sequence_index: 204, n_antenna_dl: 1, n_rb_dl: 50, cyclic_prefix: 'normal',"
        " plmn_list: ['00101'], cipher_algo_pref: [], integ_algo_pref: [2, 1],"
        " pdsch_dedicated: {}," NORVEX_TEST_CELL_SI_KEYS "}], tx_gain: 90, rx_gain: 60,"
        " sctp_usrsctp: {udp_port: 0},";

/// The summary line the program prints for that cell's RF port.
inline constexpr const char *enb_min_rf_line = "RF0: sample_rate=15.360 MHz dl_freq=2680.000 MHz "
                                               "ul_freq=2560.000 MHz (band 7) dl_ant=1 ul_ant=1\n";

} // namespace norvex_test
