/*
 * Picks the zone that holds the scene box and delays switching until the choice has settled. For
 * each frame update lets findBestZone give a candidate, which selectZone weighs against the zone
 * on show, the last switch and the last detection. Equal frames are counted, so it has to run once
 * per frame, in time order.
 */
#include "tracker/zoneChoice.h"

ZoneChoice::ZoneChoice(int width, int height, std::vector<Zone> zones)
    : width(width), height(height), zones(std::move(zones)) {
    for (size_t i = 0; i < this->zones.size(); ++i) {
        if (this->zones[i].overview) {
            // Only the first overview counts; without one, index 0 serves as the overview.
            overview = static_cast<int>(i);
            break;
        }
    }
}

int ZoneChoice::findBestZone(const Box& scene) const {
    const float left = static_cast<float>(scene.x);
    const float top = static_cast<float>(scene.y);
    const float right = static_cast<float>(scene.x + scene.width);
    const float bottom = static_cast<float>(scene.y + scene.height);
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    for (int i = 0; i < static_cast<int>(zones.size()); ++i) {
        const Zone& zone = zones[static_cast<size_t>(i)];
        if (zone.overview)
            continue;
        float minX = zone.x1, minY = zone.y1, maxX = zone.x2, maxY = zone.y2;
        // A zone not shown yet must hold the box inside its inner 80 %; the
        // shown one keeps it anywhere inside (hysteresis).
        if (i != selected) {
            // A zone from 0.2 to 0.6 of a 1000 pixel frame takes a new box within 240 to 560, but
            // keeps it within 200 to 600 once shown.
            const float marginX = (maxX - minX) * 0.1f;
            const float marginY = (maxY - minY) * 0.1f;
            minX += marginX;
            minY += marginY;
            maxX -= marginX;
            maxY -= marginY;
        }
        minX *= w;
        maxX *= w;
        minY *= h;
        maxY *= h;
        if (left >= minX && left <= maxX && top >= minY && top <= maxY && right >= minX && right <= maxX &&
            bottom >= minY && bottom <= maxY)
            return i;
    }
    return overview;
}

std::optional<int> ZoneChoice::selectZone(std::optional<int> candidate, int64_t nowMs) {
    const auto switchTo = [&](int index) -> std::optional<int> {
        selected = index;
        lastSwitchMs = nowMs;
        return index;
    };
    if (candidate) {
        lastDetectionMs = nowMs;
        if (*candidate == lastCandidate) {
            ++sameCount;
        } else {
            lastCandidate = *candidate;
            sameCount = 0;
        }
        if (lastCandidate == selected)
            return std::nullopt;
        if (lastSwitchMs && nowMs - *lastSwitchMs <= kMinSwitchIntervalMs)
            return std::nullopt;
        // The first frame of a changed candidate counts 0, so the sixth in a row reaches 5 and may
        // switch. The overview skips this wait, but not the interval above.
        if (lastCandidate != overview && sameCount < kSameFramesBeforeSwitch - 1)
            return std::nullopt;
        return switchTo(lastCandidate);
    }
    // A single frame without a scene breaks the run of equal candidates.
    lastCandidate = overview;
    sameCount = 0;
    if (overview == selected)
        return std::nullopt;
    // With no detection so far, the overview is chosen at once; the minimum switch interval does
    // not apply here.
    if (lastDetectionMs && nowMs - *lastDetectionMs < kOverviewAfterMs)
        return std::nullopt;
    return switchTo(overview);
}

std::optional<int> ZoneChoice::update(const std::optional<Box>& scene, int64_t nowMs) {
    std::optional<int> candidate;
    if (scene)
        candidate = findBestZone(*scene);
    return selectZone(candidate, nowMs);
}
