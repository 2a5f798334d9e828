/*
 * Turns pictures with presentation times into samples with durations and composition offsets. Add
 * unwraps the timestamp, queues the picture, gives it a decode time once enough pictures are
 * known, and predicts the next one's. Take then releases pictures from the front of the queue as
 * soon as their durations are known. Call Flush at the end, or the last pictures may stay queued.
 */
#include "muxers/decodeTimeline.h"

#include <algorithm>
#include <iterator>
#include <limits>

DecodeTimeline::DecodeTimeline(int depth) : depth(static_cast<size_t>(std::clamp(depth, 0, 16))) {}

int64_t DecodeTimeline::Unwrap(uint32_t timestamp) const {
    if (!started)
        return timestamp;
    // The signed 32-bit difference survives wraparound: from 0xFFFFFF00 to 0x00000100 is a step of
    // +512. A step back by reordering comes out negative.
    const int64_t step = static_cast<int32_t>(timestamp - lastTimestamp);
    // A source that restarts its clock continues where the output stood.
    if (step > kMaxStep || step < -kMaxStep)
        return lastPresentation + std::max<int64_t>(lastDuration, 1);
    return lastPresentation + step;
}

std::vector<DecodeTimeline::Sample> DecodeTimeline::Add(std::string picture, uint32_t timestamp,
                                                        std::optional<uint32_t> next) {
    const int64_t presentation = Unwrap(timestamp);
    started = true;
    lastTimestamp = timestamp;
    lastPresentation = presentation;

    largest.insert(presentation);
    if (largest.size() > depth + 1)
        largest.erase(largest.begin());
    pending.push_back({std::move(picture), presentation, 0, false});

    // The previous sample's duration was computed from this decode time, so it must be used
    // exactly as promised or the durations would no longer add up.
    if (promised) {
        lastDecode = *promised;
        promised.reset();
        pending.back().decode = lastDecode;
        pending.back().timed = true;
    } else if (largest.size() == depth + 1) {
        if (!anyTimed) {
            TimeFirst(*largest.begin());
        } else {
            // At least one tick after the last, so decode times strictly increase even when
            // presentation times repeat.
            lastDecode = std::max(*largest.begin(), lastDecode + 1);
            pending.back().decode = lastDecode;
            pending.back().timed = true;
        }
    }

    if (anyTimed && next) {
        // What the next picture's decode time will be, so that this one
        // need not wait for it.
        const int64_t coming = Unwrap(*next);
        int64_t smallest = coming;
        if (depth > 0) {
            // Finds the smallest value that largest would hold after the next picture, without
            // changing it. With {0, 6000} at depth 1, a coming 3000 pushes out the 0 and gives
            // 3000.
            const int64_t first = *largest.begin();
            const int64_t second = *std::next(largest.begin());
            smallest = coming <= first ? first : std::min(coming, second);
        } else {
            smallest = std::max(coming, *largest.begin());
        }
        promised = std::max(smallest, lastDecode + 1);
    }
    std::vector<Sample> out;
    Take(out, false);
    return out;
}

void DecodeTimeline::TimeFirst(int64_t lastDecodeTime) {
    // Spaced by the smallest step between the presentation times seen,
    // ending at the first known decode time.
    std::vector<int64_t> seen;
    for (const auto& p : pending)
        seen.push_back(p.presentation);
    std::sort(seen.begin(), seen.end());
    int64_t spacing = std::numeric_limits<int64_t>::max();
    for (size_t i = 1; i < seen.size(); ++i) {
        if (seen[i] > seen[i - 1])
            spacing = std::min(spacing, seen[i] - seen[i - 1]);
    }
    if (spacing == std::numeric_limits<int64_t>::max())
        spacing = 1;
    // Presentation times 0, 9000, 3000 with a last decode time of 0 have a spacing of 3000 and get
    // decode times -6000, -3000 and 0.
    for (size_t i = 0; i < pending.size(); ++i) {
        pending[i].decode = lastDecodeTime - static_cast<int64_t>(pending.size() - 1 - i) * spacing;
        pending[i].timed = true;
    }
    anyTimed = true;
    lastDecode = lastDecodeTime;
}

std::vector<DecodeTimeline::Sample> DecodeTimeline::Flush() {
    // A stream that ended within its first reorder window.
    if (!anyTimed && !pending.empty()) {
        int64_t earliest = pending.front().presentation;
        for (const auto& p : pending)
            earliest = std::min(earliest, p.presentation);
        TimeFirst(earliest);
    }
    std::vector<Sample> out;
    Take(out, true);
    return out;
}

void DecodeTimeline::Take(std::vector<Sample>& out, bool all) {
    while (!pending.empty() && pending.front().timed) {
        // The duration needs the following decode time: from the queue, from the promise or, when
        // flushing, by repeating the last duration. Otherwise the picture waits.
        int64_t following = 0;
        if (pending.size() >= 2 && pending[1].timed)
            following = pending[1].decode;
        else if (pending.size() == 1 && promised)
            following = *promised;
        else if (all)
            following = pending.front().decode + std::max<uint32_t>(lastDuration, 1);
        else
            return;
        Pending& p = pending.front();
        Sample sample;
        sample.data = std::move(p.data);
        sample.duration =
            static_cast<uint32_t>(std::clamp<int64_t>(following - p.decode, 1, std::numeric_limits<uint32_t>::max()));
        // A presentation time earlier than the decode time gives an offset of 0, not a negative
        // one.
        sample.compositionOffset = static_cast<uint32_t>(
            std::clamp<int64_t>(p.presentation - p.decode, 0, std::numeric_limits<int32_t>::max()));
        lastDuration = sample.duration;
        out.push_back(std::move(sample));
        pending.pop_front();
    }
}
