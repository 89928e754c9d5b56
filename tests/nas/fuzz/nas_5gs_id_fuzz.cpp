// libFuzzer driver over the 5GS mobile identity decoder and the NAS
// unprotection of both sides. Built with clang and -DNORVEX_FUZZ=ON:
//   build-fuzz/bin/nas_5gs_id_fuzz -max_total_time=60
#include "common/asn1.h"
#include "nas/nas_5gs_id.h"
#include "nas/nas_sec.h"

#include <stdint.h>
#include <stdlib.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint8_t key[32] = {1, 2, 3};
    static NasSecCtx *sides[2] = {};
    if (!sides[0]) {
        for (int r = 0; r < 2; r++) {
            sides[r] = nas_sec_ctx_new(r, 0, 0, nullptr);
            nas_sec_ctx_set_keys(sides[r], 2, 2, key, 1, 1, r);
        }
    }
    Nas5gsMobileId id;
    if (nas_5gs_mobile_id_decode(&id, data, (int)size) == 0) {
        ASN1OctetString o = {};
        nas_5gs_mobile_id_encode(&o, &id);
        asn1_free(o.buf);
        nas_5gs_mobile_id_free(&id);
    }
    for (NasSecCtx *c : sides) {
        uint8_t *out = nullptr;
        int mac_ok, ciphered;
        if (nas_sec_unprotect(c, &out, data, (int)size, &mac_ok, &ciphered) >= 0)
            asn1_free(out);
    }
    return 0;
}
