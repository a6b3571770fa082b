// The stream reader's way with a frame, for the benchmarks: its resample
// begins at the frame's header and takes its rows while they decode.
#pragma once

#include "imaging/jpeg_decode.h"
#include "imaging/lanczos.h"
#include "stream/frame_fit.h"

namespace velquora::bench {

struct StreamedFrameProgress final : imaging::DecodeProgress {
  StreamedFrameProgress(imaging::LanczosResampler& r, int w, int h) : resample(r), label_w(w), label_h(h) {}
  bool started(const imaging::RgbImage& out) override { return resample.begin(out, label_w, label_h); }
  void rows_done(int rows) override { resample.rows_done(rows); }

  stream::StreamedDisplayFrame resample;
  int label_w, label_h;
};

}  // namespace velquora::bench
