// Residual-echo suppressor: reference-power prediction of the residual echo, coherence-gated
// tracking and an overdriven power-subtraction gain.
#include "aec/aec_res.h"

#include <math.h>
#include <string.h>

#include "dsp/dsp_subnormal.h"

// Regularisation of the power-domain step, (full scale 1.0)^4 per bin: far below the square of
// a -60 dBFS reference's bin power, so it only keeps a silent history from dividing by zero.
static const float kDelta = 1e-12f;

// Background power of the error by minimum tracking (after Martin, "Noise power spectral density
// estimation based on optimal smoothing and minimum statistics", IEEE TSAP 2001, reduced to a
// tracker that follows a fall of the smoothed power at once and rises at most kNoiseRiseDb per
// second, so that echo and speech bursts of a few seconds lift it little): Pe = a Pe + (1 - a)|E|^2
// with a time constant of kNoiseTau, N = Pe < N ? Pe : N r. The minimum of a smoothed periodogram
// lies below its mean; kNoiseBias restores the mean (the host measures the comfort noise of
// resComfort 1 within 1-2 dB of the background outside the gated frames).
static const float kNoiseTau = 0.04f;     // s
static const float kNoiseRiseDb = 4.0f;   // dB per second
static const float kNoiseBias = 2.0f;     // mean over tracked minimum, power
static const float kNoiseMin = 1e-15f;    // lowest estimate (-150 dB): keeps N r above zero

// Per-frame and per-bin generators: the frame's seed by xorshift32 (Marsaglia, "Xorshift RNGs",
// J. Stat. Softw. 2003), so consecutive frames start unrelated sequences, and the bins by a
// 32-bit linear congruential generator (Numerical Recipes' constants).
static uint32_t xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}
static const uint32_t kSeed = 0x9E3779B9u;

// Lowest envelope of the near-end guard (-80 dB): keeps q r above zero.
static const float kQMin = 1e-8f;
// Rise of the slower envelope of resRearm, dB per second: a tenth of the guard's resJumpRise at
// the default archive's 3 dB/s, so that it keeps the filter's best attenuation of the last
// seconds while the guard's envelope follows a path change.
static const float kRearmRiseDb = 0.3f;

// Short-time mean the calibration's regression removes from |E|^2 and Rhat (resCalFar): its
// deviations keep the syllabic modulation of the echo (4-8 Hz), which the residual follows.
static const float kCalMeanTau = 0.1f;  // s
// Variance of Rhat below which a bin's calibration is still unknown (factor 1 then).
static const float kCalVarMin = 1e-30f;

// resTaps, else taps; at least one frame, so that the ring has a slot even at taps 0.
static uint32_t historyLen(const aec_cfg *cfg) {
  const uint32_t L = cfg->resTaps != 0 ? cfg->resTaps : cfg->taps;
  return L != 0 ? L : 1;
}

uint32_t AEC_RES_LocMemSizeGet(const aec_cfg *cfg) {
  const uint32_t K = cfg->bins, L = historyLen(cfg);
  // record; P and G (L x K); Sdd, Syy, Rhat, n2, g, C, Pe, N (K); Sdy (K complex); with
  // resCalFar mV, mR, Cvr, Crr (K)
  const uint32_t cal = cfg->resCalFar > 0.0f ? 4u * mem_align8(4u * K) : 0u;
  return mem_align8(sizeof(aec_res)) + 2u * mem_align8(4u * L * K) + 8u * mem_align8(4u * K) + mem_align8(8u * K) + cal;
}

