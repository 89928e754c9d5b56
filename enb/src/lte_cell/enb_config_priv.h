// Helpers shared by the base-station configuration sources.
#pragma once

#include "enb/lte_cell/enb_config.h"

/// Largest `cell_id` of an eNB type.
int enb_max_cell_id(int enb_type);
/// Bit count of `enb_id` for an eNB type.
int enb_id_bits(int enb_type);
/// Reads one `cell_list` entry into @p c (zeroed by the caller).
void lte_cell_parse_descriptor(LteCellConfig *c, const EnbConfig *cfg, JSONValue *obj);
/// Reads the RF ports once every cell is known.
void enb_parse_rf_ports(EnbConfig *cfg);
/// Default wake-up-signal settings: no wake-up signal.
void wus_config_default(WusConfig *w);
