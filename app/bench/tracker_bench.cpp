// The motion tracker's cost on this machine: the detector's time per frame
// at tracking sizes, and the share of one core a running tracker takes at its
// frame rate (frames from the stand-in service's "sweep" scene, whose
// rendering, a few memsets, is included).
//
//   build/release/app/bench/tracker_bench
#include "testSupport/cameraFrameTestHooks.h"
#include "frames/syntheticScene.h"
#include "tracker/tracker.h"
#include "tracker/trackerController.h"
#include "tracker/zoneChoice.h"
#include "testSupport/trackerViews.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// One frame step as the controller runs it: YUV to grey, detection, zone
// choice, over a second of the sweep scene in a loop.
void BM_DetectorFrame(benchmark::State& state) {
    const auto width = static_cast<uint32_t>(state.range(0));
    const auto height = static_cast<uint32_t>(state.range(1));
    auto scene = SyntheticScene::named("sweep");
    std::string error;
    scene->open(width, height, 25, error);
    std::vector<std::vector<uint8_t>> frames(25, std::vector<uint8_t>(width * height * 3 / 2));
    for (size_t i = 0; i < frames.size(); ++i)
        scene->render(i * 4, frames[i].data(), error);
    Tracker tracker(cv::Size(static_cast<int>(width), static_cast<int>(height)), 5, {});
    std::vector<ZoneChoice::Zone> zones;
    for (const auto& view : overviewAndThirds())
        zones.push_back({view.overview, view.x1, view.y1, view.x2, view.y2});
    ZoneChoice choice(static_cast<int>(width), static_cast<int>(height), zones);
    size_t i = 0;
    int64_t nowMs = 1000000;
    for (auto _ : state) {
        const cv::Mat yuv(static_cast<int>(height / 2 * 3), static_cast<int>(width), CV_8UC1,
                          frames[i++ % frames.size()].data());
        cv::Mat grey;
        cv::cvtColor(yuv, grey, cv::COLOR_YUV2GRAY_420);
        benchmark::DoNotOptimize(tracker.update(grey).ok());
        std::optional<ZoneChoice::Box> box;
        if (const auto& s = tracker.getScene())
            box = ZoneChoice::Box{s->x, s->y, s->width, s->height};
        benchmark::DoNotOptimize(choice.update(box, nowMs += 40));
    }
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
}
BENCHMARK(BM_DetectorFrame)->Args({320, 180})->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond);

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A running tracker at its frame rate for a few seconds of wall time:
// "core_share" is the process's CPU time over the wall time (1 = one core).
void BM_TrackerCoreShare(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int fps = static_cast<int>(state.range(2));
    const uint32_t channel = 1;
    CameraFrameTestHooks::Controls controls;
    controls.source = [] { return SyntheticScene::named("sweep"); };
    CameraFrameTestHooks::setControls(channel, controls);
    double share = 0.0;
    for (auto _ : state) {
        TrackerController controller("bench", channel, width, height, fps, 5, {}, overviewAndThirds(), [](const std::string&, int) {});
        // Settle (stream open, first frames), then measure.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu = processCpuSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        share = cpu / wall;
        state.SetIterationTime(wall);
    }
    state.counters["core_share"] = share;
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " at " + std::to_string(fps) + " fps");
    CameraFrameTestHooks::reset();
}
BENCHMARK(BM_TrackerCoreShare)
    ->Args({320, 180, 25})
    ->Args({640, 360, 25})
    ->Args({640, 360, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