aec_res *AEC_RES_New(const aec_cfg *cfg, const aec_rmatrix *rm, aec_mem_locator *loc) {
  if (cfg == nullptr || rm == nullptr || loc == nullptr) return nullptr;
  const uint32_t K = cfg->bins, L = historyLen(cfg);
  aec_res *r = static_cast<aec_res *>(aec_memLocatorGet(loc, sizeof(aec_res), 1));
  if (r == nullptr) return nullptr;
  memset(r, 0, sizeof *r);
  r->cfg = cfg;
  r->rm = rm;
  r->L = static_cast<uint16_t>(L);
  float **bufs[] = {&r->P, &r->G, &r->Sdd, &r->Syy, &r->Rhat, &r->n2, &r->g, &r->C, &r->Pe, &r->N, &r->Sdy};
  const uint32_t sizes[] = {4u * L * K, 4u * L * K, 4u * K, 4u * K, 4u * K, 4u * K, 4u * K, 4u * K, 4u * K, 4u * K, 8u * K};
  for (int i = 0; i < 11; i++) {
    *bufs[i] = static_cast<float *>(aec_memLocatorGet(loc, sizes[i], 1));
    if (*bufs[i] == nullptr) return nullptr;
  }
  float **cal[] = {&r->mV, &r->mR, &r->Cvr, &r->Crr};
  for (int i = 0; i < 4 && cfg->resCalFar > 0.0f; i++) {
    *cal[i] = static_cast<float *>(aec_memLocatorGet(loc, 4u * K, 1));
    if (*cal[i] == nullptr) return nullptr;
  }
  const float frameSec = static_cast<float>(cfg->frameShift) / static_cast<float>(cfg->fs != 0 ? cfg->fs : 1);
  r->noiseRise = powf(10.0f, 0.1f * kNoiseRiseDb * frameSec);
  r->calMean = expf(-static_cast<float>(cfg->frameShift) / (static_cast<float>(cfg->fs) * kCalMeanTau));
  // Overlap-add of spectra unrelated from frame to frame: a frame of noise of bin power q comes
  // out at q / N per sample under the synthesis window's halves, whose squares add to 1 (the
  // post-filter reconstructs through the window w twice), while a signal analysed through w shows
  // bin power sum_n w[n]^2 / N of its per-sample power: the comfort noise takes N / sum w^2 more
  // (2 for a square-root Hann window, 3 dB).
  double w2 = 0;
  for (uint32_t n = 0; cfg->window != nullptr && n < cfg->fftSize; n++) w2 += static_cast<double>(cfg->window[n]) * cfg->window[n];
  r->olaGain = w2 > 0 ? static_cast<float>(cfg->fftSize / w2) : 1.0f;
  // resStartupTime in frames, to the nearest; NaN, or less than half a frame: no start-up
  const float startFrames = cfg->resStartupTime / frameSec + 0.5f;
  r->startFrames = cfg->resStartup > 1.0f && startFrames >= 1.0f ? static_cast<uint32_t>(startFrames < 1e8f ? startFrames : 1e8f) : 0;
  // resHold in frames, to the nearest; and resJumpRise per frame
  const float holdFrames = cfg->resHold / frameSec + 0.5f;
  r->holdFrames = holdFrames >= 1.0f ? static_cast<uint32_t>(holdFrames < 1e8f ? holdFrames : 1e8f) : 0;
  r->qRise = powf(10.0f, 0.1f * cfg->resJumpRise * frameSec);
  r->qLowRise = powf(10.0f, 0.1f * kRearmRiseDb * frameSec);
  r->rearm = powf(10.0f, 0.1f * cfg->resRearm);
  // resCohClearTime in frames, to the nearest; less than half a frame: no limit
  const float clearFrames = cfg->resCohClearTime / frameSec + 0.5f;
  r->clearFrames = clearFrames >= 1.0f ? static_cast<uint32_t>(clearFrames < 1e8f ? clearFrames : 1e8f) : 0;
  // resFarStartTime in frames, to the nearest; less than half a frame: no start-up share
  const float farStartFrames = cfg->resFarStartTime / frameSec + 0.5f;
  r->farStartFrames = farStartFrames >= 1.0f ? static_cast<uint32_t>(farStartFrames < 1e8f ? farStartFrames : 1e8f) : 0;
  AEC_RES_Reset(r);
  return r;
}

