/// Recording the radio interface in pcap format (MAC-LTE framing, link type
/// 147): started from the configuration's `pcap` object or the console
/// command "pcap", stopped by "pcap_stop" or by the stop timer of "-d".
/// Main thread only.
#pragma once

#include "api/mon.h"
#include "enb/lte_cell/enb_ctx.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ENB_PCAP_DEFAULT_DATA_LEN = 65536,
};

#define ENB_PCAP_DEFAULT_FILE "/tmp/enb.pcap"

/// Options of a recording.
typedef struct EnbPcapOptions {
    const char *filename;
    int32_t max_data_len; ///< bytes of each PDU kept
    uint8_t bcch;         ///< "-b": SI-RNTI PDUs too
    uint8_t use_pipe;     ///< "-p": write to a named pipe
} EnbPcapOptions;

/// Opens the writer. Fails (-1) while a recording runs; a failure to open
/// prints "Could not open pcap output '%s'\n" on standard error. With
/// `use_pipe`, an existing file that is not a named pipe is never removed:
/// the recording is refused. @return 0 or -1.
int enb_pcap_start(EnbCtx *enb, const EnbPcapOptions *opt);
/// Closes the writer when recording, then prints "Pcap recording stopped\n"
/// on the console.
void enb_pcap_stop(EnbCtx *enb);
/// Stops a recording without a message (shut-down).
void enb_pcap_close(EnbCtx *enb);

/// Console "pcap [-w file] [-b] [-p] [-l data_len] [-d ms]".
int pcap_cmd(MonCtx *mon, int argc, char **argv);
/// Console "pcap_stop".
int pcap_stop_cmd(MonCtx *mon, int argc, char **argv);

#ifdef __cplusplus
}
#endif
