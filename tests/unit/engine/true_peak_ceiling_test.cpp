// Guards against a true-peak ceiling that only the stage's own meter believes: with True peak on, a
// limited programme must hold the Ceiling as the meters a distributor uses read it (the BS.1770-4
// Annex 2 4x meter, ffmpeg's ebur128 true peak, and a longer 16x reconstruction), and the stage's
// own output meter must read what the standard's meter reads. The programmes carry transients with
// content near the Nyquist frequency, where a short reconstruction under-reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bs1770_true_peak.h"
#include "demo_programme.h"
#include "limiter.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double ceiling_db = -1.0;

enum programme { DEMO_GAIN_8, DEMO_GAIN_12, MUSIC, PINK_NOISE, PROGRAMME_COUNT };
const char* const programme_names[PROGRAMME_COUNT] = {"demo, Gain 8", "demo, Gain 12", "music +10 dB",
                                                      "pink noise +10 dB"};
const double programme_gain_db[PROGRAMME_COUNT] = {8.0, 12.0, 10.0, 10.0};

void normalise(std::vector<float>& l, std::vector<float>& r, const std::vector<double>& a,
               const std::vector<double>& b) {
    double peak = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        peak = std::max(peak, std::max(std::fabs(a[i]), std::fabs(b[i])));
    l.resize(a.size());
    r.resize(b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        l[i] = static_cast<float>(a[i] / peak);
        r[i] = static_cast<float>(b[i] / peak);
    }
}

// One period of a sawtooth with its partials below 0.45 fs, 4096 points, read with linear
// interpolation.
struct wavetable {
    std::vector<double> table = std::vector<double>(4096);
    double hz;
    wavetable(double hz_, double fs) : hz(hz_) {
        for (int k = 1; hz * k < 0.45 * fs; ++k)
            for (size_t i = 0; i < table.size(); ++i)
                table[i] += std::sin(2 * pi * k * static_cast<double>(i) / table.size()) / k;
    }
    double at(double t, double detune, double phase) const {
        double x = std::fmod(hz * detune * t + phase, 1.0) * table.size();
        const size_t i = static_cast<size_t>(x);
        x -= static_cast<double>(i);
        return table[i] * (1 - x) + table[(i + 1) % table.size()] * x;
    }
};

// A bright mix at a sample peak of 0 dBFS: sawtooth chords with partials up to 0.45 fs, plucked notes
// with sharp, bright attacks, a kick, a noise snare and hats of high-passed noise.
void make_music(double fs, std::vector<float>& l, std::vector<float>& r) {
    const size_t n = static_cast<size_t>(4.0 * fs);
    std::vector<double> a(n, 0.0), b(n, 0.0);
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const wavetable chord[3] = {{220.0, fs}, {277.18, fs}, {329.63, fs}};
    std::vector<wavetable> plucks;
    for (int k = 0; k < 5; ++k)
        plucks.emplace_back(440.0 * std::pow(2.0, k / 12.0), fs);
    double hp_prev = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / fs;
        const double beat = std::fmod(t, 0.5);
        const double eighth = std::fmod(t, 0.25);
        double saw_l = 0.0, saw_r = 0.0;
        for (const wavetable& c : chord) {
            saw_l += c.at(t, 1.001, 0.0);
            saw_r += c.at(t, 0.999, 0.3);
        }
        const wavetable& pl = plucks[static_cast<size_t>(t / 0.25) % plucks.size()];
        const double pluck = pl.at(eighth, 1.0, 0.0) * std::exp(-eighth / 0.03) +
                             std::sin(2 * pi * pl.hz * eighth) * std::exp(-eighth / 0.15);
        const double kick = beat < 0.3 ? std::sin(2 * pi * (50.0 * beat + 3.0 * (1 - std::exp(-beat / 0.03)))) *
                                             std::exp(-beat / 0.1)
                                       : 0.0;
        const double w = gauss(rng);
        const double since_snare = std::fmod(t + 0.25, 0.5);
        const double snare = since_snare < 0.2 ? w * std::exp(-since_snare / 0.05) : 0.0;
        const double hat = (w - hp_prev) * std::exp(-eighth / 0.02);
        hp_prev = w;
        a[i] = 0.08 * saw_l + 0.5 * pluck + 0.9 * kick + 0.5 * snare + 0.3 * hat;
        b[i] = 0.08 * saw_r + 0.4 * pluck + 0.9 * kick + 0.45 * snare + 0.25 * hat;
    }
    normalise(l, r, a, b);
}