void AEC_RES_Reset(aec_res *r) {
  const uint32_t K = r->cfg->bins, L = r->L;
  r->head = 0;
  r->frame = -1;
  r->far = 0.0f;
  r->echo = 0.0f;
  r->active = 0;
  r->clearActive = 0;
  r->farStartActive = 0;
  r->run = 0;
  r->qMin = 0.0f;
  r->qLow = 0.0f;
  r->echoCal = 0.0f;
  r->nearEnd = 0;
  float *cal[] = {r->mV, r->mR, r->Cvr, r->Crr};
  for (float *c : cal)
    if (c != nullptr) memset(c, 0, 4u * K);
  memset(r->P, 0, 4u * L * K);
  memset(r->G, 0, 4u * L * K);
  memset(r->Sdd, 0, 4u * K);
  memset(r->Syy, 0, 4u * K);
  memset(r->Sdy, 0, 8u * K);
  memset(r->Rhat, 0, 4u * K);
  memset(r->Pe, 0, 4u * K);
  memset(r->N, 0, 4u * K);
  r->seed = kSeed;
  r->frameSeed = kSeed;
  for (uint32_t k = 0; k < K; k++) r->g[k] = 1.0f;
}

// The background tracker above on this frame's error E; the first frame after a reset starts it
// at |E|^2. Then the frame's comfort noise seed.
static void trackNoise(aec_res *r, const float *E, bool first) {
  const uint32_t K = r->cfg->bins;
  const float a = expf(-static_cast<float>(r->cfg->frameShift) / (static_cast<float>(r->cfg->fs) * kNoiseTau));
  const float b = first ? 1.0f : 1.0f - a, a0 = first ? 0.0f : a, up = r->noiseRise;
  float *__restrict Pe = r->Pe, *__restrict N = r->N;
  for (uint32_t k = 0; k < K; k++) {
    const float V = E[2 * k] * E[2 * k] + E[2 * k + 1] * E[2 * k + 1];
    const float pe = dspFlushSubnormal(a0 * Pe[k] + b * V);
    const float n = first ? pe : N[k] * up;
    Pe[k] = pe;
    N[k] = pe < n ? (pe > kNoiseMin ? pe : kNoiseMin) : n;
  }
  r->seed = xorshift(r->seed);
  r->frameSeed = r->seed;
}

