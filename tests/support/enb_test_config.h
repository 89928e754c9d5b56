// The least base station a configuration file must describe for the program
// to start: a GTP-U address (any free port), one MME, one LTE cell and the gains of its RF
// port (band 7, 10 MHz: the dummy driver runs it at 15.36 MHz), with its
// associations on the user-space SCTP stack (any free UDP port), since the
// test machines have no kernel SCTP. Written on one line so
// that it can be appended to a test configuration without moving the lines
// before it.
#pragma once

namespace norvex_test
{

/// Members of the root object (a trailing comma included).
inline constexpr const char *enb_min_keys =
        " gtp_addr: '127.0.1.1:0', enb_id: 0x1A2D0, mme_list: [{mme_addr: '127.0.1.100'}],"
        " cell_list: [{cell_id: 1, dl_earfcn: 3350, n_id_cell: 1, tac: 1,"
        " root_sequence_index: 204, n_antenna_dl: 1, n_rb_dl: 50, cyclic_prefix: 'normal',"
        " plmn_list: ['00101'], cipher_algo_pref: [], integ_algo_pref: [2, 1],"
        " pdsch_dedicated: {}}], tx_gain: 90, rx_gain: 60,"
        " sctp_usrsctp: {udp_port: 0},";

/// The summary line the program prints for that cell's RF port.
inline constexpr const char *enb_min_rf_line = "RF0: sample_rate=15.360 MHz dl_freq=2680.000 MHz "
                                               "ul_freq=2560.000 MHz (band 7) dl_ant=1 ul_ant=1\n";

} // namespace norvex_test
