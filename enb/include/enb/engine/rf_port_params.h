/// Radio parameters of the RF ports: the cells of each port, its centre
/// frequencies and bandwidths, sample rate, sub-bands, up/down-converter,
/// gains, TX power offset and NUMA nodes, handed to the radio driver in the
/// TRX parameter block. Failures print their message on standard error and
/// end the program (status 1, or 10 for a bad configuration value).
#pragma once

#include "enb/lte_cell/enb_config.h"
#include "radio/driver/trx_driver.h"
#include "radio/trx.h"
#include "radio/udc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Cell kinds of RfPortCell.
enum {
    RF_CELL_LTE = 0,
    RF_CELL_NBIOT = 1,
    RF_CELL_NR = 2,
};

/// One cell of a port.
typedef struct RfPortCell {
    int32_t kind;  ///< RF_CELL_*
    int32_t index; ///< within its kind's list
    int64_t dl_freq;
    int64_t ul_freq;
} RfPortCell;

/// Working values of one port.
typedef struct RfPortWork {
    int32_t band_is_nr;
    int32_t band;
    int64_t dl_freq; ///< centre, Hz
    int64_t ul_freq;
    int32_t cell_count;
    RfPortCell *cells; ///< owned
    int32_t dl_bw;     ///< Hz
    int32_t ul_bw;
    int32_t max_bw;
    int32_t sample_rate;    ///< Hz
    int32_t rate_mult;      ///< sample rate / 1.92 MHz; 0 while unknown
    int32_t rf_sample_rate; ///< Hz at the radio
    UdcConverter *udc;      ///< the port's converter, or null
    UdcPort *udc_port;
    int64_t subband_offset[4]; ///< Hz
    int32_t n_dl_ant;
    int32_t n_ul_ant;
} RfPortWork;

/// What the driver setup makes and the driver keeps.
typedef struct EnbRfSetup {
    int32_t port_count;
    RfPortWork *ports; ///< owned
    int32_t udc_count;
    UdcConverter *udcs;    ///< owned
    TrxStartParams params; ///< the TRX parameter block (trx_params_free)
} EnbRfSetup;

/// Cells per port, centre frequencies, bandwidths, then the cells' offsets.
void enb_rf_ports_place(EnbRfSetup *s, EnbConfig *cfg);
/// The TRX parameter block for every port's antennas (split 7.2 checked).
void enb_rf_ports_params_init(EnbRfSetup *s, EnbConfig *cfg);
/// The gains into the block (`tx_power` or `tx_gain`, then `rx_gain`, one
/// number per channel or one for all), unless in split 7.2.
void enb_rf_ports_read_gains(EnbRfSetup *s, EnbConfig *cfg);
/// Converters, RF frequencies, sample rates, sub-bands, the "RF%d:" summary
/// lines on standard output, trx_set_params(), TX power offsets and NUMA
/// nodes. In a dry run no converter control process is started.
void enb_rf_ports_radio_setup(EnbRfSetup *s, EnbConfig *cfg, TrxDriverState *trx, int dry_run);
/// Frees the working records and the converters (not the parameter block).
void enb_rf_ports_work_free(EnbRfSetup *s);

/// The smallest multiple of at least @p mult, divisible by 2^@p align_exp,
/// with no prime factor other than 2, 3 and 5.
int rf_align_rate_mult(int mult, int align_exp);
/// The default multiple of a sample rate: rate / 1.92 MHz rounded half away
/// from zero, lowered until it has no prime factor other than 2, 3 and 5.
int rf_default_rate_mult(int sample_rate);
/// MHz to Hz, rounded half away from zero.
int64_t rf_mhz_to_hz(double mhz);

#ifdef __cplusplus
}
#endif