void AEC_RES_Proc(aec_res *r, const float *E, const float *Y) {
  if (r->frame == r->rm->frameCount) return;  // the other post-filter of the microphone ran it
  const bool first = r->frame < 0;
  r->frame = r->rm->frameCount;
  const aec_cfg *cfg = r->cfg;
  const uint32_t K = cfg->bins, L = r->L, R = cfg->refChan;
  const float alpha = cfg->resCohFrame, theta = cfg->resCoh;
  // with resCohClear the bins track from the lower of the two thresholds, and a frame the near-end
  // guard flags drops those below resCoh again before G moves (below)
  const bool clearOn = cfg->resCohClear > 0.0f && (r->clearFrames == 0 || r->clearActive < r->clearFrames);
  r->clearActive += clearOn && r->rm->refActive ? 1u : 0u;
  const float thetaLo = clearOn && cfg->resCohClear < theta ? cfg->resCohClear : theta;
  // Start-up step of the tracking (resStartup K over N = startFrames far-end-active frames):
  //   mu(n) = resStep (1 + (K - 1)(1 - n / N)) for n < N, resStep from then on,
  // n the far-end-active frames before this one. A convergence schedule in the manner of the
  // variable-step and gear-shifting LMS (Harris, Chabries and Bishop, "A variable step (VS)
  // adaptive filter algorithm", IEEE TASSP 1986; Mathews and Xie, "A stochastic gradient adaptive
  // filter with gradient adaptive step size", IEEE TSP 1993): a large step while G is far from the
  // path (cold, or after a reset) so that the far-end-only gating explains the residual soon, the
  // tuned step once it tracks, where a large one would follow near-end bursts the coherence passes.
  float mu = cfg->resStep;
  if (r->active < r->startFrames) {
    mu *= 1.0f + (cfg->resStartup - 1.0f) * (1.0f - static_cast<float>(r->active) / static_cast<float>(r->startFrames));
    r->active += r->rm->refActive ? 1u : 0u;
  }
  // Tracking hold (resHold): after a silence of the reference detector the smoothed spectra below
  // restart from almost nothing, and a one-frame coherence |S_dy|^2 / (S_dd S_yy) is 1 whatever
  // the microphone holds; a near-end talker already speaking when the far end starts would be
  // learnt as echo (a transfer |E|^2 / P_X of a quiet reference, which over-predicts the next loud
  // one by orders of magnitude and gates the near end for seconds). So the tracking waits for
  // holdFrames far-end-active frames in a row, a few time constants of that smoothing.
  r->run = !r->rm->refActive ? 0u : r->run < r->holdFrames ? r->run + 1u : r->run;
  const bool track = r->far >= cfg->resGate && r->run >= r->holdFrames;  // the last frame's echo share
  float *__restrict Rhat = r->Rhat, *__restrict n2 = r->n2, *__restrict g = r->g;
  // the error's background N (the comfort noise and the near-end guard), before anything reads it
  if (cfg->resComfort > 0.0f || cfg->resJump > 0.0f) trackNoise(r, E, first);

  // This frame's reference power P_X[k] = sum_r |X_r[k]|^2 into the ring's newest slot (0 while
  // the reference detector holds the history still: the references are silent then). Every pass
  // over the history runs over the bins innermost, so that it vectorises.
  r->head = static_cast<uint16_t>(r->head == 0 ? L - 1 : r->head - 1);
  float *__restrict P0 = r->P + static_cast<uint32_t>(r->head) * K;
  memset(P0, 0, 4u * K);
  if (r->rm->refActive)
    for (uint32_t c = 0; c < R; c++) {
      const kiss_fft_cpx *X = r->rm->X[0][c];
      for (uint32_t k = 0; k < K; k++) P0[k] += X[k].r * X[k].r + X[k].i * X[k].i;
    }

  // Residual echo predicted from the reference power's history, after Faller and Chen,
  // "Suppressing acoustic echo in a spectral envelope space" (IEEE TSAP 2005), with the delay and
  // the decay of the echo path in one power-domain response per bin:
  //   Rhat[k] = sum_l G_l[k] P_X(t - l)[k];  n2[k] = sum_l P_X(t - l)[k]^2 for the tracking.
  memset(Rhat, 0, 4u * K);
  memset(n2, 0, 4u * K);
  for (uint32_t l = 0; l < L; l++) {
    const float *__restrict Pl = r->P + ((r->head + l) % L) * K;
    const float *__restrict Gl = r->G + l * K;
    for (uint32_t k = 0; k < K; k++) {
      Rhat[k] += Gl[k] * Pl[k];
      n2[k] += Pl[k] * Pl[k];
    }
  }

  // Magnitude-squared coherence of the microphone D = E + Y with the echo estimate Y,
  // C[k] = |S_dy|^2 / (S_dd S_yy), from one-pole smoothed spectra (Benesty, Morgan and Cho, "A new
  // class of doubletalk detectors based on cross-correlation", IEEE TSAP 2000): near 1 where the
  // echo dominates the bin, small where near-end speech or noise does. It does not depend on the
  // echo estimate's scale, so a filter still far from the path already shows which bins hold echo.
  // The echo's share of the microphone power, far = sum_k C S_dd / sum_k S_dd, tells far-end-only
  // frames from double talk.
  float *__restrict C = r->C, *__restrict Sdd = r->Sdd, *__restrict Syy = r->Syy, *__restrict Sdy = r->Sdy;
  const float b1 = 1.0f - alpha;
  for (uint32_t k = 0; k < K; k++) {
    const float Er = E[2 * k], Ei = E[2 * k + 1], Yr = Y[2 * k], Yi = Y[2 * k + 1];
    const float Dr = Er + Yr, Di = Ei + Yi;
    // decaying through silence, each becomes 0 below FLT_MIN
    const float sdd = dspFlushSubnormal(alpha * Sdd[k] + b1 * (Dr * Dr + Di * Di));
    const float syy = dspFlushSubnormal(alpha * Syy[k] + b1 * (Yr * Yr + Yi * Yi));
    const float sr = dspFlushSubnormal(alpha * Sdy[2 * k] + b1 * (Dr * Yr + Di * Yi));
    const float si = dspFlushSubnormal(alpha * Sdy[2 * k + 1] + b1 * (Dr * Yi - Di * Yr));
    Sdd[k] = sdd;
    Syy[k] = syy;
    Sdy[2 * k] = sr;
    Sdy[2 * k + 1] = si;
    const float SS = sdd * syy;
    const bool some = SS > 1e-30f;
    const float c = (sr * sr + si * si) / (some ? SS : 1.0f);
    C[k] = some ? c : 0.0f;
    const float V = Er * Er + Ei * Ei;
    // the tracking's step of this bin (below), 0 where it does not track
    const float step = mu * (V - Rhat[k]) / (n2[k] + kDelta);
    n2[k] = track && C[k] >= thetaLo ? step : 0.0f;
    g[k] = V;  // the error power, until the gain below replaces it
  }
  float num = 0.0f, den = 0.0f, eNum = 0.0f, eDen = 0.0f, yy = 0.0f;
  uint32_t tracked = 0;
  for (uint32_t k = 0; k < K; k++) {
    tracked += n2[k] != 0.0f;
    yy += Y[2 * k] * Y[2 * k] + Y[2 * k + 1] * Y[2 * k + 1];
    num += C[k] * Sdd[k];
    den += Sdd[k];
    eNum += Rhat[k] < g[k] ? Rhat[k] : g[k];
    eDen += g[k];
  }

  r->far = den > 0.0f ? num / den : 0.0f;
  r->echo = eDen > 0.0f ? eNum / eDen : 0.0f;

  // Power-subtraction gain with overdrive beta (Hänsler and Schmidt, "Acoustic Echo and Noise
  // Control", Wiley 2004, ch. 9): g = max(1 - beta Rhat / |E|^2, gMin). A frame is far-end-only
  // when the predicted residual echo explains at least resFar of the error power, sum_k
  // min(Rhat, |E|^2) / sum_k |E|^2 (the minimum keeps one bin's over-estimate from deciding), and
  // the echo estimate at least resFarMic of the microphone power: near-end speech lowers both at
  // once, from its first frame. There is no near end to keep then, so beta = resOverFar and no
  // bin passes more than resFarGain, which takes the noise down with the echo; else beta =
  // resOver.
  // Near-end guard (resJump J): while the far end talks alone the error holds the linear filter's
  // residual, q sum |Y|^2 with q the inverse of its echo attenuation, over the background B
  // (kNoiseBias sum N, the tracked minimum above). Near-end speech adds to the error from its
  // first frame, even far below the echo, where the decision above does not see it (its
  // prediction lies far above the error in every echo-active frame). q is the lower envelope of
  // sum |E|^2 / sum |Y|^2 over the frames whose echo estimate exceeds the background, a
  // minimum tracker that follows a fall at once and rises by at most resJumpRise dB per second
  // while the ratio stays above (after Martin 2001 as above), so that it keeps the filter's best
  // attenuation through its changes; a frame whose error exceeds J (q sum |Y|^2 + B) is not
  // far-end-only, unless the echo estimate explains at least resJumpFar of the microphone's power
  // (far above): an echo-path change or a filter that near-end speech set back raises the error
  // as much, but leaves the microphone coherent with the echo estimate. The Geigel test
  // (Duttweiler, "A twelve-channel digital echo canceler", IEEE Trans. Commun. 1978) on the error,
  // with the filter's tracked attenuation in place of a fixed hybrid loss.
  bool nearGuard = false;
  if (cfg->resJump > 0.0f) {
    float B = 0.0f;
    for (uint32_t k = 0; k < K; k++) B += r->N[k];
    B *= kNoiseBias;
    nearGuard = r->qMin > 0.0f && eDen > cfg->resJump * (r->qMin * yy + B);
    if (yy > B) {
      const float q = eDen / yy, up = r->qMin * r->qRise;
      r->qMin = r->qMin <= 0.0f || q < up ? (q > kQMin ? q : kQMin) : up;
      // Start-up again after an echo-path change (resRearm X dB): the guard's envelope qMin is the
      // filter's residual share sum |E|^2 / sum |Y|^2 at its best of the last second or so; a
      // second envelope qLow follows qMin's falls at once and rises by kRearmRiseDb per second,
      // so it keeps the best of the last several seconds. While
      //   qMin > 10^(X / 10) qLow
      // the filter has lost X dB of its attenuation and keeps it lost over the guard's envelope
      // time, which a near end's words and pauses do not (qMin falls back in each pause): an echo
      // path that changed, where the suppressor's G and its prediction are off as from cold. Each
      // such frame restarts the counts of resFarStart and resCohClear, so they apply again for
      // their times from the last one; the guard still flags a near end in those frames. The
      // re-initialisation on a detected path change of the control of Hänsler and Schmidt 2004
      // (as above, ch. 13), with the attenuation loss of the guard's own envelope as the detector.
      if (cfg->resRearm > 0.0f) {
        const float lowUp = r->qLow * r->qLowRise;
        r->qLow = r->qLow <= 0.0f || r->qMin < lowUp ? r->qMin : lowUp;
        if (r->qMin > r->rearm * r->qLow) {
          r->farStartActive = 0;
          r->clearActive = 0;
        }
      }
    }
  }
  // Release of the guard by the calibrated prediction (resCalFar). The prediction's scale is off
  // by orders of magnitude in bins the coherence gate seldom lets it track (hence its share above
  // says "echo" in every echo-active frame), but its course over time follows the residual. Per
  // bin the error's power is regressed on the prediction's, both about their short-time means m
  // (kCalMeanTau), over resCalTau:
  //   rho[k] = <(|E|^2 - m_E)(Rhat - m_R)> / <(Rhat - m_R)^2>,  rho >= 0 (1 before any variance),
  // the leakage estimate of Valin ("On adjusting the learning rate in frequency domain echo
  // cancellation with double-talk", IEEE TASLP 2007) with the suppressor's prediction in place of
  // the echo estimate: near-end speech and noise do not follow the reference's power, so they
  // leave the regression unbiased in double talk too, and it needs no far-end-only decision to
  // gate it. A frame the guard flags stays far-end-only when sum_k min(rho Rhat, |E|^2) /
  // sum_k |E|^2 reaches resCalFar: the error rose with the reference's power, as at the start of
  // far-end words in bins the filter has not learnt, and not by a near end of its own.
  if (cfg->resCalFar > 0.0f) {
    const float a = cfg->resCalFrame, b = 1.0f - a;
    const float am = r->calMean, bm = 1.0f - am;
    float *__restrict mV = r->mV, *__restrict mR = r->mR, *__restrict Cvr = r->Cvr, *__restrict Crr = r->Crr;
    float cNum = 0.0f;
    for (uint32_t k = 0; k < K; k++) {
      const float V = g[k], Rk = Rhat[k], dV = V - mV[k], dR = Rk - mR[k];
      mV[k] = dspFlushSubnormal(am * mV[k] + bm * V);
      mR[k] = dspFlushSubnormal(am * mR[k] + bm * Rk);
      const float cvr = dspFlushSubnormal(a * Cvr[k] + b * dV * dR), crr = dspFlushSubnormal(a * Crr[k] + b * dR * dR);
      Cvr[k] = cvr;
      Crr[k] = crr;
      const bool known = crr > kCalVarMin;
      const float rho = known ? (cvr > 0.0f ? cvr : 0.0f) / (known ? crr : 1.0f) : 1.0f;
      const float rc = rho * Rk;
      cNum += rc < V ? rc : V;
    }
    r->echoCal = eDen > 0.0f ? cNum / eDen : 0.0f;
    nearGuard = nearGuard && r->echoCal < cfg->resCalFar;
  }
  // The coherence release (resJumpFar) lets echo-path changes through, but a near end 15-20 dB
  // below the echo leaves the microphone as coherent with the echo estimate. With resCalNear the
  // release needs a calibrated share of at least resCalNear: after a path change the error still
  // follows the prediction's course in part, a near end's does not at all.
  const bool cohRelease = r->far >= cfg->resJumpFar && (cfg->resCalFar <= 0.0f || r->echoCal >= cfg->resCalNear);
  // Release by the error's coherence with the echo estimate (resJumpErr). A filter that double
  // talk or a path change set back leaves an error that is in good part its own misadjustment,
  // E = D - Y with Y off the echo, hence coherent with Y, while the microphone D may be far less
  // so (an echo weaker than the estimate); a near end is not coherent with Y in either. From the
  // smoothed spectra above, S_ey = S_dy - S_yy and S_ee = S_dd - 2 Re S_dy + S_yy, the
  // magnitude-squared coherence Cey = |S_ey|^2 / (S_ee S_yy) (Benesty, Morgan and Cho 2000 as
  // above, on the error in place of the microphone) weighs the error's share
  //   errCoh = sum_k Cey S_ee / sum_k S_ee;
  // a flagged frame with errCoh >= resJumpErr stays far-end-only, with resCalFar only where the
  // calibrated share reaches resCalNear, as for the release above: under a near end well below
  // the echo the filter's residual still holds much of the error, coherent with Y (the default
  // archive lost 0.80 dB of a near end at -45 dBFS in double talk without that condition, 0.49 dB
  // with it and without the key).
  bool errRelease = false;
  if (cfg->resJumpErr > 0.0f && nearGuard) {
    float cNum = 0.0f, cDen = 0.0f;
    for (uint32_t k = 0; k < K; k++) {
      const float syy = Syy[k], ser = Sdy[2 * k] - syy, sei = Sdy[2 * k + 1];
      const float see0 = Sdd[k] - 2.0f * Sdy[2 * k] + syy, see = see0 > 0.0f ? see0 : 0.0f;
      const float SS = see * syy;
      const bool some = SS > 1e-30f;
      const float c = (ser * ser + sei * sei) / (some ? SS : 1.0f);
      cNum += some ? (c < 1.0f ? c : 1.0f) * see : 0.0f;
      cDen += see;
    }
    errRelease = cDen > 0.0f && cNum >= cfg->resJumpErr * cDen && (cfg->resCalFar <= 0.0f || r->echoCal >= cfg->resCalNear);
  }
  r->nearEnd = nearGuard && !cohRelease && !errRelease;

  // Tracking threshold of the frames the guard clears (resCohClear). The coherence C above stands
  // for "no near end in this bin", but it is also low where the echo estimate is still off the
  // echo: from cold, and after an echo-path change, the filter's estimate matches the microphone
  // in few bins (C of 0.3-0.5 over most of the echo), so G learns only those and the prediction
  // explains too little of the error for the far-end-only decision; windows stay ungated for
  // seconds although nothing but echo is there. The near-end guard tells a near end apart from its
  // first frame by the error's rise over the filter's tracked residual, whatever the filter's
  // state, so a frame it leaves alone tracks every bin with C >= resCohClear, one it flags only
  // those with C >= resCoh (the threshold of coherence-gated adaptation as in Benesty, Morgan and
  // Cho 2000 above, made two-level by a second detector, as the two-stage double-talk control of
  // Gänsler, Gay, Sondhi and Benesty, "Double-talk robust fast converging algorithms for network
  // echo cancellation", IEEE TSAP 2000). Without the guard (resJump 0) every frame is cleared.
  // With resCohClearTime T only the first T s of far-end activity after creation or reset do so:
  // what G learns there stays in the bins that seldom reach resCoh later, and a guard that misses
  // a near end far below the echo lets it be learnt as echo.
  const float thetaFrame = r->nearEnd ? theta : cfg->resCohClear;
  for (uint32_t k = 0; clearOn && tracked != 0 && thetaFrame > thetaLo && k < K; k++)
    n2[k] = C[k] >= thetaFrame ? n2[k] : 0.0f;
  // Tracking of G in echo-dominated bins of frames that the last frame's echo share calls
  // far-end-only, normalised LMS on powers:
  //   G_l += mu (|E|^2 - Rhat) P_X(t - l) / (sum_l P_X(t - l)^2 + delta), G_l >= 0,
  // so near-end speech, which is not coherent with the echo estimate, does not teach it.
  for (uint32_t l = 0; l < L && tracked != 0; l++) {
    const float *__restrict Pl = r->P + ((r->head + l) % L) * K;
    float *__restrict Gl = r->G + l * K;
    for (uint32_t k = 0; k < K; k++) {
      const float v = Gl[k] + n2[k] * Pl[k];
      Gl[k] = v > 0.0f ? v : 0.0f;
    }
  }
  // Start-up share (resFarStart s0 over N = resFarStartTime in far-end-active frames): a frame is
  // far-end-only when
  //   echo >= (n < N ? min(resFar, s0) : resFar),  far >= resFarMic,  and the guard clears it,
  // n the far-end-active frames since creation or reset. From cold the prediction explains little
  // of the error (G has tracked a few frames of a filter that is itself far from the path), so
  // its share stays at 0.2-0.5 for a second or two while nothing but echo is there, and those
  // windows pass the linear filter's 10-15 dB; the decision then rests on the echo estimate's
  // share of the microphone and on the near-end guard, which tells a near end apart from its first
  // frame whatever the filter's state. The control's start-up phase, whose estimates are not yet
  // valid and so gives way to the other detectors (Hänsler and Schmidt 2004 as above). Nothing of
  // it stays: from frame N on the decision is the one without the key, and G, the guard and the
  // calibration learn as they would.
  const bool farStart = cfg->resFarStart > 0.0f && r->farStartActive < r->farStartFrames;
  r->farStartActive += farStart && r->rm->refActive ? 1u : 0u;
  const float farShare = farStart && cfg->resFarStart < cfg->resFar ? cfg->resFarStart : cfg->resFar;
  const bool farOnly = r->echo >= farShare && r->far >= cfg->resFarMic && !r->nearEnd;
  const float beta = farOnly ? cfg->resOverFar : cfg->resOver, gMin = cfg->resFloor;
  const float gMax = farOnly ? cfg->resFarGain : 1.0f;
  for (uint32_t k = 0; k < K; k++) {
    const float V = g[k], B = beta * Rhat[k];
    float gk = B <= 0.0f ? 1.0f : V > B ? 1.0f - B / V : 0.0f;
    gk = gk < gMax ? gk : gMax;
    g[k] = gk > gMin ? gk : gMin;
  }
}