// Pink noise (a sum of one-pole filtered white noise, -3 dB per octave), its sample peak at 0 dBFS;
// not clipped.
void make_pink(double fs, std::vector<float>& l, std::vector<float>& r) {
    const size_t n = static_cast<size_t>(3.0 * fs);
    std::vector<double> ch[2];
    std::mt19937 rng(21);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (std::vector<double>& x : ch) {
        x.resize(n);
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double w = gauss(rng);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            x[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
            b6 = w * 0.115926;
        }
    }
    normalise(l, r, ch[0], ch[1]);
}

void make_programme(programme p, double fs, std::vector<float>& l, std::vector<float>& r) {
    if (p == MUSIC) return make_music(fs, l, r);
    if (p == PINK_NOISE) return make_pink(fs, l, r);
    const uint32_t n = demo_frames(fs);
    l.resize(n);
    r.resize(n);
    demo_render(fs, 0, n, l.data(), r.data());
}

struct reading {
    double own_db;    // the stage's output true-peak meter, over the measured blocks
    double annex2_db; // BS.1770-4 Annex 2, 4x
    double sinc16_db; // 16x long sinc
    double ffmpeg_db; // ffmpeg's ebur128 true peak; NaN where ffmpeg is not at hand
};

#if !defined(_WIN32)
// ffmpeg's BS.1770 true peak of a float WAV: the largest per-frame reading its ebur128 filter
// reports (three decimals, linear). NaN when ffmpeg does not run.
double ffmpeg_true_peak_db(const std::vector<float>& l, const std::vector<float>& r, double fs,
                           const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return NAN;
    const uint32_t frames = static_cast<uint32_t>(l.size());
    const uint32_t data = frames * 8u;
    const uint32_t rate = static_cast<uint32_t>(fs);
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3); // IEEE float
    u16(2);
    u32(rate);
    u32(rate * 8u);
    u16(8);
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(data);
    for (uint32_t i = 0; i < frames; ++i) {
        std::fwrite(&l[i], 4, 1, f);
        std::fwrite(&r[i], 4, 1, f);
    }
    std::fclose(f);
    const std::string cmd = "ffmpeg -hide_banner -nostats -v error -i '" + path +
                            "' -af ebur128=peak=true:metadata=1,ametadata=print:file=- -f null - 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return NAN;
    char line[256];
    double peak = -1.0;
    const std::string key = "lavfi.r128.true_peak=";
    while (std::fgets(line, sizeof line, p)) {
        const std::string s(line);
        const size_t at = s.find(key);
        if (at != std::string::npos) peak = std::max(peak, std::atof(s.c_str() + at + key.size()));
    }
    pclose(p);
    std::remove(path.c_str());
    return peak > 0.0 ? 20.0 * std::log10(peak) : NAN;
}
#endif

reading limit_and_measure(programme p, int style, double fs, bool with_ffmpeg) {
#if defined(__SSE2__)
    const unsigned int csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040); // denormals flushed, as during a process call
#endif
    std::vector<float> l, r;
    make_programme(p, fs, l, r);
    limiter_state st{};
    EXPECT_EQ(limiter_init(&st, fs, 1.5), 1);
    limiter_set_style(&st, style);
    limiter_set_levels(&st, 0.0, -programme_gain_db[p], ceiling_db, 100.0, 1.0, 1, 1, 1.0);
    limiter_reset(&st);
    float own = 0.0f;
    for (size_t at = 0; at < l.size(); at += 512) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(512, l.size() - at));
        limiter_process_stereo(&st, l.data() + at, r.data() + at, n);
        own = std::max(own, st.out_true_peak);
    }
    limiter_free(&st);
