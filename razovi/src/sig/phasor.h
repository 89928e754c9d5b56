/// Start phasors of the frequency shifter, shared by the vector kernel and
/// its scalar reference so that both start from the same bits.
#pragma once

#include <math.h>

namespace rzv_sig
{

struct Phasors {
    float ph[8];        ///< e^(i (phase0 + k step)), k = 0 .. 3, as (cos, sin)
    float adv_c, adv_s; ///< e^(i 4 step)
};

/// Complex product (re cos - im sin, re sin + im cos).
inline void
rot(float re, float im, float c, float s, float *out)
{
    out[0] = re * c - im * s;
    out[1] = re * s + im * c;
}

inline Phasors
phasors_start(float phase_step, float phase0)
{
    Phasors p;
    float ss, cs, s0, c0;
    sincosf(phase_step, &ss, &cs);
    sincosf(phase0, &s0, &c0);
    p.ph[0] = c0;
    p.ph[1] = s0;
    rot(c0, s0, cs, ss, p.ph + 2); // angle sum
    float c2 = cs * cs - ss * ss, s2 = 2.0f * ss * cs;
    rot(p.ph[0], p.ph[1], c2, s2, p.ph + 4);
    rot(p.ph[2], p.ph[3], c2, s2, p.ph + 6);
    p.adv_c = c2 * c2 - s2 * s2;
    p.adv_s = 2.0f * s2 * c2;
    return p;
}

} // namespace rzv_sig
