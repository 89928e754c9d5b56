// Remote-API messages of the non-terrestrial cells.
#pragma once

#include "common/json.h"
#include "common/lte_util.h"

#include <stdint.h>

typedef struct ComRequest ComRequest;
typedef struct CellCommon CellCommon;

/// What a site (ground station, simulated UE, cell centre) sees of the
/// satellite.
typedef struct NtnSiteReport {
    LteGeoPosition position;
    double distance;   ///< m
    double elevation;  ///< degrees
    double azimuth;    ///< degrees
    double dl_doppler; ///< Hz
    double ul_doppler; ///< Hz
    int64_t dl_freq;
    int64_t ul_freq;
} NtnSiteReport;

/// The cell named by the request's `cell_id`, or null with the reply's
/// error set.
CellCommon *ntn_find_cell(ComRequest *req);
void ntn_site_report(NtnSiteReport *r, const double pos[3], const double vel[3],
                     const LteGeoPosition *site, int64_t dl_freq, int64_t ul_freq);
/// The report as an object; @p dl_key and @p ul_key name the frequencies.
JSONValue *ntn_site_report_json(const NtnSiteReport *r, const char *dl_key, const char *ul_key);

/// "ntn_stats".
void ntn_com_stats(ComRequest *req, int type);
/// "ntn_satellite_update".
void ntn_com_satellite_update(ComRequest *req, int type);
/// "!ntn_sv_file_update".
void ntn_com_sv_file_update(ComRequest *req, int type);
