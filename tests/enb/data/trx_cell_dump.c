/* A radio driver built as C from the plug-in interface header alone: it
 * writes the cell descriptions it receives to the file named by
 * TRX_CELL_DUMP (the count as a 32-bit integer, then the records as they
 * are in memory) and names a few kind-dependent fields to show that they
 * compile as C. */
#include "radio/driver/trx_driver.h"

#include <stdio.h>
#include <stdlib.h>

static void
dump_set_cell_info(TrxDriverState *s, const TrxCellInfo *cells, int32_t count)
{
    const char *path = getenv("TRX_CELL_DUMP");
    FILE *f;
    int32_t i, tdd = 0;
    (void)s;
    if (!path)
        return;
    f = fopen(path, "wb");
    if (!f)
        return;
    fwrite(&count, sizeof(count), 1, f);
    if (count > 0)
        fwrite(cells, sizeof(TrxCellInfo), (size_t)count, f);
    for (i = 0; i < count; i++)
        if (cells[i].kind == TRX_CELL_LTE_TDD)
            tdd += cells[i].u.lte.uldl_config * 16 + cells[i].u.lte.sp_config;
        else if (cells[i].kind == TRX_CELL_NR_FDD || cells[i].kind == TRX_CELL_NR_TDD)
            tdd += cells[i].u.nr.band + cells[i].u.nr.dl_mu;
    /* The sum of the TDD words of the LTE TDD cells, after the records. */
    fwrite(&tdd, sizeof(tdd), 1, f);
    fclose(f);
}

TRX_DRIVER_EXPORT int
trx_driver_init(TrxDriverState *s)
{
    s->trx_set_cell_info_func = dump_set_cell_info;
    return 0;
}
