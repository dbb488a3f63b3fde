/*
 * Checks the audio sources at three levels: cutting one channel out of an interleaved block, the
 * computed tone, and the producers that hand frames to a callback until a stop token fires. Sound
 * comes as byte strings, which samples() turns back into numbers for comparison. The producers run
 * on the test's own thread, so the callback itself requests the stop that lets run return.
 */
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/fake_capture.h"

using namespace audio;

namespace {

// Joins bytes low first: FE FF becomes 0xFFFE, which the cast turns into -2. An odd last byte is
// dropped.
std::vector<int16_t> samples(std::string_view pcm) {
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        out.push_back(static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | static_cast<uint8_t>(pcm[i + 1]) << 8));
    return out;
}

}  // namespace

TEST(TakeChannel, SplitsAnInterleavedBlock) {
    const int16_t block[] = {10, 20, 11, 21, 12, 22};
    EXPECT_EQ(samples(take_channel(block, 3, 2, 0)), (std::vector<int16_t>{10, 11, 12}));
    EXPECT_EQ(samples(take_channel(block, 3, 2, 1)), (std::vector<int16_t>{20, 21, 22}));
    const int16_t negative[] = {-2, 7, -32768, 8};
    EXPECT_EQ(samples(take_channel(negative, 2, 2, 0)), (std::vector<int16_t>{-2, -32768}));
    EXPECT_EQ(take_channel(block, 3, 2, 2), "");   // no such channel
}

TEST(Tone, FramesAreTheSineWithPhaseCarriedAcrossFrames) {
    auto frame0 = tone_pcm(0, TONE_FRAME_SAMPLES);
    ASSERT_EQ(frame0.size(), 960u);
    // The third piece starts at frame 7 of the stream but lands at index 2 * TONE_FRAME_SAMPLES of
    // s.
    auto s = samples(frame0 + tone_pcm(TONE_FRAME_SAMPLES, TONE_FRAME_SAMPLES) + tone_pcm(7 * TONE_FRAME_SAMPLES, 100));
    for (size_t k = 0; k < 2 * TONE_FRAME_SAMPLES; ++k) {
        // At 24000 samples a second a 1000 Hz period is 24 samples, so index 6 is the crest and 18
        // the trough.
        double want = 8000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(k) / 24000);
        EXPECT_NEAR(s[k], want, 1.0) << k;
        EXPECT_LE(std::abs(s[k]), 8000) << k;
    }
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[6], 8000);    // a quarter period
    EXPECT_EQ(s[18], -8000);
    EXPECT_EQ(s[2], 3999);    // 8000 × sin(π/6) lands just below 4000 and is truncated
    EXPECT_EQ(s[14], -3999);  // toward zero, also below zero
    // A frame far into the stream continues the same wave.
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(s[2 * TONE_FRAME_SAMPLES + i], tone_sample(7 * TONE_FRAME_SAMPLES + i));
    // A day is a whole number of 24-sample periods, so adding 6 gives the crest again.
    EXPECT_NEAR(tone_sample(24ull * 3'600'000 * 24 + 6), 8000, 1);   // a day in, still in phase
}

TEST(Tone, TheProducerReleasesConsecutiveFramesUntilStopped) {
    ToneProducer tone;
    std::vector<std::string> frames;
    std::stop_source stop;
    tone.run(stop.get_token(), [&](std::string_view pcm) {
        frames.emplace_back(pcm);
        if (frames.size() == 5) stop.request_stop();
    });
    // The stop comes inside the fifth callback, so a sixth frame would show that run ignored it.
    ASSERT_EQ(frames.size(), 5u);
    std::string joined;
    for (const auto& f : frames) joined += f;
    EXPECT_EQ(joined, tone_pcm(0, 5 * TONE_FRAME_SAMPLES));
}

TEST(CaptureProducer, ClampsTheChannelToTheDeviceAndUsesItsRate) {
    audio_test::FakeCaptureCounts counts;
    DeviceLists lists;
    lists.apis = {{"ALSA"}};
    lists.devices = {{"Four", 0, 4, 44100}, {"No rate", 0, 0, 0}};
    audio_test::FakeCapture system(lists, counts);
    struct Case {
        int device, channel;
        int16_t want_first;   // the fake puts (channel + 1) * 1000 in each frame's first sample
        int want_rate;
        size_t want_bytes;
    };
    // A frame lasts 20 ms: 44100 / 50 = 882 samples, 24000 / 50 = 480, two bytes each.
    const Case cases[] = {
        {0, 2, 2000, 44100, 882 * 2},
        {0, 0, 1000, 44100, 882 * 2},    // below range: the first channel
        {0, 9, 4000, 44100, 882 * 2},    // above range: the last
        {1, 3, 1000, FALLBACK_RATE, 480 * 2},   // no channels counts as one, no rate as 24 kHz
    };
    for (const auto& c : cases) {
        CaptureProducer producer(system, c.device, c.channel);
        EXPECT_EQ(producer.rate(), c.want_rate);
        std::string first;
        std::stop_source stop;
        producer.run(stop.get_token(), [&](std::string_view pcm) {
            if (first.empty()) first = pcm;
            stop.request_stop();
        });
        ASSERT_EQ(first.size(), c.want_bytes) << c.channel;
        EXPECT_EQ(samples(first)[0], c.want_first) << c.channel;
    }
    EXPECT_EQ(counts.closed, 4);

    // Index 9 is past the two listed devices, so the fake has nothing to report or open.
    CaptureProducer missing(system, 9, 1);
    EXPECT_EQ(missing.rate(), FALLBACK_RATE);
    std::stop_source stop;
    missing.run(stop.get_token(), [](std::string_view) { FAIL(); });   // returns at once
}