void AEC_RES_Apply(const aec_res *r, float *S, const float *X) {
  const uint32_t K = r->cfg->bins;
  const float c = r->cfg->resComfort;
  if (c <= 0.0f) {
    for (uint32_t k = 0; k < K; k++) {
      S[2 * k] *= r->g[k];
      S[2 * k + 1] *= r->g[k];
    }
    return;
  }
  // Comfort noise: where g S falls below T = min(c^2 B N, |X|^2), the level the bin would have
  // had with the background alone but never above what it had before the post-filter's gain, add
  // u sqrt(6 T'), T' = T - |g S|^2 times the overlap-add's gain above, u of independent uniform
  // parts in [-1/2, 1/2) (E|u|^2 = 1/6, hence the factor 6): the output keeps T on average with
  // random phase. Only where g < 1: bins the suppressor leaves alone keep what the post-filter
  // made. Bins 1..K-2 only: the inverse transform drops the imaginary parts of DC and Nyquist.
  const float level = c * c * kNoiseBias, gain = 6.0f * r->olaGain;
  uint32_t s = r->frameSeed;
  S[0] *= r->g[0];
  S[1] *= r->g[0];
  for (uint32_t k = 1; k + 1 < K; k++) {
    const float g = r->g[k], Sr = S[2 * k], Si = S[2 * k + 1];
    const float P = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1], Pg = g * g * (Sr * Sr + Si * Si);
    const float L = level * r->N[k], T = L < P ? L : P;
    const float a = g < 1.0f && Pg < T ? sqrtf(gain * (T - Pg)) : 0.0f;
    s = s * 1664525u + 1013904223u;
    const float ur = static_cast<float>(s >> 8) * (1.0f / 16777216.0f) - 0.5f;
    s = s * 1664525u + 1013904223u;
    const float ui = static_cast<float>(s >> 8) * (1.0f / 16777216.0f) - 0.5f;
    S[2 * k] = g * Sr + a * ur;
    S[2 * k + 1] = g * Si + a * ui;
  }
  S[2 * (K - 1)] *= r->g[K - 1];
  S[2 * (K - 1) + 1] *= r->g[K - 1];
}