#if defined(__SSE2__)
    _mm_setcsr(csr);
#endif
    const double c = std::pow(10.0, ceiling_db / 20.0);
    double a2 = 0.0, s16 = 0.0;
    for (const std::vector<float>* ch : {&l, &r}) {
        a2 = std::max(a2, bs1770::annex2_true_peak(*ch));
        s16 = std::max(s16, bs1770::sinc16_true_peak(*ch, 0, ch->size(), 0.6 * c));
    }
    reading out{bs1770::to_db(own), bs1770::to_db(a2), bs1770::to_db(s16), NAN};
#if !defined(_WIN32)
    if (with_ffmpeg)
        out.ffmpeg_db = ffmpeg_true_peak_db(l, r, fs,
                                            "true_peak_ceiling_" + std::to_string(p) + "_" + std::to_string(style) +
                                                "_" + std::to_string(static_cast<int>(fs)) + ".wav");
#else
    (void)with_ffmpeg;
#endif
    return out;
}

bool ffmpeg_at_hand() {
#if defined(_WIN32)
    return false;
#else
    FILE* p = popen("ffmpeg -hide_banner -version 2>/dev/null", "r");
    if (!p) return false;
    char line[256];
    bool any = std::fgets(line, sizeof line, p) != nullptr;
    return pclose(p) == 0 && any;
#endif
}

void check_programme(programme p) {
    const bool ffmpeg = ffmpeg_at_hand();
    if (!ffmpeg) std::printf("  ffmpeg not found: its readings are left out\n");
    std::printf("  %-18s %-6s %-12s %8s %8s %8s %8s  (dBTP)\n", "programme", "rate", "style", "own", "annex2",
                "16x", "ffmpeg");
#if defined(__SANITIZE_ADDRESS__)
    // Unoptimised and instrumented, the whole table takes minutes: the sanitizer tree checks one rate.
    const double rates[] = {48000.0};
#else
    const double rates[] = {44100.0, 48000.0, 96000.0};
#endif
    for (double fs : rates) {
        for (int style = 0; style < LIMITER_STYLE_COUNT; ++style) {
            const reading m = limit_and_measure(p, style, fs, ffmpeg);
            std::printf("  %-18s %-6.0f %-12s %+8.3f %+8.3f %+8.3f %+8.2f\n", programme_names[p], fs,
                        limiter_styles[style].name, m.own_db, m.annex2_db, m.sinc16_db, m.ffmpeg_db);
            const std::string where =
                std::string(programme_names[p]) + ", " + std::to_string(fs) + " Hz, " + limiter_styles[style].name;
            EXPECT_LE(m.annex2_db, ceiling_db + 0.05) << where << ": Annex 2 4x";
            EXPECT_LE(m.sinc16_db, ceiling_db + 0.15) << where << ": 16x";
            EXPECT_NEAR(m.own_db, m.annex2_db, 0.1) << where << ": own meter against Annex 2";
            if (ffmpeg) {
                EXPECT_LE(m.ffmpeg_db, ceiling_db + 0.1) << where << ": ffmpeg ebur128";
            }
        }
    }
}

} // namespace

TEST(TruePeakCeiling, DemoAtGain8) {
    check_programme(DEMO_GAIN_8);
}

TEST(TruePeakCeiling, DemoAtGain12) {
    check_programme(DEMO_GAIN_12);
}

TEST(TruePeakCeiling, MusicDrivenTenDecibels) {
    check_programme(MUSIC);
}

TEST(TruePeakCeiling, PinkNoiseDrivenTenDecibels) {
    check_programme(PINK_NOISE);
}
