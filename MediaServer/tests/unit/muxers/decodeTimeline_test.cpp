#include "muxers/decodeTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

struct TimelineCase {
    const char* name;
    int depth;
    // Presentation times (ticks) in decode order.
    std::vector<uint32_t> stamps;
};

void PrintTo(const TimelineCase& value, std::ostream* out) {
    *out << value.name;
}

class DecodeTimelineOrders : public ::testing::TestWithParam<TimelineCase> {};

// Every picture comes out once, in decode order; decode times (the summed
// durations) go up, are never later than the picture's presentation time,
// and presentation times keep their spacing from the input.
TEST_P(DecodeTimelineOrders, DecodeTimesRiseAndPrecedePresentation) {
    const auto& c = GetParam();
    DecodeTimeline timeline(c.depth);
    std::vector<DecodeTimeline::Sample> samples;
    for (size_t i = 0; i < c.stamps.size(); ++i) {
        std::optional<uint32_t> next;
        if (i + 1 < c.stamps.size())
            next = c.stamps[i + 1];
        for (auto& sample : timeline.Add(std::to_string(i), c.stamps[i], next))
            samples.push_back(std::move(sample));
        // No picture whose successor is known waits longer than the reorder
        // depth needs.
        if (next) {
            EXPECT_GE(samples.size() + static_cast<size_t>(c.depth), i + 1) << "after picture " << i;
        }
    }
    for (auto& sample : timeline.Flush())
        samples.push_back(std::move(sample));
    ASSERT_EQ(samples.size(), c.stamps.size());

    int64_t decode = 0;
    std::optional<int64_t> offset;
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].data, std::to_string(i));
        EXPECT_GE(samples[i].duration, 1u);
        const int64_t presentation = decode + samples[i].compositionOffset;
        const int64_t expected = static_cast<int32_t>(c.stamps[i] - c.stamps[0]);
        if (!offset)
            offset = presentation - expected;
        EXPECT_EQ(presentation - expected, *offset) << "picture " << i;
        decode += samples[i].duration;
    }
    // Presentation starts at the first decode time plus the reorder delay,
    // never earlier than the decode time.
    EXPECT_GE(*offset, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTimelineOrders,
    ::testing::Values(TimelineCase{"inOrder", 0, {0, 3600, 7200, 10800, 14400}},
                      TimelineCase{"inOrderWithDepth", 2, {0, 3600, 7200, 10800, 14400, 18000}},
                      // I P B P B ...: one B-frame between references.
                      TimelineCase{"oneBFrame", 1, {0, 7200, 3600, 14400, 10800, 21600, 18000, 25200}},
                      // I P B B P B B: two B-frames, no pyramid.
                      TimelineCase{"twoBFrames", 1, {0, 10800, 3600, 7200, 21600, 14400, 18000, 25200}},
                      // I P B b b: a referenced B-frame in the middle.
                      TimelineCase{"pyramid", 2, {0, 14400, 7200, 3600, 10800, 28800, 21600, 18000, 25200, 32400}},
                      // Open group: leading B-frames presented before the key frame.
                      TimelineCase{"leadingBFrames", 1, {7200, 0, 3600, 14400, 10800}},
                      // The RTP clock wraps within the group.
                      TimelineCase{
                          "wraps", 1, {4294960000u, 4294967000u, 4294963500u, 3000, 4294970000u - 4294967296u + 1000}},
                      TimelineCase{"shorterThanDepth", 3, {0, 7200}}, TimelineCase{"single", 2, {90000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without reordering a picture is written as soon as the next one's
// timestamp is known, as before: no added delay.
TEST(DecodeTimeline, InOrderPicturesWaitForNothing) {
    DecodeTimeline timeline(0);
    auto out = timeline.Add("a", 1000, 4000u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].duration, 3000u);
    EXPECT_EQ(out[0].compositionOffset, 0u);
    out = timeline.Add("b", 4000, 7600u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].duration, 3600u);
}

// A source whose clock restarts far away continues the timeline.
TEST(DecodeTimeline, JumpContinuesTheTimeline) {
    DecodeTimeline timeline(1);
    std::vector<DecodeTimeline::Sample> samples;
    const std::vector<uint32_t> stamps = {0, 7200, 3600, 9000000, 9007200, 9003600};
    for (size_t i = 0; i < stamps.size(); ++i) {
        for (auto& sample : timeline.Add("x", stamps[i],
                                         i + 1 < stamps.size() ? std::optional<uint32_t>(stamps[i + 1]) : std::nullopt))
            samples.push_back(std::move(sample));
    }
    for (auto& sample : timeline.Flush())
        samples.push_back(std::move(sample));
    ASSERT_EQ(samples.size(), stamps.size());
    for (const auto& sample : samples)
        EXPECT_LE(sample.duration, 2u * 7200u);
}

} // namespace
