#include "dsp/dsp_gain_factor.h"

float aecGainFactor(float v) { return aecGainFactorInline(v); }
